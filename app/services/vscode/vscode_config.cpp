/*
 * Edits two kinds of user-owned text, SSH configuration and the editor's settings.json, changing
 * as little of each as possible. The text functions (splice_block, ensure_include,
 * seed_remote_platform_body) take the old contents and return the new, while
 * write_ssh_config_entry and ensure_remote_platform_setting wrap them in a read, edit and atomic
 * write under one process-wide lock. The first yields the alias that names the Host block, and the
 * second maps an alias to a platform in the settings. A refused edit returns an error before the
 * file concerned is written.
 */
#include "app/services/vscode/vscode_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/utils/private_file.hpp"
#include "kt/debug_text.hpp"
#include "kt/json.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::vscode {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Held from before the first read until after the last write of every edit in this file.
std::mutex& rmw_lock() {
  static std::mutex m;
  return m;
}

// Copies the value, because a later change to the environment may invalidate the pointer getenv
// returns.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Status create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("create {} failed: {}", dir.string(), os_error(ec.value()));
  return ok();
}

// In place of the file as readers see it: temporary sibling, sync, rename; an existing file keeps
// its mode and owner, and a link at the path is written through to its target.
Status write_for_rmw(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode) {
  // The mode given here is for a file that does not exist yet; keep_existing leaves the mode of
  // one that does.
  auto w = private_file::write_atomic(path, bytes, private_file::WriteOptions{.mode = new_mode, .keep_existing = true});
  if (!w) return failf("write {} failed: {}", path.string(), w.error().message);
  return ok();
}

// Reports the mark through had so that the caller can put it back in front of the edited text.
std::string_view strip_bom(std::string_view s, bool& had) {
  had = s.starts_with(kBom);
  if (had) s.remove_prefix(kBom.size());
  return s;
}

// '\r' counts as a blank so that a line from a CRLF file still compares equal; '\n' does not, as
// the caller has already split on it.
std::string_view trim_blanks(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Counts matches that do not overlap, since the search resumes after the whole needle. The needle
// must not be empty, or the position would stop advancing.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// True only for an exact, case-sensitive match; a missing key, a non-object or a non-string value
// gives false. It serves both to skip a needless edit and to verify a finished one.
bool maps_alias_to(const json::Json& root, std::string_view alias, std::string_view platform) {
  auto m = root.find(kPlatformKey);
  if (m == root.end() || !m->is_object()) return false;
  auto a = m->find(alias);
  return a != m->end() && a->is_string() && a->get<std::string>() == platform;
}

// End of the line that starts at `at` (after its line feed), or the end of the text.
std::size_t line_end(std::string_view s, std::size_t at) {
  auto nl = s.find('\n', at);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

}  // namespace

UserDirs UserDirs::from_environment() {
  return UserDirs{env_var("HOME"), env_var("USERPROFILE"), env_var("XDG_CONFIG_HOME")};
}

// HOME goes before USERPROFILE; with neither set, the caller has to handle the absence.
std::optional<std::filesystem::path> UserDirs::home_dir() const {
  if (home) return std::filesystem::path(*home);
  if (userprofile) return std::filesystem::path(*userprofile);
  return std::nullopt;
}

// Turns an id into at most 24 characters of a-z, 0-9 and '-', and never into an empty string.
// "Ab_é9" becomes "ab--9". That set is also what seed_remote_platform_body demands of an alias, so
// widening it here means changing the check there.
std::string sanitize_token(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size() && out.size() < 24;) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out += is_ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : '-';
      ++i;
    } else {
      // One "-" per character, whatever its length in bytes.
      std::size_t len = utf8::valid_sequence_length(id, i);
      out += '-';
      // A length of 0 marks an invalid sequence; stepping one byte then keeps the loop moving.
      i += len == 0 ? 1 : len;
    }
  }
  return out.empty() ? "x" : out;
}

std::string alias_for(std::string_view record_id) { return std::string(kAliasPrefix) + sanitize_token(record_id); }

std::string host_key_alias_for(std::string_view host_id) {
  return std::string(kHostKeyAliasPrefix) + sanitize_token(host_id);
}

// The name goes unquoted into the User line of build_block, so blanks, quotes and line breaks are
// refused: a line break would start a new directive. '@' and '\\' are let in for domain-style
// names.
bool valid_ssh_username(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  for (char c : user) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '@' && c != '\\') return false;
  }
  return true;
}

