/*
 * Keeps a table of SFTP sessions by id and runs directory listings, file operations, uploads and
 * downloads over them. A session comes from a dial of its own or from a channel on a live terminal
 * connection, and store() puts either kind in the table. An operation copies its session out under
 * the table lock and then talks to the server without that lock, so a slow server does not block
 * the table. Transfers keep a queue of requests in flight, settle them oldest first, and watch an
 * atomic flag that cancel_transfer() and disconnect_all() set. The table, the limits and the
 * transfer flags each have their own mutex.
 */
#include "app/services/sftp_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>

#include "app/core/event_sink.hpp"
#include "app/services/known_hosts_service.hpp"
#include "app/services/ssh_service.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Bytes of requests in flight per transfer: enough to keep the line busy, bounded in memory.
constexpr std::size_t kUploadWindow = 8u * 1024 * 1024;
// Counts requests, not bytes: a read asks for at most kChunk, so a download has at most 32 *
// kChunk bytes outstanding.
constexpr std::size_t kDownloadRequests = 32;

// with_timeout reports an expired wait under this code; callers test it to swap in their own
// message or to log a timeout apart from other failures.
bool is_timeout(const Error& e) { return e.code == "TIMEOUT"; }

// Code points of Unicode White_Space at the end or start of a UTF-8 text: their byte length.
std::size_t white_space_at(std::string_view s, bool from_end) {
  static constexpr std::string_view kMulti[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                                "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // front() and back() need a non-empty view, and the 0 also ends the loops in trim_unicode once
  // everything has been trimmed.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(from_end ? s.back() : s.front());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Multi-byte characters are matched as whole sequences; cutting a single byte would leave broken
  // UTF-8 behind.
  for (auto m : kMulti) {
    if (from_end ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  // U+2000..U+200A
  if (s.size() >= 3) {
    std::string_view t = from_end ? s.substr(s.size() - 3) : s.substr(0, 3);
    // This range differs only in its third byte, 0x80 to 0x8a, so a comparison covers its eleven
    // code points. The casts matter: where char is signed these bytes are negative and would fail
    // the lower bound.
    if (t[0] == '\xe2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a) {
      return 3;
    }
  }
  return 0;
}

// Cuts one character at a time from the front, then from the back, until white_space_at returns 0.
// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// Turns the stage at which a dial failed into the text shown to the user. The Proxy stage reads
// socks5_proxy without a test, so it may only be reported for a dial that had a proxy; Handshake
// can happen either way and picks its wording by it.
std::string dial_error(const SshConnectParams& p, const DialFailure& f) {
  switch (f.stage) {
    case DialStage::Proxy:
      return fmt::format("SFTP SOCKS5 dial via {} to {}:{} failed: {}", *p.socks5_proxy, p.host, p.port, f.detail);
    case DialStage::Handshake:
      if (p.socks5_proxy) {
        return fmt::format("SFTP SSH handshake (via {}) to {}:{} failed: {}", *p.socks5_proxy, p.host, p.port, f.detail);
      }
      return fmt::format("SFTP TCP/SSH connect failed: {}", f.detail);
    case DialStage::KeyFile: return fmt::format("SFTP failed to read key file {}", f.detail);
    case DialStage::KeyParse: return fmt::format("SFTP failed to parse private key: {}", f.detail);
    case DialStage::KeyAuthError: return fmt::format("SFTP key auth error: {}", f.detail);
    case DialStage::KeyRefused: return fmt::format("SFTP key auth failed: {}", f.detail);
    case DialStage::PasswordAuthError: return fmt::format("SFTP password auth error: {}", f.detail);
    case DialStage::PasswordRefused: return fmt::format("SFTP password auth failed: {}", f.detail);
    case DialStage::NoCredentials: return sftp_text::kNoCredentials;
    case DialStage::Other: return f.detail;
  }
  // Reached only by a value outside the listed stages; it keeps every path returning a text.
  return f.detail;
}

void emit_progress(EventSink& events, const std::string& task_id, const char* op, std::uint64_t transferred,
                   std::uint64_t total) {
  events.emit(sftp_text::kProgressEvent,
              {{"taskId", task_id}, {"operation", op}, {"transferred", transferred}, {"total", total}});
}

// Emits at most once per interval, plus whatever the caller forces.
class ProgressGate {
 public:
  // last_ starts one interval in the past, so a maybe() that comes first passes the gate at once.
  // The sink is held by reference and must outlive the gate.
  ProgressGate(EventSink& events, std::string task_id, const char* op, std::chrono::milliseconds interval)
      : events_(events), task_id_(std::move(task_id)), op_(op), interval_(interval), last_(SteadyClock::now() - interval) {}
  void emit(std::uint64_t transferred, std::uint64_t total) {
    emit_progress(events_, task_id_, op_, transferred, total);
    last_ = SteadyClock::now();
  }
  // Every emission, forced or not, restarts the interval through emit().
  void maybe(std::uint64_t transferred, std::uint64_t total, bool force = false) {
    if (force || SteadyClock::now() - last_ >= interval_) emit(transferred, total);
  }

 private:
  EventSink& events_;
  std::string task_id_;
  const char* op_;
  std::chrono::milliseconds interval_;
  SteadyClock::time_point last_;
};

std::string sys_error(int err) { return os_error_text(err); }

// Reads a whole directory: open, read to the end, close. "." and ".." are dropped.
sftp::Res<std::vector<sftp::NameEntry>> read_dir(sftp::Client& c, const std::string& path) {
  // Lets the first error win: a failed open returns at once, and a failed read gives the handle
  // back without waiting, so the caller sees the read's error rather than the close's.
  auto handle = c.opendir(path);
  if (!handle) return std::unexpected(handle.error());
  std::vector<sftp::NameEntry> all;
  for (;;) {
    auto batch = c.readdir(*handle);
    if (!batch) {
      (void)c.send(sftp::kClose, [&] {
        std::string p;
        sftp::put_str(p, *handle);
        return p;
      }());
      return std::unexpected(batch.error());
    }
    // A successful reply without a batch marks the end of the directory; an empty batch would just
    // lead to the next read.
    if (!*batch) break;
    for (auto& e : **batch) {
      if (e.filename == "." || e.filename == "..") continue;
      all.push_back(std::move(e));
    }
  }
  // A failed close fails the whole listing, even though all entries have been read by then.
  if (auto closed = c.close(*handle); !closed) return std::unexpected(closed.error());
  return all;
}

// Releases a remote handle without waiting for the answer.
void release_handle(sftp::Client& c, const std::string& handle) {
  std::string p;
  sftp::put_str(p, handle);
  (void)c.send(sftp::kClose, std::move(p));
}

// Builds a hidden name in the target's own directory, so the later rename stays on one file system
// and replaces the target in one step. For "/d/a.txt" it gives "/d/.a.txt.part" and six random
// characters. The name is not checked here; the caller opens it with O_EXCL and tries another on a
// clash.
std::string temp_name_for(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  // The "- 1" leaves out the array's terminating NUL, which would otherwise cut the file name
  // short.
  for (int i = 0; i < 6; ++i) suffix.push_back(kAlnum[rng() % (sizeof kAlnum - 1)]);
  return (target.parent_path() / ("." + target.filename().string() + ".part" + suffix)).string();
}

}  // namespace

// ---- pure helpers ------------------------------------------------------------------------------

FileEntry FileEntry::from(const sftp::NameEntry& e) {
  FileEntry f;
  f.filename = e.filename;
  f.attrs = e.attrs;
  // The top four of the sixteen mode bits hold the file type: 0x81A4 (a regular file, 0644) masks
  // to 0x8000. Without permissions from the server the type is 0 and all three flags stay false,
  // as they do for sockets and devices.
  std::uint32_t type = e.attrs.permissions.value_or(0) & 0xF000u;
  f.is_directory = type == 0x4000u;
  f.is_file = type == 0x8000u;
  f.is_symlink = type == 0xA000u;
  return f;
}

// Attributes the server left out are written as 0, so a reader of the JSON can't tell a missing
// size from an empty file. "longname" repeats the plain name.
nlohmann::json FileEntry::to_json() const {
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
    // Directories sort before everything else; inside each group the order is by bytes, so "Z"
    // comes before "a".
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.filename < b.filename;  // std::string compares as unsigned bytes
  });
}

