// The remote credential bootstrap: fills the kvt placeholders of a session's bootstrap script
// with configuration minted for the signed-in account, when the user consented for the tmux
// session record, merging pi files with what the target already has. Never fails: whatever goes
// wrong, the placeholders become "{}" and a one-line notice says why. Stateless; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/agent/opencode_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "kt/result.hpp"

namespace kt {

class AuthService;
class DatabaseService;

inline constexpr std::string_view kKvtOpencodeToken = "__KESTERM_KVT_OPENCODE_CONFIG__";
inline constexpr std::string_view kKvtPiModelsToken = "__KESTERM_KVT_PI_MODELS__";
inline constexpr std::string_view kKvtPiSettingsToken = "__KESTERM_KVT_PI_SETTINGS__";
inline constexpr std::string_view kNoticeConsentOff =
    "Kestrune authorization is off for this session - skipping credential refresh";
inline constexpr std::string_view kNoticeOpencodeUnavailable =
    "Kestrune credentials unavailable - opencode starts without them (sign in and reconnect to fix)";
inline constexpr std::string_view kNoticePiUnavailable =
    "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)";

struct ResolvedBootstrap {
  std::string script;
  std::optional<std::string> notice;
  std::vector<std::string> secrets;  // what was spliced in, for redacting logged output
};

// The most a pi file (models.json, settings.json) may hold, on the target or on this machine:
// past it the file counts as unreadable.
inline constexpr std::size_t kMaxPiFileBytes = 524288;

// Where the target's existing pi files are read.
struct PiConfigSource {
  // Runs a read script on the target (interpreter fed on stdin, 524288-byte cap, 15 s).
  using RemoteRun = std::function<Result<ScriptCapture>(const std::string& script)>;
  bool local = true;
  bool windows = false;
  RemoteRun run;  // SSH road only
  static PiConfigSource local_home() { return {}; }
  static PiConfigSource ssh(bool windows, RemoteRun run) { return {false, windows, std::move(run)}; }
};

namespace kvt_bootstrap {

std::optional<RemoteKvtAgent> kvt_consent_agent_in_row(const std::string& setting, const std::string& record_id,
                                                       const std::string& host_id);
// Outcome: the configuration text, or a failure text.
ResolvedBootstrap substitute_kvt_config(std::string script, bool authorized,
                                        const std::expected<std::string, std::string>& outcome);
ResolvedBootstrap substitute_kvt_pi_config(std::string script, bool authorized,
                                           const std::optional<std::pair<std::string, std::string>>& files);
std::string blank_other_kind(std::string script, bool pi);
std::pair<std::string, std::string> pi_read_scripts(bool windows);
std::expected<std::optional<std::string>, std::string> read_local_pi_file(const std::filesystem::path& home,
                                                                          const std::string& rel);
std::expected<std::optional<std::string>, std::string> ssh_read_pi_file(const PiConfigSource::RemoteRun& run,
                                                                        const std::string& script);
std::expected<std::pair<std::optional<nlohmann::json>, std::optional<nlohmann::json>>, std::string>
read_existing_pi_config(const PiConfigSource& source);
// The first eight characters (never half of one).
std::string short_id(const std::string& session_id);

}  // namespace kvt_bootstrap

class KvtBootstrap {
 public:
  KvtBootstrap(std::shared_ptr<AuthService> auth, std::shared_ptr<DatabaseService> db,
               std::shared_ptr<OpencodeService> opencode)
      : auth_(std::move(auth)), db_(std::move(db)), opencode_(std::move(opencode)) {}

  ResolvedBootstrap resolve_kvt_config_placeholder(std::string script, const PiConfigSource& source,
                                                   const std::string& session_id,
                                                   const std::optional<std::string>& record_id,
                                                   const std::optional<std::string>& host_id);

 private:
  using TokenSlot = std::expected<std::string, std::string>;
  bool remint_after_rejection(TokenSlot& slot, const std::string& sid);

  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<OpencodeService> opencode_;
};

}  // namespace kt
