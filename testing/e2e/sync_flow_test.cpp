// Two installations of one account, each with its own HOME, meet through one stand-in: a host
// created in the first window appears in the second after its manual pull, an edit follows,
// the Sync screen shows the state and an error in words, and the confirmed restore brings the
// cloud's copy back.
#include <filesystem>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/cloud_records.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;

const std::string kHelpers = std::string(kDomHelpers) + R"JS(
  const labels = () => Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).map((e) => e.textContent);
)JS";

class SyncFlow : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()}, {"KESTRUNE_CONNECT_TO", backend_.connect_to()}};
  }
  void SetUp() override {
    routes_.add_account({"u-100", "ada@example.org", "Ada", std::nullopt, 150, "plus"});
    AppWindow::SetUp();
    other_ = std::make_unique<Session>(*display_, extra_env());
    ASSERT_EQ(other_->wait_ready(), "1");
  }
  void TearDown() override {
    other_.reset();
    AppWindow::TearDown();
  }
  // Makes the second window the one the helpers drive (and back).
  void swap_windows() { std::swap(session_, other_); }
  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  bool holds(const std::string& expr, int ms = 15000) {
    return wait_for("(() => { " + std::string(kHelpers) + " return !!(" + expr + "); })()", ms) == true;
  }
  void section(const std::string& name) {
    run("document.querySelector(`.kt-nav [data-section='${arguments[0]}']`).click(); return null;", {name});
  }
  void sign_in() {
    ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("ada@example.org")}}),
              (json{{"ok", nullptr}}));
  }

  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  standin::SyncRoutes cloud_{backend_, routes_};
  std::unique_ptr<Session> other_;
};

TEST_F(SyncFlow, AHostMadeInOneWindowAppearsInTheOtherThroughTheCloud) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("hosts");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
  run(kSaveNewHost, {"Build box", "10.0.0.7", "22", "ci"});
  ASSERT_TRUE(holds("labels().includes('Build box')"));
  // Pushed when saved: the cloud holds it.
  for (int i = 0; i < 100 && cloud_.records("u-100", "hosts").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cloud_.records("u-100", "hosts").size(), 1u);
  section("sync");
  ASSERT_TRUE(holds("$('[data-sync=last-push]') && $('[data-sync=last-push]').textContent === 'just now'"));
  EXPECT_TRUE(holds("$('[data-sync=pending]').textContent === '0'"));
  shot("first-sync");

  // The second installation, another HOME, same account.
  swap_windows();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("sync");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Pull now'))"));
  run("button($('.kt-home-body'), 'Pull now').click(); return null;");
  ASSERT_TRUE(holds("$('[data-sync=last-pull]').textContent === 'just now'"));
  section("hosts");
  ASSERT_TRUE(holds("labels().includes('Build box')")) << run("return labels().join(',');");
  shot("second-pulled");

  // An edit in the first window follows.
  swap_windows();
  auto hosts = invoke("hosts_get_all");
  ASSERT_TRUE(hosts.contains("ok")) << hosts.dump();
  json host = hosts["ok"][0];
  host["label"] = "Build box 2";
  ASSERT_EQ(invoke("hosts_update", {{"id", host["id"]}, {"host", host}}), (json{{"ok", nullptr}}));
  // The save returns at once and the push follows in the background: pull once the cloud has it.
  auto cloud_label = [&] {
    auto rows = cloud_.records("u-100", "hosts");
    return rows.empty() ? std::string() : rows.at(0).dump();
  };
  for (int i = 0; i < 200 && cloud_label().find("Build box 2") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(cloud_label().find("Build box 2"), std::string::npos);
  swap_windows();
  section("sync");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Pull now'))"));
  run("button($('.kt-home-body'), 'Pull now').click(); return null;");
  section("hosts");
  ASSERT_TRUE(holds("labels().includes('Build box 2')")) << run("return labels().join(',');");

  // An error reads in words, and the confirmed restore replaces an unsynced local change.
  backend_.script("POST", standin::SyncRoutes::kPath, {standin::Reply::json(503, json::object())});
  section("sync");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Pull now'))"));
  run("button($('.kt-home-body'), 'Pull now').click(); return null;");
  ASSERT_TRUE(holds("$('[data-sync=error]') && $('[data-sync=error]').textContent.includes('The service had a problem on its side.')"));
  shot("sync-error");
  cloud_.put_record("u-100", "hosts", [&] {
    json h = cloud_.records("u-100", "hosts").at(0);
    h["label"] = "Restored";
    return h;
  }());
  run("button($('.kt-home-body'), 'Restore from cloud…').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-dialog') && button($('.kt-dialog'), 'Restore')"));
  shot("restore-confirm");
  run("button($('.kt-dialog'), 'Restore').click(); return null;");
  section("hosts");
  ASSERT_TRUE(holds("labels().includes('Restored')")) << run("return labels().join(',');");
  shot("restored");
}

