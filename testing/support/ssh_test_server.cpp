/*
 * Runs a scripted SSH server inside the test process. The constructor binds a loopback port and
 * starts an accept thread, which gives each accepted session a thread of its own to do the key
 * exchange, answer requests and play the requested command on the channel. mu_ guards the recorded
 * commands and the session sockets, which the destructor shuts down to end sessions still waiting
 * for a message. Teardown depends on its order: accept thread, then sockets, then session threads.
 */
#include "testing/support/ssh_test_server.hpp"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "testing/support/test_process.hpp"

namespace kt::testing {
namespace {

// Splits the command at white space, so "eof-then-status 3" gives verb "eof-then-status" and arg
// "3". The two status verbs need a number, as std::stoi throws on an empty arg. An unknown verb
// behaves like "never-read".
void run_behaviour(ssh_channel chan, const std::string& command) {
  std::istringstream in(command);
  std::string verb, arg;
  in >> verb >> arg;
  auto write_out = [&](const char* text) {
    ssh_channel_write(chan, text, static_cast<uint32_t>(std::string_view(text).size()));
  };
  if (verb == "status") {
    write_out("out\n");
    ssh_channel_request_send_exit_status(chan, std::stoi(arg));
    ssh_channel_send_eof(chan);
    ssh_channel_close(chan);
  } else if (verb == "eof-then-status") {
    write_out("out\n");
    ssh_channel_send_eof(chan);
    ssh_channel_request_send_exit_status(chan, std::stoi(arg));
    ssh_channel_close(chan);
  } else if (verb == "signal-only") {
    ssh_channel_request_send_exit_signal(chan, arg.c_str(), 0, "", "");
    ssh_channel_send_eof(chan);
    ssh_channel_close(chan);
  } else if (verb == "no-status") {
    ssh_channel_send_eof(chan);
    ssh_channel_close(chan);
  } else if (verb == "eof-no-close") {
    write_out("bye\n");
    ssh_channel_send_eof(chan);
  }
  // "never-read": nothing at all.
}

}  // namespace

SshTestServer::SshTestServer(std::string shell_command) : shell_command_(std::move(shell_command)) {
  ssh_init();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("host key generation failed");
  ssh_bind b = ssh_bind_new();
  port_ = free_loopback_port();
  // libssh reads this option through an int pointer, so the 16-bit port_ cannot be passed
  // directly.
  int port = port_;
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);
  if (ssh_bind_listen(b) != SSH_OK) {
    // The message belongs to the bind object, so it is copied before the free.
    std::string why = ssh_get_error(b);
    ssh_bind_free(b);
    throw std::runtime_error("ssh_bind_listen: " + why);
  }
  // Set before the thread starts, because accept_loop reads it straight away.
  bind_ = b;
  acceptor_ = std::thread([this] { accept_loop(); });
}

SshTestServer::~SshTestServer() {
  // Set before the wake-up connection, so that the accept it releases finds the flag.
  stopping_ = true;
  // Wake the blocking accept with a connection of our own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Joined first: only the accept thread adds to threads_, so the list is final from here on.
  acceptor_.join();
  ::close(fd);
  {
    // The lock ends with this block, since serve takes mu_ on its way out and joining under it
    // would deadlock.
    std::lock_guard lk(mu_);
    for (int s : session_fds_) ::shutdown(s, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::string> SshTestServer::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

void SshTestServer::accept_loop() {
  auto* b = static_cast<ssh_bind>(bind_);
  while (!stopping_) {
    ssh_session s = ssh_new();
    // The second look at stopping_ drops the destructor's wake-up connection instead of serving
    // it.
    if (ssh_bind_accept(b, s) != SSH_OK || stopping_) {
      ssh_free(s);
      continue;
    }
    std::lock_guard lk(mu_);
    session_fds_.push_back(ssh_get_fd(s));
    threads_.emplace_back([this, s] { serve(s); });
  }
}

void SshTestServer::serve(void* raw) {
  auto s = static_cast<ssh_session>(raw);
  if (ssh_handle_key_exchange(s) == SSH_OK) {
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
    while (ssh_message msg = ssh_message_get(s)) {
      int type = ssh_message_type(msg);
      int sub = ssh_message_subtype(msg);
      if (type == SSH_REQUEST_AUTH) {
        if (sub == SSH_AUTH_METHOD_PASSWORD) {
          ssh_message_auth_reply_success(msg, 0);
        } else {
          // Clients usually probe with another method first; this refusal names password as the
          // one to try next.
          ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
          ssh_message_reply_default(msg);
        }
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
        ssh_message_channel_request_open_reply_accept(msg);
      } else if (type == SSH_REQUEST_CHANNEL) {
        ssh_channel chan = ssh_message_channel_request_channel(msg);
        if (sub == SSH_CHANNEL_REQUEST_EXEC || sub == SSH_CHANNEL_REQUEST_SHELL) {
          // A shell request is recorded in commands_ too, under the constructor's script.
          std::string cmd = sub == SSH_CHANNEL_REQUEST_EXEC ? ssh_message_channel_request_command(msg) : shell_command_;
          {
            std::lock_guard lk(mu_);
            commands_.push_back(cmd);
          }
          // Tested after the recording, so a refused command still shows up in commands().
          if (cmd == "refuse") {
            ssh_message_reply_default(msg);
          } else {
            ssh_message_channel_request_reply_success(msg);
            run_behaviour(chan, cmd);
          }
        } else if (sub == SSH_CHANNEL_REQUEST_PTY || sub == SSH_CHANNEL_REQUEST_ENV ||
                   sub == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
          ssh_message_channel_request_reply_success(msg);
        } else {
          ssh_message_reply_default(msg);
        }
      } else {
        ssh_message_reply_default(msg);
      }
      ssh_message_free(msg);
    }
  }
  {
    std::lock_guard lk(mu_);
    std::erase(session_fds_, ssh_get_fd(s));
  }
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace kt::testing
