// Sharing a local shell tab in the real window: the Share dialog creates the share at the
// stand-in backend, the page publishes over wss:// to the share-service stand-in (the app runs
// in a mount namespace where the service's name and CA are the stand-in's), a viewer there sees
// the output byte for byte, types into the shell, is counted in the dialog, and is told when
// the user stops sharing.
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/share_routes.hpp"
#include "testing/standin-backend/test_ca.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kHelpers = std::string(kDomHelpers) + R"JS(
  const box = () => $('.kt-share .kt-dialog-box');
  const stateText = () => ($('.kt-share-state') ? $('.kt-share-state').textContent : "");
  const term = () => window.__KT_APP__.activeTerminal();
  // A box of its own inside the viewport: what a person can see.
  const onScreen = (e) => {
    if (!e) return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
)JS";

std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

class ShareFlow : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    return {{"KESTRUNE_CA_FILE", backend_.ca_file().string()},
            {"KESTRUNE_CONNECT_TO", backend_.connect_to()},
            {"KT_E2E_HOSTS", (dir_.path() / "hosts").string()},
            {"KT_E2E_CA_BUNDLE", (dir_.path() / "ca-bundle.crt").string()},
            {"KT_E2E_APP", KT_APP_BINARY}};
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the app's mount namespace needs root";
    routes_.add_account({"u-100", "ada@example.org", "Ada", std::nullopt, 150, "plus"});
    // The service's real name on the default port (the page's policy allows only that), on a
    // loopback address of this test's own.
    std::mt19937 rng{std::random_device{}()};
    address_ = "127.44." + std::to_string(rng() % 250 + 1) + "." + std::to_string(rng() % 250 + 1);
    const std::string host = "share." + standin::Backend::primary_domain();
    auto ca = standin::TestCa::generate({host});
    write(dir_.path() / "server.pem", pem_of_cert(ca.server_cert.get()));
    write(dir_.path() / "server.key", pem_of_key(ca.server_key.get()));
    write(dir_.path() / "ca-bundle.crt", read("/etc/ssl/certs/ca-certificates.crt") + "\n" + ca.ca_pem);
    write(dir_.path() / "hosts", "127.0.0.1 localhost\n::1 localhost\n" + address_ + " " + host + "\n");
    control_port_ = testing::free_loopback_port();
    service_ = testing::TestProcess::start({KT_NODE, KT_SHARE_STANDIN, "--cert", (dir_.path() / "server.pem").string(),
                                            "--key", (dir_.path() / "server.key").string(), "--host", address_,
                                            "--port", "443", "--control-port", std::to_string(control_port_)},
                                           dir_.path() / "share-standin.log");
    ASSERT_TRUE(testing::wait_for_port(control_port_, std::chrono::seconds(20))) << read(dir_.path() / "share-standin.log");
    session_ = std::make_unique<Session>(*display_, extra_env(), KT_SHARE_APP_WRAPPER);
    ASSERT_EQ(session_->wait_ready(), "1");
  }

  void TearDown() override {
    if (!session_) return;
    AppWindow::TearDown();
    if (HasFailure()) std::cerr << "---- share stand-in ----\n" << read(dir_.path() / "share-standin.log") << "\n";
    service_.stop();
  }

  // The service tells the publisher and the viewers when a share is revoked. Off unless a test
  // asks: the app must stop what it streams by itself, whatever the service says.
  void service_tells_on_revoke() {
    shares_.on_revoke([this](const std::string& token) { command("revoke " + token); });
  }
  json command(const std::string& line) {
    httplib::Client c("127.0.0.1", control_port_);
    auto r = c.Post("/cmd", line, "text/plain");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json events() {
    httplib::Client c("127.0.0.1", control_port_);
    auto r = c.Get("/events");
    return r ? json::parse(r->body, nullptr, false) : json::array();
  }
  // What a viewer of the share has on screen so far: the newest snapshot and the output after it.
  std::string viewer_text(const std::string& share) {
    std::string text;
    for (const auto& e : events()) {
      if (e.value("ev", "") != "frame" || e.value("share", "") != share) continue;
      const auto& f = e["frame"];
      if (f.value("t", "") == "snap") text = f.value("d", "");
      if (f.value("t", "") == "o") text += f.value("d", "");
    }
    return text;
  }
  bool seen(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& e : events())
        if (pred(e)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // The Account screen's "Sign out".
  void sign_out() {
    run("document.querySelector(`.kt-nav [data-section='account']`).click(); return null;");
    ASSERT_TRUE(holds("Array.from(document.querySelectorAll('.kt-panel button')).some((b) => b.textContent === 'Sign out')"));
    run("Array.from(document.querySelectorAll('.kt-panel button')).find((b) => b.textContent === 'Sign out').click(); "
        "return null;");
  }
  // A local shell in front, and its Share dialog open.
  void open_share_dialog() {
    run("window.__KT_APP__.openLocal(); return null;");
    ASSERT_TRUE(holds("term() && term().connectionStatus === 'running' && term().bufferText().trim().length > 0"))
        << "the local shell did not start";
    run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
    ASSERT_TRUE(holds("box() && box().querySelector('form')"));
  }
  // Whether the share service saw anything of this share after the event that `since` names.
  bool published_after(const std::string& token, const std::string& since) {
    bool past = since.empty();
    for (const auto& e : events()) {
      if (e.value("share", "") != token) continue;
      if (e.value("ev", "") == since) past = true;
      else if (past && (e.value("ev", "") == "frame" || e.value("ev", "") == "open")) return true;
    }
    return false;
  }
  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  bool holds(const std::string& expr, int ms = 15000) {
    return wait_for("(() => { " + std::string(kHelpers) + " return !!(" + expr + "); })()", ms) == true;
  }

  testing::TempDir dir_{"kt-share-e2e"};
  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  standin::ShareRoutes shares_{backend_, routes_};
  testing::TestProcess service_;
  std::string address_;
  std::uint16_t control_port_ = 0;
};

TEST_F(ShareFlow, AViewerSeesTheShellTypesIntoItAndIsToldWhenSharingStops) {
  service_tells_on_revoke();
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("ada@example.org")}}),
            (json{{"ok", nullptr}}));
  run("window.__KT_APP__.openLocal(); return null;");
  ASSERT_TRUE(holds("term() && term().connectionStatus === 'running' && term().bufferText().trim().length > 0"))
      << "the local shell did not start";

  // The dialog: a password, a domain, viewers may type.
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("box() && box().querySelector('form')"));
  run(R"JS(
    fill(box(), "Password", "viewer-pw");
    fill(box(), "Allowed e-mail domains", "example.org");
    box().querySelector('input[type=checkbox]').click();
    return null;
  )JS");
  shot("share-dialog");
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(holds("stateText() === 'Live — 0 viewers'")) << run("return box() ? box().innerText : 'no dialog';");

  auto made = shares_.shares();
  ASSERT_EQ(made.size(), 1u);
  const auto& share = made[0];
  EXPECT_EQ(share.request["password"], "viewer-pw");
  EXPECT_EQ(share.request["allowed_email_suffixes"], json::array({"example.org"}));
  EXPECT_EQ(share.request["allowed_emails"], json::array());
  EXPECT_EQ(share.request["allow_input"], true);
  EXPECT_EQ(share.request["host_label"], "Local shell");
  EXPECT_GT(share.request["cols"].get<int>(), 0);
  const std::string token = share.share_token;
  EXPECT_TRUE(seen([&](const json& e) {
    return e.value("ev", "") == "open" && e.value("share", "") == token && e.value("pt", "") == share.publisher_token;
  })) << "the publisher connects with its token";
  EXPECT_EQ(run("return $('.kt-share input[aria-label=\"Viewer link\"]').value;"), share.share_url);
  EXPECT_TRUE(holds("$('.kt-tab.kt-tab-shared .kt-tab-share-mark')")) << "the shared tab is marked";

  // A viewer joins, and the dialog counts them.
  EXPECT_EQ(command("join " + token), (json{{"ok", true}}));
  EXPECT_TRUE(holds("stateText() === 'Live — 1 viewer'")) << run("return stateText();");
  shot("shared-live");
  // The account's list read from the service says this window streams the share, as the state does.
  const std::string item = "box().querySelector('.kt-share-list li[data-token=\"" + token.substr(0, 8) + "\"] small')";
  EXPECT_TRUE(holds(item + " && " + item + ".textContent === 'live'"))
      << run("return box().querySelector('.kt-share-list').innerText;");

  // The viewer types a command whose output holds an astral character and escape sequences.
  const std::string typed = R"(printf 'A\360\237\230\200B\033[31mred\033[0m\n')";
  EXPECT_EQ(command("input " + token + " " + json(typed + "\r").dump()), (json{{"ok", true}}));
  const std::string printed = "A\xF0\x9F\x98\x80" "B\x1B[31mred\x1B[0m";
  EXPECT_TRUE(seen([&](const json&) { return viewer_text(token).find(printed) != std::string::npos; }))
      << viewer_text(token);
  EXPECT_TRUE(holds("term().bufferText().includes('A\\u{1F600}Bred')")) << run("return term().bufferText();");
  // Byte for byte what the page received, from the first snapshot on.
  std::string page, viewer;
  for (int i = 0; i < 100; ++i) {
    page = run("return term().recentOutput();").get<std::string>();
    viewer = viewer_text(token);
    if (page == viewer) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(viewer, page);

  // The user stops sharing: the service revokes it and the viewer is told.
  run("button(box(), 'Stop sharing').click(); return null;");
  EXPECT_TRUE(seen([&](const json& e) { return e.value("ev", "") == "revoked" && e.value("share", "") == token; }))
      << "the viewer was not told";
  EXPECT_EQ(shares_.revoked(), std::vector<std::string>{token});
  EXPECT_TRUE(holds("!$('.kt-tab-shared') && box() && box().querySelector('form')"));
  EXPECT_TRUE(holds("box().querySelector('.kt-share-list').textContent.includes('None.')"));
  EXPECT_EQ(invoke("share_list"), (json{{"ok", json::array()}}));
  shot("share-stopped");
}

