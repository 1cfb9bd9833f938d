// The sealed-command-body gate of SSH session starts as start-up wires it (the account's
// coverage policy from the floor file beside the database, and the vault), through the dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/database/database.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/utils/private_file.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using nlohmann::json;

constexpr const char* kActive = R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})";

struct CommandBodyGate : ::testing::Test {
  testing::LogCapture log;
  testing::TempDir dir{"kt-bodygate"};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  AppState state;
  Dispatcher d{state, *shell};

  CommandBodyGate() {
    state.auth = AuthService::create(dir / "session.json");
    EXPECT_TRUE(state.auth->set_session("sid"));
    state.db = *DatabaseService::create((dir / "data.db").string());
    state.vault = std::make_shared<VaultService>(state.db);
    state.ssh = std::make_shared<SshService>();
    SessionManagerOptions o;
    state.registry = std::make_shared<RegistryService>(state.db, state.vault, state.tracker);
    o.command_bodies_readable = state.registry->command_bodies_gate();
    state.session_manager = std::make_shared<SessionManager>(state.ssh, std::move(o));
    d.set_managed(std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>(), nullptr);
    register_all_commands(d);
  }
  ~CommandBodyGate() override {
    state.session_manager->cancel_all();
    state.ssh->disconnect_all();
    // The life cycles report to this fixture's shell: let every one of them end first.
    for (int i = 0; i < 1000 && log.count("lifecycle ended") < log.count("start spawned_lifecycle"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count("lifecycle ended"), log.count("start spawned_lifecycle"));
  }
  void policy(const char* text) { ASSERT_TRUE(private_file::write(coverage_floor_path(state.db->path()), text)); }
  // A start against a closed loopback port: past the gate it only registers a life cycle.
  CommandReply start(json extra) {
    json args = {{"sessionId", "s"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
    args.update(extra);
    return d.call_sync("ssh_session_start", args);
  }
};

TEST_F(CommandBodyGate, StartupCommandsAndScriptsWaitForTheVaultUnderAnActivePolicy) {
  struct Case {
    const char* what;
    const char* floor;  // nullptr: no floor file (the default policy)
    json extra;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"no policy, plain command", nullptr, {{"startupCommand", "uptime"}}, std::nullopt},
      {"no policy, sealed command", nullptr, {{"startupCommand", " \tvault:v2:AAAA"}}, "COMMAND_BODY_UNAVAILABLE"},
      {"active, plain command", kActive, {{"startupCommand", "uptime"}}, "COMMAND_BODY_UNAVAILABLE"},
      {"active, bootstrap script", kActive, {{"bootstrapScript", "echo hi"}}, "COMMAND_BODY_UNAVAILABLE"},
      {"active, nothing to run", kActive, json::object(), std::nullopt},
      {"unreadable policy", "not a policy", {{"startupCommand", "uptime"}}, "COVERAGE_FLOOR_INVALID"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(coverage_floor_path(state.db->path()));
    if (c.floor) policy(c.floor);
    auto r = start(c.extra);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.refusal) << c.what;
      EXPECT_FALSE(state.session_manager->has_entry("s")) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().dump();
      EXPECT_TRUE(state.session_manager->has_entry("s")) << c.what;
      state.session_manager->stop("s");
    }
  }

  // Once the vault is open, the same policy lets the command run.
  policy(kActive);
  ASSERT_TRUE(state.vault->create_vault("correct horse battery staple", 15));
  auto r = start({{"startupCommand", "uptime"}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_TRUE(state.session_manager->has_entry("s"));
  // Terminal input that is still a sealed value is never sent, whatever the vault.
  EXPECT_EQ(
      d.call_sync("ssh_write", {{"sessionId", "s"}, {"data", json::array({118, 97, 117, 108, 116, 58, 120})}}).error(),
      "COMMAND_BODY_UNAVAILABLE");
}

}  // namespace
}  // namespace kt
