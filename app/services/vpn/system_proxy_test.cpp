// The desktop proxy takeover against real gsettings (keyfile backend, temporary HOME): the
// snapshot, the seven writes with the mode last, the byte-exact restore, damaged and vanished
// markers, a restore that fails and is finished at the next start-up, and a hung gsettings.
#include "app/services/vpn/system_proxy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "testing/support/temp_dir.hpp"

namespace kt::system_proxy {
namespace {

using namespace std::chrono_literals;
using kt::testing::read_file;
using kt::testing::ScopedEnv;
using kt::testing::TempDir;
using kt::testing::write_file;

// Runs the real /usr/bin/gsettings behind a logging shim, with the keyfile backend under a
// temporary HOME, so the tests see true output formats without touching the desktop's own
// settings. KT_GS_FAIL names one full argument line that the shim refuses.
class Gsettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // A shim that records each call, then runs the real tool (or fails on a chosen call).
    write_file(home_ / "bin/gsettings",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"$KT_GS_LOG\"\n"
               "if [ -n \"$KT_GS_FAIL\" ] && [ \"$*\" = \"$KT_GS_FAIL\" ]; then echo 'No such key' >&2; exit 1; fi\n"
               "exec /usr/bin/gsettings \"$@\"\n");
    ::chmod((home_ / "bin/gsettings").c_str(), 0755);
    platform::set_runner({(home_ / "bin/gsettings").string(), 10s});
  }
  // The runner is shared by the whole process, so the default must be put back for later tests.
  void TearDown() override { platform::set_runner({}); }

  // Goes through the shim too, so reads made by a test also land in the log; call clear_calls
  // before checking what the code under test ran.
  std::string get(const char* schema, const char* key) {
    auto r = platform::gsettings({"get", schema, key});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : "";
  }
  void set(const char* schema, const char* key, const char* value) {
    auto r = platform::gsettings({"set", schema, key, value});
    ASSERT_TRUE(r) << r.error().message;
  }
  // A missing log file gives an empty list, which is how the tests show that no call was made.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(home_ / "calls.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void clear_calls() { std::filesystem::remove(home_ / "calls.log"); }
  // The user's own settings before any takeover.
  void user_settings() {
    set("org.gnome.system.proxy.http", "host", "'proxy.corp'");
    set("org.gnome.system.proxy.http", "port", "3128");
    set("org.gnome.system.proxy.https", "host", "''");
    set("org.gnome.system.proxy.socks", "host", "\"it's\"");
    set("org.gnome.system.proxy", "mode", "'none'");
    // Drops the five writes above from the log.
    clear_calls();
  }
  // Same order as kUser and as the marker: the mode, then host and port for http, https and socks.
  std::vector<std::string> all_values() {
    return {get("org.gnome.system.proxy", "mode"),       get("org.gnome.system.proxy.http", "host"),
            get("org.gnome.system.proxy.http", "port"),  get("org.gnome.system.proxy.https", "host"),
            get("org.gnome.system.proxy.https", "port"), get("org.gnome.system.proxy.socks", "host"),
            get("org.gnome.system.proxy.socks", "port")};
  }
  std::filesystem::path marker() const { return data_.path() / "vpn/system_proxy_snapshot.json"; }

