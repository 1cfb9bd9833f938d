#include "app/services/agent/workspace_service.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "app/services/agent/agent_fs.hpp"
#include "app/services/database/database.hpp"
#include "app/utils/private_file.hpp"
#include "app/utils/uuid.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTag = "[OpencodeWorkspace]";

WorkspaceError err(WorkspaceError::Kind k, std::string d) { return WorkspaceError{k, std::move(d)}; }
std::unexpected<WorkspaceError> io(std::string d) {
  return std::unexpected(err(WorkspaceError::Kind::Io, std::move(d)));
}
std::unexpected<WorkspaceError> db_err(const Error& e) {
  return std::unexpected(err(WorkspaceError::Kind::Db, e.message));
}
std::unexpected<WorkspaceError> zip_err(archive* a) {
  const char* s = archive_error_string(a);
  return std::unexpected(err(WorkspaceError::Kind::Zip, s ? s : "archive failure"));
}

std::string lossy(const fs::path& p) { return utf8::from_lossy(p.native()); }

struct WriteArchive {
  archive* a = archive_write_new();
  ~WriteArchive() { archive_write_free(a); }
};
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

// 1980-01-01 00:00:00 local time: MS-DOS date 0x0021, time 0.
time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The archive's bytes reach the file through this sink. A failed write is kept here and the
// archive told it went through: after libarchive's own write error it frees the archive without
// releasing the entry's compressor, and says only "Write error", not why.
struct ZipSink {
  int fd = -1;
  int error = 0;
};

