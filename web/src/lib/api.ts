// Access to the shell client module, which is loaded on demand at start and set here once.
import type * as Shell from "../webview";
import type { EarlyReplies } from "./early";

let shell: typeof Shell | null = null;

export function setShell(s: typeof Shell): void {
  shell = s;
}

export function sh(): typeof Shell {
  if (!shell) throw new Error("The desktop shell client is not loaded yet");
  return shell;
}

let early: EarlyReplies | null = null;

/** Replies asked for at start, taken by the first call of each command without arguments. */
export function setEarlyReplies(e: EarlyReplies | null): void {
  early?.drop();
  early = e;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const asked = early && Object.keys(args).length === 0 ? early.take(cmd) : undefined;
  if (asked) return asked as Promise<T>;
  return sh().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return sh().listen<T>(event, cb);
}
