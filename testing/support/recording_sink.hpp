// RecordingSink: an EventSink for tests that records every emit and channel message, in order,
// from any thread. Channels count as open unless closed with close_channel(). wait_for() lets a
// test block (bounded) until the recorded messages satisfy a predicate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ports/event_sink.hpp"

namespace kt::testing {

struct Recorded {
  enum class Via { Emit, EmitTo, Channel };
  Via via = Via::Emit;
  std::string window;  // emit_to's window, or the channel's
  std::string event;   // empty for channel messages
  std::uint32_t channel = 0;
  nlohmann::json payload;
  std::string text;  // the payload's text as the core wrote it, when it sent text
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
  bool send_channel(const ChannelRef& channel, const nlohmann::json& message) override;
  void emit_text(std::string_view event, std::string payload_json) override;
  void emit_to_text(std::string_view window, std::string_view event, std::string payload_json) override;
  bool send_channel_text(const ChannelRef& channel, std::string message_json) override;

  void close_channel(std::uint32_t id);
  std::vector<Recorded> all() const;
  // Payloads of the named events with this name, in order.
  std::vector<nlohmann::json> events(std::string_view name) const;
  // Messages sent on one channel, in order.
  std::vector<nlohmann::json> channel_messages(std::uint32_t id) const;
  void clear();

  // Waits until pred(all records) holds or the timeout passes; returns whether it held.
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  void push(Recorded r);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Recorded> records_;
  std::set<std::uint32_t> closed_;
};

}  // namespace kt::testing
