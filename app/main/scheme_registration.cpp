#include "app/main/scheme_registration.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/main/app_config.hpp"
#include "app/utils/private_file.hpp"
#include "app/utils/process.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Desktop-entry Exec quoting. An argument is quoted only when it holds a reserved character:
// xdg-open's generic mode (no desktop environment, LXDE, i3) takes the Exec line's first word
// as it stands, so a quoted path reads as a program named with its quotes and nothing opens.
// Inside quotes ", `, $ and \ take a backslash; the value's own escaping then doubles every
// backslash; a literal % is doubled so it is not read as a field code.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool needs_quoting(const std::string& arg) { return arg.empty() || arg.find_first_of(kReserved) != std::string::npos; }

std::string quote_exec_arg(const std::string& arg) {
  const bool quote = needs_quoting(arg);
  std::string quoted = quote ? "\"" : "";
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\' || c == '%') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

// Values of the desktop entry are one line each.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

Status run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto prog = proc::find_program(argv.front());
  if (!prog) {
    LOG_INFO("[DeepLink] {} not installed; skipped", argv.front());
    return {};
  }
  std::vector<std::string> full = argv;
  full.front() = *prog;
  auto r = proc::run(full, {.timeout = limit});
  if (!r) return fail(fmt::format("{}: {}", argv.front(), r.error().message));
  if (r->timed_out) return fail(fmt::format("{} did not finish within {}ms", argv.front(), limit.count()));
  if (!r->success()) return fail(fmt::format("{} failed: {}", argv.front(), one_line(r->err)));
  return {};
}

}  // namespace

bool uses_launcher(const SchemeRegistration& r) {
  const std::string exe = r.executable.string();
  // A line break cannot stand in the script's one exec line either.
  return needs_quoting(exe) && exe.find_first_of("\r\n") == std::string::npos && !r.launcher.empty() &&
         !needs_quoting(r.launcher.string());
}

std::string scheme_launcher_script(const SchemeRegistration& r) {
  // In single quotes only ' itself needs care: end the quote, an escaped ', quote again.
  std::string quoted = "'";
  for (char c : r.executable.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return fmt::format(
      "#!/bin/sh\n# Runs {} for the desktop's links (its path cannot stand in a desktop entry).\n"
      "exec {} \"$@\"\n",
      one_line(r.app_name), quoted);
}

namespace {
// $XDG_DATA_HOME, or ~/.local/share.
std::filesystem::path data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return (home && *home ? std::filesystem::path(home) : std::filesystem::current_path()) / ".local" / "share";
}
}  // namespace

std::filesystem::path user_launcher_path() { return data_home() / "kestrune-app" / "kestrune-app-launcher"; }

std::string scheme_desktop_entry(const SchemeRegistration& r) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      one_line(r.app_name), quote_exec_arg(uses_launcher(r) ? r.launcher.string() : r.executable.string()), r.scheme);
}

std::filesystem::path user_applications_dir() { return data_home() / "applications"; }

std::filesystem::path user_mimeapps_list() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::filesystem::path(x) / "mimeapps.list";
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::current_path();
  return base / ".config" / "mimeapps.list";
}

namespace {

// Whether a line of the text, surrounding blanks aside, is exactly `want`.
bool has_line(std::string_view text, std::string_view want) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line == want) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// The default named in the [Default Applications] group of a mimeapps.list.
bool names_default(std::string_view text, std::string_view key, std::string_view desktop_file) {
  bool in_defaults = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && line.starts_with(key) && line.substr(key.size()).starts_with('=')) {
      // The first entry of the list is the default; the list may end in ';'.
      std::string_view value = line.substr(key.size() + 1);
      return value.substr(0, value.find(';')) == desktop_file;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool scheme_registration_current(const SchemeRegistration& r) {
  constexpr std::size_t kLimit = 1024 * 1024;
  if (private_file::read_small(r.applications_dir / r.desktop_file_name, kLimit) != scheme_desktop_entry(r))
    return false;
  if (uses_launcher(r) && private_file::read_small(r.launcher, kLimit) != scheme_launcher_script(r)) return false;
  const std::string key = "x-scheme-handler/" + r.scheme;
  auto defaults = private_file::read_small(r.mimeapps_list, kLimit);
  if (!defaults || !names_default(*defaults, key, r.desktop_file_name)) return false;
  if (proc::find_program("update-desktop-database")) {
    auto cache = private_file::read_small(r.applications_dir / "mimeinfo.cache", kLimit);
    if (!cache || !has_line(*cache, key + "=" + r.desktop_file_name + ";")) return false;
  }
  return true;
}

Status register_url_scheme(const SchemeRegistration& r) {
  std::error_code ec;
  std::filesystem::create_directories(r.applications_dir, ec);
  if (ec) return fail(fmt::format("{}: {}", r.applications_dir.string(), ec.message()));
  // The tools take a while to start (xdg-mime is a shell script): they run only when the
  // desktop's registration is not already ours.
  if (scheme_registration_current(r)) return {};
  // The launcher first: the entry never names a program that is not there.
  if (uses_launcher(r)) {
    std::filesystem::create_directories(r.launcher.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", r.launcher.parent_path().string(), ec.message()));
    const std::string script = scheme_launcher_script(r);
    if (private_file::read_small(r.launcher, 64 * 1024) != script) {
      TRY(private_file::write_atomic(r.launcher, script, 0755));
      LOG_INFO("[DeepLink] wrote {}", r.launcher.string());
    }
  }
  auto path = r.applications_dir / r.desktop_file_name;
  std::string entry = scheme_desktop_entry(r);
  if (private_file::read_small(path, 64 * 1024) != entry) {
    TRY(private_file::write_atomic(path, entry, 0644));
    LOG_INFO("[DeepLink] wrote {}", path.string());
  }
  TRY(run_tool({"xdg-mime", "default", r.desktop_file_name, "x-scheme-handler/" + r.scheme}, r.tool_limit));
  TRY(run_tool({"update-desktop-database", r.applications_dir.string()}, r.tool_limit));
  return {};
}

void register_own_scheme_in_background() {
  executor().spawn([] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      LOG_WARN("[DeepLink] scheme not registered: {}", ec.message());
      return;
    }
    SchemeRegistration r{.scheme = std::string(config::kDeepLinkScheme),
                         .desktop_file_name = "kestrune-app.desktop",
                         .app_name = std::string(config::kProductName),
                         .executable = exe,
                         .applications_dir = user_applications_dir(),
                         .mimeapps_list = user_mimeapps_list(),
                         .launcher = user_launcher_path()};
    if (auto st = register_url_scheme(r); !st) LOG_WARN("[DeepLink] scheme not registered: {}", st.error().message);
  });
}

}  // namespace kt
