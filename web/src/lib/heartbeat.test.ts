import { describe, expect, it } from "vitest";
import { HEARTBEAT_PERIOD_MS, RELOAD_NOTICE, startHeartbeat, wasReloaded } from "./heartbeat";

describe("renderer heartbeat", () => {
  it("beats boot at once, then timer every 10 s, and survives refused calls", async () => {
    const calls: unknown[] = [];
    let tick: (() => void) | undefined;
    let period = 0;
    let cleared: unknown;
    const stop = startHeartbeat(
      (cmd, args) => {
        calls.push([cmd, args]);
        return Promise.reject(new Error("backend gone"));
      },
      {
        setInterval: (fn, ms) => ((tick = fn), (period = ms), 7),
        clearInterval: (id) => (cleared = id),
      },
    );
    tick?.();
    tick?.();
    await Promise.resolve();
    expect(period).toBe(HEARTBEAT_PERIOD_MS);
    expect(period).toBe(10000);
    expect(calls).toEqual([
      ["renderer_heartbeat", { source: "boot" }],
      ["renderer_heartbeat", { source: "timer" }],
      ["renderer_heartbeat", { source: "timer" }],
    ]);
    stop();
    expect(cleared).toBe(7);
  });

  it("tells a reload from a first load", () => {
    expect(wasReloaded([{ type: "reload" }])).toBe(true);
    expect(wasReloaded([{ type: "navigate" }])).toBe(false);
    expect(wasReloaded([])).toBe(false);
    expect(RELOAD_NOTICE).toBe(
      "The window stopped responding and was reloaded. Open terminals, file transfers and port forwards were closed.",
    );
  });
});
