/*
 * Keeps a table of SFTP sessions by id and runs directory and file operations on them. A session
 * enters the table through store(), either over a connection dialled for it or over a channel on a
 * live terminal connection; connect_if_needed chooses between the two. An operation takes its own
 * share of the session under table_mu_ and talks to the server with the lock released, so a slow
 * server doesn't hold up the table, and a disconnect meanwhile doesn't destroy the client under
 * it. Limits and transfer flags have locks of their own, and no two of the locks are held
 * together.
 */
#include "app/services/sftp/sftp_service.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "kt/os_error.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool is_timeout(const Error& e) { return e.code == "TIMEOUT"; }

// How an SFTP connection words a failed dial.
constexpr DialTexts kSftpDialTexts{
    .proxy = "SFTP SOCKS5 dial via {proxy} to {host}:{port} failed: {detail}",
    .handshake_via = "SFTP SSH handshake (via {proxy}) to {host}:{port} failed: {detail}",
    .handshake_direct = "SFTP TCP/SSH connect failed: {detail}",
    .key_file = "SFTP failed to read key file {detail}",
    .key_parse = "SFTP failed to parse private key: {detail}",
    .key_auth_error = "SFTP key auth error: {detail}",
    .key_refused = "SFTP key auth failed: {detail}",
    .password_auth_error = "SFTP password auth error: {detail}",
    .password_refused = "SFTP password auth failed: {detail}",
    .no_credentials = sftp_text::kNoCredentials,
};

// Reads a whole directory: open, read to the end, close. "." and ".." are dropped.
sftp::Res<std::vector<sftp::NameEntry>> read_dir(sftp::Client& c, const std::string& path) {
  auto handle = c.opendir(path);
  if (!handle) return std::unexpected(handle.error());
  std::vector<sftp::NameEntry> all;
  for (;;) {
    auto batch = c.readdir(*handle);
    // The handle is still open on the server, so a close is sent, but its answer isn't awaited:
    // the caller gets the read's error at once. Entries gathered so far are discarded.
    if (!batch) {
      (void)c.send(sftp::kClose, [&] {
        std::string p;
        sftp::put_str(p, *handle);
        return p;
      }());
      return std::unexpected(batch.error());
    }
    if (!*batch) break;
    for (auto& e : **batch) {
      if (e.filename == "." || e.filename == "..") continue;
      all.push_back(std::move(e));
    }
  }
  if (auto closed = c.close(*handle); !closed) return std::unexpected(closed.error());
  return all;
}

}  // namespace

// ---- pure helpers ------------------------------------------------------------------------------

FileEntry FileEntry::from(const sftp::NameEntry& e) {
  FileEntry f;
  f.filename = e.filename;
  f.attrs = e.attrs;
  // The top four bits of the mode hold the file type: a directory with rights 0755 has mode
  // 0x41ED, and 0x41ED & 0xF000 is 0x4000. Without permissions the type is 0 and the three flags
  // stay false.
  std::uint32_t type = e.attrs.permissions.value_or(0) & 0xF000u;
  f.is_directory = type == 0x4000u;
  f.is_file = type == 0x8000u;
  f.is_symlink = type == 0xA000u;
  return f;
}

nlohmann::ordered_json FileEntry::to_json() const {
  // "longname" repeats the filename rather than the server's long listing line, and attributes the
  // server left out appear as 0, so a reader can't tell them from real zeros.
  return {{"filename", filename},
          {"longname", filename},
          {"attrs",
           {{"size", attrs.size.value_or(0)},
            {"uid", attrs.uid.value_or(0)},
            {"gid", attrs.gid.value_or(0)},
            {"mode", attrs.permissions.value_or(0)},
            {"atime", std::uint64_t{attrs.atime.value_or(0)}},
            {"mtime", std::uint64_t{attrs.mtime.value_or(0)}}}},
          {"isDirectory", is_directory},
          {"isFile", is_file},
          {"isSymlink", is_symlink}};
}

void sort_listing(std::vector<FileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.filename < b.filename;  // std::string compares as unsigned bytes
  });
}

// Accepts a letter and a colon, with at most one backslash after them: "c:" and "C:\" both give
// "C:\", while "C:/" and "C:temp" give nothing.
std::optional<std::string> windows_drive_root(std::string_view name) {
  std::string_view s = utf8::trim(name);
  if (s.size() < 2) return std::nullopt;
  char letter = s[0];
  bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!ascii_letter || s[1] != ':') return std::nullopt;
  std::string_view rest = s.substr(2);
  if (!rest.empty() && rest != "\\") return std::nullopt;
  char upper = letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter;
  return std::string{upper, ':', '\\'};
}

