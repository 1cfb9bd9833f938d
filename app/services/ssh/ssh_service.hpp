// SshService: every outgoing SSH client connection the application keeps under a frontend
// session id. connect() dials (directly or through SOCKS5) within a time limit, checks the host
// key against the known-hosts store after key exchange and before authentication, authenticates
// by key or password, and parks the connection in `staging`. open_shell_notify() turns a staged
// connection into a live terminal session whose actor runs on the connection's owner thread;
// exec helpers and extra channels run beside it; disconnect()/disconnect_all() end them.
//
// Thread-safety: every method may be called from any thread except a connection's owner thread
// (the blocking ones wait for it). The registry maps are guarded by their own locks, held only
// for a lookup, insertion or removal, never across network waits and never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/services/ssh/ssh_service_channel.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "kt/result.hpp"
#include "kt/runtime/channel.hpp"

namespace kt {

class KnownHostsService;

namespace ssh_text {
inline constexpr const char* kKnownHostsUnavailable = "Known-hosts service unavailable";
// Error code of a script run whose channel ended without an exit status.
inline constexpr const char* kNoExitStatusCode = "NO_EXIT_STATUS";
inline constexpr const char* kNoAuthMethod = "No authentication method provided";
inline constexpr const char* kNoHome = "Cannot determine home directory";
inline constexpr const char* kCommandBodyUnavailable = "COMMAND_BODY_UNAVAILABLE";
inline constexpr const char* kStagingHandleTaken = "staging handle already taken";
inline constexpr const char* kQueueClosed = "channel closed";
inline constexpr const char* kSealedCredential = "Credentials are still locked in the vault; unlock the vault first";
}  // namespace ssh_text

// The parameters of one connection; camelCase JSON is also the VPN exit's "params" object.
struct SshConnectParams {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key_pem;  // PEM text or a key-file path, as given
  std::optional<std::string> passphrase;
  std::optional<std::string> socks5_proxy;  // "host:port"
  std::optional<std::string> host_key_identity;

