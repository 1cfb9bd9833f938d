/*
 * Holds the page's half of the link to the shell as one JavaScript text. Calls leave the page as
 * JSON strings through the kt handler, whose reply is null or a JSON object with ok and then a
 * value or an error; the promise resolves or rejects accordingly. Pushes enter through
 * window.__KT_PUSH__ and end in deliver for a numeric channel id or in dispatch for an event name.
 * The listener and channel maps and the queue of waiting emits live in the script's closure, so
 * each loaded document starts with empty ones.
 */
#include "app/shell/bridge_script.hpp"

namespace kt::shell {

namespace {

// The script returns early if window.__KT__ exists, as defining that fixed property again would
// throw. Emit example: of two 200000-character items made in one task, the first waits and the
// second passes 262144, so both leave at once; the microtask queued earlier then finds no queue
// and does nothing. In a batch, ["tick",5,3,"x"] sends 5 to listeners of tick and "x" to channel
// 3. dispatch walks a copy of the set, so callbacks may add or remove listeners, and one that
// throws does not stop the others. The text must not contain the raw string's closing delimiter.
constexpr std::string_view kBridge = R"JS((() => {
  "use strict";
  if (window.__KT__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kt) return;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const post = (body) =>
    handlers.kt.postMessage(body).then((raw) => {
      if (raw === null) return null;
      const r = JSON.parse(raw);
      if (r.ok) return r.value;
      throw r.error;
    }, (e) => { throw String(e && e.message ? e.message : e); });
  // Emits made together go to the shell as one message (each large message costs a transfer
  // of its own between the processes), sent at the end of the task that made them or once they
  // reach kEmitBatch bytes; an invoke sends what waits first, so the shell sees every call in
  // the order made. The shell reads a message into a buffer of three times its length, which
  // from about 1 MiB up is mapped afresh each time: 256 KiB measured best.
  const kEmitBatch = 1 << 18;
  let emits = null;
  const sendEmits = () => {
    const q = emits;
    if (!q) return;
    emits = null;
    post('{"cmd":"plugin:event|emit","args":{"events":[' + q.items.join(",") + '],"delivered":true}}')
      .then(q.resolve, q.reject);
  };
  const queueEmit = (item) => {
    if (!emits) {
      const q = { items: [], bytes: 0 };
      q.sent = new Promise((resolve, reject) => { q.resolve = resolve; q.reject = reject; });
      emits = q;
      queueMicrotask(sendEmits);
    }
    const q = emits;
    q.items.push(item);
    q.bytes += item.length;
    if (q.bytes >= kEmitBatch) sendEmits();
    return q.sent;
  };
  const invoke = (cmd, args) => {
    let body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    sendEmits();
    return post(body);
  };
  const listen = (event, cb) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { cb };
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.cb(payload, event); } catch (e) { console.error(e); }
    }
  };
  // The page's own listeners hear its emit here, from the same text the shell received (so
  // they get a copy, as from any other sender); the shell passes it to no page again.
  const emit = (event, payload) => {
    const name = String(event);
    let text;
    try {
      text = JSON.stringify(payload === undefined ? null : payload);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return queueEmit('{"event":' + JSON.stringify(name) + ',"payload":' + text + '}').then(() => {
      dispatch(name, JSON.parse(text));
    });
  };
  const channel = (cb) => {
    const id = nextChannel++;
    channels.set(id, cb);
    if (handlers.ktChannel) handlers.ktChannel.postMessage(id);
    return "__CHANNEL__:" + id;
  };
  const deliver = (id, message) => {
    const cb = channels.get(id);
    if (!cb) return;
    try { cb(message); } catch (e) { console.error(e); }
  };
  // One push: a channel's message or a named event.
  const one = (target, payload) => {
    if (typeof target === "number") deliver(target, payload);
    else dispatch(target, payload);
  };
  // Pushes from the shell: one JSON array text of [event name or channel id, payload, ...].
  const batch = (text) => {
    const items = JSON.parse(text);
    for (let i = 0; i + 1 < items.length; i += 2) one(items[i], items[i + 1]);
  };
  // One push of an object whose largest string came beside its text (there as 0): it is put
  // back in its member's place.
  const lifted = (target, text, name, string) => {
    const value = JSON.parse(text);
    Object.defineProperty(value, name, { value: string, writable: true, enumerable: true, configurable: true });
    one(target, value);
  };
  // One push of a group that came in one call: a value (its text empty) or a lifted object. A
  // push that fails does not take the rest of its group with it.
  const item = (target, text, name, value) => {
    try {
      if (text === "") one(target, value);
      else lifted(target, text, name, value);
    } catch (e) { console.error(e); }
  };
  const api = Object.freeze({ invoke, listen, emit, channel });
  Object.defineProperty(window, "__KT__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__KT_PUSH__", {
    value: Object.freeze({ event: dispatch, channel: deliver, batch, one, lifted, item }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program and
// nobody has to free or keep the text alive.
std::string_view bridge_script() { return kBridge; }

}  // namespace kt::shell
