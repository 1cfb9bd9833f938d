/*
 * Looks for tmux on PATH through find_program() and, failing that, checks a fixed list of install
 * places and then one under the home directory.
 */
#include "app/utils/tmux_bin.hpp"

#include <filesystem>
#include <vector>

#include "app/utils/process.hpp"
#include "kt/utf8.hpp"

namespace kt::tmux_bin {

std::optional<std::string> find_local_tmux() {
  if (auto on_path = proc::find_program("tmux")) return on_path;
  std::vector<std::filesystem::path> candidates = {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux",
                                                   "/opt/local/bin/tmux"};
  if (const char* home = std::getenv("HOME"); home && utf8::is_valid(home))
    candidates.push_back(std::filesystem::path(home) / ".local/bin/tmux");
  for (const auto& c : candidates) {
    // With an error_code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c.string();
  }
  return std::nullopt;
}

}  // namespace kt::tmux_bin
