// Routes the backend's terminal stream (one channel, with the named events as fallback) to
// the terminal that owns each session id.
import { invoke, listen, sh } from "../lib/api";
import { status } from "../lib/status";

export type StreamMessage =
  | { event: "ssh_data" | "pty_data"; sessionId: string; data: string }
  | { event: "ssh_shell_ready"; sessionId: string }
  | { event: "ssh_disconnected"; sessionId: string; reason: string }
  | { event: "pty_exit"; sessionId: string; code: number };

type Handler = (m: StreamMessage) => void;
const handlers = new Map<string, Handler>();

export function onSession(sessionId: string, h: Handler): () => void {
  handlers.set(sessionId, h);
  return () => {
    if (handlers.get(sessionId) === h) handlers.delete(sessionId);
  };
}

/** Normalises a message from the channel or a named event. */
export function decodeStreamMessage(raw: unknown, eventName?: string): StreamMessage | null {
  let v = raw;
  if (typeof v === "string" && eventName !== "ssh_shell_ready") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (eventName === "ssh_shell_ready" && typeof v === "string") return { event: "ssh_shell_ready", sessionId: v };
  if (!v || typeof v !== "object") return null;
  const m = v as StreamMessage;
  return typeof m.event === "string" && typeof m.sessionId === "string" ? m : null;
}

/** Others that follow a session's messages beside the terminal that owns it (its Files tabs). */
const watchers = new Map<string, Set<Handler>>();

export function watchSession(sessionId: string, h: Handler): () => void {
  const set = watchers.get(sessionId) ?? new Set<Handler>();
  set.add(h);
  watchers.set(sessionId, set);
  return () => {
    set.delete(h);
    if (!set.size && watchers.get(sessionId) === set) watchers.delete(sessionId);
  };
}

function route(m: StreamMessage | null): void {
  if (!m) return;
  handlers.get(m.sessionId)?.(m);
  for (const w of watchers.get(m.sessionId) ?? []) w(m);
}

export async function startStream(): Promise<void> {
  for (const name of ["ssh_data", "ssh_shell_ready", "ssh_disconnected", "pty_data", "pty_exit"])
    listen(name, (p) => route(decodeStreamMessage(p, name)));
  try {
    const ch = sh().channel((m) => route(decodeStreamMessage(m)));
    await invoke("terminal_stream_register", { channel: ch });
  } catch (e) {
    status.error(e, "Terminal stream channel unavailable, using events");
  }
}
