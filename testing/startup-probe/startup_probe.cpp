// Runs the real start-up without a window and prints what it built as JSON, so tests can check
// start-up in a fresh process (the logger and the process environment are once-per-process).
// With KT_PROBE_RUN set it also runs the program's hooks as the shell would: "setup" runs the
// setup hook (no main window), "exit" then raises the exit request and the final exit, "final"
// the final exit alone (a loop that ended without a request). KT_PROBE_UNTIL_GONE=<path> keeps
// the loop running after setup (at most 10 s) until that file is gone, as a window would stay
// open while the setup hook's background steps run.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/env/app_paths.hpp"
#include "app/main/startup.hpp"
#include "app/main/web_assets.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/share/share_broker.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/update/updater.hpp"

namespace {

class ProbeShell final : public kt::DesktopShell {
 public:
  kt::EventSink& events() override { return sink_; }
  void post(std::function<void()> fn) override { fn(); }
  bool has_main_window() const override { return false; }
  std::filesystem::path app_data_dir() const override { return {}; }
  kt::Status open_url(const std::string& url) override { return kt::failf("no desktop to open {}", url); }
  void request_exit(int) override {}
  kt::MainWindow* main_window() override { return nullptr; }

  // KT_PROBE_WINDOW_LOG=<path> notes "page" when the page starts loading and "shown" when the
  // loop runs (and a window would be shown).
  void load_page_early(const kt::AppContext&) override { note("page"); }

  int run_event_loop(kt::Dispatcher&, const kt::AppContext&, kt::ShellHooks hooks) override {
    note("shown");
    const char* run = std::getenv("KT_PROBE_RUN");
    if (!run) return 0;
    const std::string_view mode(run);
    if (hooks.setup) hooks.setup(*this, nullptr);
    if (const char* path = std::getenv("KT_PROBE_UNTIL_GONE")) {
      for (int i = 0; i < 1000 && std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mode == "exit" && hooks.run_event) hooks.run_event(kt::RunEvent::ExitRequested);
    if ((mode == "exit" || mode == "final") && hooks.run_event) hooks.run_event(kt::RunEvent::Exit);
    return 0;
  }

 private:
  static void note(const char* what) {
    const char* path = std::getenv("KT_PROBE_WINDOW_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", what);
      std::fclose(f);
    }
  }
  kt::NullSink sink_;
};

void print(const kt::Core& core) {
  nlohmann::json j = {
      {"data_dir", core.state.paths->base_dir().string()},
      {"db_path", core.state.paths->db_path().string()},
      {"mesh_state_dir", core.state.paths->mesh_state_dir().string()},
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
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ProbeShell shell;
  kt::AssetSet no_assets;
  return kt::run_app(argc, argv, shell, no_assets, [](kt::Core& core) { print(core); });
}
