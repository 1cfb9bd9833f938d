/*
 * Keeps each cancellation as its own JSON file and steps the saved enrolment's counter, both
 * written to a temporary file, flushed, renamed into place and followed by a directory flush. A
 * record is owned through its open, flock-ed descriptor, which passes from creation or listing
 * into a PendingCancellation and ends with acknowledge or with its destructor. File extensions
 * carry the state: only ".json" files are listed, so ".tmp" and ".done" leftovers are ignored.
 * In-process ordering between persists and listings comes from the shared gate, ordering between
 * holders of one file from flock.
 */
#include "mesh_ssh/enrollment_outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kt/file_ops.hpp"
#include "kt/json.hpp"
#include "logger_qm.hpp"
#include "mesh_ssh/identity.hpp"

#ifndef KT_PRIMARY_DOMAIN
#define KT_PRIMARY_DOMAIN "kestrune.example"
#endif

namespace enrollment_outbox {

namespace fs = std::filesystem;
using kt::Error;

namespace {

constexpr std::uint64_t kCounterLimit = 9007199254740991ull;  // 2^53 - 1

// The code is the errno value in decimal, the message its text. The overload without an argument
// reads errno at the call, so it has to come straight after the failing operation; the returned
// error is built before any local's destructor can change errno.
std::unexpected<Error> os_error(int e) { return std::unexpected(Error(std::to_string(e), std::strerror(e))); }
std::unexpected<Error> os_error() { return os_error(errno); }
std::unexpected<Error> refusal(std::string_view text) {
  return std::unexpected(Error(std::string(kInvalidInput), std::string(text)));
}

// Closes its descriptor on every early return; release() hands it to a longer-lived owner and
// leaves -1, which the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A temporary file's name, removed unless the file was renamed into place: a write or rename
// that fails leaves nothing behind.
struct TempName {
  fs::path path;
  bool committed = false;
  ~TempName() {
    if (!committed) kt::file_ops::unlink(path.c_str());
  }
  // Rename replaces an existing target in one step, so readers see the old file or the new one.
  // Only success sets the flag that stops the destructor from unlinking.
  kt::Status commit_as(const fs::path& target) {
    if (kt::file_ops::rename(path.c_str(), target.c_str()) != 0) return os_error();
    committed = true;
    return {};
  }
};

kt::Status write_all(int fd, std::string_view bytes) {
  if (kt::file_ops::write_all(fd, bytes.data(), bytes.size()) != 0) return os_error();
  return {};
}

kt::Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

kt::Status sync_dir(const fs::path& dir) {
  if (kt::file_ops::sync_dir(dir) != 0) return os_error();
  return {};
}

// Waits as long as another holder keeps the lock. flock belongs to the open file, not the process,
// so two opens of one file exclude each other even between threads.
kt::Status lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return os_error();
  return {};
}

std::string record_json(const Cancellation& c) {
  kt::json::OrderedJson j = kt::json::OrderedJson::object();
  j["id"] = c.id;
  j["account"] = c.account;
  j["signature"] = c.signature;
  j["origin"] = c.origin;
  return j.dump();
}

// The record as stored: an object (keys in any order, unknown ones ignored, none repeated) or
// the array form [id, account, signature, origin?].
kt::Result<Cancellation> parse_record(std::string_view text, kt::json::TextPosition& at) {
  kt::json::ParseOptions opts;
  opts.error_at = &at;
  auto v = kt::json::parse(text, opts);
  if (!v) return std::unexpected(v.error());
  Cancellation c;
  // Set before either form is read, so a three-element array or an object without "origin" keeps
  // it.
  c.origin = std::string(default_origin());
  if (v->is_array()) {
    if (v->size() < 3 || v->size() > 4) return kt::fail("invalid length, expected 3 or 4 elements");
    for (const auto& e : *v)
      if (!e.is_string()) return kt::fail(kt::json::invalid_type(e, "a string"));
    c.id = (*v)[0].get<std::string>();
    c.account = (*v)[1].get<std::string>();
    c.signature = (*v)[2].get<std::string>();
    if (v->size() == 4) c.origin = (*v)[3].get<std::string>();
    return c;
  }
  if (!v->is_object()) return kt::fail(kt::json::invalid_type(*v, "a cancellation"));
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &c.id}, {"account", &c.account}, {"signature", &c.signature}, {"origin", &c.origin}};
  // Only an absent "origin" is tolerated: one that is present but null fails the string check like
  // any other field.
  for (auto [key, field] : fields) {
    auto it = v->find(key);
    if (it == v->end()) {
      if (std::string_view(key) == "origin") continue;
      return kt::fail(fmt::format("missing field `{}`", key));
    }
    if (!it->is_string()) return kt::fail(kt::json::invalid_type(*it, "a string"));
    *field = it->get<std::string>();
  }
  return c;
}

}  // namespace

