/*
 * Picks log files out of a directory and packs them, with a generated system description, into a
 * new zip. A caller passes the list from collect_log_files to compress_logs, which streams the
 * files through libarchive into one descriptor and calls system_info for the closing entry.
 * Nothing is kept between calls, and the finished zip is the caller's to delete. A failed write
 * ends the whole bundle instead of leaving out one log.
 */
#include "app/services/telemetry/feedback_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "app/env/app_identity.hpp"
#include "app/env/data_dir.hpp"
#include "app/utils/uuid.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"

namespace kt::feedback_bundle {

namespace fs = std::filesystem;

namespace {

bool valid_utf8_name(const std::string& s) { return utf8::is_valid(s); }

bool selected_name(const std::string& n) {
  return n.ends_with(".log") || n.ends_with(".txt") || n.starts_with("app.log.") || n.starts_with("native.log.");
}

// Local 1980-01-01 00:00:00, the earliest time a zip entry can hold.
std::time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Splits the offset after dropping its sign, so that both parts print positive: -12600 seconds
// gives "-03:30".
std::string local_offset_text(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction non-negative for a time before 1970 too.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction takes the shortest of three, six or nine digits that loses nothing: 120000000 ns
  // prints as ".120", 1500 ns as ".000001500", and a whole second prints none.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + local_offset_text(tm);
}

struct ArchiveCloser {
  archive* a;
  ~ArchiveCloser() { archive_write_free(a); }
};

Error archive_error(archive* a, std::string_view what) {
  // libarchive may have no text for a failure, and the handle owns the text it does return, so it
  // is copied into the Error before the handle is freed.
  const char* text = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, text ? text : "archive error"));
}

}  // namespace

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

Result<std::vector<fs::path>> collect_log_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failf("read_dir failed: {}", os_error(ec.value()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A step that fails ends the listing but keeps the files found so far; only a directory that
    // cannot be opened is an error.
    if (ec) break;
    std::error_code sec;
    // Links are never followed: a link in the log directory could point anywhere.
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const std::string name = it->path().filename().string();
    if (!valid_utf8_name(name) || !selected_name(name)) continue;
    out.push_back(it->path());
  }
  return out;
}

std::string system_info(const std::optional<std::string>& description) {
  std::string out = "=== System Information ===\n";
  out += fmt::format("Timestamp: {}\n", rfc3339_local(std::chrono::system_clock::now()));
  out += fmt::format("App Version: {}\n", get_app_version());
  out += fmt::format("Platform: {}\n", kBuildOs);
  out += fmt::format("Architecture: {}\n", kBuildArch);
  out += fmt::format("Channel: {}\n", env::get_channel());
  out += fmt::format("App ID: {}\n", kAppIdentifier);
  out += std::string(25, '=') + "\n";
  if (description) {
    auto t = utf8::trim(*description);
    if (!t.empty()) out += fmt::format("\n# user description\n{}\n", t);
  }
  return out;
}

Result<CompressOutcome> compress_logs(const std::vector<fs::path>& files, const std::optional<std::string>& description,
                                      const fs::path& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string tag = uuid::v4();
  std::erase(tag, '-');
  const fs::path zip = dir / fmt::format("kestrune-app-logs-{}-{}.zip", stamp, tag.substr(0, 8));

  // O_EXCL and O_NOFOLLOW make an existing file or link at this path an error, so nothing is
  // overwritten; that is also why this failure returns directly, without the removal below.
  const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(std::to_string(errno), os_error(errno)));
  // Callers close fd first; an error from the removal is dropped so that the original one is
  // reported.
  auto failed = [&](Error e) -> Result<CompressOutcome> {
    std::error_code ec;
    fs::remove(zip, ec);
    return std::unexpected(std::move(e));
  };

  std::uint64_t copied = 0;
  {
    archive* a = archive_write_new();
    ArchiveCloser closer{a};
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=9");
    // archive_write_open_fd leaves the descriptor with the caller, so the error paths below close
    // it themselves.
    if (archive_write_open_fd(a, fd) != ARCHIVE_OK) {
      ::close(fd);
      return failed(archive_error(a, "open archive"));
    }
    const std::time_t mtime = dos_epoch();
    auto add_entry = [&](const std::string& name, std::int64_t size) -> archive_entry* {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, size);
      archive_entry_set_mtime(e, mtime, 0);
      return e;
    };
    std::vector<char> buf(65536);
    for (const auto& p : files) {
      const std::string name = p.filename().string();
      if (name.empty() || !valid_utf8_name(name)) continue;
      // The link check is repeated at opening because the path may have changed since it was
      // listed; a file that can no longer be opened fails the bundle.
      const int in = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) {
        // Saved first, as close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return failed(Error(std::to_string(err), os_error(err)));
      }
      struct stat st {};
      ::fstat(in, &st);
      // The size goes into the header before any data, and is taken from the open descriptor, the
      // same one that is read below.
      archive_entry* e = add_entry("logs/" + name, st.st_size);
      const int hdr = archive_write_header(a, e);
      archive_entry_free(e);
      if (hdr != ARCHIVE_OK) {
        ::close(in);
        ::close(fd);
        return failed(archive_error(a, "write entry"));
      }
      while (true) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
          const int err = errno;
          ::close(in);
          ::close(fd);
          return failed(Error(std::to_string(err), os_error(err)));
        }
        if (n == 0) break;
        if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) < 0) {
          ::close(in);
          ::close(fd);
          return failed(archive_error(a, "write entry"));
        }
      }
      ::close(in);
      ++copied;
    }
    const std::string info = system_info(description);
    archive_entry* e = add_entry("system-info.txt", static_cast<std::int64_t>(info.size()));
    const int hdr = archive_write_header(a, e);
    archive_entry_free(e);
    // Closing the archive writes the zip's central directory, which readers need to find the
    // entries, so its result counts as much as the write's.
    if (hdr != ARCHIVE_OK || archive_write_data(a, info.data(), info.size()) < 0 ||
        archive_write_close(a) != ARCHIVE_OK) {
      ::close(fd);
      return failed(archive_error(a, "finish archive"));
    }
  }
  // A delayed write error may surface only here, so the zip is not reported as made until close
  // succeeds.
  if (::close(fd) != 0) return failed(Error(std::to_string(errno), os_error(errno)));
  // No crash dumps are gathered here, hence the 0; files skipped for their names are not in
  // copied.
  return CompressOutcome{zip, 0, copied};
}

}  // namespace kt::feedback_bundle
