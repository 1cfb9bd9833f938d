// Publishes one shared terminal pane to the share service over a WebSocket: a snapshot on every
// open and on request, the pane's output in frames, its resizes and pings; it hears the viewer
// count, the viewers' keystrokes (written to the pane only when the share allows input) and
// the end of the share. Reconnects with a growing, jittered wait. Timers and the socket come
// from `PublisherEnv`, so tests can drive them.

export const PING_INTERVAL_MS = 30000;
export const FLUSH_DELAY_MS = 16;
export const MAX_OUTPUT_FRAME = 32 * 1024;
export const MAX_SNAPSHOT = 512 * 1024;
export const MAX_RECONNECT_DELAY_MS = 30000;
/** A received frame above this is not even read. */
const MAX_RECEIVED_FRAME = MAX_SNAPSHOT;

/** "unreachable": no socket has opened since the start (the share is not live); "reconnecting":
 * an open socket was lost. Both keep trying. */
export type ShareState = "connecting" | "reconnecting" | "unreachable" | "active";

/** What the publisher needs of the pane it publishes. */
export interface SharePane {
  sessionId: string;
  /** The pane's buffered output (its history), escape sequences included. */
  snapshot(): string;
  size(): { cols: number; rows: number };
  onOutput(cb: (data: string) => void): () => void;
  onResize(cb: (cols: number, rows: number) => void): () => void;
  /** Writes viewer keystrokes to the pane's session (pty_write or ssh_write). */
  write(data: string): Promise<void>;
}

export interface ShareTarget {
  wsUrl: string;
  publisherToken: string;
  allowInput: boolean;
}

export interface PublisherEvents {
  onState?(s: ShareState): void;
  onViewers?(n: number): void;
  /** The service ended the share; the publisher has stopped. */
  onRevoked?(): void;
}

/** The part of a WebSocket the publisher uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface PublisherEnv {
  createSocket(url: string): SocketLike;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  /** In [0, 1). */
  random(): number;
  log(line: string): void;
}

const OPEN = 1;

export const browserEnv = (): PublisherEnv => ({
  createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id as number),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id as number),
  random: () => Math.random(),
  log: (line) => console.info(line),
});

/** A session id as logs show it: its first 8 characters. */
export function shortId(id: string): string {
  return id.slice(0, 8);
}

/** Why a share address is refused, or "" for a secure one. */
export function shareAddressProblem(wsUrl: string): string {
  let u: URL;
  try {
    u = new URL(wsUrl);
  } catch {
    return "The share service answered with an address that cannot be used.";
  }
  return u.protocol === "wss:" ? "" : "The share service answered with an address that is not encrypted (wss://), so the terminal was not shared.";
}

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** Where to cut text at most `max` units long without splitting a surrogate pair. */
export function cutPoint(text: string, max: number): number {
  if (text.length <= max) return text.length;
  return max > 0 && isHighSurrogate(text.charCodeAt(max - 1)) ? max - 1 : max;
}

/** The last `max` units of text, without a lone half of a pair at its start. */
export function lastChars(text: string, max: number): string {
  if (text.length <= max) return text;
  let from = text.length - max;
  if (isLowSurrogate(text.charCodeAt(from))) from++;
  return text.slice(from);
}

/** The wait before reconnect attempt n (1-based): between B/2 and B, B = min(30 s, 2^(n-1) s). */
export function reconnectDelay(attempt: number, random: number): number {
  const base = Math.min(MAX_RECONNECT_DELAY_MS, 1000 * 2 ** Math.min(attempt - 1, 30));
  return base / 2 + random * (base / 2);
}

export class SharePublisher {
  private socket: SocketLike | null = null;
  private stopped = false;
  private revoked = false;
  private attempt = 0;
  private pending = "";
  private pingTimer: unknown = null;
  private flushTimer: unknown = null;
  private reconnectTimer: unknown = null;
  private unsubscribe: (() => void)[] = [];
  private stateNow: ShareState = "connecting";
  private viewerCount = 0;
  private opened = false;
  private problemNow = "";

