import { describe, expect, it } from "vitest";
import { closedTabFor, closedTabId, normaliseRecents, RecentsStore, RECENTS_LIMIT, type ClosedTab } from "./recents";
import type { Host } from "./hosts";

const host: Host = {
  id: "h1",
  label: "web",
  address: "10.0.0.5",
  port: 22,
  groupId: "g1",
  identityId: null,
  tags: ["prod"],
  sshConfig: { port: 2222, username: "ada" },
  createdAt: 1,
  updatedAt: 1,
};

const tab = (id: string, closedAt: number): ClosedTab => ({ id, type: "local", label: id, closedAt });

describe("closed tab records", () => {
  it("makes ids from the closing time and up to four base-36 characters", () => {
    for (const r of [0, 0.5, 0.999999]) expect(closedTabId(1700000000123, () => r)).toMatch(/^closed-1700000000123-[0-9a-z]{1,4}$/);
  });

  it("keeps the host's address, ssh port and set fields, leaving unset ones out", () => {
    const rec = closedTabFor({ type: "ssh", label: "web", host }, 42, () => 0.1);
    expect(rec).toEqual({
      id: rec.id,
      type: "ssh",
      label: "web",
      closedAt: 42,
      hostId: "h1",
      hostAddress: "10.0.0.5",
      hostPort: 2222,
      extra: { groupId: "g1", tags: ["prod"] },
    });
    const local = closedTabFor({ type: "local", label: "Local 1", customLabel: "build" }, 7);
    expect(local).toEqual({ id: local.id, type: "local", label: "build", closedAt: 7 });
  });
});

describe("recents store", () => {
  it("lists newest first, one entry per id, at most the limit", () => {
    const many = Array.from({ length: RECENTS_LIMIT + 5 }, (_, i) => tab(`t${i}`, i));
    const list = normaliseRecents([...many, tab("t3", 3)]);
    expect(list).toHaveLength(RECENTS_LIMIT);
    expect(list[0].id).toBe(`t${RECENTS_LIMIT + 4}`);
    expect(list.at(-1)?.id).toBe("t5");
  });

  it("adds in front, replaces an entry with the same id, removes and clears", () => {
    const s = new RecentsStore();
    let changes = 0;
    s.subscribe(() => changes++);
    s.replace([tab("a", 1), tab("b", 2)]);
    s.add(tab("c", 3));
    s.add({ ...tab("a", 4), label: "again" });
    expect(s.items.map((t) => t.id)).toEqual(["a", "c", "b"]);
    expect(s.items[0].label).toBe("again");
    s.remove("c");
    expect(s.items.map((t) => t.id)).toEqual(["a", "b"]);
    s.clear();
    expect(s.items).toEqual([]);
    expect(changes).toBe(5);
  });
});
