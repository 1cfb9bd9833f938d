// Login and logout against the neighbours start-up wires (account_neighbours_from): the real
// database file, vault, sync guards, mesh hand-off and telemetry cell.
#include "app/services/account_neighbours.hpp"

#include "app/services/auth_test_support.hpp"
#include "app/services/database.hpp"
#include "app/services/mesh_service.hpp"
#include "app/services/session_expiry.hpp"
#include "app/services/sync_service.hpp"
#include "app/services/tracking.hpp"
#include "app/services/vault_service.hpp"

namespace kt {
namespace {

using nlohmann::json;

struct RealNeighbours : testing::AuthFixture {
  void SetUp() override {
    AuthFixture::SetUp();
    state->db = *DatabaseService::create(state->paths->db_path().string());
    state->vault = std::make_shared<VaultService>(state->db);
    // Without the account service: the stored neighbours would otherwise hold it in a cycle.
    state->sync = std::make_shared<SyncService>(state->db, state->vault, nullptr, "http://127.0.0.1:9");
    state->mesh = MeshService::new_with_deps(state->paths, state->sync, state->db);
    state->tracker->set(std::make_shared<AppTracker>(std::nullopt, std::nullopt));
    state->auth->set_neighbours(account_neighbours_from(*state));
  }
  AppTracker& tracker() { return *state->tracker->get(); }
  Status sign_out() { return logout(std::nullopt, handle(), *state, LogoutReason::User); }
};

TEST_F(RealNeighbours, ALoginSwitchesToTheAccountsDatabaseAndASignOutClearsItsRows) {
  ASSERT_TRUE(state->db->set_setting("kt:signed-out", "1"));
  const auto signed_out_db = state->db->path();
  const auto epoch = state->mesh->account_epoch();

  const std::string sid = routes.create_session(testing::kEmail);
  ASSERT_TRUE(install_session({sid, testing::kEmail, "Ada", testing::kUser, std::nullopt, 1}, handle(), *state, false));
  EXPECT_EQ(state->db->path(), (data.path() / "users" / testing::kUser / "data.db").string());
  EXPECT_NE(state->db->path(), signed_out_db);
  EXPECT_EQ(*state->db->get_setting("kt:signed-out"), std::nullopt);
  EXPECT_EQ(tracker().session().first, sid);
  // The mesh gave up the previous account (its epoch moves twice per hand-off).
  EXPECT_EQ(state->mesh->account_epoch(), epoch + 2);

  ASSERT_TRUE(state->db->set_setting("kt:app-theme", "dark"));
  state->sync->record_generation_state({.cloud_vault_meta = std::nullopt, .requires_password = true});
  ASSERT_TRUE(sign_out());
  EXPECT_EQ(*state->db->get_setting("kt:app-theme"), std::nullopt);
  EXPECT_FALSE(state->sync->generation_state().requires_password);
  EXPECT_EQ(tracker().session(), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  EXPECT_EQ(state->mesh->account_epoch(), epoch + 4);
  EXPECT_FALSE(state->paths->user_key());
}

TEST_F(RealNeighbours, ASignOutWaitsOutCoverageWorkAndAnUnfinishedOperation) {
  sign_in();
  ASSERT_TRUE(state->vault->create_vault("correct horse battery staple", 15));
  ASSERT_TRUE(state->db->set_setting(SyncService::kCoverageOperationKey, "{}"));
  struct Case {
    const char* what;
    bool hold_coverage;
    bool vault_unlocked;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"coverage work running", true, true, "COVERAGE_BUSY"},
      {"operation recorded, vault unlocked", false, true, "COVERAGE_RESUME_REQUIRED"},
      {"operation recorded, vault locked", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.vault_unlocked) {
      ASSERT_TRUE(state->vault->lock());
    }
    SyncService::CoverageGuard held;
    if (c.hold_coverage) held = *state->sync->coverage_transition_guard();
    auto r = sign_out();
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, *c.refusal) << c.what;
      EXPECT_TRUE(auth().is_authenticated()) << c.what;
      EXPECT_TRUE(state->vault->is_unlocked()) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_FALSE(auth().is_authenticated()) << c.what;
    }
  }
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "user"}}}));
}

}  // namespace
}  // namespace kt
