/*
 * Keeps SSH sessions alive by id: start() registers an entry and launches a life cycle on the
 * executor, which connects, opens a shell, waits for its loss and retries after scheduled pauses.
 * Status changes go to the page as ssh_status events. stop() and cancel_all() take entries out of
 * the registry and reach the life cycle through its CancelSignal, whose stop token interrupts the
 * waits for connection, shell, loss and retry. An instance number ties a life cycle to its
 * registry entry and an owner token to its connection, so an old one that ends late leaves its
 * successor's alone.
 */
#include "app/services/terminal/session_manager.hpp"

#include <condition_variable>
#include <mutex>

#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/session_manager_core.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "kt/json_writer.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr const char* kTag = "[SessionMgr]";

// The one text a lost shell reports through its exit hook; closing without one reads as
// "channel closed".
struct ReasonQueue {
  std::mutex mu;
  // The _any variant is needed because only it can wait with a stop token.
  std::condition_variable_any cv;
  std::optional<std::string> reason;
  bool closed = false;

  void push(const std::string& r) {
    {
      std::lock_guard lk(mu);
      // The first reason wins. A later push, or one after close(), changes nothing, so the waiter
      // sees what ended the shell first.
      if (!reason && !closed) reason = r;
    }
    // Notifies after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // The reason (or "channel closed"), or nothing when the stop came first.
  std::optional<std::string> wait(std::stop_token stop) {
    std::unique_lock lk(mu);
    // This wait returns the predicate's final value, so a stop yields nothing only while there is
    // neither a reason nor a close. A loss that was already recorded is still returned.
    if (!cv.wait(lk, stop, [&] { return reason.has_value() || closed; })) return std::nullopt;
    // A push followed by a close returns the pushed text; a close alone returns the channel closed
    // text.
    return reason.value_or(std::string(session_text::kChannelClosed));
  }
};

// Closes the queue when the hook that holds it goes, called or not.
class QueueCloser {
 public:
  explicit QueueCloser(std::shared_ptr<ReasonQueue> q) : q_(std::move(q)) {}
  // Each copy would close the queue in its own destructor, so the object cannot be copied and is
  // shared through a shared_ptr instead.
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;
  ~QueueCloser() { q_->close(); }

 private:
  std::shared_ptr<ReasonQueue> q_;
};

// The outcome of a shell opening that runs beside the life cycle, so a stop need not wait.
struct OpenJob {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> result;

  // Called from the executor task. Both sides hold the job through a shared_ptr, so finishing is
  // fine even after the life cycle has stopped waiting.
  void finish(Status s) {
    {
      std::lock_guard lk(mu);
      result = std::move(s);
    }
    cv.notify_all();
  }
  // The result, or nothing when the stop is (or becomes) requested first.
  std::optional<Status> wait(std::stop_token stop) {
    std::unique_lock lk(mu);
    // A ready result would satisfy the wait even with a stop pending, hence the checks before and
    // after it. Here the stop wins, unlike in ReasonQueue, so a shell that opened just as the user
    // stopped is not announced.
    if (stop.stop_requested()) return std::nullopt;
    if (!cv.wait(lk, stop, [&] { return result.has_value(); })) return std::nullopt;
    if (stop.stop_requested()) return std::nullopt;
    return result;
  }
};

// Without a tracker, or with an empty holder, the event is silently dropped.
void track(const SessionIo& io, const std::string& name, nlohmann::json props) {
  if (!io.tracker) return;
  if (auto t = io.tracker->get()) t->track(name, props);
}

}  // namespace

// ---- cancel signal ----------------------------------------------------------------------------

struct CancelSignal::State {
  std::mutex mu;
  // Works as a wake-up that fires once, both when the value is set and when the sender goes away.
  // The flags below tell the two apart and are guarded by mu.
  std::stop_source changed;
  bool value = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};

// Both ends share the state, so either one may outlive the other.
std::pair<CancelSignal::Sender, CancelSignal::Receiver> CancelSignal::make() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

// Marks the sender as gone before firing the token, so a receiver that wakes up already finds
// orphaned() true. The token fires outside the lock because stop callbacks run on this thread and
// may themselves ask for value() or orphaned(). Clearing s_ makes a second call do nothing.
void CancelSignal::Sender::release() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
  }
  s_->changed.request_stop();
  s_.reset();
}

