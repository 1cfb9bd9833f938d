// The neighbours start-up really gives the account service: a login moves the database to the
// account's own file and a logout empties it, so no account sees another's rows.
#include "app/services/account_neighbours.hpp"

#include "app/services/auth_test_support.hpp"
#include "app/services/database.hpp"
#include "app/services/session_expiry.hpp"

namespace kt {
namespace {

class RealNeighbours : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    auto db = DatabaseService::create(state->paths->db_path().string());
    ASSERT_TRUE(db) << db.error().message;
    state->db = *db;
    // The database has to be in state before this line: the callbacks copy the handle while they
    // are built, and with a null one the clear and switch callbacks would stay unset.
    state->auth->set_neighbours(account_neighbours_from(*state));
  }
  std::string user_db(const std::string& id) { return (data.path() / "users" / id / "data.db").string(); }
};

TEST_F(RealNeighbours, LoginSwitchesTheDatabaseAndLogoutEmptiesIt) {
  ASSERT_TRUE(state->db->set_setting("base_marker", "1"));

  ASSERT_TRUE(code_login(testing::kEmail));
  EXPECT_EQ(state->db->path(), user_db(testing::kUser));
  // The marker was written before login, so its absence shows that rows now come from another
  // file, not merely that path() reports a new name.
  EXPECT_EQ(state->db->get_setting("base_marker").value(), std::nullopt);
  ASSERT_TRUE(state->db->set_setting("theme", "ada"));

  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  EXPECT_EQ(state->db->get_setting("theme").value(), std::nullopt);

  ASSERT_TRUE(code_login("bob@example.org"));
  // The second account gets a directory named after its own id, and the first account's theme must
  // not show up in it.
  EXPECT_EQ(state->db->path(), user_db("u-200"));
  EXPECT_EQ(state->db->get_setting("theme").value(), std::nullopt);
}

TEST_F(RealNeighbours, AnExpiryLogoutEmptiesTheAccountsDatabase) {
  ASSERT_TRUE(code_login(testing::kEmail));
  ASSERT_TRUE(state->db->set_setting("theme", "ada"));
  // Read after login, so that it names the live session; the user logout above passes no
  // generation at all.
  auto generation = state->auth->session_generation();
  ASSERT_TRUE(logout(generation, handle(), *state, LogoutReason::SessionExpired));
  EXPECT_EQ(state->db->get_setting("theme").value(), std::nullopt);
}

}  // namespace
}  // namespace kt
