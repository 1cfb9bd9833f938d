// The benchmark's own process tree read from /proc: a process's children, the first descendant
// of a name, and a process's CPU time. Linux only; nothing outside the bench's own tree is read.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kt::bench {

// A /proc file's text, or "" when its process ended meanwhile (reading it then fails with ESRCH,
// which the stream reports by throwing).
inline std::string proc_text(const std::filesystem::path& file) {
  try {
    std::ifstream f(file);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The CPU time a process (its threads together) has run so far, in nanoseconds, from its
// schedstat; none once it has ended.
inline std::optional<std::uint64_t> schedstat_ns(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  if (!(f >> ns)) return std::nullopt;
  return ns;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = proc_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The first descendant of `root` (not root itself) whose command name starts with the prefix.
inline std::optional<pid_t> find_descendant(pid_t root, const std::string& comm_prefix) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream f("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (p != root && comm.rfind(comm_prefix, 0) == 0) return p;
    for (pid_t c : children_of(p)) todo.push_back(c);
  }
  return std::nullopt;
}

// User and system time of a process so far, in milliseconds (0 when it is gone).
inline double cpu_ms(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the text after ") " starts at field 3.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kt::bench
