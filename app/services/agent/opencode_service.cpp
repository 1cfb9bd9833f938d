/*
 * Prepares the launch of an agent tab, deletes a tab's directory, and obtains provider
 * configuration for remote agents by running the `kvt` program. A launch collects runtime, working
 * directory, credentials and settings into one spawn description. Remote payloads pass through
 * resolve_server_config, which chooses between a fresh `kvt` run and the per-user cache under a
 * mutex and may hand a failed run to a background refresh. The account id is captured before slow
 * work and compared again afterwards, so that a result made for one account is not handed to
 * another.
 */
#include "app/services/agent/opencode_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "app/env/app_paths.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/agent/workspace_service.hpp"
#include "app/services/mcp/mcp_bridge.hpp"
#include "app/utils/private_file.hpp"
#include "app/utils/process.hpp"
#include "app/utils/uuid.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/os_error.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/utf8.hpp"
#include "kt/whole_file.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr const char* kTag = "[Opencode]";
constexpr int kCleanupAttempts = 10;
constexpr std::string_view kLlmProxyProvider = "kestrune-llm-proxy";
// Runs the CLI with a private file-creation mask; the arguments stay arguments ("$0" "$@").
constexpr const char* kUmaskTrampoline = "umask 077 && exec \"$0\" \"$@\"";

// Renders an exit code for the logs: 3 becomes "Some(3)", and a process ended by a signal, which
// has no code, becomes "None".
std::string optional_code(const std::optional<int>& c) { return c ? fmt::format("Some({})", *c) : std::string("None"); }

std::string lossy(const fs::path& p) { return utf8::from_lossy(p.native()); }

}  // namespace

// What one run_kvt call came to. The kind decides which fields mean anything: error goes with
// SpawnFailed, exit_code and err with Exited, and TimedOut fills in none of them.
struct OpencodeService::RunOutcome {
  enum class Kind { SpawnFailed, TimedOut, Exited };
  Kind kind = Kind::Exited;
  std::string error;             // the start failure
  std::optional<int> exit_code;  // none when a signal ended it
  std::string err;               // standard error
  // An empty exit_code never equals 0, so a run ended by a signal counts as failed without a test
  // of its own.
  bool success() const { return kind == Kind::Exited && exit_code == 0; }
};

OpencodeService::OpencodeService(OpencodeDeps deps) : deps_(std::move(deps)) {}
OpencodeService::~OpencodeService() = default;

Clock& OpencodeService::clock() const { return deps_.clock ? *deps_.clock : kt::clock(); }

agent::RuntimeResult OpencodeService::prepare_runtime() const { return agent::prepare_runtime(deps_.runtime); }

// Without a user id there is no folder. The server configuration cache, the CLI's own config path
// and the work files all hang on this, so each caller has to handle the empty result.
std::optional<fs::path> OpencodeService::per_user_dir() const {
  if (!deps_.paths || !deps_.paths->user_id()) return std::nullopt;
  return deps_.paths->user_dir();
}

OpencodeResult<fs::path> OpencodeService::per_session_config_dir(const std::string& session_id) const {
  // The id becomes the last part of a path that cleanup_session deletes recursively. With ".." the
  // path would mean the app data directory itself, so the check has to come before the path is
  // built.
  if (!is_safe_session_id(session_id))
    return std::unexpected(OpencodeError::io(
        fmt::format("session id is not a single path component: {:?}", utf8::from_lossy(session_id))));
  auto base = deps_.runtime.app_data_dir ? deps_.runtime.app_data_dir() : fail("app data directory unknown");
  if (!base) return std::unexpected(OpencodeError::io(base.error().message));
  return *base / "opencode-tabs" / session_id;
}

// Both the tab's environment and run_kvt point KVT_CONFIG here, so `kvt` started inside a tab and
// `kvt` started by this service share one file per user.
std::optional<fs::path> OpencodeService::kvt_cli_config_path() const {
  auto dir = per_user_dir();
  if (!dir) return std::nullopt;
  return *dir / "kvt-cli" / "config.json";
}

// Compares the present login with an id captured earlier. It is false without an auth service or
// when signed out, even if the captured id was empty too.
bool OpencodeService::same_account(const std::optional<std::string>& tolven_id) const {
  return deps_.auth && deps_.auth->is_authenticated() && deps_.auth->get_tolven_id() == tolven_id;
}

