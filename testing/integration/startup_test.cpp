// Start-up in a fresh process: environment bases, relaunch flag, device id, fd limit, data
// directory without HOME.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/utils/process.hpp"
#include "app/utils/uuid.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

struct Probe {
  proc::Output out;
  nlohmann::json info;
};

Probe run_probe(const testing::TempDir& home, std::map<std::string, std::optional<std::string>> env = {},
                std::vector<std::string> args = {}, std::string prefix = {}) {
  env.emplace("HOME", home.path().string());
  for (const char* v : {"SYNC_BASE_URL", "MESH_BASE_URL", "KESTERMINAL_API_BASE", "UPDATE_API_BASE_URL"})
    env.emplace(v, std::nullopt);
  std::vector<std::string> argv;
  if (!prefix.empty()) argv = {"sh", "-c", prefix + " exec \"$0\" \"$@\""};
  argv.push_back(KT_STARTUP_PROBE);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv, {.timeout = std::chrono::seconds(30), .env = env, .cwd = home.path().string()});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  Probe p{*r, {}};
  if (r->success()) p.info = nlohmann::json::parse(r->out);
  return p;
}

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
  const std::string origin = p.info["sync_base"];
  EXPECT_TRUE(origin.starts_with("https://"));
  EXPECT_EQ(p.info["mesh_base"], origin);
  EXPECT_EQ(p.info["update_base"], origin + "/api/terminal/checkupdate");

  auto only_sync = run_probe(home, {{"SYNC_BASE_URL", "http://127.0.0.1:1/x/"}});
  EXPECT_EQ(only_sync.info["sync_base"], "http://127.0.0.1:1/x/");
  EXPECT_EQ(only_sync.info["mesh_base"], "http://127.0.0.1:1/x/");
  EXPECT_EQ(only_sync.info["share_base"], "http://127.0.0.1:1/x/");
  EXPECT_EQ(only_sync.info["update_base"], origin + "/api/terminal/checkupdate");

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
  EXPECT_EQ(testing::read_file(home / ".local/share/kestrune-app/device_id"), id);
  EXPECT_EQ(run_probe(home).info["sync_client_id"], id);
}

TEST(Startup, RelaunchFlagMustMatchExactly) {
  testing::TempDir home;
  run_probe(home, {}, {"--updater-relaunch"});
  run_probe(home, {}, {"--updater-relaunchx", "--Updater-Relaunch"});
  std::string log = log_text(home);
  EXPECT_NE(log.find("[Main] launch_context updater_relaunch:true ppid:"), std::string::npos);
  EXPECT_NE(log.find("[Main] launch_context updater_relaunch:false ppid:"), std::string::npos);
  EXPECT_NE(log.find("[INFO] terminal - [Main] Log dir: "), std::string::npos);
}

TEST(Startup, RaisesTheSoftFdLimitTowardsTheHardOne) {
  testing::TempDir home;
  run_probe(home, {}, {}, "ulimit -Sn 1024 && ulimit -Hn 4096 &&");
  EXPECT_NE(log_text(home).find("[FdLimit] soft limit raised prev:1024 now:4096"), std::string::npos);
  testing::TempDir home2;
  run_probe(home2, {}, {}, "ulimit -Sn 9000 && ulimit -Hn 9000 &&");
  EXPECT_NE(log_text(home2).find("[FdLimit] soft limit already sufficient current:9000"), std::string::npos)
      << log_text(home2);
}

TEST(Startup, WithoutHomeEverythingLivesUnderTheWorkingDirectory) {
  testing::TempDir cwd;
  auto r = proc::run({KT_STARTUP_PROBE}, {.timeout = std::chrono::seconds(30), .env = {{"HOME", std::nullopt}},
                                          .cwd = cwd.path().string()});
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  auto info = nlohmann::json::parse(r->out);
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
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A path that cannot be opened as a database file is fatal.
  testing::TempDir broken;
  std::filesystem::create_directories(broken / ".local/share/kestrune-app/data.db");
  auto r = proc::run({KT_STARTUP_PROBE}, {.timeout = std::chrono::seconds(30),
                                          .env = {{"HOME", broken.path().string()}},
                                          .cwd = broken.path().string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 101);
  EXPECT_TRUE(r->err.starts_with("Failed to initialize database: Failed to open database: ")) << r->err;
  EXPECT_TRUE(r->out.empty());
}

}  // namespace
}  // namespace kt
