// Coding-agent workspaces as the backend sends them, and the session id of an agent tab.

export interface AgentWorkspace {
  id: string;
  label: string;
  path: string;
  settingsJson?: string | null;
  createdAt: number;
  lastUsedAt?: number | null;
}

/** "opencode-", the milliseconds since the epoch, "-" and six base-36 characters. */
export function agentSessionId(now = Date.now(), random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 6; i++) suffix += Math.floor(random() * 36).toString(36);
  return `opencode-${now}-${suffix}`;
}

/** The workspace the picker preselects: the most recently used one (the backend's order). */
export function preselect(list: AgentWorkspace[]): AgentWorkspace | undefined {
  return list[0];
}

/** The agent's program is not part of this build (no bundled runtime): said in words, without
 * the build's paths. */
export const AGENT_MISSING = "The coding agent is not part of this build of KesTerminal, so no agent tab can be opened.";

export function agentMissing(raw: string): boolean {
  return raw.includes("bundled-resources tarball not found") || raw.includes("kescode binary missing");
}
