import { afterEach, describe, expect, it, vi } from "vitest";
import { fetchProblemText, PullScheduler } from "./pulls";

function world() {
  const w = { ready: false, calls: [] as string[], done: 0, release: [] as ((err?: string) => void)[] };
  const call = (what: string) => () => {
    w.calls.push(what);
    return new Promise<void>((ok, fail) => w.release.push((err) => (err ? fail(err) : ok())));
  };
  const s = new PullScheduler({ pull: call("pull"), sync: call("sync"), ready: () => w.ready, done: () => void w.done++ });
  return { w, s };
}

describe("the page's pulls", () => {
  afterEach(() => vi.useRealTimers());

  it("owes the first pull from a sign-in until it ran, and pulls only when signed in with the vault open", async () => {
    const { w, s } = world();
    s.account(true);
    expect(s.fetching).toBe(true);
    expect(w.calls).toEqual([]); // the vault is still locked
    w.ready = true;
    s.request();
    expect(s.fetching).toBe(true);
    w.release.shift()!();
    await s.settled();
    expect(s.fetching).toBe(false);
    expect(w.done).toBe(1);
    s.account(false);
    expect(s.fetching).toBe(false);
  });

  it("sends what waits before the first pull after a sign-in, and only pulls after that", async () => {
    const { w, s } = world();
    w.ready = true;
    s.account(true);
    w.release.shift()!();
    await s.settled();
    s.request();
    w.release.shift()!();
    await s.settled();
    expect(w.calls).toEqual(["sync", "pull"]);
    s.account(false);
    s.account(true);
    w.release.shift()!();
    await s.settled();
    expect(w.calls).toEqual(["sync", "pull", "sync"]);
  });

  it("runs one pull at a time and one more for what was asked during it", async () => {
    const { w, s } = world();
    w.ready = true;
    s.request();
    s.request();
    s.request();
    expect(w.calls.length).toBe(1);
    w.release.shift()!();
    await vi.waitFor(() => expect(w.calls.length).toBe(2));
    w.release.shift()!();
    await s.settled();
    expect(w.calls.length).toBe(2);
  });

  it("keeps why the hosts did not arrive until a pull goes through", async () => {
    const { w, s } = world();
    w.ready = true;
    const cases: { first: boolean; error?: string; problem: string }[] = [
      { first: true, error: "Server error: HTTP 503 shape:json_object", problem: "Server error: HTTP 503 shape:json_object" },
      // A later pull refused while changes wait leaves the last failure as it was.
      { first: false, error: "Invalid request: 1 pending host(s), pull deferred", problem: "Server error: HTTP 503 shape:json_object" },
      { first: false, problem: "" },
      { first: false, error: "Network error: timed out", problem: "Network error: timed out" },
    ];
    for (const c of cases) {
      if (c.first) s.account(true);
      else s.request();
      expect(s.fetching).toBe(c.first);
      w.release.shift()!(c.error);
      await s.settled();
      expect(s.fetching).toBe(false);
      expect(s.problem).toBe(c.problem);
    }
    s.pulled();
    expect(s.problem).toBe("");
    // The first pull's own deferral is a failure: the cloud's hosts did not come.
    s.account(false);
    s.account(true);
    w.release.shift()!("Invalid request: 1 pending host(s), pull deferred");
    await s.settled();
    expect(s.problem).toBe("Invalid request: 1 pending host(s), pull deferred");
    s.account(false);
    expect(s.problem).toBe("");
  });

  it("pulls every five minutes while it may", () => {
    vi.useFakeTimers();
    const { w, s } = world();
    s.start();
    vi.advanceTimersByTime(300_000);
    expect(w.calls.length).toBe(0);
    w.ready = true;
    vi.advanceTimersByTime(300_000);
    expect(w.calls).toEqual(["pull"]);
    s.stop();
  });
});

describe("what the host list says when the cloud's hosts did not come", () => {
  it.each([
    [
      "Server error: HTTP 503 shape:json_object",
      "Your hosts could not be fetched from the cloud. The service had a problem on its side. Try again later. They are fetched again at the next sync.",
    ],
    [
      "Invalid request: 1 pending host(s), pull deferred",
      "Your hosts from the cloud are not here yet. A host change made on this device is waiting to be sent. Changes from other devices are downloaded once it has gone out.",
    ],
    [
      "something nobody planned for",
      "Your hosts could not be fetched from the cloud. They are fetched again at the next sync; the Log panel has the details.",
    ],
  ])("%s", (raw, text) => expect(fetchProblemText(raw)).toBe(text));
});
