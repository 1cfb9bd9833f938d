// The remote credential bootstrap over a real sshd: the target's pi files are read with the
// fixed read scripts on exec channels of the session's connection and merged with the bundle
// the kvt stand-in writes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/main/agent_wiring.hpp"
#include "app/services/agent/kvt_bootstrap.hpp"
#include "app/services/agent/opencode_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "testing/integration/ssh_env.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The target's pi files live in the sshd user's one home: the tests of this fixture take turns
// with it, also when ctest runs them at once.
class HomeTurn {
 public:
  HomeTurn() : fd_(::open("/tmp/kt-pi-home.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~HomeTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  HomeTurn(const HomeTurn&) = delete;
  HomeTurn& operator=(const HomeTurn&) = delete;

 private:
  int fd_;
};

class PiOverSsh : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    testing::write_runtime_archive(res / "bundled-resources.tar.gz", "1");
    OpencodeDeps d;
    d.auth = state->auth;
    d.paths = state->paths;
    d.clock = clk;
    d.runtime.resource_dir = [p = res.path()]() -> Result<fs::path> { return p; };
    d.runtime.app_data_dir = [p = app_data.path()]() -> Result<fs::path> { return p; };
    svc = std::make_shared<OpencodeService>(std::move(d));
    boot = std::make_shared<KvtBootstrap>(state->auth, db, svc);
    ASSERT_TRUE(env.ssh->connect("pi", env.key_params(sshd)));
    ASSERT_TRUE(env.ssh->open_shell_notify("pi", 80, 24, env.terminal()));
  }
  void TearDown() override {
    svc->wait_refresh_idle(20s);
    AuthFixture::TearDown();
  }
  void remote(const std::string& script) {
    auto r = env.ssh->exec_script("pi", "sh -s", script + "\n", 10s);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->exit_status, 0u) << r->output;
  }
  ResolvedScript resolve(const std::string& script) {
    auto resolver = ssh_bootstrap_resolver(boot, ssh_handle);
    return resolver("pi", script, std::string("rec"), std::string("h1"), std::string("Ubuntu 24.04"));
  }

  HomeTurn turn;
  testing::SshdFixture sshd;
  testing::SshEnv env;
  testing::TempDir res{"kt-res"};
  testing::TempDir home{"kt-home"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  dbtest::DbDir dbdir;
  std::shared_ptr<DatabaseService> db = dbtest::open_db(dbdir / "data.db");
  std::shared_ptr<OpencodeService> svc;
  std::shared_ptr<KvtBootstrap> boot;
  // The resolver holds the SSH service weakly, as start-up's does.
  std::shared_ptr<SshService> ssh_handle{env.ssh.get(), [](SshService*) {}};
};

const std::string kScript =
    "mkdir -p \"$HOME/.pi/agent\"\n"
    "cat <<'KESTERM_KVT_PI_MODELS_EOF' > \"$HOME/.pi/agent/models.new\"\n__KESTERM_KVT_PI_MODELS__\n"
    "KESTERM_KVT_PI_MODELS_EOF\n"
    "cat <<'KESTERM_KVT_PI_SETTINGS_EOF' > \"$HOME/.pi/agent/settings.new\"\n__KESTERM_KVT_PI_SETTINGS__\n"
    "KESTERM_KVT_PI_SETTINGS_EOF\n";

