/*
 * Checks tmux session names and ends a session by running the local tmux, or builds the command
 * line that does so on another host. Neither kill path checks the name itself. A caller therefore
 * runs is_valid_session_name first.
 */
#include "app/services/terminal/tmux_service.hpp"

#include <fmt/format.h>

#include "app/utils/process.hpp"
#include "app/utils/tmux_bin.hpp"
#include "logger_qm.hpp"

namespace kt::tmux {

bool is_valid_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the rule independent of the locale and reject each byte of a
    // multi-byte character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string remote_kill_command(std::string_view name) {
  // The name lands in double quotes inside single quotes, so a quote or "$" in it would change the
  // command. The single quotes leave $PATH and $HOME to the inner sh.
  return fmt::format(
      "sh -c 'PATH=\"$PATH:/usr/local/bin:/opt/homebrew/bin:/opt/local/bin:/usr/sbin:/sbin:$HOME/.local/bin\"; "
      "export PATH; tmux kill-session -t \"{}\"'",
      name);
}

Result<std::uint32_t> kill_local(const std::string& name) {
  auto tmux = tmux_bin::find_local_tmux();
  if (!tmux) {
    LOG_INFO("[SSH] tmux_kill local skipped name:{} no_tmux", name);
    return fail(std::string(kNotFoundLocally));
  }
  proc::Options opts;
  opts.timeout = std::chrono::hours(24);  // no practical limit: kill-session returns promptly
  opts.max_output = 64 * 1024;            // collected and thrown away
  auto run = proc::run({*tmux, "kill-session", "-t", name}, opts);
  if (!run) return failf("failed to spawn tmux: {}", run.error().message);
  // Tested before exit_code is read, since a process ended by a signal has no exit status of its
  // own.
  if (run->signaled) {
    LOG_WARN("[SSH] tmux_kill local name:{} signal:{}", name, run->signal);
    return failf("tmux ended by signal {}", run->signal);
  }
  auto status = static_cast<std::uint32_t>(run->exit_code);
  LOG_INFO("[SSH] tmux_kill local name:{} exit:{}", name, status);
  return status;
}

}  // namespace kt::tmux
