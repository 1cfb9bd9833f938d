// The page's heartbeat to the backend's renderer watchdog: "boot" once the shell bridge is up,
// then "timer" every 10 s. A page the watchdog found frozen is reloaded with its sessions torn
// down; the reloaded page says so once.
export const HEARTBEAT_PERIOD_MS = 10_000;

export const RELOAD_NOTICE =
  "The window stopped responding and was reloaded. Open terminals, file transfers and port forwards were closed.";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

/** Starts the beats; returns a function that stops the timer. A refused beat is ignored. */
export function startHeartbeat(invoke: Invoke, timers: Timers = window as unknown as Timers): () => void {
  const beat = (source: string) => void invoke("renderer_heartbeat", { source }).catch(() => {});
  beat("boot");
  const id = timers.setInterval(() => beat("timer"), HEARTBEAT_PERIOD_MS);
  return () => timers.clearInterval(id);
}

/** Whether this page load is a reload of the same page (the watchdog's recovery reloads it). */
export function wasReloaded(entries: ReadonlyArray<{ type?: string }>): boolean {
  return entries.some((e) => e.type === "reload");
}