TEST_F(PiOverSsh, TheHostsPiFilesAreReadAndMerged) {
  remote("rm -rf \"$HOME/.pi\"");
  {
    auto run = [&](const std::string& script) {
      return env.ssh->exec_script_capture("pi", "sh -s", script, {OutputLimit::Mode::Cap, 524288}, 15s);
    };
    const auto [models, settings] = kvt_bootstrap::pi_read_scripts(false);
    using Read = std::expected<std::optional<std::string>, std::string>;
    EXPECT_EQ(kvt_bootstrap::ssh_read_pi_file(run, models), Read(std::nullopt));  // exit 3: absent
    remote("mkdir -p \"$HOME/.pi/agent\" && printf '  \\n' > \"$HOME/.pi/agent/settings.json\"");
    EXPECT_EQ(kvt_bootstrap::ssh_read_pi_file(run, settings), Read(std::nullopt));  // blank: absent
    remote("printf '{\"a\":1}' > \"$HOME/.pi/agent/models.json\"");
    EXPECT_EQ(kvt_bootstrap::ssh_read_pi_file(run, models), Read(std::optional<std::string>("{\"a\":1}")));
    auto failed = kvt_bootstrap::ssh_read_pi_file(run, "exit 1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "read exit_status:Some(1)");
  }
  remote("rm -rf \"$HOME/.pi\"");
  sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  ASSERT_TRUE(db->set_setting("tmux_sessions_v1", R"([{"id":"rec","host_id":"h1","kvt_auth":true,"launch_pi":true}])"));
  remote(
      "mkdir -p \"$HOME/.pi/agent\" && printf '{\"theme\":\"dark\",\"defaultProvider\":\"old\"}' > "
      "\"$HOME/.pi/agent/settings.json\"");
  const auto r = resolve(kScript);
  ASSERT_FALSE(r.note) << *r.note;
  const std::string token = *auth().get_kvt_token();
  EXPECT_NE(r.script.find("\n{\"providers\":{\"kestrune\":{\"apiKey\":\"" + token + "\"}}}\n"), std::string::npos)
      << r.script;
  EXPECT_NE(r.script.find("\n{\"defaultProvider\":\"kestrune\",\"theme\":\"dark\"}\n"), std::string::npos) << r.script;
  // What was spliced in, and the key itself, are masked in logged output tails.
  EXPECT_EQ(r.redact.size(), 3u);
  EXPECT_EQ(r.redact.back(), token);
  // The resolved script runs on the host as the interface wrote it.
  remote(r.script);
  auto check = env.ssh->exec_script("pi", "sh -s", "cat \"$HOME/.pi/agent/settings.new\"\n", 10s);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->output, "{\"defaultProvider\":\"kestrune\",\"theme\":\"dark\"}\n");

  remote("printf '[' > \"$HOME/.pi/agent/models.json\"");
  const auto bad = resolve(kScript);
  EXPECT_EQ(bad.note, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)");
  EXPECT_EQ(bad.script.find("apiKey"), std::string::npos);
  EXPECT_EQ(logs.count("WARN [KvtBootstrap] [pi] kvt pi config read failed record:rec error:existing pi config "
                       "unparsable: "),
            1u);
  remote("rm -rf \"$HOME/.pi\"");
}

