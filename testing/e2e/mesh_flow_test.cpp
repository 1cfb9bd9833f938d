// The mesh in the real window: switching it on with a device name, the pairing notice over any
// screen while the browser page waits (closed by the user or by signing out), the approval, the
// running state with this device's mesh address, another device of the account listed and
// revoked after asking, a refusal said in words, and switching the mesh off. The daemon and the
// backend are the stand-ins.
#include <filesystem>
#include <fstream>
#include <thread>

#include "mesh_window.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/mesh_ssh_fixture.hpp"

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
  // Two peers for the daemon to report, one of them offline.
  const fs::path state_dir = app_home_.path() / ".local/share/kestrune-app/users/u-100/mesh-state";
  fs::create_directories(state_dir);
  testing::write_file(state_dir / "standin-daemon.json",
                      json{{"peers",
                            {{"nodekey:b", {{"HostName", "laptop"}, {"TailscaleIPs", {"100.64.0.8"}}, {"Online", true},
                                            {"CurAddr", "192.0.2.1:41641"}}},
                             {"nodekey:c", {{"HostName", "phone"}, {"TailscaleIPs", {"100.64.0.12"}}, {"Online", false}}}}}}
                          .dump());
  // Nothing to copy while the mesh is off.
  run("document.querySelector(`.kt-nav [data-section='mesh']`).click(); return null;");
  ASSERT_TRUE(holds("$('.kt-mesh-copy-debug').disabled && text('.kt-mesh-debug') === 'No debug information while the mesh is off.'"))
      << run("return text('.kt-mesh-debug');");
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
  // This device comes first, marked, and cannot revoke itself; the other one can be revoked.
  EXPECT_TRUE(holds("$$('.kt-mesh-device')[0].textContent.includes(\"Ada's desk\") && "
                    "text('.kt-mesh-device .kt-mesh-self-mark') === 'This device' && "
                    "!$$('.kt-mesh-device')[0].querySelector('.kt-mesh-revoke')"))
      << run("return $('.kt-mesh-devices').innerHTML;");
  EXPECT_EQ(run("return $$('.kt-mesh-revoke').length;"), 1);
  EXPECT_EQ(run("return $$('.kt-mesh-device .kt-mesh-online').map((e) => e.textContent);"),
            json::array({"online", "online"}));
  // Each row reads as its columns, whole, and the columns line up from row to row.
  EXPECT_EQ(run("return $$('.kt-mesh-device').map((r) => Array.from(r.children).filter((c) => !c.hidden).map((c) => c.textContent));"),
            json::parse(R"([["Ada's desk", "100.64.0.7", "linux-x64", "online", "This device"],
                            ["Ada's laptop", "100.64.0.8", "linux-x64", "online", "Revoke…"]])"));
  EXPECT_EQ(run(R"JS(
    const rows = $$('.kt-mesh-device').map((r) => Array.from(r.children).filter((c) => !c.hidden));
    const faults = [];
    rows.forEach((cells, i) => cells.forEach((c, k) => {
      const b = c.getBoundingClientRect(), first = cells[0].getBoundingClientRect();
      if (Math.abs(b.left - rows[0][k].getBoundingClientRect().left) > 1) faults.push(`row ${i} column ${k} starts elsewhere`);
      if ((b.top + b.bottom) / 2 < first.top || (b.top + b.bottom) / 2 > first.bottom) faults.push(`row ${i} column ${k} is on another line`);
      if (c.scrollWidth > c.clientWidth + 1) faults.push(`row ${i} column ${k} is cut`);
    }));
    return faults;
  )JS"),
            json::array());
  // The peers say whether each is online.
  ASSERT_TRUE(holds("$$('.kt-mesh-peer').length === 2")) << run("return text('.kt-mesh-peers');");
  EXPECT_EQ(run("return $$('.kt-mesh-peer').map((r) => r.querySelector('strong').textContent + ' ' + "
                "r.querySelector('.kt-mesh-online').textContent).sort();"),
            json::array({"laptop online", "phone offline"}));
  // The debug information is there to copy, and what is copied is that text.
  ASSERT_TRUE(holds("!$('.kt-mesh-copy-debug').disabled && text('.kt-mesh-debug').includes('controlUrl')"));
  run("$('.kt-mesh-copy-debug').click(); return null;");
  ASSERT_TRUE(holds("text('.kt-mesh-copy-debug') === 'Copied'"));
  EXPECT_EQ(invoke("clipboard_read_text", json::object())["ok"], run("return text('.kt-mesh-debug');"));
  // The notice stays until the user closes it.
  EXPECT_FALSE(run("return $('.kt-pairing').hidden;").get<bool>());
  run("$('.kt-pairing-close').click(); return null;");
  EXPECT_TRUE(holds("$('.kt-pairing').hidden"));
  shot("running");

  // Revoking asks first; Cancel and Esc leave the question without revoking.
  const std::string ask_open = "$$('.kt-mesh-revoke-ask').some((a) => !a.hidden)";
  run("$('.kt-mesh-revoke').click(); return null;");
  ASSERT_TRUE(holds(ask_open));
  run("$('.kt-mesh-revoke-cancel').click(); return null;");
  ASSERT_TRUE(holds("!" + ask_open));
  run("$('.kt-mesh-revoke').click(); return null;");
  ASSERT_TRUE(holds(ask_open + " && document.activeElement === $('.kt-mesh-revoke-cancel')"));
  session_->press({"\uE00C"});  // Esc
  ASSERT_TRUE(holds("!" + ask_open)) << "Esc left the question open";
  EXPECT_TRUE(mesh_routes_.revoked().empty());
  run("const row = $$('.kt-mesh-device').find((r) => r.textContent.includes(\"Ada's laptop\")); "
      "row.querySelector('.kt-mesh-revoke').click(); return null;");
  ASSERT_TRUE(holds("$$('.kt-mesh-revoke-confirm').some((b) => b.offsetParent !== null)"));
  EXPECT_TRUE(mesh_routes_.revoked().empty());
  // The question has a line of its own under its row, its columns left as they were.
  EXPECT_EQ(run(R"JS(
    const row = $$('.kt-mesh-device').find((r) => r.textContent.includes("Ada's laptop"));
    const ask = $('.kt-mesh-revoke-ask', row), name = row.children[0].getBoundingClientRect();
    const below = Array.from(row.children).filter((c) => c !== ask).every((c) => ask.getBoundingClientRect().top >= c.getBoundingClientRect().bottom - 1);
    return [$('p', ask).textContent, below, Math.abs(ask.getBoundingClientRect().left - name.left) <= 1, row.children[1].textContent];
  )JS"),
            json::array({"Ada's laptop will no longer reach your mesh and its sessions end.", true, true, "100.64.0.8"}));
  shot("revoke-asked");
  run("$$('.kt-mesh-revoke-confirm').find((b) => b.offsetParent !== null).click(); return null;");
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

