/*
 * Keeps one downloaded update package on disk with a small metadata file, and a separate note of
 * the version expected after a restart. A package arrives whole through persist_update_cache or in
 * pieces through PackageSpool, used in the order open, write, take, commit. Both ways put the
 * package in place before its metadata, so an interrupted save leaves metadata that is absent or
 * does not match. load_cached_update checks version, size, digest and signature before returning
 * bytes, and sweep_stale_cache drops packages no newer than the running version.
 */
#include "app/services/update/update_cache.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/env/data_dir.hpp"
#include "app/utils/private_file.hpp"
#include "app/services/update/minisign.hpp"
#include "kt/json.hpp"
#include "kt/whole_file.hpp"
#include "logger_qm.hpp"

namespace kt::update_cache {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a read error on the file counts. An empty file gives an empty string, because copying
  // nothing marks ss as failed, not in.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Synced and renamed into place, so that a crash leaves each file old or new, never torn.
Status write_then_rename(const fs::path& final_path, std::string_view bytes) {
  if (auto r = private_file::write_atomic(final_path, bytes, 0644); !r)
    return failf("cannot write {}: {}", final_path.string(), r.error().message);
  return ok();
}

// A dotted version as numbers when every piece is digits (after an optional single "+").
std::optional<std::vector<std::uint64_t>> numeric(std::string_view v) {
  std::vector<std::uint64_t> out;
  std::size_t pos = 0;
  while (true) {
    auto dot = v.find('.', pos);
    auto piece = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    // Rejects "", "1..2" and "1.": after a final dot, pos equals the length and substr gives an
    // empty piece.
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece too large for 64 bits also fails here, and the version is then treated as not
    // numeric.
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

}  // namespace

fs::path update_cache_dir() { return env::get_data_dir() / "updates"; }

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first, in lowercase: byte 0xAF becomes "af". load_cached_update compares the text
  // exactly, so the letter case must stay the same.
  for (unsigned int i = 0; i < n; ++i) out += kHex[md[i] >> 4], out += kHex[md[i] & 15];
  return out;
}

std::string meta_json(const Meta& m) {
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["sha256"] = m.sha256;
  j["size"] = m.size;
  return j.dump();
}

std::optional<Meta> parse_meta(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& j = *doc;
  auto v = j.find("version");
  auto s = j.find("sha256");
  auto z = j.find("size");
  if (v == j.end() || s == j.end() || z == j.end()) return std::nullopt;
  // A negative, fractional or quoted size is refused here, so the typed reads below cannot throw.
  // Extra keys are ignored.
  if (!v->is_string() || !s->is_string() || !z->is_number_unsigned()) return std::nullopt;
  return Meta{v->get<std::string>(), s->get<std::string>(), z->get<std::uint64_t>()};
}

std::optional<std::string> load_cached_update(const fs::path& dir, std::string_view version, std::string_view signature,
                                              std::string_view pubkey) {
  auto meta_text = read_file(dir / kMetaFile);
  if (!meta_text) return std::nullopt;
  auto meta = parse_meta(*meta_text);
  // A different version is a plain miss and leaves the files in place; removing old ones is left
  // to sweep_stale_cache.
  if (!meta || meta->version != version) return std::nullopt;
  auto bytes = read_file(dir / kPackageFile);
  if (!bytes) return std::nullopt;
  // The tests run from cheapest to dearest. The digest lies beside the package, so it only shows
  // that the two files belong together; the signature ties the bytes to the given key.
  if (bytes->size() == meta->size && sha256_hex(*bytes) == meta->sha256 &&
      minisign::verify_text(pubkey, signature, *bytes))
    return bytes;
  LOG_WARN("[Updater] cached package failed integrity check version:{} expected_size:{} actual_size:{} — discarding",
           meta->version, meta->size, bytes->size());
  clear_update_cache(dir);
  return std::nullopt;
}

PackageSpool::PackageSpool(fs::path dir, private_file::AtomicFile file, std::uint64_t max_bytes)
    : dir_(std::move(dir)), file_(std::move(file)), max_bytes_(max_bytes) {}

Result<PackageSpool> PackageSpool::open(const fs::path& dir, std::uint64_t max_bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("cannot create {}: {}", dir.string(), ec.message());
  // Pieces go to a temporary file, and the package name is only taken over in commit.
  auto file = private_file::AtomicFile::create(dir / kPackageFile, {.mode = 0644, .keep_existing = false});
  if (!file) return failf("cannot write {}: {}", (dir / kPackageFile).string(), file.error().message);
  return PackageSpool(dir, std::move(*file), max_bytes);
}

Status PackageSpool::write(std::string_view piece) { return file_.write_all(piece); }

// Reads the spooled bytes back while they are still under the temporary name, so they can be
// checked before commit puts them in place.
Result<std::string> PackageSpool::take() {
  // The min keeps the 64-bit limit from wrapping when size_t is narrower.
  auto read = read_whole_file(file_.temporary(), static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes_, SIZE_MAX)));
  if (!read) return std::unexpected(read.error());
  // The result has two layers: an error for a failed read, and an empty optional for a file that
  // no longer exists.
  if (!*read) return failf("{} is gone", file_.temporary().string());
  return std::move(**read);
}