  constructor(
    private readonly pane: SharePane,
    private readonly target: ShareTarget,
    private readonly events: PublisherEvents = {},
    private readonly env: PublisherEnv = browserEnv(),
  ) {
    const problem = shareAddressProblem(target.wsUrl);
    if (problem) throw new Error(problem);
  }

  get state(): ShareState {
    return this.stateNow;
  }
  /** Why no socket has opened yet, in words ("" once one has). */
  get problem(): string {
    return this.problemNow;
  }
  get viewers(): number {
    return this.viewerCount;
  }
  get isStopped(): boolean {
    return this.stopped;
  }

  start(): void {
    if (this.stopped) return;
    this.unsubscribe.push(
      this.pane.onOutput((d) => this.output(d)),
      this.pane.onResize((cols, rows) => this.sendFrame({ t: "resize", cols, rows })),
    );
    this.connect();
  }

  private setState(s: ShareState): void {
    this.stateNow = s;
    this.events.onState?.(s);
  }

  private connect(): void {
    if (this.stopped || this.revoked) return;
    this.setState(this.attempt === 0 ? "connecting" : this.opened ? "reconnecting" : "unreachable");
    const token = encodeURIComponent(this.target.publisherToken);
    let socket: SocketLike;
    try {
      socket = this.env.createSocket(`${this.target.wsUrl}?pt=${token}`);
    } catch (e) {
      // The error may quote the address, which carries the publisher token.
      const text = String(e instanceof Error ? e.message : e).split(token).join("…").split(this.target.publisherToken).join("…");
      this.env.log(`[TerminalShare] ws construct failed error:${text}`);
      if (!this.opened) this.problemNow = "its address could not be used";
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      this.attempt = 0;
      this.opened = true;
      this.problemNow = "";
      this.setState("active");
      this.sendSnapshot();
      this.env.clearInterval(this.pingTimer);
      this.pingTimer = this.env.setInterval(() => this.sendFrame({ t: "ping" }), PING_INTERVAL_MS);
      this.env.log(`[TerminalShare] connected session:${shortId(this.pane.sessionId)}`);
    };
    socket.onmessage = (ev) => {
      if (socket === this.socket) this.received(ev.data);
    };
    socket.onclose = (ev) => {
      if (socket !== this.socket) return;
      this.env.clearInterval(this.pingTimer);
      this.pingTimer = null;
      this.socket = null;
      if (!this.opened && !this.stopped && !this.revoked) {
        // Never open: a browser says no more than a code, the service may give a reason.
        const e = (ev ?? {}) as { code?: unknown; reason?: unknown };
        const reason = typeof e.reason === "string" ? e.reason.split(this.target.publisherToken).join("…").slice(0, 200) : "";
        const code = typeof e.code === "number" ? e.code : 0;
        this.problemNow = reason || "no connection could be made to it";
        this.env.log(
          `[TerminalShare] could not reach the share service session:${shortId(this.pane.sessionId)} code:${code}${reason ? ` reason:${reason}` : ""}`,
        );
      }
      if (!this.stopped && !this.revoked) this.scheduleReconnect();
    };
    // An error is followed by a close, which decides.
    socket.onerror = () => {};
  }

