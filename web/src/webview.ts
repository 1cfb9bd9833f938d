// The page-side client of the shell: typed wrappers over window.__KT__ for the program's
// commands, its events, the terminal stream channel and the shell operations the UI uses.
// Loaded on demand by the application module.
import type { KtBridge } from "./kt";

export class ShellUnavailableError extends Error {
  constructor() {
    super("The desktop shell bridge is not available in this page");
  }
}

function bridge(): KtBridge {
  const kt = window.__KT__;
  if (!kt) throw new ShellUnavailableError();
  return kt;
}

/** Calls a program command by name; rejects with the backend's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

/** Subscribes to a backend event; returns the function that unsubscribes. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return bridge().listen(event, (p) => cb(p as T));
}

/** Sends an event to every listener of every page (and the backend). */
export function emit(event: string, payload: unknown = null): Promise<void> {
  return bridge().emit(event, payload);
}

/** Creates the page end of a stream channel; pass the returned reference to the backend. */
export function channel<T = unknown>(cb: (message: T) => void): string {
  return bridge().channel((m) => cb(m as T));
}

// Shell operations (checked by the shell's command authority).
export const app = {
  version: () => invoke<string>("plugin:app|version"),
  name: () => invoke<string>("plugin:app|name"),
  identifier: () => invoke<string>("plugin:app|identifier"),
};

export const win = {
  setTitle: (title: string) => invoke<null>("plugin:window|set_title", { label: "main", value: title }),
  toggleMaximize: () => invoke<null>("plugin:window|internal_toggle_maximize", { label: "main" }),
};

export const opener = {
  openUrl: (url: string) => invoke<null>("plugin:opener|open_url", { url }),
};

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  buttons?: "Ok" | "OkCancel" | "YesNo";
}

export interface FileDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
}

export const dialog = {
  /** Resolves with true for Ok/Yes, false otherwise. */
  message: (message: string, options: MessageOptions = {}) =>
    invoke<boolean>("plugin:dialog|message", { message, ...options }),
  /** Resolves with the chosen path(s), or null when cancelled. */
  open: (options: FileDialogOptions = {}) => invoke<string | string[] | null>("plugin:dialog|open", { options }),
  save: (options: FileDialogOptions = {}) => invoke<string | null>("plugin:dialog|save", { options }),
};

export const notification = {
  isPermissionGranted: () => invoke<boolean>("plugin:notification|is_permission_granted"),
  requestPermission: () => invoke<string>("plugin:notification|request_permission"),
  notify: (title: string, body?: string) =>
    invoke<null>("plugin:notification|notify", { options: { title, body } }),
};