// The id becomes a file name. With no '/' or '.' allowed, it cannot leave the directory, and the
// stem of "<id>.json" gives the id back, which the listing relies on.
bool valid_id(std::string_view id) {
  if (id.size() < 32 || id.size() > 64) return false;
  for (char ch : id) {
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view default_origin() {
  static const std::string origin = std::string("https://www.") + KT_PRIMARY_DOMAIN;
  return origin;
}

kt::FairRwLock& persistence_gate() {
  static kt::FairRwLock gate;
  return gate;
}

PendingCancellation::~PendingCancellation() {
  if (fd_ >= 0) ::close(fd_);
}

kt::Result<PendingCancellation> PendingCancellation::create(const fs::path& dir, const Cancellation& c) {
  if (!valid_id(c.id)) return refusal(kInvalidId);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(std::to_string(ec.value()), ec.message()));
  // Applied on every call, so a directory that already existed with wider permissions is narrowed
  // too.
  if (::chmod(dir.c_str(), 0700) != 0) return os_error();
  Fd f;
  TempName tmp;
  {
    const fs::path name = dir / (mesh_ssh::new_uuid_v4() + ".tmp");
    f.fd = kt::file_ops::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return os_error();
    // Set only once the exclusive open has succeeded, so a name that was already taken is never
    // unlinked.
    tmp.path = name;
  }
  // Locked while still under the temporary name: when the ".json" name appears, a concurrent
  // listing finds it held and skips it.
  TRY(lock_exclusive(f.fd));
  TRY(write_all(f.fd, record_json(c)));
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete record.
  if (kt::file_ops::fsync(f.fd) != 0) return os_error();
  const fs::path target = dir / (c.id + ".json");
  TRY(tmp.commit_as(target));
  TRY(sync_dir(dir));
  return PendingCancellation(target, c, f.release());
}

// Takes the record by value, so every failure return also drops the lock, and a record still under
// its ".json" name can be listed again.
kt::Status PendingCancellation::acknowledge(PendingCancellation record) {
  const fs::path done =
      record.path_.parent_path() / (record.cancellation_.id + "." + mesh_ssh::new_uuid_v4() + ".done");
  if (kt::file_ops::rename(record.path_.c_str(), done.c_str()) != 0) return os_error();
  if (record.path_.has_parent_path()) {
    // Until the directory is flushed, a crash could bring the ".json" name back, so a failed flush
    // undoes the rename and reports the error.
    if (auto synced = sync_dir(record.path_.parent_path()); !synced) {
      if (kt::file_ops::rename(done.c_str(), record.path_.c_str()) != 0)
        LOG_ERROR("[MeshOutbox] Failed to restore uncommitted cancellation error:{}", std::strerror(errno));
      return synced;
    }
  }
  ::close(std::exchange(record.fd_, -1));
  // Failure here is only logged: the retirement is already durable and a ".done" file is never
  // listed.
  if (kt::file_ops::unlink(done.c_str()) != 0)
    LOG_WARN("[MeshOutbox] Acknowledged cancellation cleanup deferred error:{}", std::strerror(errno));
  return {};
}

// Shared, so persists run side by side; pending_after_persistence takes the gate alone and so
// waits for those under way.
kt::Result<PendingCancellation> persist_with(const fs::path& dir, const Cancellation& c, const Create& create) {
  kt::FairRwLock::SharedGuard gate(persistence_gate());
  return create(dir, c);
}

kt::Result<PendingCancellation> persist(const fs::path& dir, const Cancellation& c) {
  return persist_with(dir, c, PendingCancellation::create);
}

kt::Result<std::vector<PendingCancellation>> pending(const fs::path& dir) {
  std::vector<PendingCancellation> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return std::unexpected(Error(std::to_string(ec.value()), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      LOG_WARN("[MeshOutbox] Cannot inspect cancellation entry error:{}", ec.message());
      break;
    }
    const fs::path path = it->path();
    std::error_code tec;
    const bool regular = it->is_regular_file(tec);
    if (tec) {
      LOG_WARN("[MeshOutbox] Cannot inspect cancellation file type error:{}", tec.message());
      continue;
    }
    if (!regular || path.extension() != ".json") continue;
    Fd f{::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) {
      // A file that vanished between the directory read and the open was retired meanwhile, which
      // needs no warning.
      if (errno != ENOENT)
        LOG_WARN("[MeshOutbox] Cannot open cancellation path:{} error:{}", path.string(), std::strerror(errno));
      continue;
    }
    // Does not wait: a record held elsewhere, in this process or another, is left out of this
    // listing.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        LOG_WARN("[MeshOutbox] Cannot lock cancellation path:{} error:{}", path.string(), std::strerror(errno));
      continue;
    }
    // Retired while we waited for nothing: the name is gone.
    if (!fs::exists(path, tec)) continue;
    auto text = read_all(f.fd);
    kt::json::TextPosition at;
    kt::Result<Cancellation> record =
        text ? parse_record(*text, at) : kt::Result<Cancellation>(std::unexpected(text.error()));
    if (!record) {
      LOG_WARN("[MeshOutbox] Invalid cancellation retained path:{} line:{} column:{}", path.string(), at.line,
               at.column);
      continue;
    }
    // A copy under another name, say "backup.json", is skipped, so one id is not listed twice.
    if (!valid_id(record->id) || record->id != path.stem().string()) {
      LOG_WARN("[MeshOutbox] Invalid cancellation id retained path:{}", path.string());
      continue;
    }
    out.push_back(PendingCancellation(path, std::move(*record), f.release()));
  }
  return out;
}

