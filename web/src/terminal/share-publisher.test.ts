// The publisher against the share-service stand-in: a real WebSocket server over TLS with a CA
// made for the run; timers are the real ones unless a test holds some of them to drive them.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { connectSocket, makeTestCa, ShareWsStandin } from "../../../testing/share-ws/share_ws_standin.mjs";
import {
  reconnectDelay,
  SharePublisher,
  SharePublishers,
  type PublisherEnv,
  type SharePane,
  type ShareState,
} from "./share-publisher";

const ca = makeTestCa(["localhost"]);
let standin: ShareWsStandin;
beforeAll(async () => {
  standin = await ShareWsStandin.start({ certPem: ca.certPem, keyPem: ca.keyPem });
});
afterAll(() => standin.close());

class FakePane implements SharePane {
  sessionId = "local-0123456789abcdef";
  history = "";
  cols = 80;
  rows = 24;
  outs = new Set<(d: string) => void>();
  resizes = new Set<(c: number, r: number) => void>();
  written: string[] = [];
  writeFails = false;
  snapshot(): string {
    return this.history;
  }
  size() {
    return { cols: this.cols, rows: this.rows };
  }
  onOutput(cb: (d: string) => void) {
    this.outs.add(cb);
    return () => this.outs.delete(cb);
  }
  onResize(cb: (c: number, r: number) => void) {
    this.resizes.add(cb);
    return () => this.resizes.delete(cb);
  }
  emit(d: string): void {
    this.history += d;
    for (const cb of this.outs) cb(d);
  }
  resize(cols: number, rows: number): void {
    this.cols = cols;
    this.rows = rows;
    for (const cb of this.resizes) cb(cols, rows);
  }
  write(d: string): Promise<void> {
    this.written.push(d);
    return this.writeFails ? Promise.reject(new Error("local.write failed")) : Promise.resolve();
  }
}

interface Held {
  fn: () => void;
  ms: number;
  cleared: boolean;
}

/** The real timers, except those `hold` picks, which wait for the test to run them. */
function testEnv(opts: { hold?: (ms: number) => boolean; random?: () => number; url?: () => string | null } = {}) {
  const logs: string[] = [];
  const held: Held[] = [];
  const intervals: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const env: PublisherEnv = {
    createSocket: (url) => connectSocket(opts.url?.() ?? url, ca.caPem),
    setTimeout: (fn, ms) => {
      if (opts.hold?.(ms)) {
        const h = { fn, ms, cleared: false };
        held.push(h);
        return h;
      }
      return setTimeout(fn, ms);
    },
    clearTimeout: (id) => {
      if (id && typeof id === "object" && "cleared" in id) (id as Held).cleared = true;
      else clearTimeout(id as ReturnType<typeof setTimeout>);
    },
    setInterval: (fn, ms) => {
      const i = { fn, ms, cleared: false };
      intervals.push(i);
      return i;
    },
    clearInterval: (id) => {
      if (id) (id as { cleared: boolean }).cleared = true;
    },
    random: opts.random ?? (() => 0),
    log: (l) => logs.push(l),
  };
  return { env, logs, held, intervals };
}

async function until<T>(f: () => T, ms = 5000): Promise<NonNullable<T>> {
  const end = Date.now() + ms;
  for (;;) {
    const v = f();
    if (v) return v as NonNullable<T>;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 5));
  }
}

let shareNo = 0;
const running: SharePublisher[] = [];
afterEach(() => {
  for (const p of running.splice(0)) p.stop();
});

function publish(pane: FakePane, env: PublisherEnv, allowInput = false, token = "pt secret/+1") {
  const share = `sh-${++shareNo}`;
  const states: ShareState[] = [];
  const viewers: number[] = [];
  let revoked = 0;
  const p = new SharePublisher(
    pane,
    { wsUrl: `${standin.base()}/publish/${share}`, publisherToken: token, allowInput },
    { onState: (s) => states.push(s), onViewers: (n) => viewers.push(n), onRevoked: () => revoked++ },
    env,
  );
  running.push(p);
  p.start();
  return { p, share, states, viewers, revokedCount: () => revoked };
}

const frames = (share: string) => standin.connections.filter((c) => c.share === share).flatMap((c) => c.raw);

