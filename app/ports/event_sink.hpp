// EventSink: how the core pushes to the page. emit() goes to every window, emit_to() to one,
// send_channel() delivers a message on an IPC channel that a page created (the terminal stream).
// The shell implements it on the GTK main thread; tests use RecordingSink. Implementations
// must accept calls from any thread without blocking the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kt {

// A page-created channel as it travels in a payload ("__CHANNEL__:<id>"), with its window.
struct ChannelRef {
  std::uint32_t id = 0;
  std::string window = "main";
  bool operator==(const ChannelRef&) const = default;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) = 0;
  // Returns false when the channel is gone (its page unloaded).
  virtual bool send_channel(const ChannelRef& channel, const nlohmann::json& message) = 0;

  // The same with the payload already written as JSON text (one valid value, members in the
  // record's order): the shell passes it to the page as it is. A sink without its own way
  // reads the text into a tree and takes the calls above.
  virtual void emit_text(std::string_view event, std::string payload_json) {
    emit(event, nlohmann::json::parse(payload_json));
  }
  virtual void emit_to_text(std::string_view window, std::string_view event, std::string payload_json) {
    emit_to(window, event, nlohmann::json::parse(payload_json));
  }
  virtual bool send_channel_text(const ChannelRef& channel, std::string message_json) {
    return send_channel(channel, nlohmann::json::parse(message_json));
  }
};

// Drops everything; the sink before a window exists.
class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const ChannelRef&, const nlohmann::json&) override { return false; }
};

}  // namespace kt