// ---- launch --------------------------------------------------------------------------------

OpencodeResult<OpencodeTuiSpawn> OpencodeService::prepare_tui(const std::string& session_id,
                                                              const std::optional<std::string>& workspace_path,
                                                              const std::optional<std::string>& settings_json,
                                                              bool resume) {
  // A bad id returns here, before any directory has been created.
  auto dir = TRY(per_session_config_dir(session_id));
  auto runtime = prepare_runtime();
  if (!runtime) return std::unexpected(OpencodeError{OpencodeError::Kind::Runtime, runtime.error().message()});
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(OpencodeError::io(os_error(ec.value())));

  fs::path cwd;
  // A given workspace path is taken as it is; only a missing one falls back to the default. Either
  // way the directory is created if needed, since the agent is to start in it.
  if (workspace_path) {
    cwd = *workspace_path;
  } else {
    auto def = default_workspace_path();
    if (!def) return std::unexpected(OpencodeError::io("default workspace path unavailable: " + def.error().message()));
    cwd = *def;
  }
  fs::create_directories(cwd, ec);
  if (ec) return std::unexpected(OpencodeError::io(os_error(ec.value())));

  std::optional<KvtCredentials> creds;
  if (deps_.auth) {
    // A missing token does not stop the launch. creds stays empty and the tab starts without the
    // identity variables set further down.
    auto token = deps_.auth->ensure_kvt_token_or_request_login();
    if (token) {
      creds = KvtCredentials{*token, deps_.auth->api_base()};
    } else {
      LOG_WARN("{} Identity unavailable session_id:{} error:{}", kTag, session_id, token.error().message());
    }
  }
  // Captured now so that the check below can tell whether the login changed while the settings
  // were being parsed.
  const auto tolven_id = deps_.auth ? deps_.auth->get_tolven_id() : std::nullopt;

  std::optional<Json> settings;
  // Blank text counts as no settings, and invalid JSON is logged and dropped, so bad workspace
  // settings cannot block a launch. Repeated keys are accepted here.
  if (settings_json && !utf8::is_blank(*settings_json)) {
    if (auto parsed = json::parse(*settings_json, {.refuse_duplicates = false}))
      settings = std::move(*parsed);
    else
      LOG_WARN("{} session_id:{} ignoring invalid workspace settings JSON: {}", kTag, session_id,
               parsed.error().message);
  }
  // The credentials belong to the login seen above. If that login is gone or is a different one
  // now, the tab still launches but must not carry them.
  if (creds && !same_account(tolven_id)) {
    LOG_WARN("{} Auth session changed during launch, dropping identity session_id:{}", kTag, session_id);
    creds.reset();
  }

  const auto config = build_final_config(settings, deps_.mcp ? deps_.mcp->get() : nullptr, session_id);
  // The file is written whatever the size of the text. The returned text serves only the
  // environment copy below.
  const std::string text = write_opencode_config(dir, config, session_id);

  OpencodeTuiSpawn spawn;
  spawn.binary_path = lossy(runtime->binary);
  spawn.cwd = lossy(cwd);
  auto& env = spawn.env;
  env["OPENCODE_CONFIG_DIR"] = lossy(dir);
  // The limit is inclusive: 16384 bytes still go into the variable, while 16385 leave only
  // OPENCODE_CONFIG_DIR to lead the agent to its configuration.
  if (text.size() <= kConfigEnvMaxBytes) {
    env["OPENCODE_CONFIG_CONTENT"] = text;
  } else {
    LOG_WARN("{} session_id:{} config too large for env bytes:{} max:{} — relying on config dir only", kTag, session_id,
             text.size(), kConfigEnvMaxBytes);
  }
  insert_host_managed_env(env);
  // Puts the directory of the runtime's `kvt` on the tab's PATH, so that commands run there can
  // find it by name. An inherited PATH that is not valid UTF-8 is treated as if it were unset.
  if (runtime->kvt && runtime->kvt->has_parent_path()) {
    const char* path = std::getenv("PATH");
    std::optional<std::string> existing;
    if (path && utf8::is_valid(path)) existing = path;
    env["PATH"] = prepend_to_path(existing, lossy(runtime->kvt->parent_path()));
  }
  // Tested after the account check above, so dropped credentials also leave out KVT_CONFIG and the
  // two OPENCODE_DISABLE switches.
  if (creds) {
    insert_kvt_identity_env(env, *creds);
    env["KVT_DISABLE_AUTO_UPDATE"] = "1";
    if (auto cfg = kvt_cli_config_path()) env["KVT_CONFIG"] = lossy(*cfg);
    env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
    env["OPENCODE_DISABLE_FILETIME_CHECK"] = "1";
  }
  LOG_INFO("{} prepare_tui session_id:{} binary:{} cwd:{} env_keys:{} kvt:{}", kTag, session_id, spawn.binary_path,
           spawn.cwd, env.size(), creds ? "yes" : "no");

  // Resuming is best effort: when no session is recorded for this directory, args stays empty and
  // the agent starts without one. The lookup uses the same text that is handed over as cwd.
  if (resume) {
    if (auto id = resolve_workspace_session_id(spawn.cwd)) {
      LOG_INFO("{} prepare_tui session_id:{} resume kescode_session:{}", kTag, session_id, *id);
      spawn.args = {"--session", *id};
    }
  }
  return spawn;
}

