// Runs the real start-up without a window and prints what it built as JSON, so tests can check
// start-up in a fresh process (the logger and the process environment are once-per-process).
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/main/startup.hpp"
#include "app/services/database.hpp"
#include "app/services/mesh_broker.hpp"
#include "app/services/share_broker.hpp"
#include "app/services/sync_service.hpp"
#include "app/services/updater.hpp"
#include "app/env/app_paths.hpp"

namespace {
class ProbeHost final : public kt::ShellHost {
 public:
  std::expected<void, kt::FatalError> run(kt::Core& core) override {
    nlohmann::json j = {
        {"data_dir", core.state.paths->base_dir().string()},
        {"db_path", core.state.paths->db_path().string()},
        {"relaunch", core.updater_relaunch},
        {"sync_base", core.state.sync->base_url()},
        {"sync_client_id", core.state.sync->client_id()},
        {"mesh_base", core.state.mesh_broker->base().base_url},
        {"mesh_client_id", core.state.mesh_broker->base().client_id},
        {"share_base", core.state.share_broker->base().base_url},
        {"share_client_id", core.state.share_broker->base().client_id},
        {"update_base", core.updater->base_url()},
        {"db_accessible", core.state.db && core.state.db->is_accessible()},
    };
    std::printf("%s\n", j.dump().c_str());
    return {};
  }
};
}  // namespace

int main(int argc, char** argv) {
  ProbeHost host;
  return kt::run_app(argc, argv, host);
}
