/*
 * Runs a bootstrap script through a child "sh -s" and shows what it prints in the session's
 * terminal. run_local_bootstrap sends the preparing note, starts the child, hands its two output
 * pipes to detached threads, feeds the script into its stdin and then polls for the exit until a
 * deadline. A script that exits with 0 adds no further note, while a failed start, a bad status or
 * a time-out does. The outcome is not returned, so a caller learns of it only through the notes
 * and the log.
 */
#include "app/services/terminal/pty_service_bootstrap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/services/terminal/output_budget.hpp"
#include "app/services/terminal/pty_service_io.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "app/utils/process.hpp"
#include "logger_qm.hpp"

extern char** environ;

namespace kt {

namespace {

// Takes its arguments by value because the thread is detached and can outlive run_local_bootstrap.
// End of file comes only when every process holding the write end has closed it, so a background
// child of the script can keep this loop going after sh has exited.
void pump_local_bootstrap_output(TerminalSender out, std::string session_id, UniqueFd pipe,
                                 std::shared_ptr<OutputStream> stream) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(pipe.get(), buf, sizeof buf);
    if (r <= 0) return;
    if (auto text = stream->frame(std::string_view(buf, static_cast<std::size_t>(r))))
      out.deliver(StreamEvent::pty_data(session_id, std::move(*text)));
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status: {}", status);
}

struct Pipes {
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
};

// Returns 0 or errno, and leaves r and w untouched on failure. O_CLOEXEC keeps the ends out of
// other programs the app starts: a stray copy of in_w there would keep sh from seeing the end of
// its script.
int make_pipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return 0;
}

// Starts "sh -s" with piped standard streams, leading its own process group so that a time-out
// can end everything the script started.
std::expected<pid_t, int> spawn_sh(Pipes& p) {
  if (int e = make_pipe(p.in_r, p.in_w)) return std::unexpected(e);
  if (int e = make_pipe(p.out_r, p.out_w)) return std::unexpected(e);
  if (int e = make_pipe(p.err_r, p.err_w)) return std::unexpected(e);
  char arg0[] = "sh";
  char arg1[] = "-s";
  char* argv[] = {arg0, arg1, nullptr};
  auto pid = proc::spawn_group_leader("sh", argv, environ, {p.in_r.get(), p.out_w.get(), p.err_w.get()});
  // The child has its own copies by now. Keeping out_w or err_w open here would hide the end of
  // output from the reading threads, and keeping in_r would hide from the script writer that sh is
  // gone.
  p.in_r.reset();
  p.out_w.reset();
  p.err_w.reset();
  return pid;
}

}  // namespace

void emit_pty_note(const TerminalSender& out, const std::string& session_id, std::string_view text) {
  out.deliver(StreamEvent::pty_data(session_id, terminal_note(text)));
}

void run_local_bootstrap(const TerminalSender& out, const std::string& session_id, const std::string& script,
                         Clock& clock, const LocalBootstrapLimits& limits) {
  LOG_INFO("[PTY] [{}] local bootstrap start bytes:{}", session_id, script.size());
  emit_pty_note(out, session_id, kBootstrapPreparingNote);

  Pipes p;
  auto spawned = spawn_sh(p);
  if (!spawned) {
    LOG_WARN("[PTY] [{}] local bootstrap spawn failed error:{}", session_id, std::strerror(spawned.error()));
    emit_pty_note(out, session_id, kBootstrapFailedNote);
    return;
  }
  pid_t pid = *spawned;

  auto budget = std::make_shared<OutputBudget>();
  // The readers start before the script is written: a script that prints more than a pipe holds
  // would otherwise block, stop reading its stdin and leave both sides waiting. Both streams draw
  // on one shared budget.
  for (UniqueFd* fd : {&p.out_r, &p.err_r}) {
    try {
      std::thread(pump_local_bootstrap_output, out, session_id, std::move(*fd), std::make_shared<OutputStream>(budget))
          .detach();
    } catch (const std::system_error& e) {
      LOG_WARN("[PTY] [{}] local bootstrap output thread failed error:{}", session_id, e.what());
    }
  }

  // sh reads the script from stdin; a write error (sh already gone) is seen at the wait below.
  {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole app.
    // With the signal blocked in this thread, the write fails with EPIPE instead and the loop
    // stops.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::string_view rest = script;
    while (!rest.empty()) {
      ssize_t w = ::write(p.in_w.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    // Closing stdin is what tells sh that the script is complete; left open, sh would wait for
    // more input until the time limit.
    p.in_w.reset();
    // Drop a SIGPIPE this thread raised before unblocking, so it cannot kill the process.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Counted from the moment the script has been handed over. With the default limits of 240 s and
  // 200 ms, the loop below checks about 1200 times before it gives up.
  const auto deadline = clock.now() + limits.timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        LOG_INFO("[PTY] [{}] local bootstrap ok", session_id);
      } else {
        LOG_WARN("[PTY] [{}] local bootstrap failed status:{}", session_id, describe_status(status));
        emit_pty_note(out, session_id, kBootstrapFailedNote);
      }
      return;
    }
    if (r < 0 && errno != EINTR) {
      LOG_WARN("[PTY] [{}] local bootstrap wait error error:{}", session_id, std::strerror(errno));
      return;
    }
    if (clock.now() >= deadline) {
      // The whole group: a script's background children must not outlive the time limit.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps sh, which would
      // otherwise stay behind as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      LOG_WARN("[PTY] [{}] local bootstrap timed out", session_id);
      emit_pty_note(out, session_id, kBootstrapTimedOutNote);
      return;
    }
    clock.sleep_for(std::stop_token(), limits.poll);
  }
}

}  // namespace kt
