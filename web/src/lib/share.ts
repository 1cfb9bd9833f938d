// What the share commands answer, and their failures said in words. A failure arrives as
// {code, message}; the page keeps the code as the share's error state ("error" without one).
import { counted } from "./format";

export interface CreatedShare {
  share_token: string;
  share_url: string;
  publisher_token: string;
  ws_url: string;
}

export interface ShareSummary {
  share_token: string;
  share_url: string;
  session_label: string;
  host_label: string;
  allow_input: boolean;
  created_at: number;
  publisher_online: boolean;
}

export interface ShareFailure {
  code: string;
  /** For the person: the service's own message first, then what to do about it. */
  words: string;
  /** The backend's own text, for the log panel. */
  detail: string;
}

export function shareFailure(e: unknown): ShareFailure {
  const o = e && typeof e === "object" ? (e as Record<string, unknown>) : {};
  const code = typeof o.code === "string" && o.code ? o.code : "error";
  // The service's message as it came, whole: what failed and where is the person's to read.
  const message = typeof o.message === "string" ? o.message.trim() : "";
  const detail = message || (typeof e === "string" ? e : e instanceof Error ? e.message : "");
  const hints: Record<string, string> = {
    not_authenticated: "Sign in to share a terminal.",
    quota_exceeded: "Stop one of your shares first.",
    rate_limited: "Wait that long, then try again.",
    not_found: "That share no longer exists.",
    store_unavailable: "The share service is unavailable right now. Try again in a moment.",
    network_error: "The share service could not be reached. Check the connection and try again.",
    server_error: "The share service could not complete the request. Try again in a moment.",
    serialization_error: "The share service answered in a way this version cannot read.",
  };
  const hint = hints[code] ?? "Sharing did not work. Try again in a moment.";
  // Only a command error carries the service's message, shown first whatever its code; a plain
  // text is the app's own fault and stays in the log panel.
  return { code, words: message ? `${message}. ${hint}` : hint, detail };
}

/** Addresses or domains typed one per line or separated by commas or blanks. */
export function parseList(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

/** Why a list of e-mail addresses or domains is refused ("" when it is fine). */
export function listProblem(items: string[], kind: "email" | "suffix"): string {
  for (const i of items) {
    if (kind === "email" && !/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(i)) return `"${i}" is not an e-mail address.`;
    if (kind === "suffix" && !/^@?[^@\s]+\.[^@\s]+$/.test(i)) return `"${i}" is not a domain such as example.com.`;
  }
  return "";
}

export function viewersText(n: number): string {
  return counted(n, "viewer");
}
