// The desktop integration in the real window: the page's heartbeat reaches the watchdog from
// the first load on, a page that was reloaded tells the person why their sessions are gone, and
// a web process that dies in the middle of answers leaves the app whole.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "testing/support/test_process.hpp"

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

// The running program whose file name starts with `name` and whose HOME is `home`.
std::optional<pid_t> process_of(const std::string& name, const std::filesystem::path& home) {
  const std::string want_home = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (std::filesystem::path(argv0).filename().string().rfind(name, 0) != 0) continue;
    std::ifstream env(e.path() / "environ");
    for (std::string var; std::getline(env, var, '\0');)
      if (var == want_home) return static_cast<pid_t>(std::stoi(pid));
  }
  return std::nullopt;
}

bool running(pid_t pid) {
  auto s = testing::read_proc_stat(pid);
  return s && s->state != 'Z';
}

TEST_F(Desktop, AWebProcessKilledWhileCommandsAreAnsweredLeavesTheAppWhole) {
  const auto app = process_of("kestrune-app", session_->home());
  const auto page = process_of("WebKitWebProcess", session_->home());
  ASSERT_TRUE(app && page);
  // Commands answered on worker threads, and pushes, still in flight when the page dies.
  session_->execute(R"JS(
    setInterval(() => {
      for (let i = 0; i < 40; i++) {
        window.__KT__.invoke("auth_is_authenticated", {}).catch(() => {});
        window.__KT__.invoke("plugin:event|emit", { event: "e2e:flood", payload: { i, pad: "x".repeat(5000) } })
          .catch(() => {});
      }
    }, 2);
    return true;
  )JS");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(*page, SIGKILL), 0);
  // The shell loads the page again in a new web process (the driver's session ends with the
  // old one) and answers go on there; nothing is sent into the context that died.
  ASSERT_TRUE(log_has("[Shell] web process terminated reason:")) << app_log();
  std::optional<pid_t> fresh;
  for (int i = 0; i < 200 && (!fresh || *fresh == *page); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fresh = process_of("WebKitWebProcess", session_->home());
  }
  EXPECT_TRUE(fresh && *fresh != *page) << "no web process for the reloaded page";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(running(*app)) << "the app ended after its page died";
  std::stringstream driver;
  driver << std::ifstream(session_->app_log()).rdbuf();
  EXPECT_EQ(driver.str().find("AddressSanitizer"), std::string::npos) << driver.str();
  EXPECT_EQ(driver.str().find("runtime error:"), std::string::npos) << driver.str();
}

}  // namespace
}  // namespace kt::e2e
