// One terminal tab: an xterm.js terminal bound to a local shell or an SSH session.
import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import type { SearchAddon } from "@xterm/addon-search";
import { invoke, listen, sh } from "../lib/api";
import { h } from "../lib/dom";
import { Lazy } from "../lib/lazy";
import { FlowControl } from "../lib/flow";
import { FrameWriter } from "../lib/frame-writer";
import {
  errorText,
  parseHostKeyChange,
  plainText,
  remoteExitCode,
  sshFailureText,
  sshStatusText,
  utf8Bytes,
  type HostKeyChange,
  type SshStatus,
} from "../lib/format";
import { status } from "../lib/status";
import { CUT_AT_SESSION_END, cutAtSessionEnd } from "../lib/session-end";
import { onSession, type StreamMessage } from "./stream";

export interface SshTarget {
  label: string;
  host: string;
  port: number;
  username: string;
  password: string | null;
  privateKey: string | null;
  passphrase: string | null;
  keepaliveInterval: number | null;
  startupCommand: string | null;
  hostOs: string | null;
  /** Where the host key is kept instead of host:port (cloud VMs). */
  hostKeyIdentity?: string | null;
  /** "host:port" of a SOCKS5 proxy to go through (the mesh daemon's, for mesh devices). */
  socks5Proxy?: string | null;
}

export interface TerminalOptions {
  fontFamily?: string;
  fontSize?: number;
  onTitle?: (t: string) => void;
  onExit?: () => void;
  /** A session id chosen by the caller (agent tabs name their configuration after it). */
  sessionId?: string;
}

/** What the launcher prepared for an agent tab (opencode_prepare_tui). */
export interface AgentSpawn {
  binaryPath: string;
  env: Record<string, string>;
  cwd: string;
  args: string[];
}

type Engine = typeof import("./xterm");
const engine = new Lazy<Engine>(() => import("./xterm"));

/** Loads the terminal engine once; a failed load is tried again on the next call. */
export function loadTerminalEngine(): Promise<Engine> {
  return engine.get();
}

export function terminalEngineLoaded(): boolean {
  return engine.current !== null;
}

export class TerminalView {
  readonly el: HTMLElement;
  readonly sessionId: string;
  private term: Terminal;
  private fit: FitAddon;
  private search: SearchAddon;
  private flow: FlowControl;
  private output: FrameWriter;
  private banner: HTMLElement;
  private searchBar: HTMLElement;
  /** Buttons above the terminal (SSH tabs: files, forwards). */
  readonly tools: HTMLElement;
  /** A panel beside the terminal. */
  readonly side: HTMLElement;
  private searchInput: HTMLInputElement;
  private searchNote: HTMLElement;
  private disposers: (() => void)[] = [];
  private resizeTimer = 0;
  private ownPasteAt = -Infinity;
  private ssh: SshTarget | null = null;
  private closed = false;
  private statusListening = false;
  /** Output counters (characters) read by the benchmark in the real window. */
  received = 0;
  rendered = 0;
  lastDataAt = 0;
  private screen: HTMLElement;
  private opened = false;
  /** The recent raw output, for the agent's buffer reads (bounded). */
  private recent: string[] = [];
  private recentSize = 0;
  /** "connecting", "connected", "reconnecting", "disconnected", "error"; local shells "running" or "exited". */
  connectionStatus = "connecting";
  /** Keys typed before the session can take them, sent once it is ready. */
  private pendingInput: number[] = [];
  // Input for the running session, sent one write at a time: writes are separate commands that
  // the backend runs on its pool, so two in flight could reach the shell in either order (an
  // Enter overtaking the paste before it).
  private outbox: { data: number[]; settle?: (e?: unknown) => void }[] = [];
  private writing = false;
  private ready = false;
  private connectedOnce = false;
  /** The connection was lost after it had been made: the next connect says so in the terminal. */
  private lost = false;
  /** The scope of this tab's messages in the status bar. */
  readonly scope: string;
  private outputListeners = new Set<(data: string) => void>();
  private resizeListeners = new Set<(cols: number, rows: number) => void>();

