// The verified package cache: at most one package in <data dir>/updates, with its metadata
// ("update-package.json", written last, the commit record). Every function blocks; callers run
// them on the executor. Thread-safe as far as the file system is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/update/update_feed.hpp"
#include "app/utils/private_file.hpp"
#include "kt/result.hpp"

namespace kt::update_cache {

inline constexpr std::string_view kPackageFile = "update-package.bin";
inline constexpr std::string_view kMetaFile = "update-package.json";
// The version an install restarted into, checked by the program that starts next.
inline constexpr std::string_view kRestartFile = "restart-expected-version";

struct Meta {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
};

std::filesystem::path update_cache_dir();
// 64 lower-case hex digits of SHA-256.
std::string sha256_hex(std::string_view bytes);
// {"version":…,"sha256":…,"size":…} without spaces.
std::string meta_json(const Meta& m);
// All three members required, each once; others ignored.
std::optional<Meta> parse_meta(std::string_view text);

// The cached package of `version`, checked for size, digest and signature; a package that
// fails a check is discarded (both files removed).
std::optional<std::string> load_cached_update(const std::filesystem::path& dir, std::string_view version,
                                              std::string_view signature, std::string_view pubkey);
Status persist_update_cache(const std::filesystem::path& dir, std::string_view version, std::string_view bytes);

// A package written into the cache as it downloads, beside the package file under a temporary
// name. commit() renames it into place and then writes its metadata; dropped uncommitted, it
// is removed and the cache stays as it was.
class PackageSpool final : public update_feed::BodySink {
 public:
  // Creates the directory and the temporary file; `max_bytes` bounds the read-back.
  static Result<PackageSpool> open(const std::filesystem::path& dir, std::uint64_t max_bytes);
  Status write(std::string_view piece) override;
  Result<std::string> take() override;
  // `bytes`: what take() gave, for the metadata's digest and size.
  Status commit(std::string_view version, std::string_view bytes);

 private:
  PackageSpool(std::filesystem::path dir, private_file::AtomicFile file, std::uint64_t max_bytes);
  std::filesystem::path dir_;
  private_file::AtomicFile file_;
  std::uint64_t max_bytes_;
};
void clear_update_cache(const std::filesystem::path& dir);
// Removes a cache whose version the running build has reached (or metadata that does not parse).
void sweep_stale_cache(const std::filesystem::path& dir, std::string_view running_version);
// The sweep's rule: numeric dotted versions compare by number; any other pair is stale only
// when identical.
bool cache_is_stale(std::string_view cached, std::string_view running);

Status write_restart_expectation(const std::filesystem::path& dir, std::string_view version);
// The expected version, removed once read; nothing when none is on record.
std::optional<std::string> take_restart_expectation(const std::filesystem::path& dir);

}  // namespace kt::update_cache