// Accepts a bare drive name and nothing longer: " c: " and "C:\" both give a root with a capital
// letter and a trailing backslash, while "C:\Users", "C:/" and "CD:" give nothing.
std::optional<std::string> windows_drive_root(std::string_view name) {
  std::string_view s = trim_unicode(name);
  if (s.size() < 2) return std::nullopt;
  char letter = s[0];
  bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!ascii_letter || s[1] != ':') return std::nullopt;
  std::string_view rest = s.substr(2);
  if (!rest.empty() && rest != "\\") return std::nullopt;
  char upper = letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter;
  return std::string{upper, ':', '\\'};
}

// Expands only "~" and "~/..."; a name such as "~bob/x" comes back unchanged, as does any path
// when neither HOME nor USERPROFILE is set.
std::string expand_local_path(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return path;
  std::size_t i = path.find_first_not_of('~');
  std::string rest = i == std::string::npos ? std::string() : path.substr(i);
  // Leading slashes must go, because joining fs::path with an absolute path throws the left side
  // away. "~//docs" leaves "//docs" here, becomes "docs" and ends up under the home directory.
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
  if (rest.empty()) return home;
  return (fs::path(home) / rest).string();
}

// ---- service -----------------------------------------------------------------------------------

SftpService::SftpService() = default;
SftpService::~SftpService() = default;

