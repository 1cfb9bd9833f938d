// KnownHostsService: the per-user trust store of SSH host keys (known-hosts.json), trusted on
// first use. Every SSH client path (terminals, SFTP, the VPN exit) builds a HostKeyVerifier per
// connection and checks the server's key with it after key exchange, before authentication.
// Thread-safety: every store access goes through one worker thread, started on first use, that
// runs operations strictly one at a time in arrival order; all methods may be called from any
// thread (never from the worker itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"

namespace kt {

class AppPaths;

inline constexpr std::string_view kHostKeyChangedPrefix = "HOST_KEY_CHANGED:";

namespace known_hosts_text {
inline constexpr const char* kInvalidIdentity = "Invalid cloud VM host-key identity";
inline constexpr const char* kIdentityWithBypass = "Cloud VM host-key verification cannot use the mesh bypass";
inline constexpr const char* kSignInToConnect = "Sign in before connecting";
inline constexpr const char* kSignInToTrust = "Sign in before trusting a host key";
inline constexpr const char* kInvalidReplacement = "Invalid host-key replacement";
inline constexpr const char* kWorkerUnavailable = "Known-hosts worker unavailable";
inline constexpr const char* kChangedSinceConfirmation =
    "Known host changed since confirmation; reconnect to review its key";
inline constexpr const char* kInvalidPath = "Invalid known-hosts path";
// A host name that looks like a cloud VM identity could otherwise claim that VM's record.
inline constexpr const char* kIdentityLikeHost = "Invalid host name: a cloud VM identity is not a host name";
}  // namespace known_hosts_text

// One trusted key. JSON members in the order alg, fingerprint, first_seen_ms.
struct HostKeyRecord {
  std::string alg;          // "ssh-ed25519", "ssh-rsa", ...
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the key blob's SHA-256
  std::int64_t first_seen_ms = 0;

  nlohmann::ordered_json to_json() const;
  static Result<HostKeyRecord> from_json(const nlohmann::json& v);
  bool operator==(const HostKeyRecord&) const = default;
};

// The report of a changed key, carried in the "HOST_KEY_CHANGED:" error text and sent back by
// the page with ssh_trust_host_key. Keys are snake_case everywhere.
struct HostKeyChange {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> host_key_identity;
  HostKeyRecord expected;
  HostKeyRecord offered;

  nlohmann::ordered_json to_json() const;
  // Compact JSON in the fixed key order.
  std::string to_json_text() const;
  // "HOST_KEY_CHANGED:" followed by the compact JSON, nothing after it.
  std::string error_text() const;
  static Result<HostKeyChange> from_json(const nlohmann::json& v);
  // Finds the code anywhere in text and reads exactly one change after it (trailing white
  // space allowed); absent when the code is missing or the rest is not one such value.
  static std::optional<HostKeyChange> from_error(std::string_view text);
  bool operator==(const HostKeyChange&) const = default;
};

// The error of a host-key callback: a library failure or a verification refusal.
struct HostKeyError {
  enum class Kind { Ssh, Verification };
  Kind kind = Kind::Verification;
  std::string text;

  const std::string& display() const { return text; }
  std::string debug() const;
};

// The key a server offered, in stored form.
struct OfferedHostKey {
  std::string alg;
  std::string fingerprint;
};

// "SHA256:" + unpadded standard base64 of a SHA-256 digest.
std::string sha256_fingerprint(std::string_view digest);

// The store key: the identity when given, else "<host>:<port>".
std::string known_hosts_store_key(std::string_view host, std::uint16_t port,
                                  const std::optional<std::string>& identity);
// Whether an identity passes the vm:" rule (4..2048 bytes, begins v m : ").
bool valid_host_key_identity(std::string_view identity);
// Full Unicode lower-case mapping (A-Z to a-z for ordinary names).
std::string lowercase_host(std::string_view host);

class KnownHostsService;

// One connection's checker, built by KnownHostsService::verifier. Cheap to copy.
class HostKeyVerifier {
 public:
  // Accepts the offered key or refuses it with the store's text ("HOST_KEY_CHANGED:..." for a
  // changed key). Blocks until the worker answers.
  Status check(const OfferedHostKey& key) const;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& store_path() const { return store_path_; }
  const std::optional<std::string>& host_key_identity() const { return host_key_identity_; }

 private:
  friend class KnownHostsService;
  std::string host_;
  std::uint16_t port_ = 0;
  std::filesystem::path store_path_;
  std::optional<std::string> host_key_identity_;
  std::shared_ptr<KnownHostsService> service_;
};

class KnownHostsService : public std::enable_shared_from_this<KnownHostsService> {
 public:
  // Where the signed-in user's store lives; absent while nobody is signed in.
  using PathSource = std::function<std::optional<std::filesystem::path>()>;

  struct Operation {
    std::filesystem::path path;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> host_key_identity;
    std::string alg;
    std::string fingerprint;
    std::int64_t seen_ms = 0;
    std::optional<HostKeyRecord> expected;  // present: a replacement; absent: a check
  };

  explicit KnownHostsService(PathSource known_hosts_path);
  // The signed-in user's known-hosts.json, as AppPaths names it at the time of each use.
  explicit KnownHostsService(std::shared_ptr<AppPaths> paths);
  ~KnownHostsService();
  KnownHostsService(const KnownHostsService&) = delete;
  KnownHostsService& operator=(const KnownHostsService&) = delete;

  // Synchronous, no file I/O. mesh_bypass: the connection goes through a SOCKS5 proxy.
  Result<HostKeyVerifier> verifier(std::string_view host, std::uint16_t port, bool mesh_bypass,
                                   const std::optional<std::string>& host_key_identity);
  // Replaces a stored key, but only while the store still holds the key the user was shown.
  Status replace(const HostKeyChange& change);
  // The only way to the store: queues the operation and waits for the worker's answer.
  Status submit(Operation op);

  // One read-compare-write on the store file; runs on the worker (public for tests).
  static Status apply(const Operation& op);

 private:
  struct Job {
    Operation op;
    std::promise<Status> reply;
  };
  void start_worker();
  void worker_loop();

  PathSource path_source_;
  std::once_flag worker_once_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace kt
