/*
 * Exercises the session file and the account-work lock through the service the fixture builds. A
 * test writes session.json by hand or signs in, calls build_state() to start again from disk, then
 * checks the getters, the log lines and the bytes on disk. Storing or clearing a session moves a
 * generation number, which request contexts carry so that old ones can be told apart. The lock
 * tests at the end run a second thread to show that account work is shared while a logout needs it
 * exclusively.
 */
#include "app/services/account/auth_service.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "testing/support/auth_test_support.hpp"
#include "testing/support/inode_flags.hpp"

namespace kt {
namespace {

using testing::AuthFixture;
using namespace std::chrono_literals;

const std::string P = primary_domain();

using SessionFile = AuthFixture;

TEST_F(SessionFile, MissingOrEmptyFilesStartSignedOutQuietly) {
  for (const char* content : {"", "{}", "[]", "not json", "\xFF\xFE"}) {
    // Empty content writes no file, so that pass covers the missing file. It has to run first,
    // because a file written by a later pass stays on disk.
    if (*content) write_session(content);
    build_state();
    EXPECT_FALSE(auth().get_session()) << content;
    EXPECT_FALSE(auth().get_tolven_id());
    EXPECT_FALSE(auth().local_account_key());
    EXPECT_FALSE(auth().request_context());
  }
  // Content that cannot be read counts as signed out without a log line, unlike a bad api_origin
  // or account id, which are logged as discarded.
  EXPECT_TRUE(logs.matching("[Auth]").empty());
}

TEST_F(SessionFile, RestoresCanonicalAndTrustedRegionalSessions) {
  // A null api_origin stands for the canonical origin, so the context carries no origin and the
  // account key is the bare id. The unknown member "extra" does not spoil the file.
  write_session(
      R"({"session_id":"S1","tolven_id":"U1","email":"a@b.c","membership_type":"plus","api_origin":null,"extra":1})");
  build_state();
  EXPECT_TRUE(logs.contains("INFO [Auth] Restored session from disk tolven_id:U1 email:a@b.c membership:plus"));
  auto ctx = auth().request_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cookie, "session_id=S1");
  EXPECT_FALSE(ctx->api_origin);
  EXPECT_EQ(auth().local_account_key(), "U1");

  write_session(R"({"session_id":"S2","tolven_id":"U2","api_origin":"https://eu.)" + P + R"("})");
  build_state();
  EXPECT_TRUE(logs.contains("INFO [Auth] Restored session from disk tolven_id:U2 email:none membership:none"));
  ctx = auth().request_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->api_origin, "https://eu." + P);
  // A regional session adds its host to the key, so the same user id in two regions gives two
  // local accounts: "U2" here becomes "U2@eu." plus the domain.
  EXPECT_EQ(auth().local_account_key(), "U2@eu." + P);
}

// An origin of the right form whose region is not known yet is kept but held back: the id and
// email stay readable, while the session id, token, contexts and account work are withheld.
TEST_F(SessionFile, AWellFormedUntrustedRegionalOriginRestoresPaused) {
  write_session(R"({"session_id":"S","tolven_id":"U","email":"e","kvt_token":"K","api_origin":"https://later.)" + P +
                R"("})");
  build_state();
  EXPECT_FALSE(auth().get_session());
  EXPECT_FALSE(auth().get_kvt_token());
  EXPECT_FALSE(auth().request_context());
  EXPECT_FALSE(auth().is_authenticated());
  EXPECT_EQ(auth().get_tolven_id(), "U");
  EXPECT_EQ(auth().get_email(), "e");
  EXPECT_FALSE(auth().session_work());

  // The region has to be in the routes before the refresh, which checks the held origin against
  // them. The session then resumes in the same service object, with no rebuild from disk.
  routes.add_region(standin::Env::Prod, "later", {"later." + P});
  auth().refresh_region_trust();
  EXPECT_EQ(auth().get_session(), "S");
  EXPECT_EQ(auth().get_kvt_token(), "K");
  EXPECT_TRUE(auth().session_work());
}

