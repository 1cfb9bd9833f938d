// The share service's WebSocket side as a viewer sees it, over TLS: publishers connect to
// "/publish/<share token>?pt=<publisher token>"; their frames are recorded in order; the viewer
// side (a test) joins and leaves (the publisher hears "viewers"), types ("input"), asks for a
// snapshot ("req_snap"), revokes ("revoked") or drops the publisher's connection. A person's
// browser watches too: GET /s/<share token> is a viewer page whose socket (/view/<share>) joins
// as a viewer, gets the publisher's frames and may type (the publisher decides whether it is let in).
//
// In-process (vitest): `await ShareWsStandin.start({ certPem, keyPem })`.
// As a program (end-to-end tests):
//   node share_ws_standin.mjs --cert FILE --key FILE [--host ADDR] [--port N] [--control-port N]
//                             [--events N]   (the events the control port keeps, newest; default 10000)
// prints {"ev":"listening","port":N,"control":M}; on 127.0.0.1:M, GET /events answers every event
// so far ({"ev":"open"|"frame"|"close"|"revoked", "share", ...}) and POST /cmd takes one of
//   join SHARE | leave SHARE | input SHARE <JSON text> | req_snap SHARE | revoke SHARE |
//   drop SHARE | raw SHARE <text>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:https";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

// The ws package comes with the interface's development dependencies.
const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { WebSocket, WebSocketServer } = require("ws");

