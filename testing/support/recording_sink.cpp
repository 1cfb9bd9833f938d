/*
 * Turns each kind of event or channel message into one Recorded entry and appends it to a shared
 * list through push(). The text variants also keep the JSON text they were given, next to its
 * parsed form. One mutex guards the list and the set of closed channels; the query methods copy
 * results out under it, and wait_for() sleeps until push() signals a new entry.
 */
#include "testing/support/recording_sink.hpp"

namespace kt::testing {

// The lock is dropped before the notify, so a woken waiter does not run straight into a held
// mutex.
void RecordingSink::push(Recorded r) {
  {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void RecordingSink::emit(std::string_view event, const nlohmann::json& payload) {
  push({.via = Recorded::Via::Emit, .window = {}, .event = std::string(event), .channel = 0, .payload = payload});
}

void RecordingSink::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  push({.via = Recorded::Via::EmitTo,
        .window = std::string(window),
        .event = std::string(event),
        .channel = 0,
        .payload = payload});
}

// A message on a closed channel returns false and leaves no record. The check has its own scope
// because push() locks the same non-recursive mutex.
bool RecordingSink::send_channel(const ChannelRef& channel, const nlohmann::json& message) {
  {
    std::lock_guard lk(mu_);
    if (closed_.contains(channel.id)) return false;
  }
  push({.via = Recorded::Via::Channel,
        .window = channel.window,
        .event = {},
        .channel = channel.id,
        .payload = message});
  return true;
}

void RecordingSink::emit_text(std::string_view event, std::string payload_json) {
  // Parsed before the text is moved into the record. Invalid JSON throws out of this call and
  // nothing is recorded.
  auto payload = nlohmann::json::parse(payload_json);
  push({.via = Recorded::Via::Emit,
        .window = {},
        .event = std::string(event),
        .channel = 0,
        .payload = std::move(payload),
        .text = std::move(payload_json)});
}

void RecordingSink::emit_to_text(std::string_view window, std::string_view event, std::string payload_json) {
  auto payload = nlohmann::json::parse(payload_json);
  push({.via = Recorded::Via::EmitTo,
        .window = std::string(window),
        .event = std::string(event),
        .channel = 0,
        .payload = std::move(payload),
        .text = std::move(payload_json)});
}

bool RecordingSink::send_channel_text(const ChannelRef& channel, std::string message_json) {
  {
    std::lock_guard lk(mu_);
    // Tested before parsing, so on a closed channel even malformed text just returns false.
    if (closed_.contains(channel.id)) return false;
  }
  auto payload = nlohmann::json::parse(message_json);
  push({.via = Recorded::Via::Channel,
        .window = channel.window,
        .event = {},
        .channel = channel.id,
        .payload = std::move(payload),
        .text = std::move(message_json)});
  return true;
}

// Takes any id, used or not. Nothing reopens it: clear() empties the records but keeps the closed
// set.
void RecordingSink::close_channel(std::uint32_t id) {
  std::lock_guard lk(mu_);
  closed_.insert(id);
}

std::vector<Recorded> RecordingSink::all() const {
  std::lock_guard lk(mu_);
  return records_;
}

// Covers both emit and emit_to, whatever the window. Channel records are left out by kind, since
// their empty event name would match a query for "".
std::vector<nlohmann::json> RecordingSink::events(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& r : records_)
    if (r.via != Recorded::Via::Channel && r.event == name) out.push_back(r.payload);
  return out;
}

// The kind is compared as well because plain events are stored with channel 0 and would otherwise
// show up for id 0.
std::vector<nlohmann::json> RecordingSink::channel_messages(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& r : records_)
    if (r.via == Recorded::Via::Channel && r.channel == id) out.push_back(r.payload);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

// `pred` is tried before any waiting, so earlier records count. It runs with the mutex held: it
// must use the list it is given, as calling all() or events() on this sink would deadlock.
bool RecordingSink::wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(records_); });
}

}  // namespace kt::testing
