/*
 * Checks the shortcut parser with two tables: texts it must accept, with the exact mask and key,
 * and texts it must refuse, with the exact message. The input is streamed into each check so that
 * a failure names its case.
 */
#include "app/services/desktop/accelerator.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(Accelerator, ParsesModifiersAndOneKey) {
  using A = Accelerator;
  struct Case {
    std::string text;
    std::uint8_t mods;
    std::string key;
  } cases[] = {
      {"Ctrl+Shift+Space", A::Control | A::Shift, "space"},
      {"CommandOrControl+K", A::Control, "k"},
      {"cmdorctrl+alt+KeyK", A::Control | A::Alt, "k"},
      {"Super+F12", A::Super, "F12"},
      {"Alt + Digit5", A::Alt, "5"},
      {"Shift+ArrowLeft", A::Shift, "Left"},
      {"Ctrl+-", A::Control, "minus"},
      {"Ctrl+Plus", A::Control, "plus"},
      {"F5", 0, "F5"},
      {"Meta+Enter", A::Super, "Return"},
  };
  for (const auto& c : cases) {
    auto r = accelerator::parse(c.text);
    // An ASSERT rather than an EXPECT, because the lines below read the value of r. A failure
    // leaves the test, so later cases do not run.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->modifiers, c.mods) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
  }
}

TEST(Accelerator, RefusesWhatItCannotRead) {
  // "Ctrl++" splits into "Ctrl" and two empty parts, and the first empty one stops the parse.
  // "F25" has the shape of a function key but is out of range.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Ctrl+Shift", "no key in 'Ctrl+Shift'"},
      {"Ctrl+Foo", "unknown key 'Foo'"},
      {"Ctrl+A+B", "more than one key in 'Ctrl+A+B'"},
      {"A+Ctrl", "modifier 'Ctrl' after the key"},
      {"Ctrl++", "empty part in 'Ctrl++'"},
      {"F25", "unknown key 'F25'"},
      {"", "empty shortcut"},
  };
  for (const auto& c : cases) {
    auto r = accelerator::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kt
