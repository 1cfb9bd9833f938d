// The mesh in the real window: switching it on with a device name, the pairing notice over any
// screen while the browser page waits (closed by the user or by signing out), the approval, the
// running state with this device's mesh address, another device of the account listed and
// revoked after asking, a refusal said in words, and switching the mesh off. The daemon and the
// backend are the stand-ins.
#include <filesystem>
#include <fstream>
#include <thread>

#include "mesh_window.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class MeshFlow : public MeshWindow {
 protected:
  void switch_on(const std::string& name) {
    run("document.querySelector(`.kt-nav [data-section='mesh']`).click(); return null;");
    ASSERT_TRUE(holds("text('.kt-mesh-state') === 'The mesh is off.'")) << run("return text('.kt-mesh-state');");
    run("const i = $('.kt-mesh-name'); i.value = arguments[0]; i.dispatchEvent(new Event('input')); "
        "$('.kt-mesh-enable').click(); return null;",
        json::array({name}));
  }
};

TEST_F(MeshFlow, EnableApproveRunRevokeAnotherDeviceAndDisable) {
  switch_on("Ada's desk");
  const std::string id = pending_id();
  ASSERT_FALSE(id.empty()) << "no enrolment request reached the backend";
  // While the page waits: the waiting state, and the pairing code and fingerprint to compare.
  EXPECT_TRUE(holds("text('.kt-mesh-state') === 'Waiting for this device to be approved in your browser…'"));
  EXPECT_TRUE(browser_opened("/mesh/enroll/" + id)) << testing::read_file(shims_ / "opened");
  // The notice is there over whichever screen the user is on.
  run("document.querySelector(`.kt-nav [data-section='hosts']`).click(); return null;");
  ASSERT_TRUE(holds("!$('.kt-pairing').hidden && text('.kt-pairing-code').length > 0"));
  const auto enr = mesh_routes_.enrollments().at(0);
  EXPECT_EQ(run("return text('.kt-pairing h3');"), "Confirm this device in your browser");
  EXPECT_EQ(run("return text('.kt-pairing p');"),
            "Compare this pairing code and SSH fingerprint in your browser before approving.");
  EXPECT_EQ(run("return text('.kt-pairing-code');"), enr.challenge.substr(0, 4) + "-" + enr.challenge.substr(4, 4));
  EXPECT_TRUE(holds("text('.kt-pairing-fp').startsWith('SHA256:')"));
  shot("approval-pending");
  run("$('.kt-pairing-copy').click(); return null;");
  EXPECT_TRUE(holds("text('.kt-pairing-copy') === 'Copied'"));
  run("$('.kt-pairing-review').click(); return null;");
  // No API origin in the session: the service's own web origin.
  EXPECT_TRUE(browser_opened("https://api.kestrune.example/mesh/devices\n")) << testing::read_file(shims_ / "opened");

  // Another device of the account, then the approval.
  mesh_routes_.add_listed_device("u-100", {{"id", "dev_other_000000000000000000000000001"},
                                           {"name", "Ada's laptop"},
                                           {"tailnet_ip", "100.64.0.8"},
                                           {"online", true}});
  ASSERT_TRUE(mesh_routes_.approve(id));
  run("document.querySelector(`.kt-nav [data-section='mesh']`).click(); return null;");
  ASSERT_TRUE(holds("text('.kt-mesh-state') === \"The mesh is on. This device's mesh address is 100.64.0.7.\""))
      << run("return text('.kt-mesh-state') + ' / ' + text('.kt-mesh-error');");
  ASSERT_TRUE(holds("$$('.kt-mesh-device').length === 2")) << run("return text('.kt-mesh-devices');");
  // The notice stays until the user closes it.
  EXPECT_FALSE(run("return $('.kt-pairing').hidden;").get<bool>());
  run("$('.kt-pairing-close').click(); return null;");
  EXPECT_TRUE(holds("$('.kt-pairing').hidden"));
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
  // Signing out ends the wait the notice was about.
  ASSERT_FALSE(run("return $('.kt-pairing').hidden;").get<bool>());
  run("document.querySelector(`.kt-nav [data-section='account']`).click(); return null;");
  ASSERT_TRUE(holds("$$('.kt-panel button').some((b) => b.textContent === 'Sign out')"));
  run("$$('.kt-panel button').find((b) => b.textContent === 'Sign out').click(); return null;");
  EXPECT_TRUE(holds("$('.kt-pairing').hidden"));
}

}  // namespace
}  // namespace kt::e2e
