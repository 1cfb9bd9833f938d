// The desktop integration in the real window: the page's heartbeat reaches the watchdog from
// the first load on, and a page that was reloaded tells the person why their sessions are gone.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"

namespace kt::e2e {
namespace {

class Desktop : public AppWindow {
 protected:
  std::string app_log() {
    std::stringstream ss;
    ss << std::ifstream(session_->home() / ".local/share/kestrune-app/logs/app.log").rdbuf();
    return ss.str();
  }
  bool log_has(const std::string& part, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (app_log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

TEST_F(Desktop, TheHeartbeatArrivesAndAReloadedPageSaysWhy) {
  ASSERT_TRUE(log_has("[RendererWatchdog] first beat source:boot")) << app_log();
  EXPECT_NE(app_log().find("[RendererWatchdog] started heartbeat:10s check:15s threshold:120s probe:10s "
                           "storm_window:600s"),
            std::string::npos);
  EXPECT_NE(app_log().find("[MainThreadWatchdog] not wired on this platform"), std::string::npos);
  // No indicator host on the test's private bus: the app runs on without a tray icon.
  EXPECT_NE(app_log().find("[Main] Failed to create tray: no indicator host on the session bus"), std::string::npos);
  EXPECT_EQ(wait_for("document.getElementById('kt-reload-notice')", 300), nullptr);

  // A heartbeat with the page's own description is logged, never counted.
  auto r = invoke("renderer_heartbeat", {{"source", "focus_probe"},
                                         {"diagnostics",
                                          {{"visibility", "visible"},
                                           {"readyState", "complete"},
                                           {"rootChildren", 1},
                                           {"rootWidth", 10},
                                           {"rootHeight", 10},
                                           {"viewportWidth", 10},
                                           {"viewportHeight", 10}}}});
  EXPECT_EQ(r, nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(log_has("[RendererWatchdog] page response source:focus_probe visibility:visible"));
  auto bad = invoke("renderer_heartbeat", {{"diagnostics", {{"visibility", "visible"}}}});
  EXPECT_EQ(bad["err"], "invalid args `diagnostics` for command `renderer_heartbeat`: missing field `readyState`");

  session_->execute("setTimeout(() => location.reload(), 0); return 1;");
  auto notice = wait_for(
      "document.documentElement.dataset.ktReady === '1' && document.getElementById('kt-reload-notice') && "
      "document.getElementById('kt-reload-notice').firstChild.textContent",
      15000);
  EXPECT_EQ(notice,
            "The window stopped responding and was reloaded. Open terminals, file transfers and port "
            "forwards were closed.");
  EXPECT_TRUE(log_has("[RendererWatchdog] page load event:Started"));
  shot("reload-notice");
  session_->execute("document.querySelector('#kt-reload-notice button').click(); return 1;");
  EXPECT_EQ(wait_for("!document.getElementById('kt-reload-notice')", 3000), true);
}

}  // namespace
}  // namespace kt::e2e
