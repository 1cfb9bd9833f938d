// The pure parts of the launcher: the final agent configuration, the launch environment, the
// server-configuration shaping and merging, and the resume lookup in the agent's own store.
#include <sqlite3.h>

#include <fstream>

#include "app/services/agent/opencode_service.hpp"
#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_server.hpp"
#include "app/utils/private_file.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/utf8.hpp"
#include "kt/whole_file.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr const char* kTag = "[Opencode]";

// Keys that build_final_config leaves out when it copies the settings, so model and provider
// choices made there do not reach the agent's configuration.
constexpr std::string_view kReservedKeys[] = {"model",    "small_model",       "small_models",
                                              "provider", "enabled_providers", "disabled_providers"};

bool is_reserved(const std::string& key) {
  for (auto r : kReservedKeys)
    if (key == r) return true;
  return false;
}

// Picks the most recently updated session of a directory, skipping child sessions and archived
// ones. The directory is compared as exact text, so another spelling of the same path finds
// nothing.
constexpr const char* kRecentSessionSql =
    "SELECT id FROM session WHERE directory = ?1 AND parent_id IS NULL AND time_archived IS NULL "
    "ORDER BY time_updated DESC LIMIT 1";

// The query on one connection: the id, nothing for no row, an error for a failed open or query.
Result<std::optional<std::string>> recent_session_in(const fs::path& db, int flags, const std::string& dir) {
  // SQLite usually hands back a connection even when opening fails, so the error path closes it
  // too; closing a null one does nothing.
  sqlite3* conn = nullptr;
  const int rc = sqlite3_open_v2(db.c_str(), &conn, flags, nullptr);
  auto close = [&] { sqlite3_close_v2(conn); };
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied into a string before close() frees
    // it.
    std::string e = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    close();
    return fail(e);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, kRecentSessionSql, -1, &st, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg(conn);
    close();
    return fail(e);
  }
  sqlite3_bind_text(st, 1, dir.data(), static_cast<int>(dir.size()), SQLITE_TRANSIENT);
  const int step = sqlite3_step(st);
  Result<std::optional<std::string>> out = std::optional<std::string>{};
  if (step == SQLITE_ROW) {
    // The text belongs to the statement and dies with sqlite3_finalize, hence the copy into out. A
    // NULL id is treated like no row.
    const auto* text = sqlite3_column_text(st, 0);
    if (text) out = std::optional<std::string>(reinterpret_cast<const char*>(text));
  } else if (step != SQLITE_DONE) {
    out = fail(sqlite3_errmsg(conn));
  }
  sqlite3_finalize(st);
  close();
  return out;
}

// Fallback for a database that could not be queried in place: works on a throwaway copy and
// returns nothing on any failure. The query closes its connection before the directory is removed.
std::optional<std::string> from_copy(const fs::path& db, const std::string& dir) {
  std::error_code ec;
  char tmpl[] = "/tmp/kt-agent-resume-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const fs::path tmp(tmpl);
  std::optional<std::string> out;
  const fs::path copy = tmp / "opencode.db";
  if (fs::copy_file(db, copy, ec) && !ec) {
    const auto wal = wal_sibling(db);
    bool copied = true;
    // Recent commits may exist only in the write-ahead log. If that file is there but cannot be
    // copied, the lookup is given up, since the main file alone could name an outdated session.
    if (fs::is_regular_file(wal, ec)) copied = fs::copy_file(wal, wal_sibling(copy), ec) && !ec;
    if (copied) {
      // Opened for writing because SQLite has to rebuild the log's shared-memory index, which was
      // not copied.
      auto r = recent_session_in(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, dir);
      if (r && *r) out = **r;
    }
  }
  fs::remove_all(tmp, ec);
  return out;
}

}  // namespace

// Invalid UTF-8 becomes the replacement character; the default handler would throw instead.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Accepts an id that can serve as a single path component: "a/b" and ".." are refused, while "..a"
// passes.
bool is_safe_session_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string_view agent_name(RemoteKvtAgent a) {
  switch (a) {
    case RemoteKvtAgent::Opencode: return "Opencode";
    case RemoteKvtAgent::Kescode: return "Kescode";
    case RemoteKvtAgent::Pi: return "Pi";
  }
  return "Opencode";
}

