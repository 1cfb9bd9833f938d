// The Updates and Feedback parts of the settings screen in the real window: the status line,
// a manual check that finds a release on the stand-in feed, a download the build's key refuses
// shown in words, a feed reply cut short or not text shown in words, and feedback sent with the
// application's logs to the stand-in's storage.
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/telemetry_routes.hpp"
#include "testing/standin-backend/update_routes.hpp"
#include "testing/support/minisign_key.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;

const std::string kHelpers = kDomHelpers;

class UpdateFlow : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()}, {"KESTRUNE_CONNECT_TO", backend_.connect_to()}};
  }
  void SetUp() override {
    auth_.add_account({"u-100", "ada@example.org", "Ada", std::nullopt, 150, "plus"});
    AppWindow::SetUp();
  }
  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  bool holds(const std::string& expr, int ms = 15000) {
    return wait_for("(() => { " + std::string(kHelpers) + " return !!(" + expr + "); })()", ms) == true;
  }
  void section(const std::string& name) {
    run("document.querySelector(`.kt-nav [data-section='${arguments[0]}']`).click(); return null;", {name});
  }

  standin::Backend backend_;
  standin::AuthRoutes auth_{backend_};
  standin::UpdateRoutes updates_{backend_};
  standin::TelemetryRoutes telemetry_{backend_};
};

TEST_F(UpdateFlow, CheckForAnUpdateAndSendFeedbackWithLogs) {
  section("settings");
  ASSERT_TRUE(holds(
      "visible($('[data-update-state]')) && $('[data-update-state]').textContent === 'This is the latest version'"))
      << run("return document.querySelector('.kt-updates')?.textContent ?? null;");
  shot("updates-idle");

  // A release on the feed: found, then its download refused because this build's key did not sign it.
  testing::MinisignKey key;
  updates_.publish({"0.4.1500", "package", key.sign("package"), std::nullopt});
  run("$('[data-update-check]').click(); return null;");
  ASSERT_TRUE(holds("$('[data-update-error]') && $('[data-update-error]').textContent.length > 0"))
      << run("return $('.kt-updates').textContent;");
  EXPECT_TRUE(holds("$('[data-update-state]').textContent === 'Version 0.4.1500 is available'"));
  EXPECT_EQ(backend_.count("GET", standin::UpdateRoutes::kFeedPath), 1u);
  shot("updates-refused");

  // Feedback, signed in, with the logs attached.
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", auth_.create_session("ada@example.org")}}),
            (json{{"ok", nullptr}}));
  run(R"JS(
    const t = $('[data-feedback-text]');
    t.value = "The tab bar flickers";
    $('[data-feedback-send]').click();
    return null;
  )JS");
  ASSERT_TRUE(holds("$('[data-feedback-result]').textContent.startsWith('Thank you, your feedback was sent.')"))
      << run("return $('[data-feedback-result]').textContent;");
  shot("feedback-sent");
  auto submitted = backend_.requests("POST", standin::TelemetryRoutes::kSubmitPath);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].json()["description"], "The tab bar flickers");
  EXPECT_EQ(submitted[0].json()["blob_path"], standin::TelemetryRoutes::kStoragePath);
  EXPECT_FALSE(telemetry_.last_blob().empty());
}

TEST_F(UpdateFlow, AFeedReplyCutShortOrNotTextIsSaidInWords) {
  section("settings");
  ASSERT_TRUE(holds("visible($('[data-update-check]'))"));
  const std::string manifest = "version: 0.4.1500\nurl: https://x.example/p\nsignature: c2ln\n";
  const std::pair<standin::Reply, std::string> replies[] = {
      {standin::Reply::cut(200, manifest.substr(0, 30), manifest.size(), true, "text/yaml"),
       "The update server's reply was cut short: "},
      {standin::Reply::text(200, "\x89PNG\r\n\x1a\n", "image/png"),
       "The update server's reply is not a text manifest."},
  };
  for (const auto& [reply, words] : replies) {
    backend_.script("GET", standin::UpdateRoutes::kFeedPath, {reply});
    run("$('[data-update-check]').click(); return null;");
    EXPECT_TRUE(holds("$('[data-update-error]') && $('[data-update-error]').textContent.startsWith(" +
                      json(words).dump() + ")"))
        << run("return $('.kt-updates').textContent;");
  }
  shot("updates-cut-short");
}

