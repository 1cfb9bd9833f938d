// SessionManager: the registry of SSH terminal life cycles, keyed by the page's session id. Each
// life cycle is one task on the executor that connects, opens the shell, watches it and, when
// it is lost, reconnects after 2, 5 and 10 s before giving up (a refused login or a changed host
// key ends it at once); it reports every step as the
// application-wide event "ssh_status". When a fresh shell is ready it runs the host's bootstrap
// script and types its startup command (session_readiness.cpp).
// Thread-safety: every method may be called from any thread. The registry lock is held for one
// map operation at a time, never across a wait or a call into another service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class AppTracker;

namespace session_text {
inline constexpr std::string_view kUserStopped = "user_stopped";
inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kHostKeyChanged = "HOST_KEY_CHANGED:";
// How the terminal dial words a refused login (ssh_service.cpp); such a failure is not retried.
inline constexpr std::string_view kKeyRefused = "Key auth failed: result=";
inline constexpr std::string_view kPasswordRefused = "Password auth failed: result=";
inline constexpr std::string_view kNoAuthMethod = "No authentication method provided";
inline constexpr std::string_view kPhaseTcp = "tcp_handshake";
inline constexpr std::string_view kPhaseShell = "open_shell";
}  // namespace session_text

// The waits between consecutive failed tries; the try after the last one is the final one.
inline constexpr std::uint64_t kRetryScheduleMs[] = {2000, 5000, 10000};
inline constexpr std::chrono::milliseconds kBootstrapScriptTimeout{240000};

// The arguments of ssh_session_start other than the session id.
struct SessionConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::uint16_t cols = 80, rows = 24;
  std::optional<std::uint32_t> keepalive_interval;
  std::optional<std::string> startup_command;
  std::optional<std::string> bootstrap_script;
  std::optional<std::string> bootstrap_record_id;
  std::optional<std::string> bootstrap_record_host_id;
  std::optional<std::string> socks5_proxy;
  std::optional<std::string> host_key_identity;
  std::optional<std::string> host_os;

  SshConnectParams connect_params() const;
};

// The payload of "ssh_status".
struct SshStatusPayload {
  std::string session_id;
  std::string status;
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint64_t> next_retry_ms;
  std::optional<std::string> reason;
  std::optional<std::string> phase;

  // {"sessionId","status","attempt","nextRetryMs","reason","phase"} in that order, absent as null.
  nlohmann::ordered_json to_json() const;
};

// Where a life cycle reports: the status events and terminal messages (through out.sink), the
// flow registry its shell's reader gates on, and the tracker cell (empty: nothing is tracked).
struct SessionIo {
  TerminalSender out;
  std::shared_ptr<TerminalFlow> flow;
  std::shared_ptr<OnceSlot<AppTracker>> tracker;
};

// The SSH road also hands over the host's OS text (it picks the interpreter of the target).
using SshBootstrapResolver = std::function<ResolvedScript(
    const std::string& session_id, const std::string& script, const std::optional<std::string>& record_id,
    const std::optional<std::string>& record_host_id, const std::optional<std::string>& host_os)>;

struct SessionManagerOptions {
  std::shared_ptr<Clock> clock;  // back-off waits and the Windows pause; the process clock when null
  // Whether command bodies may run now (the account's coverage policy and the vault): ok,
  // "COMMAND_BODY_UNAVAILABLE", or the policy reader's own error text. Empty: always ok.
  std::function<Status()> command_bodies_readable;
  // PortForwardService::stop_forwards_for_session; the number stopped. Empty: none to stop.
  std::function<std::size_t(const std::string&)> stop_forwards_for_session;
  SshBootstrapResolver resolver;  // the agent's placeholder resolution; empty: the script as given
  std::chrono::milliseconds bootstrap_timeout = kBootstrapScriptTimeout;
};

// A single-value broadcast cell that only goes from false to true; the sending end lives in
// the registry, the receiving end in the life cycle. Dropping the sender orphans the signal.
class CancelSignal {
 public:
  struct State;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();
    // Fails with "channel closed" when the receiver is gone (the value stays as it was).
    Status set();

   private:
    void release();
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver();
    bool value() const;
    bool orphaned() const;
    // Requested once the value was set or the sender dropped.
    std::stop_token changed() const;

   private:
    std::shared_ptr<State> s_;
  };
  static std::pair<Sender, Receiver> make();
};

class SessionManager {
 public:
  struct ManagedSession {
    CancelSignal::Sender cancel;
    std::uint64_t instance = 0;
  };
  struct Registry {
    std::shared_mutex mu;
    std::map<std::string, ManagedSession, std::less<>> sessions;
  };

  explicit SessionManager(std::shared_ptr<SshService> ssh, SessionManagerOptions options = {});
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Ends an earlier life cycle of the id and starts a new one; returns once its task runs.
  // Refuses sealed or unreadable command bodies without touching a running life cycle.
  Status start(const SessionIo& io, const std::string& session_id, SessionConfig config);
  // Ends the id's life cycle, if any, and closes the id's SSH connection.
  void stop(const std::string& session_id);
  // Signals every life cycle to stop (each closes its own connection); the number taken out.
  std::size_t cancel_all();

  static bool clear_own_entry(Registry& registry, const std::string& session_id, std::uint64_t instance);
  bool has_entry(const std::string& session_id) const;

  // One dim note line in the session's terminal, outside the framing and budget.
  static void emit_terminal_note(const TerminalSender& out, const std::string& session_id, std::string_view note);
  // The runner of a host's bootstrap script over the live session (notes, interpreter, framing).
  void exec_bootstrap_script(const SessionIo& io, const std::string& session_id, const std::string& script,
                             const std::optional<std::string>& record_id,
                             const std::optional<std::string>& record_host_id,
                             const std::optional<std::string>& host_os) const;

  // The readiness action of a fresh shell, or nothing when the host has neither a startup
  // command nor a bootstrap script. Runs on the shell reader's thread; returns at once.
  std::function<void()> on_session_ready(std::uint32_t attempt, const std::string& session_id,
                                         const SessionConfig& config, const SessionIo& io) const;

  // The status events (each logs one line first).
  static void emit_status(const SessionIo& io, SshStatusPayload payload);
  static void on_connecting(const SessionIo& io, const std::string& id, std::uint32_t attempt, std::string_view phase);
  static void on_connected(const SessionIo& io, const std::string& id, std::uint32_t attempt);
  static void on_reconnecting(const SessionIo& io, const std::string& id, std::uint32_t attempt, std::uint64_t wait_ms,
                              const std::string& reason);
  static void on_disconnected(const SessionIo& io, const std::string& id, const std::string& reason);
  static void on_error(const SessionIo& io, const std::string& id, std::uint32_t attempt, const std::string& reason);

  // What life cycles and readiness tasks share with the manager (they may outlive a call).
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

namespace session_manager {
// "sh -s", or a PowerShell command line that runs its standard input for a Windows host.
std::string resolve_bootstrap_interpreter(const std::optional<std::string>& host_os);
bool is_windows_host(const std::optional<std::string>& host_os);
}  // namespace session_manager

}  // namespace kt
