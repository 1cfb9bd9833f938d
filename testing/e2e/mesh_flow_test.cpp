// The mesh in the real window: switching it on with a device name, the pairing code shown while
// the browser page waits, the approval, the running state with this device's mesh address,
// another device of the account listed and revoked after asking, a refusal said in words, and
// switching the mesh off. The daemon and the backend are the stand-ins.
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kHelpers = std::string(kDomHelpers) + R"JS(
  const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));
  const text = (sel) => ($(sel) ? $(sel).textContent : "");)JS";

class MeshFlow : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    const char* path = std::getenv("PATH");
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()},
            {"KESTRUNE_CONNECT_TO", backend_.connect_to()},
            {"HOME", app_home_.path().string()},
            {"PATH", shims_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  void SetUp() override {
    routes_.add_account({"u-100", "ada@example.org", "Ada", std::nullopt, 150, "plus"});
    const fs::path data = app_home_.path() / ".local/share/kestrune-app";
    fs::create_directories(data / "binaries");
    std::ofstream(data / "session.json") << json{
        {"session_id", routes_.create_session("ada@example.org")},
        {"tolven_id", "u-100"},
        {"email", "ada@example.org"},
        {"api_origin", nullptr}}.dump();
    fs::create_symlink(KT_STANDIN_TAILSCALED, data / "binaries" / "tailscaled");
    // The browser the approval page opens in: it records the page and shows nothing.
    testing::write_file(shims_ / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (shims_ / "opened").string() + "\"\n");
    fs::permissions(shims_ / "xdg-open", fs::perms::owner_all);
    AppWindow::SetUp();
  }
  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  bool holds(const std::string& expr, int ms = 20000) {
    return wait_for("(() => { " + std::string(kHelpers) + " return !!(" + expr + "); })()", ms) == true;
  }
  std::string pending_id(int ms = 20000) {
    for (int i = 0; i < ms / 50; ++i) {
      for (const auto& e : mesh_routes_.enrollments())
        if (e.state == "pending") return e.id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  void switch_on(const std::string& name) {
    run("document.querySelector(`.kt-nav [data-section='mesh']`).click(); return null;");
    ASSERT_TRUE(holds("text('.kt-mesh-state') === 'The mesh is off.'")) << run("return text('.kt-mesh-state');");
    run("const i = $('.kt-mesh-name'); i.value = arguments[0]; i.dispatchEvent(new Event('input')); "
        "$('.kt-mesh-enable').click(); return null;",
        json::array({name}));
  }

  testing::TempDir app_home_{"kt-e2e-meshflow"};
  testing::TempDir shims_{"kt-e2e-meshflow-shim"};
  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  standin::MeshRoutes mesh_routes_{backend_, routes_};
};

TEST_F(MeshFlow, EnableApproveRunRevokeAnotherDeviceAndDisable) {
  switch_on("Ada's desk");
  const std::string id = pending_id();
  ASSERT_FALSE(id.empty()) << "no enrolment request reached the backend";
  // While the page waits: the pairing code and fingerprint to compare, and the waiting state.
  ASSERT_TRUE(holds("!$('.kt-mesh-pairing').hidden && text('.kt-mesh-code').length > 0"));
  const auto enr = mesh_routes_.enrollments().at(0);
  EXPECT_EQ(run("return text('.kt-mesh-code');"), enr.challenge.substr(0, 4) + "-" + enr.challenge.substr(4, 4));
  EXPECT_TRUE(holds("text('.kt-mesh-fp').startsWith('SHA256:')"));
  EXPECT_TRUE(holds("text('.kt-mesh-state') === 'Waiting for this device to be approved in your browser…'"));
  shot("approval-pending");
  EXPECT_NE(testing::read_file(shims_ / "opened").find("/mesh/enroll/" + id), std::string::npos);

  // Another device of the account, then the approval.
  mesh_routes_.add_listed_device("u-100", {{"id", "dev_other_000000000000000000000000001"},
                                           {"name", "Ada's laptop"},
                                           {"tailnet_ip", "100.64.0.8"},
                                           {"online", true}});
  ASSERT_TRUE(mesh_routes_.approve(id));
  ASSERT_TRUE(holds("text('.kt-mesh-state') === \"The mesh is on. This device's mesh address is 100.64.0.7.\""))
      << run("return text('.kt-mesh-state') + ' / ' + text('.kt-mesh-error');");
  EXPECT_TRUE(holds("$('.kt-mesh-pairing').hidden"));
  ASSERT_TRUE(holds("$$('.kt-mesh-device').length === 2")) << run("return text('.kt-mesh-devices');");
  shot("running");

  // Revoking asks first, then the device leaves the list.
  run("const row = $$('.kt-mesh-device').find((r) => r.textContent.includes(\"Ada's laptop\")); "
      "row.querySelector('.kt-mesh-revoke').click(); return null;");
  ASSERT_TRUE(holds("$$('.kt-mesh-revoke-confirm').some((b) => !b.hidden)"));
  EXPECT_TRUE(mesh_routes_.revoked().empty());
  shot("revoke-asked");
  run("$$('.kt-mesh-revoke-confirm').find((b) => !b.hidden).click(); return null;");
  ASSERT_TRUE(holds("$$('.kt-mesh-device').length === 1"));
  EXPECT_EQ(mesh_routes_.revoked(), std::vector<std::string>{"dev_other_000000000000000000000000001"});

  // Switching off.
  run("$('.kt-mesh-disable').click(); return null;");
  ASSERT_TRUE(holds("text('.kt-mesh-state') === 'The mesh is off.'"));
  EXPECT_TRUE(holds("!$('.kt-mesh-enable').hidden"));
  shot("off");
}

TEST_F(MeshFlow, ARefusalInTheBrowserIsSaidInWords) {
  switch_on("Ada's desk");
  const std::string id = pending_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(mesh_routes_.refuse(id));
  ASSERT_TRUE(holds("text('.kt-mesh-error') === 'This device was not approved in the browser.'"))
      << run("return text('.kt-mesh-error');");
  EXPECT_TRUE(holds("text('.kt-mesh-state').startsWith('The mesh stopped: ')"));
  EXPECT_TRUE(holds("!$('.kt-mesh-enable').hidden"));
  shot("refused");
}

}  // namespace
}  // namespace kt::e2e