// The screen's texts follow what holds: the request for a name goes once one is typed, a device
// enrolled meanwhile is listed when the screen is opened again, and with the mesh off this
// device is no longer shown online.
TEST_F(MeshFlow, TheScreensTextsFollowWhatHoldsNow) {
  run("document.querySelector(`.kt-nav [data-section='mesh']`).click(); return null;");
  ASSERT_TRUE(holds("text('.kt-mesh-state') === 'The mesh is off.'"));
  run("$('.kt-mesh-enable').click(); return null;");
  ASSERT_TRUE(holds("seenBox($('.kt-mesh-error')) && text('.kt-mesh-error') === 'Give this device a name first.'"))
      << run("return text('.kt-mesh-error');");
  run("const i = $('.kt-mesh-name'); i.value = \"Ada's desk\"; i.dispatchEvent(new Event('input')); return null;");
  EXPECT_TRUE(holds("text('.kt-mesh-error') === '' && !seenBox($('.kt-mesh-error'))", 3000))
      << "the request for a name stays: " << run("return text('.kt-mesh-error');");

  run("$('.kt-mesh-enable').click(); return null;");
  const std::string id = pending_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(mesh_routes_.approve(id));
  ASSERT_TRUE(holds("text('.kt-mesh-state').startsWith('The mesh is on.')")) << run("return text('.kt-mesh-state');");
  ASSERT_TRUE(holds("$$('.kt-mesh-device').length === 1 && text('.kt-mesh-self .kt-mesh-online') === 'online'"))
      << run("return text('.kt-mesh-devices');");

  mesh_routes_.add_listed_device("u-100", {{"id", "dev_other_000000000000000000000000002"},
                                           {"name", "Ada's laptop"},
                                           {"tailnet_ip", "100.64.0.8"},
                                           {"online", true}});
  run("document.querySelector(`.kt-nav [data-section='hosts']`).click(); return null;");
  run("document.querySelector(`.kt-nav [data-section='mesh']`).click(); return null;");
  EXPECT_TRUE(
      holds("$$('.kt-mesh-device').length === 2 && $$('.kt-mesh-device').some((r) => seenBox(r) && "
            "r.textContent.includes(\"Ada's laptop\"))"))
      << "the list was not read again: " << run("return text('.kt-mesh-devices');");

  run("$('.kt-mesh-disable').click(); return null;");
  ASSERT_TRUE(holds("text('.kt-mesh-state') === 'The mesh is off.'"));
  EXPECT_TRUE(
      holds("seenBox($('.kt-mesh-self .kt-mesh-online')) && text('.kt-mesh-self .kt-mesh-online') === 'offline'"))
      << run("return text('.kt-mesh-devices');");
  EXPECT_EQ(run("return text('.kt-mesh-self .kt-mesh-self-mark');"), "This device");
  shot("off-with-devices");
}

