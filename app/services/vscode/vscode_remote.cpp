/*
 * Implements the steps for opening a host in the editor. A local key pair is made or reused, and
 * its public line goes into a shell script that authorises it on the host and prints facts as
 * marker lines, which a parser here turns into a PrepareInfo. A probe then connects to a loopback
 * port and waits for an SSH identification line, and a second script and parser end the editor's
 * server processes and count them. The scripts are returned as text for the caller to run. Their
 * marker strings are repeated in the parsers, so both sides must change together.
 */
#include "app/services/vscode/vscode_remote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include "app/utils/process.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::vscode {
namespace {

// Digits only, with at most one leading "+", within T's range.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  // The sign is dropped once, so "+5" gives 5, while "++5", "-5" and a lone "+" give nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. For 16 bits, v = 6553 with d = 5 passes, as
    // (65535 - 5) / 10 is 6553, and gives 65535; with d = 6 the bound falls to 6552 and the number
    // is refused.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<T>(v);
}

// Lines at line feeds, a carriage return before the feed dropped; a last line without a feed counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A carriage return at the end of a last line without a feed stays; the parsers trim their
    // lines, which takes care of it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Gives the byte length of the white space at i, or 0 when there is none, so a blank of
    // several bytes is stepped over whole.
    std::size_t ws = utf8::white_space_at(s, i);
    if (ws) {
      i += ws;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && utf8::white_space_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Hex digits, dots, colons and a percent sign cover IPv4, IPv6 and a numeric scope. "fe80::2%2"
// passes, "fe80::2%eth0" fails at the t. This checks characters and length, not whether the
// address is well formed.
bool sshd_addr_ok(std::string_view a) {
  if (a.empty() || a.size() > 64) return false;
  for (char c : a) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':' && c != '%') return false;
  }
  return true;
}

// The set must stay free of the single quote and the line feed, because build_prepare_script puts
// the line between single quotes in a shell script.
bool pubkey_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '_';
}

