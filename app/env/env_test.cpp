/*
 * Checks the directory rules, the update channel, the account path layout, the device id file and
 * the mock sign-in switch. The tests work in temporary directories and change environment
 * variables through scoped helpers, one block per value. The channel test depends on the order of
 * its steps, since each starts from the channel the previous one left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/env/app_paths.hpp"
#include "app/env/data_dir.hpp"
#include "app/utils/uuid.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

TEST(DataDir, FollowsHome) {
  {
    testing::ScopedEnv home("HOME", "/home/user");
    EXPECT_EQ(env::get_data_dir(), fs::path("/home/user/.local/share/kestrune-app"));
    EXPECT_EQ(env::get_log_dir(), fs::path("/home/user/.local/share/kestrune-app/logs"));
  }
  {
    // Set but empty differs from unset: the path starts at ".local" instead of using the fallback
    // name.
    testing::ScopedEnv home("HOME", "");
    EXPECT_EQ(env::get_data_dir(), fs::path(".local/share/kestrune-app"));
  }
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(env::get_data_dir(), fs::path("kestrune-app"));
    EXPECT_EQ(env::get_log_dir(), fs::path("kestrune-app/logs"));
  }
  {
    // The byte 0xFF cannot occur in UTF-8, so HOME is rejected as a whole and the fallback
    // applies.
    testing::ScopedEnv home("HOME", "/home/\xFF");
    EXPECT_EQ(env::get_data_dir(), fs::path("kestrune-app"));
  }
}

// The channel is one value per process: these steps run in order in one test.
TEST(UpdateChannel, SetAndReconcile) {
  env::set_channel("auto");
  EXPECT_EQ(env::get_channel(), "auto");
  // The trailing character is a no-break space, which shows that trimming covers more than ASCII
  // blanks.
  env::set_channel("  Beta\u00a0");
  EXPECT_EQ(env::get_channel(), "beta");
  env::set_channel("BETA");
  EXPECT_EQ(env::get_channel(), "beta");
  // An unknown word leaves the earlier "beta" in force.
  env::set_channel("nightly");
  EXPECT_EQ(env::get_channel(), "beta");
  env::set_channel("   ");
  EXPECT_EQ(env::get_channel(), "auto");

  // The channel is "auto" from the step above, and these three inputs must leave it so.
  EXPECT_EQ(env::reconcile_channel_with_db(std::nullopt), "auto");
  EXPECT_EQ(env::reconcile_channel_with_db(""), "auto");
  EXPECT_EQ(env::reconcile_channel_with_db("nightly"), "auto");
  EXPECT_EQ(env::reconcile_channel_with_db(" Stable "), "stable");
  EXPECT_EQ(env::get_channel(), "stable");
  env::set_channel("");
  EXPECT_EQ(env::get_channel(), "auto");
}

TEST(AppPaths, LayoutWithAndWithoutUser) {
  testing::TempDir tmp;
  fs::path base = tmp / "data";
  AppPaths p(base);
  EXPECT_TRUE(fs::is_directory(base));
  // Without an account the user paths lie directly in the data directory.
  EXPECT_EQ(p.user_dir(), base);
  EXPECT_EQ(p.db_path(), base / "data.db");
  EXPECT_EQ(p.mesh_state_dir(), base / "mesh-state");
  EXPECT_EQ(p.session_path(), base / "session.json");
  EXPECT_FALSE(p.known_hosts_path());
  EXPECT_FALSE(p.mesh_ssh_access_path());

  ASSERT_TRUE(p.set_user_scoped("u1", "u1@api.eu.kestrune.example"));
  fs::path ud = base / "users" / "u1@api.eu.kestrune.example";
  EXPECT_TRUE(fs::is_directory(ud));
  struct stat st {};
  ::stat(ud.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(p.db_path(), ud / "data.db");
  EXPECT_EQ(p.known_hosts_path(), ud / "known-hosts.json");
  EXPECT_EQ(p.mesh_ssh_access_path()->first, "u1");
  EXPECT_EQ(p.mesh_ssh_access_path()->second, ud / "mesh-ssh-access.json");
  EXPECT_EQ(p.cloud_vm_identity_dir(), ud / "cloud-vm-identity");
  EXPECT_EQ(p.user_id(), "u1");

  p.clear_user();
  EXPECT_EQ(p.db_path(), base / "data.db");
  EXPECT_TRUE(fs::is_directory(ud));  // nothing below users/ moves
}

TEST(AppPaths, RefusesKeysThatAreNotOneSafeComponent) {
  testing::TempDir tmp;
  AppPaths p(tmp / "data");
  // A valid account comes first, so the loop can tell a refusal that keeps the scope from one that
  // clears it.
  ASSERT_TRUE(p.set_user_scoped("good", "good"));
  // The explicit length 3 keeps the NUL inside the last key; built from the bare literal, the
  // string would end at "a", which is a valid key.
  for (std::string bad : {std::string(""), std::string("@x"), std::string("."), std::string(".."),
                          std::string("../etc"), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(p.set_user_scoped("id", bad)) << bad;
    EXPECT_EQ(p.user_key(), "good");  // unchanged
  }
  EXPECT_FALSE(fs::exists(tmp / "etc"));
}

TEST(DeviceId, CreatedOnceThenReusedTrimmed) {
  testing::TempDir tmp;
  std::string id = AppPaths::device_id(tmp.path());
  EXPECT_TRUE(uuid::is_v4(id));
  // The file holds the bare id, without a line break.
  EXPECT_EQ(testing::read_file(tmp / "device_id"), id);
  EXPECT_EQ(AppPaths::device_id(tmp.path()), id);

  testing::write_file(tmp / "device_id", "hand-written-id\n");
  EXPECT_EQ(AppPaths::device_id(tmp.path()), "hand-written-id");
  EXPECT_EQ(testing::read_file(tmp / "device_id"), "hand-written-id\n");  // not rewritten

  // A file of blanks counts as having no id; the last check shows that the replacement was stored
  // and not just returned.
  testing::write_file(tmp / "device_id", "  \n");
  std::string fresh = AppPaths::device_id(tmp.path());
  EXPECT_TRUE(uuid::is_v4(fresh));
  EXPECT_EQ(AppPaths::device_id(tmp.path()), fresh);
}

// When the id cannot be stored, the caller still gets a valid one, but two calls differ.
TEST(DeviceId, UnwritableDirectoryGivesEphemeralIds) {
  testing::TempDir tmp;
  // A regular file where the directory should be: nothing can be created below it, even as root.
  testing::write_file(tmp / "notadir", "x");
  std::string a = AppPaths::device_id(tmp / "notadir");
  std::string b = AppPaths::device_id(tmp / "notadir");
  EXPECT_TRUE(uuid::is_v4(a));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kt

#include "app/env/dev_flags.hpp"

namespace kt {
namespace {

// The variable is set in both kinds of build, so the expected result depends on the compile-time
// switch alone.
TEST(DevFlags, MockAuthOnlyInDevelopmentBuilds) {
  testing::ScopedEnv v("DEV_MOCK_AUTH", "1");
#ifdef KT_DEV_MOCK_AUTH
  EXPECT_TRUE(env::dev_mock_auth());
#else
  EXPECT_FALSE(env::dev_mock_auth());
#endif
}

}  // namespace
}  // namespace kt
