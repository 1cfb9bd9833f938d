// Builds the updater with what it stops, cleans up and restarts at install time, from the
// services in AppState. Start-up calls it once.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kt {

struct AppState;
class UpdaterService;
struct PendingUpdate;
struct UpdateTrayHooks;
struct InstallSteps;
template <typename T>
class OnceSlot;
namespace tray {
class TrayController;
class TrayNotificationManager;
}  // namespace tray

// The updater's menu state and notices, drawn by the tray once the menu exists.
UpdateTrayHooks update_tray_hooks(std::shared_ptr<OnceSlot<tray::TrayController>> menu,
                                  std::shared_ptr<tray::TrayNotificationManager> notices);

// The install's share steps: take every active token out of the set, and revoke one at the
// share service (a stop from the install's limit ends the request in flight).
void add_share_cleanup(const AppState& s, InstallSteps& st);

std::shared_ptr<UpdaterService> make_updater(AppState& s, const std::string& base_url,
                                             std::shared_ptr<PendingUpdate> pending, std::vector<std::string> args,
                                             UpdateTrayHooks tray);

}  // namespace kt