// The signal held so far is released first, which wakes its receiver. The self check keeps an
// assignment to itself from releasing the very signal it should keep.
CancelSignal::Sender& CancelSignal::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

CancelSignal::Sender::~Sender() { release(); }

// Fails if this sender is empty or nobody can receive any more. The value is stored before the
// token fires, so a receiver woken by it reads true.
Status CancelSignal::Sender::set() {
  if (!s_) return fail(std::string(session_text::kChannelClosed));
  {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive) return fail(std::string(session_text::kChannelClosed));
    s_->value = true;
  }
  s_->changed.request_stop();
  return ok();
}

CancelSignal::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  // From here on set() reports failure instead of signalling to nobody.
  s_->receiver_alive = false;
}

bool CancelSignal::Receiver::value() const {
  std::lock_guard lk(s_->mu);
  return s_->value;
}

// Independent of value(): after stop() both are true, since it sets the signal and then drops the
// sender, while a sender dropped without set() leaves value() false.
bool CancelSignal::Receiver::orphaned() const {
  std::lock_guard lk(s_->mu);
  return !s_->sender_alive;
}

// The token stays stopped once fired, so later waits on it return at once.
std::stop_token CancelSignal::Receiver::changed() const { return s_->changed.get_token(); }

// ---- records ----------------------------------------------------------------------------------

SshConnectParams SessionConfig::connect_params() const {
  SshConnectParams p;
  p.host = host;
  p.port = port;
  p.username = username;
  p.password = password;
  p.private_key_pem = private_key;
  p.passphrase = passphrase;
  p.socks5_proxy = socks5_proxy;
  p.host_key_identity = host_key_identity;
  return p;
}

nlohmann::ordered_json SshStatusPayload::to_json() const {
  // Absent fields become null instead of being left out, so the page finds the same keys in each
  // event.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j;
  j["sessionId"] = session_id;
  j["status"] = status;
  j["attempt"] = opt(attempt);
  j["nextRetryMs"] = opt(next_retry_ms);
  // A reason can carry a server's own text; the event must serialise whatever it sent.
  j["reason"] = reason ? nlohmann::ordered_json(utf8::from_lossy(*reason)) : nlohmann::ordered_json(nullptr);
  j["phase"] = opt(phase);
  return j;
}

// ---- status events ----------------------------------------------------------------------------

void SessionManager::emit_status(const SessionIo& io, SshStatusPayload payload) {
  // Without a sink there is nobody to tell, and the life cycle goes on regardless.
  if (!io.out.sink) return;
  // Insertion order is the documented one; the page gets the text in that order.
  json::JsonWriter w(160);
  w.value(payload.to_json());
  (*io.out.sink).emit_text("ssh_status", w.take());
}

namespace {
// Attempt 0 is left empty and reaches the page as null: the first try carries no number, the first
// retry carries 1.
SshStatusPayload status_of(const std::string& id, std::string status, std::uint32_t attempt) {
  SshStatusPayload p;
  p.session_id = id;
  p.status = std::move(status);
  if (attempt != 0) p.attempt = attempt;
  return p;
}
}  // namespace

// Sent twice in a successful try, first for the TCP phase and then for the shell phase.
void SessionManager::on_connecting(const SessionIo& io, const std::string& id, std::uint32_t attempt,
                                   std::string_view phase) {
  LOG_INFO("{} [{}] → connecting phase:{} attempt:{}", kTag, log_sid(id), phase, attempt);
  auto p = status_of(id, "connecting", attempt);
  p.phase = std::string(phase);
  emit_status(io, std::move(p));
}

void SessionManager::on_connected(const SessionIo& io, const std::string& id, std::uint32_t attempt) {
  LOG_INFO("{} [{}] → connected attempt:{}", kTag, log_sid(id), attempt);
  emit_status(io, status_of(id, "connected", attempt));
}

void SessionManager::on_reconnecting(const SessionIo& io, const std::string& id, std::uint32_t attempt,
                                     std::uint64_t wait_ms, const std::string& reason) {
  LOG_INFO("{} [{}] → reconnecting attempt:{} wait_ms:{} reason:{}", kTag, log_sid(id), attempt, wait_ms, reason);
  auto p = status_of(id, "reconnecting", attempt);
  p.attempt = attempt;  // always carried, 0 included
  p.next_retry_ms = wait_ms;
  p.reason = reason;
  emit_status(io, std::move(p));
}

