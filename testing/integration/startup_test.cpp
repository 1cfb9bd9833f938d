// Start-up in a fresh process: environment bases, relaunch flag, device id, fd limit, data
// directory without HOME; the setup hook's steps and the exit teardown as the real program
// wires them (stale mesh daemons, the stale desktop proxy marker, the watchdog lines).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/utils/process.hpp"
#include "app/utils/uuid.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

// Starts the probe program as a child process with a chosen environment and home directory, then
// judges it by the JSON it prints, its exit code, its error text and the logs it leaves behind.
// Most checks go through run_probe(), which returns the raw output together with the parsed JSON,
// while log_text(), positions() and ascending() turn the logs into checks on order. KT_PROBE_RUN
// asks for the setup, exit or final path, and KT_PROBE_WINDOW_LOG names a file that records page
// and window events. Runs share state only through the home directory, so a test reuses one to see
// what persists and takes a new one to start clean.
struct Probe {
  proc::Output out;
  // Null when the probe did not exit successfully. Reading a string out of it then throws, so
  // tests check out.success() first where a failed start should give a readable message.
  nlohmann::json info;
};

Probe run_probe(const testing::TempDir& home, std::map<std::string, std::optional<std::string>> env = {},
                std::vector<std::string> args = {}, std::string prefix = {}) {
  // emplace does not replace an existing key, so a value the caller passed wins over these
  // defaults.
  env.emplace("HOME", home.path().string());
  // An empty optional removes the variable from the child, so settings in the developer's own
  // shell cannot change the result.
  for (const char* v : {"SYNC_BASE_URL", "MESH_BASE_URL", "KESTERMINAL_API_BASE", "UPDATE_API_BASE_URL"})
    env.emplace(v, std::nullopt);
  std::vector<std::string> argv;
  // With sh -c, the first argument after the script becomes $0 and the rest $@, so the probe's
  // path and arguments need no quoting. exec keeps limits set by the prefix in force for the
  // probe. The prefix must end in a separator such as &&, and with && a failed ulimit means the
  // probe is not started.
  if (!prefix.empty()) argv = {"sh", "-c", prefix + " exec \"$0\" \"$@\""};
  argv.push_back(KT_STARTUP_PROBE);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv, {.timeout = std::chrono::seconds(30), .env = env, .cwd = home.path().string()});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  Probe p{*r, {}};
  // A start that fails may print nothing, and parsing empty text would throw.
  if (r->success()) p.info = nlohmann::json::parse(r->out);
  return p;
}

// Joins the files in the logs directory, in whatever order the directory lists them. Runs that
// share a home add to the same text, and a missing directory throws.
std::string log_text(const testing::TempDir& home) {
  std::string all;
  for (auto& e : std::filesystem::directory_iterator(home / ".local/share/kestrune-app/logs"))
    all += testing::read_file(e.path());
  return all;
}

TEST(Startup, BaseUrlsFollowTheEnvironment) {
  testing::TempDir home;
  auto p = run_probe(home);
  ASSERT_TRUE(p.out.success()) << p.out.err;
  // The default origin is read from a run with none of the variables set, and the later runs are
  // compared with it.
  const std::string origin = p.info["sync_base"];
  EXPECT_TRUE(origin.starts_with("https://"));
  EXPECT_EQ(p.info["mesh_base"], origin);
  EXPECT_EQ(p.info["update_base"], origin + "/api/terminal/checkupdate");

  // Mesh and share take over the sync address unchanged, path and trailing slash included. The
  // update address does not follow it and stays on the default origin.
  auto only_sync = run_probe(home, {{"SYNC_BASE_URL", "http://127.0.0.1:1/x/"}});
  EXPECT_EQ(only_sync.info["sync_base"], "http://127.0.0.1:1/x/");
  EXPECT_EQ(only_sync.info["mesh_base"], "http://127.0.0.1:1/x/");
  EXPECT_EQ(only_sync.info["share_base"], "http://127.0.0.1:1/x/");
  EXPECT_EQ(only_sync.info["update_base"], origin + "/api/terminal/checkupdate");

  // An empty MESH_BASE_URL counts as set, so the mesh address is empty instead of falling back to
  // the sync one. Share still follows sync.
  auto empty_mesh = run_probe(home, {{"SYNC_BASE_URL", "http://s"}, {"MESH_BASE_URL", ""}});
  EXPECT_EQ(empty_mesh.info["mesh_base"], "");
  EXPECT_EQ(empty_mesh.info["share_base"], "http://s");
}