// A target's pi file is anyone's text: nested past the reader's depth (200 KB of arrays, well
// under the read cap), it is refused in words like any unreadable file, both tokens become
// "{}" and the files on the target stay as they were. One nested within it is merged.
TEST_F(PiOverSsh, AHostsPiFileNestedPastTheReadersDepthIsRefusedAndLeftAsItIs) {
  remote("rm -rf \"$HOME/.pi\"");
  sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  ASSERT_TRUE(db->set_setting("tmux_sessions_v1", R"([{"id":"rec","host_id":"h1","kvt_auth":true,"launch_pi":true}])"));
  const std::string deep =
      "awk 'BEGIN{for(i=0;i<100000;i++)printf \"[\";for(i=0;i<100000;i++)printf \"]\"}' > \"$HOME/.pi/agent/";
  const std::string sums = "cd \"$HOME/.pi/agent\" && wc -c models.json settings.json && cksum models.json settings.json";
  const std::string settings = R"({"theme":"dark"})";
  for (const char* file : {"models.json", "settings.json"}) {
    remote("mkdir -p \"$HOME/.pi/agent\" && printf '%s' '" + settings + "' > \"$HOME/.pi/agent/settings.json\"" +
           " && printf '{}' > \"$HOME/.pi/agent/models.json\" && " + deep + file + "\"");
    auto before = env.ssh->exec_script("pi", "sh -s", sums + "\n", 10s);
    ASSERT_TRUE(before);
    ASSERT_NE(before->output.find("200000 " + std::string(file)), std::string::npos) << before->output;
    logs.clear();
    const auto r = resolve(kScript);
    EXPECT_EQ(r.note, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)")
        << file;
    EXPECT_EQ(r.script.find("apiKey"), std::string::npos) << file;
    EXPECT_NE(r.script.find("\n{}\nKESTERM_KVT_PI_MODELS_EOF\n"), std::string::npos) << r.script;
    EXPECT_NE(r.script.find("\n{}\nKESTERM_KVT_PI_SETTINGS_EOF\n"), std::string::npos) << r.script;
    EXPECT_TRUE(logs.contains("WARN [KvtBootstrap] [pi] kvt pi config read failed record:rec error:existing pi config "
                              "unparsable: recursion limit exceeded"))
        << file << ::testing::PrintToString(logs.matching("KvtBootstrap"));
    remote(r.script);
    auto after = env.ssh->exec_script("pi", "sh -s", sums + "\n", 10s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->output, before->output) << file;
  }

  // Nested well within the bound, under a key of its own: read, kept and written out whole.
  std::string nested = "1";
  for (int i = 0; i < 100; ++i) nested = "[" + nested + "]";
  remote("printf '%s' '{\"own\":" + nested + "}' > \"$HOME/.pi/agent/models.json\" && printf '%s' '" + settings +
         "' > \"$HOME/.pi/agent/settings.json\"");
  const auto ok = resolve(kScript);
  ASSERT_FALSE(ok.note) << *ok.note;
  EXPECT_NE(ok.script.find("{\"own\":" + nested + ",\"providers\":{\"kestrune\":"), std::string::npos) << ok.script;
  remote("rm -rf \"$HOME/.pi\"");
}

TEST_F(PiOverSsh, TheBootstrapRunLogsItsTailOnOneLineWithoutTheKey) {
  sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  ASSERT_TRUE(
      db->set_setting("tmux_sessions_v1", R"([{"id":"rec","host_id":"h1","kvt_auth":true,"launch_kescode":true}])"));
  SessionManagerOptions o;
  o.resolver = ssh_bootstrap_resolver(boot, ssh_handle);
  SessionManager mgr(ssh_handle, std::move(o));
  const std::string script =
      "cat <<'KESTERM_KVT_EOF'\n__KESTERM_KVT_OPENCODE_CONFIG__\nKESTERM_KVT_EOF\n"
      "printf 'two   words\\n\\tand more\\n'\nexit 3\n";
  mgr.exec_bootstrap_script(SessionIo{env.terminal().sender, env.flow, nullptr}, "pi", script, std::string("rec"),
                            std::string("h1"), std::string("linux"));
  EXPECT_TRUE(logs.contains("INFO [KvtBootstrap] [pi] kvt config substituted record:rec agent:Kescode"));
  EXPECT_TRUE(logs.contains("WARN [SessionMgr] [pi] bootstrap script failed exit:3 tail:[redacted] two words and more"))
      << ::testing::PrintToString(logs.matching("bootstrap script"));
  const std::string token = *auth().get_kvt_token();
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  // The terminal shows the run's output as it came.
  EXPECT_NE(testing::SshEnv::output_in(env.sink->all(), "pi").find("two   words"), std::string::npos);
}

// The connection dies under the script: no exit status comes, and the line still says what
// the run printed.
TEST_F(PiOverSsh, ABootstrapWhoseChannelDiesLogsNoExitStatusWithTheTail) {
  SessionManager mgr(ssh_handle, SessionManagerOptions{});
  const std::string script = "printf 'half   done\\n'\nsleep 1\nkill -9 $PPID\nsleep 5\n";
  mgr.exec_bootstrap_script(SessionIo{env.terminal().sender, env.flow, nullptr}, "pi", script, std::nullopt,
                            std::nullopt, std::string("linux"));
  EXPECT_TRUE(logs.contains("WARN [SessionMgr] [pi] bootstrap script failed exit:none(channel died mid-script) "
                            "tail:half done"))
      << ::testing::PrintToString(logs.matching("bootstrap script"));
}

}  // namespace
}  // namespace kt