void SessionManager::on_disconnected(const SessionIo& io, const std::string& id, const std::string& reason) {
  LOG_INFO("{} [{}] → disconnected reason:{}", kTag, log_sid(id), reason);
  // The 0 leaves the attempt empty, since a final disconnect belongs to no particular try.
  auto p = status_of(id, "disconnected", 0);
  p.reason = reason;
  emit_status(io, std::move(p));
}

void SessionManager::on_error(const SessionIo& io, const std::string& id, std::uint32_t attempt,
                              const std::string& reason) {
  LOG_WARN("{} [{}] → error attempt:{} reason:{}", kTag, log_sid(id), attempt, reason);
  auto p = status_of(id, "error", attempt);
  p.reason = reason;
  emit_status(io, std::move(p));
}

// ---- registry ---------------------------------------------------------------------------------

SessionManager::SessionManager(std::shared_ptr<SshService> ssh, SessionManagerOptions options)
    : core_(std::make_shared<Core>()) {
  core_->ssh = std::move(ssh);
  // Core::clock() dereferences the pointer without a check, so a missing clock has to be filled in
  // here.
  if (!options.clock) options.clock = std::make_shared<SystemClock>();
  core_->opts = std::move(options);
}

// Removes the entry only if it still carries the caller's instance number. If life cycle 4 ends
// after a restart has registered 5, nothing is removed and the result is false. Callers use true
// as permission to clean up what belongs to the id, such as its port forwards.
bool SessionManager::clear_own_entry(Registry& registry, const std::string& id, std::uint64_t instance) {
  std::optional<ManagedSession> removed;
  {
    std::unique_lock lk(registry.mu);
    auto it = registry.sessions.find(id);
    if (it == registry.sessions.end() || it->second.instance != instance) return false;
    removed = std::move(it->second);
    registry.sessions.erase(it);
  }
  return true;  // the sender is dropped outside the lock
}

bool SessionManager::has_entry(const std::string& id) const {
  std::shared_lock lk(core_->registry.mu);
  return core_->registry.sessions.contains(id);
}

Status SessionManager::start(const SessionIo& io, const std::string& id, SessionConfig config) {
  const auto sid = log_sid(id);
  // Sealed bodies and an unreadable or locked account policy are refused before anything stops.
  if (config.startup_command && !command_coverage::executable(*config.startup_command))
    return fail(std::string(kCommandBodyUnavailable));
  if (config.bootstrap_script && !command_coverage::executable(*config.bootstrap_script))
    return fail(std::string(kCommandBodyUnavailable));
  // The check is asked for only when there is a command or script to run; a plain session starts
  // without it.
  if ((config.startup_command || config.bootstrap_script) && core_->opts.command_bodies_readable) {
    TRY(core_->opts.command_bodies_readable());
  }
  LOG_INFO("{} [{}] start host:{}:{} user:{} cols:{} rows:{}", kTag, sid, config.host, config.port, config.username,
           config.cols, config.rows);
  stop(id);

  const std::uint64_t instance = core_->instances.fetch_add(1);
  auto [sender, receiver] = CancelSignal::make();
  std::optional<ManagedSession> displaced;
  {
    std::unique_lock lk(core_->registry.mu);
    auto [it, inserted] = core_->registry.sessions.try_emplace(id, ManagedSession{std::move(sender), instance});
    if (!inserted) {
      displaced = std::move(it->second);
      it->second = ManagedSession{std::move(sender), instance};
    }
  }
  displaced.reset();  // a concurrent start's life cycle finds its signal orphaned and ends

  // The task holds its own reference to the core, so the registry and options stay valid even if
  // the manager is destroyed while a life cycle runs.
  auto core = core_;
  auto rx = std::make_shared<CancelSignal::Receiver>(std::move(receiver));
  executor().spawn([core, io, id, instance, config = std::move(config), rx]() mutable {
    // A throw inside ends this life cycle alone, as an error the tab can show.
    try {
      run_lifecycle(core, io, id, instance, std::move(config), std::move(*rx));
    } catch (const std::exception& e) {
      LOG_ERROR("{} [{}] lifecycle failed instance:{} error:{}", kTag, log_sid(id), instance, e.what());
      // Whoever removes the entry owns the cleanup. If it is already gone, neither the disconnect
      // nor the error below may happen, since they would hit the id's current user.
      if (!clear_own_entry(core->registry, id, instance)) return;  // stopped, or a newer one owns the id
      if (core->ssh) core->ssh->disconnect(id);
      on_error(io, id, 0, fmt::format("internal error: {}", e.what()));
    }
  });
  LOG_INFO("{} [{}] start spawned_lifecycle instance:{}", kTag, sid, instance);
  return ok();
}