// Deletes the tab's directory with up to 10 tries. The pause comes only between tries, so with the
// default of 300 ms a directory that cannot be removed costs 9 pauses, about 2.7 seconds, on the
// calling thread. Calling it again for a directory already gone succeeds.
OpencodeResult<void> OpencodeService::cleanup_session(const std::string& session_id) {
  auto dir = TRY(per_session_config_dir(session_id));
  std::error_code last;
  for (int attempt = 1; attempt <= kCleanupAttempts; ++attempt) {
    std::error_code ec;
    // Only a folder that is not there is gone; one that cannot be looked at may still be.
    if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return {};
    // Skipped when the look at the directory failed; that error then counts as this attempt's
    // failure and leads to a retry.
    if (!ec) fs::remove_all(dir, ec);
    if (!ec) {
      LOG_INFO("{} cleanup_session session_id:{} removed:{} attempt:{}", kTag, session_id, lossy(dir), attempt);
      return {};
    }
    // Kept outside the loop because ec is new on each attempt and the final message needs the last
    // reason.
    last = ec;
    // Leaves before the pause, as no further attempt would follow it.
    if (attempt == kCleanupAttempts) break;
    LOG_DEBUG("{} cleanup_session session_id:{} attempt:{} remove failed (retrying): {}", kTag, session_id, attempt,
              os_error(ec.value()));
    std::this_thread::sleep_for(deps_.cleanup_pause);
  }
  LOG_WARN("{} cleanup_session session_id:{} gave up after attempts:{} (kept stale): {}", kTag, session_id,
           kCleanupAttempts, os_error(last.value()));
  return std::unexpected(OpencodeError::io(fmt::format("cleanup_session for {} gave up after {} attempts: {}",
                                                       session_id, kCleanupAttempts, os_error(last.value()))));
}

// ---- the kvt CLI ---------------------------------------------------------------------------

OpencodeService::RunOutcome OpencodeService::run_kvt(const fs::path& kvt, const std::vector<std::string>& args,
                                                     const KvtCredentials& creds, std::chrono::seconds limit) const {
  RunOutcome out;
  // The program is started through /bin/sh, which would itself start well and merely exit with 127
  // or 126 for a missing or non-executable file. Testing first lets that be reported as
  // SpawnFailed with the system's reason.
  if (::access(kvt.c_str(), X_OK) != 0) {
    out.kind = RunOutcome::Kind::SpawnFailed;
    out.error = os_error(errno);
    return out;
  }
  proc::Options o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  o.stdin_data = std::string();
  o.env["KVT_API_KEY"] = creds.api_key;
  o.env["KVT_BASE_URL"] = creds.base_url;
  o.env["KVT_DISABLE_AUTO_UPDATE"] = "1";
  o.env["NO_COLOR"] = "1";
  if (auto cfg = kvt_cli_config_path()) {
    std::error_code ec;
    fs::create_directories(cfg->parent_path(), ec);
    // The umask only affects files created from now on, so a config file that already exists has
    // its mode set here. ENOENT is normal before the file has first been written.
    if (::chmod(cfg->c_str(), 0600) != 0 && errno != ENOENT)
      LOG_WARN("{} Kvt config permission repair failed error:{}", kTag, os_error(errno));
    o.env["KVT_CONFIG"] = cfg->string();
  }
  // After the script, sh takes the next word as $0 and the rest as $@. The `kvt` path and its
  // arguments therefore reach exec unsplit, even with spaces in them, and exec puts `kvt` in the
  // shell's place so that the exit code is its own.
  std::vector<std::string> argv{"/bin/sh", "-c", kUmaskTrampoline, kvt.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv, o);
  if (!r) {
    out.kind = RunOutcome::Kind::SpawnFailed;
    out.error = r.error().message;
    return out;
  }
  if (r->timed_out) {
    out.kind = RunOutcome::Kind::TimedOut;
    return out;
  }
  if (!r->signaled) out.exit_code = r->exit_code;
  out.err = std::move(r->err);
  return out;
}

