import { afterEach, describe, expect, it, vi } from "vitest";
import { PullScheduler } from "./pulls";

function world() {
  const w = { ready: false, pulls: 0, done: 0, release: [] as (() => void)[] };
  const s = new PullScheduler({
    pull: () => {
      w.pulls++;
      return new Promise<void>((r) => w.release.push(r));
    },
    ready: () => w.ready,
    done: () => void w.done++,
  });
  return { w, s };
}

describe("the page's pulls", () => {
  afterEach(() => vi.useRealTimers());

  it("owes the first pull from a sign-in until it ran, and pulls only when signed in with the vault open", async () => {
    const { w, s } = world();
    s.account(true);
    expect(s.fetching).toBe(true);
    expect(w.pulls).toBe(0); // the vault is still locked
    w.ready = true;
    s.request();
    expect(w.pulls).toBe(1);
    expect(s.fetching).toBe(true);
    w.release.shift()!();
    await s.settled();
    expect(s.fetching).toBe(false);
    expect(w.done).toBe(1);
    s.account(false);
    expect(s.fetching).toBe(false);
  });

  it("runs one pull at a time and one more for what was asked during it", async () => {
    const { w, s } = world();
    w.ready = true;
    s.request();
    s.request();
    s.request();
    expect(w.pulls).toBe(1);
    w.release.shift()!();
    await vi.waitFor(() => expect(w.pulls).toBe(2));
    w.release.shift()!();
    await s.settled();
    expect(w.pulls).toBe(2);
  });

  it("a failed pull ends the wait too", async () => {
    const s = new PullScheduler({ pull: () => Promise.reject(new Error("HTTP 500")), ready: () => true, done: () => {} });
    s.account(true);
    await s.settled();
    expect(s.fetching).toBe(false);
  });

  it("pulls every five minutes while it may", () => {
    vi.useFakeTimers();
    const { w, s } = world();
    s.start();
    vi.advanceTimersByTime(300_000);
    expect(w.pulls).toBe(0);
    w.ready = true;
    vi.advanceTimersByTime(300_000);
    expect(w.pulls).toBe(1);
    s.stop();
  });
});