TEST(Startup, DeviceIdIsCreatedOnceAndSharedByEveryClient) {
  testing::TempDir home;
  auto p = run_probe(home);
  ASSERT_TRUE(p.out.success()) << p.out.err;
  std::string id = p.info["sync_client_id"];
  EXPECT_TRUE(uuid::is_v4(id));
  EXPECT_EQ(p.info["mesh_client_id"], id);
  EXPECT_EQ(p.info["share_client_id"], id);
  // The file holds the id alone; a trailing newline would fail this comparison.
  EXPECT_EQ(testing::read_file(home / ".local/share/kestrune-app/device_id"), id);
  // A second process in the same home must read the stored id and not make a new one.
  EXPECT_EQ(run_probe(home).info["sync_client_id"], id);
}

TEST(Startup, RelaunchFlagMustMatchExactly) {
  testing::TempDir home;
  run_probe(home, {}, {"--updater-relaunch"});
  // One argument extends the flag and the other changes its case, so neither a prefix match nor a
  // case-blind one would pass.
  run_probe(home, {}, {"--updater-relaunchx", "--Updater-Relaunch"});
  // Read after both runs, because they log into the same home and each contributes one of the two
  // values looked for.
  std::string log = log_text(home);
  EXPECT_NE(log.find("[Main] launch_context updater_relaunch:true ppid:"), std::string::npos);
  EXPECT_NE(log.find("[Main] launch_context updater_relaunch:false ppid:"), std::string::npos);
  EXPECT_NE(log.find("[INFO] terminal - [Main] Log dir: "), std::string::npos);
}

TEST(Startup, RaisesTheSoftFdLimitTowardsTheHardOne) {
  testing::TempDir home;
  // The soft limit is lowered first because a hard limit cannot be set below the current soft one.
  // The probe then raises 1024 to 4096, the most the hard limit allows.
  run_probe(home, {}, {}, "ulimit -Sn 1024 && ulimit -Hn 4096 &&");
  EXPECT_NE(log_text(home).find("[FdLimit] soft limit raised prev:1024 now:4096"), std::string::npos);
  // A second home keeps the first run's limit lines out of this log.
  testing::TempDir home2;
  run_probe(home2, {}, {}, "ulimit -Sn 9000 && ulimit -Hn 9000 &&");
  EXPECT_NE(log_text(home2).find("[FdLimit] soft limit already sufficient current:9000"), std::string::npos)
      << log_text(home2);
}

TEST(Startup, WithoutHomeEverythingLivesUnderTheWorkingDirectory) {
  testing::TempDir cwd;
  // HOME is removed and the working directory is a temporary one, so the relative data path lands
  // there and is cleaned up with it.
  auto r =
      proc::run({KT_STARTUP_PROBE},
                {.timeout = std::chrono::seconds(30), .env = {{"HOME", std::nullopt}}, .cwd = cwd.path().string()});
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  auto info = nlohmann::json::parse(r->out);
  // The reported path stays relative. The file checks below resolve it against the child's working
  // directory, not the test's own.
  EXPECT_EQ(info["data_dir"], "kestrune-app");
  EXPECT_EQ(info["db_path"], "kestrune-app/data.db");
  EXPECT_TRUE(std::filesystem::exists(cwd / "kestrune-app/logs/app.log"));
  EXPECT_TRUE(std::filesystem::exists(cwd / "kestrune-app/device_id"));
}

