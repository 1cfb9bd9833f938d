/*
 * Builds terminal events and delivers them to the registered window channels, falling back to a
 * named event when no channel accepts one. Factories fill a StreamEvent, to_json turns it into the
 * channel message, and deliver sends that message to each channel. The channel map is shared
 * between threads: registering and clearing take mu_ exclusively, while sending and has_channel
 * share it. Log lines and the fallback emit run after the lock is released.
 */
#include "app/services/terminal_stream.hpp"

#include <exception>
#include <mutex>

#include "logger_qm.hpp"

namespace kt {

namespace {

StreamEvent make(StreamEvent::Kind kind, std::string session_id, std::string text, std::int32_t code = 0) {
  StreamEvent e;
  e.kind = kind;
  e.session_id = std::move(session_id);
  e.text = std::move(text);
  e.code = code;
  return e;
}

// The payload is built inside the try as well, so a standard exception from building or emitting
// it is logged and does not reach the code that produced the event.
void emit_named(EventSink& sink, const StreamEvent& event) {
  try {
    sink.emit(event.name(), event.fallback_payload());
  } catch (const std::exception& e) {
    LOG_WARN("[TerminalStream] fallback emit failed err:{}", e.what());
  }
}

}  // namespace

StreamEvent StreamEvent::ssh_data(std::string session_id, std::string data) {
  return make(Kind::SshData, std::move(session_id), std::move(data));
}
StreamEvent StreamEvent::ssh_shell_ready(std::string session_id) {
  return make(Kind::SshShellReady, std::move(session_id), {});
}
StreamEvent StreamEvent::ssh_disconnected(std::string session_id, std::string reason) {
  return make(Kind::SshDisconnected, std::move(session_id), std::move(reason));
}
StreamEvent StreamEvent::pty_data(std::string session_id, std::string data) {
  return make(Kind::PtyData, std::move(session_id), std::move(data));
}
StreamEvent StreamEvent::pty_exit(std::string session_id, std::int32_t code) {
  return make(Kind::PtyExit, std::move(session_id), {}, code);
}

std::string_view StreamEvent::name() const {
  switch (kind) {
    case Kind::SshData: return "ssh_data";
    case Kind::SshShellReady: return "ssh_shell_ready";
    case Kind::SshDisconnected: return "ssh_disconnected";
    case Kind::PtyData: return "pty_data";
    case Kind::PtyExit: return "pty_exit";
  }
  // Reached only if kind holds a value outside the enumerators. It gives such an event a name
  // instead of running off the end of the function.
  return "ssh_data";
}

nlohmann::json StreamEvent::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["event"] = name();
  j["sessionId"] = session_id;
  // text has two meanings: it goes out as "data" for output events and as "reason" for a
  // disconnect. A shell-ready event carries only its name and session id.
  switch (kind) {
    case Kind::SshData:
    case Kind::PtyData: j["data"] = text; break;
    case Kind::SshDisconnected: j["reason"] = text; break;
    case Kind::PtyExit: j["code"] = code; break;
    case Kind::SshShellReady: break;
  }
  return j;
}

nlohmann::json StreamEvent::fallback_payload() const {
  // As a named event, shell-ready carries the bare session id string, so its listeners see a
  // different shape from the object sent on a channel.
  if (kind == Kind::SshShellReady) return nlohmann::json(session_id);
  return to_json();
}

void TerminalStream::register_channel(const ChannelRef& channel) {
  bool replaced = false;
  {
    std::unique_lock lk(mu_);
    // One channel is kept per window: registering a window again overwrites its entry, and
    // inserted is then false.
    auto [it, inserted] = channels_.insert_or_assign(channel.window, channel);
    replaced = !inserted;
  }
  LOG_INFO("[TerminalStream] channel registered replaced_previous:{}", replaced);
}

void TerminalStream::clear() {
  bool had = false;
  {
    std::unique_lock lk(mu_);
    had = !channels_.empty();
    channels_.clear();
  }
  if (had) LOG_INFO("[TerminalStream] channel cleared (webview reloading)");
}

void TerminalStream::clear(std::string_view window) {
  bool had = false;
  {
    std::unique_lock lk(mu_);
    auto it = channels_.find(window);
    if (it != channels_.end()) {
      channels_.erase(it);
      had = true;
    }
  }
  if (had) LOG_INFO("[TerminalStream] channel cleared (webview reloading)");
}

bool TerminalStream::has_channel() const {
  std::shared_lock lk(mu_);
  return !channels_.empty();
}

// The lock is held during each send, so a sink must not call register_channel or clear on this
// stream from send_channel: they would wait for the exclusive lock that this call blocks.
void TerminalStream::deliver(EventSink& sink, const StreamEvent& event) const {
  nlohmann::json message = event.to_json();
  bool sent = false;
  {
    // Sending under the shared lock keeps register/clear from swapping a channel mid-send.
    std::shared_lock lk(mu_);
    for (const auto& [window, channel] : channels_) {
      try {
        // send_channel stands on the left of || so that it runs for each window even after one has
        // succeeded. If it throws, sent keeps its earlier value.
        sent = sink.send_channel(channel, message) || sent;
      } catch (const std::exception&) {
        // A failed send falls back to the named event like a closed channel.
      }
    }
  }
  // One accepting channel is enough to skip the fallback: with two windows, one closed and one
  // open, no named event is emitted. With no channels at all, sent stays false.
  if (!sent) emit_named(sink, event);
}

namespace terminal_stream {

// A null stream is allowed and goes straight to the named event.
void deliver(const TerminalStream* stream, EventSink& sink, const StreamEvent& event) {
  if (stream) {
    stream->deliver(sink, event);
  } else {
    emit_named(sink, event);
  }
}

}  // namespace terminal_stream

}  // namespace kt