kt::Result<std::vector<PendingCancellation>> pending_after_persistence(const fs::path& dir) {
  kt::FairRwLock::UniqueGuard gate(persistence_gate());
  return pending(dir);
}

kt::Result<std::pair<std::string, std::uint64_t>> reserve_counter(const fs::path& state_dir, std::string_view account) {
  const fs::path lock_path = state_dir / "enrollment-counter.lock";
  // A separate file carries the lock because enrollment.json is replaced by rename: a lock on it
  // would stay with the old file while another caller locked the new one. Held until return.
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  if (lock.fd < 0) return os_error();
  TRY(lock_exclusive(lock.fd));
  const fs::path record_path = state_dir / "enrollment.json";
  Fd in{::open(record_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return os_error();
  auto text = TRY(read_all(in.fd));
  auto parsed = kt::json::parse(text);
  if (!parsed) return std::unexpected(Error("InvalidData", parsed.error().message));
  auto& j = *parsed;
  if (!j.is_object()) return std::unexpected(Error("InvalidData", kt::json::invalid_type(j, "a map")));
  auto acc = j.find("account");
  if (acc == j.end() || !acc->is_string() || acc->get<std::string>() != account) return refusal(kAccountMismatch);
  auto dev = j.find("device_id");
  if (dev == j.end() || !dev->is_string()) return refusal(kMissingId);
  // Negative and fractional values are refused. A stored 9007199254740990 still yields
  // 9007199254740991, which the next call refuses.
  auto ctr = j.find("counter");
  if (ctr == j.end() || !ctr->is_number_unsigned() || ctr->get<std::uint64_t>() >= kCounterLimit)
    return refusal(kInvalidCounter);
  // A stored 41 is written back and returned as 42.
  const std::uint64_t next = ctr->get<std::uint64_t>() + 1;
  *ctr = next;
  const std::string device_id = dev->get<std::string>();
  // nlohmann's object keeps its keys sorted, so the record goes back in ascending key order.
  const std::string out = j.dump();
  TempName tmp;
  {
    // The saved enrolment stays private through every counter step.
    const fs::path name = state_dir / ("enrollment." + mesh_ssh::new_uuid_v4() + ".tmp");
    Fd t{kt::file_ops::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (t.fd < 0) return os_error();
    tmp.path = name;
    TRY(write_all(t.fd, out));
    if (kt::file_ops::fsync(t.fd) != 0) return os_error();
  }
  TRY(tmp.commit_as(record_path));
  // The number is returned only after this flush. If it fails, the new counter may already be in
  // place, so the next call can skip a number but not hand one out twice.
  TRY(sync_dir(state_dir));
  return std::pair{device_id, next};
}

}  // namespace enrollment_outbox
