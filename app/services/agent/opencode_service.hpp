// OpencodeService: the coding-agent launcher. It prepares an agent tab (runtime, per-tab
// configuration directory, environment, resume), removes a tab's directory again, and asks the
// agent's CLI `kvt` for the server configuration that remote agents get, with a per-user cache,
// a 15-second coalescing window and one background refresh at a time. Created once at start-up;
// every method is thread-safe and blocking (commands call it on executor workers).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/agent/agent_runtime.hpp"
#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class AuthService;
class AppPaths;
struct McpServerHandle;

inline constexpr std::string_view kOpencodeSchemaUrl = "https://opencode.ai/config.json";
inline constexpr std::size_t kConfigEnvMaxBytes = 16384;

struct KvtCredentials {
  std::string api_key;
  std::string base_url;
};

struct OpencodeTuiSpawn {
  std::string binary_path;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::vector<std::string> args;
};
// {"binaryPath","env","cwd","args"} in that order, compact.
std::string to_json_text(const OpencodeTuiSpawn& s);

struct OpencodeError {
  enum class Kind { Runtime, Io, HomeUnavailable };
  Kind kind = Kind::Io;
  std::string detail;
  std::string message() const;
  static OpencodeError io(std::string text) { return {Kind::Io, std::move(text)}; }
};
template <typename T>
using OpencodeResult = std::expected<T, OpencodeError>;

struct RevalidateStamp {
  std::optional<std::string> tolven_id;
  Clock::TimePoint at;
};

enum class RemoteKvtAgent { Opencode, Kescode, Pi };
std::string_view agent_name(RemoteKvtAgent a);

struct PiKvtBundle {
  nlohmann::json models;
  nlohmann::json settings;
};

struct OpencodeDeps {
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<AppPaths> paths;
  std::shared_ptr<OnceSlot<McpServerHandle>> mcp;
  agent::RuntimeLocation runtime;
  std::shared_ptr<Clock> clock;  // the coalescing window; the process clock when null
  std::chrono::seconds launch_run_limit{8};
  std::chrono::seconds refresh_run_limit{30};
  std::chrono::seconds pi_run_limit{8};
  std::chrono::milliseconds cleanup_pause{300};
};

// One plain path component: not empty, ".", ".." and without "/" or NUL.
bool is_safe_session_id(std::string_view id);

// ---- configuration and environment helpers ----
nlohmann::json build_final_config(const std::optional<nlohmann::json>& settings,
                                  const std::shared_ptr<McpServerHandle>& mcp, const std::string& session_id);
// Writes opencode.json (pretty, private) and returns the compact text; failures are logged.
std::string write_opencode_config(const std::filesystem::path& dir, const nlohmann::json& config,
                                  const std::string& session_id);
void insert_host_managed_env(std::map<std::string, std::string>& env);
void insert_kvt_identity_env(std::map<std::string, std::string>& env, const KvtCredentials& c);
std::string prepend_to_path(const std::optional<std::string>& existing, const std::string& dir);
nlohmann::json kescode_credentials(const std::string& token, const std::string& origin);
bool config_has_provider(const nlohmann::json& v);
bool should_revalidate(const std::optional<RevalidateStamp>& stamp, const std::optional<std::string>& tolven_id,
                       Clock::TimePoint now);
// The most a configuration file the kvt command line writes may hold (its provider blocks are a
// few KiB): a larger one is not read, and the log says so.
inline constexpr std::size_t kMaxKvtFileBytes = 1024 * 1024;
// A kvt-written JSON file: nothing when it is missing, unreadable, too large or invalid.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& p);
nlohmann::json shape_remote_kvt_config(nlohmann::json config, RemoteKvtAgent agent);
nlohmann::json merge_pi_models_config(const std::optional<nlohmann::json>& existing, const nlohmann::json& generated);
nlohmann::json merge_pi_settings_config(const std::optional<nlohmann::json>& existing, const nlohmann::json& generated);
// Compact single-line JSON; invalid UTF-8 replaced rather than thrown on.
std::string compact(const nlohmann::json& v);

// The newest top-level, non-archived agent session recorded for the directory, read from the
// agent's own database (XDG_DATA_HOME, else HOME/.local/share; "kescode" before "opencode").
std::optional<std::string> resolve_workspace_session_id(const std::string& dir);
std::filesystem::path wal_sibling(const std::filesystem::path& p);

class OpencodeService : public std::enable_shared_from_this<OpencodeService> {
 public:
  explicit OpencodeService(OpencodeDeps deps);
  ~OpencodeService();
  OpencodeService(const OpencodeService&) = delete;
  OpencodeService& operator=(const OpencodeService&) = delete;

  // The tab's launch description; the caller holds the account's session work around it.
  OpencodeResult<OpencodeTuiSpawn> prepare_tui(const std::string& session_id,
                                               const std::optional<std::string>& workspace_path,
                                               const std::optional<std::string>& workspace_settings_json, bool resume);
  OpencodeResult<void> cleanup_session(const std::string& session_id);

  agent::RuntimeResult prepare_runtime() const;
  std::optional<std::filesystem::path> per_user_dir() const;
  OpencodeResult<std::filesystem::path> per_session_config_dir(const std::string& session_id) const;
  std::optional<std::filesystem::path> kvt_cli_config_path() const;

  // ---- the kvt CLI ----
  std::optional<nlohmann::json> generate_config_via_kvt(const std::filesystem::path& kvt,
                                                        const std::filesystem::path& out, const std::string& session_id,
                                                        std::chrono::seconds limit, const KvtCredentials& creds);
  std::optional<nlohmann::json> resolve_server_config(const std::optional<std::filesystem::path>& kvt,
                                                      const KvtCredentials& creds, const std::string& session_id,
                                                      const std::optional<std::string>& tolven_id);
  void spawn_config_refresh(std::filesystem::path kvt, KvtCredentials creds, std::optional<std::string> tolven_id);
  void cache_server_config(const nlohmann::json& config, const std::string& session_id) const;
  std::optional<nlohmann::json> load_cached_server_config(const KvtCredentials& creds,
                                                          const std::string& session_id) const;

  // ---- remote payloads ----
  std::optional<std::string> remote_kvt_payload(const std::string& api_key, const std::string& base_url,
                                                RemoteKvtAgent agent, const std::string& session_id);
  std::optional<PiKvtBundle> remote_kvt_pi_bundle(const std::string& api_key, const std::string& base_url,
                                                  const std::string& session_id);

  bool refresh_in_flight() const { return refresh_in_flight_->load(); }
  // Tests and exit: waits until no background refresh runs.
  bool wait_refresh_idle(std::chrono::milliseconds limit) const;

 private:
  struct RunOutcome;
  RunOutcome run_kvt(const std::filesystem::path& kvt, const std::vector<std::string>& args,
                     const KvtCredentials& creds, std::chrono::seconds limit) const;
  void drop_kvt_token_if_rejected(const KvtCredentials& creds, const std::string& err,
                                  const std::string& session_id) const;
  bool same_account(const std::optional<std::string>& tolven_id) const;
  std::optional<std::filesystem::path> kvt_path();
  static bool file_safe_session(const std::string& session_id);
  Clock& clock() const;

  OpencodeDeps deps_;
  std::shared_ptr<std::atomic<bool>> refresh_in_flight_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex revalidate_mu_;
  std::optional<RevalidateStamp> revalidate_;
};

}  // namespace kt
