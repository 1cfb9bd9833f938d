// TerminalStream: the one path for terminal output and life-cycle messages to the page. Each
// window's page may register one frontend channel; while it is registered and works, messages
// travel over it, otherwise as application-wide named events (which the page always hears).
// Thread-safe: deliveries run in parallel under a shared lock; register/clear take it exclusively.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ports/event_sink.hpp"

namespace kt {

// One message; also its own wire form (the "event" key names the kind).
struct StreamEvent {
  enum class Kind { SshData, SshShellReady, SshDisconnected, PtyData, PtyExit };

  Kind kind = Kind::SshData;
  std::string session_id;
  std::string text;  // "data" (terminal text, valid UTF-8) or "reason"
  std::int32_t code = 0;

  static StreamEvent ssh_data(std::string session_id, std::string data);
  static StreamEvent ssh_shell_ready(std::string session_id);
  static StreamEvent ssh_disconnected(std::string session_id, std::string reason);
  static StreamEvent pty_data(std::string session_id, std::string data);
  static StreamEvent pty_exit(std::string session_id, std::int32_t code);

  // "ssh_data", "ssh_shell_ready", ...
  std::string_view name() const;
  // {"event": name, "sessionId": ..., then "data" | "reason" | "code"}.
  nlohmann::json to_json() const&;
  nlohmann::json to_json() &&;  // moves the text instead of copying it
  // The same object as JSON text, members in that order (what goes to the page).
  std::string to_text() const;
  // The named-event payload: the whole object, except the session id alone for ssh_shell_ready.
  nlohmann::json fallback_payload() const;
};

// The wire text of one data message ("ssh_data" or "pty_data"), the same text to_text() writes,
// built while its data is still arriving: each piece of valid UTF-8 is escaped as it comes, so
// a reader can do that work while its source refills. Reusable: start() begins the next one.
class DataMessageText {
 public:
  // kind: StreamEvent::Kind::SshData or PtyData; reserve: the data's size expected for bulk output.
  void start(StreamEvent::Kind kind, std::string_view session_id, std::size_t reserve = 0);
  // Appends valid UTF-8 to the data.
  void append(std::string_view text);
  bool has_data() const { return has_data_; }
  std::string_view name() const;
  // The whole message text; start() again before the next append.
  std::string finish();

 private:
  StreamEvent::Kind kind_ = StreamEvent::Kind::PtyData;
  std::string out_;
  std::size_t head_ = 0;  // the text before the data
  std::size_t reserve_ = 0;
  bool has_data_ = false;
};

class TerminalStream {
 public:
  // Stores the channel for its window in place of any earlier one of that window.
  void register_channel(const ChannelRef& channel);
  // Drops every registered channel (the page-load hook and the renderer watchdog call this).
  void clear();
  // Drops one window's channel.
  void clear(std::string_view window);

  // Delivers once: over the registered channels, else (none, or every send failed) as the
  // named event through the sink. Failures end in the log.
  void deliver(EventSink& sink, StreamEvent event) const;
  // The same for a data message whose text is written already.
  void deliver(EventSink& sink, DataMessageText& message) const;

  bool has_channel() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ChannelRef, std::less<>> channels_;
};

namespace terminal_stream {

// Delivery from a sender that may run without a stream (stream == nullptr): named events only.
void deliver(const TerminalStream* stream, EventSink& sink, StreamEvent event);
void deliver(const TerminalStream* stream, EventSink& sink, DataMessageText& message);

}  // namespace terminal_stream

// A sink as a terminal's reader holds it: shared (the reader keeps it alive while it drains) or
// borrowed from a raw pointer (the shell's sink, which lives for the process).
class SinkHandle {
 public:
  SinkHandle() = default;
  SinkHandle(EventSink* sink) : p_(std::shared_ptr<void>(), sink) {}  // NOLINT: implicit on purpose
  template <typename T>
  SinkHandle(std::shared_ptr<T> sink) : p_(std::move(sink)) {}  // NOLINT: implicit on purpose
  EventSink* get() const { return p_.get(); }
  EventSink& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::shared_ptr<EventSink> p_;
};

// What a terminal's reader holds to send its messages: cheap to copy, usable from any thread.
struct TerminalSender {
  std::shared_ptr<TerminalStream> stream;
  SinkHandle sink;

  void deliver(StreamEvent event) const {
    if (sink) terminal_stream::deliver(stream.get(), *sink, std::move(event));
  }
  void deliver(DataMessageText& message) const {
    if (sink) terminal_stream::deliver(stream.get(), *sink, message);
  }
};

}  // namespace kt