// Reinstall asks the channel first: with an empty manifest, or a newer version on offer, it says
// there is nothing to reinstall and asks no question. A channel answering 204 is "no update" to
// the check, as one that offers this version or an older one: the question comes, and the
// reinstall's own check then says there is nothing to reinstall.
TEST_F(UpdateFlow, ReinstallSaysThereIsNothingToReinstallBeforeAskingAnything) {
  section("settings");
  ASSERT_TRUE(holds("visible($('[data-update-reinstall]'))")) << run("return $('.kt-updates').textContent;");
  {
    backend_.script("GET", standin::UpdateRoutes::kFeedPath,
                    {standin::Reply::text(204, ""), standin::Reply::text(204, "")});
    run("$('[data-update-reinstall]').click(); return null;");
    ASSERT_TRUE(holds("visible(button($('.kt-dialog'), 'Reinstall'))")) << run("return $('.kt-updates').textContent;");
    run("button($('.kt-dialog'), 'Reinstall').click(); return null;");
    EXPECT_TRUE(
        holds("$('[data-update-reinstall-result]') && visible($('[data-update-reinstall-result]')) && "
              "$('[data-update-reinstall-result]').textContent === "
              "'There is nothing to reinstall: the update channel offers no version right now. Try again later.'"))
        << run("return $('.kt-updates').textContent;");
  }
  for (const auto& nothing : {standin::Reply::text(200, "", "text/yaml")}) {
    const auto asked = backend_.count("GET", standin::UpdateRoutes::kFeedPath);
    backend_.script("GET", standin::UpdateRoutes::kFeedPath, {nothing});
    run("$('[data-update-reinstall]').click(); return null;");
    // The channel answers first (the panel may draw the last answer again meanwhile).
    for (int waited = 0; waited < 15000 && backend_.count("GET", standin::UpdateRoutes::kFeedPath) == asked;
         waited += 25)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(backend_.count("GET", standin::UpdateRoutes::kFeedPath), asked + 1) << nothing.status;
    EXPECT_TRUE(
        holds("(!$('[data-update-reinstall]') || !$('[data-update-reinstall]').disabled) && "
              "$('[data-update-reinstall-result]') && $('[data-update-reinstall-result]').textContent === "
              "'There is nothing to reinstall: the update channel offers no version right now. Try again later.'"))
        << nothing.status << ": "
        << run("return $('.kt-updates').textContent + ' | dialog: ' + ($('.kt-dialog') ? $('.kt-dialog').innerText : "
               "'none');");
    EXPECT_EQ(run("return !!$('.kt-dialog');"), false) << nothing.status;
    if (run("return !!$('.kt-dialog');") == true) run("button($('.kt-dialog'), 'Cancel').click(); return null;");
  }
  shot("reinstall-nothing-offered");

  testing::MinisignKey key;
  updates_.publish({"0.4.1500", "package", key.sign("package"), std::nullopt});
  run("$('[data-update-reinstall]').click(); return null;");
  EXPECT_TRUE(
      holds("$('[data-update-reinstall-result]') && $('[data-update-reinstall-result]').textContent === "
            "'There is nothing to reinstall: version 0.4.1500 is newer and is being downloaded.'"))
      << run("return $('.kt-updates').textContent + ' | dialog: ' + ($('.kt-dialog') ? $('.kt-dialog').innerText : "
             "'none');");
  EXPECT_EQ(run("return !!$('.kt-dialog');"), false);
}

}  // namespace
}  // namespace kt::e2e
