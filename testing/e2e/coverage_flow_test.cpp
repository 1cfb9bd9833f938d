// Command encryption across two installations of one account: the vault screen shows the
// account's coverage, a snippet saved in the first window reaches the cloud sealed, the second
// window shows it as locked until its vault is unlocked and then reads it back, and a coverage
// error reads in words.
#include <filesystem>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;

// Both helpers query the page at each call, so a polled expression sees the current rows;
// coverage() is null while its element is not drawn.
const std::string kHelpers = std::string(kDomHelpers) + R"JS(
  const commands = () => Array.from(document.querySelectorAll('.kt-home-body .kt-row small.kt-mono')).map((e) => e.textContent);
  const coverage = () => $('.kt-coverage-state');
)JS";

constexpr const char* kPassword = "correct horse battery staple 42";

class CoverageFlow : public AppWindow {
 protected:
  // Used for both sessions, which is what makes them share the backend and so the account's cloud
  // data.
  std::map<std::string, std::string> extra_env() override {
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()}, {"KESTRUNE_CONNECT_TO", backend_.connect_to()}};
  }
  // The account and its policy are registered before either app starts, so no window can ask the
  // backend for them too early.
  void SetUp() override {
    routes_.add_account({"u-100", "ada@example.org", "Ada", std::nullopt, 150, "plus"});
    coverage_.set_policy("u-100", standin::CoverageRoutes::active_policy());
    AppWindow::SetUp();
    other_ = std::make_unique<Session>(*display_, extra_env());
    ASSERT_EQ(other_->wait_ready(), "1");
  }
  // The base class prints its failure details from session_, so after a swap they describe the
  // second window.
  void TearDown() override {
    other_.reset();
    AppWindow::TearDown();
  }
  void swap_windows() { std::swap(session_, other_); }
  // The script must contain its own return; args reach it as arguments[0] and so on.
  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  // wait_for needs a single expression, so the helpers and the condition are wrapped in a function
  // called on the spot. An exception in it counts as not yet true, and a timeout gives null, which
  // compares unequal to true.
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
  // A fatal assertion leaves only the function it stands in, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  static void ok(const json& reply) { ASSERT_TRUE(reply.contains("ok")) << reply.dump(); }
  void pull() { ASSERT_NO_FATAL_FAILURE(ok(invoke("sync_pull", {{"authToken", ""}}))); }

  // Declaration order matters: the routes are built from backend_, and coverage_ also from routes_
  // and cloud_, so each must come after what it uses.
  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  standin::SyncRoutes cloud_{backend_, routes_};
  standin::CoverageRoutes coverage_{backend_, routes_, cloud_};
  std::unique_ptr<Session> other_;
};

TEST_F(CoverageFlow, AnEncryptedSnippetSavedInOneWindowReadsBackInTheOther) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(ok(invoke("vault_create", {{"password", kPassword}, {"timeoutMinutes", 30}})));
  // The second window later unlocks with this published meta, so it has to reach the cloud before
  // the swap.
  ASSERT_NO_FATAL_FAILURE(ok(invoke("vault_publish_meta")));
  ASSERT_NO_FATAL_FAILURE(pull());
  section("vault");
  ASSERT_TRUE(holds("coverage() && coverage().dataset.state === 'adopted'")) << run("return document.body.innerText;");
  shot("coverage-adopted");

  section("hosts");
  // button() gives null until a visible button has this text, and clicking null would throw, hence
  // the wait before each click.
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Snippets'))"));
  run("button($('.kt-home-body'), 'Snippets').click(); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
  run(R"JS(
    button($('.kt-home-body'), "New").click();
    const f = $('.kt-home-body .kt-editor form');
    fill(f, "Label", "Deploy");
    fill(f, "Command", "./deploy.sh --prod");
    button(f, "Save").click();
    return null;
  )JS");
  ASSERT_TRUE(holds("commands().includes('./deploy.sh --prod')")) << run("return commands().join(',');");
  // The row can show before the upload has arrived, so the cloud is polled for up to 100 times 50
  // ms, about five seconds. The size check below then guards the access to element 0.
  for (int i = 0; i < 100 && cloud_.records("u-100", "snippets").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cloud_.records("u-100", "snippets").size(), 1u);
  const auto stored = cloud_.records("u-100", "snippets")[0]["command"].get<std::string>();
  EXPECT_TRUE(stored.starts_with("vault:v2:") || stored.starts_with("vault:AES256:")) << stored;

  // The second installation: locked first, then read back once unlocked.
  swap_windows();
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(pull());
  section("hosts");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Snippets'))"));
  run("button($('.kt-home-body'), 'Snippets').click(); return null;");
  // The placeholder shows that the record was pulled but could not be read yet.
  ASSERT_TRUE(holds("commands().includes('Locked: unlock the vault to read this command')"))
      << run("return commands().join(',');");
  shot("snippet-locked");
  // A device without a vault of its own opens the account's (legacy-format) vault from its meta.
  auto settings = cloud_.settings("u-100");
  ASSERT_TRUE(settings);
  const json meta = json::parse(*settings)["vault_meta"];
  ASSERT_NO_FATAL_FAILURE(
      ok(invoke("vault_unlock_with_cloud_meta", {{"password", kPassword}, {"meta", meta}, {"timeoutMinutes", 30}})));
  // Pulls again now that the vault is open, then leaves the hosts section and returns, so that the
  // snippet list is opened anew before it is checked.
  ASSERT_NO_FATAL_FAILURE(pull());
  section("vault");
  section("hosts");
  run("button($('.kt-home-body'), 'Snippets').click(); return null;");
  ASSERT_TRUE(holds("commands().includes('./deploy.sh --prod')")) << run("return commands().join(',');");
  shot("snippet-read-back");

  // A refusal of the coverage endpoint reads in words in the vault screen.
  backend_.script("POST", std::string(standin::CoverageRoutes::kPrefix) + "status",
                  {standin::Reply::json(409, {{"detail", "vault_coverage_busy"}})});
  // The 409 reply is scripted before this section is opened, so the status request made there
  // meets it; vault_coverage_busy should appear as "busy" in the sentence.
  section("vault");
  ASSERT_TRUE(holds("document.body.innerText.includes('The server refused the request (busy).')"))
      << run("return document.body.innerText;");
}

}  // namespace
}  // namespace kt::e2e
