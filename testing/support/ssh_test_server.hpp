// SshTestServer: a small libssh-based SSH server on a free 127.0.0.1 port for what OpenSSH's sshd
// will not do on request. Any password is accepted (no other method). Exec requests
// are scripts of this server ("eof-then-status 3", "refuse", ...; see Behaviour below) and a
// shell request runs the shell script given to the constructor. One thread per connection; the
// destructor ends them all.
//
// Commands (the exec request's text):
//   "eof-then-status N"   prints "out\n", sends EOF, then exit-status N, then closes
//   "status N"            prints "out\n", exit-status N, EOF, close (the usual order)
//   "signal-only SIG"     exit-signal SIG, EOF, close (no exit-status)
//   "no-status"           EOF and close without exit-status or exit-signal
//   "refuse"              answers the exec request with a failure
//   "never-read"          accepts, never reads its input and never ends
//   "eof-no-close"        prints "bye\n", sends EOF and keeps the channel open
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt::testing {

class SshTestServer {
 public:
  // shell_command: what a shell request behaves like (one of the commands above).
  explicit SshTestServer(std::string shell_command = "status 0");
  ~SshTestServer();
  SshTestServer(const SshTestServer&) = delete;
  SshTestServer& operator=(const SshTestServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // Exec commands received so far, in order.
  std::vector<std::string> commands() const;

 private:
  void accept_loop();
  void serve(void* session);

  std::string shell_command_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  void* bind_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<int> session_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kt::testing