  // The directories are declared before the environment settings that use their paths, and so also
  // outlive them on destruction.
  TempDir home_{"kt-gs-home"};
  TempDir data_{"kt-gs-data"};
  ScopedEnv h_{"HOME", home_.path().string()};
  ScopedEnv x_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  ScopedEnv b_{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv l_{"KT_GS_LOG", (home_.path() / "calls.log").string()};
  ScopedEnv f_{"KT_GS_FAIL", std::nullopt};
};

// The values as gsettings prints them. user_settings does not set the https and socks ports, so
// their 0 is the default; the host with an apostrophe is printed in double quotes.
const std::vector<std::string> kUser = {"'none'", "'proxy.corp'", "3128", "''", "0", "\"it's\"", "0"};

TEST_F(Gsettings, FirstTakeoverSnapshotsThenWritesSevenValuesModeLast) {
  user_settings();
  ASSERT_EQ(all_values(), kUser);
  // all_values has just logged seven reads of its own.
  clear_calls();
  ASSERT_TRUE(apply(data_.path(), 1080));
  // The seven reads come before the first write, as the snapshot must show the settings untouched.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "get org.gnome.system.proxy mode",
                         "get org.gnome.system.proxy.http host",
                         "get org.gnome.system.proxy.http port",
                         "get org.gnome.system.proxy.https host",
                         "get org.gnome.system.proxy.https port",
                         "get org.gnome.system.proxy.socks host",
                         "get org.gnome.system.proxy.socks port",
                         "set org.gnome.system.proxy.http host 127.0.0.1",
                         "set org.gnome.system.proxy.http port 1080",
                         "set org.gnome.system.proxy.https host 127.0.0.1",
                         "set org.gnome.system.proxy.https port 1080",
                         "set org.gnome.system.proxy.socks host 127.0.0.1",
                         "set org.gnome.system.proxy.socks port 1080",
                         "set org.gnome.system.proxy mode manual",
                     }));
  // The inner quotes belong to the values: a restore hands the text back to gsettings as it was
  // printed.
  EXPECT_EQ(read_file(marker()),
            "{\n"
            "  \"platform\": \"linux-gnome\",\n"
            "  \"applied_port\": 1080,\n"
            "  \"macos_services\": [],\n"
            "  \"windows\": null,\n"
            "  \"gnome\": {\n"
            "    \"mode\": \"'none'\",\n"
            "    \"http_host\": \"'proxy.corp'\",\n"
            "    \"http_port\": \"3128\",\n"
            "    \"https_host\": \"''\",\n"
            "    \"https_port\": \"0\",\n"
            "    \"socks_host\": \"\\\"it's\\\"\",\n"
            "    \"socks_port\": \"0\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(all_values(), (std::vector<std::string>{"'manual'", "'127.0.0.1'", "1080", "'127.0.0.1'", "1080",
                                                    "'127.0.0.1'", "1080"}));
  EXPECT_TRUE(is_applied(data_.path(), 1080));
  // The marker exists and the mode is manual, so the port alone makes this false.
  EXPECT_FALSE(is_applied(data_.path(), 1081));

  ASSERT_TRUE(restore(data_.path()));
  EXPECT_EQ(all_values(), kUser);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // The marker is gone, which settles the answer without a read of the settings.
  EXPECT_FALSE(is_applied(data_.path(), 1080));
}