// Takes the entry out under the lock but signals after releasing it, because set() runs stop
// callbacks on this thread. The call does not wait for the life cycle to end.
void SessionManager::stop(const std::string& id) {
  const auto sid = log_sid(id);
  std::optional<ManagedSession> entry;
  {
    std::unique_lock lk(core_->registry.mu);
    auto it = core_->registry.sessions.find(id);
    if (it != core_->registry.sessions.end()) {
      entry = std::move(it->second);
      core_->registry.sessions.erase(it);
    }
  }
  const bool had_entry = entry.has_value();
  if (entry) {
    // Fails when the life cycle's receiver is already gone. There is nothing left to cancel then,
    // so it is only logged.
    if (auto s = entry->cancel.set(); !s)
      LOG_WARN("{} [{}] stop cancel_signal failed error:{}", kTag, sid, s.error().message);
    entry.reset();
  }
  // Runs even without an entry, so a connection left under this id is closed as well. No owner
  // token is passed here, unlike in the life cycle's own disconnects.
  if (core_->ssh) {
    core_->ssh->disconnect(id);
    core_->ssh->forget_session(id);
  }
  LOG_INFO("{} [{}] stopped had_entry:{}", kTag, sid, had_entry);
}

std::size_t SessionManager::cancel_all() {
  std::map<std::string, ManagedSession, std::less<>> taken;
  {
    std::unique_lock lk(core_->registry.mu);
    // The swap empties the registry in one step, so a life cycle that ends meanwhile finds no
    // entry of its own and skips the cleanup tied to it.
    taken.swap(core_->registry.sessions);
  }
  // Only signals here; closing the connection is left to each life cycle when its token wakes it.
  for (auto& [id, entry] : taken) {
    if (auto s = entry.cancel.set(); !s)
      LOG_WARN("{} [{}] cancel_all cancel_signal failed error:{}", kTag, log_sid(id), s.error().message);
    if (core_->ssh) core_->ssh->forget_session(id);
  }
  if (!taken.empty()) LOG_INFO("{} cancel_all cancelled:{}", kTag, taken.size());
  return taken.size();
}

Clock& SessionManager::Core::clock() const { return *opts.clock; }

// ---- life cycle -------------------------------------------------------------------------------

