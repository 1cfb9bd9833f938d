// An HTTPS peer on loopback for replies the stand-in never writes: an HTTP/1.0 body that only
// the close ends, a stream without end, a body longer than its Content-Length. Each connection
// is handed, with its request head read, to the test's `serve`, which writes what it likes; the
// connection then ends with TLS's close_notify or, with `abrupt`, by the socket's close alone.
// The certificate is for 127.0.0.1 under a CA of its own (ca_file()). Connections are served one
// after another on one thread.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "testing/standin-backend/test_ca.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::testing {

class TlsPeer {
 public:
  struct Conn {
    std::string request;  // the head, up to its blank line
    bool abrupt = false;  // end without close_notify
    // False once the client has gone (or the peer is stopping).
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        if (stopping->load()) return false;
        const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    SSL* ssl = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    std::size_t sent = 0;
  };

  explicit TlsPeer(std::function<void(Conn&)> serve) : serve_(std::move(serve)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-stream must not end the test
    auto ca = standin::TestCa::generate({"localhost"});
    ca_file_ = dir_.path() / "ca.pem";
    std::ofstream(ca_file_) << ca.ca_pem;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, ca.server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, ca.server_key.get()) != 1)
      throw std::runtime_error("tls peer: no server context");
    fd_ = listen_loopback(port_, 8);
    if (fd_ < 0 || port_ == 0) throw std::runtime_error("tls peer: no listener");
    thread_ = std::thread([this] { run(); });
  }
  ~TlsPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  int connections() const { return connections_.load(); }
  // Bytes the last connection's serve wrote before it ended.
  std::size_t last_sent() const { return last_sent_.load(); }

 private:
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      Conn conn;
      conn.ssl = ssl;
      conn.stopping = &stopping_;
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (conn.request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          conn.request.append(buf, static_cast<std::size_t>(n));
        }
        serve_(conn);
        if (!conn.abrupt) SSL_shutdown(ssl);
      }
      last_sent_ = conn.sent;
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::function<void(Conn&)> serve_;
  TempDir dir_{"kt-tls-peer"};
  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> last_sent_{0};
  std::thread thread_;
};

}  // namespace kt::testing
