import { describe, expect, it } from "vitest";
import { FrontendLog, formatLogParts, installFrontendLog, MAX_MESSAGE, type Level } from "./frontend-log";

describe("page messages for the application log", () => {
  it("formats console arguments into one bounded line", () => {
    const e = new TypeError("x is undefined");
    e.stack = "TypeError: x is undefined\n  at f (app.js:1:2)\n  at g (app.js:3:4)\n  at h (app.js:5:6)\n  at i (app.js:7:8)";
    expect(formatLogParts(["failed", { code: 3 }, e])).toBe(
      'failed {"code":3} TypeError: x is undefined | at f (app.js:1:2) | at g (app.js:3:4) | at h (app.js:5:6)',
    );
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatLogParts([cyclic])).toBe("[object Object]");
    const long = formatLogParts(["y".repeat(MAX_MESSAGE + 10)]);
    expect(long.startsWith("y".repeat(MAX_MESSAGE) + "…")).toBe(true);
    expect(long.endsWith(`(${MAX_MESSAGE + 10} characters)`)).toBe(true);
  });

  it("limits a burst and says how many were left out once the minute is over", () => {
    let t = 0;
    const sent: [Level, string][] = [];
    const log = new FrontendLog((l, m) => (sent.push([l, m]), Promise.resolve()), 3, () => t);
    for (let i = 0; i < 10; i++) log.forward("error", [`e${i}`]);
    expect(sent.map((s) => s[1])).toEqual(["e0", "e1", "e2"]);
    t = 60_000;
    log.forward("warn", ["later"]);
    expect(sent.slice(3)).toEqual([
      ["warn", "7 page messages were not logged (too many in a minute)"],
      ["warn", "later"],
    ]);
  });

  it("survives a failing bridge and does not loop through the console", async () => {
    const sent: string[] = [];
    const con = { error: (..._a: unknown[]) => {}, warn: (..._a: unknown[]) => {} } as unknown as Console;
    const log = new FrontendLog((_l, m) => {
      sent.push(m);
      con.error("send failed");  // would recurse without the guard
      return Promise.reject(new Error("bridge gone"));
    });
    const win = new EventTarget();
    installFrontendLog(win as unknown as Window, log, con);
    con.warn("careful", 1);
    win.dispatchEvent(Object.assign(new Event("error"), { message: "boom", filename: "app.js", lineno: 3, colno: 9, error: null }));
    await Promise.resolve();
    expect(sent).toEqual(["careful 1", "boom at app.js:3:9"]);
  });
});
