/*
 * Keeps the MCP sessions, the event log each of them replays from, and a cap on sessions per
 * client name. Producers open a stream and push events; readers call next repeatedly with the last
 * sequence number they saw until the batch says the stream has ended. McpSessionStore maps ids to
 * shared sessions, and CappedSessionManager sits in front of it, noting each session on its first
 * message and closing the client's oldest beyond the cap. Session, store and manager each lock
 * their own state, and sessions are closed after the map locks are released.
 */
#include "app/services/mcp/mcp_sessions.hpp"

#include <algorithm>

#include "app/utils/uuid.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {
// Events kept per session for resumption; a stream older than this cannot be replayed.
constexpr std::size_t kEventLogLimit = 512;
}  // namespace

McpSession::McpSession(std::string id, std::unique_ptr<McpSessionHandler> handler)
    : id_(std::move(id)), handler_(std::move(handler)) {}

std::uint64_t McpSession::open_stream() {
  std::lock_guard lk(mu_);
  return next_stream_++;
}

// Sequence numbers run across all streams of the session, so a number alone identifies an event
// and its stream. Data pushed after close is dropped silently.
void McpSession::push(std::uint64_t stream, std::string data, bool last) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    McpEvent e{next_seq_++, stream, std::move(data)};
    if (last) final_seq_[stream] = e.seq;
    log_.push_back(std::move(e));
    while (log_.size() > kEventLogLimit) {
      final_seq_.erase(log_.front().stream);
      log_.pop_front();
    }
  }
  // Readers of different streams wait on the same condition, so waking a single one might reach
  // the wrong reader.
  cv_.notify_all();
}

// Returns at once if there is news or the stream has ended, else waits a single time. A push to
// another stream also ends that wait, so an empty batch that has not ended means call again.
McpSession::Batch McpSession::next(std::uint64_t stream, std::uint64_t after_seq, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  auto collect = [&](Batch& b) {
    for (const auto& e : log_)
      if (e.stream == stream && e.seq > after_seq) b.events.push_back(e);
    auto f = final_seq_.find(stream);
    // The end is reported only once the reader has reached the final event. With final number 6
    // and after_seq 4, a batch holding 5 and 6 ends the stream; so does an empty batch with
    // after_seq 6.
    std::uint64_t seen = b.events.empty() ? after_seq : b.events.back().seq;
    b.ended = closed_ || (f != final_seq_.end() && seen >= f->second);
  };
  Batch b;
  collect(b);
  if (!b.events.empty() || b.ended) return b;
  cv_.wait_for(lk, wait);
  collect(b);
  return b;
}

// Empty for a number that was never given out and for one already trimmed from the log.
std::optional<std::uint64_t> McpSession::stream_of(std::uint64_t seq) const {
  std::lock_guard lk(mu_);
  for (const auto& e : log_)
    if (e.seq == seq) return e.stream;
  return std::nullopt;
}

void McpSession::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool McpSession::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

McpSessionStore::McpSessionStore(McpHandlerFactory factory) : factory_(std::move(factory)) {}

Result<std::shared_ptr<McpSession>> McpSessionStore::create_session() {
  auto handler = factory_ ? factory_() : nullptr;
  if (!handler) return fail("no session handler");
  auto s = std::make_shared<McpSession>(uuid::v4(), std::move(handler));
  std::lock_guard lk(mu_);
  sessions_[s->id()] = s;
  return s;
}

// The shared pointer keeps a session alive for its caller even if it is removed from the map
// meanwhile.
std::shared_ptr<McpSession> McpSessionStore::find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool McpSessionStore::has_session(const std::string& id) const { return find(id) != nullptr; }

Result<std::optional<nlohmann::json>> McpSessionStore::initialize_session(const std::string& id,
                                                                          const nlohmann::json& message,
                                                                          const json::RepeatedKeys* repeats) {
  auto s = find(id);
  if (!s) return fail("Session not found");
  return s->handler().handle(message, repeats);
}

Status McpSessionStore::close_session(const std::string& id) {
  std::shared_ptr<McpSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail("Session not found");
    // Taken out under the lock and closed after it, so of two concurrent calls one closes the
    // session and the other gets the failure.
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->close();
  return ok();
}