  private scheduleReconnect(): void {
    if (this.stopped || this.revoked) return;
    this.setState(this.opened ? "reconnecting" : "unreachable");
    this.env.clearTimeout(this.reconnectTimer);
    this.attempt++;
    this.reconnectTimer = this.env.setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, reconnectDelay(this.attempt, this.env.random()));
  }

  private received(data: unknown): void {
    if (typeof data !== "string" || data.length > MAX_RECEIVED_FRAME) return;
    let f: unknown;
    try {
      f = JSON.parse(data);
    } catch {
      return;
    }
    if (!f || typeof f !== "object") return;
    const frame = f as { t?: unknown; n?: unknown; d?: unknown };
    switch (frame.t) {
      case "req_snap":
        this.sendSnapshot();
        break;
      case "viewers":
        if (typeof frame.n === "number" && Number.isFinite(frame.n)) {
          this.viewerCount = frame.n;
          this.events.onViewers?.(frame.n);
        }
        break;
      case "input":
        this.viewerInput(frame.d);
        break;
      case "revoked":
        this.revoked = true;
        this.stop();
        this.events.onRevoked?.();
        break;
      default:
        break;
    }
  }

  private viewerInput(d: unknown): void {
    if (!this.target.allowInput || typeof d !== "string" || !d || d.length > MAX_OUTPUT_FRAME) return;
    this.pane.write(d).catch((e: unknown) =>
      this.env.log(`[TerminalShare] viewer input write failed error:${e instanceof Error ? e.message : String(e)}`),
    );
  }

  private output(data: string): void {
    this.pending += data;
    if (this.pending.length >= MAX_OUTPUT_FRAME) this.flush();
    else if (this.flushTimer === null) this.flushTimer = this.env.setTimeout(() => this.flush(), FLUSH_DELAY_MS);
  }

  private flush(): void {
    this.env.clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (!this.pending) return;
    if (this.pending.length > MAX_OUTPUT_FRAME) {
      const at = cutPoint(this.pending, MAX_OUTPUT_FRAME);
      this.sendFrame({ t: "o", d: this.pending.slice(0, at) });
      this.pending = this.pending.slice(at);
      this.flushTimer = this.env.setTimeout(() => this.flush(), 0);
      return;
    }
    this.sendFrame({ t: "o", d: this.pending });
    this.pending = "";
  }

  private sendSnapshot(): void {
    const d = lastChars(this.pane.snapshot(), MAX_SNAPSHOT);
    // The snapshot already holds what was waiting.
    this.pending = "";
    this.env.clearTimeout(this.flushTimer);
    this.flushTimer = null;
    const { cols, rows } = this.pane.size();
    this.sendFrame({ t: "snap", d, cols, rows });
  }

  private sendFrame(frame: Record<string, unknown>): void {
    const s = this.socket;
    if (!s || s.readyState !== OPEN) return;
    try {
      s.send(JSON.stringify(frame));
    } catch {
      /* a failed send is dropped like one on a closed socket */
    }
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.env.clearInterval(this.pingTimer);
    this.env.clearTimeout(this.flushTimer);
    this.env.clearTimeout(this.reconnectTimer);
    this.pingTimer = this.flushTimer = this.reconnectTimer = null;
    for (const u of this.unsubscribe.splice(0)) u();
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onmessage = s.onclose = null;
      // Closing a socket still connecting reports an error; it is no one's concern now.
      s.onerror = () => {};
      try {
        s.close();
      } catch {
        /* already closing */
      }
    }
    this.env.log(`[TerminalShare] stopped session:${shortId(this.pane.sessionId)}`);
  }
}

/** The publishers of the page, one per shared session. */
export class SharePublishers {
  private map = new Map<string, SharePublisher>();

  constructor(private readonly env: () => PublisherEnv = browserEnv) {}

  /** Starts publishing a pane, replacing a publisher already running for its session. */
  start(pane: SharePane, target: ShareTarget, events: PublisherEvents = {}): SharePublisher {
    const p = new SharePublisher(pane, target, {
      ...events,
      onRevoked: () => {
        if (this.map.get(pane.sessionId) === p) this.map.delete(pane.sessionId);
        events.onRevoked?.();
      },
    }, this.env());
    this.map.get(pane.sessionId)?.stop();
    this.map.set(pane.sessionId, p);
    p.start();
    return p;
  }

  get(sessionId: string): SharePublisher | undefined {
    return this.map.get(sessionId);
  }

  stop(sessionId: string): void {
    const p = this.map.get(sessionId);
    this.map.delete(sessionId);
    p?.stop();
  }

  /** Every publisher stops (the account they published for is leaving). */
  stopAll(): void {
    for (const id of [...this.map.keys()]) this.stop(id);
  }

  /** The pane went away: its share stops publishing. */
  paneClosed(sessionId: string): void {
    const p = this.map.get(sessionId);
    if (!p) return;
    this.env().log(`[TerminalShare] pane closed — stopping share session:${shortId(sessionId)}`);
    this.stop(sessionId);
  }
}