// Expands "~" and "~/..." alone; a form such as "~name/x" comes back unchanged, as does the path
// when neither variable is set.
std::string expand_local_path(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return path;
  std::size_t i = path.find_first_not_of('~');
  std::string rest = i == std::string::npos ? std::string() : path.substr(i);
  // The leading slashes must go: joining an absolute path with fs::path's operator/ would replace
  // the home directory. "~/docs" becomes "/docs" and then "docs"; "~" and "~//" end up empty and
  // give the home itself.
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
  if (rest.empty()) return home;
  return (fs::path(home) / rest).string();
}

// ---- service -----------------------------------------------------------------------------------

SftpService::SftpService() = default;
SftpService::~SftpService() = default;

SftpService& SftpService::with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  known_hosts_ = std::move(known_hosts);
  return *this;
}

void SftpService::set_limits(const SftpLimits& limits) {
  std::lock_guard lk(limits_mu_);
  limits_ = limits;
}

SftpLimits SftpService::limits() const {
  std::lock_guard lk(limits_mu_);
  return limits_;
}

sftp::Client::Options SftpService::client_options(const std::string& sftp_id) const {
  return sftp::Client::Options{limits().request, sftp_id};
}

Result<SftpService::Session> SftpService::session(const std::string& sftp_id) const {
  std::lock_guard lk(table_mu_);
  auto it = table_.find(sftp_id);
  if (it == table_.end()) return failf("SFTP session {} not found", sftp_id);
  return it->second.session;
}

bool SftpService::contains(const std::string& sftp_id) const {
  std::lock_guard lk(table_mu_);
  return table_.contains(sftp_id);
}

