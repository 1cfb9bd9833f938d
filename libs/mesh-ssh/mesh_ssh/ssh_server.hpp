// MeshSshServer: the inbound SSH server through which the user's other devices reach this device
// over the mesh. One listener with its accept thread; each connection gets one owner thread that
// alone touches its libssh session (child processes, readers and bridges hand their output to it
// through a queue). Admission is by public key against the authorized key list and the optional
// access-policy allow-list; replacing either cuts off live connections whose key no longer
// qualifies. Thread-safe; the key list, policy and callback survive stop() and apply to the next
// start().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kt/result.hpp"
#include "mesh_ssh/ssh_key.hpp"

namespace mesh_ssh {

struct SocketAddr {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 0;
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

struct MeshSshServerConfig {
  SocketAddr bind;
  SshKey host_key;  // the device's mesh key, the only host key
  std::vector<std::string> authorized_pubkeys;
  std::string tolven_id;
  std::optional<std::uint32_t> channel_buffer_size;
  // A session with no traffic either way for this long is ended.
  std::chrono::seconds inactivity_timeout{3600};
  // A connection that has not finished the key exchange and public-key authentication within
  // this time (on kt::clock()) is cut, as sshd's LoginGraceTime: long enough for a person at a
  // passphrase or host-key prompt. No more than max_unauthenticated such connections are held
  // at once, so that a peer cannot hold the app's threads and descriptors without a key. Every
  // device reaches the server from the same address (the mesh daemon's forward), so the bounds
  // are over all sources together and never cut a handshake that moves.
  std::chrono::seconds login_grace_time{120};
  // At this bound a newcomer takes the place of the handshake short of its key exchange whose
  // peer has been quiet the longest; with none of those left, of the oldest connection whose key
  // exchange was answered and that is still short of its login; else it waits in the listen
  // queue, never reset.
  std::size_t max_unauthenticated = 256;
  // From this many on, a stalled handshake is cut at once instead of at the end of its grace.
  std::size_t unauthenticated_pressure = 64;
  // A handshake has stalled when its peer, before its own key-exchange message was answered, has
  // sent nothing for this long while the server has read all it sent and owes it nothing. A peer
  // past that point may be waiting on its user and never counts as stalled.
  std::chrono::milliseconds stalled_after{2000};
  // What one peer key's connections, channels, processes and SFTP handles may hold together, in
  // descriptors; past it that key alone is refused, in words. Absent: a quarter of the peers'
  // share of the descriptors.
  std::optional<std::size_t> descriptors_per_key;
};

struct MeshSshServerError {
  enum class Kind { AlreadyRunning, NotRunning, Bind, AccessPolicyUnavailable };
  Kind kind;
  std::string detail;  // the address (AlreadyRunning) or the OS error text (Bind)
  std::string to_string() const;
};

struct ListenerHealth {
  enum class State { Stopped, Serving, Died };
  State state = State::Stopped;
  SocketAddr addr;
};

// One live inbound connection as the interface lists it.
struct MeshSessionInfo {
  std::uint64_t id = 0;
  std::string peer;
  std::optional<std::string> fingerprint;  // absent until public-key authentication succeeded
  std::string user;
  std::int64_t connected_at_ms = 0;  // wall clock, milliseconds since 1970
};

struct ServerShared;
struct RunningListener;

class MeshSshServer {
 public:
  MeshSshServer();
  ~MeshSshServer();
  MeshSshServer(const MeshSshServer&) = delete;
  MeshSshServer& operator=(const MeshSshServer&) = delete;

  std::expected<SocketAddr, MeshSshServerError> start(MeshSshServerConfig config);
  std::expected<void, MeshSshServerError> stop();
  ListenerHealth health() const;
  std::size_t active_connection_count() const;
  // Every registry entry, revoked ones included: what still has a live connection thread.
  std::size_t registered_connection_count() const;

  void update_authorized_pubkeys(std::vector<std::string> keys);
  // The same replacement, only while the server holds no keys (a first list, as from the
  // mirror, never overwrites what a refresh has put in); true when it replaced them.
  bool seed_authorized_pubkeys(std::vector<std::string> keys);
  // Absent: unrestricted. The number of sessions revoked.
  std::expected<std::size_t, MeshSshServerError> set_allowed_fingerprints(
      std::optional<std::vector<KeyFingerprint>> allowed);
  void set_unknown_key_handler(std::function<void()> handler);

  std::vector<MeshSessionInfo> sessions() const;
  // Cuts one connection off (as a policy revocation would); false when no such live connection.
  bool end_session(std::uint64_t id);

 private:
  std::shared_ptr<ServerShared> shared_;
  mutable std::mutex listener_mu_;
  std::unique_ptr<RunningListener> listener_;
};

}  // namespace mesh_ssh