// The public key file, trimmed and checked.
Result<std::string> read_pubkey(const std::filesystem::path& pub) {
  int fd = ::open(pub.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failf("read {} failed: {}", pub.string(), os_error(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return failf("read {} failed: {}", pub.string(), os_error(err));
    }
    if (n == 0 || text.size() > 64 * 1024) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(text)) return failf("read {} failed: stream did not contain valid UTF-8", pub.string());
  // Trimming takes off the line feed that ends the file, which the character check would refuse.
  // Errors from here start with "generated", those above with "read ", and ensure_keypair tells
  // them apart by that.
  return validate_pubkey_line(utf8::trim(text));
}

// One generation at a time: overlapping preparations share the pair the first one makes.
std::mutex& keypair_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Absent values are written as null, so the seven keys are present in each reply, and the ordered
// type keeps them in the order given here.
nlohmann::ordered_json PrepareInfo::to_json() const {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return {{"user", opt(user)},          {"home", opt(home)},          {"memTotalKb", opt(mem_total_kb)},
          {"sshdAddr", opt(sshd_addr)}, {"sshdPort", opt(sshd_port)}, {"osName", opt(os_name)},
          {"prepared", prepared}};
}

Result<std::string> validate_pubkey_line(std::string_view line) {
  // Length is limited to 1 to 1024 bytes; the loop then lets one bad character spoil the whole
  // line.
  bool good = !line.empty() && line.size() <= 1024;
  for (char c : line) good = good && pubkey_char_ok(c);
  if (!good) return fail("generated public key has unexpected characters");
  return std::string(line);
}

std::optional<std::string> find_ssh_keygen(const KeygenOptions& o) {
  return o.path_var ? proc::find_program("ssh-keygen", *o.path_var) : proc::find_program("ssh-keygen");
}

Result<std::string> ensure_keypair(const std::filesystem::path& dir, const KeygenOptions& o) {
  const auto key = dir / "id_ed25519";
  const auto pub = dir / "id_ed25519.pub";
  // Taken before the files are looked at: two callers that both saw no pair would otherwise delete
  // and generate over each other. It is held until the public key has been read.
  std::lock_guard lock(keypair_lock());
  std::error_code ec;
  // Both halves must be there to reuse the pair. A public key that fails its check is reported and
  // the files stay, since a new pair would no longer match hosts that trust the old one.
  if (std::filesystem::is_regular_file(key, ec) && std::filesystem::is_regular_file(pub, ec)) return read_pubkey(pub);

  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("create {} failed: {}", dir.string(), os_error(ec.value()));
  // Clears a leftover half, because ssh-keygen asks before overwriting an existing key file.
  // Removing a missing file is not an error.
  std::filesystem::remove(key, ec);
  std::filesystem::remove(pub, ec);
  auto keygen = find_ssh_keygen(o);
  if (!keygen) return fail("ssh-keygen not found — an OpenSSH client is required for VS Code Remote-SSH");
  proc::Options po;
  po.timeout = o.timeout;
  auto r = proc::run({*keygen, "-q", "-t", "ed25519", "-N", "", "-C", "kesterminal-vscode", "-f", key.string()}, po);
  if (!r) return failf("spawn ssh-keygen failed: {}", r.error().message);
  if (r->timed_out) return fail("ssh-keygen timed out");
  if (!r->success())
    return failf("ssh-keygen exit:{} stderr:{}", r->signaled ? -1 : r->exit_code, utf8::trim(utf8::from_lossy(r->err)));
  auto line = read_pubkey(pub);
  // A line refused for its characters still means that a pair was made, so it is logged too; a
  // failed read is not.
  if (line || !line.error().message.starts_with("read ")) LOG_INFO("[VSCode] keypair generated dir:{}", dir.string());
  return line;
}

Result<std::string> build_prepare_script(std::string_view pubkey_line) {
  // The key is checked again here, so the quoting below holds for callers that did not get it from
  // ensure_keypair. The script appends the key when grep finds no fixed-string match, so a second
  // run adds no duplicate.
  auto key = TRY(validate_pubkey_line(pubkey_line));
  return "set -u\n"
         "KT_PUBKEY='" +
         key +
         "'\n"
         "mkdir -p \"$HOME/.ssh\" && chmod 700 \"$HOME/.ssh\"\n"
         "touch \"$HOME/.ssh/authorized_keys\" && chmod 600 \"$HOME/.ssh/authorized_keys\"\n"
         "grep -qF \"$KT_PUBKEY\" \"$HOME/.ssh/authorized_keys\" 2>/dev/null || printf '%s\\n' \"$KT_PUBKEY\" >> "
         "\"$HOME/.ssh/authorized_keys\"\n"
         "echo \"KT_VSCODE_USER:$(id -un)\"\n"
         "echo \"KT_VSCODE_HOME:$HOME\"\n"
         "echo \"KT_VSCODE_SSHD:${SSH_CONNECTION:-}\"\n"
         "echo \"KT_VSCODE_OS:$(uname -s 2>/dev/null || echo unknown)\"\n"
         "kt_mem_kb=\"\"\n"
         "if [ -r /proc/meminfo ]; then\n"
         "  kt_mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)\n"
         "elif command -v sysctl >/dev/null 2>&1; then\n"
         "  kt_bytes=$(sysctl -n hw.memsize 2>/dev/null || echo \"\")\n"
         "  if [ -n \"$kt_bytes\" ]; then kt_mem_kb=$((kt_bytes / 1024)); fi\n"
         "fi\n"
         "echo \"KT_VSCODE_MEM_KB:${kt_mem_kb:-0}\"\n"
         "echo \"KT_VSCODE_PREPARED:1\"\n";
}

// Lines without a known marker are skipped, so login banners do no harm. An unacceptable value
// leaves its field as it was, and a later acceptable one replaces an earlier one.
PrepareInfo parse_prepare_output(std::string_view output) {
  PrepareInfo info;
  for (auto raw : lines_of(output)) {
    auto line = utf8::trim(raw);
    auto value = [&](std::string_view marker) -> std::optional<std::string_view> {
      if (!line.starts_with(marker)) return std::nullopt;
      return line.substr(marker.size());
    };
    if (line == "KT_VSCODE_PREPARED:1") {
      info.prepared = true;
    } else if (auto user = value("KT_VSCODE_USER:")) {
      if (!user->empty()) info.user = std::string(*user);
    } else if (auto home = value("KT_VSCODE_HOME:")) {
      if (!home->empty()) info.home = std::string(*home);
    } else if (auto sshd = value("KT_VSCODE_SSHD:")) {
      // SSH_CONNECTION holds client address, client port, server address and server port; the last
      // two are wanted. They are set together or not at all, so an address does not appear without
      // its port.
      auto f = fields_of(*sshd);
      if (f.size() == 4 && sshd_addr_ok(f[2])) {
        auto port = parse_decimal<std::uint16_t>(f[3]);
        if (port && *port != 0) {
          info.sshd_addr = std::string(f[2]);
          info.sshd_port = *port;
        }
      }
    } else if (auto os = value("KT_VSCODE_OS:")) {
      if (!os->empty() && os->size() <= 32 && *os != "unknown") info.os_name = std::string(*os);
    } else if (auto mem = value("KT_VSCODE_MEM_KB:")) {
      // The script prints 0 when it could not find the memory size, which leaves the field absent.
      auto kb = parse_decimal<std::uint64_t>(*mem);
      if (kb && *kb != 0) info.mem_total_kb = *kb;
    }
  }
  return info;
}

std::string cut(std::string_view s, std::size_t max) { return std::string(utf8::cut_at_boundary(s, max)); }

std::string collapse(std::string_view text) {
  std::string joined;
  for (auto f : fields_of(text)) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  // The limit applies after joining, so blanks that were collapsed do not use up the 400 bytes.
  return cut(joined, 400);
}

std::string exit_text(std::optional<std::uint32_t> status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

Result<std::string> probe_tunnel_ssh_banner(std::uint16_t port, const ProbeTimeouts& t) {
  // Non-blocking, so that the connect can be bounded by poll instead of the system's own long
  // limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("connect to 127.0.0.1:{} failed: {}", port, os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns poll's result: positive when ready, 0 on timeout, negative with errno set. The
  // deadline is fixed once and the rest recomputed, so repeated signals cannot stretch the wait.
  auto wait_for = [fd](short events, std::chrono::milliseconds limit) -> int {
    pollfd p{fd, events, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative timeout as waiting without end.
      int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return failf("connect to 127.0.0.1:{} failed: {}", port, os_error(errno));
    int n = wait_for(POLLOUT, t.connect);
    if (n == 0) return failf("connect to 127.0.0.1:{} timed out", port);
    if (n < 0) return failf("connect to 127.0.0.1:{} failed: {}", port, os_error(errno));
    // A socket also becomes ready when its connect fails; SO_ERROR holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failf("connect to 127.0.0.1:{} failed: {}", port, os_error(err));
  }
  int n = wait_for(POLLIN, t.read);
  if (n == 0)
    return failf("no data through the tunnel within {}s",
                 std::chrono::duration_cast<std::chrono::seconds>(t.read).count());
  if (n < 0) return failf("tunnel read failed: {}", os_error(errno));
  char buf[256];
  ssize_t got;
  do {
    got = ::recv(fd, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failf("tunnel read failed: {}", os_error(errno));
  // A forwarder can accept locally before the far side is reached, so a successful connect proves
  // little; an end of stream without data is reported separately.
  if (got == 0) return fail("tunnel closed before any data — the host could not reach the SSH endpoint");
  // The reply may be from something other than SSH, so invalid bytes are replaced before it is
  // quoted. One receive of at most 256 bytes is judged, up to its first line feed.
  std::string text = utf8::from_lossy(std::string_view(buf, static_cast<std::size_t>(got)));
  std::string_view first = text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = utf8::trim(first);
  if (first.starts_with("SSH-")) return std::string(first);
  return failf("tunnel endpoint is not an SSH server (got: {})", cut(first, 64));
}

std::string build_stop_script() {
  // The bracketed dot matches a plain dot but not the pattern's own text, so a shell whose command
  // line carries this pattern is not matched by it. Counting comes before pkill, as afterwards the
  // processes may be gone.
  return "set -u\n"
         "kt_user=$(id -un)\n"
         "kt_n=$(pgrep -u \"$kt_user\" -f '[.]vscode-server' 2>/dev/null | wc -l | tr -d '[:space:]')\n"
         "pkill -u \"$kt_user\" -f '[.]vscode-server' 2>/dev/null || true\n"
         "echo \"KT_VSCODE_KILLED:${kt_n:-0}\"\n";
}

std::optional<std::uint32_t> parse_stop_output(std::string_view output) {
  auto lines = lines_of(output);
  // Searched from the end, so the last readable count wins; a marker with a bad number is passed
  // over and the search goes on upwards.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = utf8::trim(*it);
    constexpr std::string_view marker = "KT_VSCODE_KILLED:";
    if (!line.starts_with(marker)) continue;
    if (auto n = parse_decimal<std::uint32_t>(line.substr(marker.size()))) return n;
  }
  return std::nullopt;
}

}  // namespace kt::vscode