  constructor(private readonly opts: TerminalOptions = {}) {
    this.sessionId = opts.sessionId ?? `tab-${crypto.randomUUID()}`;
    this.scope = `tab:${this.sessionId}`;
    const loaded = engine.current;
    if (!loaded) throw new Error("The terminal is still loading");
    const { Terminal, FitAddon, SearchAddon, WebLinksAddon } = loaded;
    this.fit = new FitAddon();
    this.search = new SearchAddon();
    this.term = new Terminal({
      fontFamily: opts.fontFamily || "monospace",
      fontSize: opts.fontSize || 14,
      scrollback: 10000,
      allowProposedApi: true,
      cursorBlink: true,
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(
      new WebLinksAddon((_ev, uri) => {
        sh().opener.openUrl(uri).catch((e) => status.error(e, "Opening link"));
      }),
    );
    this.output = new FrameWriter((data, n, done) =>
      this.term.write(data, () => {
        done();
        this.rendered += n;
        this.flow.drained(n);
      }),
    );
    this.flow = new FlowControl((paused) => {
      invoke("terminal_flow_set_paused", { sessionId: this.sessionId, paused }).catch(() => {});
    });
    this.banner = h("div", { class: "kt-term-banner", hidden: true });
    this.searchInput = h("input", { type: "search", placeholder: "Find", "aria-label": "Find in terminal" });
    this.searchInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.find(e.shiftKey ? -1 : 1);
    });
    // A changed query is a new search: the old verdict no longer applies.
    this.searchInput.addEventListener("input", () => this.markFound(null));
    this.searchNote = h("span", { class: "kt-term-search-note", role: "status" });
    this.searchBar = h(
      "div",
      { class: "kt-term-search", hidden: true },
      this.searchInput,
      this.searchNote,
      h("button", { onclick: () => this.find(-1), title: "Previous (Shift+Enter)" }, "↑"),
      h("button", { onclick: () => this.find(1), title: "Next (Enter)" }, "↓"),
      h("button", { onclick: () => this.toggleSearch(false), title: "Close (Esc)" }, "×"),
    );
    // Esc closes the bar from any of its controls, not only from the field.
    this.searchBar.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      this.toggleSearch(false);
    });
    const screen = (this.screen = h("div", { class: "kt-term-screen" }));
    this.tools = h("div", { class: "kt-term-tools", hidden: true });
    this.side = h("div", { class: "kt-term-side", hidden: true });
    this.el = h("section", { class: "kt-term" }, this.tools, this.banner, this.searchBar,
      h("div", { class: "kt-term-body" }, screen, this.side));
    this.term.attachCustomKeyEventHandler((e) => this.onKey(e));
    // Should the web view still deliver its own paste for Ctrl+Shift+V, the clipboard read
    // below is the one that counts.
    this.el.addEventListener("paste", (e) => {
      if (performance.now() - this.ownPasteAt > 1000) return;
      e.preventDefault();
      e.stopImmediatePropagation();
    }, true);
    this.term.onData((d) => this.send(d));
    this.term.onBinary((d) => this.sendBytes(Array.from(d, (c) => c.charCodeAt(0) & 0xff)));
    this.term.onTitleChange((t) => opts.onTitle?.(t));
    const ro = new ResizeObserver(() => this.scheduleFit());
    ro.observe(screen);
    this.disposers.push(() => ro.disconnect());
    this.disposers.push(onSession(this.sessionId, (m) => this.onStream(m)));
  }

  addTool(label: string, title: string, onClick: () => void): void {
    this.tools.append(h("button", { title, onclick: onClick }, label));
    this.tools.hidden = false;
  }

  /** Shows a node in the side panel, or hides the panel when given null. */
  setSide(node: HTMLElement | null): void {
    this.side.replaceChildren(...(node ? [node] : []));
    this.side.hidden = !node;
    this.scheduleFit();
  }

  setFont(fontFamily: string, fontSize: number): void {
    this.term.options.fontFamily = fontFamily;
    this.term.options.fontSize = fontSize;
    this.scheduleFit();
  }

  /** The font size the terminal draws with (read by tests in the real window). */
  get fontSize(): number {
    return this.term.options.fontSize ?? 0;
  }

  get isSsh(): boolean {
    return this.ssh !== null;
  }

  /** Where and as whom this SSH tab connects (the last login tried), or null for other tabs. */
  get sshTarget(): SshTarget | null {
    return this.ssh;
  }

  /** The terminal's text buffer, line by line (used by tests in the real window). */
  bufferText(): string {
    const b = this.term.buffer.active;
    const out: string[] = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i)?.translateToString(true) ?? "");
    return out.join("\n");
  }

  focus(): void {
    this.term.focus();
  }

  /** Feeds text through the terminal's input path, as typing it would. */
  typeText(text: string): void {
    this.term.input(text, true);
  }

  /** xterm measures its cells when it opens, so it opens once its element is in the page. */
  private ensureOpen(): void {
    if (this.opened || !this.screen.isConnected) return;
    this.term.open(this.screen);
    this.opened = true;
  }

  shown(): void {
    this.ensureOpen();
    this.scheduleFit();
    this.focus();
  }

  private scheduleFit(): void {
    clearTimeout(this.resizeTimer);
    this.resizeTimer = window.setTimeout(() => this.doFit(), 30);
  }

  private doFit(): void {
    this.ensureOpen();
    if (!this.el.isConnected || this.el.offsetParent === null) return;
    const before = `${this.term.cols}x${this.term.rows}`;
    try {
      this.fit.fit();
    } catch {
      return;
    }
    if (`${this.term.cols}x${this.term.rows}` === before) return;
    const args = { sessionId: this.sessionId, cols: this.term.cols, rows: this.term.rows };
    invoke(this.ssh ? "ssh_resize" : "pty_resize", args).catch(() => {});
    for (const l of this.resizeListeners) l(this.term.cols, this.term.rows);
  }

  size(): { cols: number; rows: number } {
    return { cols: this.term.cols, rows: this.term.rows };
  }

  /** Calls cb with every piece of the session's output as it arrives; returns the way to stop. */
  onOutput(cb: (data: string) => void): () => void {
    this.outputListeners.add(cb);
    return () => this.outputListeners.delete(cb);
  }

  onResize(cb: (cols: number, rows: number) => void): () => void {
    this.resizeListeners.add(cb);
    return () => this.resizeListeners.delete(cb);
  }

  private fitNow(): void {
    this.ensureOpen();
    try {
      this.fit.fit();
    } catch {
      /* not laid out yet */
    }
  }

  private lastReason = "";

  /** The service ended the session: a terminal the app cut for it says so. */
  accountExpired(): void {
    if (this.connectionStatus === "disconnected") this.showBanner(this.disconnectedText(), "", this.reconnectButton());
  }

  private disconnectedText(): string {
    return cutAtSessionEnd(this.lastReason) ? CUT_AT_SESSION_END : `Disconnected: ${this.lastReason}`;
  }

  private showBanner(text: string, kind: "info" | "error" | "" = "info", ...extra: Node[]): void {
    this.banner.replaceChildren(h("span", {}, text), ...extra);
    this.banner.className = `kt-term-banner ${kind}`;
    this.banner.hidden = !text;
  }

  async startLocal(cwd?: string): Promise<void> {
    this.fitNow();
    this.showBanner("");
    try {
      await invoke("pty_spawn", { sessionId: this.sessionId, cols: this.term.cols, rows: this.term.rows, ...(cwd ? { cwd } : {}) });
      this.connectionStatus = "running";
      this.setReady(true);
    } catch (e) {
      const raw = errorText(e);
      this.showBanner(status.explain(`Starting the local shell: ${plainText(raw)}`, raw, this.scope), "error");
    }
  }

  /** Starts the coding agent in this tab's pseudo-terminal; false when it could not start. */
  async startAgent(spawn: AgentSpawn): Promise<boolean> {
    this.fitNow();
    this.showBanner("");
    try {
      await invoke("pty_spawn", {
        sessionId: this.sessionId,
        cols: this.term.cols || 80,
        rows: this.term.rows || 24,
        shell: spawn.binaryPath,
        cwd: spawn.cwd,
        extraEnv: spawn.env,
        args: spawn.args.length ? spawn.args : null,
      });
      this.connectionStatus = "running";
      this.setReady(true);
      return true;
    } catch (e) {
      this.showBanner(status.error(e, "Starting the coding agent", this.scope), "error");
      return false;
    }
  }

  /** Shows why an agent tab could not be prepared. */
  showError(text: string): void {
    this.showBanner(text, "error");
  }

  async startSsh(target: SshTarget): Promise<void> {
    this.ssh = target;
    this.ready = false;
    this.pendingInput = [];
    this.outbox = [];
    this.connectionStatus = "connecting";
    if (!this.statusListening) {
      this.statusListening = true;
      this.disposers.push(
        listen<SshStatus>("ssh_status", (s) => {
          if (s?.sessionId === this.sessionId) this.onSshStatus(s);
        }),
      );
    }
    this.fitNow();
    this.showBanner("Connecting…");
    try {
      await invoke("ssh_session_start", {
        sessionId: this.sessionId,
        host: target.host,
        port: target.port,
        username: target.username,
        password: target.password,
        privateKey: target.privateKey,
        passphrase: target.passphrase,
        cols: this.term.cols,
        rows: this.term.rows,
        keepaliveInterval: target.keepaliveInterval,
        startupCommand: target.startupCommand,
        bootstrapScript: null,
        bootstrapRecordId: null,
        bootstrapRecordHostId: null,
        socks5Proxy: target.socks5Proxy ?? null,
        hostKeyIdentity: target.hostKeyIdentity ?? null,
        hostOs: target.hostOs,
      });
    } catch (e) {
      this.onConnectError(errorText(e));
    }
  }

  private onSshStatus(s: SshStatus): void {
    this.connectionStatus = s.status;
    if (s.status !== "connected") this.ready = false;
    if (s.status === "connected") {
      this.connectedOnce = true;
      // The new login lands below the old prompt: a line between them says what happened.
      if (this.lost) this.note("Connected again", false);
      this.lost = false;
      status.resolve(this.scope);
      this.setReady(true);
      this.showBanner(sshStatusText(s));
      window.setTimeout(() => {
        if (this.banner.textContent === sshStatusText(s)) this.showBanner("");
      }, 1500);
    } else if (s.status === "error") {
      this.onConnectError(s.reason ?? "");
    } else if (s.status === "disconnected") {
      const code = remoteExitCode(s.reason);
      this.showBanner(sshStatusText(s), "", this.reconnectButton());
      this.output.flush();
      if (code !== null) this.term.write(`\r\n[remote shell exited with status ${code}]\r\n`);
    } else if (s.status === "reconnecting") {
      const secs = Math.max(0, Math.ceil((s.nextRetryMs ?? 0) / 1000));
      const words = this.failureWords(s.reason ?? "");
      const text = this.connectedOnce
        ? `Connection lost${words ? ` (${words})` : ""}. Reconnecting in ${secs} s…`
        : `${words || "Could not connect"}. Trying again in ${secs} s…`;
      this.showBanner(text, "error");
      if (this.connectedOnce && !this.lost) {
        this.lost = true;
        this.note(`Connection lost${words ? ` (${words})` : ""}. Reconnecting…`);
      }
    } else {
      this.showBanner(sshStatusText(s), "info");
    }
  }

  /** A line of the app's own in the terminal, after the output so far, dimmed; `newLine` first
   * ends the line the output left open (a prompt). */
  private note(text: string, newLine = true): void {
    this.output.flush();
    this.term.write(`${newLine ? "\r\n" : ""}\x1b[2m[${text}]\x1b[0m\r\n`);
  }

  /** A failure text in words for this tab's target, or the text itself. */
  private failureWords(reason: string): string {
    const t = this.ssh;
    return (t && sshFailureText(reason, t.username, `${t.host}${t.port && t.port !== 22 ? `:${t.port}` : ""}`)?.text) || reason;
  }

  private setReady(ready: boolean): void {
    this.ready = ready;
    if (!ready || !this.pendingInput.length) return;
    const data = this.pendingInput;
    this.pendingInput = [];
    this.sendBytes(data);
  }

  private reconnectButton(): HTMLButtonElement {
    return h("button", { onclick: () => this.ssh && void this.startSsh(this.ssh) }, "Reconnect");
  }

  /** A connection that could not even be tried: said on the tab. */
  showConnectError(text: string): void {
    status.explain(text, text, this.scope);
    this.showBanner(text, "error");
  }

  private onConnectError(text: string): void {
    const change = parseHostKeyChange(text);
    if (change) {
      this.hostKeyPrompt(change);
      return;
    }
    const t = this.ssh;
    const f = t ? sshFailureText(text, t.username, `${t.host}${t.port && t.port !== 22 ? `:${t.port}` : ""}`) : null;
    this.pendingInput = [];
    if (f?.authFailed && t) {
      status.explain(f.text, text, this.scope);
      this.showBanner(f.text, "error", this.passwordForm(t));
      return;
    }
    const words = f?.text ?? plainText(text);
    status.explain(words, text, this.scope);
    this.showBanner(words, "error", this.reconnectButton());
  }

  /** Asks for the password again after a refused login; the attempt uses it instead of a key. */
  private passwordForm(t: SshTarget): HTMLElement {
    const pw = h("input", { type: "password", autocomplete: "current-password", "aria-label": "Password", placeholder: "Password" });
    const go = h("button", { class: "kt-primary", type: "submit" }, "Connect");
    const f = h("form", { class: "kt-term-auth" }, pw, go, h("button", { type: "button", onclick: () => this.opts.onExit?.() }, "Close tab"));
    f.addEventListener("submit", (e) => {
      e.preventDefault();
      if (!pw.value) return void pw.focus();
      void this.startSsh({ ...t, password: pw.value, privateKey: null, passphrase: null });
    });
    window.setTimeout(() => pw.focus(), 0);
    return f;
  }

  private hostKeyPrompt(c: HostKeyChange): void {
    const trust = h("button", { class: "kt-danger" }, "Trust the new key and connect");
    trust.addEventListener("click", async () => {
      trust.disabled = true;
      try {
        await invoke("ssh_trust_host_key", { change: c });
      } catch (e) {
        trust.disabled = false;
        status.error(e, "Trusting the host key", this.scope);
        return;
      }
      status.info(`Trusted the new host key of ${c.host}:${c.port}`);
      if (this.ssh) await this.startSsh(this.ssh);
    });
    const box = h(
      "div",
      { class: "kt-hostkey", role: "alertdialog" },
      h("strong", {}, `The host key of ${c.host}:${c.port} has changed`),
      h("p", {}, "Someone could be intercepting the connection, or the server was reinstalled. Connect only if you expected this change."),
      h("dl", {},
        h("dt", {}, "Stored key"),
        h("dd", { class: "kt-mono" }, `${c.expected.alg} ${c.expected.fingerprint}`),
        h("dt", {}, "Offered key"),
        h("dd", { class: "kt-mono" }, `${c.offered.alg} ${c.offered.fingerprint}`),
      ),
      h("div", { class: "kt-actions" }, trust, h("button", { onclick: () => this.opts.onExit?.() }, "Close tab")),
    );
    this.showBanner("", "error", box);
    this.banner.hidden = false;
    status.error(`The host key of ${c.host}:${c.port} has changed`, undefined, this.scope);
  }

  private onStream(m: StreamMessage): void {
    switch (m.event) {
      case "pty_data":
      case "ssh_data": {
        const n = m.data.length;
        this.keepRecent(m.data);
        this.received += n;
        this.lastDataAt = performance.now();
        this.flow.queued(n);
        this.output.push(m.data);
        for (const l of this.outputListeners) l(m.data);
        break;
      }
      case "ssh_shell_ready":
        this.showBanner("");
        this.scheduleFit();
        this.setReady(true);
        break;
      case "ssh_disconnected":
        this.connectionStatus = "disconnected";
        this.ready = false;
        this.lastReason = m.reason;
        this.showBanner(this.disconnectedText(), "", this.reconnectButton());
        break;
      case "pty_exit":
        this.connectionStatus = "exited";
        this.ready = false;
        this.output.flush();
        this.term.write("\r\n[process exited]\r\n");
        this.showBanner("The shell has ended.", "", h("button", { onclick: () => void this.startLocal() }, "Restart"));
        break;
    }
  }

  private keepRecent(data: string): void {
    // Kept as the messages came (no copy per message); past 512K characters the oldest go,
    // keeping at least the last 256K.
    this.recent.push(data);
    this.recentSize += data.length;
    if (this.recentSize > 512 * 1024)
      while (this.recentSize - this.recent[0].length >= 256 * 1024) this.recentSize -= this.recent.shift()!.length;
  }

  /** The recent output as received, escape sequences included. */
  recentOutput(): string {
    if (this.recent.length > 1) this.recent = [this.recent.join("")];
    return this.recent[0] ?? "";
  }

  /** Writes input bytes and reports the command's refusal (the agent's send_keys). */
  async writeInput(data: number[]): Promise<void> {
    if (this.closed) throw new Error(this.ssh ? "ssh.write failed" : "local.write failed");
    // In line with what is typed, so a viewer's or the agent's keys keep their order too.
    await new Promise<void>((resolve, reject) => {
      this.outbox.push({ data, settle: (e) => (e === undefined ? resolve() : reject(e)) });
      this.pumpInput();
    });
  }

  private send(text: string): void {
    this.sendBytes(utf8Bytes(text));
  }

  private sendBytes(data: number[]): void {
    if (this.closed) return;
    if (!this.ready) {
      // Only a first connection keeps what is typed meanwhile. Keys typed into a lost or
      // failed session would run unseen in whatever shell comes next, so they are dropped.
      if (!this.takesQueuedInput()) return this.refuseInput();
      // Bounded: a session that never comes keeps a screenful of typing, not everything.
      if (this.pendingInput.length + data.length <= 64 * 1024) this.pendingInput.push(...data);
      return;
    }
    this.outbox.push({ data });
    this.pumpInput();
  }

  private pumpInput(): void {
    if (this.writing || !this.outbox.length) return;
    const batch = this.outbox;
    this.outbox = [];
    const data = batch.length === 1 ? batch[0].data : batch.flatMap((b) => b.data);
    this.writing = true;
    invoke(this.ssh ? "ssh_write" : "pty_write", { sessionId: this.sessionId, data })
      .then(
        () => batch.forEach((b) => b.settle?.()),
        (e) => {
          // A caller that waits hears the refusal; typed keys are said in the status bar.
          if (batch.some((b) => !b.settle)) status.error(e, "Sending input", this.scope);
          batch.forEach((b) => b.settle?.(e ?? new Error("write failed")));
        },
      )
      .finally(() => {
        this.writing = false;
        if (this.ready && !this.closed) return this.pumpInput();
        const dropped = this.outbox;
        this.outbox = [];
        dropped.forEach((b) => b.settle?.(new Error(this.ssh ? "ssh.write failed" : "local.write failed")));
      });
  }

  private takesQueuedInput(): boolean {
    return this.connectionStatus === "connecting" && !this.connectedOnce;
  }

  /** Says once per outage that typing goes nowhere, beside the banner's Reconnect. */
  private refuseInput(): void {
    if (this.banner.querySelector(".kt-term-refused")) return;
    this.banner.append(h("small", { class: "kt-term-refused" }, "Not connected: what you type is not sent."));
    this.banner.hidden = false;
  }

  /** Types text into the session as if the user had (a snippet); queued until it is ready. */
  insertText(text: string, enter = false): void {
    const body = text.replace(/\r?\n$/, "");
    // Several lines go in as a paste: a shell with bracketed paste holds them until Enter.
    if (body.includes("\n")) this.term.paste(body);
    else this.send(body);
    if (enter) this.send("\r");
    this.focus();
  }

  private onKey(e: KeyboardEvent): boolean {
    if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey) return true;
    const k = e.key.toLowerCase();
    // These keys are ours alone: without this the web view runs its own paste (or copy) too,
    // and a pasted command would arrive twice.
    if (k === "c" || k === "v" || k === "f") e.preventDefault();
    if (k === "c") {
      const sel = this.term.getSelection();
      if (sel) invoke("clipboard_write_text", { text: sel }).catch((er) => status.error(er, "Copying"));
      return false;
    }
    if (k === "v") {
      this.ownPasteAt = performance.now();
      invoke<string>("clipboard_read_text")
        .then((t) => t && this.term.paste(t))
        .catch((er) => status.error(er, "Pasting"));
      return false;
    }
    if (k === "f") {
      this.toggleSearch(true);
      return false;
    }
    return true;
  }

  toggleSearch(on: boolean): void {
    this.searchBar.hidden = !on;
    if (on) {
      this.markFound(null);
      this.searchInput.focus();
      this.searchInput.select();
    } else {
      this.search.clearDecorations();
      this.focus();
    }
  }

  private find(dir: 1 | -1): void {
    const q = this.searchInput.value;
    if (!q) return this.markFound(null);
    this.markFound(dir > 0 ? this.search.findNext(q) : this.search.findPrevious(q));
  }

  /** Marks the field after a search (null: no verdict). The field itself always stays. */
  private markFound(found: boolean | null): void {
    const none = found === false;
    this.searchInput.classList.toggle("kt-nomatch", none);
    this.searchInput.setAttribute("aria-invalid", String(none));
    this.searchNote.textContent = none ? "No matches" : "";
  }

  /** Ends the session and frees the terminal. */
  dispose(): void {
    if (this.closed) return;
    this.closed = true;
    this.flow.dispose();
    if (this.ssh) invoke("ssh_session_stop", { sessionId: this.sessionId }).catch(() => {});
    else invoke("pty_kill", { sessionId: this.sessionId }).catch(() => {});
    for (const d of this.disposers) d();
    this.outputListeners.clear();
    this.resizeListeners.clear();
    clearTimeout(this.resizeTimer);
    this.term.dispose();
  }
}
