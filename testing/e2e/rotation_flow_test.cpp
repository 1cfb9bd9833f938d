// A vault password change across two installations of one account (each with its own HOME):
// the first window asks for the change, shows the approval page it handed to the browser and
// waits; once the stand-in approves, it finishes the change. The second window's next pull
// locks its vault and asks for the new password, which unlocks it again.
#include <filesystem>
#include <thread>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOldPw = "first vault password 1";
constexpr const char* kNewPw = "second vault password 2";

const std::string kHelpers = kDomHelpers;

class RotationFlow : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    // The browser hand-off: the approval page address is written down instead of opened.
    testing::write_file(shims_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    fs::permissions(shims_ / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()},
            {"KESTRUNE_CONNECT_TO", backend_.connect_to()},
            {"PATH", shims_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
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
  void swap_windows() { std::swap(session_, other_); }
  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  bool holds(const std::string& expr, int ms = 20000) {
    return wait_for("(() => { " + std::string(kHelpers) + " return !!(" + expr + "); })()", ms) == true;
  }
  void section(const std::string& name) {
    run("document.querySelector(`.kt-nav [data-section='${arguments[0]}']`).click(); return null;", {name});
  }
  void sign_in() {
    ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("ada@example.org")}}),
              (json{{"ok", nullptr}}));
  }
  // Fills a form and presses its button in one turn of the page, once both are on screen: the
  // screen is drawn anew on each state it reads, and a form can stand a moment without its button.
  // The page's waiting work can even run during a fill's input event and draw the form anew;
  // pressing the button of the form taken off the page would send nothing, so it is asked again.
  void submit(const std::string& form, const std::vector<std::pair<std::string, std::string>>& fields,
              const std::string& press) {
    json values = json::array();
    for (const auto& [label, value] : fields) values.push_back(json::array({label, value}));
    const std::string script = "(() => { const f = $(" + json(form).dump() + "); const b = f && button(f, " +
                               json(press).dump() + "); if (!b) return false; for (const [l, v] of " + values.dump() +
                               ") fill(f, l, v); if (!b.isConnected) return false; b.click(); return true; })()";
    ASSERT_TRUE(holds(script)) << "no " << press << " button in " << form;
  }
  // Signs this window in and opens the vault the other one published, then pulls.
  void open_published(const json& meta) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto unlocked =
        invoke("vault_unlock_with_cloud_meta", {{"password", kOldPw}, {"meta", meta}, {"timeoutMinutes", 15}});
    ASSERT_EQ(unlocked.count("ok"), 1u) << unlocked.dump();
    ASSERT_EQ(invoke("sync_pull", {{"authToken", ""}}).count("ok"), 1u);
  }
  // Fills the change form (old password to new) and sends it.
  void ask_for_change() {
    submit("[data-kt=rotation-change]",
           {{"Current password", kOldPw}, {"New password", kNewPw}, {"Repeat the new password", kNewPw}},
           "Change password");
  }
  std::string opened() const { return fs::exists(opened_) ? testing::read_file(opened_) : std::string(); }

  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  standin::SyncRoutes cloud_{backend_, routes_};
  standin::RotationRoutes rot_{backend_, routes_, cloud_};
  testing::TempDir shims_{"kt-e2e-shims"};
  fs::path opened_ = shims_.path() / "opened.txt";
  std::unique_ptr<Session> other_;
  // A window's own home is removed when it closes; one that is started again keeps this one.
  testing::TempDir follower_home_{"kt-e2e-follower"};
};

