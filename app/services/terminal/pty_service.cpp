/*
 * Runs local shells on pseudo-terminals, keyed by session id. spawn resolves the program, starts
 * the child, records the session and its reader, then leaves a detached output thread to turn what
 * the shell prints into stream events until EOF or a read error. write, resize and kill look the
 * session up under mu_, and an ended session is killed and reaped by terminate. When both locks
 * are held, mu_ is taken before readers_mu_. Background threads own shares of what they use, so
 * removing a session does not pull it from under them.
 */
#include "app/services/terminal/pty_service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/services/terminal/output_budget.hpp"
#include "app/services/terminal/pty_process.hpp"
#include "app/services/terminal/pty_service_bootstrap.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "app/utils/process.hpp"
#include "app/utils/startup_command.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

// What the service holds for one shell. The output thread reads through a descriptor of its own,
// so this entry can leave the map while that thread is still draining.
struct PtyService::Session {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<PtyWriter> writer;
  UniqueFd master;
};

// Identity and mute switch of one output thread. A newer spawn under the same id sets silenced;
// the old thread then keeps reading to the end but delivers nothing more.
struct PtyService::Reader {
  std::atomic<bool> silenced{false};
};

// Counts output threads still running. It is shared with them because they are detached and cannot
// be joined; done notifies under the lock so wait_readers_done sees the new count.
struct PtyService::ReaderCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t n = 0;
  void add() {
    std::lock_guard lk(mu);
    ++n;
  }
  void done() {
    std::lock_guard lk(mu);
    --n;
    cv.notify_all();
  }
};

namespace {

using namespace pty_process;

constexpr std::string_view kNoSessionPrefix = "No PTY session found session_id:";

std::string errno_text(int e) { return std::strerror(e); }

std::unexpected<Error> no_session(std::string_view id) { return failf("{}{}", kNoSessionPrefix, id); }

// A thread that cannot be created is logged and its work is simply not run; the caller carries on.
// Exceptions thrown inside fn are not caught here.
void start_detached(const char* what, const std::string& session_id, std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    LOG_WARN("[PTY] [{}] {} thread spawn failed error:{}", session_id, what, e.what());
  }
}

// Everything the output thread needs, moved into it so that it never touches the PtyService
// itself. payload is null when the thread has no startup command to send.
struct OutputJob {
  std::string session_id;
  std::unique_ptr<PtyOutput> output;
  FlowGate gate;
  TerminalIo io;
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<StartupPayload> payload;
  std::shared_ptr<PtyService::Reader> reader;
  std::shared_ptr<std::mutex> readers_mu;
  std::shared_ptr<std::map<std::string, std::shared_ptr<PtyService::Reader>, std::less<>>> readers;
  std::chrono::milliseconds pause_limit;
  std::shared_ptr<PtyService::ReaderCount> running;
};

