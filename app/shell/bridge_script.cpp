#include "app/shell/bridge_script.hpp"

#include <fmt/format.h>

namespace kt::shell {

namespace {

constexpr std::string_view kBridge = R"JS((() => {
  "use strict";
  if (window.__KT__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kt) return;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const invoke = (cmd, args) => {
    let body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return handlers.kt.postMessage(body).then((raw) => {
      const r = JSON.parse(raw);
      if (r.ok) return r.value;
      throw r.error;
    }, (e) => { throw String(e && e.message ? e.message : e); });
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
  const emit = (event, payload) =>
    invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload }).then(() => undefined);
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
  const api = Object.freeze({ invoke, listen, emit, channel });
  Object.defineProperty(window, "__KT__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__KT_PUSH__", {
    value: Object.freeze({ event: dispatch, channel: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace

std::string_view bridge_script() { return kBridge; }

std::string js_literal(const nlohmann::json& v) {
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return fmt::format("window.__KT_PUSH__&&__KT_PUSH__.event({},{});", js_literal(std::string(event)),
                     js_literal(payload));
}

std::string channel_script(std::uint32_t id, const nlohmann::json& message) {
  return fmt::format("window.__KT_PUSH__&&__KT_PUSH__.channel({},{});", id, js_literal(message));
}

}  // namespace kt::shell
