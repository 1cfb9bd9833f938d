// Shell and exec launches and the threads that carry their bytes: a pseudo-terminal child gets
// a writer thread, a reader thread and a forwarder; a pipe child gets a stdin writer, two output
// readers and a waiter. All of them are detached; they send through the connection's outbox and
// end when the child ends or the channel's bridge is dropped.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "logger_qm.hpp"
#include "mesh_ssh/pty_writer.hpp"
#include "mesh_ssh/server_internal.hpp"

extern char** environ;

namespace mesh_ssh {
namespace {

// A pipe holds 64 KiB: reading it whole makes one channel message of what would be sixteen.
constexpr std::size_t kPipeReadBuffer = 64 * 1024;
constexpr std::size_t kPtyReadBuffer = 16 * 1024;
// The output queue of a pseudo-terminal holds the reader back past this many bytes.
constexpr std::size_t kPtyOutputLimit = 1 << 20;

using Env = std::vector<std::string>;

Env process_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void set_var(Env& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& e : env) {
    if (e.rfind(prefix, 0) == 0) {
      e = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

std::optional<std::string> get_var(const Env& env, const std::string& name) {
  const std::string prefix = name + "=";
  for (const auto& e : env)
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  return std::nullopt;
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct Account {
  std::string shell;
  std::string home;
};

Account account() {
  Account a{"/bin/sh", "/"};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    if (res->pw_shell && is_executable_file(res->pw_shell)) a.shell = res->pw_shell;
    if (res->pw_dir) a.home = res->pw_dir;
  }
  return a;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct ChildIo {
  int slave = -1;                   // pseudo-terminal: stdin, stdout and stderr
  int in = -1, out = -1, err = -1;  // pipes
};

// fork and exec; the exec's failure comes back through a close-on-exec pipe. The child's
// signals are reset, its other descriptors closed at exec.
pid_t spawn(std::string path, std::vector<std::string> argv, Env env, const std::string& cwd, const ChildIo& io,
            std::string& error) {
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::strerror(errno);
    ::close(ep[0]);
    ::close(ep[1]);
    return -1;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (io.slave >= 0) {
      ::setsid();
      ::ioctl(io.slave, TIOCSCTTY, 0);
      ::dup2(io.slave, 0);
      ::dup2(io.slave, 1);
      ::dup2(io.slave, 2);
    } else {
      ::dup2(io.in, 0);
      ::dup2(io.out, 1);
      ::dup2(io.err, 2);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!cwd.empty()) (void)!::chdir(cwd.c_str());
    ::execve(path.c_str(), args.data(), envp.data());
    int e = errno;
    (void)!::write(ep[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(ep[1]);
  int e = 0;
  ssize_t n;
  do n = ::read(ep[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  ::close(ep[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    ::waitpid(pid, nullptr, 0);
    error = std::strerror(e);
    return -1;
  }
  return pid;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Polls fds for reading; revents per fd. -1 waits for ever.
void poll_in(std::initializer_list<pollfd*> fds, int timeout_ms) {
  std::vector<pollfd> p;
  for (auto* f : fds) {
    f->events = POLLIN;
    f->revents = 0;
    p.push_back(*f);
  }
  int rc;
  do rc = ::poll(p.data(), p.size(), timeout_ms);
  while (rc < 0 && errno == EINTR);
  std::size_t i = 0;
  for (auto* f : fds) f->revents = p[i++].revents;
}

void pty_forwarder(std::uint32_t ch, bool is_shell, pid_t pid, QueueReceiver out_rx, std::shared_ptr<OneShot> close_rx,
                   std::shared_ptr<Outbox> outbox, std::weak_ptr<BridgeTable> bridges) {
  for (bool go = true; go;) {
    pollfd q{out_rx->fd()}, c{close_rx->efd};
    poll_in({&q, &c}, -1);
    bool ended = false;
    while (auto chunk = out_rx->try_pop(ended)) {
      if (!outbox->send_data(ch, std::move(*chunk))) {
        go = false;
        break;
      }
    }
    if (!go || ended) break;
    if (c.revents) {
      LOG_INFO(fmt::runtime(is_shell ? "[MeshSSH] bridge dropped with shell running — reaping channel:{}"
                                     : "[MeshSSH] bridge dropped with exec-pty child running — reaping channel:{}"),
               channel_name(ch));
      break;
    }
  }
  const char* reason = "child-exit";
  auto code = reap_or_kill(pid);
  if (!code) {
    LOG_INFO(fmt::runtime(is_shell ? "[MeshSSH] shell forwarder ended with child alive — killed channel:{}"
                                   : "[MeshSSH] exec-pty forwarder ended with child alive — killed channel:{}"),
             channel_name(ch));
    code = 137;
    reason = "killed";
  }
  outbox->send_exit_status(ch, *code);
  outbox->send_eof(ch);
  outbox->close_channel(ch);
  if (auto b = bridges.lock()) remove_bridge_logged(b, ch, reason);
}

void pty_reader(int fd, QueueSender out_tx) {
  std::string buf(kPtyReadBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!out_tx.send(buf.substr(0, static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
}

void pty_writer_thread(pty_writer::PtyWriter w, QueueReceiver in_rx) {
  block_sigpipe();
  while (auto chunk = in_rx->pop()) {
    if (!w.write_all(*chunk)) break;
  }
}

void output_reader(int fd, std::uint32_t ch, bool is_stderr, std::shared_ptr<Outbox> outbox) {
  std::string buf(kPipeReadBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!outbox->send_data(ch, buf.substr(0, static_cast<std::size_t>(n)), is_stderr)) break;
  }
  ::close(fd);
}

void stdin_writer(int fd, QueueReceiver in_rx) {
  // A child that exits without reading its input must end only that input, not the process.
  block_sigpipe();
  pty_writer::PtyWriter w(fd);  // owns and closes the pipe's write end
  while (auto chunk = in_rx->pop()) {
    if (!w.write_all(*chunk)) break;
  }
}

// A pipe child's end as the peer sees it: its own code, 128 + the signal that ended it, and 255
// when it could not be waited for (never a success that did not happen).
std::uint32_t pipe_exit_code(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

void exec_waiter(std::uint32_t ch, pid_t pid, std::thread out_reader, std::thread err_reader,
                 std::shared_ptr<OneShot> close_rx, std::shared_ptr<Outbox> outbox,
                 std::weak_ptr<BridgeTable> bridges) {
  const char* reason = "child-exit";
  std::uint32_t code = 0;
  int pfd = pidfd_open(pid);
  bool closed = false;
  int status = 0;
  for (;;) {
    pollfd c{close_rx->efd};
    pollfd p{pfd};
    if (pfd >= 0)
      poll_in({&p, &c}, -1);
    else
      poll_in({&c}, 20);
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      code = pipe_exit_code(status);
      break;
    }
    if (r < 0) {
      code = 255;
      break;
    }
    if (c.revents) {
      closed = true;
      break;
    }
  }
  if (pfd >= 0) ::close(pfd);
  if (closed) {
    LOG_INFO("[MeshSSH] bridge dropped with exec child running — killing channel:{}", channel_name(ch));
    ::kill(pid, SIGKILL);
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    code = r == pid && WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 137;
    reason = "killed";
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  outbox->send_exit_status(ch, code);
  outbox->send_eof(ch);
  outbox->close_channel(ch);
  if (auto b = bridges.lock()) remove_bridge_logged(b, ch, reason);
}

}  // namespace

void block_sigpipe() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

std::optional<std::uint32_t> reap_or_kill(int pid) {
  auto code_of = [](int status) -> std::uint32_t {
    return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1u;
  };
  int status = 0;
  for (int attempt = 1; attempt <= 50; ++attempt) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return code_of(status);
    if (attempt < 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::kill(pid, SIGHUP) != 0) return std::nullopt;
  for (int i = 0; i <= 4; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  // Reaped here so a killed child never lingers as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

bool launch_pty(const LaunchContext& ctx, bool is_shell, const std::string& command, const PendingPty& pty,
                const EnvList& pairs, std::vector<std::function<void()>>& start_after_reply) {
  const char* what = is_shell ? "" : "exec ";
  int master = -1, slave = -1;
  winsize ws{pty.rows, pty.cols, pty.pixel_width, pty.pixel_height};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    LOG_ERROR("[MeshSSH] {}openpty failed err:{}", what, std::strerror(errno));
    return false;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  auto shared_master = std::make_shared<PtyMaster>(master);

  const Account acct = account();
  Env env = process_env();
  set_var(env, "SHELL", acct.shell);
  set_var(env, "TERM", pty.term);
  for (const auto& [k, v] : pairs) set_var(env, k, v);
  std::string cwd = get_var(env, "HOME").value_or(acct.home);
  std::string path;
  std::vector<std::string> argv;
  if (is_shell) {
    auto sh = get_var(env, "SHELL");
    path = sh && is_executable_file(*sh) ? *sh : acct.shell;
    argv = {"-" + std::filesystem::path(path).filename().string()};
  } else {
    path = "/bin/sh";
    argv = {"/bin/sh", "-c", command};
  }
  std::string error;
  ChildIo io;
  io.slave = slave;
  pid_t pid = spawn(path, argv, env, cwd, io, error);
  ::close(slave);
  if (pid < 0) {
    LOG_ERROR(fmt::runtime(is_shell ? "[MeshSSH] spawn shell failed err:{}" : "[MeshSSH] exec spawn failed err:{}"),
              error);
    return false;
  }
  auto writer = pty_writer::eot_safe_take_writer(master);
  if (!writer) {
    LOG_ERROR("[MeshSSH] {}take_writer failed err:{}", what, writer.error().message);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    LOG_ERROR("[MeshSSH] {}clone_reader failed err:{}", what, std::strerror(errno));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  auto input = std::make_shared<ChunkQueue>();
  auto output = std::make_shared<ChunkQueue>(kPtyOutputLimit);
  auto close_sig = std::make_shared<OneShot>();
  {
    std::optional<ChannelBridge> old;
    std::lock_guard lk(ctx.bridges->first);
    auto& slot = ctx.bridges->second;
    if (auto it = slot.find(ctx.channel); it != slot.end()) {
      old = std::move(it->second);
      slot.erase(it);
    }
    slot.emplace(ctx.channel, PtyBridge{master, shared_master, QueueSender(input), CloseSender(close_sig)});
  }
  start_after_reply.push_back([w = std::make_shared<pty_writer::PtyWriter>(std::move(*writer)), reader, input, output,
                               close_sig, pid, is_shell, ctx]() mutable {
    std::thread(pty_writer_thread, std::move(*w), QueueReceiver(input)).detach();
    std::thread(pty_reader, reader, QueueSender(output)).detach();
    std::thread(pty_forwarder, ctx.channel, is_shell, pid, QueueReceiver(output), close_sig, ctx.outbox,
                std::weak_ptr<BridgeTable>(ctx.bridges))
        .detach();
  });
  return true;
}

bool launch_pipe(const LaunchContext& ctx, const std::string& command, const EnvList& pairs,
                 std::vector<std::function<void()>>& start_after_reply) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    LOG_ERROR("[MeshSSH] exec spawn failed err:{}", std::strerror(errno));
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    LOG_ERROR("[MeshSSH] exec spawn failed err:{}", std::strerror(errno));
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  Env env = process_env();
  for (const auto& [k, v] : pairs) set_var(env, k, v);
  // In the home folder, as on a terminal: scp -O and rsync name files relative to it.
  const std::string cwd = get_var(env, "HOME").value_or(account().home);
  ChildIo io;
  io.in = in[0];
  io.out = out[1];
  io.err = err[1];
  std::string error;
  pid_t pid = spawn("/bin/sh", {"/bin/sh", "-c", command}, env, cwd, io, error);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    LOG_ERROR("[MeshSSH] exec spawn failed err:{}", error);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  auto input = std::make_shared<ChunkQueue>();
  auto close_sig = std::make_shared<OneShot>();
  {
    std::optional<ChannelBridge> old;
    std::lock_guard lk(ctx.bridges->first);
    auto& slot = ctx.bridges->second;
    if (auto it = slot.find(ctx.channel); it != slot.end()) {
      old = std::move(it->second);
      slot.erase(it);
    }
    slot.emplace(ctx.channel, PipeBridge{QueueSender(input), CloseSender(close_sig)});
  }
  start_after_reply.push_back([stdin_w = in[1], stdout_r = out[0], stderr_r = err[0], input, close_sig, pid, ctx] {
    std::thread(stdin_writer, stdin_w, QueueReceiver(input)).detach();
    std::thread o(output_reader, stdout_r, ctx.channel, false, ctx.outbox);
    std::thread e(output_reader, stderr_r, ctx.channel, true, ctx.outbox);
    std::thread(exec_waiter, ctx.channel, pid, std::move(o), std::move(e), close_sig, ctx.outbox,
                std::weak_ptr<BridgeTable>(ctx.bridges))
        .detach();
  });
  return true;
}

}  // namespace mesh_ssh