TEST_F(Gsettings, ReapplyOnAnotherPortKeepsTheUsersSettings) {
  user_settings();
  ASSERT_TRUE(apply(data_.path(), 1080));
  // The desktop holds our own values by now, so this call must keep the gnome part of the marker
  // and change the port alone.
  ASSERT_TRUE(apply(data_.path(), 2080));
  auto m = read_marker(data_.path());
  ASSERT_TRUE(m && m->gnome);
  EXPECT_EQ(m->applied_port, 2080);
  EXPECT_EQ(m->gnome->http_host, "'proxy.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "2080");
  ASSERT_TRUE(restore(data_.path()));
  EXPECT_EQ(all_values(), kUser);
}

TEST_F(Gsettings, DamagedOrVanishedMarkerStillRestoresTheFirstSnapshot) {
  user_settings();
  ASSERT_TRUE(apply(data_.path(), 1080));
  // The snapshot from the first apply is still in memory, and the next apply must use it rather
  // than set the marker aside.
  write_file(marker(), "{ not json");
  // A drift re-apply with a damaged marker puts the saved values back on disk.
  ASSERT_TRUE(apply(data_.path(), 1080));
  ASSERT_TRUE(read_marker(data_.path()));
  // With no marker this looks like a first takeover; memory is what tells the two apart. A fresh
  // snapshot here would save the mode 'manual' as the user's.
  std::filesystem::remove(marker());
  ASSERT_TRUE(apply(data_.path(), 1080));
  auto m = read_marker(data_.path());
  ASSERT_TRUE(m && m->gnome);
  EXPECT_EQ(m->gnome->mode, "'none'") << "re-snapshotted our own takeover";

  write_file(marker(), "garbage");
  // Succeeds from memory, then deletes the unreadable marker and forgets the snapshot, so the
  // apply below takes a new one from the user's settings.
  ASSERT_TRUE(restore(data_.path()));
  EXPECT_EQ(all_values(), kUser);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // Vanished while running, then stopped: the memory gives the settings back.
  ASSERT_TRUE(apply(data_.path(), 1080));
  std::filesystem::remove(marker());
  ASSERT_TRUE(restore(data_.path()));
  EXPECT_EQ(all_values(), kUser);
}

TEST_F(Gsettings, TakeoverOverADamagedMarkerSavesTheCurrentSettingsFirst) {
  // Left damaged by an earlier run, with no snapshot in this process.
  user_settings();
  write_file(marker(), "{ not json");
  ASSERT_TRUE(apply(data_.path(), 1080));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  // The unreadable text is kept byte for byte under the new name.
  EXPECT_EQ(read_file(data_.path() / "vpn/system_proxy_snapshot.json.damaged"), "{ not json");
  forget_remembered(data_.path());  // the stop reads the marker alone
  ASSERT_TRUE(restore(data_.path()));
  EXPECT_EQ(all_values(), kUser);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // The desktop already on our loopback proxy and nothing saved: the stop leaves no proxy.
  ASSERT_TRUE(platform::set_all(1080));
  write_file(marker(), "garbage");
  // The settings say 1080 and the start asks for 1081: the takeover is recognised by its three
  // hosts, so the saved mode becomes 'none'.
  ASSERT_TRUE(apply(data_.path(), 1081));
  forget_remembered(data_.path());
  ASSERT_TRUE(restore(data_.path()));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

TEST_F(Gsettings, UnreadableMarkerWithoutASnapshotIsAnHonestFailure) {
  // Valid JSON, but without applied_port it does not count as a marker.
  write_file(marker(), "{\"platform\": \"linux-gnome\"}");
  auto r = restore(data_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "system proxy marker is unreadable; the desktop proxy settings were not restored");
  EXPECT_TRUE(std::filesystem::exists(marker()));
  // The restore gives up before it runs gsettings, so no setting was changed.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Gsettings, FailingRestoreKeepsTheMarkerForTheNextStartup) {
  user_settings();
  ASSERT_TRUE(apply(data_.path(), 1080));
  forget_remembered(data_.path());  // as after a restart
  {
    // This is the fourth of the seven writes. The 0 is the user's saved https port, so the line
    // matches the restore and not the takeover, which writes 1080.
    ScopedEnv fail_at{"KT_GS_FAIL", "set org.gnome.system.proxy.https port 0"};
    auto r = restore(data_.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "gsettings [\"set\", \"org.gnome.system.proxy.https\", \"port\", \"0\"] failed: No such key");
  }
  EXPECT_TRUE(std::filesystem::exists(marker()));
  // A half-finished restore: the writes before the failing one hold the user's values, while the
  // https port and the mode are still those of the takeover.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "1080");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");

  // The chosen failure ended with the scope above, and the kept marker lets the restore write all
  // seven values from the start.
  restore_if_marker_present(data_.path());
  EXPECT_EQ(all_values(), kUser);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  clear_calls();
  restore_if_marker_present(data_.path());
  EXPECT_TRUE(calls().empty());
}

// The refused cases cover a missing platform, a missing port, a port above 65535, a repeated key,
// a gnome object with one of its seven values, and a top level that is not an object. Unknown keys
// and a null gnome are accepted.
TEST_F(Gsettings, MarkerRulesWhenRead) {
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"platform":"linux-gnome","applied_port":1})", true},
      {R"({"platform":"linux-gnome","applied_port":1,"gnome":null,"windows":null,"extra":1})", true},
      {R"({"applied_port":1})", false},
      {R"({"platform":"linux-gnome"})", false},
      {R"({"platform":"linux-gnome","applied_port":70000})", false},
      {R"({"platform":"linux-gnome","applied_port":1,"platform":"x"})", false},
      {R"({"platform":"linux-gnome","applied_port":1,"gnome":{"mode":"'none'"}})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    write_file(marker(), c.text);
    EXPECT_EQ(read_marker(data_.path()).has_value(), c.readable) << c.text;
  }
  // Readable, but with nothing to restore, so the message differs from the one for an unreadable
  // marker, and the file is kept.
  write_file(marker(), R"({"platform":"linux-gnome","applied_port":1,"gnome":null})");
  auto r = restore(data_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "marker has no gnome snapshot");
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

TEST_F(Gsettings, HungOrMissingToolFailsInWords) {
  // exec replaces the shell with sleep, so stopping the child stops the sleep itself and no
  // grandchild is left to hold the output open.
  write_file(home_ / "bin/hang", "#!/bin/sh\nexec sleep 30\n");
  ::chmod((home_ / "bin/hang").c_str(), 0755);
  platform::set_runner({(home_ / "bin/hang").string(), 300ms});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = platform::gsettings({"get", "org.gnome.system.proxy", "mode"});
  ASSERT_FALSE(r);
  // Well above the 300 ms limit and well below the 30 s sleep, so a slow machine passes but a call
  // that waits for the child does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.error().message,
            "gsettings [\"get\", \"org.gnome.system.proxy\", \"mode\"] did not answer within 300 ms and was stopped");

  platform::set_runner({(home_ / "missing/gsettings").string(), 1s});
  auto m = apply(data_.path(), 1080);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("gsettings spawn failed (not GNOME?): ")) << m.error().message;
  // The snapshot failed first, so no marker may claim a takeover that did not happen.
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // A failing check counts as applied: no re-apply storm without gsettings.
  write_file(marker(), R"({"platform":"linux-gnome","applied_port":1})");
  // The marker records port 1 while 1080 is asked for: is_applied uses the marker's presence and
  // not its contents.
  EXPECT_TRUE(is_applied(data_.path(), 1080));
}

}  // namespace
}  // namespace kt::system_proxy