// Loops over wait for the flow gate, read a batch, deliver its text. Bytes of an unfinished
// character travel in carry from one round to the next, and every exit from the loop leads to the
// same closing steps.
void run_output(OutputJob job) {
  auto deliver = [&](auto&& message) {
    if (!job.reader->silenced.load(std::memory_order_acquire))
      job.io.out.deliver(std::forward<decltype(message)>(message));
  };
  std::string carry;
  PtyBatchFramer framer(job.session_id);
  std::int32_t exit_code = 0;
  for (;;) {
    // A true result means the pause outlasted pause_limit; the gate is reopened so a resume that
    // never arrives cannot block the shell's output for good.
    if (job.gate.wait_while_paused_blocking_for(job.pause_limit)) {
      LOG_WARN("[PTY] [{}] flow pause safety timeout expired, resuming read", job.session_id);
      job.gate.set_paused(false);
    }
    framer.begin(carry);
    // The room for new bytes shrinks by what is carried over, so carry and batch together stay
    // within kPtyBatchLimit.
    auto batch = job.output->read_coalesced(kPtyBatchLimit - carry.size(), &framer);
    if (!batch) {
      // An interrupted read starts the round again with carry unchanged, since it is only updated
      // after a successful read.
      if (batch.error() == EINTR) continue;
      LOG_WARN("[PTY] [{}] read error err:{}", job.session_id, errno_text(batch.error()));
      exit_code = -1;
      // After a read error the unfinished character is discarded, so only the exit event follows.
      carry.clear();
      break;
    }
    if (batch->empty()) {
      LOG_INFO("[PTY] [{}] EOF", job.session_id);
      break;
    }
    LOG_TRACE("[PTY] [{}] read bytes:{}", job.session_id, batch->size());
    bool delivered = false;
    if (!framer.lossy()) {
      // Framed piece by piece while the batch was read.
      carry = framer.pending();
      delivered = framer.message().has_data();
      if (delivered) deliver(framer.message());
    } else {
      // An ill-formed sequence: the carry and the whole batch are decoded here.
      carry.append(*batch);
      std::string text = take_utf8_text(carry);
      delivered = !text.empty();
      if (delivered) deliver(StreamEvent::pty_data(job.session_id, std::move(text)));
    }
    // The first text from the shell triggers the startup command. The startup timer works on the
    // same payload object, for a shell that prints nothing.
    if (delivered && job.payload) send_startup_once(*job.writer, *job.payload, job.session_id);
  }
  terminal_flow::unregister_gate(job.io.flow.get(), job.session_id, job.gate);
  // At EOF no further bytes can complete the character, so the remainder goes out lossily, ahead
  // of the exit event. The code sent is 0 for EOF and -1 for a read error; it is not the child's
  // wait status.
  if (!carry.empty()) deliver(StreamEvent::pty_data(job.session_id, utf8::from_lossy(carry)));
  deliver(StreamEvent::pty_exit(job.session_id, exit_code));
  {
    std::lock_guard lk(*job.readers_mu);
    auto it = job.readers->find(job.session_id);
    // Erased only if the entry is still this reader; a newer spawn may have put its own under the
    // same id.
    if (it != job.readers->end() && it->second == job.reader) job.readers->erase(it);
  }
  // Released before done, so whoever sees the count reach zero knows this thread has let go of its
  // output and writer.
  job.output.reset();
  job.writer.reset();
  job.running->done();
}

}  // namespace

// Decides whether spawn adds a login flag and drops extra arguments. No shell given counts as
// known. Only the last path component matters: "/usr/bin/fish" is known, "/usr/bin/htop" is not.
bool is_known_shell(const std::optional<std::string>& shell) {
  if (!shell) return true;
  std::string_view path = *shell;
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!utf8::is_valid(name)) return false;
  static constexpr std::string_view known[] = {"sh",       "zsh",        "ksh",           "csh",  "bash",
                                               "dash",     "fish",       "tcsh",          "pwsh", "cmd.exe",
                                               "pwsh.exe", "powershell", "powershell.exe"};
  for (auto k : known)
    if (name == k) return true;
  // Accepts names with a leading dash, as login shells carry in argv[0]: "-zsh", "-bash". Any
  // other name with that ending passes too.
  if (name.ends_with("-zsh")) return true;
  return name.size() >= 5 && name.ends_with("-bash");
}

// Keeps the given locale, in its own spelling, if it mentions UTF in any case: "de_DE.utf8" stays,
// while "C" or no value becomes "en_US.UTF-8".
std::string pty_locale(const char* app_lang) {
  if (app_lang && utf8::is_valid(app_lang)) {
    std::string upper(app_lang);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("UTF") != std::string::npos) return app_lang;
  }
  return "en_US.UTF-8";
}

