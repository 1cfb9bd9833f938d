// Forwards the page's errors and warnings to the application log (log_frontend), so that a
// problem in the interface is in the same file as the backend's lines. Bounded: long messages
// are cut, and a burst is rate-limited with a count of what was left out.

export type Level = "error" | "warn";
export type Send = (level: Level, message: string) => Promise<unknown>;

export const MAX_MESSAGE = 2000;

/** One line from console-style arguments; errors keep their stack's first frames. */
export function formatLogParts(parts: readonly unknown[]): string {
  const text = parts
    .map((p) => {
      if (typeof p === "string") return p;
      if (p instanceof Error) {
        const frames = (p.stack ?? "").split("\n").filter((l) => l.trim() && !l.includes(p.message)).slice(0, 3);
        return [`${p.name}: ${p.message}`, ...frames.map((f) => f.trim())].join(" | ");
      }
      try {
        return JSON.stringify(p) ?? String(p);
      } catch {
        return String(p);
      }
    })
    .join(" ");
  return text.length > MAX_MESSAGE ? `${text.slice(0, MAX_MESSAGE)}… (${text.length} characters)` : text;
}

export class FrontendLog {
  private windowStart = 0;
  private sent = 0;
  private dropped = 0;
  private sending = false;

  constructor(
    private readonly send: Send,
    private readonly perMinute = 30,
    private readonly now: () => number = Date.now,
  ) {}

  forward(level: Level, parts: readonly unknown[]): void {
    // A failure while sending must not come back here through the console.
    if (this.sending) return;
    const t = this.now();
    if (t - this.windowStart >= 60_000) {
      const left = this.dropped;
      this.windowStart = t;
      this.sent = 0;
      this.dropped = 0;
      if (left) this.emit("warn", `${left} page messages were not logged (too many in a minute)`);
    }
    if (this.sent >= this.perMinute) {
      this.dropped++;
      return;
    }
    this.emit(level, formatLogParts(parts));
  }

  private emit(level: Level, message: string): void {
    this.sent++;
    this.sending = true;
    try {
      void this.send(level, message).catch(() => {});
    } catch {
      /* the bridge is gone: nothing to log to */
    } finally {
      this.sending = false;
    }
  }
}

/** Hooks console.error/console.warn and the window's error events. */
export function installFrontendLog(win: Pick<Window, "addEventListener">, log: FrontendLog, con: Console = console): void {
  for (const level of ["error", "warn"] as const) {
    const original = con[level].bind(con);
    con[level] = (...args: unknown[]) => {
      original(...args);
      log.forward(level, args);
    };
  }
  win.addEventListener("error", (e: ErrorEvent) => {
    if (!e.message && !e.error) return;  // a resource that failed to load
    const where = e.filename ? ` at ${e.filename}:${e.lineno}:${e.colno}` : "";
    log.forward("error", [e.error instanceof Error ? e.error : `${e.message}${where}`]);
  });
  win.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    log.forward("error", ["Unhandled rejection:", e.reason]);
  });
}