std::string build_block(const std::string& alias, std::uint16_t port, const std::string& user,
                        const std::filesystem::path& key, const std::filesystem::path& known, const std::string& hka) {
  return fmt::format(
      "# BEGIN kesterminal {0}\n"
      "Host {0}\n"
      "  HostName 127.0.0.1\n"
      "  Port {1}\n"
      "  User {2}\n"
      "  IdentityFile \"{3}\"\n"
      "  IdentitiesOnly yes\n"
      "  UserKnownHostsFile \"{4}\"\n"
      "  HostKeyAlias {5}\n"
      "  StrictHostKeyChecking accept-new\n"
      "  ConnectTimeout 15\n"
      "# END kesterminal {0}\n",
      alias, port, user, key.string(), known.string(), hka);
}

// Replaces the alias's block where it stands, or appends it after a blank line if there is none;
// text outside the block is carried over byte for byte. The line feed in the marker strings keeps
// alias "x-1" from matching the block of "x-12".
std::string splice_block(std::string_view existing, const std::string& alias, const std::string& block) {
  const std::string begin = "# BEGIN kesterminal " + alias + "\n";
  const std::string end = "# END kesterminal " + alias + "\n";
  auto b = existing.find(begin);
  // A marker counts only at the start of a line.
  while (b != std::string_view::npos && b != 0 && existing[b - 1] != '\n') b = existing.find(begin, b + 1);
  if (b != std::string_view::npos) {
    auto e = existing.find(end, b);
    std::size_t stop;
    if (e != std::string_view::npos) {
      // Both the marker and the new block end in a line feed, so the text that follows still
      // starts on its own line.
      stop = e + end.size();
    } else {
      // The end marker was lost (a hand edit): our block runs through its Host line and the
      // indented lines after it, which the new block replaces instead of shadowing them.
      stop = line_end(existing, b);
      if (existing.substr(stop).starts_with("Host " + alias)) stop = line_end(existing, stop);
      while (stop < existing.size() && (existing[stop] == ' ' || existing[stop] == '\t'))
        stop = line_end(existing, stop);
    }
    std::string out(existing.substr(0, b));
    out += block;
    out += existing.substr(stop);
    return out;
  }
  if (existing.empty()) return block;
  std::string out(existing);
  // Without this, a last line lacking its line feed would run into the text appended next.
  if (!out.ends_with('\n')) out += '\n';
  out += '\n';
  out += block;
  return out;
}