// bytes must be what was spooled: digest and size come from this argument, not from the file, and
// a difference makes load_cached_update discard the package.
Status PackageSpool::commit(std::string_view version, std::string_view bytes) {
  if (auto r = file_.commit(); !r) return failf("cannot write {}: {}", (dir_ / kPackageFile).string(), r.error().message);
  Meta m{std::string(version), sha256_hex(bytes), bytes.size()};
  return write_then_rename(dir_ / kMetaFile, meta_json(m));
}

Status persist_update_cache(const fs::path& dir, std::string_view version, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("cannot create {}: {}", dir.string(), ec.message());
  // Package before metadata: after a crash in between, the old metadata describes other bytes, and
  // loading either misses on the version or fails the integrity check.
  if (auto r = write_then_rename(dir / kPackageFile, bytes); !r) return r;
  Meta m{std::string(version), sha256_hex(bytes), bytes.size()};
  return write_then_rename(dir / kMetaFile, meta_json(m));
}

// Best effort: errors are ignored and a missing file is not one. The restart note is left alone.
void clear_update_cache(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kPackageFile, ec);
  fs::remove(dir / kMetaFile, ec);
}

bool cache_is_stale(std::string_view cached, std::string_view running) {
  auto a = numeric(cached), b = numeric(running);
  // Stale means cached is not newer than running. Comparing numbers makes "1.9.0" older than
  // "1.10.0" (9 < 10), which a text comparison would reverse.
  if (a && b) return !(*b < *a);
  // Versions such as "1.2.0-beta" have no order here, so the cache is stale only if the two
  // strings are equal.
  return cached == running;
}

void sweep_stale_cache(const fs::path& dir, std::string_view running_version) {
  auto meta_text = read_file(dir / kMetaFile);
  if (!meta_text) return;
  auto meta = parse_meta(*meta_text);
  if (!meta) {
    // Metadata that cannot be parsed names no usable version, so the package could never be loaded
    // and both files go.
    clear_update_cache(dir);
    return;
  }
  if (!cache_is_stale(meta->version, running_version)) return;
  LOG_INFO("[Updater] clearing stale update cache cached_version:{} current_version:{}", meta->version,
           running_version);
  clear_update_cache(dir);
}

Status write_restart_expectation(const fs::path& dir, std::string_view version) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("cannot create {}: {}", dir.string(), ec.message());
  return write_then_rename(dir / kRestartFile, version);
}

std::optional<std::string> take_restart_expectation(const fs::path& dir) {
  auto text = read_file(dir / kRestartFile);
  std::error_code ec;
  // Removed after reading, whether or not the read worked, so that a later start does not see the
  // same expectation again. A failed removal is ignored.
  fs::remove(dir / kRestartFile, ec);
  return text;
}

}  // namespace kt::update_cache
