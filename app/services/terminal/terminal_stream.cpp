#include "app/services/terminal/terminal_stream.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include "kt/json_writer.hpp"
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

void emit_payload(EventSink& sink, std::string_view name, std::string payload) {
  try {
    sink.emit_text(name, std::move(payload));
  } catch (const std::exception& e) {
    LOG_WARN("[TerminalStream] fallback emit failed err:{}", e.what());
  }
}

void emit_named(EventSink& sink, const StreamEvent& event) {
  if (event.kind == StreamEvent::Kind::SshShellReady) {
    json::JsonWriter w(event.session_id.size() + 8);
    w.value(event.session_id);
    emit_payload(sink, event.name(), w.take());
  } else {
    emit_payload(sink, event.name(), event.to_text());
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
  return "ssh_data";
}

namespace {

template <typename Text>
nlohmann::json event_json(const StreamEvent& e, Text&& text) {
  nlohmann::json j = nlohmann::json::object();
  j["event"] = e.name();
  j["sessionId"] = e.session_id;
  switch (e.kind) {
    case StreamEvent::Kind::SshData:
    case StreamEvent::Kind::PtyData: j["data"] = std::forward<Text>(text); break;
    case StreamEvent::Kind::SshDisconnected: j["reason"] = std::forward<Text>(text); break;
    case StreamEvent::Kind::PtyExit: j["code"] = e.code; break;
    case StreamEvent::Kind::SshShellReady: break;
  }
  return j;
}

}  // namespace

nlohmann::json StreamEvent::to_json() const& { return event_json(*this, text); }
nlohmann::json StreamEvent::to_json() && { return event_json(*this, std::move(text)); }

std::string StreamEvent::to_text() const {
  json::JsonWriter w(text.size() + session_id.size() + 48);
  w.begin_object().member("event", name()).member("sessionId", session_id);
  switch (kind) {
    case Kind::SshData:
    case Kind::PtyData: w.member("data", text); break;
    case Kind::SshDisconnected: w.member("reason", text); break;
    case Kind::PtyExit: w.member("code", code); break;
    case Kind::SshShellReady: break;
  }
  w.end_object();
  return w.take();
}

void DataMessageText::start(StreamEvent::Kind kind, std::string_view session_id, std::size_t reserve) {
  kind_ = kind;
  has_data_ = false;
  reserve_ = reserve;
  json::JsonWriter w(session_id.size() + 48);
  w.begin_object().member("event", name()).member("sessionId", session_id).key("data");
  out_ = w.take();
  out_.push_back('"');
  head_ = out_.size();
}

void DataMessageText::append(std::string_view text) {
  if (text.empty()) return;
  // Room for the whole batch once it looks like bulk output; a keystroke's echo stays small.
  if (!has_data_) {
    out_.reserve(out_.size() + 2 + (text.size() >= 2048 ? std::max(reserve_, text.size()) : 64));
  } else if (const std::size_t need = out_.size() + text.size() + 2; out_.capacity() < need) {
    // Grown toward the expected size, not doubled past it (std::string's own growth and its
    // reserve() both double): a buffer of 128 KiB or more is mapped on its own, and freeing one
    // raises the allocator's thresholds for every thread's arena.
    const std::size_t expected = head_ + reserve_ + 2;
    std::string grown;
    grown.reserve(need <= expected ? std::min(std::max(need, 2 * out_.capacity()), expected) : need + need / 2);
    grown.append(out_);
    out_.swap(grown);
  }
  // Escaping is per character, so pieces cut at character boundaries escape to the whole;
  // straight into the message, which holds its bytes once.
  json::append_escaped(out_, text);
  has_data_ = true;
}

std::string_view DataMessageText::name() const { return kind_ == StreamEvent::Kind::SshData ? "ssh_data" : "pty_data"; }

std::string DataMessageText::finish() {
  out_ += "\"}";
  has_data_ = false;
  return std::move(out_);
}

nlohmann::json StreamEvent::fallback_payload() const {
  if (kind == Kind::SshShellReady) return nlohmann::json(session_id);
  return to_json();
}

void TerminalStream::register_channel(const ChannelRef& channel) {
  bool replaced = false;
  {
    std::unique_lock lk(mu_);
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

void TerminalStream::deliver(EventSink& sink, StreamEvent event) const {
  {
    // Sending under the shared lock keeps register/clear from swapping a channel mid-send.
    std::shared_lock lk(mu_);
    if (!channels_.empty()) {
      std::string text = event.to_text();
      bool sent = false;
      std::size_t left = channels_.size();
      for (const auto& [window, channel] : channels_) {
        try {
          // The last channel takes the text itself; a failed send writes it again below.
          sent = sink.send_channel_text(channel, --left ? text : std::move(text)) || sent;
        } catch (const std::exception&) {
          // A failed send falls back to the named event like a closed channel.
        }
      }
      if (sent) return;
    }
  }
  emit_named(sink, event);
}

void TerminalStream::deliver(EventSink& sink, DataMessageText& message) const {
  const std::string_view name = message.name();
  std::string text = message.finish();
  {
    std::shared_lock lk(mu_);
    if (!channels_.empty()) {
      bool sent = false;
      for (const auto& [window, channel] : channels_) {
        try {
          // A copy each: a failed send leaves nothing to take back, and the text is the
          // named event's payload too.
          sent = sink.send_channel_text(channel, text) || sent;
        } catch (const std::exception&) {
        }
      }
      if (sent) return;
    }
  }
  emit_payload(sink, name, std::move(text));
}

namespace terminal_stream {

void deliver(const TerminalStream* stream, EventSink& sink, DataMessageText& message) {
  if (stream) {
    stream->deliver(sink, message);
  } else {
    emit_payload(sink, message.name(), message.finish());
  }
}

void deliver(const TerminalStream* stream, EventSink& sink, StreamEvent event) {
  if (stream) {
    stream->deliver(sink, std::move(event));
  } else {
    emit_named(sink, event);
  }
}

}  // namespace terminal_stream

}  // namespace kt