// Replaces an entry of the same id. The old one is moved out under the lock and destroyed after
// it, so closing its channel can't block lookups of other sessions.
void SftpService::store(const std::string& sftp_id, Connection c) {
  std::optional<Connection> replaced;
  {
    std::lock_guard lk(table_mu_);
    auto [it, inserted] = table_.try_emplace(sftp_id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(c);
  }
  // Dropped outside the lock: its channel (and own connection) close when unused.
}

Status SftpService::connect_with_params(const std::string& sftp_id, const SshConnectParams& params) {
  // The id and parameters are captured by copy because the work may still be running when the time
  // limit returns control to the caller. `this` is captured as a pointer, so the service has to
  // outlive that work.
  auto r = with_timeout<bool>(limits().dial, [this, sftp_id, params](std::stop_token stop) -> Result<bool> {
    TRY(connect_inner(sftp_id, params, stop));
    return true;
  });
  if (!r) return fail(is_timeout(r.error()) ? std::string(sftp_text::kConnectTimedOut) : r.error().message);
  return ok();
}

Status SftpService::connect_inner(const std::string& id, const SshConnectParams& p, std::stop_token stop) {
  LOG_INFO("[SFTP] [{}] connecting host:{}:{} user:{} via:{}", id, p.host, p.port, p.username,
           p.socks5_proxy.value_or("direct"));
  auto dialled = TRY(dial_checked(id, p, known_hosts_.get(), DialLimits::within(limits().dial, stop), kSftpDialTexts));

  SshConnection::Options opts;
  opts.log_id = id;
  // A connection of its own: dropping the record ends it as an SSH client does, with a goodbye.
  auto client = std::make_shared<SshClient>(SshConnection::start(std::move(dialled), opts), true);
  // The client handle is passed as keep_alive too, so an operation that still holds the session
  // keeps the connection up after its table entry is gone.
  auto session = sftp::Client::open_channel(*client, limits().dial, client_options(id), client);
  if (!session) return failf("SFTP channel_open_session failed: {}", session.error().message);
  // This just queues the request. A refusal by the server shows up in init(), whose version
  // exchange must therefore come second and succeed before the session is stored.
  if (auto r = (*session)->request_subsystem(); !r)
    return failf("SFTP request_subsystem failed: {}", r.error().message);
  if (auto r = (*session)->init(); !r) return failf("SftpSession::new failed: {}", r.error().message);
  LOG_INFO("[SFTP] [{}] connected", id);
  // An abandoned dial (its time ran out) must not store what it made.
  if (stop.stop_requested()) return fail(sftp_text::kConnectTimedOut);
  store(id, Connection{std::move(*session), std::move(client)});
  return ok();
}

// Opens an SFTP channel on the terminal's connection. channel_error is filled when there is no
// live client or the channel can't be opened, and left alone when the subsystem or version
// exchange fails; connect_if_needed relies on this difference to decide whether to dial.
Status SftpService::adopt_live_session(SshService& ssh, const std::string& id, std::string* channel_error) {
  auto client = ssh.live_client(id);
  if (!client) {
    if (channel_error) *channel_error = client.error().message;
    return fail(client.error());
  }
  // Only the connection is kept by the session, never the terminal's client handle.
  auto opened = sftp::Client::open_channel(**client, ssh.limits().channel_open, client_options(id));
  // Released before the subsystem exchange, which may take as long as the adopt limit, so that
  // this call doesn't prolong the terminal's client handle meanwhile.
  client->reset();
  if (!opened) {
    std::string text = opened.error().message == kDialTimedOut
                           ? std::string("channel_open_session timed out")
                           : fmt::format("channel_open_session failed: {}", opened.error().message);
    if (channel_error) *channel_error = text;
    return fail(text);
  }
  auto session = std::move(*opened);
  auto r = with_timeout<bool>(limits().adopt, [session](std::stop_token) -> Result<bool> {
    if (auto s = session->request_subsystem(); !s) return failf("SFTP request_subsystem failed: {}", s.error().message);
    if (auto s = session->init(); !s) return failf("SftpSession::new failed: {}", s.error().message);
    return true;
  });
  if (!r) return fail(is_timeout(r.error()) ? std::string(sftp_text::kSubsystemTimedOut) : r.error().message);
  LOG_INFO("[SFTP] [{}] connected (multiplexed over terminal connection)", id);
  // No client handle is stored: dropping this record gives up the SFTP channel's share and leaves
  // the terminal's client alone.
  store(id, Connection{std::move(session), nullptr});
  return ok();
}

// Ends with a session stored under the id, or an error. An existing entry is probed with home();
// when that fails for whatever reason, a timeout or a server status, the entry is dropped and a
// new session made, first over the live SSH connection, then by a dial with the parameters the SSH
// service holds.
Result<std::string> SftpService::connect_if_needed(SshService& ssh, const std::string& id) {
  if (contains(id)) {
    const auto probe_limit = limits().probe;
    auto probe = with_timeout<std::string>(probe_limit, [this, id](std::stop_token) { return home(id); });
    if (probe) {
      LOG_INFO("[SFTP] [{}] sftp_connect_if_needed reuse", id);
      return id;
    }
    if (is_timeout(probe.error())) {
      LOG_INFO("[SFTP] [{}] sftp_connect_if_needed probe timed_out_secs:{}", id,
               std::chrono::duration_cast<std::chrono::seconds>(probe_limit).count());
    } else {
      LOG_INFO("[SFTP] [{}] sftp_connect_if_needed probe failed error:{}", id, probe.error().message);
    }
    LOG_INFO("[SFTP] [{}] sftp_connect_if_needed stale entry, reconnecting", id);
    disconnect(id);
  }
  std::string channel_error;
  if (auto adopted = adopt_live_session(ssh, id, &channel_error); adopted) {
    LOG_INFO("[SFTP] [{}] sftp_connect_if_needed ok (multiplexed)", id);
    // An empty channel_error here means the channel opened but SFTP didn't start on it. That is
    // reported as it is, with no fresh dial.
    return id;
  } else if (channel_error.empty()) {
    LOG_WARN("[SFTP] [{}] sftp_connect_if_needed multiplex failed error:{}", id, adopted.error().message);
    return fail(adopted.error());
  }
  LOG_INFO("[SFTP] [{}] no live SSH session to multiplex ({}), dialing fresh", id, channel_error);
  auto params = ssh.get_connect_params(id);
  if (!params) return fail(sftp_text::kSessionNotFound);
  if (auto r = connect_with_params(id, *params); !r) {
    LOG_WARN("[SFTP] [{}] sftp_connect_if_needed failed error:{}", id, r.error().message);
    return fail(r.error());
  }
  LOG_INFO("[SFTP] [{}] sftp_connect_if_needed ok", id);
  return id;
}

// An unknown id is no error. The entry is destroyed after the lock is released; operations under
// way hold their own shares, so the channel closes when the last of them ends.
void SftpService::disconnect(const std::string& sftp_id) {
  std::optional<Connection> removed;
  {
    std::lock_guard lk(table_mu_);
    if (auto it = table_.find(sftp_id); it != table_.end()) {
      removed = std::move(it->second);
      table_.erase(it);
    }
  }
  removed.reset();
  LOG_INFO("[SFTP] [{}] disconnected", sftp_id);
}

// Transfer flags are raised before the sessions leave the table. The sessions are swapped into a
// local map and released on return, outside the lock; the result counts them, not the transfers.
std::size_t SftpService::disconnect_all() {
  {
    std::lock_guard lk(transfers_mu_);
    for (auto& [id, flag] : transfers_) flag->store(true);
  }
  std::map<std::string, Connection, std::less<>> all;
  {
    std::lock_guard lk(table_mu_);
    all.swap(table_);
  }
  for (const auto& [id, c] : all) LOG_INFO("[SFTP] [{}] disconnected by disconnect_all", id);
  return all.size();
}

// ---- file operations ---------------------------------------------------------------------------

Result<std::vector<FileEntry>> SftpService::list(const std::string& sftp_id, const std::string& path) {
  auto s = TRY(session(sftp_id));
  auto names = read_dir(*s, path);
  if (!names) return failf("List failed: {}", names.error().text);
  std::vector<FileEntry> out;
  out.reserve(names->size());
  for (const auto& n : *names) out.push_back(FileEntry::from(n));
  sort_listing(out);
  return out;
}

Status SftpService::mkdir(const std::string& sftp_id, const std::string& path) {
  auto s = TRY(session(sftp_id));
  if (auto r = s->mkdir(path); !r) return failf("mkdir failed: {}", r.error().text);
  return ok();
}

// Tries the path as a file, then as a directory, without asking its type first. When both fail,
// the text carries the rmdir error and the first one is dropped.
Status SftpService::remove(const std::string& sftp_id, const std::string& path) {
  auto s = TRY(session(sftp_id));
  if (s->remove(path)) return ok();
  if (auto r = s->rmdir(path); !r) return failf("Delete failed: {}", r.error().text);
  return ok();
}

Status SftpService::rename(const std::string& sftp_id, const std::string& old_path, const std::string& new_path) {
  auto s = TRY(session(sftp_id));
  if (auto r = s->rename(old_path, new_path); !r) return failf("Rename failed: {}", r.error().text);
  return ok();
}

// Resolves "." on the server, which names the session's starting directory. It needs a full round
// trip, which is why connect_if_needed uses it as its probe.
Result<std::string> SftpService::home(const std::string& sftp_id) {
  auto s = TRY(session(sftp_id));
  auto r = s->realpath(".");
  if (!r) return failf("realpath failed: {}", r.error().text);
  return *r;
}

// Looks for drive names in the listing of "/" and, when there are none, tries to list the root of
// each letter from A to Z. A failed or late listing isn't an error but leads to the probes too; a
// server without drives gives an empty list.
Result<std::vector<std::string>> SftpService::drives(const std::string& sftp_id) {
  auto s = TRY(session(sftp_id));
  const SftpLimits lim = limits();
  std::vector<std::string> roots;
  auto listed = with_timeout<std::vector<sftp::NameEntry>>(
      lim.drives_root, [s](std::stop_token) -> Result<std::vector<sftp::NameEntry>> {
        auto r = read_dir(*s, "/");
        if (!r) return fail(r.error().text);
        return std::move(*r);
      });
  if (listed) {
    for (const auto& e : *listed) {
      if (auto root = windows_drive_root(e.filename)) roots.push_back(*root);
    }
  }
  if (roots.empty()) {
    // Every letter at once on the same session, waited for together.
    std::vector<std::future<bool>> probes;
    std::vector<std::string> letters;
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string root{c, ':', '\\'};
      letters.push_back(root);
      probes.push_back(executor().submit([s, root] { return read_dir(*s, root).has_value(); }));
    }
    // One deadline for the whole group, so the wait is at most drives_probe rather than 26 times
    // that. Once it has passed, the loop still collects probes that are ready and skips the
    // others.
    auto deadline = SteadyClock::now() + lim.drives_probe;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (probes[i].wait_until(deadline) != std::future_status::ready) continue;
      try {
        if (probes[i].get()) roots.push_back(letters[i]);
      } catch (const ExecutorStopped&) {
        // dropped unrun by the exit's drain: not a drive
      }
    }
  }
  // Sorting brings equal roots together, as unique needs: entries "C:" and "c:" in the listing
  // both became "C:\".
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  LOG_INFO("[SFTP] [{}] drives count:{}", sftp_id, roots.size());
  return roots;
}

}  // namespace kt