la_ssize_t zip_sink_write(archive*, void* data, const void* buf, size_t len) {
  auto* s = static_cast<ZipSink*>(data);
  for (size_t done = 0; s->error == 0 && done < len;) {
    const ssize_t n = ::write(s->fd, static_cast<const char*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->error = n < 0 ? errno : EIO;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  return static_cast<la_ssize_t>(len);
}

struct ZipWalk {
  archive* a;
  const ZipSink* sink;
  fs::path root;
  std::vector<FileId> skip;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  time_t mtime = dos_epoch();
  bool skipped(const struct stat& st) const {
    return std::any_of(skip.begin(), skip.end(),
                       [&](const FileId& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
  }
};

WorkspaceResult<void> add_header(ZipWalk& w, const std::string& name, mode_t type, la_int64_t size) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_mode(e, type | 0755);
  archive_entry_set_mtime(e, w.mtime, 0);
  archive_entry_set_size(e, size);
  const int rc = archive_write_header(w.a, e);
  archive_entry_free(e);
  if (w.sink->error) return io(os_error(w.sink->error));
  if (rc < ARCHIVE_WARN) return zip_err(w.a);
  return {};
}

// Copied in blocks through the one buffer, so memory stays flat whatever the file's size.
WorkspaceResult<void> add_file(ZipWalk& w, const fs::path& full, const std::string& name, const struct stat& st) {
  agent::UniqueDir in(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return io(os_error(errno));
  if (auto r = add_header(w, name, AE_IFREG, static_cast<la_int64_t>(st.st_size)); !r) return r;
  for (;;) {
    const ssize_t n = ::read(in.get(), w.buf.data(), w.buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io(os_error(errno));
    }
    if (n == 0) break;
    if (archive_write_data(w.a, w.buf.data(), static_cast<std::size_t>(n)) < 0) return zip_err(w.a);
    if (w.sink->error) return io(os_error(w.sink->error));
  }
  return {};
}

WorkspaceResult<void> write_dir_into_zip(ZipWalk& w, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io(os_error(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io(os_error(ec.value()));
    const fs::path full = it->path();
    const fs::path rel = full.lexically_relative(w.root);
    if (rel.empty() || *rel.begin() == "..")
      return std::unexpected(err(WorkspaceError::Kind::StripPrefix, "prefix not found"));
    std::string name = utf8::from_lossy(rel.native());
    for (auto& c : name)
      if (c == '\\') c = '/';
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return io(os_error(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = add_header(w, name + "/", AE_IFDIR, 0); !r) return r;
      if (auto r = write_dir_into_zip(w, full); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (w.skipped(st)) continue;  // the archive being written, or the one it replaces
      if (auto r = add_file(w, full, name, st); !r) return r;
    }
  }
  return {};
}

std::optional<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::string(h);
}

// Why a workspace directory must not be removed, if it must not: a relative path depends on
// the working directory, and the root, the home directory or any folder above it holds the
// user's files. Paths are compared with links and "." / ".." resolved.
std::optional<std::string> removal_refusal(const std::string& path, fs::file_status st) {
  const fs::path p(path);
  if (!p.is_absolute()) return "refusing to remove a relative path";
  if (fs::is_symlink(st)) return std::nullopt;  // only the link goes
  std::error_code ec;
  const fs::path target = fs::canonical(p, ec);
  if (ec) return "refusing to remove a path that cannot be resolved: " + os_error(ec.value());
  if (target == target.root_path()) return "refusing to remove the root or home directory";
  if (auto h = home()) {
    const fs::path hp = fs::weakly_canonical(fs::path(*h), ec);
    if (ec) return "refusing to remove while the home directory cannot be resolved";
    // The home directory itself or a folder that holds it.
    auto t = target.begin();
    auto hi = hp.begin();
    for (; t != target.end() && hi != hp.end() && *t == *hi; ++t, ++hi) {
    }
    if (t == target.end()) return "refusing to remove the root or home directory";
  }
  return std::nullopt;
}

}  // namespace

std::string WorkspaceError::message() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Zip: return "zip: " + detail;
    case Kind::Db: return "db: " + detail;
    case Kind::NotFound: return "workspace not found: " + detail;
    case Kind::NotADirectory: return "workspace path is not a directory: " + detail;
    case Kind::AlreadyRegistered: return "workspace path already registered: " + detail;
    case Kind::StripPrefix: return "strip prefix: " + detail;
  }
  return detail;
}

std::int64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

WorkspaceResult<fs::path> default_workspace_path() {
  auto h = home();
  if (!h) return io("home_dir unavailable: HOME is not set");
  return fs::path(*h) / "KesTerminal" / "default";
}

WorkspaceResult<void> validate_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // Only a path that is not there is "not found"; one that cannot be looked at says why.
  const bool absent = !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  if (!absent) return io(os_error(ec.value()));
  if (ec || !fs::exists(st)) return std::unexpected(err(WorkspaceError::Kind::NotFound, lossy(p)));
  if (!fs::is_directory(st)) return std::unexpected(err(WorkspaceError::Kind::NotADirectory, lossy(p)));
  return {};
}

WorkspaceResult<void> backup_to_zip(const fs::path& src, const fs::path& dest) {
  if (auto r = validate_dir(src); !r) return r;
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return io(os_error(ec.value()));
  }
  // Written beside the destination and renamed over it only when whole: a failed backup
  // leaves the previous one as it was.
  auto out = private_file::AtomicFile::create(dest, {.mode = 0644});
  if (!out) return io(out.error().message);
  ZipSink sink{out->fd()};
  ZipWalk walk{nullptr, &sink, src, {}};
  struct stat st {};
  if (::fstat(out->fd(), &st) != 0) return io(os_error(errno));
  walk.skip.push_back({st.st_dev, st.st_ino});
  if (::stat(dest.c_str(), &st) == 0) walk.skip.push_back({st.st_dev, st.st_ino});
  {
    WriteArchive w;
    walk.a = w.a;
    archive_write_set_format_zip(w.a);
    archive_write_set_options(w.a, "zip:compression=deflate,zip:compression-level=6,zip:!zip64");
    // No padding after the archive: the file ends where the zip does.
    archive_write_set_bytes_in_last_block(w.a, 1);
    if (archive_write_open(w.a, &sink, nullptr, zip_sink_write, nullptr) != ARCHIVE_OK) return zip_err(w.a);
    if (auto r = write_dir_into_zip(walk, src); !r) return r;
    if (archive_write_close(w.a) != ARCHIVE_OK) return zip_err(w.a);
    if (sink.error) return io(os_error(sink.error));
  }
  if (auto r = out->commit(); !r) return io(r.error().message);
  LOG_INFO("{} backup src:{} dest:{} ok", kTag, lossy(src), lossy(dest));
  return {};
}