// Follows the /proc link of the process. Empty when the link cannot be read, as after the process
// is gone, or when the path is not valid UTF-8.
std::optional<std::string> resolve_cwd(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  if (ec) return std::nullopt;
  std::string s = target.string();
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

PtyService::PtyService(PtyServiceOptions options)
    : opts_(std::move(options)), running_(std::make_shared<ReaderCount>()) {
  if (!opts_.clock) opts_.clock = std::make_shared<SystemClock>();
}

PtyService::~PtyService() = default;

// Prepares everything that can fail first and enters the session into the map only when child,
// writer and output exist. Failures before that point undo themselves locally; the one after it, a
// missing output thread, has to take the entries out again.
Status PtyService::spawn(const TerminalIo& io, PtySpawnRequest req) {
  const std::string& sid = req.session_id;
  // Checked before anything is opened, so a refusal leaves no terminal or process behind.
  for (const auto* body : {&req.startup_command, &req.bootstrap_script}) {
    if (*body && !command_coverage::executable(**body)) return fail(std::string(kCommandBodyUnavailable));
  }

  std::string program;
  if (req.shell) {
    program = *req.shell;
  } else if (const char* env_shell = std::getenv("SHELL"); env_shell && utf8::is_valid(env_shell)) {
    program = env_shell;
  } else {
    program = kPtyDefaultShell;
  }
  // Judged from the request, not from program: a shell taken from SHELL or the default always
  // counts as known.
  const bool known_shell = is_known_shell(req.shell);
  LOG_INFO("[PTY] [{}] spawning shell:{} cols:{} rows:{} known_shell:{}", sid, program, req.cols, req.rows,
           known_shell);

  auto pty = open_pty(req.rows, req.cols);
  if (!pty) return failf("Failed to open PTY: {}", errno_text(pty.error()));

  EnvBuilder env;
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  env.set("TERM_PROGRAM", std::string(kPtyTermProgram));
  env.set("TERM_PROGRAM_VERSION", opts_.app_version);
  std::string locale = pty_locale(std::getenv("LANG"));
  env.set("LANG", locale);
  env.set("LC_CTYPE", locale);
  LOG_INFO("[PTY] [{}] locale lang:{}", sid, locale);

  ChildSpec spec;
  spec.argv.push_back(program);
  if (known_shell) {
    // Holds the place of the login flag. The final one depends on which program is found, so
    // argv[1] is rewritten after the lookup.
    spec.argv.push_back("--login");
    LOG_INFO("[PTY] [{}] login shell enabled shell:{}", sid, program);
  }
  std::string home;
  auto pw_shell = passwd_shell_and_home(&home);
  // A non-empty HOME wins over the password database.
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  std::error_code ec;
  if (req.cwd && !req.cwd->empty()) {
    LOG_INFO("[PTY] [{}] cwd set to: {}", sid, *req.cwd);
    // A directory that is not there is not applied; the child starts at home instead.
    spec.cwd = std::filesystem::is_directory(*req.cwd, ec) ? *req.cwd : home;
  } else {
    spec.cwd = home;
  }
  if (req.extra_env) {
    // Applied after the defaults, so a caller can override TERM, LANG or PATH.
    for (const auto& [k, v] : *req.extra_env) env.set(k, v);
    LOG_INFO("[PTY] [{}] applied extra_env keys:{}", sid, req.extra_env->size());
  }
  if (req.args && !req.args->empty()) {
    if (known_shell) {
      LOG_WARN("[PTY] [{}] dropped cli args on shell spawn count:{}", sid, req.args->size());
    } else {
      spec.argv.insert(spec.argv.end(), req.args->begin(), req.args->end());
      LOG_INFO("[PTY] [{}] appended args count:{}", sid, req.args->size());
    }
  }

  // Read after extra_env, so the lookup searches the same PATH the child will get.
  const std::string path_var = env.get("PATH");
  auto resolved = proc::find_program(program, path_var);
  // Only known shells fall back; for any other program a substitute would be the wrong thing to
  // run, so it fails below.
  if (!resolved && known_shell) {
    // The configured shell may not be installed (zsh is no default on Debian): fall back to the
    // user's login shell, then to sh, so a terminal still opens.
    std::optional<std::string> fallback;
    if (pw_shell) fallback = proc::find_program(*pw_shell, path_var);
    if (!fallback) fallback = proc::find_program("/bin/sh", path_var);
    if (fallback) {
      LOG_WARN("[PTY] [{}] shell not found shell:{} fallback:{}", sid, program, *fallback);
      program = *fallback;
      spec.argv[0] = program;
      resolved = fallback;
    }
  }
  if (known_shell) spec.argv[1] = std::string(login_flag(program));
  if (!resolved)
    return failf(
        "Failed to spawn shell: Unable to spawn {} because it doesn't exist on the filesystem and was not "
        "found in PATH",
        program);
  spec.path = *resolved;
  spec.envp = env.build();

  auto child = start_child(spec, pty->slave.get());
  if (!child) return failf("Failed to spawn shell: {}", errno_text(child.error()));
  const pid_t pid = *child;
  // The parent's copy must go, or the master would never report the end of output after the shell
  // exits.
  pty->slave.reset();

  // Writer and reader get their own duplicates of the master, so each can be closed independently.
  // Until the session is in the map nobody else knows the child, so a failure here has to kill and
  // reap it.
  auto writer_fd = pty->master.dup();
  if (!writer_fd) {
    kill_and_reap(pid);
    return failf("Failed to get PTY writer: {}", errno_text(writer_fd.error()));
  }
  auto reader_fd = pty->master.dup();
  if (!reader_fd) {
    kill_and_reap(pid);
    return failf("Failed to clone PTY reader: {}", errno_text(reader_fd.error()));
  }
  auto writer = std::make_shared<PtyWriter>(std::move(*writer_fd));
  std::unique_ptr<PtyOutput> output =
      opts_.force_pump ? PtyOutput::pumped(std::move(*reader_fd), sid) : PtyOutput::create(std::move(*reader_fd), sid);
  LOG_INFO("[PTY] [{}] child_pid:{}", sid, pid);

  auto session = std::make_shared<Session>();
  session->pid = static_cast<std::uint32_t>(pid);
  session->writer = writer;
  session->master = std::move(pty->master);
  auto reader = std::make_shared<Reader>();
  FlowGate gate;
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = sessions_.try_emplace(sid, session);
    // Only swapped out under the lock; ending the old shell waits until the lock is released.
    if (!inserted) replaced = std::exchange(it->second, session);
    // In the same step as the session: the reader that showed this id until now goes quiet, so
    // that its late "pty_exit" cannot close the tab that now shows the new shell, and a spawn
    // overlapping this one cannot put its reader (or gate) back over ours afterwards.
    {
      std::lock_guard rl(*readers_mu_);
      auto& slot = (*readers_)[sid];
      if (slot) slot->silenced.store(true, std::memory_order_release);
      slot = reader;
    }
    gate = terminal_flow::register_gate(io.flow.get(), sid);
  }
  // An id still in use: end the old shell as kill does.
  if (replaced) {
    LOG_WARN("[PTY] [{}] spawn replaces a live session; terminating the old one", sid);
    terminate(std::move(replaced), sid);
  }

  std::shared_ptr<StartupPayload> payload;
  if (req.startup_command && !utf8::is_blank(*req.startup_command)) {
    payload = std::make_shared<StartupPayload>();
    payload->bytes = startup_command::cr_terminate(*req.startup_command);
  }
  // Stays null when a bootstrap script runs: the startup command must then follow the script, so
  // the bootstrap thread sends it and the output thread must not.
  std::shared_ptr<StartupPayload> output_payload;
  if (req.bootstrap_script && !utf8::is_blank(*req.bootstrap_script)) {
    start_detached(
        "bootstrap", sid,
        [out = io.out, sid, script = *req.bootstrap_script, record = req.bootstrap_record_id,
         host = req.bootstrap_record_host_id, writer, payload, clock = opts_.clock,
         limits = LocalBootstrapLimits{opts_.bootstrap_timeout, opts_.bootstrap_poll}, resolver = opts_.resolver] {
          if (script.find(kKvtConfigPlaceholder) != std::string::npos)
            emit_pty_note(out, sid, kBootstrapRefreshingNote);
          ResolvedScript resolved_script{script, std::nullopt};
          if (resolver) resolved_script = resolver(sid, script, record, host);
          if (resolved_script.note) emit_pty_note(out, sid, *resolved_script.note);
          run_local_bootstrap(out, sid, resolved_script.script, *clock, limits);
          if (payload) {
            writer->write_all("\x15");  // clear whatever was typed meanwhile
            send_startup_once(*writer, *payload, sid);
          }
        });
  } else if (payload) {
    output_payload = payload;
    // Sends the command after startup_delay even if the shell has printed nothing. The output
    // thread shares this payload and may get there sooner.
    start_detached("startup timer", sid, [writer, payload, sid, clock = opts_.clock, delay = opts_.startup_delay] {
      clock->sleep_for(std::stop_token(), delay);
      send_startup_once(*writer, *payload, sid);
    });
  }

  OutputJob job{.session_id = sid,
                .output = std::move(output),
                .gate = gate,
                .io = io,
                .writer = writer,
                .payload = output_payload,
                .reader = reader,
                .readers_mu = readers_mu_,
                .readers = readers_,
                .pause_limit = opts_.pause_limit,
                .running = running_};
  // Counted before the thread starts, so wait_readers_done cannot see zero while one is about to
  // run; the catch block takes it back.
  running_->add();
  try {
    std::thread([job = std::move(job)]() mutable { run_output(std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    LOG_WARN("[PTY] [{}] output thread spawn failed error:{}", sid, e.what());
    running_->done();
    terminal_flow::unregister_gate(io.flow.get(), sid, gate);
    {
      std::lock_guard lk(*readers_mu_);
      auto it = readers_->find(sid);
      if (it != readers_->end() && it->second == reader) readers_->erase(it);
    }
    // Another spawn may already have replaced this session and terminated it. Taking it out only
    // if it is still ours keeps the child from being ended twice and leaves the newer shell alone.
    std::shared_ptr<Session> mine;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(sid);
      if (it != sessions_.end() && it->second == session) {
        mine = it->second;
        sessions_.erase(it);
      }
    }
    if (mine) terminate(std::move(mine), sid);
    return failf("Failed to spawn shell: {}", e.what());
  }
  LOG_INFO("[PTY] [{}] spawned", sid);
  return ok();
}

Status PtyService::write(const std::string& session_id, std::string_view data) {
  if (utf8::is_valid(data) && !command_coverage::executable(data)) return fail(std::string(kCommandBodyUnavailable));
  // The writer is shared out under the lock and used after it. A shell that does not read its
  // input then blocks only this call, and a concurrent kill cannot destroy the writer during the
  // write.
  std::shared_ptr<PtyWriter> writer;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return no_session(session_id);
    writer = it->second->writer;
  }
  LOG_INFO("[PTY] Write session_id:{} bytes:{}", session_id, data.size());
  if (int e = writer->write_all(data)) return failf("PTY write error: {}", errno_text(e));
  LOG_INFO("[PTY] [{}] write ok", session_id);
  return ok();
}

Status PtyService::resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
  // Held across the ioctl: a session leaves the map under this lock before its master is closed,
  // so the descriptor stays valid here.
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return no_session(session_id);
  winsize ws{.ws_row = rows, .ws_col = cols, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(it->second->master.get(), TIOCSWINSZ, &ws) != 0) return failf("PTY resize error: {}", errno_text(errno));
  LOG_INFO("[PTY] [{}] resized cols:{} rows:{}", session_id, cols, rows);
  return ok();
}