/** A CA and a server certificate for the names given (and 127.0.0.1), made with openssl. */
export function makeTestCa(names = ["localhost"]) {
  const dir = mkdtempSync(join(tmpdir(), "kt-share-ca-"));
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  try {
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
      "-out", "ca.pem", "-days", "2", "-subj", "/CN=kt share test CA");
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
      "-out", "server.csr", "-subj", `/CN=${names[0]}`);
    const san = [...names.map((n) => `DNS:${n}`), "IP:127.0.0.1"].join(",");
    writeFileSync(join(dir, "ext.cnf"), `subjectAltName=${san}\n`);
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
      "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf");
    return {
      caPem: readFileSync(join(dir, "ca.pem"), "utf8"),
      certPem: readFileSync(join(dir, "server.pem"), "utf8"),
      keyPem: readFileSync(join(dir, "server.key"), "utf8"),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The viewer page: the shared terminal's text as it comes, with the escape sequences left out. */
function viewerPage(share) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Shared terminal (stand-in)</title>
<style>body{font-family:sans-serif;margin:16px}pre{background:#111;color:#ddd;padding:8px;min-height:20em;white-space:pre-wrap}</style>
</head><body><h1>Shared terminal</h1><p>This is the test stand-in of the share service.</p>
<p id="state">Connecting…</p><pre id="out" tabindex="0"></pre>
<p>Type into the box above to send keys, when the share allows viewers to type.</p>
<script>
const out = document.getElementById("out"), state = document.getElementById("state");
// Only the text: escape sequences are dropped, carriage returns before a newline ignored.
const plain = (d) => d.replace(/\\x1b\\[[0-9;?]*[ -\\/]*[@-~]/g, "").replace(/\\x1b\\][^\\x07\\x1b]*(\\x07|\\x1b\\\\)/g, "").replace(/\\x1b[()][0-9A-Za-z]/g, "").replace(/\\r\\n/g, "\\n").replace(/\\r/g, "");
const ws = new WebSocket("wss://" + location.host + "/view/${share}");
ws.onopen = () => (state.textContent = "Watching");
ws.onclose = () => (state.textContent = "The connection ended.");
ws.onmessage = (ev) => {
  let f; try { f = JSON.parse(ev.data); } catch { return; }
  if (f.t === "snap") out.textContent = plain(f.d || "");
  else if (f.t === "o") out.textContent = (out.textContent + plain(f.d || "")).slice(-200000);
  else if (f.t === "offline") state.textContent = "The terminal is not being shared right now.";
  else if (f.t === "revoked") state.textContent = "Sharing has ended.";
};
out.addEventListener("keydown", (e) => {
  const k = e.key.length === 1 ? e.key : ({ Enter: "\\r", Backspace: "\\x7f", Tab: "\\t" })[e.key];
  if (k && ws.readyState === 1) { ws.send(JSON.stringify({ t: "input", d: k })); e.preventDefault(); }
});
</script></body></html>`;
}

/** A client socket with the browser's shape that trusts the given CA. */
export function connectSocket(url, caPem) {
  return new WebSocket(url, { ca: caPem });
}

export class ShareWsStandin {
  /** @param {{certPem: string, keyPem: string, host?: string, port?: number}} opts */
  static async start(opts) {
    const s = new ShareWsStandin(opts);
    await new Promise((resolve, reject) => {
      s.server.once("error", reject);
      s.server.listen(opts.port ?? 0, opts.host ?? "127.0.0.1", resolve);
    });
    s.port = s.server.address().port;
    return s;
  }

  constructor(opts) {
    this.server = createServer({ cert: opts.certPem, key: opts.keyPem }, (req, res) => this.page(req, res));
    this.wss = new WebSocketServer({ server: this.server });
    this.port = 0;
    /** Every publisher connection in order: {share, pt, socket, frames, closed}. */
    this.connections = [];
    this.viewers = new Map();
    /** The browser viewers' sockets by share. */
    this.viewerSockets = new Map();
    this.revokedShares = new Set();
    this.listeners = new Set();
    this.wss.on("connection", (socket, req) => this.accept(socket, req));
  }

  /** "wss://<host>:<port>", the base the share routes hand out. */
  base(host = "127.0.0.1") {
    return `wss://${host}:${this.port}`;
  }

  /** The viewer page of a share; anything else is 404. */
  page(req, res) {
    const m = /^\/s\/([A-Za-z0-9_-]{1,128})$/.exec(new URL(req.url ?? "/", "https://standin").pathname);
    if (req.method !== "GET" || !m) {
      res.statusCode = 404;
      return res.end("not found");
    }
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.setHeader("content-security-policy", "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src wss:");
    res.end(viewerPage(m[1]));
  }

  /** A browser viewer of a share: joins, gets a fresh snapshot and every frame after it. */
  acceptViewer(socket, share) {
    if (this.revokedShares.has(share)) {
      socket.send(JSON.stringify({ t: "revoked" }));
      return socket.close(4403, "share revoked");
    }
    let set = this.viewerSockets.get(share);
    if (!set) this.viewerSockets.set(share, (set = new Set()));
    // Bounded: a page reloaded many times does not pile up sockets.
    if (set.size >= 16) return socket.close(4429, "too many viewers");
    set.add(socket);
    this.join(share);
    this.requestSnapshot(share);
    if (!this.current(share)) socket.send(JSON.stringify({ t: "offline" }));
    socket.on("message", (data, isBinary) => {
      if (isBinary || data.length > 4096) return;
      let f = null;
      try {
        f = JSON.parse(data.toString());
      } catch {
        return;
      }
      if (f && f.t === "input" && typeof f.d === "string") this.input(share, f.d);
    });
    socket.on("close", () => {
      set.delete(socket);
      this.leave(share);
    });
  }

  toViewers(share, text) {
    for (const v of this.viewerSockets.get(share) ?? []) v.send(text);
  }

  accept(socket, req) {
    const url = new URL(req.url ?? "/", "wss://standin");
    const view = /^\/view\/([A-Za-z0-9_-]{1,128})$/.exec(url.pathname);
    if (view) return this.acceptViewer(socket, view[1]);
    const m = /^\/publish\/([^/]+)$/.exec(url.pathname);
    if (!m) {
      socket.close(4404, "unknown path");
      return;
    }
    const share = decodeURIComponent(m[1]);
    if (this.revokedShares.has(share)) {
      socket.close(4403, "share revoked");
      return;
    }
    const c = { share, pt: url.searchParams.get("pt"), socket, frames: [], raw: [], closed: false };
    this.connections.push(c);
    this.emit({ ev: "open", share: c.share, pt: c.pt });
    socket.on("message", (data, isBinary) => {
      const text = isBinary ? "" : data.toString();
      c.raw.push(text);
      let frame = null;
      try {
        frame = JSON.parse(text);
      } catch {
        frame = { unparsed: text };
      }
      c.frames.push(frame);
      // A long-lived share keeps only its newest frames here.
      if (c.frames.length > 10000) c.frames.splice(0, c.frames.length - 10000), c.raw.splice(0, c.raw.length - 10000);
      this.emit({ ev: "frame", share: c.share, frame });
      if (frame && (frame.t === "snap" || frame.t === "o" || frame.t === "resize")) this.toViewers(c.share, text);
      if (frame && frame.t === "ping") socket.send(JSON.stringify({ t: "pong" }));
    });
    socket.on("close", () => {
      c.closed = true;
      this.emit({ ev: "close", share: c.share });
      if (!this.current(c.share)) this.toViewers(c.share, JSON.stringify({ t: "offline" }));
    });
    if (this.viewers.get(share)) this.send(share, { t: "viewers", n: this.viewers.get(share) });
  }

  emit(e) {
    for (const l of this.listeners) l(e);
  }

  /** Calls l for every event from now on; returns the way to stop. */
  on(l) {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** The newest publisher connection of a share that is still open. */
  current(share) {
    for (let i = this.connections.length - 1; i >= 0; i--) {
      const c = this.connections[i];
      if (c.share === share && !c.closed) return c;
    }
    return null;
  }

  send(share, obj) {
    const c = this.current(share);
    if (c) c.socket.send(typeof obj === "string" ? obj : JSON.stringify(obj));
    return !!c;
  }

  join(share) {
    const n = (this.viewers.get(share) ?? 0) + 1;
    this.viewers.set(share, n);
    return this.send(share, { t: "viewers", n });
  }

  leave(share) {
    const n = Math.max(0, (this.viewers.get(share) ?? 0) - 1);
    this.viewers.set(share, n);
    return this.send(share, { t: "viewers", n });
  }

  input(share, d) {
    return this.send(share, { t: "input", d });
  }

  requestSnapshot(share) {
    return this.send(share, { t: "req_snap" });
  }

  /** Ends the share: its viewers are told (event "revoked"), then its publisher. */
  revoke(share) {
    this.revokedShares.add(share);
    this.emit({ ev: "revoked", share });
    this.toViewers(share, JSON.stringify({ t: "revoked" }));
    return this.send(share, { t: "revoked" });
  }

  /** Ends the publisher's connection from the service's side. */
  drop(share) {
    const c = this.current(share);
    c?.socket.terminate();
    return !!c;
  }

  /** Resolves with the first event for which pred is true (waiting at most ms). */
  waitFor(pred, ms = 5000) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        off();
        reject(new Error("share stand-in: event not seen in time"));
      }, ms);
      const off = this.on((e) => {
        if (!pred(e)) return;
        clearTimeout(t);
        off();
        resolve(e);
      });
    });
  }

  async close() {
    for (const c of this.connections) c.socket.terminate();
    for (const c of this.wss.clients) c.terminate();
    await new Promise((resolve) => this.wss.close(() => resolve()));
    // A viewer page's browser keeps its connections open: the server's close would wait for them.
    const closed = new Promise((resolve) => this.server.close(() => resolve()));
    this.server.closeAllConnections();
    await closed;
  }
}

