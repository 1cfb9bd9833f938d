// The compiled-in command authority: which shell operations ("plugin:<area>|<op>") the
// interface may call, from which window and from which pages, and the URL opener's scope.
// The program's own commands are not looked up, but only pages of the app's own scheme may
// call anything at all. Immutable after construction; any thread may read it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt {

struct Grant {
  bool local = true;                         // local pages only; no remote grants exist
  std::vector<std::string> windows{"main"};  // glob patterns over window labels
  std::vector<std::string> webviews;         // glob patterns over webview labels
};

struct AreaScope {
  std::vector<std::string> allow;  // glob patterns over whole URLs
  std::vector<std::string> deny;
};

struct CallOrigin {
  bool local = false;  // the page lies under the app's own origin
  std::string window = "main";
  std::string webview = "main";
};

class CommandAuthority {
 public:
  // The main-window capability resolved against the shell's areas.
  static CommandAuthority build();

  // Refusal text: "Command {} not allowed by ACL".
  Status check(std::string_view call, const CallOrigin& origin) const;
  // The opener's open_url rule: the whole URL matches one allow pattern and no deny pattern.
  Status check_open_url(std::string_view url) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, AreaScope, std::less<>>& area_scopes() const { return scopes_; }
  bool app_command_check() const { return false; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, AreaScope, std::less<>> scopes_;
};

std::string not_allowed_by_acl(std::string_view call);
// Glob with '*' (any run, '/' included) and '?' (one byte).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kt