// Recognises a refused key by the text "HTTP 401" in the standard error; other failures leave the
// token alone. The key used for this run is passed along, so the auth service knows which one was
// refused.
void OpencodeService::drop_kvt_token_if_rejected(const KvtCredentials& creds, const std::string& err,
                                                 const std::string& session_id) const {
  if (utf8::from_lossy(err).find("HTTP 401") == std::string::npos) return;
  const bool cleared = deps_.auth && deps_.auth->invalidate_kvt_token(creds.api_key);
  LOG_WARN("{} Kvt key rejected by server session_id:{} cache_cleared:{}", kTag, session_id, cleared);
}

// Runs `init-opencode` and returns its output only if the run succeeded and the file can be read,
// is within the size limit, parses and has a provider block. Each failure is logged and gives
// nothing. Deleting out_path is left to the caller, on success as well as failure.
std::optional<Json> OpencodeService::generate_config_via_kvt(const fs::path& kvt, const fs::path& out_path,
                                                             const std::string& session_id, std::chrono::seconds limit,
                                                             const KvtCredentials& creds) {
  auto run = run_kvt(kvt, {"init-opencode", "--out", out_path.string()}, creds, limit);
  switch (run.kind) {
    case RunOutcome::Kind::SpawnFailed:
      LOG_WARN("{} session_id:{} kvt init-opencode spawn failed: {}", kTag, session_id, run.error);
      return std::nullopt;
    case RunOutcome::Kind::TimedOut:
      LOG_WARN("{} session_id:{} kvt init-opencode timed_out_secs:{}", kTag, session_id, limit.count());
      return std::nullopt;
    case RunOutcome::Kind::Exited: break;
  }
  if (!run.success()) {
    LOG_WARN("{} Kvt init-opencode failed session_id:{} exit:{} stderr_bytes:{}", kTag, session_id,
             optional_code(run.exit_code), run.err.size());
    drop_kvt_token_if_rejected(creds, run.err, session_id);
    return std::nullopt;
  }
  auto read = read_whole_file(out_path, kMaxKvtFileBytes);
  // The read can succeed and still hold no file. Turning that into an ENOENT error lets the
  // branches below treat it like other read errors, and makes the double dereference further on
  // valid.
  if (read && !*read) read = std::unexpected(Error(os_error(ENOENT)));
  if (!read && read.error().code == "EFBIG") {
    LOG_WARN("{} session_id:{} kvt init-opencode output is larger than {} bytes — ignoring", kTag, session_id,
             kMaxKvtFileBytes);
    return std::nullopt;
  }
  if (!read) {
    LOG_WARN("{} session_id:{} kvt init-opencode wrote no output file: {}", kTag, session_id, read.error().message);
    return std::nullopt;
  }
  const std::string& text = **read;
  // Another program's file: read within the strict reader's depth before it is merged and
  // written out again.
  auto parsed = json::parse_within(text, {.max_tree_bytes = json::small_reply_tree_limit(kMaxKvtFileBytes)},
                                   {.refuse_duplicates = false});
  if (!parsed) {
    LOG_WARN("{} session_id:{} kvt init-opencode output unparsable: {}", kTag, session_id, parsed.error().message);
    return std::nullopt;
  }
  Json v = std::move(*parsed);
  if (!config_has_provider(v)) {
    LOG_WARN("{} session_id:{} kvt init-opencode output has no provider block — ignoring", kTag, session_id);
    return std::nullopt;
  }
  LOG_INFO("{} session_id:{} server config generated via kvt init-opencode", kTag, session_id);
  return v;
}