async function main(argv) {
  const opt = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  const certFile = opt("--cert"), keyFile = opt("--key");
  if (!certFile || !keyFile) {
    process.stderr.write("usage: share_ws_standin.mjs --cert FILE --key FILE [--host ADDR] [--port N] [--control-port N]\n");
    process.exit(2);
  }
  const s = await ShareWsStandin.start({
    certPem: readFileSync(certFile, "utf8"),
    keyPem: readFileSync(keyFile, "utf8"),
    host: opt("--host") ?? "127.0.0.1",
    port: Number(opt("--port") ?? 0),
  });
  const events = [];
  const keep = Number(opt("--events") ?? 10000);
  s.on((e) => {
    events.push(e);
    if (events.length > keep) events.splice(0, events.length - keep);
  });
  const commands = {
    join: (share) => s.join(share),
    leave: (share) => s.leave(share),
    input: (share, arg) => s.input(share, JSON.parse(arg)),
    req_snap: (share) => s.requestSnapshot(share),
    revoke: (share) => s.revoke(share),
    drop: (share) => s.drop(share),
    raw: (share, arg) => s.send(share, arg),
  };
  // Plain HTTP on loopback for the test that drives it: GET /events, POST /cmd "<command> SHARE [arg]".
  const control = createHttpServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      res.setHeader("content-type", "application/json");
      if (req.method === "GET" && req.url === "/events") return res.end(JSON.stringify(events));
      if (req.method === "POST" && req.url === "/cmd") {
        const [cmd, share, ...rest] = body.split(" ");
        const run = commands[cmd];
        if (!run) {
          res.statusCode = 400;
          return res.end(JSON.stringify({ error: `unknown command ${cmd}` }));
        }
        return res.end(JSON.stringify({ ok: run(share, rest.join(" ")) }));
      }
      res.statusCode = 404;
      res.end("{}");
    });
  });
  await new Promise((resolve) => control.listen(Number(opt("--control-port") ?? 0), "127.0.0.1", resolve));
  process.stdout.write(JSON.stringify({ ev: "listening", port: s.port, control: control.address().port }) + "\n");
  // Told to stop, it stops: within a second whatever its peers do.
  const end = () => {
    setTimeout(() => process.exit(0), 1000).unref();
    void s.close().then(() => process.exit(0));
  };
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) void main(process.argv.slice(2));