std::size_t McpSessionStore::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void McpSessionStore::close_all() {
  std::unordered_map<std::string, std::shared_ptr<McpSession>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->close();
}

// Only keeps the books; the caller must close the returned ids. With a cap of 2 and a, b queued,
// adding c returns a.
std::vector<std::string> SessionCapState::record(const std::string& client, const std::string& session,
                                                 std::size_t cap) {
  auto& queue = sessions_by_client[client];
  queue.push_back(session);
  client_by_session[session] = client;
  std::vector<std::string> evicted;
  while (queue.size() > cap) {
    std::string oldest = std::move(queue.front());
    queue.pop_front();
    client_by_session.erase(oldest);
    evicted.push_back(std::move(oldest));
  }
  return evicted;
}

void SessionCapState::forget(const std::string& session) {
  auto it = client_by_session.find(session);
  if (it == client_by_session.end()) return;
  // The name is moved out first because erasing the entry destroys it.
  std::string client = std::move(it->second);
  client_by_session.erase(it);
  auto q = sessions_by_client.find(client);
  if (q == sessions_by_client.end()) return;
  std::erase(q->second, session);
  if (q->second.empty()) sessions_by_client.erase(q);
}

CappedSessionManager::CappedSessionManager(std::shared_ptr<McpSessionStore> inner, std::size_t cap)
    : inner_(std::move(inner)), cap_(cap) {}

Result<std::optional<nlohmann::json>> CappedSessionManager::initialize_session(const std::string& id,
                                                                               const nlohmann::json& message,
                                                                               const json::RepeatedKeys* repeats) {
  // Every session counts: one that a message other than initialize (or an initialize without a
  // client name) created falls to the unnamed client, which has the same cap.
  std::optional<std::string> client;
  // value() throws on anything but an object, so the type is tested first.
  if (message.is_object() && message.value("method", nlohmann::json()) == "initialize") {
    const auto params = message.find("params");
    if (params != message.end() && params->is_object()) {
      const auto info = params->find("clientInfo");
      if (info != params->end() && info->is_object()) {
        const auto name = info->find("name");
        if (name != info->end() && name->is_string()) client = name->get<std::string>();
      }
    }
  }
  // A session whose first message fails is not recorded toward the cap.
  auto answer = inner_->initialize_session(id, message, repeats);
  if (!answer) return answer;
  if (!client) client.emplace();
  std::vector<std::string> evicted;
  {
    std::lock_guard lk(mu_);
    if (!broken_) {
      try {
        evicted = state_.record(*client, id, cap_);
      } catch (const std::exception&) {
        // A half-done recording leaves the maps out of step; run without the cap from now on.
        broken_ = true;
        evicted.clear();
      }
    }
  }
  // Called without the lock, because evict takes it again through tracked_session_count.
  if (!evicted.empty()) evict(*client, evicted);
  return answer;
}

void CappedSessionManager::evict(const std::string& client, const std::vector<std::string>& ids) {
  LOG_WARN("[OpencodeMcp] session_cap_evict client:{} evicted:{} live_total:{}", client, ids.size(),
           tracked_session_count());
  for (const auto& id : ids) {
    // Goes straight to the store, since record has already dropped these ids. A failed close is
    // logged and the rest still follow.
    if (auto st = inner_->close_session(id); !st)
      LOG_WARN("[OpencodeMcp] session_cap_evict close failed id:{} error:{}", id, st.error().message);
  }
}

Status CappedSessionManager::close_session(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (!broken_) state_.forget(id);
  }
  return inner_->close_session(id);
}

void CappedSessionManager::close_all_sessions() {
  {
    std::lock_guard lk(mu_);
    state_ = SessionCapState{};
  }
  inner_->close_all();
}

std::size_t CappedSessionManager::tracked_session_count() const {
  std::lock_guard lk(mu_);
  // Zero after a failed recording means that nothing is tracked, not that no session is open.
  return broken_ ? 0 : state_.client_by_session.size();
}

}  // namespace kt
