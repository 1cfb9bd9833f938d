/*
 * Finds the agent runtime on disk, unpacking it from the shipped archive when needed.
 * prepare_runtime tries a development tree first and the packaged archive second, and both routes
 * end in resolve_from_root, which turns a folder into the paths of its executables. The version
 * inside the archive is compared with the .version stamp in the unpacked folder, and unless both
 * are known and equal the archive is unpacked afresh into a staging folder and swapped in. One
 * mutex is held through all of this, so two threads cannot check and swap at the same time.
 */
#include "app/services/agent/agent_runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/agent/agent_fs.hpp"
#include "kt/json.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::agent {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTag = "[OpencodeRuntime]";
constexpr std::size_t kReadBlock = 32 * 1024;

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

RuntimeError io_error(std::string text) { return RuntimeError{RuntimeError::Kind::Io, std::move(text)}; }
RuntimeError io_errno(int err) { return io_error(os_error(err)); }
RuntimeError io_ec(const std::error_code& ec) { return io_error(os_error(ec.value())); }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Returns null when the file cannot be opened; the reader is freed on that path too, and its error
// text goes with it.
ArchivePtr open_tar_gz(const fs::path& p) {
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), p.c_str(), kReadBlock) != ARCHIVE_OK) return nullptr;
  return a;
}

// A link target must name something strictly below the root, seen from the link's directory.
bool link_target_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::string joined;
  for (std::size_t i = 0; i + 1 < link.size(); ++i) joined += link[i] + "/";
  joined += target;
  // The target is judged as text, joined to the link's directory. For a link a/b/l, the target
  // "../c" becomes "a/b/../c" and gives {a, c}, which is accepted. "../../../c" climbs above the
  // top, and "../.." gives an empty list, the root itself, so both are refused.
  auto c = relative_components(joined, true);
  return c && !c->empty();
}

