/*
 * Checks how a terminal agent launch is prepared: the config it carries, the environment and
 * arguments handed back, the tab directory on disk and the helper runs that supply server config.
 * Pure functions are called directly; the rest goes through a fixture that builds the service over
 * temporary directories, a clock moved by hand and a fake helper steered by environment variables.
 * Tests that pass the helper's path first sign in and prepare the runtime that holds it. Outcomes
 * are read from return values, files left behind and captured log lines. A failed run can leave a
 * refresh working in the background, so tests wait for it.
 */
#include "app/services/agent/opencode_service.hpp"

#include <httplib.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_server.hpp"
#include "app/services/mcp/mcp_tools.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/auth_test_support.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A signed-in account with a per-user directory, the runtime archive beside a fake program, and
// the launcher over them. The kvt stand-in logs each run into kvt.log.
class Launcher : public testing::AuthFixture {
 protected:
  // build_launcher reads state and clk, which come from the base class, so the base set-up runs
  // first.
  void SetUp() override {
    AuthFixture::SetUp();
    testing::write_runtime_archive(res / "bundled-resources.tar.gz", "1.0.0");
    build_launcher();
  }
  void TearDown() override {
    // A background refresh may still be using the temporary directories, so it is given time to
    // end before the base tears down. The 20s wait is longer than the fixture's 8s run limit. svc
    // is null when set-up stopped before build_launcher.
    if (svc) svc->wait_refresh_idle(20s);
    AuthFixture::TearDown();
  }
  // One limit serves all three kinds of run, so a test can shorten them together. A second call
  // replaces svc, as the hanging-helper test does with 1s.
  void build_launcher(std::chrono::seconds run_limit = 8s) {
    OpencodeDeps d;
    d.auth = state->auth;
    d.paths = state->paths;
    d.mcp = mcp;
    d.clock = clk;
    d.launch_run_limit = run_limit;
    d.refresh_run_limit = run_limit;
    d.pi_run_limit = run_limit;
    // Cleanup is tested through ten attempts, so the pause is kept tiny.
    d.cleanup_pause = 1ms;
    // The path is copied into the callback, which therefore holds no reference to the fixture.
    d.runtime.resource_dir = [p = res.path()]() -> Result<fs::path> { return p; };
    d.runtime.app_data_dir = [p = app_data.path()]() -> Result<fs::path> { return p; };
    svc = std::make_shared<OpencodeService>(std::move(d));
  }
  // The scope is set after sign-in so that user_dir() names the account's own directory. A failed
  // ASSERT here returns from this helper only; the calling test carries on.
  void sign_in_scoped() {
    sign_in();
    ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  }
  fs::path user_dir() { return state->paths->user_dir(); }
  // Gives one entry per log line. Tests compare the count before and after a call to tell whether
  // the helper ran at all.
  std::vector<std::string> kvt_runs() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_text(log_file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Call after signing in: the token is read straight from the result, and signed out there is
  // none.
  KvtCredentials creds() { return {*auth().ensure_kvt_token(), auth().api_base()}; }
  fs::path kvt() { return app_data / "bundled-resources/bin/kvt"; }

  // Declaration order matters: the environment entries and log_file are initialised from home, so
  // home comes before them, and destruction in reverse order drops the environment entries before
  // the directories they name. All of it is built before SetUp, so HOME already points into a
  // temporary directory when the launcher is made.
  testing::TempDir res{"kt-res"};
  testing::TempDir home{"kt-home"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv xdg{"XDG_DATA_HOME", (home / "xdg").string()};
  fs::path log_file = home / "kvt.log";
  testing::ScopedEnv kvt_log{"KVT_FAKE_LOG", log_file.string()};
  // Starts empty and is shared with the service, so a test can fill it after the launcher was
  // built and the next prepare_tui sees the server.
  std::shared_ptr<OnceSlot<McpServerHandle>> mcp = std::make_shared<OnceSlot<McpServerHandle>>();
  std::shared_ptr<OpencodeService> svc;
};

TEST(OpencodeConfig, FinalConfigDropsReservedKeysAndAddsTheTerminalServer) {
  auto handle = std::make_shared<McpServerHandle>();
  handle->url = "http://127.0.0.1:4100/mcp";
  handle->token = "tok";
  const auto settings =
      json::parse(R"({"model":"m","small_model":"s","small_models":[],"provider":{},"enabled_providers":[],)"
                  R"("disabled_providers":[],"theme":"dark","mcp":{"other":{"type":"local"}}})");
  // The model and provider keys are gone, while theme and the other mcp entry pass through.
  // nlohmann::json keeps object keys sorted, so the expected text is in alphabetical order, not
  // input order.
  EXPECT_EQ(build_final_config(settings, handle, "s1").dump(),
            R"({"$schema":"https://opencode.ai/config.json","mcp":{"other":{"type":"local"},"terminal":{)"
            R"("enabled":true,"headers":{"Authorization":"Bearer tok"},"oauth":false,"timeout":150000,)"
            R"("type":"remote","url":"http://127.0.0.1:4100/mcp"}},"theme":"dark"})");
  // An mcp value that is not an object cannot take an entry, so it is replaced by a new object
  // holding just the terminal server.
  EXPECT_EQ(build_final_config(json::parse(R"({"mcp":"text"})"), handle, "s1")["mcp"].dump(),
            R"({"terminal":{"enabled":true,"headers":{"Authorization":"Bearer tok"},"oauth":false,)"
            R"("timeout":150000,"type":"remote","url":"http://127.0.0.1:4100/mcp"}})");
  testing::LogCapture logs;
  // Without a handle the mcp value is left as it came, even a string, and a $schema already in the
  // settings is not overwritten.
  EXPECT_EQ(build_final_config(json::parse(R"({"mcp":"text","$schema":"mine"})"), nullptr, "s2").dump(),
            R"({"$schema":"mine","mcp":"text"})");
  EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:s2 MCP handle not ready — config carries no mcp block"));
}

TEST(OpencodeConfig, SmallRules) {
  // Unset and empty both give the directory alone. A trailing colon would add an empty PATH
  // element, which means the current directory.
  EXPECT_EQ(prepend_to_path(std::nullopt, "/rt/bin"), "/rt/bin");
  EXPECT_EQ(prepend_to_path("", "/rt/bin"), "/rt/bin");
  EXPECT_EQ(prepend_to_path("/usr/bin:/bin", "/rt/bin"), "/rt/bin:/usr/bin:/bin");
  EXPECT_EQ(compact(kescode_credentials("T", "https://api.x")), R"({"api_key":"T","base_url":"https://api.x"})");
  EXPECT_EQ(
      compact(shape_remote_kvt_config(json::parse(R"({"$schema":"x","provider":{"a":{}}})"), RemoteKvtAgent::Opencode)),
      R"({"provider":{"a":{}}})");
  // Providers merge by name and the second document wins: A becomes v 3, B stays. Other top-level
  // keys come from the first document, so own is kept and extra is not taken over.
  EXPECT_EQ(compact(merge_pi_models_config(json::parse(R"({"providers":{"A":{"v":1},"B":{"v":2}},"own":true})"),
                                           json::parse(R"({"providers":{"A":{"v":3}},"extra":1})"))),
            R"({"own":true,"providers":{"A":{"v":3},"B":{"v":2}}})");
  // A first document that is not an object counts as empty.
  EXPECT_EQ(compact(merge_pi_models_config(json::parse("[1]"), json::parse(R"({"providers":{"A":1}})"))),
            R"({"providers":{"A":1}})");
  // Settings merge at the top level only: n is replaced whole, so x is lost rather than joined
  // with y.
  EXPECT_EQ(
      compact(merge_pi_settings_config(json::parse(R"({"a":1,"n":{"x":1}})"), json::parse(R"({"a":2,"n":{"y":2}})"))),
      R"({"a":2,"n":{"y":2}})");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(is_safe_session_id(bad)) << bad;
  // The explicit length keeps the NUL inside the string; without it the id would be read as just
  // "a".
  EXPECT_FALSE(is_safe_session_id(std::string("a\0b", 3)));
  EXPECT_TRUE(is_safe_session_id("opencode-1700000000000-a1b2c3"));
}

TEST(OpencodeConfig, RevalidationWindowIsFifteenWholeSecondsPerAccount) {
  const Clock::TimePoint t0{};
  const RevalidateStamp stamp{"u1", t0};
  struct Case {
    std::optional<RevalidateStamp> stamp;
    std::optional<std::string> id;
    Clock::Duration later;
    bool run;
  };
  // The edge belongs to the rerun: 14.9s after the stamp is still covered, 15s is not. A different
  // account reruns at once, and so does an id missing on one side, while two missing ids count as
  // the same account.
  const Case cases[] = {
      {std::nullopt, "u1", 0s, true},
      {stamp, "u1", 5s, false},
      {stamp, "u1", 14900ms, false},
      {stamp, "u1", 15s, true},
      {stamp, "u2", 1s, true},
      {stamp, std::nullopt, 1s, true},
      {RevalidateStamp{std::nullopt, t0}, std::nullopt, 1s, false},
      {RevalidateStamp{"u1", t0 + 10s}, "u1", 0s, false},  // a clock behind the stamp saturates
  };
  for (const auto& c : cases) EXPECT_EQ(should_revalidate(c.stamp, c.id, t0 + c.later), c.run) << c.later.count();
}

TEST_F(Launcher, PreparesTheTabWithCredentialsAndTheConfigDirectory) {
  sign_in_scoped();
  // Pinned so that the expected PATH below can be written out exactly.
  testing::ScopedEnv path{"PATH", "/usr/bin:/bin"};
  auto r = svc->prepare_tui("opencode-1-abc", std::nullopt, R"({"theme":"x","model":"m"})", false);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path dir = app_data / "opencode-tabs/opencode-1-abc";
  const std::string token = *auth().get_kvt_token();
  EXPECT_EQ(r->binary_path,
            (app_data / "bundled-resources/node_modules/@kestrune/kescode-linux-x64/bin/kescode").string());
  EXPECT_EQ(r->cwd, (home / "KesTerminal/default").string());
  EXPECT_TRUE(fs::is_directory(r->cwd));
  EXPECT_TRUE(r->args.empty());
  // The setting model is dropped and theme kept. No mcp block appears because the slot is still
  // empty.
  const std::string text = R"({"$schema":"https://opencode.ai/config.json","theme":"x"})";
  const std::map<std::string, std::string> want = {
      {"OPENCODE_CONFIG_DIR", dir.string()},
      {"OPENCODE_CONFIG_CONTENT", text},
      {"OPENCODE_MANAGED_BY_HOST", "1"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"PATH", (app_data / "bundled-resources/bin").string() + ":/usr/bin:/bin"},
      {"KVT_API_KEY", token},
      {"KVT_BASE_URL", auth().api_base()},
      {"KVT_DISABLE_AUTO_UPDATE", "1"},
      {"KVT_CONFIG", (user_dir() / "kvt-cli/config.json").string()},
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"OPENCODE_DISABLE_FILETIME_CHECK", "1"},
  };
  // The whole map is compared, so an extra variable fails as surely as a missing one. Its 11
  // entries are also the env_keys number in the log line below.
  EXPECT_EQ(r->env, want);
  // The directory holds the same config as the environment, indented by two spaces instead of
  // compact.
  EXPECT_EQ(testing::read_text(dir / "opencode.json"), json::parse(text).dump(2));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "opencode.json").c_str(), &st), 0);
  // Owner access only, since the config can hold the terminal server's bearer token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.contains("INFO [Opencode] prepare_tui session_id:opencode-1-abc binary:" + r->binary_path +
                            " cwd:" + r->cwd + " env_keys:11 kvt:yes"));
  const auto spawn = json::parse(to_json_text(*r));
  // Compared as text because parsing would hide the key order: binaryPath has to come first. An
  // empty args list must appear as [] and not as null.
  EXPECT_EQ(to_json_text(*r).substr(0, 14), R"({"binaryPath":)");
  EXPECT_EQ(spawn["args"], json::array());
}