SftpService& SftpService::with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  // Set without a lock while connect_inner reads it from other threads, so it belongs to the setup
  // before the first connect.
  known_hosts_ = std::move(known_hosts);
  return *this;
}

void SftpService::set_limits(const SftpLimits& limits) {
  std::lock_guard lk(limits_mu_);
  limits_ = limits;
}

SftpLimits SftpService::limits() const {
  std::lock_guard lk(limits_mu_);
  // Hands out a copy, so a caller works on one consistent set; a change by set_limits() is seen at
  // the next call.
  return limits_;
}

sftp::Client::Options SftpService::client_options(const std::string& sftp_id) const {
  return sftp::Client::Options{limits().request, sftp_id};
}

Result<SftpService::Session> SftpService::session(const std::string& sftp_id) const {
  std::lock_guard lk(table_mu_);
  auto it = table_.find(sftp_id);
  if (it == table_.end()) return failf("SFTP session {} not found", sftp_id);
  // Copied under the lock. The caller's copy keeps working on the session even if the entry is
  // replaced or removed meanwhile, which is why disconnect_all() also has to signal the transfers.
  return it->second.session;
}

bool SftpService::contains(const std::string& sftp_id) const {
  std::lock_guard lk(table_mu_);
  return table_.contains(sftp_id);
}