TEST_F(ShareFlow, SigningOutEndsTheShareWithTheLeavingSession) {
  const std::string session = routes_.create_session("ada@example.org");
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", session}}), (json{{"ok", nullptr}}));
  run("window.__KT_APP__.openLocal(); return null;");
  ASSERT_TRUE(holds("term() && term().connectionStatus === 'running' && term().bufferText().trim().length > 0"));
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("box() && box().querySelector('form')"));
  // A refusal reads as the service said it, under "Share failed".
  shares_.set_quota(0);
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-share-error')")) << run("return box() ? box().innerText : 'no dialog';");
  EXPECT_EQ(run("return $('.kt-share-error strong').textContent;"), "Share failed");
  EXPECT_EQ(run("return $('.kt-share-error p').textContent;"),
            "active share quota exceeded (limit 0). Stop one of your shares first.");
  EXPECT_EQ(run("return $('.kt-share-error').dataset.code;"), "quota_exceeded");
  shares_.set_quota(5);
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(holds("stateText() === 'Live — 0 viewers'")) << run("return box() ? box().innerText : 'no dialog';");
  const std::string token = shares_.shares().at(0).share_token;
  run("$('.kt-share .kt-dialog-box').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
      "return null;");

  // Signing out while the share is live.
  sign_out();
  // The revoke went out with the session that made the share, and the service ended it.
  ASSERT_TRUE(backend_.wait_for("POST", standin::ShareRoutes::kRevokePath, 1));
  auto sent = backend_.requests("POST", standin::ShareRoutes::kRevokePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Cookie"), "session_id=" + session);
  // The log records a request as it arrives; the route's own record follows a moment later.
  for (int i = 0; i < 50 && shares_.revoked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shares_.revoked(), std::vector<std::string>{token});
  EXPECT_TRUE(shares_.shares().empty());
  // The publisher's socket closed, and nothing was published after it.
  ASSERT_TRUE(seen([&](const json& e) { return e.value("ev", "") == "close" && e.value("share", "") == token; }))
      << events().dump();
  EXPECT_TRUE(holds("!$('.kt-tab-shared')")) << "the tab still shows as shared";
  // The shell itself goes on (a user's sign-out leaves it running); its output stays local.
  run("Array.from(document.querySelectorAll('.kt-tab')).pop().click(); return null;");
  ASSERT_TRUE(holds("term()"));
  run("term().typeText('echo after-sign-out\\r'); return null;");
  EXPECT_TRUE(holds("term().bufferText().includes('after-sign-out')"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(published_after(token, "close")) << events().dump();
  shot("signed-out-share-ended");
}

TEST_F(ShareFlow, AShareStillBeingMadeWhenTheUserSignsOutNeverStreamsAndIsEnded) {
  const std::string session = routes_.create_session("ada@example.org");
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", session}}), (json{{"ok", nullptr}}));
  open_share_dialog();
  // The service is slow to answer the create: the user signs out meanwhile.
  standin::HeldPath held(backend_, standin::ShareRoutes::kCreatePath);
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(held.wait_entered());
  sign_out();
  ASSERT_TRUE(holds("!box()")) << "the dialog of the leaving account stayed open";
  for (int i = 0; i < 100 && invoke("auth_is_authenticated") != json{{"ok", false}}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(invoke("auth_is_authenticated"), (json{{"ok", false}}));
  held.release();

  // Made after all, for the leaving account, and ended at once with its session.
  ASSERT_TRUE(backend_.wait_for("POST", standin::ShareRoutes::kRevokePath, 1));
  auto sent = backend_.requests("POST", standin::ShareRoutes::kRevokePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Cookie"), "session_id=" + session);
  for (int i = 0; i < 50 && shares_.revoked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(shares_.revoked().size(), 1u);
  const std::string token = shares_.revoked()[0];
  EXPECT_TRUE(shares_.shares().empty());
  EXPECT_TRUE(holds("$('#kt-status').textContent.includes('was not shared: the account changed before the share was ready.')"))
      << run("return $('#kt-status').textContent;");
  // Nothing of the terminal reached the service.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(published_after(token, "")) << events().dump();
  EXPECT_FALSE(run("return !!$('.kt-tab-shared');").get<bool>());
}

TEST_F(ShareFlow, ATabClosedWhileItsShareIsBeingMadeNeverStreamsAndItsShareIsEnded) {
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("ada@example.org")}}),
            (json{{"ok", nullptr}}));
  open_share_dialog();
  standin::HeldPath held(backend_, standin::ShareRoutes::kCreatePath);
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(held.wait_entered());
  run("document.querySelector('.kt-tab[aria-selected=true] .kt-tab-close').click(); "
      "return null;");
  ASSERT_TRUE(holds("!box()")) << "the dialog of the closed tab stayed open";
  held.release();
  // Made after all, then ended by the page at once: nobody streams it.
  ASSERT_TRUE(backend_.wait_for("POST", standin::ShareRoutes::kRevokePath, 1));
  for (int i = 0; i < 50 && shares_.revoked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(shares_.revoked().size(), 1u);
  EXPECT_TRUE(shares_.shares().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(published_after(shares_.revoked()[0], "")) << events().dump();
}

TEST_F(ShareFlow, StoringAnotherSessionEndsTheLiveShareAndNothingStreamsAfter) {
  const std::string session = routes_.create_session("ada@example.org");
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", session}}), (json{{"ok", nullptr}}));
  open_share_dialog();
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(holds("stateText() === 'Live — 0 viewers'")) << run("return box() ? box().innerText : 'no dialog';");
  const std::string token = shares_.shares().at(0).share_token;
  ASSERT_TRUE(seen([&](const json& e) { return e.value("ev", "") == "open" && e.value("share", "") == token; }));

  routes_.add_account({"u-200", "bob@example.org", "Bob", std::nullopt, 7, "free"});
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("bob@example.org")}}),
            (json{{"ok", nullptr}}));
  // Ended with the session that made it; the publisher stops by itself (the service says nothing).
  auto sent = backend_.requests("POST", standin::ShareRoutes::kRevokePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Cookie"), "session_id=" + session);
  ASSERT_TRUE(seen([&](const json& e) { return e.value("ev", "") == "close" && e.value("share", "") == token; }))
      << events().dump();
  EXPECT_TRUE(holds("!$('.kt-tab-shared')")) << "the tab still shows as shared";
  // A viewer's keys after the change reach no shell, and the shell's output no viewer.
  command("input " + token + " " + json("echo typed-by-viewer\r").dump());
  run("term().typeText('echo after-switch\\r'); return null;");
  EXPECT_TRUE(holds("term().bufferText().includes('after-switch')"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(run("return term().bufferText().includes('typed-by-viewer');").get<bool>());
  EXPECT_FALSE(published_after(token, "close")) << events().dump();
}

// The roads by which the account changes under a live share whose revoke the service refuses
// (and whose service never pushes "revoked"): the page stops streaming at once by itself, a
// viewer's keys reach no shell, the Share dialog says the share could not be ended, and the
// share is tried again with the next session.
enum class Road { SignOut, Expiry, OtherSession };

class ShareAccountChange : public ShareFlow, public ::testing::WithParamInterface<Road> {};

TEST_P(ShareAccountChange, NothingOfTheOldAccountStreamsOrTypesAndAShareNotEndedIsKeptAndSaidSo) {
  const Road road = GetParam();
  const std::string session = routes_.create_session("ada@example.org");
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", session}}), (json{{"ok", nullptr}}));
  open_share_dialog();
  run("box().querySelector('input[type=checkbox]').click(); return null;");
  run("button(box(), 'Share').click(); return null;");
  ASSERT_TRUE(holds("stateText() === 'Live — 0 viewers'")) << run("return box() ? box().innerText : 'no dialog';");
  const std::string token = shares_.shares().at(0).share_token;
  EXPECT_EQ(command("join " + token), (json{{"ok", true}}));
  ASSERT_TRUE(holds("stateText() === 'Live — 1 viewer'")) << run("return stateText();");
  // Before the change the viewer's keys reach the shell.
  EXPECT_EQ(command("input " + token + " " + json("echo typed-before\r").dump()), (json{{"ok", true}}));
  ASSERT_TRUE(holds("term().bufferText().includes('typed-before')")) << run("return term().bufferText();");
  run("$('.kt-share .kt-dialog-box').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
      "return null;");

  // The service refuses the revoke at the change (and, for another session, its retry at once).
  const std::size_t refusals = road == Road::OtherSession ? 2 : road == Road::SignOut ? 1 : 0;
  backend_.script("POST", standin::ShareRoutes::kRevokePath,
                  std::vector<standin::Reply>(refusals, standin::Reply::json(503, json::object())));
  routes_.add_account({"u-200", "bob@example.org", "Bob", std::nullopt, 7, "free"});
  switch (road) {
    case Road::SignOut: sign_out(); break;
    case Road::Expiry:
      routes_.expire_session(session);
      EXPECT_EQ(invoke("share_list").value("err", json()).value("code", ""), "not_authenticated");
      break;
    case Road::OtherSession:
      ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("bob@example.org")}}),
                (json{{"ok", nullptr}}));
      break;
  }
  // The revoke went out with the leaving session, and was refused.
  ASSERT_TRUE(backend_.wait_for("POST", standin::ShareRoutes::kRevokePath, 1));
  EXPECT_EQ(backend_.requests("POST", standin::ShareRoutes::kRevokePath)[0].header("Cookie"), "session_id=" + session);
  // The publisher stops by itself.
  ASSERT_TRUE(seen([&](const json& e) { return e.value("ev", "") == "close" && e.value("share", "") == token; }))
      << events().dump();
  EXPECT_TRUE(holds("!$('.kt-tab-shared')")) << "the tab still shows as shared";
  // A moment later (past a reconnect's first wait): no viewer's key reaches the shell, and the
  // shell's output reaches no viewer.
  run("Array.from(document.querySelectorAll('.kt-tab')).pop().click(); return null;");
  ASSERT_TRUE(holds("term()"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(command("input " + token + " " + json("echo typed-by-viewer\r").dump()), (json{{"ok", false}}));
  // An expiry ends the local shells with the account; after the others the shell goes on.
  if (road != Road::Expiry) {
    run("term().typeText('echo after-change\\r'); return null;");
    EXPECT_TRUE(holds("term().bufferText().includes('after-change')"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(run("return term().bufferText().includes('typed-by-viewer');").get<bool>());
  EXPECT_FALSE(published_after(token, "close")) << events().dump();

  // Still at the service, kept: the Share dialog says so where a person sees it.
  EXPECT_EQ(shares_.shares().size(), 1u);
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("onScreen($('.kt-share .kt-share-unended'))"))
      << run("return box() ? box().innerText : 'no dialog';");
  EXPECT_EQ(run("return $('.kt-share-unended').textContent;"),
            "1 share of an account that left could not be ended at the share service. Nothing is streamed to it "
            "any more; the app tries to end it again at the next sign-in to that account and when it quits.");
  shot("share-not-ended");

  // The next session: the share is tried again with the session that made it.
  const std::size_t before = backend_.count("POST", standin::ShareRoutes::kRevokePath);
  ASSERT_EQ(invoke("auth_set_session", {{"sessionId", routes_.create_session("ada@example.org")}}),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(backend_.wait_for("POST", standin::ShareRoutes::kRevokePath, before + 1));
  EXPECT_EQ(backend_.requests("POST", standin::ShareRoutes::kRevokePath).back().header("Cookie"),
            "session_id=" + session);
  if (road == Road::Expiry) {
    // An ended session can end nothing: still kept (for a sign-in that names the account, and the exit).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(shares_.shares().size(), 1u);
    run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
    EXPECT_TRUE(holds("onScreen($('.kt-share .kt-share-unended'))"));
    return;
  }
  for (int i = 0; i < 50 && !shares_.shares().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shares_.shares().empty()) << "the share outlived its account";
  EXPECT_EQ(shares_.revoked(), std::vector<std::string>{token});
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("box()"));
  EXPECT_TRUE(holds("!$('.kt-share-unended')")) << run("return box().innerText;");
}

std::string road_name(const ::testing::TestParamInfo<Road>& road) {
  switch (road.param) {
    case Road::SignOut: return "SignOut";
    case Road::Expiry: return "Expiry";
    case Road::OtherSession: return "AnotherAccountsSession";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Roads, ShareAccountChange, ::testing::Values(Road::SignOut, Road::Expiry, Road::OtherSession),
                         road_name);

}  // namespace
}  // namespace kt::e2e
