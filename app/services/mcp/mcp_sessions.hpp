// The MCP server's sessions. McpSessionStore is the in-memory session manager: it owns each
// session's handler and its event streams (a bounded log of events, so a client can resume a
// stream with Last-Event-ID). CappedSessionManager sits in front of it and bounds the sessions
// of one client (named by its initialize request's clientInfo.name; sessions started by any
// other message share one unnamed client) to a cap, closing the oldest beyond it. Both are
// thread-safe; the bookkeeping lock is held only for its own maps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt {

// What answers one session's JSON-RPC messages (the tool server).
class McpSessionHandler {
 public:
  virtual ~McpSessionHandler() = default;
  // The response to a request; nothing for notifications and responses.
  virtual std::optional<nlohmann::json> handle(const nlohmann::json& message, const json::RepeatedKeys* repeats) = 0;
};
using McpHandlerFactory = std::function<std::unique_ptr<McpSessionHandler>()>;

struct McpEvent {
  std::uint64_t seq = 0;
  std::uint64_t stream = 0;  // 0: the standalone stream of GET
  std::string data;
};

// One session: its handler and its streams. Streams wait on `cv` for new events or the close.
class McpSession {
 public:
  McpSession(std::string id, std::unique_ptr<McpSessionHandler> handler);

  const std::string& id() const { return id_; }
  McpSessionHandler& handler() { return *handler_; }

  // A new stream number for a request's answer.
  std::uint64_t open_stream();
  // Appends an event to a stream; `last` marks the stream's final event.
  void push(std::uint64_t stream, std::string data, bool last);
  // Events of the stream after `after_seq`, and whether the stream has ended (its final event
  // is among what was returned before or now) or the session is closed. Waits up to `wait`
  // when there is nothing new.
  struct Batch {
    std::vector<McpEvent> events;
    bool ended = false;
  };
  Batch next(std::uint64_t stream, std::uint64_t after_seq, std::chrono::milliseconds wait);
  // The stream an event id belongs to, when the event is still in the log.
  std::optional<std::uint64_t> stream_of(std::uint64_t seq) const;

  void close();
  bool closed() const;

 private:
  std::string id_;
  std::unique_ptr<McpSessionHandler> handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<McpEvent> log_;
  std::map<std::uint64_t, std::uint64_t> final_seq_;  // stream -> seq of its last event
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_stream_ = 1;
  bool closed_ = false;
};

// The in-memory session manager: sessions by id (the MCP session-id header's value).
class McpSessionStore {
 public:
  explicit McpSessionStore(McpHandlerFactory factory);

  Result<std::shared_ptr<McpSession>> create_session();
  std::shared_ptr<McpSession> find(const std::string& id) const;
  bool has_session(const std::string& id) const;
  // Delivers the session's first message to its handler and gives its answer.
  Result<std::optional<nlohmann::json>> initialize_session(const std::string& id, const nlohmann::json& message,
                                                           const json::RepeatedKeys* repeats);
  // Ends the session and its streams; fails when the store does not hold it.
  Status close_session(const std::string& id);
  std::size_t size() const;
  void close_all();

 private:
  McpHandlerFactory factory_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions_;
};

struct SessionCapState {
  std::unordered_map<std::string, std::deque<std::string>> sessions_by_client;
  std::unordered_map<std::string, std::string> client_by_session;

  // Tracks the session as the client's newest; returns the ids beyond the cap, oldest first.
  std::vector<std::string> record(const std::string& client, const std::string& session, std::size_t cap);
  void forget(const std::string& session);
};

class CappedSessionManager {
 public:
  static constexpr std::size_t kDefaultCap = 16;

  CappedSessionManager(std::shared_ptr<McpSessionStore> inner, std::size_t cap = kDefaultCap);

  Result<std::shared_ptr<McpSession>> create_session() { return inner_->create_session(); }
  std::shared_ptr<McpSession> find(const std::string& id) const { return inner_->find(id); }
  bool has_session(const std::string& id) const { return inner_->has_session(id); }
  Result<std::optional<nlohmann::json>> initialize_session(const std::string& id, const nlohmann::json& message,
                                                           const json::RepeatedKeys* repeats);
  Status close_session(const std::string& id);

  // Ends every session and clears the bookkeeping.
  void close_all_sessions();
  std::size_t tracked_session_count() const;
  McpSessionStore& inner() { return *inner_; }

 private:
  void evict(const std::string& client, const std::vector<std::string>& ids);

  std::shared_ptr<McpSessionStore> inner_;
  std::size_t cap_;
  mutable std::mutex mu_;
  SessionCapState state_;
  bool broken_ = false;
};

}  // namespace kt
