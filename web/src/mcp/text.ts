// Pure helpers of the agent's tools: buffer cleaning, dialog texts, record rows. No DOM.

/** The wait of each relayed tool on the backend side; approvals given after it are dropped. */
export function toolTimeoutMs(tool: string): number {
  const long = [
    "add_host", "update_host", "delete_host", "send_keys", "create_port_forward", "update_port_forward",
    "delete_port_forward", "create_tmux_session", "rename_tmux_session", "delete_tmux_session",
  ];
  return (long.includes(tool) ? 120 : 25) * 1000;
}

/** Strips terminal control sequences in the order the agent's buffer reads need. */
// Matching control characters is the point of these patterns.
/* eslint-disable no-control-regex */
export function cleanBuffer(raw: string): string {
  return raw
    .replace(/\x1b\[[0-9;]*[A-Za-z]/g, "")
    .replace(/\x1b\][^\x07]*\x07/g, "")
    .replace(/\x1b[()][AB012]/g, "")
    .replace(/\x1b[\x20-\x2f][\x30-\x7e]/g, "")
    .replace(/\x1b[A-Za-z]/g, "")
    .replace(/[\x00-\x09\x0b\x0c\x0e-\x1f]/g, "")
    .replace(/\r\n/g, "\n")
    .replace(/\r/g, "\n");
}
/* eslint-enable no-control-regex */

export interface BufferRead {
  text: string;
  truncated: boolean;
  lines: number;
}

export function lastLines(raw: string, lines: number): BufferRead {
  const all = cleanBuffer(raw).split("\n");
  const kept = all.slice(-Math.max(1, lines));
  return { text: kept.join("\n"), truncated: all.length > kept.length, lines: kept.length };
}

/** Sealed vault values never go to a shell. */
export function isSealed(text: string): boolean {
  return text.trimStart().startsWith("vault:");
}

export function portError(field: string, v: unknown): string | null {
  if (typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 65535) return null;
  return `${field} must be an integer between 1 and 65535 (got ${String(v)})`;
}

export function sendKeysBody(text: string, target: string, appendNewline: boolean): string {
  return `Send ${[...text].length} chars to "${target}":\n\n${text}${appendNewline ? "\n[+Enter]" : ""}`;
}

export function forwardText(localPort: number, remoteHost: string, remotePort: number, gap = "  "): string {
  return `127.0.0.1:${localPort}${gap}→${gap}${remoteHost}:${remotePort}`;
}

export interface McpStartupCommand {
  name: string;
  command: string;
  singleton?: boolean;
}

/** The random part of a new tmux name: 8 characters from a-z0-9. */
export function newTmuxName(random: Uint8Array = crypto.getRandomValues(new Uint8Array(8))): string {
  const alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  return "kt-" + Array.from(random.slice(0, 8), (b) => alphabet[b % 36]).join("");
}

/** The MCP client configuration the user copies into their agent. */
export function clientConfig(url: string, token: string): string {
  return JSON.stringify(
    { mcpServers: { kesterminal: { type: "http", url, headers: { Authorization: `Bearer ${token}` } } } },
    null,
    2,
  );
}
