/*
 * Fills the configuration tokens in a bootstrap script with JSON built around a minted kvt key,
 * provided the saved session row consents. The resolver checks for tokens, reads consent, obtains
 * a key, and requests either a single payload or a pair of Pi files, which it merges with the
 * files already on the target. A rejected key is renewed once and the request repeated. Whenever a
 * step fails, the tokens become "{}" and a notice is returned instead. Tokens of the kind not in
 * use are blanked on each of these paths, and the values that went in are returned as secrets
 * beside the script.
 */
#include "app/services/agent/kvt_bootstrap.hpp"

#include <fstream>

#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/utf8.hpp"
#include "kt/whole_file.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace kvt_bootstrap {
namespace {

using Json = nlohmann::json;

// Only a JSON true counts. A missing key, the string "true" or the number 1 all read as false, so
// consent is never inferred from a loosely typed row.
bool is_true(const Json& row, const char* key) {
  return row.contains(key) && row[key].is_boolean() && row[key].get<bool>();
}
// The checks run in this order because indexing a const object with a missing key is undefined,
// and get_ref throws on a value that is not a string.
bool string_eq(const Json& row, const char* key, const std::string& want) {
  return row.contains(key) && row[key].is_string() && row[key].get_ref<const std::string&>() == want;
}

// The search resumes after the inserted value, so a value that itself contains the token is not
// expanded again and the loop ends.
std::string replace_all(std::string s, std::string_view token, std::string_view value) {
  std::size_t at = 0;
  while ((at = s.find(token, at)) != std::string::npos) {
    s.replace(at, token.size(), value);
    at += value.size();
  }
  return s;
}

// A value goes only where the token stands alone on its line (inside the here-document the
// interface writes); anywhere else the token becomes the neutral "{}", so minted JSON never
// lands in a place where the shell would interpret it.
std::string splice(const std::string& script, std::string_view token, const std::string& value) {
  // Here the value equals the neutral text, so where a token stands makes no difference and the
  // line scan can be skipped.
  if (value == "{}") return replace_all(script, token, value);
  std::string out;
  out.reserve(script.size() + value.size());
  std::size_t start = 0;
  // With <=, a script ending in a newline gets one final pass over an empty line, which keeps that
  // newline: "a\n" comes out as "a\n" again.
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = script.size();
    std::string line = script.substr(start, end - start);
    std::string_view body = line;
    // Only the view used for the comparison loses the carriage return. The line keeps it, so CRLF
    // scripts retain their line ends.
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    // A line holding just the token, indented or not, takes the value, while "echo " followed by
    // the token becomes "echo {}".
    if (utf8::trim(body) == token) {
      line = replace_all(line, token, value);
    } else {
      line = replace_all(line, token, "{}");
    }
    out += line;
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Exit status 3 is reserved for a file that does not exist, so it can be told apart from a cat
// that failed on an existing one. ssh_read_pi_file relies on this number, as it does for the
// Windows script.
constexpr const char* kPosixModels = R"(f="$HOME/.pi/agent/models.json"; [ -e "$f" ] || exit 3; cat "$f" 2>/dev/null)";
constexpr const char* kPosixSettings =
    R"(f="$HOME/.pi/agent/settings.json"; [ -e "$f" ] || exit 3; cat "$f" 2>/dev/null)";
// Copies the raw bytes to standard output, so PowerShell's own text decoding and output encoding
// cannot alter the JSON. A failed read exits with 1, which counts as an error and not as an absent
// file.
constexpr const char* kWinModels =
    "$f = Join-Path $env:USERPROFILE '.pi\\agent\\models.json'\n"
    "if (-not (Test-Path -LiteralPath $f)) { exit 3 }\n"
    "try { $b = [IO.File]::ReadAllBytes($f); $o = [Console]::OpenStandardOutput(); $o.Write($b, 0, $b.Length); "
    "$o.Flush(); exit 0 } catch { exit 1 }\n";

}  // namespace

// Returns the agent whose key delivery the matching row allows, or nothing when the setting is
// unparsable or not an array. The row must have kvt_auth set and launch_claude not set. The flags
// are tried in a fixed order: a row with both launch_kescode and launch_codex gives Kescode, but
// one with launch_codex and launch_pi gives nothing. A row that is passed over does not end the
// search, so a later row with the same ids can still match.
std::optional<RemoteKvtAgent> kvt_consent_agent_in_row(const std::string& setting, const std::string& record_id,
                                                       const std::string& host_id) {
  auto rows = json::parse(setting, {.refuse_duplicates = false});
  if (!rows || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows) {
    if (!row.is_object() || !string_eq(row, "id", record_id) || !string_eq(row, "host_id", host_id)) continue;
    if (is_true(row, "launch_claude") || !is_true(row, "kvt_auth")) continue;
    if (is_true(row, "launch_opencode")) return RemoteKvtAgent::Opencode;
    if (is_true(row, "launch_kescode")) return RemoteKvtAgent::Kescode;
    if (is_true(row, "launch_codex")) continue;
    if (is_true(row, "launch_pi")) return RemoteKvtAgent::Pi;
  }
  return std::nullopt;
}

// Consent is tested first, so without it the outcome is never looked at. The error text inside a
// failed outcome is dropped here: the user gets a fixed notice, and the detail reaches only the
// caller's log. Only a real value goes through splice, because only that must be kept off
// shell-interpreted lines.
ResolvedBootstrap substitute_kvt_config(std::string script, bool authorized,
                                        const std::expected<std::string, std::string>& outcome) {
  if (!authorized) return {replace_all(std::move(script), kKvtOpencodeToken, "{}"), std::string(kNoticeConsentOff), {}};
  if (outcome) return {splice(script, kKvtOpencodeToken, *outcome), std::nullopt, {*outcome}};
  return {replace_all(std::move(script), kKvtOpencodeToken, "{}"), std::string(kNoticeOpencodeUnavailable), {}};
}

// The two files go in together or not at all; without the pair, both tokens are blanked so the
// script never carries one half of the configuration.
ResolvedBootstrap substitute_kvt_pi_config(std::string script, bool authorized,
                                           const std::optional<std::pair<std::string, std::string>>& files) {
  auto blank = [](std::string s) {
    return replace_all(replace_all(std::move(s), kKvtPiModelsToken, "{}"), kKvtPiSettingsToken, "{}");
  };
  if (!authorized) return {blank(std::move(script)), std::string(kNoticeConsentOff), {}};
  if (!files) return {blank(std::move(script)), std::string(kNoticePiUnavailable), {}};
  auto s = splice(script, kKvtPiModelsToken, files->first);
  s = splice(s, kKvtPiSettingsToken, files->second);
  return {std::move(s), std::nullopt, {files->first, files->second}};
}

// The flag names the kind that was just substituted, and the tokens of the other kind are blanked.
// A script may carry both kinds while a session has one agent, and a leftover token would reach
// the shell as literal text.
std::string blank_other_kind(std::string script, bool pi) {
  if (pi) return replace_all(std::move(script), kKvtOpencodeToken, "{}");
  return replace_all(replace_all(std::move(script), kKvtPiModelsToken, "{}"), kKvtPiSettingsToken, "{}");
}

std::pair<std::string, std::string> pi_read_scripts(bool windows) {
  if (!windows) return {kPosixModels, kPosixSettings};
  std::string models = kWinModels;
  // The Windows settings script is the models script with the file name swapped, so the exit codes
  // and byte handling of the two cannot drift apart.
  return {models, replace_all(models, "models.json", "settings.json")};
}

// The nested result separates three cases: an error, an empty optional for an absent or blank
// file, and the text. An oversized, unreadable or non-UTF-8 file is an error, so it is never
// mistaken for a user who has no configuration.
std::expected<std::optional<std::string>, std::string> read_local_pi_file(const std::filesystem::path& home,
                                                                          const std::string& rel) {
  auto read = read_whole_file(home / rel, kMaxPiFileBytes);
  if (!read && read.error().code == "EFBIG")
    return std::unexpected(fmt::format("read {} failed: the file is larger than {} bytes", rel, kMaxPiFileBytes));
  if (!read) return std::unexpected(fmt::format("read {} failed: {}", rel, read.error().message));
  if (!*read) return std::optional<std::string>{};
  std::string text = std::move(**read);
  if (!utf8::is_valid(text))
    return std::unexpected(fmt::format("read {} failed: stream did not contain valid UTF-8", rel));
  if (utf8::is_blank(text)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

// Status 0 gives the output, 3 means the file is absent, and anything else is an error: a cat that
// fails with 1 yields "read exit_status:Some(1)". Unlike the local reader, this one converts the
// output with from_lossy and does not refuse invalid UTF-8.
std::expected<std::optional<std::string>, std::string> ssh_read_pi_file(const PiConfigSource::RemoteRun& run,
                                                                        const std::string& script) {
  if (!run) return std::unexpected(std::string("no remote session"));
  auto r = run(script);
  if (!r) return std::unexpected(r.error().message);
  if (r->exit_status == 0) {
    std::string text = utf8::from_lossy(r->output);
    if (utf8::is_blank(text)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
  }
  if (r->exit_status == 3) return std::optional<std::string>{};
  return std::unexpected(fmt::format("read exit_status:Some({})", r->exit_status));
}

// Both files must be read and parsed for the pair to be returned; one failure fails the whole
// call. An empty slot means the file was absent or blank, which the merge functions receive as
// "nothing there yet".
std::expected<std::pair<std::optional<Json>, std::optional<Json>>, std::string> read_existing_pi_config(
    const PiConfigSource& source) {
  std::optional<std::string> models, settings;
  if (source.local) {
    const char* home = std::getenv("HOME");
    if (!home) return std::unexpected(std::string("HOME not set"));
    auto m = read_local_pi_file(home, ".pi/agent/models.json");
    if (!m) return std::unexpected(m.error());
    auto s = read_local_pi_file(home, ".pi/agent/settings.json");
    if (!s) return std::unexpected(s.error());
    models = std::move(*m);
    settings = std::move(*s);
  } else {
    const auto [ms, ss] = pi_read_scripts(source.windows);
    auto m = ssh_read_pi_file(source.run, ms);
    if (!m) return std::unexpected(m.error());
    auto s = ssh_read_pi_file(source.run, ss);
    if (!s) return std::unexpected(s.error());
    models = std::move(*m);
    settings = std::move(*s);
  }
  std::pair<std::optional<Json>, std::optional<Json>> out;
  // Pairs each text with its slot by pointer, so the parsed value lands directly in the result and
  // both files are held to the same limits.
  for (auto [text, slot] : {std::pair{&models, &out.first}, std::pair{&settings, &out.second}}) {
    if (!*text) continue;
    // The target's files are anyone's text: read within the strict reader's depth, so what is
    // merged, copied and written out below is never deeper than that.
    auto parsed = json::parse_within(**text, {.max_tree_bytes = json::small_reply_tree_limit(kMaxPiFileBytes)},
                                     {.refuse_duplicates = false});
    if (!parsed) return std::unexpected(fmt::format("existing pi config unparsable: {}", parsed.error().message));
    *slot = std::move(*parsed);
  }
  return out;
}

// Takes the first eight characters, not bytes, so a multi-byte sequence is never cut: eight
// two-byte letters give 16 bytes. An invalid byte counts as one character, and a shorter id is
// returned whole.
std::string short_id(const std::string& session_id) {
  std::size_t i = 0;
  for (int n = 0; n < 8 && i < session_id.size(); ++n) {
    std::size_t len = utf8::valid_sequence_length(session_id, i);
    i += len ? len : 1;
  }
  return session_id.substr(0, i);
}

}  // namespace kvt_bootstrap

using namespace kvt_bootstrap;

// True means the slot now holds a different key and the caller should repeat its request. If
// renewal fails, the slot is overwritten with the error, so callers must look at the slot again
// and not rely on their earlier check.
bool KvtBootstrap::remint_after_rejection(TokenSlot& slot, const std::string& sid) {
  if (!slot || !auth_ || !auth_->kvt_token_was_rejected(*slot)) return false;
  LOG_INFO("[KvtBootstrap] [{}] kvt key rejected, re-minting once", sid);
  auto fresh = auth_->ensure_kvt_token_or_request_login();
  if (!fresh) {
    slot = std::unexpected(fresh.error().message());
    return false;
  }
  // Getting the same key back means a repeated request would only be rejected again, so this
  // counts as no renewal.
  if (*fresh == *slot) return false;
  slot = *fresh;
  return true;
}

ResolvedBootstrap KvtBootstrap::resolve_kvt_config_placeholder(std::string script, const PiConfigSource& source,
                                                               const std::string& session_id,
                                                               const std::optional<std::string>& record_id,
                                                               const std::optional<std::string>& host_id) {
  const bool has_config = script.find(kKvtOpencodeToken) != std::string::npos;
  const bool has_pi =
      script.find(kKvtPiModelsToken) != std::string::npos || script.find(kKvtPiSettingsToken) != std::string::npos;
  // Leaves before the database or the account service is touched, so a script without tokens never
  // causes a key to be minted or a login to be requested.
  if (!has_config && !has_pi) return {std::move(script), std::nullopt, {}};

  // Stays empty when an id, the database, the setting or a matching row is missing. All of these
  // are treated as missing consent, and that is settled before any key is requested.
  std::optional<RemoteKvtAgent> agent;
  if (record_id && host_id && db_) {
    auto setting = db_->get_setting("tmux_sessions_v1");
    if (setting && *setting) agent = kvt_consent_agent_in_row(**setting, *record_id, *host_id);
  }
  const std::string sid = short_id(session_id);
  const std::string record = record_id.value_or("none");
  if (!agent) {
    LOG_INFO("[KvtBootstrap] [{}] kvt config delivery skipped reason:consent_absent record:{}", sid, record);
    // The failed outcome passed here is a filler: with authorized false it is never read, and the
    // notice says that consent is off.
    auto r = has_pi ? substitute_kvt_pi_config(std::move(script), false, std::nullopt)
                    : substitute_kvt_config(std::move(script), false, std::unexpected(std::string()));
    r.script = blank_other_kind(std::move(r.script), has_pi);
    return r;
  }

  // Starts out as an error, so a missing account service follows the same path as a failed login
  // further down.
  TokenSlot token = std::unexpected(std::string(kNotAuthenticated));
  if (auth_) {
    auto t = auth_->ensure_kvt_token_or_request_login();
    token = t ? TokenSlot(*t) : TokenSlot(std::unexpected(t.error().message()));
  }
  const std::string api_base = auth_ ? auth_->api_base() : std::string();

  // The agent in the consenting row picks the branch, not the tokens found in the script, so
  // tokens of the other kind may still be present and are blanked at the end.
  if (*agent == RemoteKvtAgent::Pi) {
    std::optional<PiKvtBundle> bundle;
    if (token) {
      bundle = opencode_->remote_kvt_pi_bundle(*token, api_base, sid);
    } else {
      LOG_WARN("[KvtBootstrap] [{}] kvt token unavailable for pi bootstrap error:{}", sid, token.error());
    }
    // A rejection can only show up once the key has been used, so this check has to follow the
    // first request. It runs once, which limits the work to two requests.
    if (remint_after_rejection(token, sid) && token) bundle = opencode_->remote_kvt_pi_bundle(*token, api_base, sid);
    std::optional<std::pair<std::string, std::string>> files;
    // The target's files are read only when there is a bundle to merge into them. If that read
    // fails, files stays empty and the tokens are blanked, so no configuration that ignores the
    // user's existing entries is substituted.
    if (!bundle) {
      LOG_WARN("[KvtBootstrap] [{}] kvt pi bundle unavailable for bootstrap record:{}", sid, record);
    } else if (auto existing = read_existing_pi_config(source); !existing) {
      LOG_WARN("[KvtBootstrap] [{}] kvt pi config read failed record:{} error:{}", sid, record, existing.error());
    } else {
      const auto models = merge_pi_models_config(existing->first, bundle->models);
      const auto settings = merge_pi_settings_config(existing->second, bundle->settings);
      LOG_INFO("[KvtBootstrap] [{}] kvt pi config substituted record:{}", sid, record);
      files = std::pair{compact(models), compact(settings)};
    }
    auto r = substitute_kvt_pi_config(std::move(script), true, files);
    r.script = blank_other_kind(std::move(r.script), true);
    // The bare key is listed on its own, even when no files were substituted, because the other
    // secrets are whole file texts and would not match the key by itself.
    if (token) r.secrets.push_back(*token);
    return r;
  }

  std::optional<std::string> payload;
  if (token) payload = opencode_->remote_kvt_payload(*token, api_base, *agent, sid);
  if (remint_after_rejection(token, sid) && token)
    payload = opencode_->remote_kvt_payload(*token, api_base, *agent, sid);
  // This initial error stands when there is a key but no payload. The missing key is tested first
  // below, so its own error is logged instead of the catalog one.
  std::expected<std::string, std::string> outcome = std::unexpected(std::string("catalog unavailable"));
  if (!token) {
    LOG_WARN("[KvtBootstrap] [{}] kvt token unavailable for bootstrap error:{}", sid, token.error());
    outcome = std::unexpected(token.error());
  } else if (!payload) {
    LOG_WARN("[KvtBootstrap] [{}] kvt catalog unavailable for bootstrap record:{}", sid, record);
  } else {
    LOG_INFO("[KvtBootstrap] [{}] kvt config substituted record:{} agent:{}", sid, record, agent_name(*agent));
    outcome = *payload;
  }
  // Consent is already established at this point, so a failure here yields the unavailable notice
  // and not the one for consent being off.
  auto r = substitute_kvt_config(std::move(script), true, outcome);
  r.script = blank_other_kind(std::move(r.script), false);
  if (token) r.secrets.push_back(*token);
  return r;
}

}  // namespace kt