std::string OpencodeError::message() const {
  switch (kind) {
    case Kind::Runtime: return "runtime resolution failed: " + detail;
    case Kind::Io: return "io: " + detail;
    case Kind::HomeUnavailable: return "home directory not available";
  }
  return detail;
}

// Uses the ordered JSON type so that the keys keep the order written here. The arguments go in
// unconverted, which is why the final dump still needs the replacing error handler.
std::string to_json_text(const OpencodeTuiSpawn& s) {
  nlohmann::ordered_json j;
  j["binaryPath"] = utf8::from_lossy(s.binary_path);
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.env) env[k] = utf8::from_lossy(v);
  j["env"] = std::move(env);
  j["cwd"] = utf8::from_lossy(s.cwd);
  j["args"] = s.args;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The settings are copied first and the terminal server is added last, so a "terminal" entry of
// their own is overwritten while their other mcp servers stay.
Json build_final_config(const std::optional<Json>& settings, const std::shared_ptr<McpServerHandle>& mcp,
                        const std::string& session_id) {
  if (!mcp) LOG_WARN("{} session_id:{} MCP handle not ready — config carries no mcp block", kTag, session_id);
  Json out = Json::object();
  out["$schema"] = std::string(kOpencodeSchemaUrl);
  if (settings && settings->is_object()) {
    for (const auto& [k, v] : settings->items())
      if (!is_reserved(k)) out[k] = v;
  }
  if (mcp) {
    // The server's token as it is now: a regeneration since start-up replaced the handle's copy.
    const std::string token = mcp->server ? mcp->server->token() : mcp->token;
    // A missing mcp value, or one that is not an object, is replaced by an empty object so that
    // the nested assignment below cannot throw.
    if (!out.contains("mcp") || !out["mcp"].is_object()) out["mcp"] = Json::object();
    out["mcp"]["terminal"] = Json{{"type", "remote"},  {"url", mcp->url},
                                  {"enabled", true},   {"headers", Json{{"Authorization", "Bearer " + token}}},
                                  {"timeout", 150000}, {"oauth", false}};
  }
  return out;
}

// Writes the indented form to disk and returns the compact one. A failed write is only logged, so
// the returned text is usable either way; a value that cannot be serialised, such as one with
// invalid UTF-8, becomes {} in both.
std::string write_opencode_config(const fs::path& dir, const Json& config, const std::string& session_id) {
  std::string text;
  try {
    text = config.dump();
  } catch (const std::exception& e) {
    LOG_WARN("{} session_id:{} serialise opencode.json failed: {}", kTag, session_id, e.what());
    text = "{}";
  }
  std::string pretty;
  try {
    pretty = config.dump(2);
  } catch (const std::exception&) {
    pretty = text;
  }
  if (auto w = private_file::write(dir / "opencode.json", pretty); !w) {
    LOG_WARN("{} session_id:{} write opencode.json failed: {}", kTag, session_id, w.error().message);
  } else {
    LOG_INFO("{} session_id:{} wrote opencode.json bytes:{}", kTag, session_id, pretty.size());
  }
  return text;
}

void insert_host_managed_env(std::map<std::string, std::string>& env) {
  env["OPENCODE_MANAGED_BY_HOST"] = "1";
  env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
}

void insert_kvt_identity_env(std::map<std::string, std::string>& env, const KvtCredentials& c) {
  env["KVT_API_KEY"] = c.api_key;
  env["KVT_BASE_URL"] = c.base_url;
}

std::string prepend_to_path(const std::optional<std::string>& existing, const std::string& dir) {
  // Joining with an empty value would give "/x:", and an empty PATH entry means the current
  // directory, so dir is returned alone.
  if (!existing || existing->empty()) return dir;
  return dir + ":" + *existing;
}

Json kescode_credentials(const std::string& token, const std::string& origin) {
  return Json{{"api_key", token}, {"base_url", origin}};
}

bool config_has_provider(const Json& v) {
  // The contains check must precede the lookups: on a const object, operator[] with a missing key
  // is undefined behaviour.
  return v.is_object() && v.contains("provider") && v["provider"].is_object() && !v["provider"].empty();
}