TEST(Startup, OpensThePerUserDatabaseOrStops) {
  testing::TempDir home;
  auto p = run_probe(home);
  ASSERT_TRUE(p.out.success()) << p.out.err;
  EXPECT_EQ(p.info["db_accessible"], true);
  const auto db = home / ".local/share/kestrune-app/data.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  // The mask drops special bits such as setgid, leaving the permission bits to compare with read
  // and write for the owner alone (0600).
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A path that cannot be opened as a database file is fatal. The page had started loading
  // before the database was opened, but no window is shown.
  testing::TempDir broken;
  // A directory in the database's place makes the open fail without relying on permissions, which
  // would not stop a test run as root.
  std::filesystem::create_directories(broken / ".local/share/kestrune-app/data.db");
  const auto window_log = broken / "window.log";
  auto r = proc::run({KT_STARTUP_PROBE},
                     {.timeout = std::chrono::seconds(30),
                      .env = {{"HOME", broken.path().string()}, {"KT_PROBE_WINDOW_LOG", window_log.string()}},
                      .cwd = broken.path().string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 101);
  EXPECT_TRUE(r->err.starts_with("Failed to initialize database: Failed to open database: ")) << r->err;
  EXPECT_TRUE(r->out.empty());
  // Only "page" was recorded. A successful start adds "shown" after it, so this proves that the
  // window stayed hidden.
  EXPECT_EQ(testing::read_file(window_log), "page\n");
}

TEST(Startup, AnHttpClientThatCannotBeMadeStopsStartUpWithItsMessage) {
  // An unreadable CA file fails every HTTP client; the sync service's is the first start-up
  // makes, and no window is shown.
  testing::TempDir home;
  const auto window_log = home / "window.log";
  // This path is not created, so loading the CA file fails.
  const auto ca = home / "missing-ca.pem";
  auto r = proc::run({KT_STARTUP_PROBE},
                     {.timeout = std::chrono::seconds(30),
                      .env = {{"HOME", home.path().string()},
                              {"KESTRUNE_CA_FILE", ca.string()},
                              {"KT_PROBE_WINDOW_LOG", window_log.string()}},
                      .cwd = home.path().string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 101) << r->err;
  // The whole error text is compared, so a second message or a log line on stderr would fail the
  // test too.
  EXPECT_EQ(r->err, "Failed to create HTTP client: cannot load CA file " + ca.string() + "\n");
  EXPECT_TRUE(r->out.empty());
  EXPECT_EQ(testing::read_file(window_log), "page\n");
}

TEST(Startup, ThePageStartsLoadingBeforeTheServicesAndTheWindowShowsOnceTheyAreBuilt) {
  testing::TempDir home;
  const auto window_log = home / "window.log";
  auto p = run_probe(home, {{"KT_PROBE_WINDOW_LOG", window_log.string()}});
  ASSERT_TRUE(p.out.success()) << p.out.err;
  // Comparing the whole file checks the order and also that each event was recorded once.
  EXPECT_EQ(testing::read_file(window_log), "page\nshown\n");
}

// Where each text first occurs in the log, in the order given; a missing one fails the test.
std::vector<std::size_t> positions(const std::string& log, const std::vector<std::string>& texts) {
  // Each text is searched from the start of the log, not from the previous hit, so the result is
  // in the caller's order and can be out of sequence. That is what ascending() looks for.
  std::vector<std::size_t> out;
  for (const auto& t : texts) {
    auto at = log.find(t);
    EXPECT_NE(at, std::string::npos) << "missing: " << t << "\n" << log;
    // A missing text is stored as npos, the largest value, which keeps the result as long as the
    // input.
    out.push_back(at);
  }
  return out;
}

// Equal positions pass as well, so two texts that begin at the same place count as in order.
bool ascending(const std::vector<std::size_t>& v) { return std::is_sorted(v.begin(), v.end()); }

std::filesystem::path data_dir(const testing::TempDir& home) { return home / ".local/share/kestrune-app"; }

TEST(Startup, BrokersLogTheDeviceIdTheySend) {
  testing::TempDir home;
  auto p = run_probe(home);
  ASSERT_TRUE(p.out.success()) << p.out.err;
  const std::string id = p.info["sync_client_id"];
  const std::string log = log_text(home);
  // The newline in the search ties the id to the end of the line, so a longer value that merely
  // starts with it would not match.
  EXPECT_NE(log.find("[MeshBroker] init client_id:" + id + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ShareBroker] init client_id:" + id + "\n"), std::string::npos) << log;
}

TEST(Startup, SetupRunsItsStepsInOrderAndHonoursTheWatchdogSwitch) {
  testing::TempDir home;
  auto p = run_probe(home, {{"KT_PROBE_RUN", "setup"}});
  ASSERT_TRUE(p.out.success()) << p.out.err;
  const std::string log = log_text(home);
  // Compares first occurrences only, so other lines may stand between these steps without failing
  // the test.
  EXPECT_TRUE(ascending(positions(log,
                                  {
                                      "[MainThreadWatchdog] not wired on this platform",
                                      "[RendererWatchdog] started heartbeat:10s check:15s threshold:120s "
                                      "probe:10s storm_window:600s",
                                      "[Main] close-to-tray: could not find main window",
                                      "[Main] Updater service started",
                                  })))
      << log;

  // Present even when empty: the thread is not started, and the line names the switch.
  testing::TempDir off;
  auto q = run_probe(off, {{"KT_PROBE_RUN", "setup"}, {"KESTRUNE_TERMINAL_NO_RENDERER_WATCHDOG", ""}});
  ASSERT_TRUE(q.out.success()) << q.out.err;
  const std::string off_log = log_text(off);
  EXPECT_NE(off_log.find("[RendererWatchdog] disabled via KESTRUNE_TERMINAL_NO_RENDERER_WATCHDOG"), std::string::npos);
  // Looks for the start line separately, since the disabled line alone would not show that the
  // thread stayed off.
  EXPECT_EQ(off_log.find("[RendererWatchdog] started"), std::string::npos);
}

TEST(Startup, SetupReapsOnlyMeshDaemonsOfOurStateDirectory) {
  testing::TempDir home;
  // The directory the probe itself reports as mesh_state_dir further down. It is made here, before
  // the probe has run, so that a daemon can already be using it.
  const std::string ours = (data_dir(home) / "mesh-state").string();
  std::filesystem::create_directories(ours);
  auto daemon = [&](const std::string& dir, const std::string& sock) {
    return testing::TestProcess::start({KT_STANDIN_TAILSCALED, "--statedir", dir, "--socket", (home / sock).string()});
  };
  auto stale = daemon(ours, "a.sock");
  // This directory's name begins with the full name of ours, so a sweep that compared only the
  // beginning of the path would kill this daemon too.
  auto elsewhere = daemon(ours + "-other", "b.sock");
  // Arguments that name the daemon and the directory, in a program that is not the daemon.
  auto bystander = testing::TestProcess::start(
      {"/bin/sh", "-c", "sleep 60; true", "tailscaled", "--statedir", ours, ours + "/tailscaled.state"});
  // Waits up to 500 times 20 ms, ten seconds in all, for both sockets. Without it the sweep could
  // run before the daemons are up and find nothing to kill.
  for (int i = 0; i < 500 && !(std::filesystem::exists(home / "a.sock") && std::filesystem::exists(home / "b.sock"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto p = run_probe(home, {{"KT_PROBE_RUN", "setup"}});
  ASSERT_TRUE(p.out.success()) << p.out.err;
  EXPECT_EQ(p.info["mesh_state_dir"], ours);
  // Death by signal is reported as 128 plus the signal number, here 128 + 9 = 137, so this tells a
  // kill from an ordinary exit.
  EXPECT_EQ(stale.wait_exit(std::chrono::seconds(5)), std::optional<int>(128 + SIGKILL));
  EXPECT_TRUE(elsewhere.running());
  // The command after sleep makes the shell stay instead of replacing itself with sleep, so the
  // misleading arguments are still on its command line during the sweep.
  EXPECT_TRUE(bystander.running());
  const std::string log = log_text(home);
  EXPECT_NE(log.find("[Mesh] kill_orphan_sidecars: killing orphan pid:" + std::to_string(stale.pid()) + " cmd:" +
                     KT_STANDIN_TAILSCALED + " --statedir " + ours),
            std::string::npos)
      << log;
}

// Reads and writes desktop settings with the gsettings tool, inside the test's home. It keeps only
// a reference, so the TempDir must outlive it.
struct Gsettings {
  const testing::TempDir& home;
  // The keyfile backend stores settings in a file below the configuration directory. With
  // XDG_CONFIG_HOME removed that is under HOME, so the desktop of whoever runs the test is left
  // alone.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.path().string()}, {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  // Returns the value as gsettings prints it, without the final newline. Strings keep their single
  // quotes ('auto') and numbers are bare (3128).
  std::string get(const std::string& schema, const std::string& key) const {
    auto r = proc::run({"gsettings", "get", schema, key}, {.env = env()});
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
    std::string out = r ? r->out : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) const {
    auto r = proc::run({"gsettings", "set", schema, key, value}, {.env = env()});
    // A fatal assertion leaves only this function; the calling test goes on with its next line.
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  }
};

TEST(Startup, SetupGivesBackTheDesktopProxySettingsAStaleMarkerHolds) {
  testing::TempDir home;
  Gsettings gs{home};
  // As an earlier run left them: pointed at its local proxy, the old values in the marker.
  gs.set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
  // The same port as applied_port in the marker, so the current settings match what the marker
  // says was applied.
  gs.set("org.gnome.system.proxy.http", "port", "18080");
  gs.set("org.gnome.system.proxy.socks", "host", "'127.0.0.1'");
  gs.set("org.gnome.system.proxy", "mode", "'manual'");
  const auto marker = data_dir(home) / "vpn" / "system_proxy_snapshot.json";
  std::filesystem::create_directories(marker.parent_path());
  // The old values are written as gsettings text, with the inner quotes part of the string. That
  // is why the checks below expect the same quoted forms back.
  testing::write_file(marker,
                      R"({"platform":"linux-gnome","applied_port":18080,"macos_services":[],"windows":null,)"
                      R"("gnome":{"mode":"'auto'","http_host":"'proxy.example'","http_port":"3128",)"
                      R"("https_host":"''","https_port":"0","socks_host":"'socks.example'","socks_port":"1080"}})");

  // The probe gets the same backend and home as the helper, so both work on one settings file.
  auto env = gs.env();
  env["KT_PROBE_RUN"] = "setup";
  env["KT_PROBE_UNTIL_GONE"] = marker.string();
  auto p = run_probe(home, env);
  ASSERT_TRUE(p.out.success()) << p.out.err;
  // Once the settings are back the marker must be gone, or the next start would restore them
  // again.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(gs.get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(gs.get("org.gnome.system.proxy.http", "host"), "'proxy.example'");
  EXPECT_EQ(gs.get("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(gs.get("org.gnome.system.proxy.socks", "host"), "'socks.example'");
  EXPECT_EQ(gs.get("org.gnome.system.proxy.socks", "port"), "1080");
  const std::string log = log_text(home);
  EXPECT_TRUE(
      ascending(positions(log, {"[VPN] stale system-proxy marker found at startup \u2014 restoring prior settings",
                                "[VPN] system proxy restore"})));
}

TEST(Startup, TeardownStepsFollowTheExitPath) {
  // A marker the restore cannot use stays, so each restore attempt shows in the log.
  auto broken_marker = [](const testing::TempDir& home) {
    const auto marker = data_dir(home) / "vpn" / "system_proxy_snapshot.json";
    std::filesystem::create_directories(marker.parent_path());
    // The gnome part is null, so there are no old values to restore and the attempt fails with a
    // message that can be counted.
    testing::write_file(marker, R"({"platform":"linux-gnome","applied_port":1,"gnome":null})");
  };
  auto count = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    // Continues one character after each hit, so overlapping matches would count too.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };

  // An exit request: mesh first (the sidecar sweep reports), no proxy step.
  testing::TempDir requested;
  broken_marker(requested);
  auto r = run_probe(requested, {{"KT_PROBE_RUN", "exit"}});
  ASSERT_TRUE(r.out.success()) << r.out.err;
  std::string log = log_text(requested);
  // The updater line comes from setup, which places the teardown after a complete start.
  EXPECT_TRUE(ascending(
      positions(log, {"[Main] Updater service started", "[Main] ExitRequested \u2014 tearing down Mesh sidecar",
                      "[Mesh] shutdown_sidecar complete"})))
      << log;
  EXPECT_EQ(log.find("event loop ended without ExitRequested"), std::string::npos);

  // A loop that ended without one: the native-terminate line, the mesh, then the proxy restore
  // (a second attempt after the setup hook's).
  testing::TempDir final_only;
  broken_marker(final_only);
  auto f = run_probe(final_only, {{"KT_PROBE_RUN", "final"}});
  ASSERT_TRUE(f.out.success()) << f.out.err;
  log = log_text(final_only);
  // Here "(native terminate)" stands between "ExitRequested" and the dash. The search for the
  // plain exit line further down therefore cannot match this one by accident.
  const std::string terminate =
      "[Main] event loop ended without ExitRequested (native terminate) \u2014 tearing down Mesh sidecar";
  auto at = positions(log, {terminate, "[Mesh] shutdown_sidecar complete"});
  EXPECT_TRUE(ascending(at)) << log;
  EXPECT_EQ(log.find("ExitRequested \u2014 tearing down"), std::string::npos);
  // Searching from the mesh line onwards skips the attempt made during setup, so only a restore
  // that follows the mesh teardown satisfies this.
  EXPECT_NE(log.find("[VPN] system proxy restore", at.back()), std::string::npos) << log;
  // Exactly one, because the startup wording belongs to the setup attempt and the one at exit must
  // not repeat it.
  EXPECT_EQ(count(log, "[VPN] startup system-proxy restore failed error:marker has no gnome snapshot"), 1u) << log;
}

}  // namespace
}  // namespace kt