// Removes the session before ending it, so a second kill of the same id reports that there is no
// session. Returns without waiting for the child to be reaped.
Status PtyService::kill(const std::string& session_id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return no_session(session_id);
    s = std::move(it->second);
    sessions_.erase(it);
  }
  terminate(std::move(s), session_id);
  return ok();
}

// Empties the map in one step, then ends the shells outside the lock. A spawn that registers after
// the swap is not affected. The result is the number taken; wait_readers_done can then wait for
// their output threads.
std::size_t PtyService::kill_all() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(sessions_);
  }
  const std::size_t n = taken.size();
  for (auto& [id, s] : taken) terminate(std::move(s), id);
  return n;
}

// Sends SIGKILL at once and leaves closing and reaping to a detached thread, as waitpid may block.
// The session must already be out of the map.
void PtyService::terminate(std::shared_ptr<Session> session, const std::string& session_id) {
  std::vector<pid_t> targets;
  // A foreground job usually has its own process group. With shell 500 and an editor in group 520
  // the targets are -520, -500 and 500.
  pid_t fg = ::tcgetpgrp(session->master.get());
  // Excludes failure (-1) and 0, and also 1: negated it would be -1, which kill takes as every
  // process it may signal.
  if (fg >= 2) targets.push_back(-fg);
  if (session->pid && *session->pid >= 2) {
    pid_t p = static_cast<pid_t>(*session->pid);
    targets.push_back(-p);
    targets.push_back(p);
  }
  for (pid_t t : targets) {
    // ESRCH is expected, since targets overlap and may already be gone.
    if (::kill(t, SIGKILL) != 0 && errno != ESRCH)
      LOG_WARN("[PTY] [{}] kill failed target:{} error:{}", session_id, t, errno_text(errno));
  }
  start_detached("reaper", session_id, [session = std::move(session), session_id]() mutable {
    auto pid = session->pid;
    // Drops the session's share of the writer and its master before waiting; the output thread
    // still has its own descriptor.
    session->writer.reset();
    session->master.reset();
    if (!pid) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(static_cast<pid_t>(*pid), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      LOG_WARN("[PTY] [{}] child wait failed error:{}", session_id, errno_text(errno));
    } else {
      LOG_INFO("[PTY] [{}] child reaped status:{}", session_id, describe_wait_status(status));
    }
  });
  LOG_INFO("[PTY] [{}] termination requested", session_id);
}

std::optional<std::uint32_t> PtyService::get_child_pid(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->pid;
}

// Counts entries in the map. The output thread does not remove its session at EOF, so an entry
// stays until kill, kill_all or a spawn under the same id takes it out.
std::size_t PtyService::live_session_count() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::optional<std::size_t> PtyService::try_live_session_count() const { return live_session_count(); }

// True at once when no output thread is running, false if some are still running after limit. It
// asks nothing to stop, so sessions should be killed first.
bool PtyService::wait_readers_done(std::chrono::milliseconds limit) const {
  std::unique_lock lk(running_->mu);
  return running_->cv.wait_for(lk, limit, [&] { return running_->n == 0; });
}

}  // namespace kt