// Works on a copy, because the caller goes on to return the same configuration with its real key.
// Failures are only logged: the cache is a fallback, and the fresh result stays usable without it.
void OpencodeService::cache_server_config(const Json& config, const std::string& session_id) const {
  auto dir = per_user_dir();
  if (!dir) return;
  // The token never rests on disk: the loader writes the current one back in.
  Json stored = config;
  if (stored.contains("provider") && stored["provider"].is_object()) {
    for (auto& [name, p] : stored["provider"].items()) {
      if (p.is_object() && p.contains("options") && p["options"].is_object() && p["options"].contains("apiKey"))
        p["options"]["apiKey"] = "{kvt_api_key}";
    }
  }
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. Caught here, that costs only the cache entry
    // and not the caller's request.
    text = stored.dump(2);
  } catch (const std::exception& e) {
    LOG_WARN("{} session_id:{} server config cache serialise failed: {}", kTag, session_id, e.what());
    return;
  }
  if (auto w = private_file::write(*dir / "opencode-server-config.json", text); !w)
    LOG_WARN("{} session_id:{} server config cache write failed: {}", kTag, session_id, w.error().message);
}

// Reads the cache and fills in the present credentials. Returns nothing without a user folder, a
// readable file or a provider block.
std::optional<Json> OpencodeService::load_cached_server_config(const KvtCredentials& creds,
                                                               const std::string& session_id) const {
  auto dir = per_user_dir();
  if (!dir) return std::nullopt;
  const auto path = *dir / "opencode-server-config.json";
  auto v = read_json_file(path);
  if (!v || !config_has_provider(*v)) return std::nullopt;
  for (auto& [name, p] : (*v)["provider"].items()) {
    if (!p.is_object() || !p.contains("options") || !p["options"].is_object()) continue;
    auto& o = p["options"];
    // Only an apiKey that is already there is replaced; a provider stored without one stays
    // without one.
    if (o.contains("apiKey")) o["apiKey"] = creds.api_key;
    // The file may have been stored while another base URL was in use, so the proxy's address is
    // rebuilt from the present one. Other providers keep the address they were cached with.
    if (name == kLlmProxyProvider && o.contains("baseURL")) o["baseURL"] = creds.base_url + "/api/llm_proxy/v1";
  }
  LOG_INFO("{} session_id:{} using cached server config from:{}", kTag, session_id, lossy(path));
  return v;
}

