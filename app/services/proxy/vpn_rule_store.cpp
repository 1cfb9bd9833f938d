/*
 * Keeps the ruleset text and its URL in two files and reads them back when a download fails. The
 * URL file works as the mark of a complete pair: write_cache takes it away first and writes it
 * last, and cached_fallback looks at the text only after the URL has matched.
 */
#include "app/services/proxy/vpn_rule_store.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "logger_qm.hpp"

namespace kt::vpn_rule_store {
namespace {

std::mutex CACHE_WRITE_LOCK;

// Writes beside the target and renames over it, so a reader finds the old content or the new, not
// a half-written file. The fixed ".tmp" name means two writers must not overlap, which
// write_cache's lock ensures.
Status write_replace(const std::filesystem::path& target, std::string_view bytes) {
  auto tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return failf("cannot write {}: {}", tmp.string(), std::system_category().message(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out now, so that a full disk shows up in the check below, before the
    // rename.
    out.flush();
    if (!out) return failf("cannot write {}: {}", tmp.string(), std::system_category().message(errno));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) return failf("cannot replace {}: {}", target.string(), ec.message());
  return ok();
}

// An empty file gives an empty string; nullopt means it could not be opened or read.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Status write_cache(const std::filesystem::path& dir, std::string_view url, std::string_view text) {
  std::lock_guard lk(CACHE_WRITE_LOCK);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("cannot create {}: {}", dir.string(), ec.message());
  // A missing file is no error here, so the first write into a new directory passes.
  std::filesystem::remove(dir / kUrlFile, ec);
  if (ec) return failf("cannot remove {}: {}", (dir / kUrlFile).string(), ec.message());
  TRY(write_replace(dir / kCacheFile, text));
  TRY(write_replace(dir / kUrlFile, url));
  return ok();
}

Result<VpnRuleLoad> cached_fallback(std::string_view url, const std::filesystem::path& dir,
                                    const std::string& fetch_error) {
  auto cached_url = read_text(dir / kUrlFile);
  // Only the stored URL is trimmed, so a line end in the file does no harm, but a url argument
  // with outer blanks never matches.
  if (!cached_url || trim(*cached_url) != url) return fail(fetch_error);
  auto text = read_text(dir / kCacheFile);
  if (!text) return fail(fetch_error);
  auto rules = VpnRuleSet::parse(*text);
  if (!rules) return fail(fetch_error);
  LOG_WARN("{} fetch failed — riding the last good cached ruleset rules:{} error:{}", "[VpnRules]", rules->rule_count,
           fetch_error);
  return VpnRuleLoad{std::move(*rules), true, fetch_error};
}

}  // namespace kt::vpn_rule_store
