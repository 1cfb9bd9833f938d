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

std::shared_ptr<UpdaterService> make_updater(AppState& s, const std::string& base_url,
                                             std::shared_ptr<PendingUpdate> pending, std::vector<std::string> args);

}  // namespace kt
