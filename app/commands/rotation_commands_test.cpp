// The rotation commands through the dispatcher: the approval page goes to the browser only
// after the URL check passed, a browser that fails to start cancels the change, and the
// listing and state commands reply their documents.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/support/reply_text.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;

// The fixture mints its vault from this password, so a create call that sends it as
// currentPassword matches the stored generation.
constexpr const char* kOldPw = "first vault password 1";
constexpr const char* kNewPw = "second vault password 2";

// Stands in for the browser launch. The URL is recorded before the refusal is considered, so a
// test can tell a launch that failed (one entry) from one that was never tried (none).
class CapturingShell : public HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    if (refuse) return fail("Failed to open url: no browser");
    return ok();
  }
  std::vector<std::string> opened;
  bool refuse = false;
};

class RotationCommands : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // The cloud's vault_meta and the key that opens the local vault must come from the same
    // generation, or the device and the backend would describe different vaults.
    const Generation& gen = generation();
    rot.set_approval_origin(canonical_origin(ApiEnv::Prod));
    cloud.set_settings(testing::kSyncUser, json{{"vault_meta", json(wire::to_ordered_json(gen.meta))}}.dump());
    ASSERT_TRUE(dev.vault->open_with_key(gen.key, VaultService::config_for(gen.meta, 15)));
    state.db = dev.db;
    state.vault = dev.vault;
    state.auth = dev.auth;
    state.sync = dev.sync;
    register_rotation_commands(d);
  }
  // Minted on the first call and then shared by the tests in this process, so the key, the cloud
  // document and the expected state text agree.
  static const Generation& generation() {
    static const Generation gen = *vault_crypto_v2::mint_generation(kOldPw);
    return gen;
  }
  CommandReply call(std::string_view name, json args = json::object()) { return d.call_sync(name, std::move(args)); }
  json create() { return {{"currentPassword", kOldPw}, {"newPassword", kNewPw}, {"upgrade", false}}; }

  // Declaration order matters: the dispatcher is built from state and *shell, so both must exist
  // before d and outlive it.
  standin::RotationRoutes rot{backend, routes, cloud};
  std::shared_ptr<CapturingShell> shell = std::make_shared<CapturingShell>(dev.sink);
  AppState state;
  Dispatcher d{state, *shell};
};

TEST_F(RotationCommands, OnlyACheckedApprovalPageIsOpened) {
  // The path and the id are well formed and only the host is foreign, so the refusal can come from
  // nothing but the origin.
  const std::string id = "0123456789abcdef0123456789abcdef";
  backend.script(
      "POST", "/api/terminal/vault/rotation/requests",
      {Reply::json(
          200,
          {{"status", 0},
           {"data", {{"request_id", id}, {"approval_url", "https://evil.example.net/terminal/vault/rotate/" + id}}}})});
  auto bad = call("vault_rotation_create", create());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Untrusted approval URL");
  EXPECT_TRUE(shell->opened.empty());

  // The script held a single reply, so this create reaches the rotation routes, whose request
  // latest_request() returns. It also shows that the refused attempt does not block a new one.
  auto good = call("vault_rotation_create", create());
  ASSERT_TRUE(good) << good.error().dump();
  auto q = rot.latest_request();
  ASSERT_TRUE(q);
  EXPECT_EQ(shell->opened,
            std::vector<std::string>{canonical_origin(ApiEnv::Prod) + "/terminal/vault/rotate/" + q->id});
  EXPECT_EQ((*good)["request_id"], q->id);
  // Nobody has approved the request yet, so staging reports pending instead of failing.
  EXPECT_EQ(call("vault_rotation_stage", {{"acknowledgeDevices", false}}).value(), json({{"state", "pending"}}));
  EXPECT_EQ(call("vault_rotation_abort").value(), nullptr);
  EXPECT_EQ(rot.request(q->id)->state, "cancelled");
  EXPECT_EQ(call("vault_rotation_abort").value(), nullptr);  // nothing open any more
}

// The approval request's reply reaches the page as the backend wrote it, members and order.
TEST_F(RotationCommands, TheCreateReplyIsTheBackendsAsWritten) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string url = canonical_origin(ApiEnv::Prod) + "/terminal/vault/rotate/" + id;
  // The order is deliberately not alphabetical. nlohmann::json sorts object members, so a reply
  // rebuilt through it would start with approval_url and fail the text comparison.
  const std::string data = R"({"request_id":")" + id + R"(","pairing_code":"K7-Q2","blocking_devices":[],)" +
                           R"("approval_url":")" + url + R"(","expires_at":1700000000})";
  backend.script("POST", "/api/terminal/vault/rotation/requests",
                 {Reply::text(200, R"({"status":0,"data":)" + data + "}", "application/json")});
  EXPECT_EQ(testing::reply_text_of(d, "vault_rotation_create", create()), data);
  EXPECT_EQ(shell->opened, std::vector<std::string>{url});
  EXPECT_EQ(call("vault_rotation_abort").value(), nullptr);
}

TEST_F(RotationCommands, ABrowserThatFailsCancelsTheChange) {
  shell->refuse = true;
  auto r = call("vault_rotation_create", create());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open url: no browser");
  // One recorded URL proves that the check passed and that the error came from the launch itself.
  ASSERT_EQ(shell->opened.size(), 1u);
  EXPECT_EQ(rot.latest_request()->state, "cancelled");
  // The cancel has to clear the local side as well as the backend's request.
  EXPECT_TRUE(dev.sync->ensure_no_local_transition());
}

TEST_F(RotationCommands, StateAndQuarantineDocuments) {
  // The members in their declared order, as the page receives them.
  std::promise<CommandReply> replied;
  // The handler captures the local promise by reference, so the test waits on the future before
  // that promise goes out of scope.
  ASSERT_TRUE(d.call("vault_rotation_state", {{"refresh", true}},
                     [&](CommandReply r) { replied.set_value(std::move(r)); }));
  auto st = replied.get_future().get();
  ASSERT_TRUE(st) << st.error().dump();
  ASSERT_TRUE(st->is_text());
  EXPECT_EQ(st->text(), R"({"cloud_vault_meta":)" + wire::to_ordered_json(generation().meta).dump() +
                           R"(,"requires_password":false,"rotating":false,"label":null,)"
                           R"("transition_kind":null,"account":"u-100","retired_vault_ids":[]})");
  EXPECT_EQ(call("vault_rotation_quarantine").value(), json::array());
  EXPECT_EQ(call("vault_forget_remembered_if_dead").value(), false);  // no keychain here
  // Without an open rotation commit is an error, while abort replies null.
  auto commit = call("vault_rotation_commit");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), "No active rotation");
}

}  // namespace
}  // namespace kt