WorkspaceResult<void> restore_from_zip(const fs::path& target, const fs::path& zip) {
  LOG_INFO("{} restore target:{} zip:{}", kTag, lossy(target), lossy(zip));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io(os_error(ec.value()));
  agent::UniqueDir root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return io(os_error(errno));
  if (::access(zip.c_str(), R_OK) != 0) return io(os_error(errno));
  ReadArchive r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, zip.c_str(), 64 * 1024) != ARCHIVE_OK) return zip_err(r.a);
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return zip_err(r.a);
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto comps = agent::relative_components(name, true, true);
    auto skip = [&] { LOG_WARN("{} restore skipping unsafe entry:{} zip:{}", kTag, name, lossy(zip)); };
    if (!comps) {
      skip();
      continue;
    }
    const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (comps->empty()) continue;  // the target itself
    auto parent = agent::open_dirs(root.get(), *comps, is_dir ? comps->size() : comps->size() - 1, true);
    if (!parent) return io(parent.error());
    if (!*parent) {
      skip();
      continue;
    }
    if (is_dir) continue;
    auto fd = agent::create_file((*parent)->get(), comps->back(), 0644);
    if (!fd) return io(fd.error());
    agent::UniqueDir out(*fd);
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
      if (n < 0) return zip_err(r.a);
      if (n == 0) break;
      if (auto w = agent::write_all(out.get(), buf, static_cast<std::size_t>(n)); !w) return io(w.error().message);
    }
  }
  LOG_INFO("{} restore zip:{} target:{} ok", kTag, lossy(zip), lossy(target));
  return {};
}

bool probe_local_git_available() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  std::vector<fs::path> fallbacks = {"/usr/local/bin/git", "/opt/local/bin/git"};
  if (auto h = home()) fallbacks.push_back(fs::path(*h) / ".local/bin/git");
  for (const auto& c : fallbacks) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return true;
  }
  return false;
}

namespace {

// Takes back the folders one attempt made, deepest first. rmdir only: a folder that something
// else has filled meanwhile stays.
void remove_made(const std::vector<fs::path>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    std::error_code ec;
    fs::remove(*it, ec);
    if (ec) LOG_WARN("{} cleanup failed path:{} error:{}", kTag, lossy(*it), os_error(ec.value()));
  }
}

// Creates `path` with its missing parents and returns the folders this call made, top first, so
// that a later failure can remove them and nothing else. A failure part way removes what it made.
WorkspaceResult<std::vector<fs::path>> make_dirs(const fs::path& path) {
  std::vector<fs::path> missing;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || ec) break;  // one that cannot be looked at fails below, with its reason
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    // False without an error: it exists now (another process, or "a/" after "a"), not ours.
    if (fs::create_directory(*it, ec)) made.push_back(*it);
    if (ec) {
      remove_made(made);
      return io(os_error(ec.value()));
    }
  }
  // What already existed is checked as before: a file in the way fails with the system's reason.
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    remove_made(made);
    return io(os_error(ec.value()));
  }
  return made;
}

}  // namespace

WorkspaceResult<OpencodeWorkspace> OpencodeWorkspaceService::insert_new(const std::string& path,
                                                                        const std::string& label, const char* verb) {
  auto made = make_dirs(path);
  if (!made) return std::unexpected(made.error());
  OpencodeWorkspace ws{"workspace-" + uuid::v4(), label, path, std::nullopt, now_ms(), std::nullopt};
  if (auto r = db_->insert_opencode_workspace(ws); !r) {
    remove_made(*made);
    return db_err(r.error());
  }
  LOG_INFO("{} {} id:{} label:{} path:{}", kTag, verb, ws.id, ws.label, ws.path);
  return ws;
}

