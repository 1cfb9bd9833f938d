/*
 * These tests drive ssh_trust_host_key through the dispatcher against a real KnownHostsService
 * whose store lives in a temporary directory. A first key is accepted, a second is refused, and
 * the JSON in the refusal text is handed back as the command's argument. The steps share that one
 * JSON object, so their order matters.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

// A SHA-256 digest is 32 bytes, or 256 bits, which takes 43 base64 characters without padding.
const std::string kFpA = "SHA256:" + std::string(43, 'A');
const std::string kFpB = "SHA256:" + std::string(43, 'B');

struct SshCommands : ::testing::Test {
  // Declared first so that it is destroyed last, after the service in state that uses the path.
  testing::TempDir dir{"kt-ssh-commands"};
  std::filesystem::path store = dir / "known-hosts.json";
  HeadlessShell shell;
  AppState state;
  Dispatcher d{state, shell};
  SshCommands() {
    state.known_hosts =
        std::make_shared<KnownHostsService>([this]() -> std::optional<std::filesystem::path> { return store; });
    register_ssh_commands(d);
  }
};

TEST_F(SshCommands, TrustHostKeyTakesTheChangeFromTheErrorText) {
  auto v = state.known_hosts->verifier("Box", 22, false, std::nullopt);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->check({"ssh-ed25519", kFpA}));
  auto refused = v->check({"ssh-ed25519", kFpB});
  ASSERT_FALSE(refused);
  auto json = nlohmann::json::parse(refused.error().message.substr(std::string("HOST_KEY_CHANGED:").size()));
  json["unknown_member"] = 1;  // members the report does not define are ignored

  auto r = d.call_sync("ssh_trust_host_key", {{"change", json}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(v->check({"ssh-ed25519", kFpB}));

  // Replaying the same confirmation fails because the stored key is now kFpB, not the kFpA it was
  // confirmed against.
  auto again = d.call_sync("ssh_trust_host_key", {{"change", json}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), known_hosts_text::kChangedSinceConfirmation);

  json["port"] = 0;
  auto bad = d.call_sync("ssh_trust_host_key", {{"change", json}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), known_hosts_text::kInvalidReplacement);

  json.erase("offered");
  auto missing = d.call_sync("ssh_trust_host_key", {{"change", json}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `change` for command `ssh_trust_host_key`: missing field `offered`");
}

}  // namespace
}  // namespace kt
