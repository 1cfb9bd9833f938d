/*
 * Runs the editor's launcher as a child process and turns what it prints and how it ends into
 * answers. Both detection and the later actions go through run_cli, whose outcome kind has to be
 * looked at before the exit code or output means anything. detect_local finds the launcher path
 * that the other calls then take as their cli argument. Running out of time is judged by each
 * caller: an error while listing extensions, a plain false while installing one, and success when
 * opening a folder.
 */
#include "app/services/vscode/vscode_cli.hpp"

#include <filesystem>

#include "app/utils/process.hpp"
#include "kt/debug_text.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::vscode {
namespace {

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend on the
// locale; other bytes must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The characters RFC 3986 lets stand unescaped. '/' is not among them, so build_folder_uri lets it
// through itself.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// A hit on the search path wins; the fixed places are tried in list order only after that.
std::optional<std::string> find_cli(const CliSearch& search) {
  auto on_path = search.path_var ? proc::find_program("code", *search.path_var) : proc::find_program("code");
  if (on_path) return on_path;
  for (const auto& p : search.fixed) {
    // With an error_code the check does not throw: a place that cannot be examined counts as
    // absent and the search goes on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

CliOutcome run_cli(const std::string& cli, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {cli};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.timeout = limit;
  o.max_output = 1024 * 1024;
  CliOutcome res;
  auto r = proc::run(argv, o);
  // The outcome starts out as Failed, so only the error text has to be filled in here.
  if (!r) {
    res.error = fmt::format("spawn {} failed: {}", cli, r.error().message);
    return res;
  }
  if (r->timed_out) {
    // Unlike a launcher left behind, a killed one cannot hold the editor's files or pile up.
    LOG_WARN("[VSCode] code CLI still running after {}s args:{} (stopped)",
             std::chrono::duration_cast<std::chrono::seconds>(limit).count(), debug_list(args));
    res.kind = CliOutcome::Kind::TimedOut;
    return res;
  }
  res.kind = CliOutcome::Kind::Finished;
  res.exit_code = r->signaled ? -1 : r->exit_code;
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  return res;
}

// Finding the launcher is enough for installed; if --version fails, times out or prints nothing,
// only the version stays absent.
VscodeDetect detect_local(const CliSearch& search, const CliTimeouts& t) {
  VscodeDetect d;
  d.cli_path = find_cli(search);
  d.installed = d.cli_path.has_value();
  if (d.installed) {
    auto r = run_cli(*d.cli_path, {"--version"}, t.version);
    if (r.kind == CliOutcome::Kind::Finished && r.exit_code == 0 && !r.out.empty()) {
      std::string text = utf8::from_lossy(r.out);
      std::string_view first = text;
      // Only the first line is the version: "1.2.3\nabc\nx64\n" gives "1.2.3".
      if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
      if (first.ends_with('\r')) first.remove_suffix(1);
      d.version = std::string(utf8::trim(first));
    }
  }
  LOG_INFO("[VSCode] detect installed:{} version:{}", d.installed, d.version.value_or("-"));
  return d;
}

// True means the extension was listed or its install exited with 0. An install that times out or
// exits otherwise gives false, while a failed listing or an installer that cannot start is an
// error.
Result<bool> ensure_remote_ssh_extension(const std::string& cli, const CliTimeouts& t) {
  auto list = run_cli(cli, {"--list-extensions"}, t.list_extensions);
  if (list.kind == CliOutcome::Kind::Failed) return fail(list.error);
  if (list.kind == CliOutcome::Kind::TimedOut) return fail("code --list-extensions timed out");
  if (list.exit_code != 0) return failf("code --list-extensions exit:{}", list.exit_code);
  std::string text = utf8::from_lossy(list.out);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // On a last line without a line feed nl is npos, so substr takes all that remains and the
    // break below ends the loop.
    auto line = rest.substr(0, nl);
    if (equals_ascii_nocase(utf8::trim(line), kRemoteSshExtension)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  LOG_INFO("[VSCode] installing extension id:{}", kRemoteSshExtension);
  auto install = run_cli(cli, {"--install-extension", std::string(kRemoteSshExtension)}, t.install_extension);
  if (install.kind == CliOutcome::Kind::Failed) return fail(install.error);
  if (install.kind == CliOutcome::Kind::TimedOut) return false;
  return install.exit_code == 0;
}

std::string build_folder_uri(std::string_view alias, std::string_view remote_path) {
  std::string path = remote_path.starts_with('/') ? std::string(remote_path) : "/" + std::string(remote_path);
  std::string encoded;
  // The unsigned type keeps bytes from 0x80 up positive, so each formats as two hex digits: "/a
  // b/é" becomes "/a%20b/%C3%A9".
  for (unsigned char c : path) {
    if (c == '/' || unreserved(c))
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("vscode-remote://ssh-remote+{}{}", alias, encoded);
}

Status launch_folder_uri(const std::string& cli, const std::string& uri, const CliTimeouts& t) {
  auto r = run_cli(cli, {"--folder-uri", uri}, t.open_folder);
  switch (r.kind) {
    case CliOutcome::Kind::Failed: return fail(r.error);
    // A launcher still running at the limit counts as having opened the folder; only a failed
    // start or a nonzero exit is an error.
    case CliOutcome::Kind::TimedOut: return ok();
    case CliOutcome::Kind::Finished: break;
  }
  if (r.exit_code == 0) return ok();
  return failf("code --folder-uri exit:{} stderr:{}", r.exit_code, utf8::trim(utf8::from_lossy(r.err)));
}

}  // namespace kt::vscode
