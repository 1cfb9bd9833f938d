import { describe, expect, it } from "vitest";
import { hostTree, snippetPreview, treeMatches, type Group, type Host, type TreeLine } from "./hosts";

const host = (id: string, label: string, groupId: string | null = null, extra: Partial<Host> = {}): Host => ({
  id, label, address: `${id}.example`, port: 22, tags: [], groupId,
  sshConfig: { port: 22, username: "root" }, createdAt: 0, updatedAt: 0, ...extra,
});
const group = (id: string, label: string, parentId: string | null = null): Group => ({
  id, label, parentId, createdAt: 0, updatedAt: 0,
});
const shape = (lines: TreeLine[]) =>
  lines.map((l) => `${"  ".repeat(l.depth)}${l.kind === "group" ? `[${l.group.label}]` : l.host.label}`);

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
    host("h1", "zeta", "eu"),
    host("h2", "alpha", "web", { tags: ["frontend"] }),
    host("h3", "pg", "db"),
    host("h4", "top", "prod"),
    host("h5", "loose"),
    host("h6", "lost", "gone"),
    host("m1", "mesh", null, { hostType: "kestrune-mesh" }),
  ];

  it("nests groups as the records hold them, subgroups before hosts, by label", () => {
    expect(shape(hostTree(hosts, groups))).toEqual([
      "[Lab]",
      "[Loop A]",
      "[Loop B]",
      "[Orphan]",
      "[Prod]",
      "  [databases]",
      "    pg",
      "  [Web]",
      "    [eu]",
      "      zeta",
      "    alpha",
      "  top",
      "loose",
      "lost",
    ]);
  });

  it("keeps the groups above each match and hides the rest", () => {
    const lines = hostTree(hosts, groups);
    const cases: [string, string[]][] = [
      ["zeta", ["g:prod", "g:web", "g:eu", "h:h1"]],
      ["FRONTEND root", ["g:prod", "g:web", "h:h2"]],
      ["lost", ["h:h6"]],
      ["nothing-like-this", []],
    ];
    for (const [q, want] of cases) expect([...treeMatches(lines, q)].sort(), q).toEqual(want.sort());
    // Without a query every line shows, empty groups too.
    expect(treeMatches(lines, "  ").size).toBe(lines.length);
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
