/*
 * Turns an asynchronous exchange of messages into a blocking call. Each call files a waiter under
 * a fresh id, emits the request and sleeps on the clock; a reply takes the waiter out of the map,
 * stores the answer in it and cuts the sleep short. The map has its own lock and each waiter
 * another; where both are held, the map's is taken first. The count of time-outs in a row links
 * the calls to the heartbeat.
 */
#include "app/services/mcp/mcp_bridge.hpp"

#include <stop_token>

#include "app/utils/uuid.hpp"
#include "logger_qm.hpp"

namespace kt {

// Shared by the map and the waiting call, so a reply that has just taken it from the map can still
// write to it after the call has given up.
struct Bridge::Waiter {
  std::stop_source wake;  // stopped when the reply (or the loss of the channel) arrives
  std::mutex mu;
  std::optional<RendererReply> reply;
  bool dropped = false;
};

Bridge::Bridge(Clock* clock) : clock_(clock) {}

// A null clock means the process-wide one, looked up at each use.
Clock& Bridge::clock() const { return clock_ ? *clock_ : kt::clock(); }

std::chrono::seconds Bridge::timeout_for(std::string_view tool) {
  // Every tool whose interface side may wait for the user's approval gets the long wait; the
  // tmux record tools ask too, and a shorter wait would only turn approvals into time-outs.
  static constexpr std::string_view kApprovalTools[] = {"add_host",
                                                        "update_host",
                                                        "delete_host",
                                                        "send_keys",
                                                        "create_port_forward",
                                                        "update_port_forward",
                                                        "delete_port_forward",
                                                        "create_tmux_session",
                                                        "rename_tmux_session",
                                                        "delete_tmux_session"};
  for (auto t : kApprovalTools)
    if (t == tool) return std::chrono::seconds(120);
  return std::chrono::seconds(25);
}

Result<nlohmann::json> Bridge::call(const Emit& emit, std::string_view tool, nlohmann::json args) {
  const auto timeout = timeout_for(tool);
  const std::string id = uuid::v4();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      std::lock_guard wl(it->second->mu);
      it->second->dropped = true;
      it->second->wake.request_stop();
    }
    pending_[id] = waiter;
  }
  LOG_INFO("[McpBridge] \u2192 renderer tool:{} request_id:{}", tool, id);
  // nlohmann::json keeps keys sorted: "args", "request_id", "tool".
  nlohmann::json payload = {{"request_id", id}, {"tool", std::string(tool)}, {"args", std::move(args)}};
  // A failed or absent emitter ends the call at once. The entry must go, as no reply will come for
  // it, and the time-out count stays as it was because the interface was never asked.
  if (auto st = emit ? emit(payload) : fail("no event sink"); !st) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return fail("emit mcp_request failed: " + st.error().message);
  }
  // A stop request stays set in the token, so a reply that lands before this sleep begins is not
  // lost.
  clock().sleep_for(waiter->wake.get_token(), timeout);
  {
    std::lock_guard lk(mu_);
    // After a reply the entry is already gone; this removes it after a time-out. Comparing the
    // pointer protects another call's waiter filed under the same id.
    if (auto it = pending_.find(id); it != pending_.end() && it->second == waiter) pending_.erase(it);
  }
  std::optional<RendererReply> got;
  bool dropped = false;
  {
    std::lock_guard wl(waiter->mu);
    got = std::move(waiter->reply);
    dropped = waiter->dropped;
  }
  // The stored reply decides, not how the sleep ended, so an answer that arrives just at the
  // time-out still counts. A failure text also resets the count, since it proves that the
  // interface is listening.
  if (got) {
    consecutive_timeouts_.store(0);
    if (got->is_error) return fail(got->error);
    return std::move(got->result);
  }
  if (dropped) return fail("renderer dropped reply channel");
  const std::uint32_t n = consecutive_timeouts_.fetch_add(1) + 1;
  LOG_WARN("[McpBridge] timed out waiting for renderer tool:{} after {}s consecutive:{}", tool, timeout.count(), n);
  // Equality, not "at least", logs the error once per run of time-outs: the third and fourth add
  // only the warning above.
  if (n == 2)
    LOG_ERROR(
        "[McpBridge] renderer listener presumed dead consecutive_timeouts:{} \u2014 heartbeat will request a remount",
        n);
  return fail(fmt::format("renderer did not reply within {}s", timeout.count()));
}

void Bridge::reply(const std::string& request_id, RendererReply reply) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(request_id); it != pending_.end()) {
      // Taken out under the lock, so a second reply with the same id finds nothing.
      waiter = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!waiter) {
    LOG_WARN("[McpBridge] reply for unknown request_id:{} (likely timed out)", request_id);
    return;
  }
  std::lock_guard wl(waiter->mu);
  waiter->reply = std::move(reply);
  waiter->wake.request_stop();
}

McpBridgeHeartbeatReply Bridge::heartbeat(bool did_remount) {
  if (did_remount) {
    consecutive_timeouts_.store(0);
    LOG_INFO("[McpBridge] renderer reports listener remounted \u2014 counter reset");
  }
  // Reading does not reset the count: the heartbeat keeps asking for a remount from the second
  // time-out on, until a remount is reported or a call is answered.
  const std::uint32_t n = consecutive_timeouts_.load();
  return {n >= 2, n};
}

std::size_t Bridge::pending_count() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace kt