// A tab prepared after "regenerate token" must reach the server with the token it has now.
TEST_F(Launcher, ATabPreparedAfterATokenRegenerationIsLetIntoTheServer) {
  auto tools = std::make_shared<McpToolState>();
  tools->bridge = std::make_shared<Bridge>();
  auto started = start_mcp_server(tools);
  ASSERT_TRUE(started) << started.error().message;
  auto handle = std::make_shared<McpServerHandle>(*started);
  ASSERT_TRUE(mcp->set(handle));
  // Regenerated after the handle went into the slot, so the token copied at start is out of date.
  // The config must take its token from the running server; the handle's own field served in the
  // first test, where no server was set.
  handle->server->regenerate_token();
  auto r = svc->prepare_tui("opencode-2-abc", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  const auto config = json::parse(r->env.at("OPENCODE_CONFIG_CONTENT"));
  const std::string authorization = config["mcp"]["terminal"]["headers"]["Authorization"];
  httplib::Client client("127.0.0.1", handle->port);
  // Bounds the wait, so a server that never answers fails the test instead of blocking it.
  client.set_read_timeout(10, 0);
  // An MCP session opens with initialize, so a 200 here shows that the header taken from the tab's
  // config was accepted.
  const json init = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "agent-tab"}, {"version", "1"}}}}}};
  auto answer = client.Post("/mcp", {{"Authorization", authorization}, {"Accept", "application/json, text/event-stream"}},
                         init.dump(), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(authorization, "Bearer " + handle->server->token());
  handle->server->stop();
}