// A sync the backend refuses shows: the Sync screen says sync is on, counts the change that
// waits, says what went wrong in words and marks the navigation; once the backend takes writes
// again the next sync sends the change and brings one from another device.
TEST_F(SyncFlow, AGroupMadeWhileTheBackendRefusesGoesOutOnTheNextCycle) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const json group = {{"id", "g-1"}, {"label", "Servers"}, {"createdAt", 1}, {"updatedAt", 1}};
  ASSERT_EQ(invoke("groups_create", {{"group", group}}), (json{{"ok", nullptr}}));
  // The save returns at once; its push follows in the background.
  for (int i = 0; i < 200 && cloud_.records("u-100", "groups").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cloud_.records("u-100", "groups").size(), 1u);

  cloud_.set_refuse_writes(true);
  const json second = {{"id", "g-2"}, {"label", "Prod servers"}, {"createdAt", 2}, {"updatedAt", 2}};
  ASSERT_EQ(invoke("groups_create", {{"group", second}}), (json{{"ok", nullptr}}));
  section("sync");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Sync now'))"));
  run("button($('.kt-home-body'), 'Sync now').click(); return null;");
  ASSERT_TRUE(holds("$('[data-sync=unsent]') && $('[data-sync=unsent]').textContent === '1 group'"))
      << run("return $('.kt-sync').innerText;");
  EXPECT_TRUE(holds("$('[data-sync=pending]').textContent === '1'"));
  EXPECT_TRUE(holds("$('[data-sync=automatic]').textContent.startsWith('on')"));
  EXPECT_TRUE(holds("$('[data-sync=error]') && $('[data-sync=error]').textContent.includes("
                    "'did not take the changes just now')"));
  EXPECT_TRUE(holds("$(`.kt-nav [data-section='sync'] .kt-badge`).textContent === 'error'"));
  EXPECT_FALSE(run("return $('.kt-sync').innerText;").get<std::string>().find("HTTP") != std::string::npos);
  shot("sync-refused");
  EXPECT_FALSE(cloud_.record("u-100", "groups", "g-2"));

  // The backend is back, and another device has added a host meanwhile.
  cloud_.set_refuse_writes(false);
  cloud_.put_record("u-100", "hosts", testing::laptop_host());
  run("button($('.kt-home-body'), 'Sync now').click(); return null;");
  ASSERT_TRUE(holds("$('[data-sync=pending]').textContent === '0'")) << run("return $('.kt-sync').innerText;");
  EXPECT_TRUE(holds("!$('[data-sync=error]') && !$('[data-sync=auto-error]')"));
  EXPECT_TRUE(holds("$(`.kt-nav [data-section='sync'] .kt-badge`).hidden"));
  ASSERT_TRUE(cloud_.record("u-100", "groups", "g-2"));
  EXPECT_EQ((*cloud_.record("u-100", "groups", "g-2"))["label"], "Prod servers");
  shot("sync-recovered");
  section("hosts");
  ASSERT_TRUE(holds("labels().includes('From laptop')")) << run("return labels().join(',');");
}