// Returns a fresh configuration if `kvt` may run and succeeds, otherwise the cached one, or
// nothing if the account changed. A caller can wait here for as long as another caller's run
// takes, because the mutex is held throughout.
std::optional<Json> OpencodeService::resolve_server_config(const std::optional<fs::path>& kvt,
                                                           const KvtCredentials& creds, const std::string& session_id,
                                                           const std::optional<std::string>& tolven_id) {
  if (!kvt) {
    LOG_WARN("{} session_id:{} bundled kvt binary missing — using cached server config only", kTag, session_id);
    return load_cached_server_config(creds, session_id);
  }
  // Holding the lock across the run is what merges simultaneous requests. Say A stamps at 0 s and
  // runs for 8 s: B, waiting here, reads the clock at 8 s, is still inside the 15-second window
  // the header names, and takes the cache A has just written.
  std::unique_lock lk(revalidate_mu_);
  // Checked once the lock is held, since the login may have changed during the wait.
  if (!same_account(tolven_id)) {
    lk.unlock();
    LOG_WARN("{} session_id:{} auth session changed before kvt run — discarding server config", kTag, session_id);
    return std::nullopt;
  }
  const auto now = clock().now();
  if (!should_revalidate(revalidate_, tolven_id, now)) {
    auto cached = load_cached_server_config(creds, session_id);
    lk.unlock();
    LOG_INFO("{} session_id:{} server config revalidated within coalesce window — reusing cache", kTag, session_id);
    return cached;
  }
  // Stamped before the run, so a failed or timed-out run also uses up the window and later callers
  // do not each repeat it. The two cases that must not hold back the next run reset the stamp
  // below.
  revalidate_ = RevalidateStamp{tolven_id, now};
  auto dir = per_user_dir();
  if (!dir) return load_cached_server_config(creds, session_id);
  // The session id is part of the file name, which is why remote_kvt_payload checks it first.
  const fs::path out = *dir / fmt::format("kvt-config.launch.{}.json", session_id);
  auto config = generate_config_via_kvt(*kvt, out, session_id, deps_.launch_run_limit, creds);
  std::error_code ec;
  // Removed before the result is looked at, so no path below leaves the file behind; it can
  // contain an apiKey in plain text.
  fs::remove(out, ec);
  // per_user_dir() asks for the current user each time, so caching after a switch could put one
  // account's configuration in another's folder. Resetting the stamp lets the next caller run at
  // once.
  if (!same_account(tolven_id)) {
    revalidate_.reset();
    lk.unlock();
    LOG_WARN("{} session_id:{} auth session changed during kvt run — discarding server config", kTag, session_id);
    return std::nullopt;
  }
  if (config) {
    // The cache gets the version with the placeholder, while the caller gets the configuration as
    // `kvt` produced it.
    cache_server_config(*config, session_id);
    return config;
  }
  auto cached = load_cached_server_config(creds, session_id);
  // A rejected key is re-minted by the caller: its next run must not be held back by the
  // window, and a refresh with the rejected key would only fail again.
  if (deps_.auth && deps_.auth->kvt_token_was_rejected(creds.api_key)) {
    revalidate_.reset();
    return cached;
  }
  // The refresh takes neither the mutex nor the stamp, so waiting callers can go on. The stamp
  // stays set, and they use the cache until the window has passed.
  lk.unlock();
  spawn_config_refresh(*kvt, creds, tolven_id);
  return cached;
}

// Retries in the background with the longer refresh limit, 30 seconds by default against 8 at
// launch, and only updates the cache. Nobody receives its result directly.
void OpencodeService::spawn_config_refresh(fs::path kvt, KvtCredentials creds, std::optional<std::string> tolven_id) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // just one sees false and starts a task. The other request is dropped, not queued.
  if (refresh_in_flight_->exchange(true)) return;
  // The task holds a share of the service, which keeps it alive until the task ends. The service
  // must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  executor().spawn([self, kvt = std::move(kvt), creds = std::move(creds), tolven_id = std::move(tolven_id)] {
    auto dir = self->per_user_dir();
    if (dir) {
      // A fixed name is enough, because the flag lets only one refresh use it at a time.
      const fs::path out = *dir / "kvt-config.refresh.json";
      auto config = self->generate_config_via_kvt(kvt, out, "bg-refresh", self->deps_.refresh_run_limit, creds);
      std::error_code ec;
      fs::remove(out, ec);
      if (config) {
        // The run may outlast the login it was started for; its result is then thrown away instead
        // of cached.
        if (self->same_account(tolven_id)) {
          self->cache_server_config(*config, "bg-refresh");
          LOG_INFO("{} background server config refresh cached", kTag);
        } else {
          LOG_WARN("{} background server config refresh discarded (auth changed)", kTag);
        }
      }
    }
    // Cleared last, so whoever sees the flag down after this task also finds its cache write and
    // file removal done.
    self->refresh_in_flight_->store(false);
  });
}

