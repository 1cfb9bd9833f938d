import { describe, expect, it } from "vitest";
import { agentSessionsText } from "./mcp-settings";

describe("connected agents in words", () => {
  it.each([
    [0, "No agent is connected."],
    [1, "1 agent session connected."],
    [2, "2 agent sessions connected."],
  ])("%d", (n, text) => expect(agentSessionsText(n)).toBe(text));
});
