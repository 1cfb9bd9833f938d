// AppState: the one record through which commands, hooks and long-running tasks reach the
// long-lived services. Built once at start-up; every field is a shared handle to an object that
// guards itself, so copies refer to the same services. Never changed after start-up except the
// once-set slots and the two exit flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kt/runtime/once_slot.hpp"

namespace kt {

class KnownHostsService;
class DatabaseService;
class SshService;
class SessionManager;
class SftpService;
class PortForwardService;
class VpnService;
class SyncService;
class CoverageService;
class AutoSyncService;
class VaultService;
class AuthService;
class PtyService;
class AppPaths;
class KeychainService;
class OpencodeService;
class KvtBootstrap;
class MeshService;
class MeshBroker;
class ShareBroker;
class Bridge;
class RegistryService;
class AppTracker;
class VscodeService;
class CloudVMService;
class UpdaterService;
struct McpServerHandle;
struct SessionRequest;

// The share tokens this run created and has not ended at the service; each at most once. A
// share is live while the account that made it is signed in; when that account leaves, its
// shares stop streaming and are revoked, and one the service did not confirm stays here, left,
// with the session that made it, to be ended later (the next session of that account, the exit).
class ActiveShares {
 public:
  // Left shares kept past this are forgotten oldest first (each was tried at least once).
  static constexpr std::size_t kMaxLeft = 64;

  struct Held {
    std::string token;
    std::shared_ptr<const SessionRequest> session;  // the one that made it
    std::optional<std::string> account;  // the local account key of that session, when known
    bool left = false;                   // its account has gone: nothing streams it any more
    std::uint64_t order = 0;
  };

  // `left`: a share made for an account that has already gone, which its revoke did not end.
  bool insert(const std::string& token, std::shared_ptr<const SessionRequest> session = {},
              std::optional<std::string> account = {}, bool left = false);
  bool erase(const std::string& token);
  std::vector<std::string> snapshot() const;
  std::optional<Held> find(const std::string& token) const;
  // The account changes: every share is marked left. Returns all of them as they were before
  // (live ones with `left` false), oldest first.
  std::vector<Held> leave_all();
  std::vector<Held> left() const;
  std::size_t left_count() const;
  // Every entry, out of the set (the update install ends them itself).
  std::vector<Held> take_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Held> tokens_;
  std::uint64_t next_ = 0;
};

struct AppState {
  std::shared_ptr<KnownHostsService> known_hosts;
  std::shared_ptr<DatabaseService> db;
  std::shared_ptr<RegistryService> registry;
  std::shared_ptr<SshService> ssh;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<SftpService> sftp;
  std::shared_ptr<PortForwardService> port_forward;
  std::shared_ptr<VpnService> vpn;
  std::shared_ptr<SyncService> sync;
  std::shared_ptr<CoverageService> coverage;
  std::shared_ptr<AutoSyncService> auto_sync;
  std::shared_ptr<VaultService> vault;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<PtyService> pty;
  std::shared_ptr<AppPaths> paths;
  std::shared_ptr<KeychainService> keychain;
  std::shared_ptr<OpencodeService> opencode;
  // Held here; the terminals' resolvers hold it weakly (it reaches the account service).
  std::shared_ptr<KvtBootstrap> kvt_bootstrap;
  std::shared_ptr<MeshService> mesh;
  std::shared_ptr<MeshBroker> mesh_broker;
  std::shared_ptr<ShareBroker> share_broker;
  std::shared_ptr<ActiveShares> active_shares = std::make_shared<ActiveShares>();
  std::shared_ptr<OnceSlot<McpServerHandle>> mcp_server = std::make_shared<OnceSlot<McpServerHandle>>();
  std::shared_ptr<Bridge> mcp_bridge;
  std::shared_ptr<VscodeService> vscode;
  std::shared_ptr<CloudVMService> cloud_vm;
  std::shared_ptr<UpdaterService> updater;
  std::shared_ptr<OnceSlot<AppTracker>> tracker = std::make_shared<OnceSlot<AppTracker>>();
  std::shared_ptr<std::atomic<bool>> updater_cleanup_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> exit_requested = std::make_shared<std::atomic<bool>>(false);
  // Stopped when exit begins (the exit request, or a final exit without one): start-up work that
  // waits for its turn gives up on it instead of starting during the teardown.
  std::shared_ptr<std::stop_source> exit_stop = std::make_shared<std::stop_source>();
};

}  // namespace kt