// Puts one archive entry on disk. An entry that is refused is logged and counts as success, so the
// rest of the archive is still unpacked; only a read or file system error ends the run. The
// entry's data must be read before the next header, since both come from the same stream.
std::expected<void, RuntimeError> write_entry(archive* a, archive_entry* e, int root, const fs::path& dest,
                                              std::string_view only_under) {
  const char* raw = archive_entry_pathname(e);
  const std::string name = raw ? raw : "";
  auto skip = [&](std::string_view why) -> std::expected<void, RuntimeError> {
    LOG_WARN("{} skipping entry:{} reason:{} dst:{}", kTag, name, why, dest.string());
    return {};
  };
  auto comps = relative_components(name, false);
  if (!comps || comps->empty()) return skip("outside the target");
  // The whole first component must match, so a sibling folder whose name merely starts with the
  // wanted one is skipped.
  if (!only_under.empty() && comps->front() != only_under) return skip("outside the runtime folder");
  const auto type = archive_entry_filetype(e);
  const mode_t perm = archive_entry_perm(e) & 0777;
  // Only the parents are opened here, and created if the archive has not listed them. The leaf is
  // left to the branches below, since each type replaces it in its own way.
  auto parent = open_dirs(root, *comps, comps->size() - 1, true);
  if (!parent) return std::unexpected(io_error(parent.error()));
  if (!*parent) return skip("a parent is a link");
  const int pfd = (*parent)->get();
  const std::string& leaf = comps->back();
  auto io_status = [](const Status& s) -> std::expected<void, RuntimeError> {
    if (!s) return std::unexpected(io_error(s.error().message));
    return {};
  };

  if (type == AE_IFDIR) {
    if (::mkdirat(pfd, leaf.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_errno(errno));
    // mkdirat accepts any existing entry of that name, so this open is what proves it to be a
    // directory and not a link. It also gives fchmod a descriptor to work on.
    UniqueDir d(::openat(pfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.get() < 0) return skip("not a directory on disk");
    // The owner keeps write access so the entries below can still be written.
    if (::fchmod(d.get(), perm | 0700) != 0) return std::unexpected(io_errno(errno));
    return {};
  }
  if (type == AE_IFLNK) {
    const char* t = archive_entry_symlink(e);
    if (!t || !link_target_stays_inside(*comps, t)) return skip("link leaves the target");
    // symlinkat fails if the name exists, so an old file or link has to go first. A directory of
    // that name cannot be removed this way and ends the unpack with an error.
    if (auto r = io_status(remove_entry(pfd, leaf)); !r) return r;
    if (::symlinkat(t, pfd, leaf.c_str()) != 0) return std::unexpected(io_errno(errno));
    return {};
  }
  // Tested before the regular file check because a hard link entry names an earlier entry instead
  // of being a file of its own. The name counts from the archive's root, not from the link's
  // directory.
  if (const char* h = archive_entry_hardlink(e)) {
    auto src = relative_components(h, false);
    if (!src || src->empty()) return skip("link leaves the target");
    // Missing directories are not created: the source must already have been unpacked, so a hard
    // link has to come after its file in the archive.
    auto sp = open_dirs(root, *src, src->size() - 1, false);
    if (!sp) return std::unexpected(io_error(sp.error()));
    if (!*sp) return skip("link leaves the target");
    if (auto r = io_status(remove_entry(pfd, leaf)); !r) return r;
    if (::linkat((*sp)->get(), src->back().c_str(), pfd, leaf.c_str(), 0) != 0) return std::unexpected(io_errno(errno));
    return {};
  }
  if (type != AE_IFREG) return skip("not a file, directory or link");

  // Mode 0600 keeps the half-written file private to its owner until the archive's permissions are
  // set after the last block.
  auto created = create_file(pfd, leaf, 0600);
  if (!created) return std::unexpected(io_error(created.error()));
  UniqueDir f(*created);  // closes the descriptor
  const void* buf = nullptr;
  std::size_t len = 0;
  la_int64_t off = 0;
  for (;;) {
    const int rc = archive_read_data_block(a, &buf, &len, &off);
    if (rc == ARCHIVE_EOF) break;
    // Warnings still deliver data and are accepted; only codes below ARCHIVE_WARN stop the copy.
    if (rc < ARCHIVE_WARN) return std::unexpected(io_error(archive_error_string(a) ? archive_error_string(a) : "read"));
    // Each block carries its own offset, and in a sparse file these leave gaps. Seeking keeps
    // later data at its right place.
    if (::lseek(f.get(), static_cast<off_t>(off), SEEK_SET) < 0) return std::unexpected(io_errno(errno));
    if (auto r = io_status(write_all(f.get(), static_cast<const char*>(buf), len)); !r) return r;
  }
  // Never the set-id or sticky bits of the archive.
  if (::fchmod(f.get(), perm) != 0) return std::unexpected(io_errno(errno));
  if (archive_entry_mtime_is_set(e)) {
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is, so that only the modification time comes from the archive.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = archive_entry_mtime(e);
    times[1].tv_nsec = archive_entry_mtime_nsec(e);
    (void)::futimens(f.get(), times);
  }
  return {};
}

std::mutex& preparation_lock() {
  static std::mutex mu;
  return mu;
}

bool has_node_modules(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "node_modules", ec);
}

// The runtime folder is unpacked beside the old one and renamed into place once whole, so a
// failed unpack leaves the previous runtime, and entries outside "bundled-resources/" never
// reach the data directory.
std::expected<void, RuntimeError> unpack_into_place(const fs::path& archive_path, const fs::path& data,
                                                    const std::optional<std::string>& shipped) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::unexpected(io_ec(ec));
  const std::string root_name(kRuntimeRoot);
  const fs::path target = data / root_name;
  // The staging folder lies inside the data directory so that the renames below stay within one
  // file system, where a rename moves a whole tree without copying it.
  std::string tmpl = (data / ("." + root_name + ".unpack-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(io_errno(errno));
  const fs::path staging(tmpl);
  // Runs on every way out. After a failure it removes the partial tree, and after success what
  // remains is the replaced runtime.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{staging};
  LOG_INFO("{} extracting tarball src:{} dst:{}", kTag, archive_path.string(), data.string());
  if (auto x = extract_tarball(archive_path, staging, root_name); !x) return std::unexpected(io_error(x.error().message));
  const fs::path fresh = staging / root_name;
  // symlink_status does not follow links, so a link in place of the runtime folder is refused as
  // well as a missing one.
  if (!fs::is_directory(fs::symlink_status(fresh, ec)))
    return std::unexpected(io_error("tarball did not contain bundled-resources/ root"));
  if (shipped) {
    // The stamp is written before the rename, so it arrives together with the tree it describes.
    // Failing to write it is only a warning: with no stamp, the next preparation unpacks again.
    if (auto w = write_extracted_version(fresh, *shipped); !w)
      LOG_WARN("{} could not write .version stamp: {}", kTag, w.error().message);
  } else {
    LOG_WARN("{} skipping .version stamp because tarball version could not be peeked", kTag);
  }
  // The old tree moves into the staging folder first and goes with it.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, staging / "previous", ec);
    if (ec) return std::unexpected(io_ec(ec));
  }
  fs::rename(fresh, target, ec);
  if (ec) return std::unexpected(io_ec(ec));
  return {};
}

}  // namespace

