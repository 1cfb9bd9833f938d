/*
 * Pins the session name rule at its length limits and on shell and tmux metacharacters, and the
 * remote command line byte for byte.
 */
#include "app/services/terminal/tmux_service.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(Tmux, SessionNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"main", true},
      {"A-b_9", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"a.b", false},
      {"a:b", false},
      {"a b", false},
      {"a'b", false},
      {"a\"b", false},
      {"$HOME", false},
      {"caf\xC3\xA9", false},
      {"a;rm -rf /", false},
      {"a\nb", false},
  };
  // The 64 and 65 byte names sit on either side of the limit. The failing name is printed, as the
  // loop would otherwise not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(tmux::is_valid_session_name(c.name), c.ok) << c.name;
}

TEST(Tmux, RemoteCommandLineIsExact) {
  EXPECT_EQ(tmux::remote_kill_command("dev-1"),
            "sh -c 'PATH=\"$PATH:/usr/local/bin:/opt/homebrew/bin:/opt/local/bin:/usr/sbin:/sbin:$HOME/.local/bin\"; "
            "export PATH; tmux kill-session -t \"dev-1\"'");
}

}  // namespace
}  // namespace kt