  // Missing or null optional keys are absent, unknown keys are ignored.
  static Result<SshConnectParams> from_json(const nlohmann::json& v);
  bool operator==(const SshConnectParams&) const = default;
};

// A command to a live session's actor.
struct SessionCmd {
  enum class Kind { Write, Resize, Close };
  Kind kind = Kind::Write;
  std::string bytes;
  std::uint16_t cols = 0, rows = 0;
};

// How much output a script run keeps.
struct OutputLimit {
  enum class Mode { Tail, Cap };
  Mode mode = Mode::Tail;
  std::size_t max_bytes = 2048;
};

struct ScriptCapture {
  std::uint32_t exit_status = 0;
  std::string output;  // raw bytes
};
struct ScriptText {
  std::uint32_t exit_status = 0;
  std::string output;  // lossily decoded UTF-8
};

// Where a terminal session's output and life-cycle messages go.
struct ShellTerminal {
  TerminalSender sender;
  std::shared_ptr<TerminalFlow> flow;  // may be null: then nobody can pause the session
};

// Both run on the connection's owner thread and must return promptly (hand work elsewhere).
struct SshShellHooks {
  std::function<void()> on_ready;                          // once, at the first output
  std::function<void(const std::string& reason)> on_exit;  // once, last, with the end reason
};

// Time limits, replaceable by tests.
struct SshLimits {
  std::chrono::milliseconds connect{30000};       // dial + handshake + host key + auth
  std::chrono::milliseconds channel_open{15000};  // one channel open
  std::chrono::milliseconds oneshot{10000};       // exec_oneshot's wait for the command
  std::chrono::milliseconds initial_size_wait{300};
  std::chrono::milliseconds flow_pause_limit{10000};
  std::chrono::milliseconds keepalive_unit{1000};  // what one "second" of a keepalive interval is
};

// "remote exit status:<n>".
std::string remote_exit_reason(std::uint32_t code);
bool is_remote_exit_reason(std::string_view reason);
// Decodes a stream of terminal bytes without splitting characters: an incomplete sequence at the
// end waits in carry for the next chunk; invalid bytes become U+FFFD at once.
std::string decode_terminal_chunk(std::string& carry, std::string_view chunk);
// Appends one chunk under the limit; sets overflow when a Cap is exceeded.
void push_output(std::string& out, std::string_view chunk, const OutputLimit& limit, bool& overflow);

class HostKeyVerifier;
struct SessionBox;

// Where a dial stopped, so that each caller can word the failure its own way.
enum class DialStage {
  Proxy,      // the SOCKS5 proxy could not be reached or refused the CONNECT
  Handshake,  // TCP connect, key exchange or the host-key check
  KeyFile,    // detail: "'<path>': <cause>"
  KeyParse,
  KeyAuthError,
  KeyRefused,  // detail: the refusal rendering "Failure { remaining_methods: [...], ... }"
  PasswordAuthError,
  PasswordRefused,
  NoCredentials,
  Other,  // detail is the whole text
};
struct DialFailure {
  DialStage stage = DialStage::Other;
  std::string detail;
};

// Connects (directly or through params.socks5_proxy), runs the key exchange, has the host key
// checked by verifier, and authenticates with exactly one method (the key when one is given,
// else the password). The session is left non-blocking, ready for SshConnection::start.
std::expected<std::unique_ptr<SessionBox>, DialFailure> dial_authenticated(const std::string& log_id,
                                                                           const SshConnectParams& params,
                                                                           const HostKeyVerifier& verifier,
                                                                           const DialLimits& limits);
// The same over a TCP connection the caller has made itself (the VPN exit's own dial paths);
// configure may set further session options before the key exchange.
std::expected<std::unique_ptr<SessionBox>, DialFailure> handshake_authenticated(
    const std::string& log_id, UniqueFd fd, const SshConnectParams& params, const HostKeyVerifier& verifier,
    const DialLimits& limits, const std::function<void(ssh_session)>& configure = {});

// How a caller words each stage's failure: fmt texts over the named fields {proxy}, {host},
// {port} and {detail}.
struct DialTexts {
  const char* proxy;             // the SOCKS5 proxy could not be used
  const char* handshake_via;     // key exchange or host key, through the proxy
  const char* handshake_direct;  // TCP connect, key exchange or host key, without a proxy
  const char* key_file;          // detail: "'<path>': <cause>"
  const char* key_parse;
  const char* key_auth_error;
  const char* key_refused;
  const char* password_auth_error;
  const char* password_refused;
  const char* no_credentials;
};
std::string dial_failure_text(const DialTexts& texts, const SshConnectParams& params, const DialFailure& failure);

class KnownHostsService;

// The dial the terminal and SFTP connections share: the host-key verifier for the target
// ("Known-hosts service unavailable" without a service), the refusal of credentials still
// sealed by the vault, then dial_authenticated; a failure comes back in the caller's words.
Result<std::unique_ptr<SessionBox>> dial_checked(const std::string& log_id, const SshConnectParams& params,
                                                 KnownHostsService* known_hosts, const DialLimits& limits,
                                                 const DialTexts& texts);

class SshService {
 public:
  SshService();
  ~SshService();
  SshService(const SshService&) = delete;
  SshService& operator=(const SshService&) = delete;

  // Start-up: the one known-hosts service every connection checks keys with.
  SshService& with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts);
  void set_limits(const SshLimits& limits);
  SshLimits limits() const;

  // ---- connecting ----------------------------------------------------------------------------
  // Connects and stages the authenticated connection under session_id (replacing and releasing
  // an earlier staged one). keepalive: seconds, absent or 0 for none. Gives up after
  // limits().connect or when stop is requested; nothing is staged on failure.
  // owner: the caller's token from new_owner() (0: none), which the staged connection and the
  // session opened on it carry, so that the caller's later disconnect(id, owner) ends only them.
  Status connect(const std::string& session_id, const SshConnectParams& params,
                 std::optional<std::uint32_t> keepalive_secs = std::nullopt, std::stop_token stop = {},
                 std::uint64_t owner = 0);
  // The parameters of a live (first) or staged session, secrets included.
  std::optional<SshConnectParams> get_connect_params(const std::string& session_id) const;

