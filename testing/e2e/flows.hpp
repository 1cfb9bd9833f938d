// The fixture of the window flows that a person walks: the app against the stand-in backend
// (signed in through the UI), the browser hand-off written down by an xdg-open shim, the coding
// agent's runtime as a development tree, and a loopback sshd to add as a host.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kEmail = "ada@example.org";

// Small DOM helpers every step script starts with.
inline const std::string kHelpers = std::string(kDomHelpers) + R"JS(
  const activeView = () => Array.from(document.querySelectorAll(".kt-content > *")).find((e) => !e.hidden);
)JS";

inline std::string query_param(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  std::stringstream ss(url.substr(q + 1));
  std::string kv;
  while (std::getline(ss, kv, '&'))
    if (kv.starts_with(key + "=")) return kv.substr(key.size() + 1);
  return {};
}

class Flows : public AppWindow {
 protected:
  std::map<std::string, std::string> extra_env() override {
    // The browser hand-off: the login page address is written down instead of opened.
    testing::write_file(shims_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    fs::permissions(shims_ / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The coding agent's runtime as a development tree: the agent and kvt stand-ins.
    const fs::path rt = agent_src_ / "resources/bundled-resources";
    testing::write_file(rt / "node_modules/@kestrune/kescode-linux-x64/bin/kescode", testing::fake_kescode_script());
    testing::write_file(rt / "bin/kvt", testing::fake_kvt_script());
    fs::permissions(rt / "node_modules/@kestrune/kescode-linux-x64/bin/kescode", fs::perms::owner_all);
    return {{"KESTERM_DEV_SOURCE_DIR", (agent_src_ / "app").string()},
            {"KESTRUNE_CA_FILE", backend_.ca_file().string()},
            {"KESTRUNE_CONNECT_TO", backend_.connect_to()},
            {"PATH", shims_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  json run(const std::string& script, const json& args = json::array()) {
    return session_->execute(std::string(kHelpers) + script, args);
  }
  // Waits for `expr` (which may use the helpers) to be truthy.
  json until(const std::string& expr, int ms = 15000) {
    return wait_for("(() => { " + std::string(kHelpers) + " return (" + expr + "); })()", ms);
  }
  // Waits for `expr` to hold (any truthy value).
  bool holds(const std::string& expr, int ms = 15000) { return until("!!(" + expr + ")", ms) == true; }
  // Waits for `expr` to equal `want`; its last value otherwise, for the failure to show.
  json until_value(const std::string& expr, const json& want, int ms = 15000) {
    if (holds("(" + expr + ") === " + want.dump(), ms)) return want;
    return run("return (" + expr + ");");
  }
  void section(const std::string& name) {
    run("document.querySelector(`.kt-nav [data-section='${arguments[0]}']`).click(); return null;", {name});
  }
  std::string opened_url(int ms = 15000) {
    for (int waited = 0; waited < ms; waited += 25) {
      std::ifstream f(opened_);
      std::string line;
      if (std::getline(f, line) && !line.empty()) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
  }

  // Signs in with the Google button, playing the browser: the login page's link comes back
  // to the running app through a second launch, as the desktop hands it over.
  void sign_in() {
    section("account");
    ASSERT_TRUE(holds("visible($('[data-provider=google]'))"));
    shot("sign-in");
    run("$('[data-provider=google]').click(); return null;");
    std::string url = opened_url();
    ASSERT_FALSE(url.empty()) << "the browser was never asked to open the login page";
    EXPECT_NE(url.find("/login_sso?provider=google"), std::string::npos) << url;
    ASSERT_TRUE(holds("$('.kt-waiting') && $('.kt-waiting').textContent.includes('browser')"));
    shot("sign-in-waiting");
    hand_back(standin::AuthRoutes::callback_link(routes_.issue_code(kEmail), query_param(url, "state")));
    if (HasFatalFailure()) return;
    auto shown = until("$('.kt-home-body').textContent.includes('" + kEmail + "') && $('.kt-home-body').textContent");
    ASSERT_TRUE(shown.is_string()) << "the account screen never showed the signed-in user";
    EXPECT_NE(shown.get<std::string>().find("Sign out"), std::string::npos);
    // The balance comes from the backend's refresh after the cached (empty) values.
    EXPECT_TRUE(holds("$('.kt-credits').textContent === '150 credits · plus membership'"))
        << run("return $('.kt-credits').textContent;");
    shot("account");
  }

  // The desktop hands a link of the app's scheme to it: a second launch forwards it.
  void hand_back(const std::string& link) {
    Child second({KT_APP_BINARY, link}, session_->app_env(), session_->home() / "second.log");
    auto rc = second.wait(30000);
    ASSERT_TRUE(rc.has_value()) << "the second launch did not end";
    ASSERT_EQ(*rc, 0);
  }

  // A person's browser: curl, which keeps a redirect's Location as the server sent it (the test
  // HTTP client decodes it, turning a code's "%2B" into a "+" the app reads as a space).
  struct BrowserReply {
    int status = 0;
    std::string location, body;
  };
  // `port` and `ca`: a stand-in running as a program (the fixture's own one by default).
  BrowserReply browse(const std::string& url, int port_number = 0, std::string ca = {}) {
    const std::string port = std::to_string(port_number ? port_number : backend_.port());
    if (ca.empty()) ca = backend_.ca_file().string();
    const std::vector<std::string> curl{"curl",      "-sS",
                                        "--noproxy", "*",
                                        "--resolve", "localhost:" + port + ":127.0.0.1",
                                        "--cacert",  ca,
                                        "-D",        "-",
                                        url};
    auto r = testing::run_program(curl, {}, {});
    BrowserReply reply;
    const auto end = r.out.find("\r\n\r\n");
    if (r.exit_code != 0 || end == std::string::npos) {
      ADD_FAILURE() << "the browser could not open " << url << ": " << r.err;
      return reply;
    }
    std::istringstream head(r.out.substr(0, end));
    std::string line, version;
    std::getline(head, line);
    std::istringstream(line) >> version >> reply.status;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string name = line.substr(0, line.find(':'));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "location" && name.size() < line.size())
        reply.location = line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
    reply.body = r.out.substr(end + 4);
    return reply;
  }

  void create_vault() {
    section("vault");
    ASSERT_TRUE(holds("visible($('.kt-home-body form input[autocomplete=new-password]'))"));
    struct Case {
      std::string password, shown;
    };
    for (const Case& c : {Case{"short", "at least 12 characters"}, Case{"passwordpassword", "too easy to guess"},
                          Case{"Correct-Horse-7", "The two passwords differ."}}) {
      submit_new_vault(c.password, c.password == "Correct-Horse-7" ? "other" : c.password);
      auto err = until("$('.kt-home-body .kt-error').textContent.includes('" + c.shown +
                       "') && $('.kt-home-body .kt-error').textContent");
      ASSERT_TRUE(err.is_string()) << "no policy message for " << c.password;
      EXPECT_EQ(err.get<std::string>().find("PASSWORD_"), std::string::npos) << err;  // words, not codes
    }
    shot("vault-policy");
    submit_new_vault("Correct-Horse-Battery-9", "Correct-Horse-Battery-9");
    ASSERT_TRUE(holds("$('.kt-home-body').textContent.includes('The vault is unlocked.')"));
    EXPECT_EQ(invoke("vault_status"), (json{{"ok", "unlocked"}}));
    shot("vault-unlocked");
  }

  // The new vault's form filled with the password and its repetition, and sent.
  void submit_new_vault(const std::string& password, const std::string& repeated) {
    run(R"JS(
      const [pw, again] = arguments;
      const f = $('.kt-home-body form');
      fill(f, "Vault password", pw);
      fill(f, "Repeat the password", again);
      button(f, "Create vault").click();
      return null;
    )JS",
        {password, repeated});
  }

  // The service ends the session; the account screen's next request meets it and says so.
  void end_session_at_service() {
    auto sid = invoke("auth_get_session");
    ASSERT_TRUE(sid["ok"].is_string()) << sid.dump();
    routes_.expire_session(sid["ok"].get<std::string>());
    section("account");
    ASSERT_TRUE(holds("$('.kt-home-body').textContent.includes('Your session has expired.')"))
        << run("return $('.kt-home-body').innerText;");
  }

  // After a restart: the host list's locked gate, opened with the password create_vault set.
  void unlock_from_host_list() {
    section("hosts");
    ASSERT_TRUE(holds("$('[data-gate=locked] form')")) << run("return $('.kt-home-body').innerText;");
    run(R"JS(
      const f = $('[data-gate=locked] form');
      fill(f, "Vault password", "Correct-Horse-Battery-9");
      button(f, "Unlock").click();
      return null;
    )JS");
  }

  // Adds the loopback sshd through the host form, logging in with the fixture's client key.
  void add_host(const std::string& label) {
    ASSERT_NO_FATAL_FAILURE(fill_host_form(label, sshd_.port(), sshd_.user(), sshd_.client_key().private_pem));
    shot("host-form");
    ASSERT_NO_FATAL_FAILURE(save_host_form(label));
    auto hosts = invoke("hosts_get_all");
    ASSERT_TRUE(hosts.contains("ok")) << hosts.dump();
    shot("hosts");
  }

  // A new host's form filled in for a server on 127.0.0.1, logging in as `user` with `key`.
  void fill_host_form(const std::string& label, std::uint16_t port, const std::string& user, const std::string& key) {
    section("hosts");
    ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
    run(kNewHostForm + R"JS(
      fill(f, "Private key", arguments[4]);
      return null;
    )JS",
        {label, "127.0.0.1", std::to_string(port), user, key});
  }

  // Saves the host form and waits until the list shows the host.
  void save_host_form(const std::string& label) {
    run("button($('.kt-home-body .kt-editor form'), 'Save').click(); return null;");
    ASSERT_TRUE(
        holds("Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === " +
              json(label).dump() + ")"));
  }

  // Saves a snippet from the snippets list, which stays shown.
  void add_snippet(const std::string& label, const std::string& command) {
    section("hosts");
    run(R"JS(
      const [label, command] = arguments;
      button($('.kt-home-body .kt-subnav'), "Snippets").click();
      button($('.kt-home-body'), "New").click();
      const f = $('.kt-home-body .kt-editor form');
      fill(f, "Label", label);
      fill(f, "Command", command);
      button(f, "Save").click();
      return null;
    )JS",
        {label, command});
    ASSERT_TRUE(
        holds("Array.from(document.querySelectorAll('[data-snippet-id] strong')).some((e) => e.textContent === " +
              json(label).dump() + ")"))
        << "the snippet " << label << " was not listed";
  }

  // Connects from the host's row; waits for the shell's first output.
  void connect(const std::string& label) {
    section("hosts");
    run(R"JS(
      button(hostRow(arguments[0]), "Connect").click();
      return null;
    )JS",
        {label});
  }
  // Signed in, with the loopback sshd added as `label` and its terminal's shell ready.
  void sign_in_and_connect(const std::string& label) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(add_host(label));
    connect(label);
    ASSERT_EQ(wait_shell(), "output");
  }
  // In the active Files tab: `name` selected in the local pane and Upload pressed, or in the
  // remote pane and Download pressed.
  void transfer_file(const std::string& name, bool upload) {
    run(R"JS(
      const [name, up] = arguments;
      const v = activeView();
      $(`[data-name="${name}"]`, v.querySelectorAll('.kt-pane')[up ? 0 : 1]).click();
      button(v, up ? "Upload →" : "← Download").click();
      return null;
    )JS",
        {name, upload});
  }
  // Types into the active terminal as the keyboard would, and waits for `line` on its own.
  bool type_and_expect(const std::string& text, const std::string& line) {
    run("window.__KT_APP__.activeTerminal().typeText(arguments[0]); return null;", {text});
    return until(
               "window.__KT_APP__.activeTerminal().bufferText().split('\\n').some((l) => l.trim() === '" + line + "')",
               15000) == true;
  }
  // Starts a local forward (any free local port) from the active terminal's Forwards panel to
  // 127.0.0.1:remote_port as the server sees it; `open_panel` first opens the panel.
  void start_forward(std::uint16_t remote_port, bool open_panel) {
    run(R"JS(
      const t = $('.kt-term:not([hidden])');
      if (arguments[1]) button($('.kt-term-tools', t), "Forwards").click();
      const f = $('.kt-forwards form', t);
      fill(f, "Remote port", String(arguments[0]));
      button(f, "Start").click();
      return null;
    )JS",
        {remote_port, open_panel});
  }
  // Waits for the shell's prompt (typing earlier puts the output on the prompt's line).
  json wait_shell() {
    return until(
        R"((() => { const t = window.__KT_APP__.activeTerminal(); const b = $('.kt-term:not([hidden]) .kt-term-banner');
      if (b && !b.hidden && b.textContent.trim()) { if (b.classList.contains('error') && $('button', b)) return 'banner:' + b.textContent; }
      return t && /\$$/.test(t.bufferText().trimEnd()) ? 'output' : null; })())",
        20000);
  }

  standin::Backend backend_;
  standin::AuthRoutes routes_{backend_};
  // The vault screen reads the account's command-encryption status from these.
  standin::SyncRoutes cloud_{backend_, routes_};
  standin::CoverageRoutes coverage_{backend_, routes_, cloud_};
  testing::TempDir shims_{"kt-e2e-shims"};
  testing::TempDir agent_src_{"kt-e2e-agent"};
  fs::path opened_ = shims_ / "opened.txt";
  testing::SshdFixture sshd_;

  void SetUp() override {
    routes_.add_account({"u-100", kEmail, "Ada", std::nullopt, 150, "plus"});
    AppWindow::SetUp();
  }
};

}  // namespace kt::e2e
