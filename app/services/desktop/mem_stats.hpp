// Memory statistics: one log line at once and then every 300 s with the process's resident
// size and the numbers of MCP sessions, SSH sessions and local shells. A diagnostic only. The
// loop runs on its own thread from the setup hook; the returned thread stops it when dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kt::mem_stats {

inline constexpr auto kPeriod = std::chrono::seconds(300);

// Where the counts come from; an empty source counts 0.
struct Sources {
  std::function<std::size_t()> mcp_sessions;  // 0 while the MCP server has not started
  std::function<std::size_t()> ssh_sessions;
  std::function<std::size_t()> pty_sessions;
};

// Resident bytes from the text of /proc/self/statm: its second field (plain decimal, one
// optional "+") times the page size; nothing when either is unusable.
std::optional<std::uint64_t> rss_bytes_from_statm(std::string_view statm, long page_size);
std::optional<std::uint64_t> process_rss_bytes();

// "[MemStats] rss_mb:{} mcp_sessions:{} ssh_sessions:{} pty_sessions:{}"; rss_mb is "?" when the
// size cannot be read.
std::string format_line(std::optional<std::uint64_t> rss_bytes, std::size_t mcp, std::size_t ssh, std::size_t pty);

// Writes the line (the session counts are only taken when Info logging is on).
void log_once(const Sources& sources);

std::jthread spawn(Sources sources);

}  // namespace kt::mem_stats