  // ---- terminal sessions ---------------------------------------------------------------------
  // A stop requested before the session is registered abandons the opening ("cancelled"); after
  // that, the caller's disconnect() ends the session.
  // With an owner, only a connection that owner staged is taken.
  Status open_shell_notify(const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                           ShellTerminal terminal, SshShellHooks hooks = {}, std::stop_token stop = {},
                           std::uint64_t staged_by = 0);
  void set_initial_size(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> read_initial_size(const std::string& session_id) const;
  Status write(const std::string& session_id, std::string bytes);
  Status resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);

  // ---- exec helpers and extra channels -------------------------------------------------------
  Result<std::shared_ptr<SshChannel>> open_session_channel(const std::string& session_id);
  Result<std::shared_ptr<SshChannel>> open_direct_tcpip_channel(const std::string& session_id, const std::string& host,
                                                                std::uint32_t port, const std::string& originator,
                                                                std::uint32_t originator_port);
  Result<std::uint32_t> exec_oneshot(const std::string& session_id, const std::string& command);
  Result<std::uint32_t> exec_oneshot_staging(const std::string& session_id, const std::string& command);
  Result<ScriptCapture> exec_script_capture(const std::string& session_id, const std::string& command,
                                            const std::string& script, OutputLimit limit,
                                            std::chrono::milliseconds time_limit,
                                            const std::function<void(std::string_view)>& on_output = {});
  Result<ScriptText> exec_script(const std::string& session_id, const std::string& command, const std::string& script,
                                 std::chrono::milliseconds time_limit,
                                 const std::function<void(std::string_view)>& on_output = {});
  Result<ScriptText> exec_script_staging(const std::string& session_id, const std::string& command,
                                         const std::string& script, std::chrono::milliseconds time_limit);
  // The live session's client handle, for work on its owner thread (SFTP's own client).
  Result<std::shared_ptr<SshClient>> live_client(const std::string& session_id) const;

  // ---- teardown and queries ------------------------------------------------------------------
  void disconnect(const std::string& session_id);
  // Only the staged connection or session of that owner: a life cycle that is ending cannot
  // drop the one that replaced it under the same id.
  void disconnect(const std::string& session_id, std::uint64_t owner);
  std::uint64_t new_owner();
  std::size_t disconnect_all();
  void forget_session(const std::string& session_id);
  bool has_live_session(const std::string& session_id) const;
  std::size_t live_session_count() const;
  std::optional<std::size_t> try_live_session_count() const;

  // Internal records (public for the actor and tests in this subsystem).
  struct InitialSizeSlot;
  struct StagedHandle;
  struct SessionEntry;
  class CommandSender;

 private:
  struct SessionActor;
  friend struct SessionActor;

  std::shared_ptr<InitialSizeSlot> initial_size_slot(const std::string& session_id);
  void disconnect_matching(const std::string& session_id, std::optional<std::uint64_t> owner);
  Result<std::shared_ptr<SshClient>> live_handle(const std::string& session_id) const;
  Result<std::uint32_t> run_oneshot(const std::shared_ptr<SshChannel>& channel, const std::string& command,
                                    const char* op_name);
  Result<ScriptCapture> drive_script_channel(const std::shared_ptr<SshChannel>& channel, const std::string& command,
                                             const std::string& script, const OutputLimit& limit,
                                             std::chrono::milliseconds time_limit,
                                             const std::function<void(std::string_view)>& on_output);
  // Opens a channel on the staged connection, runs the job, then removes the staged entry.
  template <typename T>
  Result<T> with_staged_channel(const std::string& session_id,
                                const std::function<Result<T>(const std::shared_ptr<SshChannel>&)>& job);

  std::shared_ptr<KnownHostsService> known_hosts_;
  mutable std::mutex limits_mu_;
  SshLimits limits_;

  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace kt