TEST_F(RotationFlow, ChangeThePasswordInOneWindowAndUnlockTheOtherWithIt) {
  // The first installation sets the vault up and publishes its generation.
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_EQ(invoke("vault_create", {{"password", kOldPw}, {"timeoutMinutes", 15}}).count("ok"), 1u);
  ASSERT_EQ(invoke("vault_publish_meta").count("ok"), 1u);
  auto settings = cloud_.settings("u-100");
  ASSERT_TRUE(settings);
  const json meta = json::parse(*settings)["vault_meta"];

  // The second opens the same vault.
  swap_windows();
  ASSERT_NO_FATAL_FAILURE(open_published(meta));
  swap_windows();

  section("rotation");
  ASSERT_TRUE(holds("$('[data-kt=rotation-change]') && button($('[data-kt=rotation-change]'), 'Change password')"));
  ask_for_change();
  ASSERT_TRUE(holds("$('.kt-approval-url') && $('.kt-approval-url').textContent.includes('/terminal/vault/rotate/')"))
      << run("return document.querySelector('[data-kt=rotation-change] .kt-error').textContent;");
  auto q = rot_.latest_request();
  ASSERT_TRUE(q);
  EXPECT_NE(opened().find("/terminal/vault/rotate/" + q->id), std::string::npos) << opened();
  EXPECT_TRUE(holds("$('.kt-wait').textContent.includes('Waiting for your approval')"));
  shot("waiting-for-approval");

  ASSERT_TRUE(rot_.approve(q->id));
  ASSERT_TRUE(holds("visible(button(document, 'Finish the change'))", 30000));
  run("button(document, 'Finish the change').click(); return null;");
  ASSERT_TRUE(holds("$('[data-kt=rotation-change]') && !$('.kt-approval-url')", 30000));
  EXPECT_EQ(rot_.commits(), 1u);
  shot("changed");

  // The follower: its next pull asks for the new password.
  swap_windows();
  auto pulled = invoke("sync_pull", {{"authToken", ""}});
  EXPECT_EQ(pulled.count("err"), 1u) << pulled.dump();
  ASSERT_TRUE(holds(
      "$('[data-kt=rotation-follower]') && button($('[data-kt=rotation-follower]'), 'Unlock with the new password')"));
  shot("follower-prompt");
  submit("[data-kt=rotation-follower]", {{"New vault password", "not the password at all"}},
         "Unlock with the new password");
  ASSERT_TRUE(
      holds("$('[data-kt=rotation-follower] .kt-error').textContent === 'That password does not open the vault.'"))
      << run("return $('[data-kt=rotation-follower] .kt-error').textContent;");
  submit("[data-kt=rotation-follower]", {{"New vault password", kNewPw}}, "Unlock with the new password");
  ASSERT_TRUE(holds("$('[data-kt=rotation-change]')", 30000));
  EXPECT_EQ(invoke("vault_status"), (json{{"ok", "unlocked"}}));
  shot("follower-unlocked");
}

