// LibsshPeer: a libssh client connected to an SSH server on loopback and authenticated with an
// OpenSSH private key file; it opens session channels, asks for the "sftp" subsystem and
// exchanges raw SFTP packets, for tests that send what OpenSSH's own clients never would.
// Not thread-safe: one thread per peer.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kt::testing {

class LibsshPeer {
 public:
  LibsshPeer(std::uint16_t port, const std::filesystem::path& private_key) : session_(ssh_new()) {
    const unsigned int p = port;
    const long timeout = 10;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
    ssh_options_set(session_, SSH_OPTIONS_USER, "peer");
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_connect(session_) != SSH_OK) fail(std::string("connect: ") + ssh_get_error(session_));
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(private_key.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
      fail("key: " + private_key.string());
    const int rc = ssh_userauth_publickey(session_, nullptr, key);
    ssh_key_free(key);
    if (rc != SSH_AUTH_SUCCESS) fail(std::string("auth: ") + ssh_get_error(session_));
  }
  ~LibsshPeer() {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  LibsshPeer(const LibsshPeer&) = delete;
  LibsshPeer& operator=(const LibsshPeer&) = delete;

  ssh_session session() const { return session_; }
  bool connected() const { return ssh_is_connected(session_) != 0; }

  // A session channel, or none when the server refused to open it.
  ssh_channel open_session() {
    ssh_channel ch = ssh_channel_new(session_);
    if (ssh_channel_open_session(ch) != SSH_OK) {
      ssh_channel_free(ch);
      return nullptr;
    }
    return ch;
  }
  // A session channel running the SFTP server, its version exchange done; none when refused.
  ssh_channel open_sftp() {
    ssh_channel ch = open_session();
    if (!ch) return nullptr;
    if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
      ssh_channel_free(ch);
      return nullptr;
    }
    std::string init("\x01\x00\x00\x00\x03", 5);
    if (!send_packet(ch, init) || !read_packet(ch)) {
      ssh_channel_free(ch);
      return nullptr;
    }
    return ch;
  }
  static bool send_raw(ssh_channel ch, const std::string& bytes) {
    return ssh_channel_write(ch, bytes.data(), static_cast<std::uint32_t>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // One SFTP packet: its length, then `body` (type byte first).
  static bool send_packet(ssh_channel ch, const std::string& body) {
    std::string framed;
    for (int s = 24; s >= 0; s -= 8) framed += static_cast<char>((body.size() >> s) & 0xff);
    return send_raw(ch, framed + body);
  }
  // The next SFTP reply without its length; none by the time-out or at the channel's end.
  static std::optional<std::string> read_packet(ssh_channel ch, int timeout_ms = 10000) {
    auto head = read_exact(ch, 4, timeout_ms);
    if (!head) return std::nullopt;
    std::uint32_t n = 0;
    for (unsigned char c : *head) n = (n << 8) | c;
    return read_exact(ch, n, timeout_ms);
  }

 private:
  static std::optional<std::string> read_exact(ssh_channel ch, std::size_t n, int timeout_ms) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      char buf[65536];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const int got = ssh_channel_read_timeout(
          ch, buf, static_cast<std::uint32_t>(std::min(n - out.size(), sizeof buf)), 0, static_cast<int>(left.count()));
      if (got < 0 || (got == 0 && ssh_channel_is_eof(ch))) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // A constructor that throws runs no destructor: the session goes with the exception.
  [[noreturn]] void fail(const std::string& why) {
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
    throw std::runtime_error(why);
  }

  ssh_session session_;
};

}  // namespace kt::testing
