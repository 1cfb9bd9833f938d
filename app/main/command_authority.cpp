/*
 * Holds the table of granted shell operations and decides whether a call or a URL may go ahead.
 * build expands the table into a map keyed "plugin:<area>|<op>" and sets the opener's URL
 * patterns. check looks calls up in that map and compares the grant with the caller's origin,
 * while check_open_url uses the URL patterns alone. Both refuse unless a rule admits the request,
 * and both rely on glob_match.
 */
#include "app/main/command_authority.hpp"

#include <fmt/format.h>

namespace kt {

namespace {

struct AreaOps {
  std::string_view area;
  std::initializer_list<std::string_view> ops;
};

// The operations the main-window capability grants, by area.
const AreaOps kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"global-shortcut", {"is_registered", "register", "unregister"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_title",
      "theme",
      "title"}},
};

// An empty pattern list matches nothing, so an empty deny list refuses no URL and an empty webview
// list admits no webview.
bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

}  // namespace

// Matches greedily and remembers just the latest '*'. For "*ab" against "aab", the star first
// takes nothing and 'a' matches, then 'b' meets the second 'a'. The scan returns to just after the
// star with mark moved to 1, and "ab" then matches to the end. Going back to the latest star is
// enough, since an earlier one could gain nothing by taking more.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // Start with an empty run for the star; mark is the text position where the rest of the
      // pattern is tried.
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // Let the star take one more byte and try the rest of the pattern again from there.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so any pattern left over after trailing stars means no match.
  return pi == p.size();
}

std::string not_allowed_by_acl(std::string_view call) { return fmt::format("Command {} not allowed by ACL", call); }

CommandAuthority CommandAuthority::build() {
  CommandAuthority a;
  // A default Grant admits local pages of the window "main" and names no webviews. The entry for
  // set_title in the window area, for instance, gets the key "plugin:window|set_title".
  for (const auto& area : kGranted)
    for (auto op : area.ops) a.allowed_[fmt::format("plugin:{}|{}", area.area, op)].push_back(Grant{});
  // The message operation is granted twice (the dialog default set and one more permission).
  a.allowed_["plugin:dialog|message"].push_back(Grant{});
  a.scopes_["opener"] = AreaScope{.allow = {"mailto:*", "tel:*", "http://*", "https://*"}, .deny = {}};
  return a;
}

Status CommandAuthority::check(std::string_view call, const CallOrigin& origin) const {
  // A name without the "plugin:" prefix passes on the page's origin alone, even if no such command
  // exists. Remote pages fall through to the refusal at the end.
  if (!call.starts_with("plugin:")) {
    if (origin.local) return ok();
  } else {
    auto it = allowed_.find(call);
    if (it != allowed_.end()) {
      for (const auto& g : it->second) {
        if (g.local != origin.local) continue;
        // Either match is enough. With the grants built here the webview list is empty, so the
        // window label decides.
        if (any_glob(g.webviews, origin.webview) || any_glob(g.windows, origin.window)) return ok();
      }
    }
  }
  return fail(not_allowed_by_acl(call));
}

Status CommandAuthority::check_open_url(std::string_view url) const {
  auto it = scopes_.find("opener");
  // No opener scope means no URL may be opened.
  if (it == scopes_.end()) return failf("Not allowed to open url {}", url);
  if (any_glob(it->second.deny, url) || !any_glob(it->second.allow, url))
    return failf("Not allowed to open url {}", url);
  return ok();
}

}  // namespace kt
