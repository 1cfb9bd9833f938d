import { describe, expect, it } from "vitest";
import { agentSessionId, preselect } from "./agent";

describe("agent tabs", () => {
  it("names a session opencode-<ms>-<six base-36 characters>", () => {
    expect(agentSessionId(1700000000000, () => 0.999)).toBe("opencode-1700000000000-zzzzzz");
    expect(agentSessionId(5, () => 0)).toBe("opencode-5-000000");
    expect(agentSessionId()).toMatch(/^opencode-\d+-[0-9a-z]{6}$/);
  });
  it("preselects the first, most recently used workspace", () => {
    expect(preselect([])).toBeUndefined();
    const a = { id: "a", label: "A", path: "/a", createdAt: 1 };
    expect(preselect([a, { ...a, id: "b" }])?.id).toBe("a");
  });
});
