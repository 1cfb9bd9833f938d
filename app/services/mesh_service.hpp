// MeshService: supervises the mesh daemon and this device's mesh membership. Until mesh
// enrolment is built it only sweeps daemons an earlier run left behind. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>

namespace kt {

class AppPaths;
class SyncService;
class DatabaseService;

class MeshService {
 public:
  static std::shared_ptr<MeshService> new_with_deps(std::shared_ptr<AppPaths> paths, std::shared_ptr<SyncService> sync,
                                                    std::shared_ptr<DatabaseService> db);
  // Kills mesh daemons whose command line names the current mesh state directory.
  void reap_stale_sidecars() const;
  // Takes this device's mesh presence down and stops the daemon; nothing to do when not running.
  void shutdown_sidecar();

 private:
  std::shared_ptr<AppPaths> paths_;
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<DatabaseService> db_;
};

// The sweep itself: pgrep -f <state dir>, then ps for each pid; kills "tailscaled" ones.
void kill_orphan_sidecars(const std::filesystem::path& state_dir);

}  // namespace kt