void SftpService::store(const std::string& sftp_id, Connection c) {
  std::optional<Connection> replaced;
  {
    std::lock_guard lk(table_mu_);
    // try_emplace leaves an existing entry as it is, so the old connection can be moved out before
    // the new one takes its place.
    auto [it, inserted] = table_.try_emplace(sftp_id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(c);
  }
  // Dropped outside the lock: its channel (and own connection) close when unused.
}

Status SftpService::connect_with_params(const std::string& sftp_id, const SshConnectParams& params) {
  // The id and parameters are captured by value because the work can run on after the wait has
  // given up. It also uses this service, which must therefore outlive it.
  auto r = with_timeout<bool>(limits().dial, [this, sftp_id, params](std::stop_token stop) -> Result<bool> {
    TRY(connect_inner(sftp_id, params, stop));
    return true;
  });
  // The error is rebuilt from its message alone, so callers of this method no longer see the
  // TIMEOUT code.
  if (!r) return fail(is_timeout(r.error()) ? std::string(sftp_text::kConnectTimedOut) : r.error().message);
  return ok();
}

Status SftpService::connect_inner(const std::string& id, const SshConnectParams& p, std::stop_token stop) {
  LOG_INFO("[SFTP] [{}] connecting host:{}:{} user:{} via:{}", id, p.host, p.port, p.username,
           p.socks5_proxy.value_or("direct"));
  // No known-hosts store means no dial: without it there would be nothing to check the server's
  // key against.
  if (!known_hosts_) return fail(ssh_text::kKnownHostsUnavailable);
  auto verifier = TRY(known_hosts_->verifier(p.host, p.port, p.socks5_proxy.has_value(), p.host_key_identity));
  // A value the vault could not open must not reach the server as if it were the secret.
  for (const auto* secret : {&p.password, &p.private_key_pem, &p.passphrase}) {
    // Runs before the dial, so a sealed value stops the connect before any traffic to the host.
    if (*secret && is_sealed_vault_value(**secret)) return fail(ssh_text::kSealedCredential);
  }
  auto dialled = dial_authenticated(id, p, verifier, DialLimits::within(limits().dial, stop));
  if (!dialled) return fail(dial_error(p, dialled.error()));

  SshConnection::Options opts;
  opts.log_id = id;
  // This connection belongs to the session, so the client is stored beside it in the table; an
  // adopted session stores a null one instead.
  auto client = std::make_shared<SshClient>(SshConnection::start(std::move(*dialled), opts));
  auto session = sftp::Client::open_channel(*client, limits().dial, client_options(id), client);
  if (!session) return failf("SFTP channel_open_session failed: {}", session.error().message);
  if (auto r = (*session)->request_subsystem(); !r) return failf("SFTP request_subsystem failed: {}", r.error().message);
  if (auto r = (*session)->init(); !r) return failf("SftpSession::new failed: {}", r.error().message);
  LOG_INFO("[SFTP] [{}] connected", id);
  // An abandoned dial (its time ran out) must not store what it made.
  if (stop.stop_requested()) return fail(sftp_text::kConnectTimedOut);
  store(id, Connection{std::move(*session), std::move(client)});
  return ok();
}

// Opens an SFTP channel on the terminal's connection. channel_error, which may be null, is filled
// only when there is no live client or the channel does not open. A failure after that leaves it
// untouched, and connect_if_needed() relies on the difference to decide whether a fresh dial makes
// sense.
Status SftpService::adopt_live_session(SshService& ssh, const std::string& id, std::string* channel_error) {
  auto client = ssh.live_client(id);
  if (!client) {
    if (channel_error) *channel_error = client.error().message;
    return fail(client.error());
  }
  // Only the connection is kept by the session, never the terminal's client handle.
  auto opened = sftp::Client::open_channel(**client, ssh.limits().channel_open, client_options(id));
  client->reset();
  if (!opened) {
    std::string text = opened.error().message == kDialTimedOut
                           ? std::string("channel_open_session timed out")
                           : fmt::format("channel_open_session failed: {}", opened.error().message);
    if (channel_error) *channel_error = text;
    return fail(text);
  }
  auto session = std::move(*opened);
  // The lambda holds its own copy of the session, so a subsystem request still running after the
  // timeout does not lose it. Nothing is stored until both steps have succeeded.
  auto r = with_timeout<bool>(limits().adopt, [session](std::stop_token) -> Result<bool> {
    if (auto s = session->request_subsystem(); !s) return failf("SFTP request_subsystem failed: {}", s.error().message);
    if (auto s = session->init(); !s) return failf("SftpSession::new failed: {}", s.error().message);
    return true;
  });
  if (!r) return fail(is_timeout(r.error()) ? std::string(sftp_text::kSubsystemTimedOut) : r.error().message);
  LOG_INFO("[SFTP] [{}] connected (multiplexed over terminal connection)", id);
  store(id, Connection{std::move(session), nullptr});
  return ok();
}

// Tries the cheapest way first: reuse a stored session that still answers, then a channel on the
// live terminal connection, then a new dial with that session's saved parameters. On success the
// returned id is the one passed in.
Result<std::string> SftpService::connect_if_needed(SshService& ssh, const std::string& id) {
  if (contains(id)) {
    const auto probe_limit = limits().probe;
    // Being in the table does not prove the connection is alive, so a realpath request goes to the
    // server and back under a short limit of its own.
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
    // The stale entry goes first, so a reconnect that fails does not leave a dead session in the
    // table.
    disconnect(id);
  }
  std::string channel_error;
  if (auto adopted = adopt_live_session(ssh, id, &channel_error); adopted) {
    LOG_INFO("[SFTP] [{}] sftp_connect_if_needed ok (multiplexed)", id);
    // An empty text means the channel did open and the SFTP subsystem failed on it. That is
    // reported as it stands; only a missing client or channel leads on to the dial.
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

void SftpService::disconnect(const std::string& sftp_id) {
  // Declared outside the locked block so that the connection is torn down after the lock is
  // released. An unknown id is not an error.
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

std::size_t SftpService::disconnect_all() {
  {
    std::lock_guard lk(transfers_mu_);
    // Flags come before the table is emptied: running transfers hold their own session copies, so
    // removing the entries alone would not stop them.
    for (auto& [id, flag] : transfers_) flag->store(true);
  }
  std::map<std::string, Connection, std::less<>> all;
  {
    std::lock_guard lk(table_mu_);
    // The swap empties the table in one step under the lock; the connections themselves are
    // dropped when `all` goes out of scope on return.
    all.swap(table_);
  }
  for (const auto& [id, c] : all) LOG_INFO("[SFTP] [{}] disconnected by disconnect_all", id);
  return all.size();
}

// ---- transfers ---------------------------------------------------------------------------------

std::shared_ptr<std::atomic<bool>> SftpService::register_transfer(const std::string& task_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(transfers_mu_);
  // A second registration under the same id replaces the first flag, so ids must be unique among
  // running transfers for a cancel to reach the right one.
  transfers_[task_id] = flag;
  return flag;
}

void SftpService::unregister_transfer(const std::string& task_id) {
  std::lock_guard lk(transfers_mu_);
  transfers_.erase(task_id);
}

void SftpService::cancel_transfer(const std::string& task_id) {
  std::lock_guard lk(transfers_mu_);
  if (auto it = transfers_.find(task_id); it != transfers_.end()) {
    // Only raises the flag; the transfer stops when it next looks at it, and cleans up after
    // itself.
    it->second->store(true);
    LOG_INFO("[SFTP] cancel_transfer task:{} signalled", task_id);
  } else {
    LOG_INFO("[SFTP] cancel_transfer task:{} no longer registered (finished?)", task_id);
  }
}

Status SftpService::upload(EventSink& events, const std::string& task_id, const std::string& sftp_id,
                           const std::string& local_path, const std::string& remote_path) {
  auto flag = register_transfer(task_id);
  // The body is a lambda so that each of its early returns, those inside TRY included, still
  // passes through unregister_transfer below.
  auto result = [&]() -> Status {
    // Streamed from disk: memory stays bounded by the request window whatever the file's size.
    std::string path = expand_local_path(local_path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failf("Failed to read local file: {}", sys_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failf("Failed to read local file: {}", sys_error(errno));
    if (S_ISDIR(st.st_mode)) return failf("Failed to read local file: {}", sys_error(EISDIR));
    // The size when the file was opened, used for progress and for the late-cancel test. Reading
    // goes on to the end of the file, not to this number.
    const auto total = static_cast<std::uint64_t>(st.st_size);
    // Checked before the remote open, which truncates: a cancel this early leaves an existing
    // remote file as it was.
    if (flag->load()) {
      LOG_INFO("[SFTP] [{}] upload task:{} cancelled during local read (read {} bytes)", sftp_id, task_id, 0);
      return fail(sftp_text::kCancelled);
    }
    auto s = TRY(session(sftp_id));
    auto handle = s->open(remote_path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!handle) return failf("Failed to create remote file: {}", handle.error().text);

    ProgressGate progress(events, task_id, "upload", limits().progress_interval);
    progress.emit(0, total);
    struct InFlight {
      sftp::Pending reply;
      std::size_t len;
      // Marks the last write of a piece, so progress is considered once per piece rather than once
      // per write.
      bool ends_piece;
    };
    std::deque<InFlight> in_flight;
    std::size_t in_flight_bytes = 0;
    std::uint64_t acked = 0, sent = 0;
    const std::size_t max_write = s->max_write();
    // One buffer serves all pieces and is refilled each round, so send_write must be done with its
    // view by the time it returns.
    std::string piece(kChunk, '\0');

    // Waits for the oldest write, so acked grows in file order. The queue must not be empty. The
    // byte count drops before the reply is judged, since the request is no longer in flight either
    // way.
    auto settle_one = [&]() -> Status {
      InFlight f = std::move(in_flight.front());
      in_flight.pop_front();
      in_flight_bytes -= f.len;
      if (auto w = sftp::Client::status_reply(f.reply.wait()); !w) {
        return failf("Failed to write remote chunk: {}", w.error().text);
      }
      acked += f.len;
      // Reaching the total forces the event, so the gate can't swallow the final one.
      if (f.ends_piece) progress.maybe(acked, total, acked == total);
      return ok();
    };
    auto stop_early = [&](Status why) {
      release_handle(*s, *handle);
      return why;
    };

    // Each round checks for a cancel, reads one piece, sends it as writes and then settles back to
    // the window. The "sent == 0" part of the test keeps an empty file cancellable, since 0 < 0
    // would be false.
    for (;;) {
      // Once the last piece is written the upload completes; a cancel then comes too late.
      if (flag->load() && (sent == 0 || sent < total)) {
        LOG_INFO("[SFTP] [{}] upload task:{} cancelled at {}/{} bytes", sftp_id, task_id, acked, total);
        return stop_early(fail(sftp_text::kCancelled));
      }
      std::size_t got = 0;
      // pread may return less than asked before the end of the file, so the piece is filled until
      // it is full or a read gives 0. That makes a short piece a sure sign of the end further
      // down.
      while (got < kChunk) {
        ssize_t n = ::pread(fd.get(), piece.data() + got, kChunk - got, static_cast<off_t>(sent + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return stop_early(failf("Failed to read local file: {}", sys_error(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Happens for an empty file, or when the length is an exact multiple of kChunk.
      if (got == 0) break;
      // Cuts the piece to what one write may carry. With got = 100 and max_write = 40 the writes
      // are 40, 40 and 20 bytes at offsets 0, 40 and 80, and only the last has ends_piece set.
      for (std::size_t off = 0; off < got; off += max_write) {
        std::size_t len = std::min(max_write, got - off);
        in_flight.push_back({s->send_write(*handle, sent + off, std::string_view(piece).substr(off, len)), len,
                             off + len == got});
        in_flight_bytes += len;
      }
      sent += got;
      // Applied after a whole piece was queued, so the bytes in flight can pass the window by up
      // to one piece before this brings them back to it.
      while (in_flight_bytes > kUploadWindow) {
        if (auto r = settle_one(); !r) return stop_early(r);
      }
      if (got < kChunk) break;
    }
    // Every write must be acknowledged before the close, or a failed one would go unnoticed.
    while (!in_flight.empty()) {
      if (auto r = settle_one(); !r) return stop_early(r);
    }
    // Waits for the answer, unlike release_handle: a server may report a write problem only on
    // close, and the upload must not count as done before that.
    if (auto c = s->close(*handle); !c) return failf("Failed to flush remote file: {}", c.error().text);
    return ok();
  }();
  unregister_transfer(task_id);
  return result;
}

Status SftpService::download(EventSink& events, const std::string& task_id, const std::string& sftp_id,
                             const std::string& remote_path, const std::string& local_path) {
  auto flag = register_transfer(task_id);
  // Doubles as the record of a file to clean up: non-empty means the temporary exists and the
  // unlink at the end removes it. It is cleared when creation fails and after the rename.
  std::string temp;
  auto result = [&]() -> Status {
    auto s = TRY(session(sftp_id));
    std::uint64_t total = 0;
    // A failed stat is tolerated: the total stays 0 and serves only progress events and logs,
    // while the end of the data comes from the read replies.
    if (auto a = s->stat(remote_path); a) total = a->size.value_or(0);
    // The remote file first: a file we cannot read never touches the local side.
    auto handle = s->open(remote_path, sftp::kOpenRead);
    if (!handle) return failf("Failed to open remote file: {}", handle.error().text);
    auto give_back = [&](Status why) {
      release_handle(*s, *handle);
      return why;
    };

    // The data goes to a temporary file beside the target, renamed over it only when complete,
    // so a failure or a cancel leaves an existing local file as it was.
    fs::path target = expand_local_path(local_path);
    struct stat tst {};
    // Found now rather than by the rename, which would fail only after the whole file had been
    // fetched.
    if (::stat(target.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
      return give_back(failf("Failed to create local file: {}", sys_error(EISDIR)));
    }
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
      temp = temp_name_for(target);
      fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      // Only a name clash is worth another random name; any other error would come back on each
      // attempt.
      if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
      // Saved first, since the calls that follow may overwrite errno.
      int e = errno;
      temp.clear();
      return give_back(failf("Failed to create local file: {}", sys_error(e)));
    }

    ProgressGate progress(events, task_id, "download", limits().progress_interval);
    progress.emit(0, total);
    struct InFlight {
      sftp::Pending reply;
      std::uint64_t offset;
      std::uint32_t len;
    };
    std::deque<InFlight> in_flight;
    const std::uint32_t req_len = std::min<std::uint32_t>(s->max_read(), static_cast<std::uint32_t>(kChunk));
    // since_check starts at a full piece so that the first pass looks at the flag before any read
    // is sent.
    std::uint64_t next = 0, transferred = 0, since_check = kChunk;
    bool eof = false;
    for (;;) {
      // Reads are sent ahead without regard to the total, so some may lie past the end of the
      // file; their replies come back as end or empty.
      while (!eof && in_flight.size() < kDownloadRequests) {
        // The cancel check comes once per piece of kChunk bytes asked for.
        if (since_check >= kChunk) {
          since_check = 0;
          if (flag->load()) {
            LOG_INFO("[SFTP] [{}] download task:{} cancelled at {}/{} bytes", sftp_id, task_id, transferred, total);
            return give_back(fail(sftp_text::kCancelled));
          }
        }
        in_flight.push_back({s->send_read(*handle, next, req_len), next, req_len});
        next += req_len;
        since_check += req_len;
      }
      if (in_flight.empty()) break;
      InFlight f = std::move(in_flight.front());
      in_flight.pop_front();
      bool at_end = false;
      auto data = sftp::Client::read_reply(f.reply.wait(), at_end);
      if (!data) return give_back(failf("Failed to read remote chunk: {}", data.error().text));
      // Stops new requests, but the loop goes on until the queue is empty, so the replies still
      // outstanding are collected.
      if (at_end || data->empty()) {
        eof = true;
        continue;
      }
      std::size_t off = 0;
      while (off < data->size()) {
        // Written at the reply's own offset and repeated until all is down, because pwrite may
        // take only part of the data.
        ssize_t n = ::pwrite(fd.get(), data->data() + off, data->size() - off, static_cast<off_t>(f.offset + off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_back(failf("Failed to write local chunk: {}", sys_error(n < 0 ? errno : EIO)));
        off += static_cast<std::size_t>(n);
      }
      transferred += data->size();
      // Without the second request the file would keep a hole. Asked for 32768 bytes at 65536 and
      // given 20000, it asks for 12768 at 85536. Going to the front keeps the queue in offset
      // order.
      if (data->size() < f.len && !eof) {
        // A short read: ask again for the rest of that range.
        auto rest_off = f.offset + data->size();
        auto rest_len = static_cast<std::uint32_t>(f.len - data->size());
        in_flight.push_front({s->send_read(*handle, rest_off, rest_len), rest_off, rest_len});
      }
      progress.maybe(transferred, total);
    }
    release_handle(*s, *handle);
    // The last look before the rename: a cancel that arrived while the final replies drained still
    // leaves the target untouched.
    if (flag->load()) {
      LOG_INFO("[SFTP] [{}] download task:{} cancelled at {}/{} bytes", sftp_id, task_id, transferred, total);
      return fail(sftp_text::kCancelled);
    }
    // release() hands the descriptor over so that UniqueFd does not close it again. The result is
    // checked because a file system may report a delayed write error here.
    if (::close(fd.release()) != 0) return failf("Failed to flush local file: {}", sys_error(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return failf("Failed to flush local file: {}", sys_error(errno));
    // The name now belongs to nothing, so the unlink below must not run.
    temp.clear();
    // Sent past the gate, so the last event carries the final byte count even right after another
    // one.
    progress.emit(transferred, total);
    return ok();
  }();
  if (!temp.empty()) ::unlink(temp.c_str());
  unregister_transfer(task_id);
  return result;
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

Status SftpService::remove(const std::string& sftp_id, const std::string& path) {
  auto s = TRY(session(sftp_id));
  // The type of the path is not known here, so it is tried as a file first and then as a
  // directory. If both fail, the error reported is the one from rmdir.
  if (s->remove(path)) return ok();
  if (auto r = s->rmdir(path); !r) return failf("Delete failed: {}", r.error().text);
  return ok();
}

Status SftpService::rename(const std::string& sftp_id, const std::string& old_path, const std::string& new_path) {
  auto s = TRY(session(sftp_id));
  if (auto r = s->rename(old_path, new_path); !r) return failf("Rename failed: {}", r.error().text);
  return ok();
}

Result<std::string> SftpService::home(const std::string& sftp_id) {
  auto s = TRY(session(sftp_id));
  // Resolves "." on the server, which gives the session's starting directory. connect_if_needed()
  // uses the same request as its sign of life.
  auto r = s->realpath(".");
  if (!r) return failf("realpath failed: {}", r.error().text);
  return *r;
}

Result<std::vector<std::string>> SftpService::drives(const std::string& sftp_id) {
  auto s = TRY(session(sftp_id));
  const SftpLimits lim = limits();
  std::vector<std::string> roots;
  // Asks for the root listing first, where some servers show drives as entries. The session is
  // captured by value because the read may outlast the limit; an error or a timeout just leaves
  // roots empty and leads to the probes.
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
      // A drive counts as present when its root can be listed in full.
      probes.push_back(executor().submit([s, root] { return read_dir(*s, root).has_value(); }));
    }
    // One deadline for all 26 probes, so together they wait at most drives_probe, not that long
    // each. A probe that is late counts as no drive, while one already finished is still taken
    // after the deadline.
    auto deadline = SteadyClock::now() + lim.drives_probe;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (probes[i].wait_until(deadline) == std::future_status::ready && probes[i].get()) roots.push_back(letters[i]);
    }
  }
  std::sort(roots.begin(), roots.end());
  // unique() drops only neighbours, hence the sort. Entries "c:" and "C:" both become the same
  // root and would otherwise show twice.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  LOG_INFO("[SFTP] [{}] drives count:{}", sftp_id, roots.size());
  return roots;
}

}  // namespace kt