// Another of the account's devices, as the mesh reaches it: its synced host row, a mesh SSH
// server on loopback standing in for it, and the daemon's SOCKS5 listener relaying its mesh
// address there. The Hosts list offers it, and a terminal and a Files tab open on it.
class MeshDevices : public MeshWindow {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path state_dir = app_home_.path() / ".local/share/kestrune-app/users/u-100/mesh-state";
    fs::create_directories(state_dir);
    testing::write_file(state_dir / "standin-daemon.json",
                        json{{"socks5_routes", {{"100.64.0.9:22", "127.0.0.1:" + std::to_string(peer_.port())}}}}.dump());
    cloud_.put_record("u-100", "hosts",
                      {{"id", "desk-9"},
                       {"label", "Ada's other desk"},
                       {"address", "100.64.0.9"},
                       {"port", 22},
                       {"tags", json::array()},
                       {"os", "linux"},
                       {"created_at", 1},
                       {"updated_at", 1},
                       {"ssh_config", {{"port", 22}, {"username", ""}}},
                       {"extra",
                        {{"host_type", "kestrune-mesh"},
                         {"mesh_device_id", "dev-desk-9"},
                         {"mesh_pubkey", peer_.client().public_line},
                         {"mesh_owner_tolven", "u-100"},
                         {"mesh_os", "linux-x64"},
                         {"mesh_hostname", "desk-9"},
                         {"mesh_accepting_incoming", true},
                         {"mesh_serving", true},
                         {"mesh_serving_ts", 1}}}});
    MeshWindow::SetUp();
  }

  testing::MeshServerFixture peer_{false};
  standin::SyncRoutes cloud_{backend_, routes_};
};

TEST_F(MeshDevices, AMeshDeviceOpensInATerminalAndFilesThroughTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(enable_mesh());
  // The other device admits this one by its mesh key.
  auto pub = invoke("mesh_self_pubkey");
  ASSERT_TRUE(pub["ok"].is_string() && !pub["ok"].get<std::string>().empty()) << pub;
  peer_.server().update_authorized_pubkeys({pub["ok"].get<std::string>()});
  testing::write_file(peer_.home() / "from-the-desk.txt", "hello");
  ASSERT_EQ(invoke("sync_pull", {{"authToken", ""}}).count("ok"), 1u);

  // The Hosts list offers the other device (this device's own row is not offered).
  run("document.querySelector(`.kt-nav [data-section='hosts']`).click(); "
      "window.__KT_APP__.hosts.load(); return null;");
  ASSERT_TRUE(holds("hostRow(\"Ada's other desk\")")) << run("return text('.kt-home-body');");
  EXPECT_EQ(run("return $('small', hostRow(\"Ada's other desk\")).textContent;"), "mesh@100.64.0.9:22");
  EXPECT_EQ(run("return $('.kt-mesh-badge', hostRow(\"Ada's other desk\")).textContent;"), "mesh");
  EXPECT_FALSE(run("return !!hostRow('e2e-desk');").get<bool>());
  shot("mesh-device-listed");

  // A terminal on it: the login goes through the daemon's SOCKS5 listener as "mesh".
  run("button(hostRow(\"Ada's other desk\"), 'Connect').click(); return null;");
  ASSERT_TRUE(holds("window.__KT_APP__.activeTerminal() && window.__KT_APP__.activeTerminal().connectionStatus === 'connected'", 30000))
      << run("return text('.kt-term:not([hidden])');");
  auto session = peer_.wait_authenticated(std::chrono::seconds(10));
  ASSERT_TRUE(session);
  run("window.__KT_APP__.activeTerminal().typeText('echo over-the-mesh-$((6*7))\\r'); return null;");
  EXPECT_TRUE(holds("window.__KT_APP__.activeTerminal().bufferText().includes('over-the-mesh-42')"))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");
  shot("mesh-terminal");

  // And its files.
  run("document.querySelector(`.kt-nav [data-section='hosts']`).click(); return null;");
  ASSERT_TRUE(holds("hostRow(\"Ada's other desk\")"));
  run("button(hostRow(\"Ada's other desk\"), 'Files').click(); return null;");
  ASSERT_TRUE(holds("(() => { const p = activeView().querySelectorAll('.kt-pane')[1]; "
                    "return p && $('[data-name=\"from-the-desk.txt\"]', p); })()",
                    30000))
      << run("return text('.kt-content');");
  shot("mesh-files");
}

}  // namespace
}  // namespace kt::e2e
