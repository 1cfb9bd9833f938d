/*
 * Keeps a one-digit floor on disk and checks offered vault metadata against it. accept() reads the
 * floor, compares it with the larger of the two version fields, and then refuses, passes, or calls
 * raise_to_2(). The floor file is the only lasting state, and it is replaced by rename, so a
 * failed raise leaves the old contents in place.
 */
#include "app/services/vault/vault_format_floor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/os_error.hpp"
#include "kt/whole_file.hpp"
#include "logger_qm.hpp"

namespace kt::vault_format_floor {
namespace {

Error db_error(std::string detail) { return Error(kCodeServerError, "Database error: " + detail); }

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

Result<std::uint32_t> read(const std::filesystem::path& path) {
  auto read = TRY(read_whole_file(path));
  // A successful read without a value means there is no file; other read failures have already
  // returned through TRY, so an unreadable floor does not count as 1.
  if (!read) return 1u;
  const std::string& text = *read;
  if (vault_crypto_v2::utf8_fault(text)) return fail("stream did not contain valid UTF-8");
  std::string t = trim(text);
  if (t == "2") return 2u;
  if (t == "1") return 1u;
  return fail("Invalid vault format floor");
}

std::uint32_t offered_format(const VaultMeta& meta) {
  std::uint32_t f = std::max(meta.format, meta.verifier_v);
  return f == 0 ? 1 : f;
}

namespace detail {

Status raise_to_2(const std::filesystem::path& path, const RenameFn& rename_fn) {
  const auto dir = path.parent_path();
  if (dir.empty()) return fail(db_error("Invalid floor path"));
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint8_t r[6];
    if (auto st = secure_random(r); !st) return fail(db_error(st.error().message));
    std::string name = ".tmp";
    // The alphabet has 62 characters, so byte 64 gives index 2, 'c'.
    for (auto b : r) name += kAlnum[b % 62];
    tmp = dir / name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision goes round again with fresh random bytes; any other error ends the
    // attempt at once.
    if (fd < 0 && errno != EEXIST) return fail(db_error(os_error(errno)));
  }
  if (fd < 0) return fail(db_error(os_error(EEXIST)));
  // For use only while fd is open. Callers build the errno text as the argument, before close and
  // unlink can change errno.
  auto give_up = [&](std::string detail) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(db_error(std::move(detail)));
  };
  ssize_t w;
  do {
    w = ::write(fd, "2", 1);
  } while (w < 0 && errno == EINTR);
  if (w != 1) return give_up(os_error(w < 0 ? errno : EIO));
  // Flushing before the rename keeps a crash from leaving the final name on an empty file.
  if (::fsync(fd) != 0) return give_up(os_error(errno));
  // give_up() is not used from here on, because it would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(db_error(os_error(err)));
  }
  if (rename_fn(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(db_error("failed to persist temporary file: " + os_error(err)));
  }
  return ok();
}

}  // namespace detail

Status accept(const std::filesystem::path& path, const VaultMeta& meta) {
  auto floor = read(path);
  if (!floor) return fail(db_error(floor.error().message));
  const std::uint32_t offered = offered_format(meta);
  if (offered < *floor) {
    LOG_WARN("[Vault] vault meta downgrade rejected floor:{} got:{} vault_id:{}", *floor, offered, meta.vault_id);
    return fail(Error(kCodeDowngradeRejected, kDowngradeText));
  }
  // A floor already at 2 skips the write, so later accepts leave the file untouched.
  if (*floor < 2 && std::max(meta.format, meta.verifier_v) >= 2)
    return detail::raise_to_2(path, [](const char* a, const char* b) { return std::rename(a, b); });
  return ok();
}

}  // namespace kt::vault_format_floor
