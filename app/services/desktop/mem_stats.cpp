/*
 * Samples the resident size of this process and the session counts and logs them from a background
 * thread. The loop started by spawn calls log_once, which joins the size from /proc with the
 * counts from the callers' functions through format_line. Parsing is separate from reading the
 * file, so it can be run on fixed text.
 */
#include "app/services/desktop/mem_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt::mem_stats {

namespace {

std::size_t count_of(const std::function<std::size_t()>& f) { return f ? f() : 0; }

}  // namespace

std::optional<std::uint64_t> rss_bytes_from_statm(std::string_view statm, long page_size) {
  std::istringstream in{std::string(statm)};
  std::string first, second;
  if (!(in >> first >> second)) return std::nullopt;
  std::string_view digits = second;
  // from_chars takes no plus sign, so one is stripped here; a second plus, or a minus, makes the
  // parse fail.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t pages = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pages);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (page_size <= 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(page_size);
  // Checked before multiplying: with 4096-byte pages the largest count allowed is
  // 4503599627370495, and one more would wrap to 0.
  if (pages > UINT64_MAX / size) return std::nullopt;
  return pages * size;
}

std::optional<std::uint64_t> process_rss_bytes() {
  std::ifstream f("/proc/self/statm");
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return rss_bytes_from_statm(text, ::sysconf(_SC_PAGESIZE));
}

std::string format_line(std::optional<std::uint64_t> rss_bytes, std::size_t mcp, std::size_t ssh, std::size_t pty) {
  std::string rss = rss_bytes ? std::to_string(*rss_bytes >> 20) : std::string("?");
  return fmt::format("[MemStats] rss_mb:{} mcp_sessions:{} ssh_sessions:{} pty_sessions:{}", rss, mcp, ssh, pty);
}

void log_once(const Sources& sources) {
  auto rss = process_rss_bytes();
  std::size_t mcp = count_of(sources.mcp_sessions);
  if (!logger_qm::enabled(logger_qm::Level::Info)) return;
  LOG_INFO("{}", format_line(rss, mcp, count_of(sources.ssh_sessions), count_of(sources.pty_sessions)));
}

std::jthread spawn(Sources sources) {
  return std::jthread([sources = std::move(sources)](std::stop_token stop) {
    // The body runs before the first sleep, so a line appears at once.
    do log_once(sources);
    while (clock().sleep_for(stop, kPeriod));
  });
}

}  // namespace kt::mem_stats