std::string RuntimeError::message() const {
  switch (kind) {
    case Kind::ArchiveMissing: return "bundled-resources tarball not found at " + detail;
    case Kind::BinaryMissing: return "bundled-resources extracted but kescode binary missing for " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::PathResolver: return "app path resolver failed: " + detail;
    case Kind::UnsupportedPlatform: return "could not determine host platform/arch combination";
  }
  // Reached only if kind matches none of the cases above.
  return detail;
}

// Unpacks entries in archive order below dest, which must already exist. An empty only_under lets
// every top folder through. Entries written before an error stay on disk, so the caller has to
// clean up.
Status extract_tarball(const fs::path& archive_path, const fs::path& dest, std::string_view only_under) {
  auto a = open_tar_gz(archive_path);
  if (!a) return fail(fmt::format("could not open {}", archive_path.string()));
  UniqueDir root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(os_error(errno));
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive");
    // Passes on the bare detail, not message(), because unpack_into_place wraps the text as an Io
    // error again and the "io error: " prefix would appear twice.
    if (auto w = write_entry(a.get(), e, root.get(), dest, only_under); !w) return fail(w.error().detail);
  }
  return ok();
}

// Reads the archive from the start until it meets a package.json exactly one folder deep, without
// writing to disk. That first match decides: if it is not valid UTF-8 or JSON, or has no text
// version, the answer is nothing and no later entry is tried.
std::optional<std::string> peek_tarball_version(const fs::path& archive_path) {
  auto a = open_tar_gz(archive_path);
  if (!a) return std::nullopt;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) continue;
    fs::path p(raw);
    std::size_t n = 0;
    for (const auto& c : p) {
      // "." parts are not counted, so "./bundled-resources/package.json" has depth 2 just like the
      // form without "./", while a package.json inside node_modules lies deeper and is passed
      // over.
      if (!c.empty() && c != ".") ++n;
    }
    if (n != 2 || p.filename() != "package.json") continue;
    std::string text;
    char buf[8192];
    for (;;) {
      const la_ssize_t r = archive_read_data(a.get(), buf, sizeof buf);
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      text.append(buf, static_cast<std::size_t>(r));
    }
    if (!utf8::is_valid(text)) return std::nullopt;
    auto v = json::parse(text, {.refuse_duplicates = false});
    if (v && v->is_object() && v->contains("version") && (*v)["version"].is_string())
      return (*v)["version"].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// An empty optional means that the folder holds no agent binary, which lets prepare_runtime choose
// between falling back and failing. An error means that the binary exists but could not be
// examined or made executable.
std::expected<std::optional<ResolvedRuntime>, RuntimeError> resolve_from_root(const fs::path& root) {
  const fs::path binary = root / "node_modules" / "@kestrune" / "kescode-linux-x64" / "bin" / "kescode";
  std::error_code ec;
  if (!fs::exists(binary, ec)) return std::optional<ResolvedRuntime>{};
  auto st = fs::status(binary, ec);
  if (ec) return std::unexpected(io_ec(ec));
  // One execute bit, whoever it is for, is enough to leave the mode alone; 0755 is set only when
  // all three are missing.
  if ((st.permissions() & fs::perms(0111)) == fs::perms::none) {
    fs::permissions(binary, fs::perms(0755), ec);
    if (ec) return std::unexpected(io_ec(ec));
  }
  ResolvedRuntime out{binary, std::nullopt};
  const fs::path kvt = root / "bin" / "kvt";
  if (fs::exists(kvt, ec)) {
    auto ks = fs::status(kvt, ec);
    // The helper is optional: its path is returned even if its mode could not be read or changed,
    // whereas the same trouble with the main binary is an error.
    if (!ec && (ks.permissions() & fs::perms(0111)) == fs::perms::none) fs::permissions(kvt, fs::perms(0755), ec);
    out.kvt = kvt;
  }
  return std::optional<ResolvedRuntime>(std::move(out));
}

