// The window fixture of the mesh flows: the app signed in as u-100 against an in-process backend
// stand-in with the mesh family, the stand-in daemon where the app looks for it, and a browser
// shim that records the pages the app opens.
#pragma once

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::e2e {

inline const std::string kMeshHelpers = std::string(kDomHelpers) + R"JS(
  const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));
  const text = (sel) => ($(sel) ? $(sel).textContent : "");
  const activeView = () => Array.from(document.querySelectorAll(".kt-content > *")).find((e) => !e.hidden);)JS";

class MeshWindow : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    const char* path = std::getenv("PATH");
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()},
            {"KESTRUNE_CONNECT_TO", backend_.connect_to()},
            {"HOME", app_home_.path().string()},
            {"PATH", shims_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  // The app starts signed in (its saved session names the account), so the data directory is
  // scoped to the account from the first moment, as after a completed login.
  void SetUp() override {
    namespace fs = std::filesystem;
    routes_.add_account({"u-100", "ada@example.org", "Ada", std::nullopt, 150, "plus"});
    const fs::path data = app_home_.path() / ".local/share/kestrune-app";
    fs::create_directories(data / "binaries");
    std::ofstream(data / "session.json") << nlohmann::json{
        {"session_id", routes_.create_session("ada@example.org")},
        {"tolven_id", "u-100"},
        {"email", "ada@example.org"},
        {"api_origin", nullptr}}.dump();
    fs::create_symlink(KT_STANDIN_TAILSCALED, data / "binaries" / "tailscaled");
    testing::write_file(shims_ / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (shims_ / "opened").string() + "\"\n");
    fs::permissions(shims_ / "xdg-open", fs::perms::owner_all);
    AppWindow::SetUp();
  }
  nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    return session_->execute(kMeshHelpers + script, args);
  }
  bool holds(const std::string& expr, int ms = 20000) {
    return wait_for("(() => { " + kMeshHelpers + " return !!(" + expr + "); })()", ms) == true;
  }
  // The browser stand-in is a program the app starts: its line lands a moment after the page
  // has moved on.
  bool browser_opened(const std::string& text) const {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      if (testing::read_file(shims_ / "opened").find(text) != std::string::npos) return true;
    return false;
  }
  // Switches the mesh on as "e2e-desk" and approves the device as its browser page would.
  void enable_mesh() {
    std::thread page([this] {
      auto id = pending_id();
      if (!id.empty()) mesh_routes_.approve(id);
    });
    auto r = invoke("mesh_enable", {{"hostname", "e2e-desk"}});
    page.join();
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  // The first enrolment request still waiting for the browser page.
  std::string pending_id(int ms = 20000) {
    for (int i = 0; i < ms / 50; ++i) {
      for (const auto& e : mesh_routes_.enrollments())
        if (e.state == "pending") return e.id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  testing::TempDir app_home_{"kt-e2e-meshhome"};
  testing::TempDir shims_{"kt-e2e-meshshim"};
  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  standin::MeshRoutes mesh_routes_{backend_, routes_};
};

}  // namespace kt::e2e
