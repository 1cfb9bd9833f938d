/*
 * Runs password_policy::check over a table of passwords and then looks at what it logs. The cases
 * sit on both sides of each limit: 11 and 12 characters, periods 4 and 5, a common word alone and
 * with digits added. Changing a limit or a word list in the policy should therefore move at least
 * one expected result here.
 */
#include "app/services/vault/password_policy.hpp"

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

// Several rules can fit one password, and the result names only the first stage that refuses it:
// the 11-character cases must give kTooShort before any weakness is looked at.
TEST(PasswordPolicy, RulesInOrder) {
  struct Case {
    const char* password;
    const char* error;  // nullptr: accepted
    const char* why;
  } cases[] = {
      {"Kx9#mQ2$vL7", password_policy::kTooShort, "11 characters"},
      {"Kx9#mQ2$vL7!", nullptr, "12 distinct characters"},
      {"\xc4\x85\xc4\x87\xc4\x99\xc5\x82\xc5\x84\xc3\xb3\xc5\x9b\xc5\xba\xc5\xbc\xc4\x84\xc4\x86",
       password_policy::kTooShort, "11 two-byte characters"},
      {"\xc4\x85\xc4\x87\xc4\x99\xc5\x82\xc5\x84\xc3\xb3\xc5\x9b\xc5\xba\xc5\xbc\xc4\x84\xc4\x86\xc4\x98", nullptr,
       "12 two-byte characters"},
      {"aAbBaAbBaAbB", password_policy::kTooWeak, "four distinct characters, capitals alternating"},
      {"xyzxyzxyzxyz", password_policy::kTooWeak, "three distinct characters"},
      {"abcdefghijkl", password_policy::kTooWeak, "alphabet stretch"},
      {"ZYXWVUTSRQPONM", password_policy::kTooWeak, "backwards alphabet in capitals"},
      {"QwErTyUiOpAs", password_policy::kTooWeak, "keyboard run, mixed capitals"},
      {"1qaz2wsx3edc", password_policy::kTooWeak, "keyboard column run"},
      {"34567890123456", password_policy::kTooWeak, "digit run wrapping round"},
      {"abcdefghijklmnopqrstuvwxyz1", nullptr, "alphabet plus a digit lies in no run"},
      {"abcABCabcABC", password_policy::kTooWeak, "six distinct, period 3 once folded"},
      {"abcdABCDabcd", password_policy::kTooWeak, "eight distinct, period 4 once folded"},
      {"abcdeABCDEab", nullptr, "period 5 is allowed"},
      {"passwordpassword", password_policy::kTooWeak, "common word twice"},
      {"PassWordPASSWORD", password_policy::kTooWeak, "common word twice with capitals"},
      {"kesterminalkesterminal", password_policy::kTooWeak, "the product's name twice"},
      {"administrator", password_policy::kTooWeak, "common word once"},
      {"password2024", nullptr, "common word and four digits"},
      {"my vault is good", nullptr, "an ordinary phrase"},
  };
  // The why text goes into each failure message, since the password alone would not tell which
  // rule broke.
  for (const auto& c : cases) {
    auto r = password_policy::check(c.password);
    if (c.error) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().message, c.error) << c.why;
    } else {
      // The streamed part runs only when the expectation fails, so r.error() is not touched for an
      // accepted password.
      EXPECT_TRUE(r) << c.why << ": " << r.error().message;
    }
  }
}

TEST(PasswordPolicy, OnlyWeakRefusalsAreLoggedAndNeverThePassword) {
  testing::LogCapture log;
  // Nine characters fail on length, a path that writes no log line.
  EXPECT_FALSE(password_policy::check("short-one"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(password_policy::check("passwordpassword"));
  // Comparing the complete list shows both that one line was written and that the password is not
  // in it.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG [PasswordPolicy] New password rejected reason:too_weak"});
}

}  // namespace
}  // namespace kt