TEST_F(Launcher, WithoutCredentialsOnlyTheAgentFlagsAreSet) {
  // Signed out: the token request fails; the launch goes on without KVT_ variables.
  testing::ScopedEnv path{"PATH", ""};
  // Settings made only of spaces count as absent, not as broken JSON, so no warning about them is
  // expected below.
  auto r = svc->prepare_tui("tab2", (home / "ws").string(), "   ", false);
  ASSERT_TRUE(r) << r.error().message();
  std::set<std::string> keys;
  for (const auto& [k, v] : r->env) keys.insert(k);
  // Besides the KVT_ variables, the models-fetch and filetime flags are missing too: they are set
  // only along with credentials.
  EXPECT_EQ(keys, (std::set<std::string>{"OPENCODE_CONFIG_DIR", "OPENCODE_CONFIG_CONTENT", "OPENCODE_MANAGED_BY_HOST",
                                         "OPENCODE_DISABLE_AUTOUPDATE", "PATH"}));
  EXPECT_EQ(r->env["PATH"], (app_data / "bundled-resources/bin").string());
  EXPECT_EQ(logs.count("ignoring invalid workspace settings JSON"), 0u);
  EXPECT_TRUE(logs.contains("WARN [Opencode] Identity unavailable session_id:tab2 error:Not authenticated"));
}