// A sign-out whose push the backend does not take: the status bar names the group change left
// on this device in words.
TEST_F(SyncFlow, ASignOutNamesTheGroupChangeItCouldNotSend) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  cloud_.set_refuse_writes(true);
  const json group = {{"id", "g-1"}, {"label", "Servers"}, {"createdAt", 1}, {"updatedAt", 1}};
  ASSERT_EQ(invoke("groups_create", {{"group", group}}), (json{{"ok", nullptr}}));
  section("account");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Sign out')) && "
                    "$('.kt-home-body').textContent.includes('ada@example.org')"));
  run("button($('.kt-home-body'), 'Sign out').click(); return null;");
  ASSERT_TRUE(holds("$('#kt-status').textContent.startsWith('Signed out')"));
  EXPECT_EQ(run("return $('#kt-status').textContent;"),
            "Signed out. Not sent: 1 group change. It stays on this device and goes out after you sign in again.");
  shot("signed-out-unsent");
  EXPECT_FALSE(cloud_.record("u-100", "groups", "g-1"));
}

// A group the backend refuses for ever: "Sync now" sends the rest and, once the group has
// been refused three times, pulls again, so a change from another device still arrives; the
// Sync screen lists the group as refused in words, and dropping the change clears it.
TEST_F(SyncFlow, AGroupTheBackendRefusesForEverIsListedAndChangesStillArrive) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  cloud_.reject_record("groups", "g-bad");
  const json bad = {{"id", "g-bad"}, {"label", "Refused group"}, {"createdAt", 1}, {"updatedAt", 1}};
  ASSERT_EQ(invoke("groups_create", {{"group", bad}}), (json{{"ok", nullptr}}));
  cloud_.put_record("u-100", "hosts", testing::laptop_host());
  section("sync");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Sync now'))"));
  // The save's own push was the first refusal: the presses bring the third, and from then on a
  // press that pulled is no failure but lists the group.
  for (int press = 1; press <= 3 && !run("return !!$('[data-refused=\"group:g-bad\"]');").get<bool>(); ++press) {
    backend_.clear_log();
    run("button($('.kt-home-body'), 'Sync now').click(); return null;");
    ASSERT_TRUE(holds("!button($('.kt-home-body'), 'Sync now').disabled && "
                      "($('[data-sync=error]') || $('[data-refused=\"group:g-bad\"]'))"))
        << press << ": " << run("return $('.kt-sync').innerText;");
  }
  ASSERT_TRUE(holds("$('[data-refused=\"group:g-bad\"]')")) << run("return $('.kt-sync').innerText;");
  const auto text = run("return $('[data-sync=refused]').innerText;").get<std::string>();
  EXPECT_NE(text.find("The sync service refuses the change to the group “Refused group”. It stays on this device"),
            std::string::npos)
      << text;
  EXPECT_EQ(run("return $('.kt-sync').innerText;").get<std::string>().find("HTTP"), std::string::npos);
  EXPECT_FALSE(cloud_.record("u-100", "groups", "g-bad"));
  shot("sync-refused-for-ever");
  section("hosts");
  ASSERT_TRUE(holds("labels().includes('From laptop')")) << run("return labels().join(',');");

  section("sync");
  ASSERT_TRUE(holds("button($('[data-sync=refused]'), 'Drop the change')"));
  run("button($('[data-sync=refused]'), 'Drop the change').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-dialog') && button($('.kt-dialog'), 'Drop')"));
  run("button($('.kt-dialog'), 'Drop').click(); return null;");
  ASSERT_TRUE(holds("!$('[data-refused]')")) << run("return $('.kt-sync').innerText;");
  EXPECT_TRUE(holds("$('[data-sync=pending]').textContent === '0'"));
}

}  // namespace
}  // namespace kt::e2e
