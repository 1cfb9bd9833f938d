// KeychainService against a real Secret Service (gnome-keyring on a private session bus), with
// secret-tool as the independent reader and writer.
#include "app/services/vault/keychain_service.hpp"

#include <gtest/gtest.h>

#include "app/env/app_paths.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/secret_service_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using testing::SecretServiceFixture;

// Attributes under which secret-tool must find the service's entry. They are written out here,
// apart from the service name, so a change to the user or target attribute in the service makes
// the lookups below miss.
std::map<std::string, std::string> lookup_attrs(const std::string& user) {
  return {{"service", KeychainService::kService}, {"username", user}, {"target", "default"}};
}

std::string text(const std::optional<SecretBytes>& s) { return s ? std::string(s->view()) : "<none>"; }

// The fixture keeps its own pointer to the AppPaths it hands to the service, so sign_in switches
// the user under a live KeychainService and no new one is needed.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    KT_SECRET_SERVICE_OR_FAIL(ss_);
    paths_ = std::make_shared<AppPaths>(dir_.path());
    keychain_ = std::make_unique<KeychainService>(paths_);
  }
  // The id and the key differ on purpose ("id-alice" and "alice"): the lookups use the key alone,
  // which shows the entry is filed under it. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void sign_in(const std::string& key) { ASSERT_TRUE(paths_->set_user_scoped("id-" + key, key)); }

  testing::TempDir dir_;
  SecretServiceFixture* ss_ = nullptr;
  std::shared_ptr<AppPaths> paths_;
  std::unique_ptr<KeychainService> keychain_;
};

TEST_F(Keychain, WithoutAUserNothingIsStoredOrFound) {
  auto r = keychain_->set_password("pw");
  ASSERT_FALSE(r);
  // The text is spelled out instead of using kNoUser, so a change of wording shows up here.
  EXPECT_EQ(r.error().message, "no active user \u2014 log in before touching the keychain");
  EXPECT_FALSE(keychain_->get_password());
  EXPECT_TRUE(keychain_->delete_password());
}

TEST_F(Keychain, SetReplaceAndDeleteAsSecretToolSeesThem) {
  sign_in("user-one");
  // The two bytes c3 a4 are one UTF-8 letter, so this also checks that text beyond ASCII survives
  // the round trip.
  ASSERT_TRUE(keychain_->set_password("first p\xc3\xa4ssword"));
  EXPECT_EQ(ss_->lookup(lookup_attrs("user-one")), "first p\xc3\xa4ssword");
  EXPECT_EQ(text(keychain_->get_password()), "first p\xc3\xa4ssword");

  ASSERT_TRUE(keychain_->set_password("second"));
  EXPECT_EQ(ss_->lookup(lookup_attrs("user-one")), "second");
  auto all = ss_->secret_tool({"search", "--all", "service", KeychainService::kService, "username", "user-one"});
  // Equal first and last positions mean the label occurs no more than once. The lookup above has
  // already shown that the entry exists, so the second set replaced the first.
  EXPECT_EQ(all.out.find("label = "), all.out.rfind("label = ")) << "one item only:\n" << all.out;
  EXPECT_NE(all.err.find("attribute.application = kestrune-app"), std::string::npos)
      << all.err;  // secret-tool prints attributes on stderr

  // Capture starts after the writes, so the list below holds just the lines of the two deletes and
  // the read between them.
  testing::LogCapture log;
  ASSERT_TRUE(keychain_->delete_password());
  EXPECT_FALSE(ss_->lookup(lookup_attrs("user-one")));
  EXPECT_FALSE(keychain_->get_password());
  EXPECT_TRUE(keychain_->delete_password());  // already gone: still success
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO [Keychain] delete_password ok", "INFO [Keychain] get_password miss",
                                      "INFO [Keychain] delete_password miss (already gone)"}));
}

TEST_F(Keychain, EachUserHasTheirOwnEntry) {
  sign_in("alice");
  ASSERT_TRUE(keychain_->set_password("alice-secret"));
  sign_in("bob");
  // Alice's entry still exists at this point, so an empty result shows that the read is bound to
  // the current user.
  EXPECT_FALSE(keychain_->get_password());
  ASSERT_TRUE(keychain_->set_password("bob-secret"));
  sign_in("alice");
  EXPECT_EQ(text(keychain_->get_password()), "alice-secret");
  EXPECT_EQ(ss_->lookup(lookup_attrs("bob")), "bob-secret");
  // An entry another client wrote under the same lookup attributes is found too.
  ASSERT_TRUE(ss_->store("other client", lookup_attrs("carol"), "carol-secret"));
  sign_in("carol");
  EXPECT_EQ(text(keychain_->get_password()), "carol-secret");
}

TEST(KeychainUnavailable, MissingSecretServiceReadsAsNothingAndWritesFail) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, so the
  // changed bus address stays out of the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A user is signed in first, so set_password fails on the missing bus and not on the missing
  // user. The child folds its checks into the exit code, 0 when all hold.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt-no-bus", 1);
        testing::TempDir dir;
        auto paths = std::make_shared<AppPaths>(dir.path());
        (void)paths->set_user_scoped("id", "someone");
        KeychainService k(paths);
        bool ok = !k.get_password();
        auto set = k.set_password("pw");
        ok = ok && !set && set.error().message.starts_with("Couldn't access platform secure storage: ");
        auto del = k.delete_password();
        ok = ok && !del && del.error().message.starts_with("Couldn't access platform secure storage: ");
        std::fprintf(stderr, "%s|%s\n", set ? "" : set.error().message.c_str(), del ? "" : del.error().message.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kt