Status write_extracted_version(const fs::path& root, const std::string& version) {
  std::ofstream f(root / ".version", std::ios::binary | std::ios::trunc);
  if (!f) return fail(os_error(errno ? errno : EIO));
  f << version;
  // Closing flushes the buffer, so a full disk may show up only now; the stream is therefore
  // tested again. EIO stands in when the stream failed without setting errno.
  f.close();
  if (!f) return fail(os_error(errno ? errno : EIO));
  return ok();
}

// Returns the runtime to use, unpacking first if needed. The lock is held to the end, so a second
// caller waits and then finds the stamp left by the first.
RuntimeResult prepare_runtime(const RuntimeLocation& where) {
  std::lock_guard lk(preparation_lock());
  std::optional<fs::path> dev;
  if (where.dev_source_dir) {
    auto c = where.dev_source_dir->parent_path() / "resources" / std::string(kRuntimeRoot);
    if (has_node_modules(c)) dev = c;
  }
  if (!dev && where.exe_dir) {
    // Climbs from the executable's folder to the root. For /opt/app/bin it looks for a resources
    // folder in /opt/app/bin, /opt/app, /opt and /, and the nearest with node_modules wins. The
    // root is its own parent, which ends the loop.
    for (fs::path d = *where.exe_dir;; d = d.parent_path()) {
      auto c = d / "resources" / std::string(kRuntimeRoot);
      if (has_node_modules(c)) {
        dev = c;
        break;
      }
      if (d == d.parent_path() || d.empty()) break;
    }
  }
  if (dev) {
    LOG_INFO("{} using dev source root:{}", kTag, dev->string());
    auto r = resolve_from_root(*dev);
    if (!r) return std::unexpected(r.error());
    // A development tree without the binary falls through to the archive, but an error while
    // examining it is returned above.
    if (*r) return std::move(**r);
    LOG_WARN("{} dev source present but missing {} — falling through to packaged tarball", kTag, kAgentPackage);
  }

  // A callback that was not supplied is treated like one that failed, and both end as
  // PathResolver.
  auto resources = where.resource_dir ? where.resource_dir() : fail("resource directory unknown");
  if (!resources) return std::unexpected(RuntimeError{RuntimeError::Kind::PathResolver, resources.error().message});
  const fs::path archive_path = *resources / std::string(kArchiveName);
  std::error_code ec;
  if (!fs::exists(archive_path, ec))
    return std::unexpected(RuntimeError{RuntimeError::Kind::ArchiveMissing, archive_path.string()});
  auto data = where.app_data_dir ? where.app_data_dir() : fail("app data directory unknown");
  if (!data) return std::unexpected(RuntimeError{RuntimeError::Kind::PathResolver, data.error().message});
  const fs::path target = *data / std::string(kRuntimeRoot);

  const auto shipped = peek_tarball_version(archive_path);
  std::optional<std::string> on_disk;
  {
    std::ifstream f(target / ".version", std::ios::binary);
    if (f) {
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      on_disk = std::string(utf8::trim(s));
    }
  }
  // Both versions must be known. A shipped "1.2.0" matches a stamp of "1.2.0" followed by a
  // newline, because the stamp is trimmed; if either is missing, the archive is unpacked.
  if (shipped && on_disk && *shipped == *on_disk) {
    LOG_INFO("{} reusing extracted runtime version:{}", kTag, optional_text(shipped));
  } else {
    LOG_INFO("{} extraction required on_disk:{} shipped:{}", kTag, optional_text(on_disk), optional_text(shipped));
    if (auto x = unpack_into_place(archive_path, *data, shipped); !x) return std::unexpected(x.error());
  }
  // Done after reuse as well as after unpacking, because a matching stamp does not show that the
  // binary is there.
  auto r = resolve_from_root(target);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(RuntimeError{RuntimeError::Kind::BinaryMissing, "linux-x86_64"});
  return std::move(**r);
}

}  // namespace kt::agent
