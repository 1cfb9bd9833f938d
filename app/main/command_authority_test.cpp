/*
 * Pins down the compiled-in authority through its public calls: the size of the table, the
 * verdicts and refusal text for sample calls, the effect of window and page origin, the URL
 * schemes the opener admits, and the glob rules beneath them. Each authority test builds its own
 * instance, so they share nothing but the constant local main-window origin.
 */
#include "app/main/command_authority.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

const CallOrigin kMainLocal{.local = true, .window = "main", .webview = "main"};

TEST(CommandAuthority, TableHasTheGrantedOperations) {
  auto a = CommandAuthority::build();
  // Counts distinct keys, so the second grant for plugin:dialog|message lengthens that entry's
  // list but not the map. Granting or removing an operation changes this number.
  EXPECT_EQ(a.allowed().size(), 118u);
  EXPECT_EQ(a.allowed().at("plugin:dialog|message").size(), 2u);
  EXPECT_EQ(a.allowed().at("plugin:window|set_title").size(), 1u);
  EXPECT_FALSE(a.app_command_check());
}

TEST(CommandAuthority, AllowsAndDeniesWithTheExactText) {
  auto a = CommandAuthority::build();
  struct Case {
    std::string_view call;
    bool allowed;
  };
  // The refused names are well formed but absent from the table. The last two have no "plugin:"
  // prefix and pass without a lookup, which is why even no_such_command is allowed.
  for (auto c :
       {Case{"plugin:window|set_title", true}, Case{"plugin:window|internal_toggle_maximize", true},
        Case{"plugin:dialog|message", true}, Case{"plugin:opener|open_url", true}, Case{"plugin:app|version", true},
        Case{"plugin:window|start_dragging", false}, Case{"plugin:window|set_always_on_top", false},
        Case{"plugin:updater|check", false}, Case{"plugin:window-state|save_window_state", false},
        Case{"plugin:global-shortcut|register_all", false}, Case{"set_always_on_top", true},
        Case{"no_such_command", true}}) {
    auto r = a.check(c.call, kMainLocal);
    EXPECT_EQ(r.has_value(), c.allowed) << c.call;
    if (!c.allowed) {
      EXPECT_EQ(r.error().message, "Command " + std::string(c.call) + " not allowed by ACL");
    }
  }
}

TEST(CommandAuthority, OtherWindowsAndRemotePages) {
  auto a = CommandAuthority::build();
  // A window that is not "main" gets no shell operation, but its local pages keep the commands.
  CallOrigin other{.local = true, .window = "settings", .webview = "settings"};
  EXPECT_FALSE(a.check("plugin:window|set_title", other));
  EXPECT_TRUE(a.check("hosts_get_all", other));
  // A page of another origin can call nothing at all.
  CallOrigin remote{.local = false, .window = "main", .webview = "main"};
  auto r = a.check("hosts_get_all", remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Command hosts_get_all not allowed by ACL");
  EXPECT_FALSE(a.check("plugin:app|version", remote));
}

TEST(CommandAuthority, OpenerAdmitsOnlyTheDefaultSchemes) {
  auto a = CommandAuthority::build();
  for (std::string_view ok : {"mailto:a@b.example", "tel:+123", "http://x.example/", "https://x.example/a?b#c"})
    EXPECT_TRUE(a.check_open_url(ok)) << ok;
  // The upper-case scheme and the leading space fail because patterns compare bytes and must cover
  // the URL from its first character.
  for (std::string_view bad : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "HTTPS://x.example",
                               "ftp://x.example", "kestruneterminal://auth", " https://x.example"})
    EXPECT_FALSE(a.check_open_url(bad)) << bad;
}

TEST(CommandAuthority, GlobMatching) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("http://*", "http://a/b/c"));
  // Here '?' takes the 'a' and '*' takes "-x"; in the "main2" case above, the pattern ends with
  // text left over and no star to fall back on.
  EXPECT_TRUE(glob_match("m?in*", "main-x"));
  EXPECT_FALSE(glob_match("http://*", "https://a"));
}

}  // namespace
}  // namespace kt
