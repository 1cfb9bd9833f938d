/*
 * Checks the socket and target against a narrow alphabet, then has tmux select the window by one
 * of two paths. A local request runs the found tmux binary with an argument list; a remote one
 * builds a single command string and hands it to the caller's exec function. Both paths block
 * until the run ends and turn a non-zero exit into an error text.
 */
#include "app/services/desktop/tmux_switch.hpp"

#include <fmt/format.h>

#include "app/utils/process.hpp"
#include "app/utils/tmux_bin.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::tmux_switch {

namespace {

// Spelled out as ASCII ranges, so the result does not depend on the locale and the bytes of
// multi-byte characters are refused.
bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '@';
}

Status switch_local(const Request& req, const Options& opts) {
  auto tmux = tmux_bin::find_local_tmux();
  if (!tmux) return fail(std::string(kNotFoundLocally));
  proc::Options po;
  po.timeout = opts.local_limit;
  po.max_output = 64 * 1024;
  auto run = proc::run({*tmux, "-S", req.socket, "select-window", "-t", req.target}, po);
  if (!run) return failf("failed to spawn tmux: {}", run.error().message);
  if (run->timed_out) return failf("tmux timed out after {} ms", opts.local_limit.count());
  if (!run->success()) return failf("tmux exited non-zero: {}", utf8::trim(utf8::from_lossy(run->err)));
  return ok();
}

}  // namespace

bool is_safe_tmux_arg(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  for (char c : s)
    if (!safe_char(c)) return false;
  return true;
}

Status switch_window(const Request& req, const RemoteExec& remote_exec, const Options& opts) {
  // Shortens the id for the log lines only; the exec and its error text use the full one.
  const std::string short_id(utf8::cut_at_boundary(req.session_id, 8));
  if (!is_safe_tmux_arg(req.socket) || !is_safe_tmux_arg(req.target)) {
    LOG_WARN("[Notify] switch rejected unsafe args session:{} socket:{} target:{}", short_id, req.socket, req.target);
    return fail(std::string(kUnsafeArgs));
  }
  LOG_INFO("[Notify] switch session:{} local:{} socket:{} target:{}", short_id, req.is_local, req.socket, req.target);
  if (req.is_local) return switch_local(req, opts);
  // The safe alphabet holds no quote and nothing else the remote shell would interpret.
  const std::string command = fmt::format("tmux -S '{}' select-window -t '{}'", req.socket, req.target);
  // An empty std::function would throw when called, so it is reported as a missing session
  // instead.
  if (!remote_exec) return failf("Session not found: {}", req.session_id);
  auto status = remote_exec(req.session_id, command);
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return failf("remote tmux exited with status {}", *status);
  return ok();
}

}  // namespace kt::tmux_switch
