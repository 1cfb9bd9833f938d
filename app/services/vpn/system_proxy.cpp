/*
 * Takes over the GNOME proxy settings and gives them back through child gsettings processes. apply
 * saves the user's values in the marker, and in a map in memory, before it changes a setting;
 * restore writes them back from the marker, or from memory when the marker holds no usable values,
 * and clears both records after that. Both records must date from before the takeover, because a
 * later snapshot would save the loopback proxy as the user's own choice. The mutexes guard just
 * the map and the runner; they do not serialise apply and restore against each other.
 */
#include "app/services/vpn/system_proxy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/utils/private_file.hpp"
#include "app/utils/process.hpp"
#include "kt/debug_text.hpp"
#include "kt/json.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::system_proxy {

namespace {

std::filesystem::path marker_path(const std::filesystem::path& data_dir) { return data_dir / "vpn" / kMarkerName; }

// Drops the line end that gsettings prints, so values can be compared and stored exactly. Text of
// nothing but whitespace gives an empty string.
std::string trimmed(const std::string& raw) {
  std::string t = utf8::from_lossy(raw);
  const auto first = t.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = t.find_last_not_of(" \t\r\n\f\v");
  return t.substr(first, last - first + 1);
}

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::system_category().message(e), e); }

// Keyed by the path as text, so two spellings of one directory are two entries.
struct Memory {
  std::mutex mu;
  std::map<std::string, SystemProxySnapshot> by_dir;
};
Memory& memory() {
  static Memory m;
  return m;
}

// try_emplace leaves an existing entry alone, so the first snapshot wins: after takeovers on 1080
// and then 2080 the entry is still the one from 1080. Overwriting it could lose the user's values.
void remember(const std::filesystem::path& data_dir, const SystemProxySnapshot& s) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  m.by_dir.try_emplace(data_dir.string(), s);
}

struct RunnerSlot {
  std::mutex mu;
  platform::Runner runner;
};
RunnerSlot& runner_slot() {
  static RunnerSlot r;
  return r;
}