WorkspaceResult<OpencodeWorkspace> OpencodeWorkspaceService::ensure_default_workspace() {
  auto list = db_->list_opencode_workspaces();
  if (!list) return db_err(list.error());
  if (!list->empty()) return list->front();
  auto path = default_workspace_path();
  if (!path) return std::unexpected(path.error());
  return register_or_get(lossy(*path), "Default");
}

WorkspaceResult<OpencodeWorkspace> OpencodeWorkspaceService::register_or_get(const std::string& path,
                                                                             const std::string& label) {
  auto found = db_->get_opencode_workspace_by_path(path);
  if (!found) return db_err(found.error());
  if (*found) return **found;
  return insert_new(path, label, "register");
}

WorkspaceResult<OpencodeWorkspace> OpencodeWorkspaceService::create(const std::string& label, const std::string& path) {
  LOG_INFO("{} create label:{} path:{}", kTag, label, path);
  auto found = db_->get_opencode_workspace_by_path(path);
  if (!found) return db_err(found.error());
  if (*found) return std::unexpected(err(WorkspaceError::Kind::AlreadyRegistered, path));
  return insert_new(path, label, "create");
}

WorkspaceResult<void> OpencodeWorkspaceService::rename(const std::string& id, const std::string& label) {
  auto found = db_->get_opencode_workspace(id);
  if (!found) return db_err(found.error());
  if (!*found) return std::unexpected(err(WorkspaceError::Kind::NotFound, id));
  if (auto r = db_->update_opencode_workspace_label(id, label); !r) return db_err(r.error());
  return {};
}

WorkspaceResult<void> OpencodeWorkspaceService::touch(const std::string& id) {
  if (auto r = db_->touch_opencode_workspace(id, now_ms()); !r) return db_err(r.error());
  return {};
}

WorkspaceResult<void> OpencodeWorkspaceService::remove(const std::string& id, bool delete_files) {
  LOG_INFO("{} delete id:{} delete_files:{}", kTag, id, delete_files);
  auto found = db_->get_opencode_workspace(id);
  if (!found) return db_err(found.error());
  if (!*found) return std::unexpected(err(WorkspaceError::Kind::NotFound, id));
  const std::string path = (*found)->path;
  // The folder goes first: one that is refused or not removed keeps its row, so the person is
  // told why and can try again, instead of hearing "removed" about files still on the disk.
  if (delete_files) {
    auto kept = [&](const std::string& why) -> WorkspaceResult<void> {
      LOG_WARN("{} delete id:{} files cleanup failed path:{} error:{}", kTag, id, path, why);
      return std::unexpected(
          err(WorkspaceError::Kind::Io, fmt::format("the folder {} was not deleted: {}", path, why)));
    };
    std::error_code ec;
    // Checked before the path is looked at: a relative one names whatever the working directory holds.
    const auto st =
        fs::path(path).is_absolute() ? fs::symlink_status(path, ec) : fs::file_status(fs::file_type::unknown);
    if (!fs::path(path).is_absolute()) return kept(*removal_refusal(path, st));
    // Only a folder that is not there is gone; one that cannot be looked at may still be.
    if (ec && st.type() != fs::file_type::not_found) return kept(os_error(ec.value()));
    if (fs::exists(st)) {
      if (auto refused = removal_refusal(path, st)) return kept(*refused);
      // remove_all removes a link itself, never what it points at.
      fs::remove_all(path, ec);
      if (ec) return kept(os_error(ec.value()));
    }
  }
  if (auto r = db_->delete_opencode_workspace(id); !r) return db_err(r.error());
  LOG_INFO("{} delete id:{} path:{}", kTag, id, path);
  return {};
}

}  // namespace kt