TEST_F(Launcher, TheConfigTravelsInTheEnvironmentUpTo16384Bytes) {
  // The limit applies to the final config, with the added $schema, not to the settings text. The
  // frame is 52 bytes, so 16332 letters give exactly 16384, and one more goes over.
  const std::size_t base = std::string(R"({"$schema":"https://opencode.ai/config.json","p":""})").size();
  for (std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
    const std::string settings = json{{"p", std::string(size - base, 'x')}}.dump();
    auto r = svc->prepare_tui("big", std::nullopt, settings, false);
    ASSERT_TRUE(r);
    // One byte over the limit drops the variable, yet the launch still succeeds with the config
    // directory alone.
    EXPECT_EQ(r->env.contains("OPENCODE_CONFIG_CONTENT"), size == 16384) << size;
  }
  EXPECT_TRUE(logs.contains(
      "WARN [Opencode] session_id:big config too large for env bytes:16385 max:16384 — relying on config dir only"));
  auto bad = svc->prepare_tui("bad", std::nullopt, "{nope", false);
  ASSERT_TRUE(bad);
  EXPECT_EQ(logs.count("WARN [Opencode] session_id:bad ignoring invalid workspace settings JSON: "), 1u);
}

TEST_F(Launcher, ResumeContinuesTheNewestTopLevelSessionOfTheDirectory) {
  // Creates one agent's session store under the XDG data directory, with just the columns these
  // cases vary.
  auto make_store = [&](const std::string& agent, const std::string& rows) {
    fs::create_directories(home / "xdg" / agent);
    const auto db = home / "xdg" / agent / "opencode.db";
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE session(id TEXT, directory TEXT, parent_id TEXT, time_archived INTEGER, time_updated INTEGER);" +
        rows;
    ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    sqlite3_close(c);
  };
  const std::string ws = (home / "proj").string();
  // oc-other is newer (99 against 90), but its directory ends in a slash. Directories are matched
  // as exact text, so oc-new is resumed.
  make_store("opencode",
             "INSERT INTO session VALUES('oc-new','" + ws + "',NULL,NULL,90),('oc-other','" + ws + "/',NULL,NULL,99);");
  auto only_opencode = svc->prepare_tui("r1", ws, std::nullopt, true);
  ASSERT_TRUE(only_opencode);
  EXPECT_EQ(only_opencode->args, (std::vector<std::string>{"--session", "oc-new"}));
  EXPECT_TRUE(logs.contains("INFO [Opencode] prepare_tui session_id:r1 resume kescode_session:oc-new"));

  // Once the kescode store has a match it is preferred, whatever the times: k-old at 10 beats
  // oc-new at 90. Within it k-child (50) is passed over for having a parent and k-arch (60) for
  // being archived.
  make_store("kescode", "INSERT INTO session VALUES('k-old','" + ws + "',NULL,NULL,10),('k-child','" + ws +
                            "','k-old',NULL,50),('k-arch','" + ws + "',NULL,5,60);");
  EXPECT_EQ(svc->prepare_tui("r2", ws, std::nullopt, true)->args, (std::vector<std::string>{"--session", "k-old"}));
  EXPECT_TRUE(svc->prepare_tui("r3", ws, std::nullopt, false)->args.empty());
  // A directory with no recorded session starts a new one instead of failing.
  EXPECT_TRUE(svc->prepare_tui("r4", (home / "none").string(), std::nullopt, true)->args.empty());
}

TEST_F(Launcher, CleanupRemovesTheTabDirectoryAndRefusesOtherPaths) {
  ASSERT_TRUE(svc->prepare_tui("tab", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(svc->cleanup_session("tab"));
  EXPECT_FALSE(fs::exists(app_data / "opencode-tabs/tab"));
  // Cleared so that the count below covers the second cleanup alone.
  logs.clear();
  ASSERT_TRUE(svc->cleanup_session("tab"));  // already gone: nothing to log
  EXPECT_EQ(logs.count("cleanup_session"), 0u);

  // From the tabs folder, "../keep" would lead here, so this file shows whether a refused id still
  // deleted something.
  testing::write_file(app_data / "keep/file", "x");
  for (const char* id : {"..", ".", "", "../keep", "a/b"}) {
    auto r = svc->cleanup_session(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().message().starts_with("io: session id is not a single path component")) << id;
    auto p = svc->prepare_tui(id, std::nullopt, std::nullopt, false);
    ASSERT_FALSE(p);
  }
  EXPECT_TRUE(fs::exists(app_data / "keep/file"));
}

// A tab folder that cannot be looked at may still be there: never reported removed.
TEST_F(Launcher, CleanupOfAFolderThatCannotBeExaminedIsNotReportedDone) {
  // The link names itself, so following it can never end and the system reports a loop rather than
  // a missing path.
  fs::create_directory_symlink("opencode-tabs", app_data / "opencode-tabs");
  auto r = svc->cleanup_session("tab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "io: cleanup_session for tab gave up after 10 attempts: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(logs.count("cleanup_session session_id:tab removed:"), 0u);
}

TEST_F(Launcher, CleanupGivesUpAfterTenAttempts) {
  const fs::path file = app_data / "opencode-tabs/stuck/sub/file";
  testing::write_file(file, "x");
  // A directory without write permission stops an ordinary user; root needs an immutable file.
  const bool root = ::geteuid() == 0;
  const std::string pin = "chattr +i " + file.string() + " 2>/dev/null";
  // Some file systems do not support the immutable flag; without it root could delete the file and
  // nothing would be tested.
  if (root && std::system(pin.c_str()) != 0) GTEST_SKIP() << "chattr is not available here";
  // Deleting a file needs write permission on its directory, not on the file, so the parent is the
  // one changed.
  if (!root) ::chmod(file.parent_path().c_str(), 0500);
  auto r = svc->cleanup_session("stuck");
  // The block is lifted before the first assertion: a failed ASSERT returns at once and would
  // leave a tree that teardown cannot delete.
  if (root) (void)std::system(("chattr -i " + file.string()).c_str());
  ::chmod(file.parent_path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string("io: cleanup_session for stuck gave up after 10 attempts: ") +
                (root ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)"));
  // Ten attempts give nine retry lines, because the last one is logged as giving up.
  EXPECT_EQ(logs.count("remove failed (retrying)"), 9u);
  EXPECT_TRUE(logs.contains(std::string("WARN [Opencode] cleanup_session session_id:stuck gave up after attempts:10 "
                                        "(kept stale): ") +
                            (root ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)")));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Launcher, RuntimeFailureEndsTheLaunch) {
  // Removed after the launcher was built, so the archive is looked for at launch and not at
  // construction.
  fs::remove(res / "bundled-resources.tar.gz");
  auto r = svc->prepare_tui("t", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime resolution failed: bundled-resources tarball not found at " +
                                     (res / "bundled-resources.tar.gz").string());
}

// ---- kvt runs ----

TEST_F(Launcher, ARunWithinFifteenSecondsReusesTheCacheAndTheCacheHoldsNoToken) {
  sign_in_scoped();
  ASSERT_TRUE(svc->prepare_runtime());
  const auto c = creds();
  auto first = svc->resolve_server_config(kvt(), c, "s1", testing::kUser);
  ASSERT_TRUE(first) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ((*first)["provider"]["kestrune-llm-proxy"]["options"]["apiKey"], c.api_key);
  const auto runs = kvt_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Matching the full line fixes the subcommand, key, address and config path together. Umask 077
  // keeps group and others out of the files the helper creates.
  EXPECT_EQ(runs[0], "init-opencode umask:0077 key:" + c.api_key + " base:" + c.base_url +
                         " update:1 color:1 config:" + (user_dir() / "kvt-cli/config.json").string() + " stdin:0");
  EXPECT_FALSE(fs::exists(user_dir() / "kvt-config.launch.s1.json"));
  // The key is kept out of the file on disk; loading the cache puts the current one in.
  const std::string cached = testing::read_text(user_dir() / "opencode-server-config.json");
  EXPECT_EQ(cached.find(c.api_key), std::string::npos);

  clk->advance(14900ms);
  auto second = svc->resolve_server_config(kvt(), c, "s2", testing::kUser);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);  // the cache brought up to date with the current key
  EXPECT_EQ(kvt_runs().size(), 1u);
  EXPECT_TRUE(
      logs.contains("INFO [Opencode] session_id:s2 server config revalidated within coalesce window — reusing cache"));
  // This brings the total to exactly 15s since the first run. Reusing the cache must not renew the
  // stamp, or this call would still fall inside the window.
  clk->advance(100ms);
  ASSERT_TRUE(svc->resolve_server_config(kvt(), c, "s3", testing::kUser));
  EXPECT_EQ(kvt_runs().size(), 2u);
}

TEST_F(Launcher, CachedProvidersGetOnlyTheFieldsTheyHave) {
  sign_in_scoped();
  testing::write_file(user_dir() / "opencode-server-config.json",
                      R"({"provider":{"kestrune-llm-proxy":{"options":{"apiKey":"old","baseURL":"old"}},)"
                      R"("plain":{"options":{"baseURL":"keep"}},"keyed":{"options":{"apiKey":"old"}}}})");
  auto v = svc->load_cached_server_config({"NEW", "https://api.x"}, "s");
  ASSERT_TRUE(v);
  // Only the proxy provider gets a new baseURL. keyed has its apiKey replaced but gains no
  // baseURL, and plain keeps its address and gains no key.
  EXPECT_EQ(compact(*v), R"({"provider":{"kestrune-llm-proxy":{"options":{"apiKey":"NEW",)"
                         R"("baseURL":"https://api.x/api/llm_proxy/v1"}},"keyed":{"options":{"apiKey":"NEW"}},)"
                         R"("plain":{"options":{"baseURL":"keep"}}}})");
  // A provider block with no entries is treated as no cache at all.
  testing::write_file(user_dir() / "opencode-server-config.json", R"({"provider":{}})");
  EXPECT_FALSE(svc->load_cached_server_config({"NEW", "b"}, "s"));
}

TEST_F(Launcher, FailedRunsFallBackToTheCacheAndStartOneRefresh) {
  sign_in_scoped();
  ASSERT_TRUE(svc->prepare_runtime());
  const auto c = creds();
  struct Case {
    const char* mode;
    std::string log;
  };
  const Case cases[] = {
      {"noprovider", "WARN [Opencode] session_id:s kvt init-opencode output has no provider block — ignoring"},
      {"fail", "WARN [Opencode] Kvt init-opencode failed session_id:s exit:Some(1) stderr_bytes:25"},
  };
  for (const auto& cs : cases) {
    testing::ScopedEnv mode{"KVT_FAKE_MODE", cs.mode};
    // Past the 15s window, so that an earlier stamp cannot take the place of a run.
    clk->advance(20s);
    logs.clear();
    EXPECT_FALSE(svc->resolve_server_config(kvt(), c, "s", testing::kUser)) << cs.mode;
    EXPECT_TRUE(logs.contains(cs.log)) << cs.mode;
    EXPECT_FALSE(fs::exists(user_dir() / "opencode-server-config.json"));
    // The refresh runs under the same fake mode, so it has to end before the mode is lifted at the
    // end of this pass.
    ASSERT_TRUE(svc->wait_refresh_idle(10s));
    EXPECT_FALSE(fs::exists(user_dir() / "kvt-config.refresh.json"));
  }
  // A good background refresh fills the cache for the next launch.
  testing::ScopedEnv mode{"KVT_FAKE_MODE", "fail"};
  clk->advance(20s);
  {
    // Overrides the failing mode for one run that leaves a fresh stamp and cache; failure is back
    // when the block closes.
    testing::ScopedEnv ok_mode{"KVT_FAKE_MODE", "ok"};
    ASSERT_TRUE(svc->resolve_server_config(kvt(), c, "seed", testing::kUser));
  }
  // Deleted so that a file found at the end could only have been written by the refresh.
  fs::remove(user_dir() / "opencode-server-config.json");
  clk->advance(20s);
  EXPECT_FALSE(svc->resolve_server_config(kvt(), c, "s", testing::kUser));
  ASSERT_TRUE(svc->wait_refresh_idle(10s));
  EXPECT_FALSE(fs::exists(user_dir() / "opencode-server-config.json"));  // the refresh failed too
}

TEST_F(Launcher, AHangingCliIsKilledAtTheLimit) {
  build_launcher(1s);
  sign_in_scoped();
  ASSERT_TRUE(svc->prepare_runtime());
  const auto c = creds();
  // Seeded with an old key: the killed run falls back to this file, and the result must carry the
  // current key instead of x.
  testing::write_file(user_dir() / "opencode-server-config.json", R"({"provider":{"p":{"options":{"apiKey":"x"}}}})");
  testing::ScopedEnv mode{"KVT_FAKE_MODE", "hang"};
  // Real time, not clk: the limit has to expire on a live process.
  const auto start = std::chrono::steady_clock::now();
  auto r = svc->resolve_server_config(kvt(), c, "h", testing::kUser);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(*r), R"({"provider":{"p":{"options":{"apiKey":")" + c.api_key + R"("}}}})");
  EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:h kvt init-opencode timed_out_secs:1"));
  EXPECT_FALSE(fs::exists(user_dir() / "kvt-config.launch.h.json"));
  // The failed run has started a refresh, which hangs in the same way and so is still running
  // here.
  EXPECT_TRUE(svc->refresh_in_flight());
  // A second refresh request while one runs is dropped.
  svc->spawn_config_refresh(kvt(), c, testing::kUser);
  ASSERT_TRUE(svc->wait_refresh_idle(10s));
  // One timeout line means one refresh ran, so the second request was neither started nor queued.
  EXPECT_EQ(logs.count("session_id:bg-refresh kvt init-opencode timed_out_secs:1"), 1u);
  // Read from a fresh struct because the fixture overrides these limits in its own launcher.
  EXPECT_EQ(OpencodeDeps{}.launch_run_limit, 8s);
  EXPECT_EQ(OpencodeDeps{}.refresh_run_limit, 30s);
}

TEST_F(Launcher, ARejectedKeyDropsTheCachedToken) {
  sign_in_scoped();
  ASSERT_TRUE(svc->prepare_runtime());
  const auto c = creds();
  testing::ScopedEnv mode{"KVT_FAKE_MODE", "401"};
  EXPECT_FALSE(svc->resolve_server_config(kvt(), c, "x", testing::kUser));
  EXPECT_TRUE(logs.contains("WARN [Opencode] Kvt key rejected by server session_id:x cache_cleared:true"));
  EXPECT_TRUE(auth().kvt_token_was_rejected(c.api_key));
  // The fake mode ends with this scope, before TearDown waits, so the refresh is awaited here
  // while the mode still holds.
  ASSERT_TRUE(svc->wait_refresh_idle(10s));
}

TEST_F(Launcher, AChangedAccountDiscardsTheRun) {
  sign_in_scoped();
  ASSERT_TRUE(svc->prepare_runtime());
  const auto c = creds();
  // The run is asked for on behalf of an account other than the signed-in one, and must be dropped
  // before the helper starts.
  EXPECT_FALSE(svc->resolve_server_config(kvt(), c, "a", std::string("u-other")));
  EXPECT_TRUE(
      logs.contains("WARN [Opencode] session_id:a auth session changed before kvt run — discarding server config"));
  EXPECT_TRUE(kvt_runs().empty());
  // No kvt at all: the cache alone, without a run.
  EXPECT_FALSE(svc->resolve_server_config(std::nullopt, c, "b", testing::kUser));
  EXPECT_TRUE(
      logs.contains("WARN [Opencode] session_id:b bundled kvt binary missing — using cached server config only"));
}

TEST_F(Launcher, PayloadsAndThePiBundle) {
  // This payload is only the two given values as JSON, so it works while signed out; the Pi bundle
  // below does not.
  EXPECT_EQ(svc->remote_kvt_payload("T", "https://o", RemoteKvtAgent::Kescode, "k"),
            R"({"api_key":"T","base_url":"https://o"})");
  EXPECT_FALSE(svc->remote_kvt_pi_bundle("T", "https://o", "p"));
  EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:p kvt init-pi skipped — not authenticated"));

  sign_in_scoped();
  const auto c = creds();
  auto payload = svc->remote_kvt_payload(c.api_key, c.base_url, RemoteKvtAgent::Opencode, "o");
  ASSERT_TRUE(payload);
  // The proxy entry gets the key and an address built from the base, while other passes through
  // untouched.
  EXPECT_EQ(*payload, R"({"provider":{"kestrune-llm-proxy":{"options":{"apiKey":")" + c.api_key + R"(","baseURL":")" +
                          c.base_url + R"(/api/llm_proxy/v1"}},"other":{"options":{"x":1}}}})");

  auto bundle = svc->remote_kvt_pi_bundle(c.api_key, c.base_url, "p");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(compact(bundle->models), R"({"extra":1,"providers":{"kestrune":{"apiKey":")" + c.api_key + R"("}}})");
  EXPECT_EQ(compact(bundle->settings), R"({"defaultProvider":"kestrune"})");
  {
    testing::ScopedEnv mode{"KVT_FAKE_MODE", "no-settings"};
    // Missing settings still give a bundle, with an empty object in their place. Models without
    // providers, in the next block, reject the whole bundle.
    EXPECT_EQ(compact(svc->remote_kvt_pi_bundle(c.api_key, c.base_url, "p")->settings), "{}");
  }
  {
    testing::ScopedEnv mode{"KVT_FAKE_MODE", "pi-empty"};
    EXPECT_FALSE(svc->remote_kvt_pi_bundle(c.api_key, c.base_url, "p"));
    EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:p kvt init-pi models.json has no providers — ignoring"));
  }
  // Looks over the account's directory after both good and rejected runs: neither may leave a Pi
  // work file behind.
  for (const auto& e : fs::directory_iterator(user_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("kvt-pi.")) << e.path();

  // The session id names the CLI's work files: one that is not a single path component gets
  // neither payload and runs nothing.
  const auto runs = kvt_runs().size();
  // Held as std::string because a char pointer would cut the id with the NUL down to "a".
  for (const std::string& bad : std::vector<std::string>{"../../x", "a/b", "..", ".", std::string("a\0b", 3), ""}) {
    EXPECT_FALSE(svc->remote_kvt_payload(c.api_key, c.base_url, RemoteKvtAgent::Opencode, bad)) << bad;
    EXPECT_FALSE(svc->remote_kvt_pi_bundle(c.api_key, c.base_url, bad)) << bad;
  }
  // The count is unchanged, so the ids were refused before the helper was started, not after.
  EXPECT_EQ(kvt_runs().size(), runs);
  EXPECT_TRUE(logs.contains("WARN [Opencode] session id is not a single path component: \"../../x\" \u2014 no kvt config for it"));
}

}  // namespace
}  // namespace kt