namespace {

enum class Next { Retry, Stop };

struct Decision {
  Next next = Next::Stop;
  std::uint32_t attempt = 0;
};

void stop_forwards_after(SessionManager::Core& core, const std::string& id, const char* why) {
  // The hook is optional, and a line is logged only when something was in fact stopped.
  if (!core.opts.stop_forwards_for_session) return;
  if (std::size_t n = core.opts.stop_forwards_for_session(id); n > 0)
    LOG_INFO("{} [{}] cleaned {} port forward(s) after {}", kTag, log_sid(id), n, why);
}

// A changed host key needs the user's word, and a refused login fails the same way each time:
// retrying it with the same password only trips the server's lockout (fail2ban and the like).
bool ends_at_once(std::string_view reason) {
  // The three kinds of match differ: the host key text may stand anywhere in the reason, a refusal
  // must begin it, and the missing auth method must be the whole of it.
  return reason.find(session_text::kHostKeyChanged) != std::string_view::npos ||
         reason.starts_with(session_text::kKeyRefused) || reason.starts_with(session_text::kPasswordRefused) ||
         reason == session_text::kNoAuthMethod;
}

// Decides between waiting for another try and giving up. The attempt number indexes the wait
// table, so a table of three waits would allow attempts 0, 1 and 2 to be retried and make attempt
// 3 the last. The receiver's token can cut the wait short.
Decision handle_failure(SessionManager::Core& core, const SessionIo& io, const std::string& id, std::uint64_t instance,
                        std::uint32_t attempt, const std::string& reason, const CancelSignal::Receiver& rx) {
  const auto sid = log_sid(id);
  if (attempt < std::size(kRetryScheduleMs) && !ends_at_once(reason)) {
    const std::uint64_t wait_ms = kRetryScheduleMs[attempt];
    SessionManager::on_reconnecting(io, id, attempt, wait_ms, reason);
    LOG_INFO("{} [{}] will retry attempt:{} wait_ms:{}", kTag, sid, attempt, wait_ms);
    // True means that the full wait passed. False means the signal fired during it, which is
    // reported as a stop by the user and not as an error.
    if (core.clock().sleep_for(rx.changed(), std::chrono::milliseconds(wait_ms))) return {Next::Retry, attempt + 1};
    LOG_INFO("{} [{}] cancelled during backoff orphaned:{} user_stopped:{}", kTag, sid, rx.orphaned(), rx.value());
    SessionManager::on_disconnected(io, id, std::string(session_text::kUserStopped));
    return {Next::Stop, attempt};
  }
  LOG_WARN("{} [{}] max retries reached attempt:{}", kTag, sid, attempt);
  SessionManager::on_error(io, id, attempt, reason);
  // Port forwards are stopped only if this life cycle still owned the id; after a restart they may
  // belong to the newer session.
  if (SessionManager::clear_own_entry(core.registry, id, instance))
    stop_forwards_after(core, id, "giving up reconnect");
  return {Next::Stop, attempt};
}

}  // namespace