describe("share publisher", () => {
  it("opens with a snapshot, then output after the flush delay, resizes, in their key order", async () => {
    const pane = new FakePane();
    pane.history = "$ ls\r\n\x1b[1mbold\x1b[0m \u{1F600}\r\n";
    const delays: number[] = [];
    const t = testEnv({ hold: (ms) => (delays.push(ms), false) });
    const { p, share, states } = publish(pane, t.env);
    await until(() => frames(share).length >= 1);
    expect(standin.current(share)?.pt).toBe("pt secret/+1");
    expect(frames(share)[0]).toBe(JSON.stringify({ t: "snap", d: pane.history, cols: 80, rows: 24 }));
    expect(frames(share)[0].startsWith('{"t":"snap","d":')).toBe(true);
    expect(states).toEqual(["connecting", "active"]);
    expect(p.state).toBe("active");

    pane.emit("a");
    pane.emit("b\x1b[31m");
    expect(delays).toEqual([16]);
    await until(() => frames(share).length >= 2);
    expect(frames(share)[1]).toBe('{"t":"o","d":"ab\\u001b[31m"}');
    pane.resize(100, 30);
    await until(() => frames(share).length >= 3);
    expect(frames(share)[2]).toBe('{"t":"resize","cols":100,"rows":30}');
  });

  it("sends 40000 characters as 32768 and then 7232 at once, never splitting a pair", async () => {
    const pane = new FakePane();
    const t = testEnv();
    const { share } = publish(pane, t.env);
    await until(() => frames(share).length >= 1);
    pane.emit("x".repeat(40000));
    await until(() => frames(share).length >= 3);
    const sizes = frames(share).slice(1).map((f) => (JSON.parse(f).d as string).length);
    expect(sizes).toEqual([32768, 7232]);

    const text = "y".repeat(32767) + "\u{1F600}" + "z";
    pane.emit(text);
    await until(() => frames(share).length >= 5);
    const parts = frames(share).slice(3).map((f) => JSON.parse(f).d as string);
    expect(parts.map((d) => d.length)).toEqual([32767, 3]);
    expect(parts.join("")).toBe(text);
    for (const d of parts) expect(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(d)).toBe(false);
  });

  it("caps the snapshot at its last 524288 characters and lets it replace pending output", async () => {
    const pane = new FakePane();
    pane.history = "a".repeat(600000 - 524288) + "b".repeat(524288 - 1) + "c";
    const t = testEnv({ hold: (ms) => ms === 16 });
    const { share } = publish(pane, t.env);
    await until(() => frames(share).length >= 1);
    const snap = JSON.parse(frames(share)[0]);
    expect(snap.d.length).toBe(524288);
    expect(snap.d).toBe(pane.history.slice(600000 - 524288));

    pane.emit("typed while waiting");
    expect(t.held).toHaveLength(1);
    standin.requestSnapshot(share);
    await until(() => frames(share).length >= 2);
    expect(JSON.parse(frames(share)[1]).d.endsWith("typed while waiting")).toBe(true);
    expect(t.held[0].cleared).toBe(true);
    t.held[0].fn(); // a flush that fires anyway finds nothing left to send
    await new Promise((r) => setTimeout(r, 30));
    expect(frames(share)).toHaveLength(2);
  });

  it("hears viewers and requests, ignores what it does not know, and types only when allowed", async () => {
    for (const allowInput of [false, true]) {
      const pane = new FakePane();
      const t = testEnv();
      const { p, share, viewers } = publish(pane, t.env, allowInput);
      await until(() => frames(share).length >= 1);
      standin.join(share);
      standin.join(share);
      standin.send(share, { t: "viewers", n: "3" });
      standin.send(share, "not json");
      standin.send(share, { t: "something-new" });
      standin.input(share, "ls -la\r");
      standin.input(share, "");
      standin.input(share, 5);
      standin.input(share, "q".repeat(40000));
      pane.writeFails = allowInput;
      standin.input(share, "\u{1F600}");
      standin.leave(share);
      await until(() => viewers.length === 3);
      expect(viewers).toEqual([1, 2, 1]);
      expect(p.viewers).toBe(1);
      expect(pane.written).toEqual(allowInput ? ["ls -la\r", "\u{1F600}"] : []);
      if (allowInput)
        await until(() => t.logs.includes("[TerminalShare] viewer input write failed error:local.write failed"));
      standin.requestSnapshot(share);
      await until(() => frames(share).length >= 2);
      expect(JSON.parse(frames(share)[1]).t).toBe("snap");
    }
  });

  it("pings every 30 s while open and stops pinging when the socket closes", async () => {
    const pane = new FakePane();
    const t = testEnv({ hold: (ms) => ms >= 500 });
    const { share } = publish(pane, t.env);
    await until(() => frames(share).length >= 1);
    expect(t.intervals.map((i) => i.ms)).toEqual([30000]);
    t.intervals[0].fn();
    await until(() => frames(share).length >= 2);
    expect(frames(share)[1]).toBe('{"t":"ping"}');
    standin.drop(share);
    await until(() => t.held.length === 1);
    expect(t.intervals[0].cleared).toBe(true);
  });

  it("stops everything on revoked: no more frames, no reconnection", async () => {
    const pane = new FakePane();
    const t = testEnv({ hold: (ms) => ms >= 500 });
    const { p, share, revokedCount } = publish(pane, t.env);
    await until(() => frames(share).length >= 1);
    standin.revoke(share);
    await until(() => revokedCount() === 1);
    expect(p.isStopped).toBe(true);
    expect(pane.outs.size).toBe(0);
    expect(pane.resizes.size).toBe(0);
    await until(() => standin.current(share) === null);
    pane.emit("after");
    await new Promise((r) => setTimeout(r, 50));
    expect(t.held).toHaveLength(0);
    expect(standin.connections.filter((c) => c.share === share)).toHaveLength(1);
    expect(t.logs).toContain("[TerminalShare] stopped session:local-01");
  });

  it("reconnects after waits that grow to 30 s, and starts over after an open", async () => {
    let dead = false;
    let r = 0;
    const randoms = [0, 0.999999];
    const t = testEnv({
      hold: (ms) => ms >= 500,
      random: () => randoms[r++ % 2],
      url: () => (dead ? "wss://127.0.0.1:1/publish/nowhere" : null),
    });
    const pane = new FakePane();
    const { share, states } = publish(pane, t.env);
    await until(() => frames(share).length >= 1);
    dead = true;
    standin.drop(share);
    for (let attempt = 1; attempt <= 9; attempt++) {
      await until(() => t.held.length === attempt);
      if (attempt < 9) t.held[attempt - 1].fn();
    }
    const waits = t.held.map((h) => Math.round(h.ms));
    expect(waits).toEqual([500, 2000, 2000, 8000, 8000, 30000, 15000, 30000, 15000]);
    expect(states.slice(0, 3)).toEqual(["connecting", "active", "reconnecting"]);

    dead = false;
    t.held[8].fn();
    await until(() => frames(share).length >= 2);
    expect(JSON.parse(frames(share)[1]).t).toBe("snap");
    standin.drop(share);
    await until(() => t.held.length === 10);
    expect(t.held[9].ms).toBeGreaterThanOrEqual(500);
    expect(t.held[9].ms).toBeLessThanOrEqual(1000);
  });

  it("says it never reached the service, logs why without the token, and is live once it opens", async () => {
    let dead = true;
    const t = testEnv({ hold: (ms) => ms >= 500, url: () => (dead ? "wss://127.0.0.1:1/publish/nowhere" : null) });
    const pane = new FakePane();
    const { p, share, states } = publish(pane, t.env, false, "pt-never-logged");
    await until(() => t.held.length === 1);
    expect(states).toEqual(["connecting", "unreachable"]);
    expect(p.state).toBe("unreachable");
    expect(p.problem).toBe("no connection could be made to it");
    const line = t.logs.find((l) => l.includes("could not reach the share service"));
    expect(line).toMatch(/^\[TerminalShare\] could not reach the share service session:local-01 code:\d+/);
    expect(t.logs.join("\n")).not.toContain("pt-never-logged");
    // A later failure before any open is still "unreachable", never "reconnecting".
    t.held[0].fn();
    await until(() => t.held.length === 2);
    expect(states.includes("reconnecting")).toBe(false);
    dead = false;
    t.held[1].fn();
    await until(() => frames(share).length >= 1);
    await until(() => p.state === "active");
    expect(p.problem).toBe("");
  });

  it("streams to a browser viewer at the share's page, which may type when allowed", async () => {
    const t = testEnv();
    const pane = new FakePane();
    pane.history = "$ ";
    const { share, viewers } = publish(pane, t.env, true);
    await until(() => frames(share).length >= 1);
    const seen: string[] = [];
    const viewer = connectSocket(`${standin.base()}/view/${share}`, ca.caPem);
    viewer.onmessage = (ev) => seen.push(String(ev.data));
    await new Promise((r) => (viewer.onopen = r));
    // Joining asks for a fresh snapshot, which the viewer gets first, then the output.
    await until(() => seen.some((f) => JSON.parse(f).t === "snap"));
    expect(JSON.parse(seen.find((f) => JSON.parse(f).t === "snap")!).d).toBe("$ ");
    await until(() => viewers.includes(1));
    pane.emit("ls\r\n");
    await until(() => seen.some((f) => JSON.parse(f).t === "o" && JSON.parse(f).d === "ls\r\n"));
    viewer.send(JSON.stringify({ t: "input", d: "pwd\r" }));
    await until(() => pane.written.includes("pwd\r"));
    viewer.close();
    await until(() => viewers.includes(0));
  });

  it("keeps each reconnect wait within its bounds", () => {
    const bounds: [number, number, number][] = [
      [1, 500, 1000],
      [2, 1000, 2000],
      [3, 2000, 4000],
      [6, 15000, 30000],
      [7, 15000, 30000],
      [40, 15000, 30000],
    ];
    for (const [n, lo, hi] of bounds) {
      expect(reconnectDelay(n, 0)).toBe(lo);
      expect(reconnectDelay(n, 0.9999999)).toBeLessThanOrEqual(hi);
      expect(reconnectDelay(n, 0.9999999)).toBeGreaterThan(hi - 1);
    }
  });

  it("refuses an address that is not wss:// before connecting", () => {
    const before = standin.connections.length;
    for (const wsUrl of [`ws://127.0.0.1:${standin.port}/publish/x`, "https://share.example/x", "not a url"]) {
      const t = testEnv();
      expect(() => new SharePublisher(new FakePane(), { wsUrl, publisherToken: "p", allowInput: false }, {}, t.env)).toThrow(
        /share service answered with an address/,
      );
    }
    expect(standin.connections.length).toBe(before);
  });

  it("logs the session by 8 characters and never the publisher token", async () => {
    const pane = new FakePane();
    const t = testEnv({ hold: (ms) => ms >= 500 });
    t.env.createSocket = (url) => {
      throw new SyntaxError(`The URL '${url}' is invalid`);
    };
    publish(pane, t.env, false, "tok/en+secret");
    expect(t.held).toHaveLength(1);
    const t2 = testEnv();
    const { p, share } = publish(new FakePane(), t2.env, false, "tok/en+secret");
    await until(() => frames(share).length >= 1);
    p.stop();
    const all = [...t.logs, ...t2.logs];
    expect(all).toContain("[TerminalShare] connected session:local-01");
    expect(all.some((l) => l.startsWith("[TerminalShare] ws construct failed error:"))).toBe(true);
    for (const l of all) {
      expect(l).not.toContain("tok/en+secret");
      expect(l).not.toContain(encodeURIComponent("tok/en+secret"));
      expect(l).not.toContain(pane.sessionId);
    }
  });

  it("keeps one publisher per session and stops it when its pane closes", async () => {
    const t = testEnv();
    const set = new SharePublishers(() => t.env);
    const pane = new FakePane();
    const target = (share: string) => ({ wsUrl: `${standin.base()}/publish/${share}`, publisherToken: "p", allowInput: false });
    const first = set.start(pane, target("sh-a"));
    const second = set.start(pane, target("sh-b"));
    running.push(first, second);
    expect(first.isStopped).toBe(true);
    expect(set.get(pane.sessionId)).toBe(second);
    await until(() => standin.current("sh-b"));
    set.paneClosed(pane.sessionId);
    expect(second.isStopped).toBe(true);
    expect(set.get(pane.sessionId)).toBeUndefined();
    expect(t.logs).toContain("[TerminalShare] pane closed — stopping share session:local-01");
  });
});