// True without a stamp or when the id has changed, otherwise by age. Seconds are truncated, so
// 14.9 s counts as 14 and is still fresh, while 15 s is stale. A clock that went backwards counts
// as no time passed.
bool should_revalidate(const std::optional<RevalidateStamp>& stamp, const std::optional<std::string>& tolven_id,
                       Clock::TimePoint now) {
  if (!stamp) return true;
  if (stamp->tolven_id != tolven_id) return true;
  const auto elapsed = now > stamp->at ? now - stamp->at : Clock::Duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 14;
}

// Every failure gives nullopt, and only the oversized file is logged here, so callers must report
// the other cases themselves.
std::optional<Json> read_json_file(const fs::path& p) {
  auto read = read_whole_file(p, kMaxKvtFileBytes);
  if (!read) {
    if (read.error().code == "EFBIG")
      LOG_WARN("{} {} is larger than {} bytes — not read", kTag, p.string(), kMaxKvtFileBytes);
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  const std::string& text = **read;
  if (!utf8::is_valid(text)) return std::nullopt;
  // Written by the kvt command line, or left by an older run: read within the strict reader's
  // depth, as everything merged and written out again must be.
  auto v = json::parse_within(text, {.max_tree_bytes = json::small_reply_tree_limit(kMaxKvtFileBytes)},
                              {.refuse_duplicates = false});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Reduces a generated configuration to what may be sent to the target. For Opencode,
// {"provider":P,"theme":1} becomes {"provider":P}; Kescode gets an empty object, and Pi's passes
// through unchanged.
Json shape_remote_kvt_config(Json config, RemoteKvtAgent agent) {
  switch (agent) {
    case RemoteKvtAgent::Opencode: {
      Json out = Json::object();
      if (config.is_object() && config.contains("provider")) out["provider"] = config["provider"];
      return out;
    }
    case RemoteKvtAgent::Kescode: return Json::object();
    case RemoteKvtAgent::Pi: return config;
  }
  return Json::object();
}

// Merges by provider name: a generated provider replaces an existing one of the same name as a
// whole, and the rest of the file is kept. The result has a providers object even when neither
// input does.
Json merge_pi_models_config(const std::optional<Json>& existing, const Json& generated) {
  Json out = existing && existing->is_object() ? *existing : Json::object();
  Json providers = out.contains("providers") && out["providers"].is_object() ? out["providers"] : Json::object();
  if (generated.is_object() && generated.contains("providers") && generated["providers"].is_object()) {
    for (const auto& [k, v] : generated["providers"].items()) providers[k] = v;
  }
  out["providers"] = std::move(providers);
  return out;
}

// A shallow merge in which generated keys win; a nested object under the same key is replaced, not
// combined.
Json merge_pi_settings_config(const std::optional<Json>& existing, const Json& generated) {
  Json out = existing && existing->is_object() ? *existing : Json::object();
  if (generated.is_object()) {
    for (const auto& [k, v] : generated.items()) out[k] = v;
  }
  return out;
}

// SQLite appends the suffix to the full file name, so opencode.db gives opencode.db-wal; replacing
// the extension would miss the file.
fs::path wal_sibling(const fs::path& p) {
  fs::path out = p;
  out += "-wal";
  return out;
}

// Looks in the kescode store before the opencode one and returns the first match, even if the
// other store holds a newer session.
std::optional<std::string> resolve_workspace_session_id(const std::string& dir) {
  fs::path data_home;
  if (const char* x = std::getenv("XDG_DATA_HOME")) {
    data_home = x;
  } else if (const char* h = std::getenv("HOME")) {
    data_home = fs::path(h) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  for (const char* agent : {"kescode", "opencode"}) {
    const fs::path db = data_home / agent / "opencode.db";
    std::error_code ec;
    if (!fs::exists(db, ec)) continue;
    auto r = recent_session_in(db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, dir);
    // A query that worked but found no row moves on to the next store; only a failed open or query
    // is worth the cost of copying the database.
    if (r) {
      if (*r) return **r;
      continue;
    }
    if (auto id = from_copy(db, dir)) return id;
  }
  return std::nullopt;
}

}  // namespace kt