// Polls every 10 ms. A limit of zero answers at once, and true tells only that no refresh was
// running at that moment, as a new one may start right after.
bool OpencodeService::wait_refresh_idle(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (refresh_in_flight_->load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- remote payloads -----------------------------------------------------------------------

// The session id names the CLI's work files in the user's folder (removed afterwards), so it
// must stay one path component there.
bool OpencodeService::file_safe_session(const std::string& session_id) {
  if (is_safe_session_id(session_id)) return true;
  LOG_WARN("{} session id is not a single path component: {:?} \u2014 no kvt config for it", kTag,
           utf8::from_lossy(session_id));
  return false;
}

// Empty both when the runtime cannot be prepared and when it has no `kvt`; resolve_server_config
// then falls back to the cache.
std::optional<fs::path> OpencodeService::kvt_path() {
  auto r = prepare_runtime();
  if (!r) return std::nullopt;
  return r->kvt;
}

std::optional<std::string> OpencodeService::remote_kvt_payload(const std::string& api_key, const std::string& base_url,
                                                               RemoteKvtAgent agent, const std::string& session_id) {
  // This agent needs only the credentials, so it is answered before the session check, with no
  // `kvt` run and no cache.
  if (agent == RemoteKvtAgent::Kescode) return compact(kescode_credentials(api_key, base_url));
  if (!file_safe_session(session_id)) return std::nullopt;
  const KvtCredentials creds{api_key, base_url};
  const auto tolven_id = deps_.auth ? deps_.auth->get_tolven_id() : std::nullopt;
  auto config = resolve_server_config(kvt_path(), creds, session_id, tolven_id);
  if (!config) return std::nullopt;
  return compact(shape_remote_kvt_config(std::move(*config), agent));
}

// Unlike remote_kvt_payload this has no cache and no window: each call that passes the checks runs
// `init-pi` and fails if that run fails. It also requires a signed-in account from the start.
std::optional<PiKvtBundle> OpencodeService::remote_kvt_pi_bundle(const std::string& api_key,
                                                                 const std::string& base_url,
                                                                 const std::string& session_id) {
  if (!file_safe_session(session_id)) return std::nullopt;
  const KvtCredentials creds{api_key, base_url};
  const auto tolven_id = deps_.auth ? deps_.auth->get_tolven_id() : std::nullopt;
  if (!deps_.auth || !deps_.auth->is_authenticated()) {
    LOG_WARN("{} session_id:{} kvt init-pi skipped — not authenticated", kTag, session_id);
    return std::nullopt;
  }
  auto kvt = kvt_path();
  if (!kvt) return std::nullopt;
  auto dir = per_user_dir();
  if (!dir) return std::nullopt;
  // A v4 UUID is 36 characters, 32 without its hyphens. The random part gives each call its own
  // directory, so two calls for the same session cannot overwrite or delete each other's output.
  std::string id = uuid::v4();
  std::erase(id, '-');
  const fs::path work = *dir / fmt::format("kvt-pi.{}.{}", session_id, id);

  // Stays empty unless the last branch of the chain below fills it. The branches do not return, so
  // every outcome reaches the removal of the work directory.
  std::optional<PiKvtBundle> bundle;
  auto run = run_kvt(*kvt, {"init-pi", "--out", work.string()}, creds, deps_.pi_run_limit);
  if (run.kind == RunOutcome::Kind::SpawnFailed) {
    LOG_WARN("{} session_id:{} kvt init-pi spawn failed: {}", kTag, session_id, run.error);
  } else if (run.kind == RunOutcome::Kind::TimedOut) {
    LOG_WARN("{} session_id:{} kvt init-pi timed_out_secs:{}", kTag, session_id, deps_.pi_run_limit.count());
  } else if (!run.success()) {
    LOG_WARN("{} Kvt init-pi failed session_id:{} exit:{} stderr_bytes:{}", kTag, session_id,
             optional_code(run.exit_code), run.err.size());
    drop_kvt_token_if_rejected(creds, run.err, session_id);
  } else if (auto models = read_json_file(work / "models.json"); !models) {
    LOG_WARN("{} session_id:{} kvt init-pi wrote no readable models.json", kTag, session_id);
  } else if (!models->is_object() || !models->contains("providers") || !(*models)["providers"].is_object() ||
             (*models)["providers"].empty()) {
    LOG_WARN("{} session_id:{} kvt init-pi models.json has no providers — ignoring", kTag, session_id);
  } else {
    // Only models.json is required. A missing or unreadable settings.json becomes an empty object
    // and does not spoil the bundle.
    auto settings = read_json_file(work / "settings.json");
    LOG_INFO("{} session_id:{} pi config generated via kvt init-pi", kTag, session_id);
    bundle = PiKvtBundle{std::move(*models), settings ? std::move(*settings) : Json::object()};
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  // Comes after the removal, so the files go even when the bundle is refused. A complete bundle is
  // discarded too if the login changed during the run.
  if (!same_account(tolven_id)) {
    LOG_WARN("{} session_id:{} auth session changed during kvt init-pi — discarding pi bundle", kTag, session_id);
    return std::nullopt;
  }
  return bundle;
}

}  // namespace kt
