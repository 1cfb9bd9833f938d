/*
 * Runs a child program with given stdin and environment, collects its stdout and stderr, and waits
 * for it to end. Three pipes connect the two processes, and a single poll loop serves them until
 * both outputs reach their end and the input is delivered or refused. The hex helpers below are
 * independent of that.
 */
#include "testing/support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kt::testing {

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& extra_env) {
  ProgramResult r;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the started program, except the copies dup2 makes on 0, 1
  // and 2. If it inherited in[1], it would never see the end of its own stdin.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is made before the fork: the caller's other threads may hold the
  // allocator's lock at that moment, and a child that allocates (setenv) could wait for ever.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    // Inherited variables that extra_env also names are dropped, so each override appears once:
    // with HOME in extra_env, the old HOME=... entry is skipped.
    if (!extra_env.contains(std::string(kv.substr(0, kv.find('='))))) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when the exec failed; the caller then sees exit code 127, as from a shell.
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent must close the child's ends, or the reads below would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // Feed stdin and drain both outputs together so that neither side can block the other.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open || in_fd >= 0) {
    // Rebuilt each round so that closed descriptors are no longer polled.
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors count too, not just the requested events: the read or write below then
      // returns the end or the error.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write means the child no longer reads; the rest of the input is dropped and its
        // output is still collected.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string to_hex(const void* data, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not give a negative index: 0xaf becomes d[10] and
  // d[15], "af".
  auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string to_hex(const std::string& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Reads pairs and ignores an odd last digit: "abc" gives the single byte 0xab. A pair such as "zz"
// makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace kt::testing
