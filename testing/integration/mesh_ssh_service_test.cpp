// This device's side of the mesh SSH server through its commands, with OpenSSH's ssh and
// ssh-keygen as the peers and oracles: the identity fingerprint, arming on loopback, the live
// sessions list and ending one, the on-demand key refresh, and giving up the account.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "mesh_ssh/identity.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The result-giving form of run_program (test_process.hpp has a throwing one of the same name).
testing::ProgramResult prog(const std::vector<std::string>& argv) {
  return testing::run_program(argv, std::string(), std::map<std::string, std::string>());
}

// "256 SHA256:... comment (ED25519)" -> the fingerprint field.
std::string keygen_fingerprint(const std::filesystem::path& file) {
  auto r = prog({"ssh-keygen", "-lf", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto first = r.out.find(' ');
  auto second = r.out.find(' ', first + 1);
  return r.out.substr(first + 1, second - first - 1);
}

struct MeshSshCommands : ::testing::Test {
  testing::TempDir dir{"kt-mesh-svc"};
  testing::TempDir keys{"kt-mesh-keys"};
  HeadlessShell shell;
  AppState state;
  Dispatcher d{state, shell};

  MeshSshCommands() {
    state.paths = std::make_shared<AppPaths>(dir.path());
    state.mesh = MeshService::new_with_deps(state.paths, nullptr, nullptr);
    register_mesh_commands(d);
  }
  ~MeshSshCommands() override { state.mesh->shutdown_sidecar(); }

  void sign_in() { ASSERT_TRUE(state.paths->set_user_scoped("u-1", "u-1")); }
  std::filesystem::path state_dir() const { return state.paths->mesh_state_dir(); }

  std::filesystem::path make_key(const std::string& name) {
    auto path = keys.path() / name;
    auto r = prog({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }
  static std::string public_line(const std::filesystem::path& key) {
    auto r = prog({"cat", key.string() + ".pub"});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::uint16_t port() {
    auto s = d.call_sync("mesh_ssh_sessions", json::object());
    EXPECT_TRUE(s.has_value());
    if (!s || !(*s)["listening"].is_string()) return 0;
    auto text = (*s)["listening"].get<std::string>();
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }
  std::vector<std::string> ssh_argv(const std::filesystem::path& key, const std::string& command) {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port()),
            "-i",
            key.string(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "peer@127.0.0.1",
            command};
  }
  json sessions() { return (*d.call_sync("mesh_ssh_sessions", json::object()))["sessions"]; }
  json wait_authenticated() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      for (const auto& s : sessions())
        if (s["fingerprint"].is_string()) return s;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

TEST_F(MeshSshCommands, IdentityFingerprintIsWhatSshKeygenPrints) {
  EXPECT_EQ(d.call_sync("mesh_ssh_identity", json::object()).error(), "Mesh account changed or is not signed in");
  sign_in();
  auto id = d.call_sync("mesh_ssh_identity", json::object());
  ASSERT_TRUE(id) << id.error();
  const auto fp = (*id)["fingerprint"].get<std::string>();
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp, keygen_fingerprint(state_dir() / "ssh_id_ed25519.pub"));
  EXPECT_EQ(fp, keygen_fingerprint(state_dir() / "ssh_id_ed25519"));
  // The same pair on the next call, and the same line mesh_self_pubkey gives.
  EXPECT_EQ(*d.call_sync("mesh_ssh_identity", json::object()), *id);
  EXPECT_EQ(*d.call_sync("mesh_self_pubkey", json::object()), (*id)["publicKey"]);
  EXPECT_EQ((*id)["publicKey"].get<std::string>().rfind("ssh-ed25519 ", 0), 0u);
}

TEST_F(MeshSshCommands, ArmingRefusesASignedOutDevice) {
  auto r = d.call_sync("mesh_set_accepting_incoming", {{"accept", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mesh account changed or is not signed in");
  auto s = *d.call_sync("mesh_ssh_sessions", json::object());
  EXPECT_EQ(s["listening"], nullptr);
  EXPECT_EQ(s["acceptingIncoming"], false);
}

TEST_F(MeshSshCommands, LiveSessionIsListedWithItsKeyAndEndedOnRequest) {
  sign_in();
  auto client = make_key("laptop");
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  auto st = d.call_sync("mesh_set_accepting_incoming", {{"accept", true}});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["acceptingIncoming"], true);
  EXPECT_EQ((*st)["state"], (json{{"state", "Disabled"}}));
  auto listing = *d.call_sync("mesh_ssh_sessions", json::object());
  ASSERT_TRUE(listing["listening"].is_string());
  EXPECT_EQ(listing["listening"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(listing["sessions"], json::array());

  auto ssh = testing::TestProcess::start(ssh_argv(client, "sleep 30"));
  auto s = wait_authenticated();
  ASSERT_TRUE(s.is_object()) << sessions().dump();
  EXPECT_EQ(s["fingerprint"], keygen_fingerprint(client.string() + ".pub"));
  EXPECT_EQ(s["user"], "peer");
  EXPECT_EQ(s["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_GT(s["connectedAt"].get<std::int64_t>(), 1'700'000'000'000);

  EXPECT_EQ(*d.call_sync("mesh_ssh_end_session", {{"id", s["id"]}}), nullptr);
  auto code = ssh.wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the client stayed connected";
  EXPECT_NE(*code, 0);
  EXPECT_EQ(sessions(), json::array());
  EXPECT_EQ(d.call_sync("mesh_ssh_end_session", {{"id", s["id"]}}).error(), "That session has already ended.");

  // Arming twice keeps the listener; disarming stops it.
  const auto before = port();
  ASSERT_TRUE(d.call_sync("mesh_set_accepting_incoming", {{"accept", true}}));
  EXPECT_EQ(port(), before);
  st = d.call_sync("mesh_set_accepting_incoming", {{"accept", false}});
  EXPECT_EQ((*st)["acceptingIncoming"], false);
  EXPECT_EQ((*d.call_sync("mesh_ssh_sessions", json::object()))["listening"], nullptr);
}

TEST_F(MeshSshCommands, UnknownKeyRefreshesTheListOnceAndTheRetryGetsIn) {
  testing::LogCapture logs;
  sign_in();
  auto client = make_key("phone");
  ASSERT_TRUE(d.call_sync("mesh_set_accepting_incoming", {{"accept", true}}));
  // The key arrives in the owner's list after the server was armed without it.
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  auto first = prog(ssh_argv(client, "echo in"));
  EXPECT_EQ(first.exit_code, 255);
  EXPECT_EQ(logs.count("firing on-demand refresh hook"), 1u);
  ASSERT_TRUE(logs.wait_for("[MeshSSH] authorized_pubkeys updated prev:0 now:1", 5s));
  auto second = prog(ssh_argv(client, "echo in"));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "in\n");
}

TEST_F(MeshSshCommands, ShutdownCancelsAPendingRefreshAndItsListIsNeverApplied) {
  testing::LogCapture logs;
  sign_in();
  auto client = make_key("tablet");
  std::atomic<bool> asked{false}, cancelled{false};
  auto svc = MeshSshService::create(state.paths, [&](const std::string& owner, std::stop_token st) {
    EXPECT_EQ(owner, "u-1");
    asked = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
    cancelled = true;
    return std::optional<std::vector<std::string>>(std::vector<std::string>{public_line(client)});
  });
  auto addr = svc->start();
  ASSERT_TRUE(addr) << addr.error().message;
  auto argv = ssh_argv(client, "true");
  argv[4] = std::to_string(addr->port);
  EXPECT_EQ(prog(argv).exit_code, 255);
  for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked.load());
  svc->shutdown();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(logs.count("[MeshSSH] on-demand key refresh"), 0u);
  EXPECT_EQ(logs.count("[MeshSSH] authorized_pubkeys updated prev:0 now:1"), 0u);
  EXPECT_EQ(svc->status().listening, std::nullopt);
  EXPECT_EQ(svc->start().error().message, "ssh server failure: shutting down");
}

TEST_F(MeshSshCommands, AccountChangeCutsSessionsAndStopsTheServer) {
  sign_in();
  auto client = make_key("desk");
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  ASSERT_TRUE(d.call_sync("mesh_set_accepting_incoming", {{"accept", true}}));
  auto ssh = testing::TestProcess::start(ssh_argv(client, "sleep 30"));
  ASSERT_TRUE(wait_authenticated().is_object());
  {
    auto guard = state.mesh->begin_account_change();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(ssh.wait_exit(10s).has_value());
    EXPECT_EQ(state.mesh->ssh()->active_connection_count(), 0u);
  }
  auto s = *d.call_sync("mesh_ssh_sessions", json::object());
  EXPECT_EQ(s["listening"], nullptr);
  EXPECT_EQ(s["acceptingIncoming"], false);

  // The next account arms the server with its own list only.
  ASSERT_TRUE(state.paths->set_user_scoped("u-2", "u-2"));
  auto other = make_key("other");
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-2", {public_line(other)});
  ASSERT_TRUE(d.call_sync("mesh_set_accepting_incoming", {{"accept", true}}));
  auto in = prog(ssh_argv(other, "echo in"));
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, "in\n");
  EXPECT_EQ(prog(ssh_argv(client, "echo in")).exit_code, 255);
}

}  // namespace
}  // namespace kt