struct Key {
  const char* schema;
  const char* key;
};
// Marker order: mode first; writes put the mode last.
constexpr Key kMode{"org.gnome.system.proxy", "mode"};
// The six-element arrays in write_values, set_all, snapshot_current and restore_from are matched
// to this table by index, so a change of order must be made in all of them.
constexpr Key kHosts[] = {{"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
                          {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
                          {"org.gnome.system.proxy.socks", "host"}, {"org.gnome.system.proxy.socks", "port"}};

// Stops at the first failing write and does not roll back the earlier ones; callers keep the
// marker so that a later restore can write all seven again. With the mode last, a takeover
// switches to manual after the hosts and ports are in place.
Status write_values(const std::string (&hosts)[6], const std::string& mode) {
  for (std::size_t i = 0; i < 6; ++i)
    if (auto r = platform::gsettings({"set", kHosts[i].schema, kHosts[i].key, hosts[i]}); !r)
      return std::unexpected(r.error());
  if (auto r = platform::gsettings({"set", kMode.schema, kMode.key, mode}); !r) return std::unexpected(r.error());
  return ok();
}

// The hosts are compared with the quotes that gsettings prints. The ports are left out because an
// earlier takeover may have used another one: settings left at 1080 are still recognised when the
// start is for 1081.
bool looks_like_our_takeover(const GnomeProxySnapshot& g) {
  return g.mode.find("manual") != std::string::npos && g.http_host == "'127.0.0.1'" &&
         g.https_host == "'127.0.0.1'" && g.socks_host == "'127.0.0.1'";
}

Status set_marker_aside(const std::filesystem::path& data_dir) {
  const auto from = marker_path(data_dir);
  auto to = from;
  to += ".damaged";
  LOG_WARN("[VPN] system-proxy marker unparsable \u2014 moved to {} and the current settings saved instead",
           to.filename().string());
  // Replaces a .damaged file from an earlier time. On failure the apply ends here, before a
  // setting is touched.
  if (::rename(from.c_str(), to.c_str()) != 0) return failf("set damaged marker aside failed: {}", errno_text(errno));
  return ok();
}

}  // namespace

bool marker_exists(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a marker. A path whose
  // status cannot be read counts as no marker.
  return std::filesystem::symlink_status(marker_path(data_dir), ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

// A marker without gnome values, or with null there, is still readable; callers must check gnome
// before they use it. A gnome object that is present but incomplete makes the whole marker
// unreadable.
std::optional<SystemProxySnapshot> read_marker(const std::filesystem::path& data_dir) {
  auto text = private_file::read_small(marker_path(data_dir), 1 << 20);
  if (!text) return std::nullopt;
  // Strict: a repeated key makes the marker unreadable.
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  const auto& j = *parsed;
  if (!j.is_object()) return std::nullopt;
  SystemProxySnapshot s;
  // The port must be an unsigned integer up to 65535. The range is tested before the cast, which
  // would otherwise turn 70000 into 4464.
  auto platform = j.find("platform");
  auto port = j.find("applied_port");
  if (platform == j.end() || !platform->is_string() || port == j.end() || !port->is_number_unsigned() ||
      port->get<std::uint64_t>() > 0xFFFF)
    return std::nullopt;
  s.platform = platform->get<std::string>();
  s.applied_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  // Checked for its type alone; the contents are not kept, and marker_text writes an empty array.
  if (auto m = j.find("macos_services"); m != j.end() && !m->is_array()) return std::nullopt;
  if (auto g = j.find("gnome"); g != j.end() && !g->is_null()) {
    if (!g->is_object()) return std::nullopt;
    GnomeProxySnapshot gs;
    // All seven must be present as strings, since restoring a partial set would leave some keys on
    // the loopback proxy.
    for (auto [key, field] : {std::pair{"mode", &gs.mode},
                              {"http_host", &gs.http_host},
                              {"http_port", &gs.http_port},
                              {"https_host", &gs.https_host},
                              {"https_port", &gs.https_port},
                              {"socks_host", &gs.socks_host},
                              {"socks_port", &gs.socks_port}}) {
      auto v = g->find(key);
      if (v == g->end() || !v->is_string()) return std::nullopt;
      *field = v->get<std::string>();
    }
    s.gnome = std::move(gs);
  }
  return s;
}

std::string marker_text(const SystemProxySnapshot& s) {
  // ordered_json keeps the keys in insertion order, where the plain json type would sort them.
  nlohmann::ordered_json j;
  j["platform"] = s.platform;
  j["applied_port"] = s.applied_port;
  j["macos_services"] = nlohmann::ordered_json::array();
  j["windows"] = nullptr;
  if (s.gnome) {
    const auto& g = *s.gnome;
    nlohmann::ordered_json o;
    o["mode"] = g.mode;
    o["http_host"] = g.http_host;
    o["http_port"] = g.http_port;
    o["https_host"] = g.https_host;
    o["https_port"] = g.https_port;
    o["socks_host"] = g.socks_host;
    o["socks_port"] = g.socks_port;
    j["gnome"] = std::move(o);
  } else {
    j["gnome"] = nullptr;
  }
  return j.dump(2);
}

Status write_marker(const std::filesystem::path& data_dir, const SystemProxySnapshot& snapshot) {
  const auto dir = data_dir / "vpn";
  if (auto r = private_file::create_private_dirs(dir); !r) return failf("create vpn dir failed: {}", r.error().message);
  const auto target = marker_path(data_dir);
  auto tmp = target;
  // replace_extension puts the dot in itself, so ".json" becomes ".json.tmp". The file stays in
  // the same directory, which the rename below needs to be atomic.
  tmp.replace_extension("json.tmp");
  const std::string text = marker_text(snapshot);
  // O_TRUNC clears what an interrupted run left behind, and O_NOFOLLOW makes the open fail if the
  // temporary name is a symlink. Mode 0600 takes effect when the file is created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failf("write marker failed: {}", errno_text(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done; a call interrupted by a
  // signal is repeated.
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return failf("write marker failed: {}", errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return failf("write marker failed: {}", errno_text(errno));
  // Comes after the fsync, so the marker name does not point at data that has not reached the
  // disk.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failf("rename marker failed: {}", errno_text(errno));
  return ok();
}

void delete_marker(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(marker_path(data_dir), ec);
}

// Returns a copy, so apply can change the port in it without touching the stored snapshot.
std::optional<SystemProxySnapshot> remembered(const std::filesystem::path& data_dir) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  auto it = m.by_dir.find(data_dir.string());
  if (it == m.by_dir.end()) return std::nullopt;
  return it->second;
}

void forget_remembered(const std::filesystem::path& data_dir) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  m.by_dir.erase(data_dir.string());
}

namespace platform {

void set_runner(Runner r) {
  auto& s = runner_slot();
  std::lock_guard lk(s.mu);
  s.runner = std::move(r);
}

// A copy, so the lock is not held while a child program runs.
Runner runner() {
  auto& s = runner_slot();
  std::lock_guard lk(s.mu);
  return s.runner;
}

Result<std::string> gsettings(const std::vector<std::string>& args) {
  const Runner rn = runner();
  std::vector<std::string> argv{rn.program};
  argv.insert(argv.end(), args.begin(), args.end());
  // A hung gsettings (a wedged D-Bus session) must not hold the VPN lock for ever.
  auto r = proc::run(argv, {.timeout = rn.limit, .stdin_data = std::string()});
  if (!r) return failf("gsettings spawn failed (not GNOME?): {}", r.error().message);
  // Tested before success so that a stopped call gets its own message instead of the general
  // failure text.
  if (r->timed_out)
    return failf("gsettings {} did not answer within {} ms and was stopped", debug_list(args), rn.limit.count());
  if (!r->success()) return failf("gsettings {} failed: {}", debug_list(args), trimmed(r->err));
  return trimmed(r->out);
}

Status set_all(std::uint16_t port) {
  const std::string p = std::to_string(port);
  const std::string values[6] = {"127.0.0.1", p, "127.0.0.1", p, "127.0.0.1", p};
  return write_values(values, "manual");
}

// The port is just recorded and does not affect what is read. One failing read ends the call, so
// no partial snapshot is returned.
Result<SystemProxySnapshot> snapshot_current(std::uint16_t port) {
  GnomeProxySnapshot g;
  g.mode = TRY(gsettings({"get", kMode.schema, kMode.key}));
  std::string* fields[6] = {&g.http_host, &g.http_port, &g.https_host, &g.https_port, &g.socks_host, &g.socks_port};
  for (std::size_t i = 0; i < 6; ++i) *fields[i] = TRY(gsettings({"get", kHosts[i].schema, kHosts[i].key}));
  return SystemProxySnapshot{"linux-gnome", port, std::move(g)};
}

// Looks at the http pair alone. Mode and host are searched for inside the printed text because of
// its quotes; a port is printed bare, so it must match exactly.
Result<bool> check_applied(std::uint16_t port) {
  auto mode = TRY(gsettings({"get", "org.gnome.system.proxy", "mode"}));
  auto host = TRY(gsettings({"get", "org.gnome.system.proxy.http", "host"}));
  auto p = TRY(gsettings({"get", "org.gnome.system.proxy.http", "port"}));
  return mode.find("manual") != std::string::npos && host.find("127.0.0.1") != std::string::npos &&
         p == std::to_string(port);
}

Status restore_from(const SystemProxySnapshot& snapshot) {
  if (!snapshot.gnome) return fail("marker has no gnome snapshot");
  const auto& g = *snapshot.gnome;
  const std::string values[6] = {g.http_host, g.http_port, g.https_host, g.https_port, g.socks_host, g.socks_port};
  return write_values(values, g.mode);
}

}  // namespace platform

// Whichever branch runs, a marker with restorable values is on disk before set_all changes the
// first setting. If set_all then fails halfway, the marker stays and restore can undo the part
// that was written.
Status apply(const std::filesystem::path& data_dir, std::uint16_t port) {
  if (marker_exists(data_dir)) {
    LOG_INFO("[VPN] system proxy re-apply port:{} (marker present)", port);
    if (auto snap = read_marker(data_dir); snap && snap->gnome) {
      // Also covers a takeover begun by an earlier process: its saved values are now in memory
      // should the marker be damaged later.
      remember(data_dir, *snap);
      // Just the port changes; the gnome values stay those from before the takeover.
      snap->applied_port = port;
      TRY(write_marker(data_dir, *snap));
    } else if (auto mem = remembered(data_dir)) {
      // The marker was damaged while we held the settings: put the saved values back on disk.
      LOG_WARN("[VPN] system-proxy marker unparsable \u2014 rewriting it from the snapshot taken at takeover");
      mem->applied_port = port;
      TRY(write_marker(data_dir, *mem));
    } else {
      // Nothing can give the user's values back from this marker: keep it aside for a look and
      // save the settings as they stand before taking them over.
      TRY(set_marker_aside(data_dir));
      auto current = TRY(platform::snapshot_current(port));
      if (looks_like_our_takeover(*current.gnome)) {
        // An earlier takeover whose saved values are lost: stopping ends at no proxy rather
        // than at a loopback proxy nobody serves.
        LOG_WARN("[VPN] system-proxy settings already point at 127.0.0.1 \u2014 the stop will set mode none");
        // In quotes like a value read from gsettings. The loopback hosts stay in the snapshot, but
        // mode none does not use them.
        current.gnome->mode = "'none'";
      }
      TRY(write_marker(data_dir, current));
      remember(data_dir, current);
    }
    return platform::set_all(port);
  }
  if (auto mem = remembered(data_dir)) {
    // The marker vanished while the settings were ours: the current values are our own, so the
    // marker comes back from the first snapshot instead.
    LOG_WARN("[VPN] system-proxy marker missing \u2014 rewriting it from the snapshot taken at takeover");
    mem->applied_port = port;
    TRY(write_marker(data_dir, *mem));
  } else {
    auto snap = TRY(platform::snapshot_current(port));
    // Written before it is remembered, so a failed write leaves no memory of a takeover that did
    // not happen.
    TRY(write_marker(data_dir, snap));
    remember(data_dir, snap);
  }
  LOG_INFO("[VPN] system proxy apply port:{}", port);
  return platform::set_all(port);
}

bool is_applied(const std::filesystem::path& data_dir, std::uint16_t port) {
  if (!marker_exists(data_dir)) return false;
  auto r = platform::check_applied(port);
  return r ? *r : true;
}

Status restore(const std::filesystem::path& data_dir) {
  const bool present = marker_exists(data_dir);
  auto mem = remembered(data_dir);
  if (!present && !mem) return ok();
  LOG_INFO("[VPN] system proxy restore");
  std::optional<SystemProxySnapshot> snap = present ? read_marker(data_dir) : std::nullopt;
  // A marker that parses but has no gnome values also yields to memory. Without memory it goes on
  // to restore_from, which refuses it with its own message.
  if (!snap || !snap->gnome) {
    if (mem) {
      snap = mem;
    } else if (!snap) {
      // Nothing readable to give back: say so, and keep the file for a build that can read it.
      return fail("system proxy marker is unreadable; the desktop proxy settings were not restored");
    }
  }
  // A failure returns here, before the marker and the memory are cleared, so the restore can be
  // tried again.
  TRY(platform::restore_from(*snap));
  delete_marker(data_dir);
  forget_remembered(data_dir);
  return ok();
}

void restore_if_marker_present(const std::filesystem::path& data_dir) {
  // Without a marker this returns before any gsettings process is started.
  if (!marker_exists(data_dir)) return;
  LOG_WARN("[VPN] stale system-proxy marker found at startup \u2014 restoring prior settings");
  if (auto r = restore(data_dir); !r)
    LOG_ERROR("[VPN] startup system-proxy restore failed error:{}", r.error().message);
}

}  // namespace kt::system_proxy