// A follower restarted after the change, with a host it could not send: unlocking with the new
// password alone would restore from the cloud and set that host aside. The window says so, in
// words that stand in view, and restores only once the person confirms it.
TEST_F(RotationFlow, ARestoreThatWouldLeaveUnsentChangesAsksFirst) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_EQ(invoke("vault_create", {{"password", kOldPw}, {"timeoutMinutes", 15}}).count("ok"), 1u);
  ASSERT_EQ(invoke("vault_publish_meta").count("ok"), 1u);
  const json meta = json::parse(*cloud_.settings("u-100"))["vault_meta"];

  // The follower keeps its files across a restart: a home of its own.
  auto env = extra_env();
  env["HOME"] = follower_home_.path().string();
  other_ = std::make_unique<Session>(*display_, env);
  ASSERT_EQ(other_->wait_ready(), "1");
  swap_windows();
  ASSERT_NO_FATAL_FAILURE(open_published(meta));
  cloud_.reject_record("hosts", "h-b");
  const json host = {{"id", "h-b"},
                     {"label", "Made on B"},
                     {"address", "127.0.0.1"},
                     {"port", 22},
                     {"createdAt", 1},
                     {"updatedAt", 1},
                     {"sshConfig", {{"port", 22}, {"username", "me"}}}};
  ASSERT_TRUE(invoke("hosts_create", {{"host", host}}).contains("ok"));
  swap_windows();

  // The first installation changes the password.
  auto created =
      invoke("vault_rotation_create", {{"currentPassword", kOldPw}, {"newPassword", kNewPw}, {"upgrade", false}});
  ASSERT_EQ(created.count("ok"), 1u) << created.dump();
  ASSERT_TRUE(rot_.approve(rot_.latest_request()->id));
  json staged;
  for (int i = 0; i < 20; ++i) {
    staged = invoke("vault_rotation_stage", {{"acknowledgeDevices", true}});
    if (staged.contains("ok") && staged["ok"]["state"] == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(staged["ok"]["state"], "ready") << staged.dump();
  auto committed = invoke("vault_rotation_commit");
  ASSERT_EQ(committed.count("ok"), 1u) << committed.dump();

  // The follower starts again: no old key in memory, the host still unsent.
  swap_windows();
  session_.reset();
  session_ = std::make_unique<Session>(*display_, env);
  ASSERT_EQ(session_->wait_ready(), "1");
  ASSERT_EQ(invoke("vault_rotation_state", {{"refresh", true}})["ok"]["requires_password"], true);
  section("rotation");
  ASSERT_TRUE(holds(
      "$('[data-kt=rotation-follower]') && button($('[data-kt=rotation-follower]'), 'Unlock with the new password')"));
  submit("[data-kt=rotation-follower]", {{"New vault password", kNewPw}}, "Unlock with the new password");
  const std::string asked =
      "1 changes made on this device have not been sent. Enter the old password to keep them, or restore from the "
      "cloud without them. Not sent: 1 host.";
  const std::string in_view =
      "((e) => { if (!e) return false; const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && "
      "r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth; })";
  ASSERT_TRUE(holds(in_view +
                    "($('[data-kt=rotation-follower] .kt-error')) && $('[data-kt=rotation-follower] "
                    ".kt-error').textContent === " +
                    json(asked).dump()))
      << run("return $('[data-kt=rotation-follower] .kt-error').textContent;");
  ASSERT_TRUE(holds(in_view + "($('[data-kt=restore-without-unsent]'))"));
  shot("asks-about-unsent");
  EXPECT_EQ(invoke("vault_status"), (json{{"ok", "locked"}}));

  // Cancelling the confirmation restores nothing; confirming restores from the cloud.
  run("$('[data-kt=restore-without-unsent]').click(); return null;");
  ASSERT_TRUE(holds(in_view + "($('.kt-dialog-box'))"));
  run("button($('.kt-dialog-box'), 'Cancel').click(); return null;");
  ASSERT_TRUE(holds("!$('.kt-dialog-box')"));
  EXPECT_EQ(invoke("vault_status"), (json{{"ok", "locked"}}));
  run("$('[data-kt=restore-without-unsent]').click(); return null;");
  ASSERT_TRUE(holds(in_view + "(button($('.kt-dialog-box'), 'Restore without them'))"));
  run("button($('.kt-dialog-box'), 'Restore without them').click(); return null;");
  ASSERT_TRUE(holds("$('[data-kt=rotation-change]')", 30000)) << run(
      "return $('[data-kt=rotation-follower] .kt-error') && $('[data-kt=rotation-follower] .kt-error').textContent;");
  EXPECT_EQ(invoke("vault_status"), (json{{"ok", "unlocked"}}));
  shot("restored");
}

// Leaving the screen while a change or a reset waits for the browser ends it, so no request stays
// open for a screen that is gone.
TEST_F(RotationFlow, LeavingTheScreenWhileWaitingEndsWhatItBegan) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_EQ(invoke("vault_create", {{"password", kOldPw}, {"timeoutMinutes", 15}}).count("ok"), 1u);
  ASSERT_EQ(invoke("vault_publish_meta").count("ok"), 1u);
  const auto cancelled = [this](const std::string& id) {
    for (int i = 0; i < 200; ++i) {
      auto q = rot_.request(id);
      if (q && q->state == "cancelled") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  section("rotation");
  ASSERT_TRUE(holds("$('[data-kt=rotation-change]') && button($('[data-kt=rotation-change]'), 'Change password')"));
  ask_for_change();
  ASSERT_TRUE(holds("$('[data-kt=rotation-cancel]')"));
  auto change = rot_.latest_request();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, "rotation");
  section("hosts");
  EXPECT_TRUE(cancelled(change->id));
  // The server hears the cancel before the app has let go of the change; the page says so once
  // it has.
  ASSERT_TRUE(
      holds("Array.from(document.querySelectorAll('.kt-status-list li'))"
            ".some((e) => e.textContent.includes('Vault password change cancelled'))"));

  section("rotation");
  // The screen is drawn anew as it comes back: wait for the form a person can click.
  ASSERT_TRUE(holds("$('[data-kt=rotation-reset]') && button($('[data-kt=rotation-reset]'), 'Reset the vault')"));
  submit("[data-kt=rotation-reset]", {{"New password", kNewPw}, {"Repeat the new password", kNewPw}},
         "Reset the vault");
  ASSERT_TRUE(holds("$('[data-kt=reset-cancel]')"))
      << run("return $('[data-kt=rotation-reset] .kt-error').textContent;");
  auto reset = rot_.latest_request();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kind, "reset");
  section("hosts");
  EXPECT_TRUE(cancelled(reset->id));
  // Nothing was committed and the vault stays open.
  EXPECT_EQ(rot_.commits(), 0u);
  EXPECT_EQ(invoke("vault_status"), (json{{"ok", "unlocked"}}));
}

}  // namespace
}  // namespace kt::e2e
