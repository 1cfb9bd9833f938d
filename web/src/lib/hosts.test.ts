import { describe, expect, it } from "vitest";
import { hostTree, lineKey, parentChoices, snippetPreview, TreeSearch, type Group, type Host, type ListLine, type TreeLine } from "./hosts";

const host = (id: string, label: string, groupId: string | null = null, extra: Partial<Host> = {}): Host => ({
  id, label, address: `${id}.example`, port: 22, tags: [], groupId,
  sshConfig: { port: 22, username: "root" }, createdAt: 0, updatedAt: 0, ...extra,
});
const group = (id: string, label: string, parentId: string | null = null): Group => ({
  id, label, parentId, createdAt: 0, updatedAt: 0,
});
const shape = (lines: (TreeLine | ListLine)[]) =>
  lines.map(
    (l) =>
      `${"  ".repeat(l.depth)}${l.kind === "group" ? `[${l.group.label}]` : l.kind === "host" ? l.host.label : "(empty)"}`,
  );

describe("host tree", () => {
  const groups = [
    group("prod", "Prod"),
    group("db", "databases", "prod"),
    group("web", "Web", "prod"),
    group("eu", "eu", "web"),
    group("lab", "Lab"),
    group("orphan", "Orphan", "gone"),
    group("a", "Loop A", "b"),
    group("b", "Loop B", "a"),
  ];
  const hosts = [
    host("h1", "zeta", "eu", { tags: ["edge"] }),
    host("h2", "alpha", "web", { tags: ["frontend"] }),
    host("h3", "pg", "db", { tags: ["edge"] }),
    host("h4", "top", "prod"),
    host("h5", "loose"),
    host("h6", "lost", "gone"),
    host("m1", "mesh", null, { hostType: "kestrune-mesh" }),
    host("r1", "desktop", null, { hostType: "rdp" }),
  ];

  it("nests groups as the records hold them, a group's own hosts before its subgroups, by label", () => {
    expect(shape(hostTree(hosts, groups))).toEqual([
      "[Lab]",
      "[Loop A]",
      "[Loop B]",
      "[Orphan]",
      "[Prod]",
      "  top",
      "  [databases]",
      "    pg",
      "  [Web]",
      "    alpha",
      "    [eu]",
      "      zeta",
      "loose",
      "lost",
      "mesh",
    ]);
  });

  it("offers as a group's parent only groups outside it", () => {
    const ids = (id: string | undefined) => parentChoices(groups, id).map((g) => g.id);
    expect(ids(undefined)).toEqual(groups.map((g) => g.id));
    expect(ids("prod")).toEqual(["lab", "orphan", "a", "b"]);
    expect(ids("web")).toEqual(["prod", "db", "lab", "orphan", "a", "b"]);
    expect(ids("eu")).toEqual(["prod", "db", "web", "lab", "orphan", "a", "b"]);
    // A loop already stored: neither side is offered to the other.
    expect(ids("a")).toEqual(["prod", "db", "web", "eu", "lab", "orphan"]);
  });

  it("keeps the groups above each match, in tree order, and hides the rest", () => {
    const lines = hostTree(hosts, groups);
    const cases: [string, string[]][] = [
      ["zeta", ["g:prod", "g:web", "g:eu", "h:h1"]],
      ["FRONTEND root", ["g:prod", "g:web", "h:h2"]],
      ["EDGE", ["g:prod", "g:db", "h:h3", "g:web", "g:eu", "h:h1"]],
      ["lost", ["h:h6"]],
      ["nothing-like-this", []],
    ];
    for (const [q, want] of cases) expect(new TreeSearch(lines).shown(q, new Set()).map(lineKey), q).toEqual(want);
    // A search looks inside collapsed groups too.
    expect(new TreeSearch(lines).shown("zeta", new Set(["prod", "web"])).map(lineKey)).toEqual(["g:prod", "g:web", "g:eu", "h:h1"]);
  });

  it("gives each query the same lines whatever was typed before it", () => {
    // One search typed on, cut back, changed and cleared, against a fresh search for each query.
    const many = [...hosts, host("h7", "edge-pg", "db"), host("h8", "pg-edge", null, { tags: ["web"] })];
    const lines = hostTree(many, groups);
    const typed = new TreeSearch(lines);
    const queries = ["e", "ed", "edg", "edge", "edge p", "edge pg", "edge", "pg edge", "pg", "p", "", "zeta", "zet", "web e", "web"];
    for (const q of queries)
      expect(typed.shown(q, new Set()).map(lineKey), q).toEqual(new TreeSearch(lines).shown(q, new Set()).map(lineKey));
    expect(typed.shown("edge pg", new Set()).map(lineKey)).toEqual(["g:prod", "g:db", "h:h7", "h:h3", "h:h8"]);
  });

  it("leaves out what collapsed groups hold and notes the empty groups", () => {
    const lines = hostTree(hosts, groups);
    // Each empty group gets a note under it; the rest is the tree as it stands.
    const open = shape(new TreeSearch(lines).shown("  ", new Set()));
    expect(open.slice(0, 8)).toEqual(["[Lab]", "  (empty)", "[Loop A]", "  (empty)", "[Loop B]", "  (empty)", "[Orphan]", "  (empty)"]);
    expect(open.slice(8)).toEqual(shape(lines).slice(4));
    // Web collapsed: its subgroup and hosts go, Prod's own host and the ungrouped stay.
    expect(shape(new TreeSearch(lines).shown("", new Set(["web"]))).slice(8)).toEqual([
      "[Prod]",
      "  top",
      "  [databases]",
      "    pg",
      "  [Web]",
      "loose",
      "lost",
      "mesh",
    ]);
    // A collapsed empty group has no note; collapsing the top hides the whole branch.
    expect(shape(new TreeSearch(lines).shown("", new Set(["lab", "prod"])))).toEqual([
      "[Lab]",
      "[Loop A]",
      "  (empty)",
      "[Loop B]",
      "  (empty)",
      "[Orphan]",
      "  (empty)",
      "[Prod]",
      "loose",
      "lost",
      "mesh",
    ]);
  });
});

describe("snippet preview", () => {
  it.each([
    ["df -h", "df -h"],
    ["echo one\necho two\n", "echo one\necho two"],
    ["a\r\nb", "a\nb"],
    ["1\n2\n3\n4\n5", "1\n2\n3\n… 2 more lines"],
    ["1\n2\n3\n4", "1\n2\n3\n… 1 more line"],
  ])("%j shows as %j", (command, shown) => expect(snippetPreview(command)).toBe(shown));
});
