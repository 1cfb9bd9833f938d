// Access to the shell client module, which is loaded on demand at start and set here once.
import type * as Shell from "../webview";

let shell: typeof Shell | null = null;

export function setShell(s: typeof Shell): void {
  shell = s;
}

export function sh(): typeof Shell {
  if (!shell) throw new Error("The desktop shell client is not loaded yet");
  return shell;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return sh().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return sh().listen<T>(event, cb);
}
