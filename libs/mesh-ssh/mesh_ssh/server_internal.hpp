// The shared parts of MeshSshServer and what one connection's handler is made of: the access
// record (allow-list, authorized fingerprint set, connection registry), the channel tables, the
// channel bridges and the bodies of the threads that run a channel's process or relay. Private
// to the library.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kt/runtime/clock.hpp"
#include "mesh_ssh/chunk_queue.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"
#include "mesh_ssh/outbox.hpp"
#include "mesh_ssh/ssh_server.hpp"

struct ssh_session_struct;

namespace mesh_ssh {

// A parked session channel: the owner thread keeps the libssh object; the table only records
// that the channel waits for its shell, exec or subsystem request.
struct ParkedChannel {};
using ParkedTable = std::pair<std::mutex, std::unordered_map<std::uint32_t, ParkedChannel>>;

struct PtyMaster {
  explicit PtyMaster(int f) : fd(f) {}
  ~PtyMaster() { ::close(fd); }
  int fd;
  std::mutex mu;
};

struct PtyBridge {
  std::optional<int> master_fd;
  std::shared_ptr<PtyMaster> master;
  QueueSender input_tx;
  CloseSender close_tx;
};
struct PipeBridge {
  QueueSender stdin_tx;  // reset at end-of-file
  CloseSender close_tx;
};
using ChannelBridge = std::variant<PtyBridge, PipeBridge>;
using BridgeTable = std::pair<std::mutex, std::unordered_map<std::uint32_t, ChannelBridge>>;

struct SshConnection {
  std::weak_ptr<ParkedTable> parked_channels;
  std::weak_ptr<BridgeTable> bridges;
  int socket = -1;  // a duplicate, only to shut the connection down
  std::optional<KeyFingerprint> fingerprint;
  bool revoked = false;
  std::string peer;
  std::string source;  // the peer's address without its port
  // The server itself holds the handshake up (an answer to a refused key waits on purpose): its
  // peer's silence meanwhile is no stall.
  bool server_busy = false;
  // The peer has sent its own key-exchange message and had the server's reply: from there on
  // it may wait on its user (a host key to confirm, a passphrase, a key's touch), and its
  // silence is no stall. Before it, silence is what a flood holding places looks like.
  bool kex_answered = false;
  std::string user;
  std::int64_t connected_at_ms = 0;
  kt::Clock::TimePoint accepted_at = kt::clock().now();

  SshConnection() = default;
  SshConnection(SshConnection&& o) noexcept { *this = std::move(o); }
  SshConnection& operator=(SshConnection&& o) noexcept;
  ~SshConnection();
  void revoke();
};

struct SshAccess {
  std::optional<std::set<KeyFingerprint>> allowed_fingerprints;
  std::optional<std::set<KeyFingerprint>> authorized_fingerprints;
  std::unordered_map<std::uint64_t, SshConnection> connections;
  std::uint64_t next_connection_id = 0;
  // One budget per peer key, shared by its live connections.
  std::map<KeyFingerprint, std::weak_ptr<KeyBudget>> key_budgets;
};

struct ServerShared {
  // Serializes the replacements of the key list, so that a seed sees a list and its
  // fingerprints from one and the same replacement.
  std::mutex replace_mu;
  std::shared_mutex keys_mu;
  std::vector<std::string> authorized_pubkeys;
  std::shared_mutex hook_mu;
  std::shared_ptr<std::function<void()>> unknown_key_handler;
  std::mutex fire_mu;
  std::optional<std::chrono::steady_clock::time_point> last_unknown_key_fire;
  std::mutex access_mu;
  SshAccess access;
};

struct ServerSettings {
  std::chrono::seconds inactivity_timeout{3600};
  std::chrono::seconds login_grace_time{120};
  std::size_t max_unauthenticated = 256;
  std::size_t unauthenticated_pressure = 64;
  std::chrono::milliseconds stalled_after{2000};
  std::size_t descriptors_per_key = 64;
  std::chrono::seconds auth_rejection_time{2};
  std::uint32_t channel_buffer_size = 4096;
  int max_auth_attempts = 10;
  std::string tolven_id;
};

// Runs one accepted connection to its end on the calling thread (the connection's owner).
void run_connection(std::shared_ptr<ServerShared> shared, std::shared_ptr<const ServerSettings> settings,
                    ssh_session_struct* session, std::string peer, std::uint64_t connection_id,
                    std::shared_ptr<ParkedTable> parked, std::shared_ptr<BridgeTable> bridges);

std::string channel_name(std::uint32_t ch);  // "ChannelId(3)"
void remove_bridge_logged(const std::shared_ptr<BridgeTable>& bridges, std::uint32_t ch, const char* reason);

// ---- process and relay bodies (each started detached) ----
struct PendingPty {
  std::string term;
  std::uint16_t rows = 24, cols = 80, pixel_width = 0, pixel_height = 0;
};
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The launches answer whether the request succeeded; they insert the bridge themselves and start
// their threads after the owner has queued the reply.
struct LaunchContext {
  std::uint32_t channel;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<BridgeTable> bridges;
};
bool launch_pty(const LaunchContext& ctx, bool is_shell, const std::string& command, const PendingPty& pty,
                const EnvList& env, std::vector<std::function<void()>>& start_after_reply);
bool launch_pipe(const LaunchContext& ctx, const std::string& command, const EnvList& env,
                 std::vector<std::function<void()>>& start_after_reply);

// The relay behind a direct-tcpip channel; `inbound` carries the channel's data (closed at its
// end-of-file or close).
void run_direct_tcpip(std::string target, std::uint32_t channel, std::shared_ptr<ChunkQueue> inbound,
                      std::shared_ptr<Outbox> outbox);
// The SFTP server on one channel, until its data ends.
// `budget`: the connection's SFTP handles; absent, the channel has one of its own.
class SftpHandleBudget;
void run_sftp(std::uint32_t channel, std::shared_ptr<ChunkQueue> inbound, std::shared_ptr<Outbox> outbox,
              std::shared_ptr<SftpHandleBudget> budget = nullptr);

// Every thread of the server that writes to a pipe or socket blocks SIGPIPE: a write to a
// reader that went away fails with EPIPE instead of ending the process. (A thread-directed
// SIGPIPE left pending goes with its thread.)
void block_sigpipe();

// Exit code of a reaped PTY child, and the ends of reap_or_kill.
std::optional<std::uint32_t> reap_or_kill(int pid);

}  // namespace mesh_ssh