TEST_F(SessionFile, AnUnusableOriginDiscardsTheWholeFile) {
  // These are JSON fragments pasted in after the colon, so the strings bring their own quotes.
  // They cover the canonical origin written out instead of null, three wrong types, plain http, a
  // trailing slash and a host with two labels before the domain.
  const std::string values[] = {"\"" + canonical_origin(ApiEnv::Prod) + "\"",
                                "1",
                                "true",
                                "{}",
                                "\"http://eu." + P + "\"",
                                "\"https://eu." + P + "/\"",
                                "\"https://x.y." + P + "\""};
  for (const auto& v : values) {
    logs.clear();
    write_session(R"({"session_id":"S","tolven_id":"U","api_origin":)" + v + "}");
    build_state();
    // The account id goes too, which separates this from the paused case, where identity stays
    // readable.
    EXPECT_FALSE(auth().get_tolven_id()) << v;
    EXPECT_TRUE(logs.contains("WARN [Auth] Discarding persisted session with an untrusted api_origin")) << v;
  }
  EXPECT_TRUE(session_file_exists());  // left until the next save or clear
}

TEST_F(SessionFile, AnAccountIdThatCannotNameADirectoryDiscardsTheSession) {
  for (const char* id : {"", ".", "..", "../u", "a/b", "@eu", "u\\u0000x"}) {
    logs.clear();
    write_session(std::string(R"({"session_id":"S","tolven_id":")") + id + R"(","email":"a@b.c"})");
    build_state();
    EXPECT_FALSE(auth().get_session()) << id;
    EXPECT_FALSE(auth().get_tolven_id()) << id;
    EXPECT_FALSE(auth().local_account_key()) << id;
    EXPECT_FALSE(auth().is_authenticated()) << id;
    // The log is cleared at the top of the pass, so a count of one means this id was reported
    // once.
    EXPECT_EQ(
        logs.count("[Auth] Discarding persisted session with an account id that is not a safe path component len:"), 1u)
        << id;
  }
  // Dots and dashes inside a name are fine; it is only the whole names "." and ".." that are
  // refused above.
  write_session(R"({"session_id":"S","tolven_id":"u-1.x"})");
  build_state();
  EXPECT_EQ(auth().local_account_key(), "u-1.x");
  EXPECT_TRUE(auth().is_authenticated());
}

TEST_F(SessionFile, MembersOfTheWrongTypeReadAsAbsent) {
  struct Case {
    const char* credits;
    std::optional<std::int64_t> expected;
  };
  // Credits must be an integer that fits in 64 signed bits. 9223372036854775807 is the largest
  // that does; one more reads as absent and does not wrap to a negative number. Fractions and
  // quoted numbers are not converted.
  const Case cases[] = {{"1.5", std::nullopt},
                        {"\"150\"", std::nullopt},
                        {"9223372036854775808", std::nullopt},
                        {"9223372036854775807", INT64_MAX},
                        {"-7", -7},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    // The numeric email is wrong in each pass as well, and the session id and user name beside it
    // must still be read: a bad member costs its own value and not the file.
    write_session(std::string(R"({"session_id":"S","email":5,"user_name":"N","credits":)") + c.credits + "}");
    build_state();
    EXPECT_EQ(auth().get_credits(), c.expected) << c.credits;
    EXPECT_FALSE(auth().get_email());
    EXPECT_EQ(auth().get_user_name(), "N");
    EXPECT_EQ(auth().get_session(), "S");
  }
}

TEST_F(SessionFile, IdentityWithoutASessionIdIsKeptButSignedOut) {
  write_session(R"({"tolven_id":"U","email":"e"})");
  build_state();
  EXPECT_FALSE(auth().is_authenticated());
  EXPECT_EQ(auth().get_tolven_id(), "U");
  EXPECT_EQ(auth().get_email(), "e");
  // The key depends on the account id and origin, not on being signed in, so local data can still
  // be found for a signed-out user.
  EXPECT_EQ(auth().local_account_key(), "U");
  EXPECT_TRUE(logs.matching("[Auth]").empty());
  auth().set_tolven_id("V");  // nothing is written while no session id is held
  // A save would have rewritten the file with all eight members, nulls included, so finding the
  // same two-member text shows that nothing was written.
  EXPECT_EQ(session_file(), R"({"tolven_id":"U","email":"e"})");
}

TEST_F(SessionFile, TheWrittenFileIsCompactSortedCompleteAndPrivate) {
  ASSERT_TRUE(auth().set_session("S"));
  auth().set_tolven_id("U");
  // Values that are not set are written as null and not left out, and the members come in
  // alphabetical order, so the whole text can be compared.
  EXPECT_EQ(
      session_file(),
      R"({"api_origin":null,"credits":null,"email":null,"kvt_token":null,"membership_type":null,"session_id":"S","tolven_id":"U","user_name":null})");
  struct stat st {};
  ASSERT_EQ(stat((data.path() / "session.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auth().set_user_info("é@x", "Zoë");
  auth().set_credits_info(-3, "plus");
  // Storing a new session replaces the id and the origin but carries over the account id, user
  // info and credits set before it.
  ASSERT_TRUE(auth().set_session_at("S2", "https://eu." + P));
  EXPECT_EQ(
      session_file(),
      R"({"api_origin":"https://eu.)" + P +
          R"(","credits":-3,"email":"é@x","kvt_token":null,"membership_type":"plus","session_id":"S2","tolven_id":"U","user_name":"Zoë"})");
  build_state();  // and it reads back
  EXPECT_EQ(auth().get_user_name(), "Zoë");
  EXPECT_EQ(auth().get_credits(), -3);
  EXPECT_EQ(auth().request_context()->api_origin, "https://eu." + P);
}

TEST_F(SessionFile, StoringMovesTheGenerationAndRefusesUntrustedOrigins) {
  ASSERT_TRUE(auth().set_session("S"));
  auth().set_tolven_id("U");
  auth().set_user_info("e", "n");
  auth().set_credits_info(5, "plus");
  auth().set_logout_expired(true);
  // Taken after the setup calls, so that the checks below measure just the refused store and the
  // two accepted ones.
  const auto g = auth().session_generation();
  const auto before = session_file();
  // The region "zz" is not trusted, so the store must fail before it touches anything: the
  // generation, the file and the held session all stay as they were.
  EXPECT_FALSE(auth().set_session_at("X", "https://zz." + P));
  EXPECT_TRUE(logs.contains("WARN [Auth] Refusing session with an untrusted api_origin"));
  EXPECT_EQ(auth().session_generation(), g);
  EXPECT_EQ(session_file(), before);
  EXPECT_EQ(auth().get_session(), "S");

  auto old = auth().request_context();
  ASSERT_TRUE(auth().set_session("S2"));
  ASSERT_TRUE(auth().set_session("S3"));
  // Each accepted store adds one, so S2 and S3 give g + 2. The context taken before them still
  // carries g, which is how its late replies are recognised as stale.
  EXPECT_EQ(auth().session_generation(), g + 2);
  EXPECT_EQ(old->generation, g);
  EXPECT_FALSE(auth().is_current_generation(g));
  EXPECT_TRUE(auth().is_current_generation(g + 2));
  // The flag was set to true above; a stored session resets it, while the account details stay.
  EXPECT_FALSE(auth().logout_expired());
  EXPECT_EQ(auth().get_tolven_id(), "U");
  EXPECT_EQ(auth().get_credits(), 5);
  EXPECT_EQ(auth().get_membership_type(), "plus");
}

TEST_F(SessionFile, ClearingForgetsEverythingAndRemovesTheFile) {
  const auto g0 = auth().session_generation();
  auth().clear_session();  // signed out: still moves on
  // Clearing with no session still adds one, so a context or sign-in begun before the clear cannot
  // pass as current.
  EXPECT_EQ(auth().session_generation(), g0 + 1);
  sign_in();
  auth().set_user_info("e", "n");
  ASSERT_TRUE(session_file_exists());
  auth().clear_session();
  EXPECT_FALSE(session_file_exists());
  EXPECT_FALSE(auth().get_session());
  EXPECT_FALSE(auth().get_tolven_id());
  EXPECT_FALSE(auth().get_email());
  EXPECT_FALSE(auth().api_origin());
  // Rebuilding shows that the identity is gone from disk and not just from memory.
  build_state();
  EXPECT_FALSE(auth().get_tolven_id());
}

// Why the last session ended outlives a restart while nobody is signed in; a sign-out by the
// user or the next sign-in replaces it, and a session file left beside it wins.
TEST_F(SessionFile, AnExpiryIsStillKnownAfterARestartUntilTheNextSignIn) {
  // The step in "then" runs after the expired session is cleared and before the restart, where it
  // may replace the stored reason.
  struct Case {
    const char* what;
    std::function<void()> then;
    bool expired_after_restart;
  };
  const Case cases[] = {
      {"expired, then a restart", [] {}, true},
      {"expired, then a sign-out by the user", [&] { auth().set_logout_expired(false); }, false},
      {"expired, then a sign-in", [&] { sign_in(); }, false},
  };
  for (const auto& c : cases) {
    sign_in();
    auth().set_logout_expired(true);
    auth().clear_session();
    c.then();
    build_state();
    EXPECT_EQ(auth().logout_expired(), c.expired_after_restart) << c.what;
    // The sign-in case ends with a live session, so it is cleared and the reason reset; otherwise
    // the next case would start from this one's leftovers.
    if (auth().get_session()) auth().clear_session();
    auth().set_logout_expired(false);
  }
  EXPECT_FALSE(session_file_exists());
  // Cut off between the two writes: the session restored is signed in, whatever the reason says.
  sign_in();
  auth().set_logout_expired(true);
  // Writing the file directly goes around set_session, which would have reset the reason, so both
  // the expiry and a session are on disk at the restart.
  write_session(R"({"session_id":"S9","tolven_id":"U9"})");
  build_state();
  EXPECT_TRUE(auth().get_session());
  EXPECT_FALSE(auth().logout_expired());
}

// Its entries can then be neither removed nor renamed over, while its files can be rewritten.
bool set_append_only(const std::filesystem::path& dir, bool on) { return testing::set_dir_flag(dir, FS_APPEND_FL, on); }

TEST_F(SessionFile, AFileThatCannotBeDeletedIsOverwrittenSoTheSessionCannotComeBack) {
  sign_in();
  ASSERT_TRUE(session_file_exists());
  // Setting this flag needs a file system that supports it and enough privilege, so the test is
  // skipped where that fails.
  if (!set_append_only(data.path(), true)) GTEST_SKIP() << "append-only attribute not available here";
  auth().clear_session();
  const std::string left = session_file();
  // The content is read first and the flag taken off before any check, since nothing in the
  // directory can be deleted while it is set.
  ASSERT_TRUE(set_append_only(data.path(), false));
  // With removal blocked, the file is rewritten in place as an empty object, which a restart reads
  // as signed out.
  EXPECT_EQ(left, "{}");
  EXPECT_EQ(logs.count("[Auth] Session file removal failed error:"), 1u);
  EXPECT_FALSE(auth().get_session());
  build_state();
  EXPECT_FALSE(auth().get_session());
  EXPECT_FALSE(auth().get_tolven_id());
}

TEST_F(SessionFile, AClaimedExpiryStopsContextsUntilTheNextSession) {
  sign_in();
  const auto g = auth().session_generation();
  // A claim succeeds once, and just for the current generation: g - 1 is stale, the first g wins
  // and the second g finds it already claimed. This is what turns many expired replies into one
  // logout.
  EXPECT_FALSE(auth().claim_expiry(g - 1));
  EXPECT_TRUE(auth().claim_expiry(g));
  EXPECT_FALSE(auth().claim_expiry(g));
  EXPECT_FALSE(auth().request_context());
  EXPECT_FALSE(auth().is_authenticated());
  // The id stays readable after the claim because the logout has not run yet; new contexts and
  // account work are already refused.
  EXPECT_TRUE(auth().get_session());
  EXPECT_FALSE(auth().session_work());
  sign_in();
  EXPECT_TRUE(auth().request_context());
}

TEST(LocalAccountKey, UserIdAndRegionalHost) {
  EXPECT_EQ(local_account_key("U", std::nullopt), "U");
  EXPECT_EQ(local_account_key("U", "https://"), "U");
  EXPECT_EQ(local_account_key("U", "http://eu.x"), "U");
  EXPECT_EQ(local_account_key("U", "https://eu.x"), "U@eu.x");
  EXPECT_EQ(local_account_key("", "https://eu.x"), "@eu.x");
}

TEST_F(SessionFile, TheFirstAppHandleStays) {
  HeadlessShell other;
  // The fixture's shell is already attached, so this call must change nothing; "other" also dies
  // at the end of the test.
  auth().set_app_handle(AppHandle{&other});
  EXPECT_EQ(auth().app_handle()->shell, shell.get());
}

TEST_F(SessionFile, RegionTrustRefreshFetchesOnlyForDynamicOrUnknownRegionalOrigins) {
  auto fetches = [&] { return backend.count("GET", "/api/region-directory"); };
  auth().refresh_region_trust();  // no origin
  sign_in(testing::kEmail, testing::kUser, "https://eu." + P);
  auth().refresh_region_trust();  // built in
  // Neither a session without an origin nor one in a built-in region needs the directory, so both
  // refreshes stay off the network.
  EXPECT_EQ(fetches(), 0u);
  write_session(R"({"session_id":"S","api_origin":"https://dyn.)" + sibling_domain() + R"("})");
  build_state();  // discarded: a Dev host is not valid for the session's environment
  EXPECT_FALSE(auth().api_origin());
  write_session(R"({"session_id":"S","api_origin":"https://dyn.)" + P + R"("})");
  build_state();
  auth().refresh_region_trust();
  EXPECT_EQ(fetches(), 1u);
  // The directory is requested from the canonical host, not from the regional origin whose trust
  // is still in question.
  EXPECT_EQ(backend.requests("GET", "/api/region-directory")[0].host, canonical_host(ApiEnv::Prod));
}

using AccountWorkLock = AuthFixture;

TEST_F(AccountWorkLock, SignedOutWorkIsRefusedAtOnceAndHoldersShare) {
  auto refused = auth().session_work();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not authenticated");
  sign_in();
  auto a = auth().session_work();
  // The second holder runs on its own thread, so if holders excluded each other the wait would
  // time out and be reported while "a" is still held.
  auto b = std::async(std::launch::async, [&] { return auth().session_work().has_value(); });
  EXPECT_EQ(b.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(a);
}

TEST_F(AccountWorkLock, ALogoutWaitsForRunningWorkAndLaterWorkSeesItsResult) {
  sign_in();
  // Keeping the guard in an optional lets the test release it at a chosen moment with reset().
  auto unlock = std::make_optional(*auth().session_work());
  std::atomic<bool> draining{false};
  auto logout_done = std::async(std::launch::async, [&] {
    // The same order as logout(): the account-change lock first, then the exclusive side of the
    // work lock, then the clear.
    std::lock_guard account(auth().account_change_lock());
    draining = true;
    auto exclusive = auth().drain_session_work();
    auth().clear_session();
  });
  // The lock shows no queue; under load give the logout time to queue after it reaches the call.
  while (!draining) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logout_done.wait_for(0ms), std::future_status::timeout);
  // Work that arrives now queues behind the waiting logout.
  auto late = std::async(std::launch::async, [&] { return auth().session_work(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late.wait_for(0ms), std::future_status::timeout);
  // Releasing the shared hold lets the logout through first. The late caller gets its turn after
  // the clear, so it must be told "Not authenticated" and not be given a guard for a session that
  // is gone.
  unlock.reset();
  logout_done.get();
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not authenticated");
}

}  // namespace
}  // namespace kt
