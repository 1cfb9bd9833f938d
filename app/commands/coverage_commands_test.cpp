// The coverage commands as the page receives them, against the stand-in: the status keeps the
// backend's members in its order with this device's members set on it in theirs, and the
// migration's replies (the confirmation, a finished commit's data) keep their order too.
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/support/cloud_records.hpp"
#include "testing/support/reply_text.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::CoverageRoutes;
using standin::Reply;
using testing::kSyncUser;
using testing::reply_text_of;

class CoverageCommands : public testing::SyncFixture {
 protected:
  void SetUp() override {
    // The base has to run first, since the next line builds the service from the device's parts.
    SyncFixture::SetUp();
    state.coverage = std::make_shared<CoverageService>(dev.sync, dev.db, dev.vault, dev.auth);
    register_coverage_commands(d);
  }
  void script(const std::string& action, std::string body) {
    backend.script("POST", std::string(CoverageRoutes::kPrefix) + action,
                   {Reply::text(200, std::move(body), "application/json")});
  }

  CoverageRoutes cov{backend, routes, cloud};
  AppState state;
  // Built together with the fixture, before SetUp runs, so dev.shell must already exist once the
  // base class is constructed.
  Dispatcher d{state, *dev.shell};
};

// The backend's own members, out of name order, one of them named as a local member.
constexpr const char* kStatusReply =
    R"({"status":0,"data":{"vault_coverage":{"state":"disabled","revision":0,"enabled":[]},)"
    R"("pending_hosts":"theirs","readiness":{"ready":true,"window_passed":false,"observation_ends_at":0,)"
    R"("blocking_devices":[]},"operation":null,"local_ready":true}})";

// The scripted reply carries two members that this device also sets, pending_hosts and
// local_ready. Their values are replaced but they keep the backend's places, second and fifth
// here, while the purely local members follow after the backend's last one.
TEST_F(CoverageCommands, StatusKeepsTheBackendsOrderAndSetsItsOwnMembersInTheirs) {
  script("status", kStatusReply);
  // With nothing stored locally, "theirs" becomes an empty list and local_ready turns from true to
  // false. The members local_committing, recoverable_commands and pending_snippets are left out
  // altogether, whereas pending_entities is present even when empty.
  EXPECT_EQ(reply_text_of(d, "vault_coverage_status"),
            R"({"vault_coverage":{"state":"disabled","revision":0,"enabled":[]},"pending_hosts":[],)"
            R"("readiness":{"ready":true,"window_passed":false,"observation_ends_at":0,"blocking_devices":[]},)"
            R"("operation":null,"local_ready":false,"local_operation":false,"recovery_required":false,)"
            R"("pending_entities":[]})");

  dev.unlock(shared_key());
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", R"({"committing":true})"));
  // The id itself contains a colon. The reply below must give store "hosts" and id "h:2", so the
  // key may be split only at the colon after the store name.
  ASSERT_TRUE(dev.db->set_setting("coverage_last_good:hosts:h:2", R"({"label":"Db","id":"h:2"})"));
  // A stored null stands for a deleted snippet. It has no label to offer, so the reply shows the
  // id s9 in its place.
  ASSERT_TRUE(dev.db->set_setting("coverage_snippet_pending:s9", "null"));
  // Creating and then deleting the host leaves a pending deletion, and the reply still knows its
  // label "Web" although the host is gone.
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "Web")));
  ASSERT_TRUE(dev.db->delete_host("h1"));
  script("status", kStatusReply);
  EXPECT_EQ(reply_text_of(d, "vault_coverage_status"),
            R"({"vault_coverage":{"state":"disabled","revision":0,"enabled":[]},)"
            R"("pending_hosts":[{"id":"h1","label":"Web","deleted":true}],)"
            R"("readiness":{"ready":true,"window_passed":false,"observation_ends_at":0,"blocking_devices":[]},)"
            R"("operation":null,"local_ready":false,"local_operation":true,"local_committing":true,)"
            R"("recoverable_commands":[{"id":"h:2","label":"Db","store":"hosts"}],"recovery_required":false,)"
            R"("pending_snippets":[{"id":"s9","label":"s9","deleted":true,"refused":false,"damaged":false}],)"
            R"("pending_entities":[]})");
}

TEST_F(CoverageCommands, MigrationAsksForTheScalarsAndAnswersTheCommitAsTheBackendWroteIt) {
  dev.unlock(shared_key());
  cloud.put_record(kSyncUser, "hosts", testing::plain_commands_host("uptime"));
  // The host has to be in the local database before the migration begins, because the confirmation
  // lists it by id and label.
  ASSERT_TRUE(dev.sync->pull(""));
  EXPECT_EQ(reply_text_of(d, "vault_coverage_migrate", {{"action", "begin"}, {"confirmScalar", false}}),
            R"({"state":"scalar_confirmation","hosts":[{"id":"h1","label":"Web"}]})");

  // A commit the backend already made: its data reaches the page member for member.
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", json{{"operation_id", "op-1"},
                                                                {"secret", "s3cret"},
                                                                {"secret_hash", "unused"},
                                                                {"vault_id", shared_key().vault_id()},
                                                                {"account", kSyncUser},
                                                                {"client_id", dev.sync->client_id()},
                                                                {"committing", true},
                                                                {"confirm_scalar", true},
                                                                {"begun", true}}
                                                               .dump()));
  cov.set_policy(kSyncUser, CoverageRoutes::active_policy());
  script("commit",
         R"({"status":0,"data":{"vault_coverage":{"state":"active","revision":1,"enabled":["commands-e2ee-1"]},)"
         R"("operation_id":"op-1","committed_at":1700000000}})");
  // The reply is the content of "data" without the envelope around it. Since operation_id comes
  // before committed_at, an object type that sorts its keys would fail this comparison.
  EXPECT_EQ(reply_text_of(d, "vault_coverage_migrate", {{"action", "resume"}, {"confirmScalar", false}}),
            R"({"vault_coverage":{"state":"active","revision":1,"enabled":["commands-e2ee-1"]},)"
            R"("operation_id":"op-1","committed_at":1700000000})");
  // A finished commit must clear the stored operation. value() unwraps the read itself, and the
  // check is that no setting was found.
  EXPECT_FALSE(dev.db->get_setting("coverage_operation_v1").value());
}

}  // namespace
}  // namespace kt
