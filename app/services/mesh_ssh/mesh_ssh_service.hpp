// MeshSshService: this device's side of the mesh SSH server. It owns the one MeshSshServer,
// arms it on loopback with the device identity and the signed-in owner's accepted peer keys,
// lists the live sessions into this device and ends one on request, and answers an unknown
// key offered by a peer with a background refresh of the key list (the server rate-limits the
// hook to once per 20 s). Thread-safe; the refresh thread is stopped by shutdown() and by the
// destructor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kt/result.hpp"
#include "mesh_ssh/identity.hpp"
#include "mesh_ssh/ssh_server.hpp"

namespace kt {

class AppPaths;

inline constexpr std::string_view kMeshNotSignedIn = "Mesh account changed or is not signed in";
inline constexpr std::string_view kMeshSshFailurePrefix = "ssh server failure: ";
inline constexpr std::string_view kMeshSessionGone = "That session has already ended.";

struct MeshSshIdentityInfo {
  std::string public_key;
  std::string fingerprint;
};

struct MeshSshStatus {
  std::optional<std::string> listening;  // the bound address while serving
  bool died = false;                     // a listener whose accept thread ended
  std::vector<mesh_ssh::MeshSessionInfo> sessions;
};

class MeshSshService : public std::enable_shared_from_this<MeshSshService> {
 public:
  // The fresh key list for the signed-in owner, or none when it cannot be had now. Runs on the
  // refresh thread; it should give up when the token asks it to.
  using KeyRefresh = std::function<std::optional<std::vector<std::string>>(const std::string& owner, std::stop_token)>;

  static std::shared_ptr<MeshSshService> create(std::shared_ptr<AppPaths> paths, KeyRefresh refresh = {});
  ~MeshSshService();
  MeshSshService(const MeshSshService&) = delete;
  MeshSshService& operator=(const MeshSshService&) = delete;

  // The device identity in the per-user mesh-state directory, created on first use.
  Result<mesh_ssh::MeshIdentity> ensure_identity() const;
  Result<MeshSshIdentityInfo> identity_info() const;

  // Arms the server on 127.0.0.1 with a port the system picks; a running server is kept. With
  // seed_from_mirror a server that holds no keys takes the owner's mirrored list; without it
  // the list is left to its owner (the authority refresh).
  Result<mesh_ssh::SocketAddr> start(bool seed = true);
  // Stops the listener and cuts every session; a stopped server is not an error.
  void stop();
  // What begin_account_change needs: no policy, no server, no keys of the old account.
  void forget_account();
  // Stops the refresh thread and the server for good.
  void shutdown();

  MeshSshStatus status() const;
  Status end_session(std::uint64_t id);
  std::size_t active_connection_count() const { return server_.active_connection_count(); }
  mesh_ssh::MeshSshServer& server() { return server_; }

  // The key list the refresh reads by default: the mirror the mesh service keeps for the owner.
  static std::optional<std::vector<std::string>> read_mirror(const std::filesystem::path& state_dir,
                                                             const std::string& owner);
  // What a starting listener is seeded with: the owner's mirror (nothing when there is no
  // file, it cannot be read or it is another owner's), taken only while the server holds no
  // keys, and said in the log when taken. The mirror's list, for the start's own log line.
  std::vector<std::string> seed_from_mirror(const std::filesystem::path& state_dir, const std::string& owner);

 private:
  MeshSshService(std::shared_ptr<AppPaths> paths, KeyRefresh refresh);
  void on_unknown_key();

  std::shared_ptr<AppPaths> paths_;
  KeyRefresh refresh_;
  mesh_ssh::MeshSshServer server_;
  std::mutex mu_;  // start/stop and the refresh thread
  std::jthread refresh_thread_;
  std::shared_ptr<std::atomic<bool>> refresh_running_ = std::make_shared<std::atomic<bool>>(false);
  bool shut_down_ = false;
};

}  // namespace kt
