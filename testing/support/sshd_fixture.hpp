// SshdFixture: a real OpenSSH sshd on a free 127.0.0.1 port with a generated configuration and
// host key, for tests of every SSH client path (terminals, exec, SFTP, forwards). user() logs in
// with generated client keys: when the tests run as root it is a test user with /bin/sh made
// once per machine (it also has a password, kept in a root-only file so that parallel tests agree
// on it); otherwise it is the current user (key auth only). The daemon and everything it started
// are stopped, and its directory removed, when the fixture ends.
// Not thread-safe: use one fixture from one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::testing {

struct SshdOptions {
  std::string host_key_type = "ed25519";  // ssh-keygen -t value: ed25519, rsa, ecdsa
  std::vector<std::string> extra_config;  // sshd_config lines added at the end
  bool password_auth = true;              // PasswordAuthentication (only useful as root)
  std::string log_level = "VERBOSE";
  bool start = true;  // start in the constructor
};

// A client key pair whose public half is authorized for the current user.
struct ClientKey {
  std::filesystem::path private_path;
  std::string private_pem;  // the private key file's text
  std::string public_line;  // "ssh-ed25519 AAAA... comment"
  std::string passphrase;
};

struct PasswordUser {
  std::string name;
  std::string password;
};

class SshdFixture {
 public:
  explicit SshdFixture(SshdOptions options = {});
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  void start();
  void stop();
  bool running();
  // Ends every open connection (the listener's per-connection children) as a dropped network
  // would; the listener stays, so a reconnect succeeds. The number ended.
  int drop_connections();
  // The processes serving open connections: every process below the listener.
  std::vector<pid_t> connection_processes() const;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // The login name for key authentication (see above); current_user() is authorized too.
  const std::string& user() const { return user_; }
  const std::string& current_user() const { return current_user_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The default ed25519 client key (OpenSSH format, no passphrase).
  const ClientKey& client_key() const { return keys_.front(); }
  // Another authorized key. format: "openssh", "pem" (PKCS#1) or "pkcs8"; type: ed25519, rsa, ecdsa.
  ClientKey add_client_key(const std::string& type, const std::string& format = "openssh",
                           const std::string& passphrase = {});
  // A key pair that is NOT authorized (for refusal tests).
  ClientKey unauthorized_key(const std::string& type = "ed25519");

  // The password user when the fixture could make one (running as root), else absent.
  std::optional<PasswordUser> password_user() const { return password_user_; }

  // The host key as `ssh-keygen -lf` prints it: "SHA256:..." and the key's algorithm name.
  std::string host_key_fingerprint() const;
  std::string host_key_alg() const;
  // Generates a new host key and restarts sshd on the same port.
  void swap_host_key();

  std::string log() const;
  std::filesystem::path log_path() const { return dir_.path() / "sshd.log"; }

 private:
  void write_config();
  void generate_host_key();
  ClientKey make_key(const std::string& name, const std::string& type, const std::string& format,
                     const std::string& passphrase);
  void authorize(const ClientKey& key);

  SshdOptions options_;
  TempDir dir_{"kt-sshd"};
  std::uint16_t port_ = 0;
  std::string current_user_;
  std::string user_;
  std::vector<ClientKey> keys_;
  std::optional<PasswordUser> password_user_;
  int key_counter_ = 0;
  int host_key_generation_ = 0;
  TestProcess process_;
};

// microsocks, a SOCKS5 proxy, on a free 127.0.0.1 port.
class MicrosocksFixture {
 public:
  MicrosocksFixture();
  ~MicrosocksFixture() { process_.stop(); }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the form SshConnectParams::socks5_proxy takes.
  std::string address() const;
  void stop() { process_.stop(); }

 private:
  TempDir dir_{"kt-socks"};
  std::uint16_t port_ = 0;
  TestProcess process_;
};

}  // namespace kt::testing