// Body of one session from first connect to final end. Each pass of the loop is one try, and
// leaving the loop leads to the common cleanup at the bottom. The disconnects pass the owner
// token.
void run_lifecycle(std::shared_ptr<SessionManager::Core> core, SessionIo io, std::string id, std::uint64_t instance,
                   SessionConfig config, CancelSignal::Receiver rx) {
  const auto sid = log_sid(id);
  auto& ssh = *core->ssh;
  std::uint32_t attempt = 0;
  const bool is_mesh = config.socks5_proxy.has_value();
  bool connected_once = false;
  bool gave_up_unconnected = false;
  const SshConnectParams params = config.connect_params();
  // What this life cycle connects carries its token: its own late disconnects (it may end after
  // a restart under the same id has connected) reach only its own connection.
  const std::uint64_t owner = ssh.new_owner();
  LOG_INFO("{} [{}] lifecycle started host:{}:{} instance:{}", kTag, sid, config.host, config.port, instance);

  // After a failed try: the next attempt, or the end of the life cycle.
  auto after_failure = [&](const std::string& reason) -> bool {
    auto d = handle_failure(*core, io, id, instance, attempt, reason, rx);
    if (d.next == Next::Retry) {
      attempt = d.attempt;
      return true;
    }
    // Set only when the whole schedule was used up without a single connection. A failure that
    // ends at once on an earlier attempt does not count here.
    if (!connected_once && attempt >= std::size(kRetryScheduleMs)) gave_up_unconnected = true;
    return false;
  };

  while (true) {
    if (rx.value()) {
      LOG_INFO("{} [{}] cancelled before connect", kTag, sid);
      break;
    }
    SessionManager::on_connecting(io, id, attempt, session_text::kPhaseTcp);
    LOG_INFO("{} [{}] connecting host:{}:{} attempt:{}", kTag, sid, config.host, config.port, attempt);
    // Receives the stop token, so a stop can interrupt a slow connect.
    auto connected = ssh.connect(id, params, config.keepalive_interval, rx.changed(), owner);
    if (rx.changed().stop_requested()) {  // a pending stop wins over the outcome
      ssh.disconnect(id, owner);
      break;
    }
    if (!connected) {
      LOG_WARN("{} [{}] connect failed attempt:{} error:{}", kTag, sid, attempt, connected.error().message);
      if (after_failure(connected.error().message)) continue;
      break;
    }

    SessionManager::on_connecting(io, id, attempt, session_text::kPhaseShell);
    LOG_INFO("{} [{}] opening shell attempt:{}", kTag, sid, attempt);
    // Each try gets its own queue, so a late exit report from an earlier shell cannot end the new
    // one.
    auto reasons = std::make_shared<ReasonQueue>();
    auto closer = std::make_shared<QueueCloser>(reasons);
    SshShellHooks hooks;
    auto connected_notice = std::make_shared<ConnectedNotice>();
    hooks.on_ready = session_readiness_action(core, attempt, id, config, io, connected_notice);
    // The hook carries the closer. When the hook is destroyed without having been called, the
    // queue closes and the wait for the loss still ends.
    hooks.on_exit = [reasons, closer](const std::string& reason) { reasons->push(reason); };
    // Drops the local reference, leaving the hook's as the last. If it were kept, the closer would
    // live as long as this pass, and a hook that vanished uncalled would leave the wait below
    // hanging.
    closer.reset();
    auto job = std::make_shared<OpenJob>();
    {
      ShellTerminal terminal{io.out, io.flow};
      auto ssh_ref = core->ssh;
      // The task works on copies and shared pointers only, because the life cycle may leave on a
      // stop while the shell is still opening.
      executor().spawn([ssh_ref, job, id, cols = config.cols, rows = config.rows, terminal = std::move(terminal),
                        hooks = std::move(hooks), stop = rx.changed(), owner]() mutable {
        job->finish(ssh_ref->open_shell_notify(id, cols, rows, std::move(terminal), std::move(hooks), stop, owner));
      });
    }
    auto opened = job->wait(rx.changed());
    if (!opened) {
      // The opening task may still be running; closing the connection under this owner token ends
      // what this life cycle began.
      ssh.disconnect(id, owner);
      break;
    }
    if (!*opened) {
      LOG_WARN("{} [{}] open shell failed attempt:{} error:{}", kTag, sid, attempt, opened->error().message);
      // The connection itself is up at this point, so it has to be closed before the next try
      // makes a new one.
      ssh.disconnect(id, owner);
      if (after_failure(opened->error().message)) continue;
      break;
    }

    SessionManager::on_connected(io, id, attempt);
    // Set only after the connected event has gone out, so whatever holds the notice can rely on
    // that order.
    connected_notice->set();
    // A later loss starts again with the first wait of the schedule, however many tries this
    // connection took.
    attempt = 0;
    // Counted once per life cycle; reconnects do not report another ssh_connect.
    if (!connected_once) {
      connected_once = true;
      track(io, "ssh_connect", {{"is_mesh", is_mesh}});
    }

    // The life cycle rests here while the session is in use, until the shell reports its end or
    // the signal fires.
    auto lost = reasons->wait(rx.changed());
    if (!lost) {
      LOG_INFO("{} [{}] cancelled while connected orphaned:{} user_stopped:{}", kTag, sid, rx.orphaned(), rx.value());
      ssh.disconnect(id, owner);
      SessionManager::on_disconnected(io, id, std::string(session_text::kUserStopped));
      break;
    }
    LOG_INFO("{} [{}] disconnected reason:{}", kTag, sid, *lost);
    ssh.disconnect(id, owner);
    // A shell that ended on the remote side is final: the tab shows disconnected with that reason,
    // and no retry follows.
    if (is_remote_exit_reason(*lost)) {
      LOG_INFO("{} [{}] remote shell exited — skipping reconnect reason:{}", kTag, sid, *lost);
      SessionManager::on_disconnected(io, id, *lost);
      if (SessionManager::clear_own_entry(core->registry, id, instance)) stop_forwards_after(*core, id, "remote exit");
      break;
    }
    if (after_failure(*lost)) continue;
    break;
  }

  // Reached from every way out of the loop. Where the entry was already removed, by a stop or on
  // giving up, the call finds nothing of its own and does no harm.
  SessionManager::clear_own_entry(core->registry, id, instance);
  // At most one closing event is tracked: a disconnect if there ever was a connection, a failure
  // if the retries ran out, and none if the user stopped before the first connection.
  if (connected_once) {
    track(io, "ssh_disconnect", nlohmann::json::object());
  } else if (gave_up_unconnected) {
    track(io, "ssh_connect_failed", {{"is_mesh", is_mesh}});
  }
  LOG_INFO("{} [{}] lifecycle ended instance:{}", kTag, sid, instance);
}

}  // namespace kt