// Returns nothing if the line is already there, which tells the caller not to write. Otherwise the
// line goes first in the file, because ssh treats an Include that follows a Host line as part of
// that Host section and would apply it only to matching hosts.
std::optional<std::string> ensure_include(std::string_view existing, std::string_view include_line) {
  bool bom = false;
  std::string_view body = strip_bom(existing, bom);
  // The bound includes body.size() so that an empty body, or the empty piece after a final line
  // feed, is still looked at once before the break.
  for (std::size_t at = 0; at <= body.size();) {
    auto nl = body.find('\n', at);
    auto piece = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (trim_blanks(piece) == include_line) return std::nullopt;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // The byte order mark has to stay the very first bytes, so the include line goes after it.
  std::string out = bom ? std::string(kBom) : std::string();
  out += include_line;
  out += '\n';
  if (!body.empty()) {
    out += '\n';
    out += body;
  }
  return out;
}

// Edits the text itself instead of printing the parsed tree, so the user's layout and key order
// survive. The parse decides which edit is needed, and a second parse proves the result. An empty
// optional means the mapping is already right; an error means the text could not be edited with
// certainty.
Result<std::optional<std::string>> seed_remote_platform_body(std::string_view body, std::string_view alias,
                                                             std::string_view platform) {
  if (platform != "linux" && platform != "macOS" && platform != "windows")
    return failf("unsupported remote platform: {}", debug_quoted(platform));
  bool alias_ok = !alias.empty();
  // These characters need no JSON escaping, so the alias can be pasted into the text as it is and
  // looked up there in quotes.
  for (char c : alias) alias_ok = alias_ok && (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
  if (!alias_ok) return failf("unsupported alias: {}", debug_quoted(alias));

  const std::string entry = fmt::format("\"{}\": \"{}\"", alias, platform);
  // A missing or blank file gets a complete new document instead of a parse error.
  if (utf8::trim(body).empty()) {
    return std::optional<std::string>(fmt::format("{{\n  \"{}\": {{\n    {}\n  }}\n}}\n", kPlatformKey, entry));
  }
  // Repeated keys are tolerated here, so a file is not refused for having them.
  auto root = json::parse(body, {.refuse_duplicates = false});
  if (!root) return failf("settings.json is not plain JSON (comments?): {}", root.error().message);
  if (!root->is_object()) return fail("settings.json root is not an object");

  std::string out(body);
  if (auto m = root->find(kPlatformKey); m != root->end()) {
    if (maps_alias_to(*root, alias, platform)) return std::optional<std::string>();
    if (!m->is_object()) return fail("remote.SSH.remotePlatform is not an object");
    const std::string key_text = fmt::format("\"{}\"", kPlatformKey);
    // The tree does not say where the key sits in the text. If the quoted key also appears
    // elsewhere, say as a string value, the first hit might be the wrong one, so the edit is given
    // up.
    if (count_of(body, key_text) != 1) return fail("ambiguous remote.SSH.remotePlatform occurrences");
    auto open = body.find('{', body.find(key_text));
    if (open == std::string_view::npos) return fail("malformed remotePlatform object");
    if (m->contains(alias)) {
      auto name = body.find(fmt::format("\"{}\"", alias), open);
      if (name == std::string_view::npos) return fail("alias entry not found textually");
      // The 2 covers the quotes around the name. In "ab": "linux", with the name at 0, the colon
      // is found at 4 and the value's quotes at 6 and 12, so the 5 characters from 7 are replaced.
      auto colon = body.find(':', name + alias.size() + 2);
      if (colon == std::string_view::npos) return fail("malformed alias entry");
      auto q1 = body.find('"', colon + 1);
      if (q1 == std::string_view::npos) return fail("malformed alias value");
      auto q2 = body.find('"', q1 + 1);
      if (q2 == std::string_view::npos) return fail("malformed alias value");
      out.replace(q1 + 1, q2 - q1 - 1, platform);
    } else {
      // The entry goes in right after the brace, so the comma follows it and is left out when the
      // object is empty, as JSON allows no trailing comma.
      out.insert(open + 1, m->empty() ? " " + entry + " " : " " + entry + ",");
    }
  } else {
    auto open = body.find('{');
    if (open == std::string_view::npos) return fail("settings.json has no root object");
    auto member = fmt::format("\"{}\": {{ {} }}", kPlatformKey, entry);
    // Same placement at the root: {"a":1} becomes { "remote.SSH.remotePlatform": { ... },"a":1}.
    out.insert(open + 1, root->empty() ? " " + member + " " : " " + member + ",");
  }

  // The positions came from plain text searches, which can land on the wrong spot. Only a result
  // that parses and really maps the alias to the platform is handed back.
  auto check = json::parse(out, {.refuse_duplicates = false});
  if (!check) return failf("spliced settings.json failed to re-parse: {}", check.error().message);
  if (!maps_alias_to(*check, alias, platform)) return fail("spliced settings.json failed verification");
  return std::optional<std::string>(std::move(out));
}

// The launcher's path picks the product folder, with "Insiders" tested first and both names
// matched case-sensitively. XDG_CONFIG_HOME replaces the whole ~/.config base, so it is used
// without adding .config.
Result<std::filesystem::path> settings_path(std::string_view cli_path, const UserDirs& dirs) {
  std::string product = cli_path.find("Insiders") != std::string_view::npos   ? "Code - Insiders"
                        : cli_path.find("VSCodium") != std::string_view::npos ? "VSCodium"
                                                                              : "Code";
  std::filesystem::path base;
  if (dirs.xdg_config_home)
    base = *dirs.xdg_config_home;
  else if (dirs.home)
    base = std::filesystem::path(*dirs.home) / ".config";
  else if (dirs.userprofile)
    base = std::filesystem::path(*dirs.userprofile) / ".config";
  else
    return fail("cannot resolve VS Code settings path");
  return base / product / "User" / "settings.json";
}

// A file that does not exist reads as empty, so callers create it by the same path as an edit.
// Every other failure is an error, which keeps an unreadable file from being taken for an empty
// one and overwritten.
Result<std::string> read_bytes_for_rmw(const std::filesystem::path& path) {
  // The user's SSH configuration and VS Code's settings are a few kilobytes; one past this is
  // not such a file, and is left as it is rather than read whole into memory.
  constexpr std::size_t kMaxEdited = 16u << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return failf("read {} failed: {}", path.string(), os_error(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return failf("read {} failed: {}", path.string(), os_error(err));
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past the limit; a file of exactly 16777216 bytes
    // is still accepted.
    if (out.size() + static_cast<std::size_t>(n) > kMaxEdited) {
      ::close(fd);
      return failf("read {} failed: the file is larger than {} bytes, more than this app edits", path.string(),
                   kMaxEdited);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// For files whose text is edited inside. The user's own SSH config is read with read_bytes_for_rmw
// instead, since it only gets a line put in front and its other bytes pass through unchanged.
Result<std::string> read_for_rmw(const std::filesystem::path& path) {
  auto bytes = TRY(read_bytes_for_rmw(path));
  if (!utf8::is_valid(bytes)) return failf("read {} failed: stream did not contain valid UTF-8", path.string());
  return bytes;
}

Result<std::string> write_ssh_config_entry(const std::filesystem::path& vscode_dir, const std::string& record_id,
                                           const std::string& host_id, std::uint16_t local_port,
                                           const std::string& username, const UserDirs& dirs) {
  // Checked before anything is created, so a refused name leaves no directory or file behind.
  if (!valid_ssh_username(username)) return failf("unsupported ssh username: {}", debug_quoted(username));
  const std::string alias = alias_for(record_id);
  // These paths end up in SSH configuration, where ssh would resolve a relative Include against
  // ~/.ssh and not against this process's directory.
  const auto dir = std::filesystem::absolute(vscode_dir);
  TRY(create_dirs(dir));
  const std::string block =
      build_block(alias, local_port, username, dir / "id_ed25519", dir / "known_hosts", host_key_alias_for(host_id));

  // Taken once for both files; the early returns inside TRY release it too.
  std::lock_guard lock(rmw_lock());
  const auto managed = dir / "ssh_config";
  auto existing = TRY(read_for_rmw(managed));
  // The managed file is written before the Include that names it, so a failure further down leaves
  // at most a block nothing refers to yet. Running the call again replaces that block.
  TRY(write_for_rmw(managed, splice_block(existing, alias, block), 0600));

  auto home = dirs.home_dir();
  if (!home) return fail("cannot resolve home directory");
  const auto ssh_dir = *home / ".ssh";
  TRY(create_dirs(ssh_dir));
  (void)::chmod(ssh_dir.c_str(), 0700);
  const auto user_config = ssh_dir / "config";
  auto bytes = TRY(read_bytes_for_rmw(user_config));
  // With the Include already present there is no new text, and the user's config is left
  // untouched.
  if (auto updated = ensure_include(bytes, fmt::format("Include \"{}\"", managed.string()))) {
    // The mode passed here does not reach an existing file, hence the chmod after it; its failure
    // is ignored because the contents are already in place.
    TRY(write_for_rmw(user_config, *updated, 0600));
    (void)::chmod(user_config.c_str(), 0600);
    LOG_INFO("[VSCode] include added config:{} managed:{}", user_config.string(), managed.string());
  }
  return alias;
}

// True means the settings were written, false that they already held this mapping.
Result<bool> ensure_remote_platform_setting(std::string_view cli_path, const std::string& alias,
                                            const std::string& platform, const UserDirs& dirs) {
  const auto path = TRY(settings_path(cli_path, dirs));
  std::lock_guard lock(rmw_lock());
  auto text = TRY(read_for_rmw(path));
  bool bom = false;
  // The mark is not part of the JSON text, so it is taken off before parsing and put back on
  // writing.
  std::string_view body = strip_bom(text, bom);
  auto seeded = TRY(seed_remote_platform_body(body, alias, platform));
  if (!seeded) return false;
  // Directories are made only once there is something to write, so a refused or needless edit
  // creates none.
  TRY(create_dirs(path.parent_path()));
  TRY(write_for_rmw(path, (bom ? std::string(kBom) : std::string()) + *seeded, 0644));
  LOG_INFO("[VSCode] remotePlatform seeded alias:{} platform:{} settings:{}", alias, platform, path.string());
  return true;
}

}  // namespace kt::vscode
