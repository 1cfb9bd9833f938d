// What a person does in the real window, against the real backends: sign in through the UI
// against the stand-in backend, set up the vault, add a host pointing at a loopback sshd, work
// in its terminal, accept and later re-trust its host key, move files over SFTP and reach the
// sshd through a port forward. Each test shares one signed-in window across its steps and
// saves a screenshot of every screen it passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "flows.hpp"
#include "mcp_agent.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/cloud_vm_routes.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/cloud_records.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::e2e {
namespace {

std::string html_unescape(std::string s) {
  for (auto [entity, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
                           std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}}) {
    for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
      s.replace(at, std::string_view(entity).size(), c);
  }
  return s;
}

// The GET address a browser submits the form around the button labelled `label` to: its
// action on `origin` and its fields, each encoded; "" when the page has no such form.
std::string form_submission(const std::string& origin, const std::string& page, const std::string& label) {
  const auto button = page.find(">" + label + "<");
  const auto open = page.rfind("<form", button);
  const auto close = page.find("</form>", button);
  if (button == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  const std::string form = page.substr(open, close - open);
  std::smatch m;
  if (!std::regex_search(form, m, std::regex(R"re(<form[^>]*\baction="([^"]*)")re"))) return {};
  std::string out = origin + html_unescape(m[1]) + "?";
  const std::regex field(R"re(<input[^>]*\bname="([^"]*)"[^>]*\bvalue="([^"]*)")re");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), field); it != std::sregex_iterator(); ++it)
    out += (out.ends_with("?") ? "" : "&") + standin::percent_encode(html_unescape((*it)[1])) + "=" +
           standin::percent_encode(html_unescape((*it)[2]));
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The first bytes a TCP server at 127.0.0.1:port sends (up to a line), or "" on failure.
std::string read_banner(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return got;
}

TEST_F(Flows, SignInSetUpTheVaultAndWorkInAHostTerminalAcrossAHostKeyChange) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(add_host("loopback"));

  // A key never seen before is accepted and remembered.
  connect("loopback");
  auto state = wait_shell();
  ASSERT_EQ(state, "output") << state;
  ASSERT_TRUE(type_and_expect("echo hel''lo\r", "hello"));
  shot("ssh-terminal");

  // Closing the tab records it among the recently closed ones.
  const std::string old_fp = sshd_.host_key_fingerprint();
  key("W", true, true);
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-tab').length === 1"));
  auto recents = invoke("recents_load");
  ASSERT_TRUE(recents.contains("ok")) << recents.dump();
  ASSERT_EQ(recents["ok"].size(), 1u) << recents.dump();
  EXPECT_EQ(recents["ok"][0]["type"], "ssh");
  EXPECT_EQ(recents["ok"][0]["label"], "loopback");
  EXPECT_EQ(recents["ok"][0]["hostPort"], sshd_.port());

  // The server's key changes: reopening the tab from the recent list stops at the prompt
  // with both fingerprints, and trusting the new key connects.
  sshd_.swap_host_key();
  const std::string new_fp = sshd_.host_key_fingerprint();
  ASSERT_NE(old_fp, new_fp);
  section("hosts");
  run("button($('.kt-home-body .kt-subnav'), 'Recent').click(); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body .kt-list'), 'Reopen'))"));
  shot("recents");
  run("button($('.kt-home-body .kt-list'), 'Reopen').click(); return null;");
  auto prompt =
      until("$('.kt-term:not([hidden]) .kt-hostkey') && $('.kt-term:not([hidden]) .kt-hostkey').textContent", 20000);
  ASSERT_TRUE(prompt.is_string()) << "no changed-key prompt";
  EXPECT_NE(prompt.get<std::string>().find(old_fp), std::string::npos) << prompt;
  EXPECT_NE(prompt.get<std::string>().find(new_fp), std::string::npos) << prompt;
  shot("host-key-changed");
  run("button($('.kt-term:not([hidden]) .kt-hostkey'), 'Trust the new key and connect').click(); return null;");
  ASSERT_TRUE(holds("!$('.kt-term:not([hidden]) .kt-hostkey')")) << "the prompt stayed after trusting";
  state = wait_shell();
  ASSERT_EQ(state, "output") << state;
  ASSERT_TRUE(type_and_expect("echo trus''ted\r", "trusted"));
  shot("ssh-terminal-trusted");
}

TEST_F(Flows, MoveFilesOverSftpAndReachTheServerThroughAForward) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect("files"));

  // Files: upload a local file, download a remote one, and compare bytes on both sides.
  // The remote home is shared with other tests on this machine: names carry this test's token.
  const std::string tag = shims_.path().filename().string();
  const std::string up_name = "up-" + tag + ".bin", down_name = "down-" + tag + ".bin",
                    paste_name = "paste-" + tag + ".bin";
  const std::string up = random_bytes(300 * 1024 + 17, 1), down = random_bytes(200 * 1024 + 5, 2);
  testing::write_file(session_->home() / up_name, up);
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
  auto remote_home = until(R"((() => { const v = activeView(); const p = v && v.querySelectorAll('.kt-pane')[1];
      return p && $('.kt-file-row', p) && $('.kt-path', p).value; })())");
  ASSERT_TRUE(remote_home.is_string()) << "the remote pane never listed its home";
  const fs::path rhome = remote_home.get<std::string>();
  ASSERT_TRUE(holds("$('.kt-pane [data-name=\"" + up_name + "\"]', activeView())"));
  transfer_file(up_name, true);
  ASSERT_TRUE(holds("$('.kt-transfer.done', activeView()) && $('.kt-pane:last-child [data-name=\"" + up_name +
                    "\"]', activeView())"));
  EXPECT_TRUE(testing::read_file(rhome / up_name) == up) << "the uploaded bytes differ";
  shot("sftp-upload");

  testing::write_file(rhome / down_name, down);
  fs::permissions(rhome / down_name,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  run(R"JS(
    const p = activeView().querySelectorAll('.kt-pane')[1];
    button(p, "Reload").click();
    return null;
  )JS");
  ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"" + down_name + "\"]')"));
  transfer_file(down_name, false);
  ASSERT_TRUE(
      holds("activeView().querySelectorAll('.kt-transfer.done').length === 2 && "
            "activeView().querySelectorAll('.kt-pane')[0].querySelector('[data-name=\"" +
            down_name + "\"]')"));
  EXPECT_TRUE(testing::read_file(session_->home() / down_name) == down) << "the downloaded bytes differ";
  shot("sftp-download");
  // Paste: a file copied in a file manager (a URI list on the clipboard) is copied aside and
  // uploaded into the remote folder; the copy is removed afterwards.
  const std::string pasted = random_bytes(70 * 1024 + 3, 3);
  testing::write_file(session_->home() / paste_name, pasted);
  testing::write_file(shims_ / "uris.txt", "file://" + (session_->home() / paste_name).string() + "\r\n");
  {
    Child clip(
        {"/usr/bin/xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i", (shims_ / "uris.txt").string()},
        session_->app_env(), shims_ / "xclip.log");
    // xclip owns the selection only once it runs: wait until the display offers the list.
    bool offered = false;
    for (int attempt = 0; attempt < 100 && !offered; ++attempt) {
      std::error_code rm;
      fs::remove(shims_ / "offered.txt", rm);
      Child probe({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}, session_->app_env(),
                  shims_ / "offered.txt");
      probe.wait(2000);
      offered = testing::read_file(shims_ / "offered.txt").find("file://") != std::string::npos;
      if (!offered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(offered) << "xclip never offered the file list";
    run("button(activeView().querySelectorAll('.kt-pane')[1], 'Paste').click(); return null;");
    ASSERT_TRUE(
        holds("activeView().querySelectorAll('.kt-transfer.done').length === 3 && "
              "activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"" +
              paste_name + "\"]')"))
        << run("return $('#kt-status').textContent;");
  }
  EXPECT_TRUE(testing::read_file(rhome / paste_name) == pasted) << "the pasted file's bytes differ";
  shot("sftp-paste");
  std::string app_log;
  for (auto& e : fs::recursive_directory_iterator(session_->home()))
    if (e.is_regular_file() && e.path().string().find("/logs/") != std::string::npos)
      app_log += testing::read_file(e.path());
  auto at = app_log.find("fs_stage_to_tmp ok dest:");
  ASSERT_NE(at, std::string::npos) << "the pasted file was not copied aside first";
  const fs::path staged = app_log.substr(at + 24, app_log.find('\n', at) - at - 24);
  EXPECT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === 3"));
  for (int waited = 0; waited < 10000 && fs::exists(staged.parent_path()); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(staged.parent_path())) << staged;

  std::error_code ec;
  fs::remove(rhome / up_name, ec);
  fs::remove(rhome / down_name, ec);
  fs::remove(rhome / paste_name, ec);

  // A small local text file opens in the editor, and saving writes it back.
  testing::write_file(session_->home() / "notes.txt", "first line\n");
  run(R"JS(
    const p = activeView().querySelectorAll('.kt-pane')[0];
    button(p, "Reload").click();
    return null;
  )JS");
  ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-pane')[0].querySelector('[data-name=\"notes.txt\"]')"));
  run(R"JS(
    const p = activeView().querySelectorAll('.kt-pane')[0];
    $('[data-name="notes.txt"]', p).click();
    button(p, "Edit").click();
    return null;
  )JS");
  ASSERT_TRUE(
      holds("$('.kt-text-editor textarea', activeView()) && $('.kt-text-editor textarea', activeView()).value === "
            "'first line\\n'"));
  run(R"JS(
    const a = $('.kt-text-editor textarea', activeView());
    a.value += "second line \u2713\n";
    a.dispatchEvent(new KeyboardEvent("keydown", { key: "s", ctrlKey: true, bubbles: true, cancelable: true }));
    return null;
  )JS");
  ASSERT_TRUE(
      holds("Array.from(document.querySelectorAll('.kt-status-list li')).some((e) => e.textContent.endsWith('Saved "
            "notes.txt'))"));
  EXPECT_EQ(testing::read_file(session_->home() / "notes.txt"), "first line\nsecond line \xE2\x9C\x93\n");
  shot("text-editor");

  // Forwards: back on the terminal tab, forward a free local port to the sshd and read its
  // banner through it; then stop and remove the forward.
  run("document.querySelectorAll('.kt-tab')[1].click(); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-term:not([hidden]) .kt-term-tools'), 'Forwards'))"));
  start_forward(sshd_.port(), true);
  auto row = until(
      "$('.kt-forwards [data-forward-id]') && $('.kt-forwards [data-forward-id]').textContent.includes('active') && "
      "$('.kt-forwards [data-forward-id]').textContent");
  ASSERT_TRUE(row.is_string()) << "no active forward listed";
  auto text = row.get<std::string>();
  auto colon = text.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << text;
  int local_port = std::stoi(text.substr(colon + 10));
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(sshd_.port())), std::string::npos) << text;
  shot("forward-active");
  EXPECT_TRUE(read_banner(local_port).starts_with("SSH-2.0-")) << "no sshd banner through the forward";

  run("button($('.kt-forwards [data-forward-id]'), 'Stop').click(); return null;");
  ASSERT_TRUE(holds(
      "$('.kt-forwards [data-forward-id]') && !$('.kt-forwards [data-forward-id]').textContent.includes('active')"));
  run("button($('.kt-forwards [data-forward-id]'), 'Remove').click(); return null;");
  ASSERT_TRUE(holds("!$('.kt-forwards [data-forward-id]') && $('.kt-forwards').textContent.includes('None yet.')"));

  // A forward to a port nobody listens on: it listens ("active"), and once a connection through
  // it has failed the panel says so beside it, while it stays shown.
  const std::uint16_t closed = testing::free_loopback_port();
  start_forward(closed, false);
  auto dead = until("$('.kt-forwards [data-forward-id]') && $('.kt-forwards [data-forward-id]').textContent.includes('active') && "
                    "$('.kt-forwards [data-forward-id]').textContent");
  ASSERT_TRUE(dead.is_string()) << "no active forward listed";
  EXPECT_EQ(run("return !!$('.kt-forwards [data-forward-failure]');"), false) << "a failure before any connection";
  const auto dead_text = dead.get<std::string>();
  EXPECT_EQ(read_banner(std::stoi(dead_text.substr(dead_text.find("127.0.0.1:") + 10))), "");
  auto failed = until("$('.kt-forwards [data-forward-failure]') && $('.kt-forwards [data-forward-id]').innerText");
  ASSERT_TRUE(failed.is_string()) << run("return $('.kt-forwards').innerText;");
  EXPECT_NE(failed.get<std::string>().find("active"), std::string::npos) << failed;
  EXPECT_EQ(run("return $('.kt-forwards [data-forward-failure]').textContent;"),
            "Connections through it fail: the server could not reach 127.0.0.1:" + std::to_string(closed) +
                " (Connection refused).");
  shot("forward-failing");
  run("button($('.kt-forwards [data-forward-id]'), 'Stop').click(); return null;");
  EXPECT_TRUE(holds("!$('.kt-forwards [data-forward-failure]')")) << run("return $('.kt-forwards').innerText;");
}

}  // namespace

TEST_F(Flows, OpenAnAgentTabInAWorkspaceAndBackItUp) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("agent");
  // With no workspace yet the picker creates and preselects the default one.
  ASSERT_TRUE(
      holds("$('.kt-agent select') && $('.kt-agent select').selectedOptions[0] && "
            "$('.kt-agent select').selectedOptions[0].textContent.startsWith('Default')"))
      << run("return $('.kt-home-body').textContent;");
  const fs::path project = session_->home() / "projects/demo";
  run(R"JS(
    const f = $('.kt-agent');
    fill(f, "Name", "Demo");
    fill(f, "Folder", arguments[0]);
    button(f, "Create").click();
    return null;
  )JS",
      {project.string()});
  ASSERT_TRUE(holds("$('.kt-agent select').selectedOptions[0].textContent === 'Demo — " + project.string() + "'"))
      << run("return $('.kt-home-body').textContent;");
  EXPECT_TRUE(fs::is_directory(project));
  // A failure reads in words.
  run("const f = $('.kt-agent'); fill(f, 'Name', 'Again'); fill(f, 'Folder', arguments[0]); "
      "button(f, 'Create').click(); return null;",
      {project.string()});
  ASSERT_TRUE(
      holds("$('.kt-agent-error').textContent === 'Creating the workspace: workspace path already registered: " +
            project.string() + "'"))
      << run("return $('.kt-agent-error').textContent;");
  shot("agent-workspaces");

  testing::write_file(project / "notes.txt", "hello");
  run("button($('.kt-agent'), 'Open agent tab').click(); return null;");
  ASSERT_TRUE(
      holds("window.__KT_APP__.activeTerminal() && window.__KT_APP__.activeTerminal().bufferText()"
            ".includes('kescode stand-in ready cwd:" +
                project.string() + " args:')",
            20000))
      << run("const t = window.__KT_APP__.activeTerminal(); return t ? t.bufferText() : 'no terminal';");
  const fs::path tabs = session_->home() / ".local/share/ai.ardvale.kestrune.terminal/opencode-tabs";
  auto sid = run("return window.__KT_APP__.activeTerminal().sessionId;");
  ASSERT_TRUE(sid.is_string());
  EXPECT_TRUE(sid.get<std::string>().starts_with("opencode-")) << sid;
  EXPECT_TRUE(fs::exists(tabs / sid.get<std::string>() / "opencode.json"));
  // The environment reached the agent (the long directory line wraps in the terminal).
  EXPECT_TRUE(holds("window.__KT_APP__.activeTerminal().bufferText().replace(/\\n/g, '').includes('config_dir:" +
                    (tabs / sid.get<std::string>()).string() + " managed:1')"))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");
  EXPECT_TRUE(type_and_expect("hi agent\r", "agent got:hi agent"));
  shot("agent-tab");
  // The tab's own MCP entry lets the agent in, and the agent finds its tab in the list.
  {
    auto config = json::parse(testing::read_file(tabs / sid.get<std::string>() / "opencode.json"), nullptr, false);
    ASSERT_TRUE(config.is_object());
    const std::string url = config["mcp"]["terminal"]["url"];
    const std::string bearer = config["mcp"]["terminal"]["headers"]["Authorization"];
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:") && bearer.starts_with("Bearer ")) << config.dump();
    auto r = mcp_agent_calls(std::stoi(url.substr(17)), bearer.substr(7), {{"list_terminals"}});
    ASSERT_TRUE(r[0].contains("ok")) << r[0];
    auto rows = r[0]["ok"]["terminals"];
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["session_id"], sid);
    EXPECT_EQ(rows[0]["kind"], "local");
    EXPECT_EQ(rows[0]["is_opencode"], true);
    EXPECT_EQ(rows[0]["cwd"], project.string());
  }
  // The workspace was touched: it heads the list now.
  auto list = invoke("opencode_workspaces_list")["ok"];
  ASSERT_TRUE(list.is_array() && !list.empty()) << list.dump();
  EXPECT_EQ(list[0]["label"], "Demo");
  EXPECT_TRUE(list[0].contains("lastUsedAt"));

  // Closing the tab removes its configuration directory.
  key("w", true, true);
  for (int i = 0; i < 200 && fs::exists(tabs / sid.get<std::string>()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(fs::exists(tabs / sid.get<std::string>()));

  section("agent");
  ASSERT_TRUE(holds("$('.kt-agent select').selectedOptions[0].textContent.startsWith('Demo')"));
  const fs::path zip = session_->home() / "backups/demo.zip";
  run("fill($('.kt-agent'), 'Zip file', arguments[0]); button($('.kt-agent'), 'Back up').click(); return null;",
      {zip.string()});
  ASSERT_TRUE(holds("document.body.textContent.includes('Workspace Demo backed up to " + zip.string() + "')"))
      << run("return $('.kt-agent-error').textContent;");
  EXPECT_TRUE(fs::exists(zip));
  fs::remove(project / "notes.txt");
  run("button($('.kt-agent'), 'Restore').click(); return null;");
  ASSERT_TRUE(holds("document.body.textContent.includes('Restored " + zip.string() + " into Demo')"));
  EXPECT_EQ(testing::read_file(project / "notes.txt"), "hello");
  shot("agent-backup");

  // Forgetting a workspace with its folder, where the folder is the home folder: refused in
  // words, and the workspace stays listed.
  const std::string home = session_->home().string();
  run("const f = $('.kt-agent'); fill(f, 'Name', 'Home'); fill(f, 'Folder', arguments[0]); "
      "button(f, 'Create').click(); return null;",
      {home});
  ASSERT_TRUE(holds("$('.kt-agent select').selectedOptions[0].textContent === 'Home — " + home + "'"))
      << run("return $('.kt-agent-error').textContent;");
  run("const c = $('.kt-agent input[aria-label=\"Also delete the folder\"]'); c.checked = true; "
      "button($('.kt-agent'), 'Forget workspace').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-agent-error').textContent === 'Removing the workspace: The folder " + home +
                    " was not deleted: it is your home folder or a folder that holds it. The workspace is still "
                    "listed.'"))
      << run("return $('.kt-agent-error').textContent;");
  EXPECT_TRUE(holds("Array.from($('.kt-agent select').options).some((o) => o.textContent === 'Home — " + home + "')"));
  EXPECT_TRUE(fs::exists(project / "notes.txt"));
  EXPECT_FALSE(run("return document.body.textContent.includes('Workspace Home removed');").get<bool>());
  shot("agent-forget-refused");
}

TEST_F(Flows, RunTheLocalProxyThroughAHostAndWatchItsExit) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_host("exit"));
  section("proxy");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Start proxy')) && $('.kt-proxy-state[data-state=stopped]')"));
  // An open relay is refused in words.
  run(R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Listen address (127.0.0.1, or 0.0.0.0 with a username and password)", "0.0.0.0");
    fill(f, "Port", "0");
    button(f, "Start proxy").click();
    return null;
  )JS");
  ASSERT_TRUE(holds("$('.kt-proxy-error').textContent.includes('set a proxy username and password')"))
      << run("return $('.kt-proxy-error').textContent;");
  shot("proxy-refused");
  auto host_id = invoke("hosts_get_all")["ok"];
  if (host_id.is_string()) host_id = json::parse(host_id.get<std::string>());
  ASSERT_TRUE(host_id.is_array() && !host_id.empty()) << host_id.dump();
  run(R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Listen address (127.0.0.1, or 0.0.0.0 with a username and password)", "127.0.0.1");
    fill(f, "Exit", arguments[0]);
    button(f, "Start proxy").click();
    return null;
  )JS",
      json::array({host_id[0]["id"]}));
  auto addr = until("$('.kt-proxy-state[data-egress=connected]') && $('.kt-proxy-addr').textContent");
  ASSERT_TRUE(addr.is_string()) << run("return $('.kt-home-body').textContent;");
  std::string text = addr.get<std::string>();
  ASSERT_TRUE(text.starts_with("127.0.0.1:")) << text;
  auto port = static_cast<std::uint16_t>(std::stoi(text.substr(10)));
  EXPECT_TRUE(holds("$('.kt-proxy-state').textContent === 'Connected through exit'"));

  // Traffic through the exit shows in the counters (the status ticks every 2 s).
  testing::EchoServer echo;
  {
    testing::Client cl(port);
    cl.send(testing::bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
    ASSERT_EQ(cl.recv(12), testing::bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    cl.send(std::string(5000, 'x'));
    ASSERT_EQ(cl.recv(5000).size(), 5000u);
    EXPECT_TRUE(holds("$('.kt-proxy-active').textContent === '1' && $('.kt-proxy-down').textContent === '4.9 KiB'"))
        << run("return $('.kt-proxy-status').textContent;");
  }
  EXPECT_TRUE(holds("$('.kt-proxy-active').textContent === '0'"));
  shot("proxy-running");

  // The exit goes away: the screen says it is reconnecting, with the next try; then it is back.
  sshd_.stop();
  ASSERT_TRUE(holds(
      "$('.kt-proxy-state[data-egress=reconnecting]') && $('.kt-proxy-state').textContent.includes('next try in')"))
      << run("return $('.kt-proxy-status').textContent;");
  shot("proxy-reconnecting");
  sshd_.start();
  ASSERT_TRUE(holds("$('.kt-proxy-state[data-egress=connected]')", 40000))
      << run("return $('.kt-proxy-status').textContent;");

  run("button($('.kt-home-body'), 'Stop').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-proxy-state[data-state=stopped]')"));
  EXPECT_EQ(invoke("vpn_status")["ok"]["state"], "stopped");
}

}  // namespace kt::e2e

namespace kt::e2e {
namespace {

// Opening a host in VS Code from its terminal: the `code` stand-in is first on PATH, and the
// host's sshd also trusts keys from the remote login's private HOME, so the editor's own SSH
// route (managed config -> forwarded port -> sshd -> the VS Code key) can be walked with OpenSSH.
class VscodeFlow : public Flows {
 protected:
  testing::TempDir remote_home_{"kt-e2e-remote-home"};
  testing::TempDir code_state_{"kt-e2e-code"};
  std::unique_ptr<testing::SshdFixture> host_;
  standin::CloudVmRoutes vms_{backend_, routes_};

  std::map<std::string, std::string> extra_env() override {
    auto env = Flows::extra_env();
    env["PATH"] = std::string(KT_CODE_STANDIN_DIR) + ":" + env["PATH"];
    env["KT_CODE_DIR"] = code_state_.path().string();
    return env;
  }
  void SetUp() override {
    ::chmod(remote_home_.path().c_str(), 0777);
    testing::SshdOptions o;
    const std::string home = remote_home_.path().string();
    o.extra_config = {"SetEnv HOME=" + home, "Match all", "  AuthorizedKeysFile " + home + "/.ssh/authorized_keys"};
    host_ = std::make_unique<testing::SshdFixture>(o);
    Flows::SetUp();
  }
  void add_vscode_host(const std::string& label) {
    // The fixture's client key goes into the private authorized_keys too, for the terminal's login.
    testing::write_file(remote_home_ / ".ssh/authorized_keys", host_->client_key().public_line + "\n");
    // The remote login (the fixture's test user when running as root) edits them.
    ::chmod((remote_home_ / ".ssh").c_str(), 0777);
    ::chmod((remote_home_ / ".ssh/authorized_keys").c_str(), 0666);
    ASSERT_NO_FATAL_FAILURE(fill_host_form(label, host_->port(), host_->user(), host_->client_key().private_pem));
    ASSERT_NO_FATAL_FAILURE(save_host_form(label));
  }
};

TEST_F(VscodeFlow, OpenAHostInVsCodeFromItsTerminalAndStopTheServer) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(add_vscode_host("vs-box"));
  connect("vs-box");
  auto state = wait_shell();
  ASSERT_EQ(state, "output") << state;

  run("button(activeView(), 'VS Code').click(); return null;");
  auto opened = until("/^(Opened|VS Code:)/.test($('#kt-status').textContent) && $('#kt-status').textContent", 30000);
  ASSERT_TRUE(opened.is_string()) << run("return $('#kt-status').textContent;");
  EXPECT_EQ(opened, "Opened vs-box in VS Code");
  shot("vscode-opened");

  // The launcher was asked for its extensions, installed Remote-SSH and opened the remote home.
  const std::string calls = testing::read_file(code_state_ / "calls");
  EXPECT_NE(calls.find("--install-extension\nms-vscode-remote.remote-ssh\n"), std::string::npos) << calls;
  auto uri_at = calls.find("--folder-uri\nvscode-remote://ssh-remote+kt-vscode-");
  ASSERT_NE(uri_at, std::string::npos) << calls;
  std::string uri = calls.substr(uri_at + 13, calls.find('\n', uri_at + 13) - uri_at - 13);
  std::string alias = uri.substr(27, uri.find('/', 27) - 27);
  EXPECT_EQ(uri, "vscode-remote://ssh-remote+" + alias + remote_home_.path().string());

  // The key is trusted on the host, and the editor's route through the forward logs in with it.
  const auto home = session_->home();
  EXPECT_NE(testing::read_file(remote_home_ / ".ssh/authorized_keys").find("kesterminal-vscode"), std::string::npos);
  const std::string settings = testing::read_file(home / ".config/Code/User/settings.json");
  EXPECT_NE(settings.find("\"" + alias + "\": \"linux\""), std::string::npos) << settings;
  auto ssh = testing::run_program(std::vector<std::string>{"ssh", "-F", (home / ".ssh/config").string(), "-o",
                                                           "BatchMode=yes", alias, "echo", "vscode-route-ok"},
                                  std::string(), std::map<std::string, std::string>{});
  EXPECT_EQ(ssh.exit_code, 0) << ssh.err;
  EXPECT_NE(ssh.out.find("vscode-route-ok"), std::string::npos) << ssh.err;

  // Stopping counts the editor's server processes on the host (none run under the stand-in).
  run("button(activeView(), 'Stop VS Code Server').click(); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-dialog'), 'Continue'))"));
  run("button($('.kt-dialog'), 'Continue').click(); return null;");
  auto stopped = until("/^(Stopped|VS Code:)/.test($('#kt-status').textContent) && $('#kt-status').textContent", 30000);
  EXPECT_EQ(stopped, "Stopped 0 VS Code server processes on vs-box") << run("return $('#kt-status').textContent;");
}

TEST_F(VscodeFlow, ListAndRenameTheAccountsCloudVms) {
  vms_.set_vms("u-100", {{{"vm_name", "vm-7"}, {"status", "running"}, {"public_ip", "203.0.113.7"}, {"region", "eu"}},
                         {{"vm_name", "vm-8"}, {"status", "stopped"}}});
  vms_.set_max_instances("u-100", 3);
  // Signed out, the screen says so in words.
  section("cloud");
  auto out = until("$('.kt-cloud-vms .kt-error').textContent");
  EXPECT_EQ(out, "Loading the cloud VMs: Sign in first: this needs your account.");

  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("cloud");
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-cloud-vms [data-vm-name]').length === 2"));
  EXPECT_EQ(run("return $('.kt-cloud-vms .kt-muted').textContent;"), "2 of 3 VMs");
  EXPECT_EQ(run("return button($('[data-vm-name=vm-8]'), 'Connect').disabled;"), true)
      << "a stopped VM cannot be opened";
  shot("cloud-vms");

  run("button($('[data-vm-name=vm-7]'), 'Rename').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-dialog input'))"));
  run("$('.kt-dialog input').value = 'Build box'; button($('.kt-dialog'), 'OK').click(); return null;");
  ASSERT_TRUE(holds("$('[data-vm-name=vm-7] strong').textContent === 'Build box'"));
  EXPECT_EQ(vms_.vms("u-100")[0]["display_name"], "Build box");
}

}  // namespace
}  // namespace kt::e2e

namespace kt::e2e {
namespace {

TEST_F(Flows, VpnModesStartStatusStopAndRefusalsInWords) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("proxy");
  ASSERT_TRUE(
      holds("$('.kt-nav [data-section=proxy]').textContent.startsWith('VPN') && "
            "$('.kt-proxy-state[data-state=stopped]').textContent === 'The VPN is not running.'"));
  // The full VPN needs an SSH exit: refused in words, nothing starts.
  run(R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Mode", "tun");
    return null;
  )JS");
  ASSERT_TRUE(holds("visible($('.kt-vpn-tun')) && visible(button($('.kt-home-body'), 'Start VPN'))"));
  shot("vpn-full-options");
  run("button($('.kt-home-body form'), 'Start VPN').click(); return null;");
  ASSERT_TRUE(
      holds("$('.kt-proxy-error').textContent.includes('TUN mode needs an SSH exit (Direct would loop the "
            "tunnel through itself)')"))
      << run("return $('.kt-proxy-error').textContent;");
  EXPECT_EQ(invoke("vpn_status")["ok"]["state"], "stopped");
  shot("vpn-refused");

  // Proxy only, with a ruleset URL that is not https: refused before anything runs.
  run(R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Mode", "proxyOnly");
    fill(f, "Port", "0");
    fill(f, "Routing ruleset URL (optional)", "http://rules.example/list.txt");
    return null;
  )JS");
  ASSERT_TRUE(holds("!visible($('.kt-vpn-tun')) && visible(button($('.kt-home-body'), 'Start proxy'))"));
  run("button($('.kt-home-body form'), 'Start proxy').click(); return null;");
  ASSERT_TRUE(
      holds("$('.kt-proxy-error').textContent.includes(\"Couldn't load the ruleset: only https:// ruleset "
            "URLs are supported\")"))
      << run("return $('.kt-proxy-error').textContent;");

  run(R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Routing ruleset URL (optional)", "");
    button(f, "Start proxy").click();
    return null;
  )JS");
  auto addr = until("$('.kt-proxy-state[data-state=running]') && $('.kt-proxy-addr').textContent");
  ASSERT_TRUE(addr.is_string()) << run("return $('.kt-home-body').textContent;");
  EXPECT_TRUE(addr.get<std::string>().starts_with("127.0.0.1:")) << addr;
  EXPECT_TRUE(holds("$('.kt-vpn-mode-now').textContent === 'Proxy only' && $('.kt-proxy-error').textContent === ''"));
  auto st = invoke("vpn_status")["ok"];
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["mode"], "proxyOnly");
  EXPECT_EQ(st["egressType"], "direct");
  shot("vpn-running");

  run("button($('.kt-home-body'), 'Stop').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-proxy-state[data-state=stopped]')"));
  EXPECT_EQ(invoke("vpn_status")["ok"]["state"], "stopped");
  shot("vpn-stopped");
}

// Trying the app against the stand-in: the browser opens its sign-in page, and the page's demo
// account button hands the sign-in back to the running app through the deep link.
TEST_F(Flows, TheStandInSignInPageFinishesASignInWithTheDemoAccount) {
  const std::string origin = "https://localhost:" + std::to_string(backend_.port());
  routes_.set_page_origin(origin);  // as the stand-in program serves it, for a browser on this machine
  section("account");
  ASSERT_TRUE(holds("visible($('[data-provider=google]'))"));
  run("$('[data-provider=google]').click(); return null;");
  const std::string url = opened_url();
  ASSERT_TRUE(url.starts_with(origin + "/login_sso?provider=google&state=")) << url;
  const auto page = browse(url);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(kEmail), std::string::npos) << "the known account is offered too";
  const std::string submit = form_submission(origin, page.body, "Sign in with the demo account");
  ASSERT_FALSE(submit.empty()) << page.body;
  const auto chosen = browse(submit);
  ASSERT_EQ(chosen.status, 302) << chosen.body;
  ASSERT_TRUE(chosen.location.starts_with("kestruneterminal://auth/callback?code=")) << chosen.location;
  hand_back(chosen.location);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(holds("$('.kt-home-body').textContent.includes('demo@kestrune.example') && "
                    "$('.kt-home-body').textContent.includes('Sign out')"))
      << run("return $('.kt-home-body').innerText;");
  shot("signed-in-demo");
}

// What a daily user meets around the main flows: the states before sign-in and with a locked
// vault, forms that say what is wrong beside each field, in-page dialogs, keyboard use of the
// host list, logins refused in words, snippets typed into a terminal, and transfers that ask
// before replacing a file. Every screenshot is kept; none may show a raw backend text.
class DailyUse : public Flows {
 protected:
  // The texts a screen must never show: backend wordings meant for the log panel.
  void expect_no_raw_text(const std::string& where) {
    auto shown = run(R"JS(
      const bar = $('#kt-status').textContent;
      const views = Array.from(document.querySelectorAll('.kt-content > *:not([hidden]), .kt-dialog')).map((e) => e.innerText);
      return [bar, ...views].join('\n');
    )JS");
    const std::string text = shown.get<std::string>();
    for (const char* raw : {"file is not a database", "Not authenticated", "remaining_methods", "result=Failure",
                            "Session not found", "os error", "[object", "status:4", "Decryption failed",
                            "QMHttpError", "error sending request", "shape:", "Invalid sync response", "HTTP 401",
                            "COVERAGE_", "failed to lookup", "I/O:", "tarball"})
      EXPECT_EQ(text.find(raw), std::string::npos) << where << " shows \"" << raw << "\":\n" << text;
  }
  void answer_dialog(const std::string& choice) {
    ASSERT_TRUE(holds("visible(button($('.kt-dialog'), '" + choice + "'))")) << "no dialog with " << choice;
    run("button($('.kt-dialog'), arguments[0]).click(); return null;", {choice});
    ASSERT_TRUE(holds("!$('.kt-dialog')"));
  }
  // Opens the host form and fills it; Save is left to the caller.
  void fill_host(const std::string& label, const std::string& address, const std::string& port, const std::string& user,
                 const std::string& password, const std::string& key) {
    section("hosts");
    ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
    run(kNewHostForm + R"JS(
      fill(f, "Password", arguments[4]);
      $('.kt-key textarea', f).value = arguments[5];
      return null;
    )JS",
        {label, address, port, user, password, key});
  }
  // Signed in, a terminal on a new host `label`, and its Files tab asked for.
  void terminal_with_files(const std::string& label) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_connect(label));
    run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
  }
  std::string tab_titles() {
    return run("return Array.from(document.querySelectorAll('.kt-tab span')).map((e) => e.textContent).join('|');")
        .get<std::string>();
  }
};

// The same, with a profile (HOME and XDG folders) that outlives one run of the application.
class DailyRestart : public DailyUse {
 protected:
  testing::TempDir profile_{"kt-e2e-profile"};
  std::map<std::string, std::string> extra_env() override {
    auto env = DailyUse::extra_env();
    const fs::path p = profile_.path();
    env["HOME"] = p.string();
    env["XDG_DATA_HOME"] = (p / ".local/share").string();
    env["XDG_CONFIG_HOME"] = (p / ".config").string();
    env["XDG_CACHE_HOME"] = (p / ".cache").string();
    return env;
  }
  // Ends the application and starts it again on the same profile.
  void restart() {
    session_.reset();
    std::error_code ec;
    fs::remove(opened_, ec);
    session_ = std::make_unique<Session>(*display_, extra_env());
    ASSERT_EQ(session_->wait_ready(), "1");
  }
};

TEST_F(DailyRestart, SignedOutFirstThenALockedVaultShowOneClearStateEach) {
  // Signed out: the host list says that signing in comes first, and offers it.
  section("hosts");
  auto gate = until("$('[data-gate=signed-out]') && $('[data-gate=signed-out]').textContent");
  ASSERT_TRUE(gate.is_string()) << run("return $('.kt-home-body').innerText;");
  EXPECT_NE(gate.get<std::string>().find("Sign in first"), std::string::npos) << gate;
  EXPECT_TRUE(holds("!visible($('.kt-hosts .kt-notice'))"));
  expect_no_raw_text("the signed-out host list");
  shot("signed-out-hosts");
  // A terminal says why it cannot open, and leads to the sign-in.
  run("$('.kt-newtab').click(); return null;");
  EXPECT_TRUE(holds("$('#kt-status').textContent === 'Sign in first: terminals need your account.'"))
      << run("return $('#kt-status').textContent;");
  EXPECT_EQ(run("return document.querySelectorAll('.kt-tab').length;"), 1);
  EXPECT_TRUE(holds("visible($('[data-provider=google]'))"));
  EXPECT_EQ(run("return $('.kt-newtab').title;"), "Sign in first to open a terminal");
  section("vault");
  auto vault = until("$('.kt-home-body').innerText.includes('Sign in first') && $('.kt-home-body').innerText");
  EXPECT_TRUE(vault.is_string()) << run("return $('.kt-home-body').innerText;");
  expect_no_raw_text("the signed-out vault");
  shot("signed-out-vault");

  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(add_host("web"));
  // The dark theme, chosen once, holds before the settings can be read again.
  section("settings");
  ASSERT_TRUE(holds("$('.kt-home-body select option[value=dark]')"));
  run(R"JS(
    const s = $('.kt-home-body select option[value=dark]').parentElement;
    s.value = "dark";
    s.dispatchEvent(new Event("change"));
    return null;
  )JS");
  ASSERT_TRUE(holds("document.documentElement.dataset.theme === 'dark'"));
  // WebKit writes the page's storage to disk on a timer, not at once: a person does not quit
  // within the second after choosing a theme, and neither does this test.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The application starts again with the vault locked: the theme holds at once, and the host
  // list shows one locked state with the unlock form, no command errors.
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(run("return document.documentElement.dataset.theme;"), "dark");
  if (run("return !!$('[data-gate=signed-out]');") == true) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
  }
  EXPECT_EQ(invoke("vault_status"), (json{{"ok", "locked"}}));
  section("hosts");
  auto locked = until("$('[data-gate=locked]') && $('[data-gate=locked]').innerText");
  ASSERT_TRUE(locked.is_string()) << run("return $('.kt-home-body').innerText;");
  EXPECT_NE(locked.get<std::string>().find("Unlock the vault to see your hosts"), std::string::npos) << locked;
  EXPECT_TRUE(holds("!visible($('.kt-hosts .kt-notice'))"));
  EXPECT_EQ(run("return Array.from(document.querySelectorAll('.kt-status-list li')).filter((e) => "
                "e.textContent.includes('file is not a database') && !e.querySelector('.kt-status-detail')).length;"),
            0);
  expect_no_raw_text("the locked host list");
  shot("locked-hosts");
  // A wrong password while the list reloads: the answer is said on the form that is on screen.
  run(R"JS(
    const f = $('[data-gate=locked] form');
    fill(f, "Vault password", "not-the-password-1");
    button(f, "Unlock").click();
    document.querySelector(".kt-nav [data-section='hosts']").click();
    return null;
  )JS");
  auto refused = until("$('[data-gate=locked] .kt-error') && $('[data-gate=locked] .kt-error').textContent");
  ASSERT_TRUE(refused.is_string()) << run("return $('.kt-home-body').innerText;");
  EXPECT_NE(refused.get<std::string>().find("That password does not open the vault."), std::string::npos) << refused;
  // Unlocking from the host list itself brings the hosts back.
  run(R"JS(
    const f = $('[data-gate=locked] form');
    fill(f, "Vault password", "Correct-Horse-Battery-9");
    button(f, "Unlock").click();
    return null;
  )JS");
  ASSERT_TRUE(holds(
      "Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === 'web')"))
      << run("return $('.kt-home-body').innerText;");
  EXPECT_EQ(run("return $('#kt-status').classList.contains('kt-error');"), false)
      << run("return $('#kt-status').textContent;");
  shot("unlocked-hosts");
}

// Renaming a group and changing an identity from their forms keeps every host in the group and
// on the identity, here and after the application starts again.
TEST_F(DailyRestart, ARenamedGroupAndAChangedIdentityKeepTheirHostsAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_TRUE(invoke("groups_create", {{"group", {{"id", "g-team"}, {"label", "Team"}, {"createdAt", 1}, {"updatedAt", 1}}}})
                  .contains("ok"));
  ASSERT_TRUE(invoke("identities_create",
                     {{"identity", {{"id", "i-ops"}, {"label", "Ops"}, {"username", "ops"}, {"createdAt", 1}, {"updatedAt", 1}}}})
                  .contains("ok"));
  for (const auto& [id, label] : {std::pair{"h-a", "alpha"}, std::pair{"h-b", "beta"}}) {
    json h = {{"id", id},          {"label", label},         {"address", "127.0.0.1"},
              {"port", 22},        {"groupId", "g-team"},    {"identityId", "i-ops"},
              {"createdAt", 1},    {"updatedAt", 1},         {"sshConfig", {{"port", 22}, {"username", "me"}}}};
    ASSERT_TRUE(invoke("hosts_create", {{"host", h}}).contains("ok"));
  }
  const std::string tree_js = R"((() => Array.from(document.querySelectorAll('.kt-home-body .kt-group, .kt-home-body .kt-row[data-host-id]'))
      .map((e) => e.dataset.hostId ? `${e.style.getPropertyValue('--depth')}:${$('strong', e).textContent}`
                                    : `${e.dataset.depth}:[${e.firstChild.textContent}]`).join(' '))())";
  section("hosts");
  run("button($('.kt-home-body'), 'Reload').click(); return null;");
  ASSERT_TRUE(holds("$('[data-host-id=h-b]')"));
  EXPECT_EQ(until_value(tree_js, "0:[Team] 1:alpha 1:beta"), "0:[Team] 1:alpha 1:beta");

  // The group's own form: a new label, saved.
  run("button($('[data-group-id=g-team]'), 'Edit').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-editor form'))"));
  EXPECT_EQ(run("return $('.kt-editor form h3').textContent;"), "Edit group");
  run("const f = $('.kt-editor form'); fill(f, 'Label', 'Production'); button(f, 'Save').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-editor').hidden")) << run("return $('.kt-editor').innerText;");
  EXPECT_EQ(until_value(tree_js, "0:[Production] 1:alpha 1:beta"), "0:[Production] 1:alpha 1:beta");
  EXPECT_TRUE(holds("$('#kt-status').textContent === 'Saved group Production'")) << run("return $('#kt-status').textContent;");
  shot("group-renamed");

  // The identity's form: a new label and user name.
  run("$('[data-view=identities]').click(); return null;");
  ASSERT_TRUE(holds("Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === 'Ops')"));
  run(R"JS(
    const row = Array.from(document.querySelectorAll('.kt-home-body .kt-row')).find((r) => $('strong', r).textContent === 'Ops');
    button(row, 'Edit').click();
    const f = $('.kt-editor form');
    fill(f, 'Label', 'Deploy');
    fill(f, 'Username', 'deploy');
    button(f, 'Save').click();
    return null;
  )JS");
  ASSERT_TRUE(holds("$('.kt-editor').hidden")) << run("return $('.kt-editor').innerText;");
  ASSERT_TRUE(holds("Array.from(document.querySelectorAll('.kt-home-body .kt-row')).map((r) => r.innerText).join('|')"
                    ".includes('Deploy\\ndeploy')"))
      << run("return $('.kt-home-body').innerText;");
  EXPECT_TRUE(holds("$('#kt-status').textContent === 'Saved identity Deploy'")) << run("return $('#kt-status').textContent;");
  expect_no_raw_text("the edited identity");
  shot("identity-changed");

  // The application starts again: the hosts are still in the renamed group, on the changed identity.
  ASSERT_NO_FATAL_FAILURE(restart());
  if (run("return !!$('[data-gate=signed-out]');") == true) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
  }
  ASSERT_NO_FATAL_FAILURE(unlock_from_host_list());
  ASSERT_TRUE(holds("$('[data-host-id=h-b]')")) << run("return $('.kt-home-body').innerText;");
  EXPECT_EQ(until_value(tree_js, "0:[Production] 1:alpha 1:beta"), "0:[Production] 1:alpha 1:beta");
  run("button($('[data-host-id=h-a]'), 'Edit').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-editor form'))"));
  auto chosen = run(R"JS(
    const pick = (name) => { const s = Array.from(document.querySelectorAll('.kt-editor label.kt-field'))
      .find((l) => l.firstChild.textContent === name).querySelector('select'); return s.options[s.selectedIndex].textContent; };
    return pick('Group') + '|' + pick('Identity');
  )JS");
  EXPECT_EQ(chosen, "Production|Deploy");
  shot("renamed-after-restart");
  auto groups = invoke("groups_get_all")["ok"];
  if (groups.is_string()) groups = json::parse(groups.get<std::string>());
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  EXPECT_EQ(groups[0]["id"], "g-team");
  EXPECT_EQ(groups[0]["label"], "Production");
}

// Two days of scripts/run: the stand-in runs as the program scripts/run starts, on a state
// folder, and the app on a profile that outlives it. The first day signs in through the
// stand-in's page, sets up the vault, a host, a group and a snippet and syncs; the second day
// starts both again: the same port and test CA, the session still signed in, and the first sync
// keeps every row (nothing is removed, and nothing is said to be). Every screen is walked on
// both days, and none shows a raw backend text or an error from an earlier screen.
class SecondDay : public DailyRestart {
 protected:
  testing::TempDir world_{"kt-e2e-standin"};
  testing::TempDir scratch_{"kt-e2e-standin-run"};
  std::optional<testing::TestProcess> standin_;
  int port_ = 0;
  std::string ca_file_;

  void start_standin() {
    const fs::path env = scratch_ / "env";
    fs::remove(env);
    standin_.emplace(testing::TestProcess::start(
        {KT_STANDIN_PROGRAM, "--state-dir", world_.path().string(), "--env-out", env.string(), "--browser-shim",
         (scratch_ / "bin").string()},
        scratch_ / "standin.log"));
    std::string text;
    for (int i = 0; i < 600 && text.find("KESTRUNE_CONNECT_TO=") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream f(env);
      text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("KESTRUNE_CA_FILE=")) ca_file_ = line.substr(17);
      if (line.starts_with("KESTRUNE_CONNECT_TO=")) port_ = std::stoi(line.substr(line.rfind(':') + 1));
    }
  }
  std::map<std::string, std::string> extra_env() override {
    if (!standin_) start_standin();
    auto env = DailyRestart::extra_env();
    env["KESTRUNE_CA_FILE"] = ca_file_;
    env["KESTRUNE_CONNECT_TO"] = "::127.0.0.1:" + std::to_string(port_);
    // As scripts/run gives it: the stand-in's xdg-open first, which hands on to the recording one.
    env["PATH"] = (scratch_ / "bin").string() + ":" + env["PATH"];
    if (!web_cert_.empty()) env["KESTRUNE_WEB_CERT_FILE"] = web_cert_;
    return env;
  }
  std::string web_cert_;  // the share service stand-in's certificate, as scripts/run gives it
  // The evening: the app quits, then the stand-in, as scripts/run ends them.
  void next_day() {
    session_.reset();
    standin_->stop();
    standin_.reset();
    std::error_code ec;
    fs::remove(opened_, ec);
    start_standin();
    session_ = std::make_unique<Session>(*display_, extra_env());
    ASSERT_EQ(session_->wait_ready(), "1");
  }
  void sign_in_on_the_standin_page() {
    section("account");
    ASSERT_TRUE(holds("visible($('[data-provider=google]'))"));
    run("$('[data-provider=google]').click(); return null;");
    const std::string origin = "https://localhost:" + std::to_string(port_);
    const std::string url = opened_url();
    ASSERT_TRUE(url.starts_with(origin + "/login_sso")) << url;
    const auto page = browse(url, port_, ca_file_);
    ASSERT_EQ(page.status, 200) << page.body;
    const auto chosen = browse(form_submission(origin, page.body, "Sign in with the demo account"), port_, ca_file_);
    ASSERT_EQ(chosen.status, 302) << chosen.body;
    hand_back(chosen.location);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(holds("$('.kt-home-body').textContent.includes('demo@kestrune.example')"))
        << run("return $('.kt-home-body').innerText;");
  }
  void sync_now() {
    section("sync");
    ASSERT_TRUE(holds("visible($('[data-sync=now]'))"));
    run("$('[data-sync=now]').click(); return null;");
    ASSERT_TRUE(holds("$('[data-sync=pending]') && $('[data-sync=pending]').textContent === '0' && "
                      "!$('[data-sync=now]').disabled",
                      30000))
        << run("return $('.kt-home-body').innerText;");
  }
  // Every screen in the order of the list, each read for texts that must never show.
  void walk(const std::string& day) {
    std::string before;  // the error the bar showed on the screen before, if any
    for (const char* s : {"hosts", "vault", "rotation", "account", "sync", "proxy", "mesh", "meshssh", "cloud", "agent",
                          "settings"}) {
      section(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      expect_no_raw_text(day + ": the " + s + " screen");
      // An error of the screen before does not follow to this one.
      const std::string bar = run("return $('#kt-status').classList.contains('kt-error') ? $('#kt-status').textContent : '';")
                                  .get<std::string>();
      if (!before.empty()) {
        EXPECT_NE(bar, before) << "the error of the screen before the " << s << " screen followed it";
      }
      before = bar;
      shot(day + "-" + s);
    }
  }
};

TEST_F(SecondDay, HostsGroupsAndSnippetsSurviveASecondDayAndEveryScreenStaysClean) {
  // Day one.
  ASSERT_NO_FATAL_FAILURE(sign_in_on_the_standin_page());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(add_host("web"));
  ASSERT_NO_FATAL_FAILURE(add_host("production-database-eu"));
  ASSERT_NO_FATAL_FAILURE(add_snippet("disk", "df -h"));
  auto group = invoke("groups_create", {{"group",
                                         {{"id", "g-day1"}, {"label", "Day one"}, {"parentId", nullptr}, {"color", nullptr},
                                          {"icon", nullptr}, {"createdAt", 1}, {"updatedAt", 1}}}});
  ASSERT_TRUE(group.contains("ok")) << group.dump();
  ASSERT_NO_FATAL_FAILURE(sync_now());
  EXPECT_EQ(run("return !!$('[data-sync=removed]');"), false);
  // No mesh daemon beside this app: switching the mesh on says what is missing and how to get
  // it, in words, without a path or a program name.
  section("mesh");
  ASSERT_TRUE(holds("visible($('.kt-mesh-enable'))")) << run("return $('.kt-home-body').innerText;");
  run("const n = $('.kt-mesh-name'); n.value = 'laptop'; n.dispatchEvent(new Event('input', { bubbles: true })); "
      "$('.kt-mesh-enable').click(); return null;");
  auto no_daemon =
      until("$('.kt-mesh-error') && $('.kt-mesh-error').textContent.includes('network daemon') && "
            "$('.kt-mesh-error').textContent + ' | ' + $('#kt-status').textContent",
            20000);
  ASSERT_TRUE(no_daemon.is_string()) << run("return $('.kt-home-body').innerText;");
  EXPECT_NE(no_daemon.get<std::string>().find("The mesh needs its network daemon"), std::string::npos) << no_daemon;
  EXPECT_EQ(no_daemon.get<std::string>().find("tailscaled"), std::string::npos) << no_daemon;
  EXPECT_EQ(no_daemon.get<std::string>().find("/"), std::string::npos) << no_daemon;
  ASSERT_NO_FATAL_FAILURE(walk("day1"));
  const int port = port_;
  std::ifstream ca1(ca_file_);
  const std::string ca_text{std::istreambuf_iterator<char>(ca1), std::istreambuf_iterator<char>()};

  // Day two: both start again on what the first day left.
  ASSERT_NO_FATAL_FAILURE(next_day());
  EXPECT_EQ(port_, port) << "the address the browser accepted moved";
  std::ifstream ca2(ca_file_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ca2), std::istreambuf_iterator<char>()), ca_text);
  section("account");
  ASSERT_TRUE(holds("$('.kt-home-body').textContent.includes('demo@kestrune.example') && "
                    "$('.kt-home-body').textContent.includes('Sign out')"))
      << "yesterday's session ended: " << run("return $('.kt-home-body').innerText;");
  ASSERT_NO_FATAL_FAILURE(unlock_from_host_list());
  ASSERT_TRUE(holds("Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === 'web')"))
      << run("return $('.kt-home-body').innerText;");
  ASSERT_NO_FATAL_FAILURE(sync_now());
  EXPECT_EQ(run("return !!$('[data-sync=removed]');"), false) << run("return $('.kt-home-body').innerText;");
  section("hosts");
  ASSERT_TRUE(holds("Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === 'web')"))
      << "the first sync of the second day removed the host: " << run("return $('.kt-home-body').innerText;");
  auto snippets = invoke("snippets_get_all");
  ASSERT_TRUE(snippets.contains("ok")) << snippets.dump();
  EXPECT_NE(snippets["ok"].dump().find("df -h"), std::string::npos) << snippets.dump();
  auto groups = invoke("groups_get_all");
  EXPECT_NE(groups.dump().find("Day one"), std::string::npos) << groups.dump();
  ASSERT_NO_FATAL_FAILURE(walk("day2"));

  // Feedback with nothing written: the cause on the form, nothing sent; then a report that goes
  // leaves no red line under its thanks, nor on the next screen.
  section("settings");
  ASSERT_TRUE(holds("visible($('[data-feedback-send]'))"));
  run("$('[data-feedback-text]').value = '  '; $('[data-feedback-send]').click(); return null;");
  auto empty = until("$('[data-feedback-result]').className === 'kt-error' && $('[data-feedback-result]').textContent");
  ASSERT_TRUE(empty.is_string()) << run("return $('.kt-feedback').innerText;");
  EXPECT_EQ(empty.get<std::string>(), "Description is required: say what happened, then send it.");
  run(R"JS(
    const t = $('[data-feedback-text]');
    t.value = "The second day went well";
    t.dispatchEvent(new Event("input", { bubbles: true }));
    $('[data-feedback-send]').click();
    return null;
  )JS");
  ASSERT_TRUE(holds("$('[data-feedback-result]').textContent.startsWith('Thank you, your feedback was sent.')", 20000))
      << run("return $('.kt-feedback').innerText + ' | ' + $('#kt-status').textContent;");
  EXPECT_EQ(run("return $('[data-feedback-result]').className;"), "");
  EXPECT_EQ(run("return $('#kt-status').classList.contains('kt-error');"), false) << run("return $('#kt-status').textContent;");
  shot("day2-feedback-sent");

  // A field's message goes once the field is corrected.
  section("hosts");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
  run("button($('.kt-home-body'), 'New').click(); button($('.kt-home-body .kt-editor form'), 'Save').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-home-body .kt-editor .kt-field-error') && "
                    "Array.from(document.querySelectorAll('.kt-home-body .kt-editor .kt-field-error')).some((e) => e.textContent === 'Enter a label.')"));
  run("fill($('.kt-home-body .kt-editor form'), 'Label', 'db'); return null;");
  EXPECT_EQ(run("return Array.from(document.querySelectorAll('.kt-home-body .kt-editor .kt-field-error')).some((e) => "
                "e.textContent === 'Enter a label.');"),
            false);

  // At the default 1000 px with the editor open the host names are whole, and a group inside a
  // group is drawn one step in.
  ASSERT_TRUE(invoke("groups_create", {{"group",
                                        {{"id", "g-inner"}, {"label", "Inner"}, {"parentId", "g-day1"}, {"color", nullptr},
                                         {"icon", nullptr}, {"createdAt", 2}, {"updatedAt", 2}}}})
                  .contains("ok"));
  session_->set_window_size(1000, 700);
  section("hosts");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
  run("button($('.kt-home-body'), 'New').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-home-body .kt-editor form'))"));
  auto cut = until(R"((() => { const names = Array.from(document.querySelectorAll('.kt-home-body .kt-row[data-host-id] strong'));
      return names.length ? names.map((e) => e.scrollWidth > e.clientWidth + 1 ? 'cut:' + e.textContent : 'whole').join(',') : null; })())");
  ASSERT_TRUE(cut.is_string());
  EXPECT_EQ(cut.get<std::string>().find("cut:"), std::string::npos) << cut;
  auto depth = until(R"((() => { const heads = Array.from(document.querySelectorAll('.kt-home-body .kt-group'));
      const outer = heads.find((e) => e.textContent.includes('Day one')), inner = heads.find((e) => e.textContent.includes('Inner'));
      return outer && inner ? inner.getBoundingClientRect().left - outer.getBoundingClientRect().left : null; })())");
  ASSERT_TRUE(depth.is_number()) << run("return $('.kt-home-body').innerText;");
  EXPECT_GE(depth.get<double>(), 10.0);
  shot("day2-editor-at-1000px");

  // The mesh with the stand-in daemon where the app looks for it: the approval page opens on the
  // stand-in's own address, and its Approve switches the mesh on.
  const fs::path data = profile_.path() / ".local/share/kestrune-app";
  fs::create_directories(data / "binaries");
  fs::create_symlink(KT_STANDIN_TAILSCALED, data / "binaries" / "tailscaled");
  std::error_code gone;
  fs::remove(opened_, gone);
  section("mesh");
  ASSERT_TRUE(holds("visible($('.kt-mesh-enable'))")) << run("return $('.kt-home-body').innerText;");
  run("const n = $('.kt-mesh-name'); n.value = 'laptop'; n.dispatchEvent(new Event('input', { bubbles: true })); "
      "$('.kt-mesh-enable').click(); return null;");
  const std::string origin = "https://localhost:" + std::to_string(port_);
  const std::string approval = opened_url(30000);
  ASSERT_TRUE(approval.starts_with(origin + "/mesh/enroll/enr_"))
      << approval << " | " << run("return $('.kt-home-body').innerText;");
  const auto page = browse(approval, port_, ca_file_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(">Refuse</button>"), std::string::npos) << page.body;
  std::smatch action;
  ASSERT_TRUE(std::regex_search(page.body, action, std::regex(R"re(action="(/mesh/enroll/[^"]+/approve)")re"))) << page.body;
  auto approved = testing::run_program({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", ca_file_, "--resolve",
                                        "localhost:" + std::to_string(port_) + ":127.0.0.1", "--data", "",
                                        origin + action[1].str()},
                                       {}, {});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.out.find("Approved"), std::string::npos) << approved.out;
  EXPECT_TRUE(holds("$('.kt-mesh-state') && $('.kt-mesh-state').textContent.startsWith('The mesh is on.')", 30000))
      << run("return $('.kt-home-body').innerText;");
  shot("day2-mesh-approved");

  // The service ends the session while the app is closed: the next start says so where it asks
  // for the sign-in, not only "Sign in first".
  session_.reset();
  std::ifstream kept(world_ / "state.json");
  const auto world = json::parse(kept, nullptr, false);
  ASSERT_TRUE(world.is_object());
  for (const auto& [id, session] : world["accounts"]["sessions"].items()) {
    auto r = testing::run_program({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", ca_file_, "--resolve",
                                   "localhost:" + std::to_string(port_) + ":127.0.0.1", "-H",
                                   "Content-Type: application/json", "-d", json{{"session_id", id}}.dump(),
                                   "https://localhost:" + std::to_string(port_) + "/__standin/expire"},
                                  {}, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  session_ = std::make_unique<Session>(*display_, extra_env());
  ASSERT_EQ(session_->wait_ready(), "1");
  section("hosts");
  auto ended = until("$('[data-gate=signed-out]') && $('[data-gate=signed-out]').innerText", 30000);
  ASSERT_TRUE(ended.is_string()) << run("return $('.kt-home-body').innerText;");
  EXPECT_NE(ended.get<std::string>().find("Your session has expired."), std::string::npos) << ended;
  EXPECT_NE(ended.get<std::string>().find("Sign in first"), std::string::npos) << ended;
  EXPECT_EQ(ended.get<std::string>().find("keeps its hosts"), std::string::npos) << ended;
  shot("day2-session-ended");

  // Signing in again brings the hosts back at once rather than at the next automatic cycle, and
  // until they are there the list says they are being fetched, never that there are none. The
  // browser's last address is the mesh approval's: the sign-in's is the next one.
  fs::remove(opened_, gone);
  ASSERT_NO_FATAL_FAILURE(sign_in_on_the_standin_page());
  ASSERT_NO_FATAL_FAILURE(unlock_from_host_list());
  auto back = until(R"((() => { const t = $('.kt-home-body').innerText;
      if (t.includes('No hosts yet')) return 'said none: ' + t;
      return Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === 'web') && 'back'; })())",
                    20000);
  EXPECT_EQ(back, "back") << run("return $('.kt-home-body').innerText;");
  // The open vault leaves nothing on the Sync screen about a locked one.
  section("sync");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(run("return $('.kt-home-body').innerText.includes('vault is locked');"), false)
      << run("return $('.kt-home-body').innerText;");
  // The mesh screen shows the name this device was given yesterday.
  section("mesh");
  EXPECT_TRUE(holds("$('.kt-mesh-name') && $('.kt-mesh-name').value === 'laptop'"))
      << run("return $('.kt-mesh-name') ? $('.kt-mesh-name').value : 'no field';");
  shot("day2-signed-in-again");
}

// As scripts/run has it: the share service's WebSocket stand-in beside the program stand-in, on
// a port of its own with the world's certificate; a shared local shell is live, its link opens
// the viewer page, and the page's socket is counted as a viewer and sees what is typed.
TEST_F(SecondDay, ALocalShellSharedInTheStandinWorldGoesLiveAndIsWatchedThroughItsLink) {
  const fs::path log = scratch_ / "share-ws.log";
  auto service = testing::TestProcess::start({KT_NODE, KT_SHARE_STANDIN, "--cert", (world_ / "tls/server.pem").string(),
                                              "--key", (world_ / "tls/server-key.pem").string(), "--host",
                                              "127.0.0.1", "--port", "0"},
                                             log);
  json listening;
  for (int i = 0; i < 400 && !listening.contains("control"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("ev", "") == "listening") listening = j;
    }
  }
  ASSERT_TRUE(listening.contains("control")) << "the share service stand-in did not start";
  const std::string ws_port = std::to_string(listening["port"].get<int>());
  const json service_config{{"ws_base", "wss://localhost:" + ws_port},
                            {"viewer_base", "https://localhost:" + ws_port},
                            {"control_port", listening["control"]}};
  const auto told = testing::run_program({"curl", "-sS", "--noproxy", "*", "--cacert", ca_file_, "-H",
                                          "Content-Type: application/json", "-d", service_config.dump(),
                                          "https://localhost:" + std::to_string(port_) + "/__standin/share/service"},
                                         {}, {});
  ASSERT_EQ(told.exit_code, 0) << told.err;
  web_cert_ = (world_ / "tls/server.pem").string();
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(sign_in_on_the_standin_page());

  run("window.__KT_APP__.openLocal(); return null;");
  ASSERT_TRUE(holds("window.__KT_APP__.activeTerminal() && window.__KT_APP__.activeTerminal().connectionStatus === "
                    "'running'"));
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-share .kt-dialog-box form')"));
  run("button($('.kt-share .kt-dialog-box'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-share-state') && $('.kt-share-state').textContent === 'Live — 0 viewers'"))
      << run("return $('.kt-share .kt-dialog-box') ? $('.kt-share .kt-dialog-box').innerText : 'no dialog';")
      << "\n" << [&] { std::ifstream f(log); return std::string(std::istreambuf_iterator<char>(f), {}); }();
  EXPECT_TRUE(holds("$('.kt-tab.kt-tab-shared .kt-tab-share-mark')")) << "the shared tab is marked";
  shot("standin-share-live");
  const std::string link = run("return $('.kt-share input[aria-label=\"Viewer link\"]').value;").get<std::string>();
  ASSERT_TRUE(link.starts_with("https://localhost:" + ws_port + "/s/")) << link;
  const auto page = browse(link, listening["port"].get<int>(), ca_file_);
  EXPECT_EQ(page.status, 200) << page.body;
  // The page's socket, opened as the page opens it: the viewer is counted and watches the shell.
  const std::string token = link.substr(link.rfind('/') + 1);
  const fs::path watched = scratch_ / "viewer.log";
  const std::string viewer_script = std::string("import { connectSocket } from 'file://") + KT_SHARE_STANDIN +
                                    "'; import { readFileSync } from 'node:fs';"
                                    " const ws = connectSocket(process.argv[1], readFileSync(process.argv[2], 'utf8'));"
                                    " ws.on('message', (d) => process.stdout.write(d.toString() + '\\n'));"
                                    " ws.on('close', () => process.exit(0));";
  auto viewer = testing::TestProcess::start({KT_NODE, "--input-type=module", "-e", viewer_script,
                                             "wss://localhost:" + ws_port + "/view/" + token, (world_ / "tls/ca.pem").string()},
                                            watched);
  EXPECT_TRUE(holds("$('.kt-share-state').textContent === 'Live — 1 viewer'"))
      << run("return $('.kt-share-state').textContent;") << "\n"
      << [&] { std::ifstream f(watched); return std::string(std::istreambuf_iterator<char>(f), {}); }();
  run("$('.kt-share .kt-dialog-box').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
      "return null;");
  run("window.__KT_APP__.activeTerminal().focus(); "
      "window.__KT_APP__.activeTerminal().typeText('echo watched-$((6*7))\\r'); return null;");
  std::string seen_text;
  for (int i = 0; i < 100 && seen_text.find("watched-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream f(watched);
    seen_text.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_NE(seen_text.find("watched-42"), std::string::npos) << seen_text;
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-share .kt-dialog-box') && $('.kt-share-state')"));
  run("button($('.kt-share .kt-dialog-box'), 'Stop sharing').click(); return null;");
  EXPECT_TRUE(holds("!$('.kt-tab-shared')"));
  viewer.stop();
  service.stop();
}

TEST_F(DailyUse, FormsSayWhatIsWrongAndTheListWorksFromTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  // Blank label, an address of spaces and port 99999: each field says why, nothing is saved.
  fill_host("   ", "   ", "99999", sshd_.user(), "", "");
  run("button($('.kt-home-body .kt-editor form'), 'Save').click(); return null;");
  auto msgs = until(
      R"((() => { const m = Array.from(document.querySelectorAll('.kt-editor .kt-field-error')).map((e) => e.textContent).filter(Boolean);
      return m.length === 3 && m.join('|'); })())");
  EXPECT_EQ(msgs, "Enter a label.|Enter a host name or IP address.|Enter a port from 1 to 65535.");
  EXPECT_EQ(invoke("hosts_get_all")["ok"].dump().find("99999"), std::string::npos);
  shot("host-form-messages");
  run(R"JS(
    const f = $('.kt-home-body .kt-editor form');
    fill(f, "Label", "  web  ");
    fill(f, "Address", "my host");
    fill(f, "Port", "22");
    button(f, "Save").click();
    return null;
  )JS");
  EXPECT_TRUE(
      holds("Array.from(document.querySelectorAll('.kt-editor .kt-field-error')).map((e) => "
            "e.textContent).filter(Boolean).join('|') "
            "=== 'A host name has no spaces.'"))
      << run("return Array.from(document.querySelectorAll('.kt-editor .kt-field-error')).map((e) => "
             "e.textContent).join('|');");
  // The key comes from a file; on edit it is not shown again.
  testing::write_file(session_->home() / "id_test", sshd_.client_key().private_pem);
  run(R"JS(
    const f = $('.kt-home-body .kt-editor form');
    fill(f, "Address", " 127.0.0.1 ");
    fill(f, "Port", String(arguments[0]));
    button(f, "Import from file…").click();
    return null;
  )JS",
      {sshd_.port()});
  ASSERT_TRUE(holds("visible($('.kt-dialog input'))"));
  run("const i = $('.kt-dialog input'); i.value = arguments[0]; button($('.kt-dialog'), 'OK').click(); return null;",
      {(session_->home() / "id_test").string()});
  ASSERT_TRUE(holds("$('.kt-key textarea').value.includes('PRIVATE KEY')"));
  ASSERT_NO_FATAL_FAILURE(save_host_form("web"));
  auto hosts = invoke("hosts_get_all")["ok"];
  if (hosts.is_string()) hosts = json::parse(hosts.get<std::string>());
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts[0]["label"], "web");  // trimmed
  EXPECT_EQ(hosts[0]["address"], "127.0.0.1");
  run(R"JS(
    button(hostRow('web'), "Edit").click();
    return null;
  )JS");
  ASSERT_TRUE(holds("visible($('.kt-key textarea'))"));
  EXPECT_EQ(run("return $('.kt-key textarea').value;"), "");
  EXPECT_EQ(run("return $('.kt-key textarea').placeholder;"),
            "A key is stored. Paste or import another to replace it.");
  EXPECT_EQ(run("return $('.kt-home-body').innerText.includes('PRIVATE KEY');"), false);
  shot("host-edit-key-hidden");
  run("button($('.kt-home-body .kt-editor form'), 'Save').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-editor').hidden"));
  hosts = invoke("hosts_get_all")["ok"];
  if (hosts.is_string()) hosts = json::parse(hosts.get<std::string>());
  EXPECT_EQ(hosts[0]["sshConfig"]["privateKey"], sshd_.client_key().private_pem) << "the stored key was lost on save";

  // A new empty group shows at once; deleting a group says its hosts stay.
  run("button($('.kt-home-body'), 'New group').click(); fill($('.kt-editor form'), 'Label', 'Staging'); "
      "button($('.kt-editor form'), 'Save').click(); return null;");
  ASSERT_TRUE(
      holds("Array.from(document.querySelectorAll('.kt-group')).some((g) => g.textContent.startsWith('Staging'))"));
  EXPECT_TRUE(holds("$('.kt-home-body').innerText.includes('No hosts in this group yet.')"));
  run(R"JS(
    button(hostRow('web'), "Edit").click();
    const g = Array.from(document.querySelectorAll('.kt-editor label.kt-field')).find((l) => l.firstChild.textContent === 'Group').querySelector('select');
    g.value = Array.from(g.options).find((o) => o.textContent === 'Staging').value;
    button($('.kt-editor form'), "Save").click();
    return null;
  )JS");
  ASSERT_TRUE(holds("!$('.kt-home-body').innerText.includes('No hosts in this group yet.')"));
  run("const g = Array.from(document.querySelectorAll('.kt-group')).find((g) => g.textContent.startsWith('Staging')); "
      "button(g, 'Delete').click(); return null;");
  auto ask = until("$('.kt-dialog') && $('.kt-dialog').innerText");
  ASSERT_TRUE(ask.is_string());
  EXPECT_NE(ask.get<std::string>().find("Its host stays in the list, ungrouped."), std::string::npos) << ask;
  shot("delete-group-dialog");
  ASSERT_NO_FATAL_FAILURE(answer_dialog("Delete"));
  ASSERT_TRUE(holds(
      "!Array.from(document.querySelectorAll('.kt-group')).some((g) => g.textContent.startsWith('Staging')) && "
      "Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).some((e) => e.textContent === 'web')"));

  // The keyboard: Enter in the search opens the first match; keys typed at once are kept.
  run(R"JS(
    const s = $('.kt-search');
    s.focus();
    s.value = "we";
    s.dispatchEvent(new Event("input"));
    s.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    window.__KT_APP__.activeTerminal().typeText("echo ear''ly\r");
    return null;
  )JS");
  auto state = wait_shell();
  ASSERT_EQ(state, "output") << state;
  EXPECT_TRUE(
      holds("window.__KT_APP__.activeTerminal().bufferText().split('\\n').some((l) => l.trim().endsWith('early'))"))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");
  expect_no_raw_text("the terminal typed into at once");
  // A second tab on the same host gets a number; arrows move along the list, Enter connects.
  key("h", true, true);
  section("hosts");
  run("const s = $('.kt-search'); s.value = ''; s.dispatchEvent(new Event('input')); return null;");
  // The list is drawn again after the search clears: the arrow is pressed until a host has focus.
  ASSERT_TRUE(
      holds("(() => { const onHost = () => document.activeElement && document.activeElement.dataset.hostId; "
            "if (!onHost() && $('.kt-home-body [data-host-id]')) { const s = $('.kt-search'); s.focus(); "
            "s.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true })); } "
            "return onHost(); })()"));
  run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return "
      "null;");
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-tab').length === 3"));
  EXPECT_EQ(tab_titles(), "Hosts|web|web (2)");
  ASSERT_EQ(wait_shell(), "output");

  // At 720 px wide the toolbars wrap: every button stays whole inside the window.
  key("h", true, true);
  session_->set_window_size(720, 600);
  ASSERT_TRUE(holds("window.innerWidth <= 720"));
  section("hosts");
  auto clipped = until_value(
      R"((() => Array.from(document.querySelectorAll('.kt-toolbar button, .kt-nav button')).filter((b) => visible(b))
      .filter((b) => b.getBoundingClientRect().right > window.innerWidth + 0.5 || b.scrollWidth > b.clientWidth + 1)
      .map((b) => b.textContent).join('|') || 'none')())",
      "none");
  EXPECT_EQ(clipped, "none");
  shot("hosts-720px");
}

TEST_F(DailyUse, AWrongPasswordIsSaidOnceAndAskedForAgain) {
  auto pw_user = sshd_.password_user();
  if (!pw_user) GTEST_SKIP() << "password logins need the fixture's password user (root)";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  fill_host("pw", "127.0.0.1", std::to_string(sshd_.port()), pw_user->name, "not-the-password", "");
  ASSERT_NO_FATAL_FAILURE(save_host_form("pw"));
  run(R"JS(
    window.__ktStatuses = [];
    window.__KT__.listen("ssh_status", (s) => window.__ktStatuses.push(s.status));
    return null;
  )JS");
  connect("pw");
  const std::string who = pw_user->name + "@127.0.0.1:" + std::to_string(sshd_.port());
  auto banner = until(
      "$('.kt-term:not([hidden]) .kt-term-auth') && $('.kt-term:not([hidden]) .kt-term-banner').innerText", 20000);
  ASSERT_TRUE(banner.is_string()) << run("return $('.kt-term:not([hidden]) .kt-term-banner').innerText;");
  EXPECT_NE(
      banner.get<std::string>().find("Wrong password or key for " + who + ". The server accepts: publickey, password"),
      std::string::npos)
      << banner;
  expect_no_raw_text("the refused login");
  shot("wrong-password");
  // One try only: the server saw one refused password, and no retry follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(run("return window.__ktStatuses.join(',');"), "connecting,error");
  const std::string log = sshd_.log();
  std::size_t failed = 0;
  for (auto at = log.find("Failed password"); at != std::string::npos; at = log.find("Failed password", at + 1))
    ++failed;
  EXPECT_EQ(failed, 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // The raw text is kept for the log panel.
  EXPECT_TRUE(
      holds("Array.from(document.querySelectorAll('.kt-status-detail')).some((e) => e.textContent.startsWith('Password "
            "auth failed'))"));
  // The right password, typed into the prompt, connects.
  run(R"JS(
    const f = $('.kt-term:not([hidden]) .kt-term-auth');
    $('input', f).value = arguments[0];
    button(f, "Connect").click();
    return null;
  )JS",
      {pw_user->password});
  ASSERT_EQ(wait_shell(), "output");
  EXPECT_TRUE(holds("!$('#kt-status').classList.contains('kt-error')")) << run("return $('#kt-status').textContent;");
  ASSERT_TRUE(type_and_expect("echo pass''ed\r", "passed"));

  // A refused connection before any connect reads as such, not as a lost one.
  const std::uint16_t closed = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }();
  key("h", true, true);
  fill_host("nowhere", "127.0.0.1", std::to_string(closed), "nobody", "x", "");
  ASSERT_NO_FATAL_FAILURE(save_host_form("nowhere"));
  connect("nowhere");
  auto refused = until(
      "$('.kt-term:not([hidden]) .kt-term-banner').innerText.startsWith('Could not') && "
      "$('.kt-term:not([hidden]) .kt-term-banner').innerText",
      20000);
  ASSERT_TRUE(refused.is_string()) << run("return $('.kt-term:not([hidden]) .kt-term-banner').innerText;");
  EXPECT_TRUE(refused.get<std::string>().starts_with("Could not connect to 127.0.0.1:" + std::to_string(closed) +
                                                     ": connection refused"))
      << refused;
  expect_no_raw_text("the refused connection");
  shot("connection-refused");
  // The tab's message belongs to the tab: the home tab's status bar does not carry it.
  key("h", true, true);
  EXPECT_TRUE(holds("!$('#kt-status').textContent.includes('Could not connect')"))
      << run("return $('#kt-status').textContent;");
}

TEST_F(DailyUse, SnippetsGoIntoTheTerminalAndTransfersAskBeforeReplacing) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_host("box"));
  // A snippet, stored from the snippets list.
  ASSERT_NO_FATAL_FAILURE(add_snippet("greet", "echo snip''pet-ran"));
  run("button($('.kt-home-body .kt-subnav'), 'Hosts').click(); return null;");
  // Ctrl+K on the home tab: the palette connects to a host.
  run("document.body.focus(); return null;");
  key("k", true, false);
  ASSERT_TRUE(holds("visible($('.kt-palette-input'))"));
  run(R"JS(
    const i = $('.kt-palette-input');
    i.value = "connect box";
    i.dispatchEvent(new Event("input"));
    i.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    return null;
  )JS");
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-tab').length === 2"));
  ASSERT_EQ(wait_shell(), "output");
  // From the terminal's own button: the palette lists the snippets; Run types it with Enter.
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Snippets').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-palette-input'))"));
  shot("snippet-palette");
  run(R"JS(
    const i = $('.kt-palette-input');
    i.value = "run greet";
    i.dispatchEvent(new Event("input"));
    i.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    return null;
  )JS");
  EXPECT_TRUE(
      holds("window.__KT_APP__.activeTerminal().bufferText().split('\\n').some((l) => l.trim() === 'snippet-ran')"));
  // From the keyboard (Ctrl+Shift+K): Insert types it without Enter.
  run("window.__KT_APP__.activeTerminal().focus(); return null;");
  key("K", true, true);
  ASSERT_TRUE(holds("visible($('.kt-palette-input'))"));
  run(R"JS(
    const i = $('.kt-palette-input');
    i.value = "snippet greet";
    i.dispatchEvent(new Event("input"));
    i.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    return null;
  )JS");
  EXPECT_TRUE(holds("window.__KT_APP__.activeTerminal().bufferText().trimEnd().endsWith(\"echo snip''pet-ran\")"))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");
  shot("snippet-inserted");
  run("window.__KT_APP__.activeTerminal().typeText('\\u0015'); return null;");  // Ctrl+U clears the line

  // Files: the local pane shows hidden files on request; two files go up in one go.
  const std::string tag = shims_.path().filename().string();
  const std::string a = "a-" + tag + ".txt", b = "b-" + tag + ".txt", hidden = ".h-" + tag;
  testing::write_file(session_->home() / a, "first");
  testing::write_file(session_->home() / b, "second");
  testing::write_file(session_->home() / hidden, "x");
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
  auto rhome = until(R"((() => { const p = activeView().querySelectorAll('.kt-pane')[1];
      return p && $('.kt-file-row', p) && $('.kt-path', p).value; })())");
  ASSERT_TRUE(rhome.is_string());
  const fs::path remote = rhome.get<std::string>();
  ASSERT_TRUE(holds("$('.kt-pane [data-name=\"" + a + "\"]', activeView())"));
  EXPECT_FALSE(holds("$('.kt-pane [data-name=\"" + hidden + "\"]', activeView())", 500));
  run("const p = activeView().querySelectorAll('.kt-pane')[0]; const c = $('.kt-check input', p); c.checked = true; "
      "c.dispatchEvent(new Event('change')); return null;");
  EXPECT_TRUE(holds("$('.kt-pane [data-name=\"" + hidden + "\"]', activeView())"));
  run(R"JS(
    const [a, b] = arguments;
    const p = activeView().querySelectorAll('.kt-pane')[0];
    $(`[data-name="${a}"]`, p).click();
    $(`[data-name="${b}"]`, p).dispatchEvent(new MouseEvent("click", { ctrlKey: true, bubbles: true }));
    button(activeView(), "Upload →").click();
    return null;
  )JS",
      {a, b});
  ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === 2"));
  EXPECT_EQ(testing::read_file(remote / a), "first");
  EXPECT_EQ(testing::read_file(remote / b), "second");
  // Again: the upload asks; "Keep both" writes beside it, "Replace" over it.
  testing::write_file(session_->home() / a, "changed");
  transfer_file(a, true);
  auto asked = until("$('.kt-dialog') && $('.kt-dialog').innerText");
  ASSERT_TRUE(asked.is_string());
  EXPECT_NE(asked.get<std::string>().find(a + " already exists"), std::string::npos) << asked;
  shot("upload-exists");
  ASSERT_NO_FATAL_FAILURE(answer_dialog("Keep both"));
  const std::string both = "a-" + tag + " (2).txt";
  ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === 3"));
  EXPECT_EQ(testing::read_file(remote / both), "changed");
  EXPECT_EQ(testing::read_file(remote / a), "first");
  transfer_file(a, true);
  ASSERT_NO_FATAL_FAILURE(answer_dialog("Replace"));
  ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === 4"));
  EXPECT_EQ(testing::read_file(remote / a), "changed");
  // Cancel keeps the file as it is and starts nothing.
  transfer_file(a, true);
  ASSERT_NO_FATAL_FAILURE(answer_dialog("Cancel"));
  EXPECT_EQ(run("return activeView().querySelectorAll('.kt-transfer').length;"), 4);
  shot("transfers");
  // A file dropped from the desktop onto the remote pane is uploaded there.
  const std::string dropped = "drop-" + tag + ".txt";
  testing::write_file(session_->home() / dropped, "dropped");
  run(R"JS(
    const p = activeView().querySelectorAll('.kt-pane')[1];
    const dt = new DataTransfer();
    dt.setData("text/uri-list", "file://" + arguments[0] + "\r\n");
    p.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    p.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    return null;
  )JS",
      {(session_->home() / dropped).string()});
  ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === 5"))
      << run("return $('#kt-status').textContent;");
  EXPECT_EQ(testing::read_file(remote / dropped), "dropped");
  // The finished transfers leave the list on request.
  run("button(activeView(), 'Clear finished').click(); return null;");
  EXPECT_TRUE(holds("activeView().querySelectorAll('.kt-transfer').length === 0"));
  expect_no_raw_text("the files tab");
  std::error_code ec;
  for (const auto& n : {a, b, both, dropped}) fs::remove(remote / n, ec);
}

TEST_F(DailyUse, TheTerminalPastesOnceRefusesBlindInputAndKeepsItsFindField) {
  const std::string kCtrl = "\uE009", kShift = "\uE008", kEsc = "\uE00C";
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect("box"));
  const std::string tag = shims_.path().filename().string();
  const fs::path blind = session_->home() / ("blind-" + tag);
  std::error_code ec;
  fs::remove(blind, ec);

  // Ctrl+Shift+V pressed on the keyboard pastes the clipboard once.
  ASSERT_TRUE(invoke("clipboard_write_text", {{"text", "echo pas''ted-once"}}).contains("ok"));
  run("window.__KT_APP__.activeTerminal().focus(); return null;");
  session_->press({kCtrl, kShift, "v"});
  ASSERT_TRUE(holds("window.__KT_APP__.activeTerminal().bufferText().includes(\"pas''ted-once\")"));
  run("window.__KT_APP__.activeTerminal().typeText('\\r'); return null;");
  EXPECT_TRUE(
      holds("window.__KT_APP__.activeTerminal().bufferText().split('\\n').some((l) => l.trim() === 'pasted-once')"))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");

  // The find field stays after a search without a match, says so, and Esc closes the bar.
  session_->press({kCtrl, kShift, "f"});
  ASSERT_TRUE(holds("visible($('.kt-term:not([hidden]) .kt-term-search input'))"));
  run(R"JS(
    const i = $('.kt-term:not([hidden]) .kt-term-search input');
    i.value = "no-such-text-anywhere";
    i.dispatchEvent(new Event("input"));
    i.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return null;
  )JS");
  EXPECT_TRUE(holds("$('.kt-term:not([hidden]) .kt-term-search').innerText.includes('No matches')"));
  EXPECT_EQ(run("return visible($('.kt-term:not([hidden]) .kt-term-search input'));"), true);
  shot("find-no-matches");
  session_->press({kEsc});
  EXPECT_TRUE(holds("$('.kt-term:not([hidden]) .kt-term-search').hidden"));
  session_->press({kCtrl, kShift, "f"});
  ASSERT_TRUE(holds("visible($('.kt-term:not([hidden]) .kt-term-search input'))"))
      << "the find field did not come back after a search without a match";
  EXPECT_EQ(run("return $('.kt-term:not([hidden]) .kt-term-search').innerText.includes('No matches');"), false);
  run(R"JS(
    const i = $('.kt-term:not([hidden]) .kt-term-search input');
    i.value = "pasted-once";
    i.dispatchEvent(new Event("input"));
    i.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return null;
  )JS");
  EXPECT_TRUE(holds("!$('.kt-term:not([hidden]) .kt-term-search').innerText.includes('No matches') && "
                    "$('.kt-term:not([hidden]) .kt-term-search input').getAttribute('aria-invalid') === 'false'"));
  session_->press({kEsc});
  ASSERT_TRUE(holds("$('.kt-term:not([hidden]) .kt-term-search').hidden"));

  // Once the session has ended, typing goes nowhere: not now, and not after Reconnect.
  run("window.__KT_APP__.activeTerminal().typeText('exit\\r'); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-term:not([hidden]) .kt-term-banner'), 'Reconnect'))"));
  run("window.__KT_APP__.activeTerminal().typeText('echo typed > ' + arguments[0] + '\\r'); return null;",
      {blind.string()});
  auto note = until("$('.kt-term:not([hidden]) .kt-term-banner').innerText.includes('Not connected') && "
                    "$('.kt-term:not([hidden]) .kt-term-banner').innerText");
  EXPECT_TRUE(note.is_string()) << run("return $('.kt-term:not([hidden]) .kt-term-banner').innerText;");
  shot("typing-while-disconnected");
  run("button($('.kt-term:not([hidden]) .kt-term-banner'), 'Reconnect').click(); return null;");
  ASSERT_EQ(wait_shell(), "output");
  ASSERT_TRUE(type_and_expect("echo back''again\r", "backagain"));
  EXPECT_FALSE(fs::exists(blind)) << "keys typed while disconnected ran in the new shell";
  EXPECT_EQ(run("return window.__KT_APP__.activeTerminal().bufferText().includes('echo typed');"), false);
}

TEST_F(DailyUse, AMultiLineSnippetShowsItsLinesAndRunsWhole) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_host("box"));
  ASSERT_NO_FATAL_FAILURE(add_snippet("two", "echo li''ne-one\necho li''ne-two\n"));
  auto listed = until("$('[data-snippet-id] .kt-snippet-cmd') && $('[data-snippet-id] .kt-snippet-cmd').innerText");
  ASSERT_TRUE(listed.is_string());
  EXPECT_EQ(listed, "echo li''ne-one\necho li''ne-two");
  shot("snippet-list-lines");
  run("button($('.kt-home-body .kt-subnav'), 'Hosts').click(); return null;");
  connect("box");
  ASSERT_EQ(wait_shell(), "output");
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Snippets').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-palette-input'))"));
  auto item = until("$('.kt-palette-item small') && $('.kt-palette-item small').innerText");
  EXPECT_EQ(item, "echo li''ne-one\necho li''ne-two");
  shot("snippet-palette-lines");
  run(R"JS(
    const i = $('.kt-palette-input');
    i.value = "run two";
    i.dispatchEvent(new Event("input"));
    i.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    return null;
  )JS");
  // Both ran: with the typed commands taken out, their output (without the quotes the commands
  // have) is on screen. The shell's echo of the second line can share a line with the first's
  // output, so the check is on the text, not on lines.
  EXPECT_TRUE(holds("(() => { const t = window.__KT_APP__.activeTerminal().bufferText()"
                    ".split(\"echo li''ne-one\").join('').split(\"echo li''ne-two\").join(''); "
                    "return t.includes('line-one') && t.includes('line-two'); })()"))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");
}

TEST_F(DailyUse, SavingAHostDoesNotWaitForTheCloudAndItsRowSaysItWaits) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  // The sync service takes requests and answers none until the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  auto let_go = [&] {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  };
  // Whatever happens below, the held requests go and the gate leaves with this test.
  standin::ScopedGate gate(
      backend_,
      [&](const standin::Request& r) {
        if (r.path != standin::SyncRoutes::kPath) return;
        std::unique_lock lk(mu);
        ++held;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
      },
      let_go);
  fill_host("slow", "127.0.0.1", std::to_string(sshd_.port()), sshd_.user(), "", sshd_.client_key().private_pem);
  ASSERT_NO_FATAL_FAILURE(save_host_form("slow"));
  const std::string row = "hostRow('slow')";
  EXPECT_TRUE(holds("$('.kt-editor').hidden && " + row + ".querySelector('.kt-unsynced')"));
  EXPECT_EQ(run("const r = " + row + "; return $('.kt-unsynced', r).textContent;"), "waiting to sync");
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(15), [&] { return held > 0; }))
        << "the push never reached the backend";
  }
  shot("saved-waiting-to-sync");
  let_go();
  EXPECT_TRUE(holds("!" + row + ".querySelector('.kt-unsynced')", 20000))
      << run("return $('.kt-home-body').innerText;");
}

TEST_F(DailyUse, FilesSayALostConnectionAndMarkWhatACancelledUploadLeft) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_host("box"));
  const std::string tag = shims_.path().filename().string();
  const std::string big = "big-" + tag + ".bin";
  {
    // Sparse: large enough that the upload is still running when it is cancelled.
    std::ofstream f(session_->home() / big, std::ios::binary);
    f.seekp((1LL << 30) - 1);
    f.put('\0');
  }
  // The host's own file connection, from its row.
  run("button(hostRow('box'), 'Files').click(); return null;");
  auto rhome = until(R"((() => { const p = activeView().querySelectorAll('.kt-pane')[1];
      return p && $('.kt-file-row', p) && $('.kt-path', p).value; })())");
  ASSERT_TRUE(rhome.is_string());
  const fs::path remote = rhome.get<std::string>();
  std::error_code ec;
  testing::RemovedAtEnd cleanup{remote / big, session_->home() / big};

  // A cancelled upload: the list shows what was written, marked partial, and the row says so.
  ASSERT_TRUE(holds("$('.kt-pane [data-name=\"" + big + "\"]', activeView())"));
  transfer_file(big, true);
  ASSERT_TRUE(holds("(() => { const t = $('.kt-transfer.running', activeView()); const b = t && button(t, 'Cancel'); "
                    "if (b && !/— 0 B/.test(t.innerText)) { b.click(); return true; } return false; })()"));
  auto row = until("$('.kt-transfer.cancelled', activeView()) && $('.kt-transfer.cancelled', activeView()).innerText");
  ASSERT_TRUE(row.is_string()) << run("return $('.kt-transfers', activeView()).innerText;");
  EXPECT_NE(row.get<std::string>().find("cancelled — a partial file is left under this name"), std::string::npos) << row;
  EXPECT_TRUE(holds("activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"" + big +
                    "\"] .kt-partial')"))
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText;");
  ASSERT_TRUE(fs::exists(remote / big));
  EXPECT_LT(fs::file_size(remote / big), 1ULL << 30);
  shot("upload-cancelled-partial");

  // The connection dies: a reload keeps the old list, marked stale, and says what happened.
  ASSERT_GT(sshd_.drop_connections(), 0);
  run("button(activeView().querySelectorAll('.kt-pane')[1], 'Reload').click(); return null;");
  auto lost = until("$('.kt-files-lost', activeView()) && visible($('.kt-files-lost', activeView())) && "
                    "$('.kt-files-lost', activeView()).innerText");
  ASSERT_TRUE(lost.is_string()) << run("return $('#kt-status').textContent;");
  // With the socket's reason, in words.
  EXPECT_TRUE(lost.get<std::string>().find("The connection to the server was lost: the server closed it.") !=
                  std::string::npos ||
              lost.get<std::string>().find("The connection to the server was lost: it was reset.") != std::string::npos)
      << lost << "\nthe words the app was given: "
      << run("return Array.from(document.querySelectorAll('.kt-status-detail')).map((e) => e.textContent).join('\\n');")
      << "\n---- sshd.log ----\n" << testing::read_file(sshd_.log_path());
  EXPECT_EQ(run("return activeView().querySelectorAll('.kt-pane')[1].querySelectorAll('.kt-file-row').length > 0 && "
                "$('.kt-files-list.kt-stale', activeView()) !== null;"),
            true);
  EXPECT_EQ(run("return $('#kt-status').textContent.includes('refused');"), false);
  expect_no_raw_text("the files tab after the connection died");
  shot("files-connection-lost");
  // Reconnect brings a fresh list.
  testing::write_file(remote / ("after-" + tag), "x");
  run("button($('.kt-files-lost', activeView()), 'Reconnect').click(); return null;");
  EXPECT_TRUE(holds("!visible($('.kt-files-lost', activeView())) && !$('.kt-files-list.kt-stale', activeView()) && "
                    "activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"after-" + tag + "\"]')",
                    20000))
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText;");
  fs::remove(remote / ("after-" + tag), ec);
}

// While the browser has the sign-in, the window says what to try if it does not hand back; a
// person's own Cancel brings the choices back with nothing in red.
TEST_F(DailyUse, ACancelledSignInBringsTheChoicesBackWithoutAnError) {
  section("account");
  ASSERT_TRUE(holds("visible($('[data-provider=google]'))"));
  run("$('[data-provider=google]').click(); return null;");
  ASSERT_FALSE(opened_url().empty()) << "the browser was never asked to open the login page";
  auto waiting = until("$('.kt-waiting') && $('.kt-waiting').innerText");
  ASSERT_TRUE(waiting.is_string());
  EXPECT_NE(waiting.get<std::string>().find("If the browser does not hand you back"), std::string::npos) << waiting;
  run("button($('.kt-waiting'), 'Cancel').click(); return null;");
  ASSERT_TRUE(holds("visible($('[data-provider=google]'))")) << run("return $('.kt-home-body').innerText;");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run("return Array.from(document.querySelectorAll('.kt-home-body .kt-error')).map((e) => e.textContent).join('');"),
            "");
  EXPECT_EQ(run("return $('#kt-status').classList.contains('kt-error') ? $('#kt-status').textContent : '';"), "");
}

// An error of the Files tab stays behind when the terminal's tab comes to the front; then the
// service ends the session, and the terminal the app cut for it says why, as does its Files tab.
TEST_F(DailyUse, AFilesErrorStaysWithItsTabAndATerminalCutAtTheSessionsEndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(terminal_with_files("late"));
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-tab').length === 3 && "
                    "(() => { const p = activeView().querySelectorAll('.kt-pane')[1]; return !!p && !!$('.kt-file-row', p); })()",
                    20000))
      << run("return $('#kt-status').textContent;");
  run("button(activeView(), 'Upload →').click(); return null;");
  ASSERT_TRUE(holds("$('#kt-status').classList.contains('kt-error') && "
                    "$('#kt-status').textContent === 'Select a local file to upload'"))
      << run("return $('#kt-status').textContent;");
  run("document.querySelectorAll('.kt-tab')[1].click(); return null;");
  EXPECT_TRUE(holds("!$('#kt-status').textContent.includes('Select a local file')", 3000))
      << "the Files tab's error followed onto the terminal: " << run("return $('#kt-status').textContent;");

  // The account screen asks for the balance; the reply says the session has ended.
  ASSERT_NO_FATAL_FAILURE(end_session_at_service());
  run("document.querySelectorAll('.kt-tab')[1].click(); return null;");
  auto banner = until("$('.kt-term:not([hidden]) .kt-term-banner') && $('.kt-term:not([hidden]) .kt-term-banner span') && "
                      "$('.kt-term:not([hidden]) .kt-term-banner span').textContent.startsWith('Disconnected') && "
                      "$('.kt-term:not([hidden]) .kt-term-banner span').textContent");
  ASSERT_TRUE(banner.is_string()) << run("return activeView().innerText;");
  EXPECT_EQ(banner, "Disconnected: your session with the service expired. Sign in again, then press Reconnect.");
  EXPECT_TRUE(holds("visible(button($('.kt-term:not([hidden]) .kt-term-banner'), 'Reconnect'))"));
  shot("terminal-cut-at-session-end");
  // Its Files tab, which shares the connection, says the same rather than that it was lost.
  run("document.querySelectorAll('.kt-tab')[2].click(); return null;");
  auto files = until("visible($('.kt-files-lost', activeView())) && $('.kt-files-lost span', activeView()).textContent");
  ASSERT_TRUE(files.is_string()) << run("return activeView().innerText;");
  EXPECT_EQ(files, "Disconnected: your session with the service expired. Sign in again, then press Reconnect. "
                   "The list below may be out of date.");
}

// Two Files tabs of one terminal share its connection: closing one leaves the other working,
// and when the server cuts the connection the tab left says so at once, as the terminal does,
// without waiting for the person's next step.
TEST_F(DailyUse, TheFilesTabsOfATerminalShareItsConnectionAndSeeItCutAtOnce) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect("pair"));
  const std::string listed = "(() => { const p = activeView().querySelectorAll('.kt-pane')[1]; "
                             "return !!p && !!$('.kt-file-row', p); })()";
  for (int i = 0; i < 2; ++i) {
    run("document.querySelectorAll('.kt-tab')[1].click(); "
        "button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
    ASSERT_TRUE(holds("document.querySelectorAll('.kt-tab').length === " + std::to_string(3 + i) + " && " + listed, 20000))
        << run("return $('#kt-status').textContent;");
  }
  // The first Files tab goes; the second still lists its folder anew.
  run("document.querySelectorAll('.kt-tab')[2].querySelector('.kt-tab-close').click(); return null;");
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-tab').length === 3"));
  run("document.querySelectorAll('.kt-tab')[2].click(); return null;");
  const fs::path remote = run("return $('.kt-path', activeView().querySelectorAll('.kt-pane')[1]).value;").get<std::string>();
  const std::string mark = "after-close-" + shims_.path().filename().string();
  testing::write_file(remote / mark, "x");
  testing::RemovedAtEnd cleanup{remote / mark};
  run("button(activeView().querySelectorAll('.kt-pane')[1], 'Reload').click(); return null;");
  EXPECT_TRUE(holds("activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"" + mark + "\"]') && "
                    "!visible($('.kt-files-lost', activeView()))",
                    20000))
      << "closing one Files tab cut the other's connection: "
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText + ' | ' + $('#kt-status').textContent;");
  // The server cuts the connection: nobody presses anything, and the tab says so.
  ASSERT_GT(sshd_.drop_connections(), 0);
  auto lost = until("visible($('.kt-files-lost', activeView())) && $('.kt-files-lost', activeView()).innerText", 10000);
  ASSERT_TRUE(lost.is_string()) << run("return activeView().innerText;");
  EXPECT_NE(lost.get<std::string>().find("The connection to the server was lost"), std::string::npos) << lost;
  shot("files-follows-its-terminal");
}

// A Files tab whose first connection fails says why beside the remote side, as a lost one does,
// and its Reconnect brings the list once the server is back.
TEST_F(DailyUse, AFilesTabThatNeverConnectedSaysWhyAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_host("box"));
  sshd_.stop();
  run("button(hostRow('box'), 'Files').click(); return null;");
  auto bar = until("$('.kt-files-lost', activeView()) && visible($('.kt-files-lost', activeView())) && "
                   "$('.kt-files-lost', activeView()).innerText");
  ASSERT_TRUE(bar.is_string()) << run("return $('#kt-status').textContent;");
  EXPECT_NE(bar.get<std::string>().find("Could not connect to box: connection refused"), std::string::npos) << bar;
  EXPECT_EQ(run("return !!button($('.kt-files-lost', activeView()), 'Reconnect');"), true);
  expect_no_raw_text("a files tab that never connected");
  shot("files-never-connected");
  // Still down: the bar stays and says the second try failed too.
  run("button($('.kt-files-lost', activeView()), 'Reconnect').click(); return null;");
  EXPECT_TRUE(holds("$('.kt-files-lost', activeView()).innerText.startsWith('Could not reconnect: ') && "
                    "!button($('.kt-files-lost', activeView()), 'Reconnect').disabled"))
      << run("return $('.kt-files-lost', activeView()).innerText;");
  sshd_.start();
  run("button($('.kt-files-lost', activeView()), 'Reconnect').click(); return null;");
  EXPECT_TRUE(holds("!visible($('.kt-files-lost', activeView())) && "
                    "activeView().querySelectorAll('.kt-pane')[1].querySelector('.kt-file-row')",
                    20000))
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText;");
}

// The Files tab of a terminal after the server restarts: Reload says the connection is gone, and
// one press of Reconnect makes a new one (under the terminal's own id, which it must not close
// again) and lists the folder that was open, even while the terminal itself is still waiting to
// dial again; the terminal then comes back by itself, and later reloads keep working.
TEST_F(DailyUse, AFilesTabOfATerminalReconnectsAfterTheServerRestarts) {
  ASSERT_NO_FATAL_FAILURE(terminal_with_files("box"));
  auto rhome = until(R"((() => { const p = activeView().querySelectorAll('.kt-pane')[1];
      return p && $('.kt-file-row', p) && $('.kt-path', p).value; })())",
                     20000);
  ASSERT_TRUE(rhome.is_string()) << run("return $('#kt-status').textContent;");
  const fs::path remote = rhome.get<std::string>();
  const std::string tag = shims_.path().filename().string();
  std::error_code ec;
  fs::create_directories(remote / ("dir-" + tag), ec);
  testing::RemovedAtEnd cleanup{remote / ("dir-" + tag)};
  // Into a folder: the reconnect must come back to it, not to the home folder.
  run("const p = activeView().querySelectorAll('.kt-pane')[1]; const i = $('.kt-path', p); i.value = arguments[0]; "
      "i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;",
      {(remote / ("dir-" + tag)).string()});
  ASSERT_TRUE(holds("$('.kt-path', activeView().querySelectorAll('.kt-pane')[1]).value.endsWith('dir-" + tag + "')"));

  // The server goes down long enough for the terminal's redials to fail twice: its next try is
  // 10 s away, and until then it holds no session the Files tab could use.
  sshd_.stop();
  const std::string term_banner = "document.querySelector('.kt-term .kt-term-banner').textContent";
  ASSERT_TRUE(holds(term_banner + ".includes('Reconnecting in 10 s')", 30000)) << run("return " + term_banner + ";");
  sshd_.start();
  run("button(activeView().querySelectorAll('.kt-pane')[1], 'Reload').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-files-lost', activeView()))", 20000)) << run("return $('#kt-status').textContent;");
  testing::write_file(remote / ("dir-" + tag) / "one", "1");
  // One press, while the terminal still waits for its next try.
  EXPECT_EQ(run("const waiting = " + term_banner + ".includes('Reconnecting in'); "
                "button($('.kt-files-lost', activeView()), 'Reconnect').click(); return waiting;"),
            true);
  const std::string back = "!visible($('.kt-files-lost', activeView())) && !$('.kt-files-list.kt-stale', activeView()) && "
                           "!!activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"one\"]')";
  auto outcome = until("(" + back + ") ? 'listed' : $('.kt-files-lost', activeView()).innerText.startsWith('Could not "
                       "reconnect') ? $('.kt-files-lost', activeView()).innerText : null",
                       20000);
  EXPECT_EQ(outcome, "listed")
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText + ' | ' + $('#kt-status').textContent;");
  shot("files-reconnected-after-restart");
  // The new connection stays: the next reload lists what came since.
  testing::write_file(remote / ("dir-" + tag) / "two", "2");
  run("button(activeView().querySelectorAll('.kt-pane')[1], 'Reload').click(); return null;");
  EXPECT_TRUE(holds("activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"two\"]') && "
                    "!visible($('.kt-files-lost', activeView()))",
                    20000))
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText + ' | ' + $('#kt-status').textContent;");

  // The terminal dials again by itself and its shell answers.
  run("document.querySelectorAll('.kt-tab')[1].click(); return null;");
  ASSERT_TRUE(holds("window.__KT_APP__.activeTerminal() && window.__KT_APP__.activeTerminal().connectionStatus === "
                    "'connected'",
                    30000))
      << run("return " + term_banner + ";");
  EXPECT_TRUE(type_and_expect("echo back-$((6*7))\r", "back-42"));
  // A second Files tab of the terminal works beside the first, and the first still lists.
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
  EXPECT_TRUE(holds("(() => { const p = activeView().querySelectorAll('.kt-pane')[1]; return p && $('.kt-file-row', p) "
                    "&& !visible($('.kt-files-lost', activeView())); })()",
                    20000))
      << run("return $('#kt-status').textContent;");
  run("document.querySelectorAll('.kt-tab')[2].click(); return null;");
  testing::write_file(remote / ("dir-" + tag) / "three", "3");
  run("button(activeView().querySelectorAll('.kt-pane')[1], 'Reload').click(); return null;");
  EXPECT_TRUE(holds("activeView().querySelectorAll('.kt-pane')[1].querySelector('[data-name=\"three\"]') && "
                    "!visible($('.kt-files-lost', activeView()))",
                    20000))
      << run("return activeView().querySelectorAll('.kt-pane')[1].innerText + ' | ' + $('#kt-status').textContent;");
}

TEST_F(DailyUse, AWrongVaultPasswordAndAServiceThatIsGoneAreSaidInWords) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  section("vault");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Lock now'))"));
  run("button($('.kt-home-body'), 'Lock now').click(); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body form'), 'Unlock'))"));
  // The screen reloads (its nav entry again, as the lock's own event does) while the key is
  // derived: the answer still reaches the form on screen.
  run("const f = $('.kt-home-body form'); fill(f, 'Vault password', 'not-the-password-1'); "
      "button(f, 'Unlock').click(); document.querySelector(\".kt-nav [data-section='vault']\").click(); "
      "return null;");
  auto said = until("$('.kt-home-body .kt-error') && $('.kt-home-body .kt-error').textContent");
  ASSERT_TRUE(said.is_string());
  EXPECT_NE(said.get<std::string>().find("That password does not open the vault."), std::string::npos) << said;
  expect_no_raw_text("the refused vault password");
  shot("wrong-vault-password");
  run("const f = $('.kt-home-body form'); fill(f, 'Vault password', 'Correct-Horse-Battery-9'); "
      "button(f, 'Unlock').click(); return null;");
  ASSERT_TRUE(holds("$('.kt-home-body').textContent.includes('The vault is unlocked.')"));

  // The service stops answering: each screen that asks it says so in words.
  backend_.stop();
  for (const std::string s : {"sync", "cloud", "account"}) {
    section(s);
    if (s == "cloud") {
      EXPECT_TRUE(holds("Array.from(document.querySelectorAll('.kt-home-body .kt-error')).some((e) => e.textContent)", 40000))
          << run("return $('.kt-home-body').innerText;");
    }
    if (s == "sync") {
      ASSERT_TRUE(holds("visible($('[data-sync=pull]'))"));
      run("$('[data-sync=pull]').click(); return null;");
      EXPECT_TRUE(holds("$('#kt-status').textContent.includes('could not be reached') || "
                        "$('#kt-status').textContent.includes('did not answer')",
                        40000))
          << run("return $('#kt-status').textContent;");
    }
    expect_no_raw_text("the " + s + " screen with the service gone");
    shot("service-gone-" + s);
  }
}

TEST_F(DailyUse, TheHostListIsItsGroupTreeSearchedInPlaceAndReadableAt720Px) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  for (const auto& [id, label, parent] : {std::tuple{"g-prod", "Prod", ""}, std::tuple{"g-web", "Web", "g-prod"}}) {
    json g = {{"id", id}, {"label", label}, {"createdAt", 1}, {"updatedAt", 1}};
    if (*parent) g["parentId"] = parent;
    ASSERT_TRUE(invoke("groups_create", {{"group", g}}).contains("ok"));
  }
  for (const auto& [id, label, group] :
       {std::tuple{"h-a", "alpha-frontend", "g-web"}, std::tuple{"h-b", "beta-db", "g-prod"}, std::tuple{"h-c", "gamma", ""}}) {
    json h = {{"id", id},     {"label", label}, {"address", "127.0.0.1"}, {"port", 22},
              {"createdAt", 1}, {"updatedAt", 1}, {"sshConfig", {{"port", 22}, {"username", "me"}}}};
    if (*group) h["groupId"] = group;
    ASSERT_TRUE(invoke("hosts_create", {{"host", h}}).contains("ok"));
  }
  // The saves' pushes have been answered and the list's reload after them has run, so no
  // redraw of that reload falls into the search below.
  for (int i = 0; i < 200 && cloud_.records("u-100", "hosts").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cloud_.records("u-100", "hosts").size(), 3u);
  section("hosts");
  run("button($('.kt-home-body'), 'Reload').click(); return null;");
  ASSERT_TRUE(holds("$('[data-host-id=h-c]') && !$('.kt-home-body .kt-unsynced')"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The tree: Prod with its own host first, then inside it Web with its host; ungrouped last.
  auto tree = until_value(R"((() => Array.from(document.querySelectorAll('.kt-home-body .kt-group, .kt-home-body .kt-row[data-host-id]'))
      .map((e) => e.dataset.hostId ? `${e.style.getPropertyValue('--depth')}:${$('strong', e).textContent}`
                                    : `${e.dataset.depth}:[${e.firstChild.textContent}]`).join(' '))())",
                          "0:[Prod] 1:beta-db 1:[Web] 2:alpha-frontend 0:gamma");
  EXPECT_EQ(tree, "0:[Prod] 1:beta-db 1:[Web] 2:alpha-frontend 0:gamma");
  shot("hosts-tree");
  // A search hides what does not match and keeps the groups above a match, on the same rows.
  run(R"JS(
    window.__ktRow = $('[data-host-id=h-a]');
    const s = $('.kt-search');
    s.value = "front";
    s.dispatchEvent(new Event("input"));
    return null;
  )JS");
  auto shown = until_value(R"((() => Array.from(document.querySelectorAll('.kt-home-body .kt-group, .kt-home-body .kt-row[data-host-id]'))
      .filter((e) => visible(e)).map((e) => e.dataset.hostId || e.dataset.groupId).join(' '))())",
                           "g-prod g-web h-a");
  EXPECT_EQ(shown, "g-prod g-web h-a");
  EXPECT_EQ(run("return window.__ktRow === $('[data-host-id=h-a]') && window.__ktRow.isConnected;"), true)
      << "the search drew the list anew";
  run("const s = $('.kt-search'); s.value = 'nothing-like-it'; s.dispatchEvent(new Event('input')); return null;");
  EXPECT_TRUE(holds("$('.kt-home-body').innerText.includes('No host matches the search.')"));
  run("const s = $('.kt-search'); s.value = ''; s.dispatchEvent(new Event('input')); return null;");
  // At 720 px with the editor open, the host names stay readable.
  session_->set_window_size(720, 600);
  ASSERT_TRUE(holds("window.innerWidth <= 720"));
  run("button($('[data-host-id=h-a]'), 'Edit').click(); return null;");
  ASSERT_TRUE(holds("visible($('.kt-editor form'))"));
  auto names = until(R"((() => { const n = Array.from(document.querySelectorAll('.kt-home-body .kt-row[data-host-id] strong')).filter(visible);
      return n.length === 3 && n.every((e) => e.getBoundingClientRect().width >= Math.min(e.scrollWidth, 60)) && 'readable'; })())");
  EXPECT_EQ(names, "readable") << run("return Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).map((e) => "
                                      "e.getBoundingClientRect().width + '/' + e.scrollWidth).join(' ');");
  shot("hosts-720px-editor");
}

TEST_F(DailyUse, ALongHostListDrawsTheRowsInViewAndReachesEveryHostByScrollKeysAndFolds) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // 150 hosts in Fleet, five in Edge inside it, one ungrouped: far more than a window shows.
  // Made in the page, awaited by polling (on a loaded machine it outlasts one script's limit).
  run(R"JS(
    const host = (id, label, groupId) => ({ id, label, address: "127.0.0.1", port: 22, groupId, createdAt: 1, updatedAt: 1,
      sshConfig: { port: 22, username: "me" } });
    window.__ktMade = (async () => {
      await window.__KT__.invoke("groups_create", { group: { id: "g-fleet", label: "Fleet", createdAt: 1, updatedAt: 1 } });
      await window.__KT__.invoke("groups_create",
        { group: { id: "g-edge", label: "Edge", parentId: "g-fleet", createdAt: 1, updatedAt: 1 } });
      const hosts = [host("h-last", "zz-last", null)];
      for (let i = 0; i < 5; i++) hosts.push(host(`h-e${i}`, `edge-${i}`, "g-edge"));
      for (let i = 0; i < 150; i++) hosts.push(host(`h-f${i}`, `fleet-${String(i).padStart(3, "0")}`, "g-fleet"));
      for (let i = 0; i < hosts.length; i += 25)
        await Promise.all(hosts.slice(i, i + 25).map((h) => window.__KT__.invoke("hosts_create", { host: h })));
      return "ok";
    })().then((v) => (window.__ktMade = v), (e) => (window.__ktMade = String(e)));
    return null;
  )JS");
  json made;
  for (int i = 0; i < 6 && !made.is_string(); ++i) made = until("typeof window.__ktMade === 'string' && window.__ktMade", 20000);
  ASSERT_EQ(made, "ok");
  section("hosts");
  run("button($('.kt-home-body'), 'Reload').click(); return null;");
  ASSERT_TRUE(holds("window.__KT_APP__.hosts.shownHosts === 156"));
  // The page holds the rows in view and a few more, not one per host.
  const std::string drawn = "document.querySelectorAll('.kt-home-body .kt-row[data-host-id]').length";
  EXPECT_TRUE(holds(drawn + " > 5 && " + drawn + " < 80")) << run("return " + drawn + ";");
  const std::string in_view = R"((label) => { const r = hostRowDrawn(label); if (!r) return false;
      const b = r.getBoundingClientRect(), l = $('.kt-home-body .kt-list').getBoundingClientRect();
      return b.top >= l.top - 1 && b.bottom <= l.bottom + 1; })";
  const std::string helpers = "const hostRowDrawn = (label) => Array.from(document.querySelectorAll("
                              "'.kt-home-body .kt-row[data-host-id]')).find((r) => $('strong', r).textContent === label); "
                              "const inView = " + in_view + ";";
  auto check = [&](const std::string& expr, int ms = 15000) { return holds("(() => { " + helpers + " return " + expr + "; })()", ms); };
  EXPECT_TRUE(check("inView('fleet-000') && !hostRowDrawn('zz-last')"));
  // Scrolled to the end, the last host is drawn at the bottom: the space left for the rows not
  // drawn is what they would take.
  run("const l = $('.kt-home-body .kt-list'); l.scrollTop = l.scrollHeight; return null;");
  EXPECT_TRUE(check("inView('zz-last') && inView('edge-0') && !hostRowDrawn('fleet-000')"))
      << run("return Array.from(document.querySelectorAll('.kt-home-body .kt-row strong')).map((e) => e.textContent).join(' ');");
  EXPECT_TRUE(check("Math.abs(hostRowDrawn('zz-last').getBoundingClientRect().bottom - "
                    "$('.kt-home-body .kt-list').getBoundingClientRect().bottom) < 12"))
      << run("return [$('.kt-home-body .kt-list').scrollHeight, $('.kt-home-body .kt-list').scrollTop,"
             " hostRow('zz-last').getBoundingClientRect().bottom, $('.kt-home-body .kt-list').getBoundingClientRect().bottom];");
  shot("long-list-end");
  // The arrows walk past the drawn rows: each key brings the next host into view and focus.
  run("const l = $('.kt-home-body .kt-list'); l.scrollTop = 0; const s = $('.kt-search'); s.focus(); "
      "s.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true })); return null;");
  ASSERT_TRUE(holds("document.activeElement.dataset.hostId === 'h-f0'"));
  run(R"JS(
    for (let i = 0; i < 80; i++)
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    return null;
  )JS");
  EXPECT_TRUE(check("document.activeElement.dataset.hostId === 'h-f80' && inView('fleet-080')"))
      << run("return document.activeElement.outerHTML.slice(0, 120);");
  // The helper the other flows use reaches a host far down.
  EXPECT_EQ(run("const r = hostRow('fleet-120'); return !!r && $('strong', r).textContent;"), "fleet-120");
  EXPECT_TRUE(check("inView('fleet-120')"));
  // A reload (each sync brings one) draws the rows anew where the list was scrolled.
  EXPECT_EQ(session_->execute_async(std::string(kHelpers) + helpers + R"JS(
    const done = arguments[arguments.length - 1];
    const before = hostRowDrawn("fleet-120");
    window.__KT_APP__.hosts.load().then(() => done(hostRowDrawn("fleet-120") !== before && inView("fleet-120")));
  )JS"), true);
  // Folding Fleet leaves its heading and the ungrouped host; a search still looks inside it.
  run("$('.kt-home-body .kt-list').scrollTop = 0; return null;");
  ASSERT_TRUE(holds("$('.kt-home-body .kt-group[data-group-id=g-fleet] .kt-fold')"));
  run("$('.kt-home-body .kt-group[data-group-id=g-fleet] .kt-fold').click(); return null;");
  EXPECT_TRUE(check("window.__KT_APP__.hosts.shownHosts === 1 && inView('zz-last') && "
                    "$('.kt-group[data-group-id=g-fleet] .kt-fold').getAttribute('aria-expanded') === 'false' && "
                    "!$('.kt-group[data-group-id=g-edge]')"));
  shot("long-list-folded");
  run("const s = $('.kt-search'); s.value = 'edge-3'; s.dispatchEvent(new Event('input')); return null;");
  EXPECT_TRUE(check("window.__KT_APP__.hosts.shownHosts === 1 && inView('edge-3')"));
  // The row drawn for it may be one that showed another host a moment ago: its buttons act on
  // the host it shows now.
  run("button(hostRow('edge-3'), 'Edit').click(); return null;");
  EXPECT_TRUE(holds("!$('.kt-editor').hidden && $('.kt-editor form input').value === 'edge-3'"))
      << run("return $('.kt-editor').innerText;");
  run("button($('.kt-editor form'), 'Cancel').click(); return null;");
  run("const s = $('.kt-search'); s.value = ''; s.dispatchEvent(new Event('input')); "
      "$('.kt-home-body .kt-group[data-group-id=g-fleet] .kt-fold').click(); return null;");
  EXPECT_TRUE(check("window.__KT_APP__.hosts.shownHosts === 156 && inView('fleet-000')"));
}

}  // namespace
}  // namespace kt::e2e

namespace kt::e2e {
namespace {

// The account's cloud VMs as the agent's tools see them once the interface has listed them: rows
// after the saved hosts, read-only to the host edits, and a stopped VM refused in words.
class AgentCloudVms : public Flows {
 protected:
  standin::CloudVmRoutes vms_{backend_, routes_};
};

TEST_F(AgentCloudVms, TheToolsSeeTheListedVmsAndRefuseAStoppedOne) {
  vms_.set_vms("u-100", {{{"vm_name", "vm-7"}, {"display_name", "Build box"}, {"status", "running"},
                          {"public_ip", "203.0.113.7"}},
                         {{"vm_name", "vm-8"}, {"status", "stopped"}}});
  vms_.set_max_instances("u-100", 3);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("cloud");
  ASSERT_TRUE(holds("document.querySelectorAll('.kt-cloud-vms [data-vm-name]').length === 2"));
  ASSERT_EQ(invoke("settings_set", {{"key", "opencode:auto-approve-input"}, {"value", "true"}}), json({{"ok", nullptr}}));
  auto info = until(R"(
    (() => { window.__KT__.invoke("mcp_server_info", {}).then((v) => (window.__mcpInfo = v));
      return window.__mcpInfo && window.__mcpInfo.running ? window.__mcpInfo : null; })()
  )",
                    20000);
  ASSERT_TRUE(info.is_object()) << "the MCP server did not come up";
  const std::string url = info["url"];
  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));

  auto r = mcp_agent_calls(port, info["token"],
                           {{"list_hosts"},
                            {"open_terminal_tab", {{"host_id", "cloud-vm-vm-8"}}},
                            {"update_host", {{"host_id", "cloud-vm-vm-7"}, {"label", "x"}}},
                            {"create_tmux_session", {{"name", "work"}, {"host_id", "cloud-vm-vm-8"}, {"attach", true}}},
                            {"list_tmux_sessions"},
                            {"list_terminals"}});
  EXPECT_EQ(r[0]["ok"], json::parse(R"({"hosts":[
    {"id":"cloud-vm-vm-7","label":"Build box","address":"203.0.113.7","port":22,"kind":"kestrune-vm","tags":[],
     "startup_commands":[],"vm_status":"running"},
    {"id":"cloud-vm-vm-8","label":"vm-8","address":"","port":22,"kind":"kestrune-vm","tags":[],
     "startup_commands":[],"vm_status":"stopped"}]})"));
  EXPECT_EQ(r[1]["err"]["message"],
            "MCP error -32603: Kestrune VM \"vm-8\" is stopped — it must be running before a tab can be opened; ask the "
            "user to start it from the sidebar or kestrune.example");
  EXPECT_EQ(r[2]["err"]["message"], "MCP error -32603: no saved host with id \"cloud-vm-vm-7\"");
  // The record is made whatever the VM's state; only its attach waits for the VM.
  EXPECT_EQ(r[3]["ok"]["created"], true) << r[3];
  EXPECT_EQ(r[3]["ok"]["attach_skipped"],
            "Kestrune VM \"vm-8\" is stopped — it must be running before the session can attach; ask the user to "
            "start it");
  EXPECT_FALSE(r[3]["ok"].contains("session_id"));
  ASSERT_EQ(r[4]["ok"]["tmux_sessions"].size(), 1u) << r[4];
  EXPECT_EQ(r[4]["ok"]["tmux_sessions"][0]["host_label"], "vm-8");
  EXPECT_EQ(r[4]["ok"]["tmux_sessions"][0]["host_kind"], "kestrune-vm");
  EXPECT_EQ(invoke("hosts_get_all")["ok"], json::array()) << "nothing saved as a host";
  EXPECT_EQ(r[5]["ok"], json::parse(R"({"terminals":[]})")) << "no tab was opened";
}

// After an expiry that kept a host the service had refused: the Sync screen counts it, "Sync
// now" while signed out names the sign-in, and a restart still says the session expired. Signed
// in and unlocked again, the kept host goes out and the pull follows at once while the list says
// the account's hosts are being fetched; a pull that fails is said on Hosts and on Sync in words
// until one goes through, and so is the error badge of a press that failed.
TEST_F(DailyRestart, AfterAnExpiryTheKeptHostGoesOutAndTheAccountsHostsAreFetchedAtOnce) {
  const std::string labels =
      "Array.from(document.querySelectorAll('.kt-home-body .kt-row[data-host-id] strong')).map((e) => e.textContent)";
  const std::string badge = "$(\".kt-nav [data-section='sync'] .kt-badge\")";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  cloud_.put_record("u-100", "hosts", testing::laptop_host());
  section("sync");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Pull now'))"));
  run("button($('.kt-home-body'), 'Pull now').click(); return null;");
  section("hosts");
  ASSERT_TRUE(holds(labels + ".includes('From laptop')")) << run("return " + labels + ";");
  cloud_.set_refuse_writes(true);
  run(kSaveNewHost, {"Kept", "10.0.0.7", "22", "ci"});
  ASSERT_TRUE(holds(labels + ".includes('Kept')"));
  section("sync");
  ASSERT_TRUE(holds("$('[data-sync=pending]') && $('[data-sync=pending]').textContent === '1'"))
      << run("return $('.kt-home-body').innerText;");

  // The service ends the session; the account screen's request meets it.
  ASSERT_NO_FATAL_FAILURE(end_session_at_service());
  section("sync");
  EXPECT_TRUE(holds("seenBox($('[data-sync=pending]')) && $('[data-sync=pending]').textContent === '1'"))
      << "the kept change is not counted: " << run("return $('.kt-home-body').innerText;");
  run("button($('.kt-home-body'), 'Sync now').click(); return null;");
  EXPECT_TRUE(
      holds("seenBox($('[data-sync=error]')) && $('[data-sync=error]').textContent === "
            "'You are signed out. Sign in to sync.'"))
      << run("return $('.kt-home-body').innerText;");
  shot("expired-sync");

  // A restart still says why nobody is signed in.
  ASSERT_NO_FATAL_FAILURE(restart());
  section("hosts");
  auto note = until("seenBox($('[data-gate=signed-out] [data-gate-note]')) && $('[data-gate-note]').textContent");
  EXPECT_EQ(note,
            "Your session has expired. Sign in again to continue: your hosts come back from the cloud, and the "
            "changes this device had not yet synced are kept here and sent then.")
      << run("return $('.kt-home-body').innerText;");

  // Back in: once the kept host has reached the cloud, the service answers pulls with a reply
  // that cannot be read; each request is slow enough to see the list wait.
  cloud_.set_refuse_writes(false);
  cloud_.set_delay(std::chrono::milliseconds(1500));
  cloud_.set_pull_decorator([](const std::string&, json& pull) {
    const auto& hosts = pull["hosts"];
    if (hosts.is_array() && std::ranges::any_of(hosts, [](const json& h) { return h.value("label", "") == "Kept"; }))
      pull["hosts"] = "unreadable";
  });
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(unlock_from_host_list());
  EXPECT_TRUE(holds(labels + ".includes('Kept') && seenBox($('[data-hosts-cloud]')) && "
                             "$('[data-hosts-cloud]').textContent === 'Your hosts are being fetched from the cloud…'"))
      << run("return $('.kt-home-body').innerText;");
  shot("hosts-being-fetched");
  auto failed = until("seenBox($('[data-hosts-cloud].kt-error')) && $('[data-hosts-cloud]').textContent", 20000);
  EXPECT_EQ(failed,
            "Your hosts could not be fetched from the cloud. The service sent a reply this app could not read. "
            "Try again later. They are fetched again at the next sync.")
      << run("return $('.kt-home-body').innerText;");
  // The kept host went out first: the cloud holds it.
  bool kept_sent = false;
  for (const auto& r : cloud_.records("u-100", "hosts")) kept_sent = kept_sent || r.value("label", "") == "Kept";
  EXPECT_TRUE(kept_sent);
  section("sync");
  EXPECT_TRUE(
      holds("seenBox($('[data-sync=pull-error]')) && $('[data-sync=pull-error]').textContent === "
            "'The last pull did not go through, so changes from other devices have not arrived. The service "
            "sent a reply this app could not read. Try again later.'"))
      << run("return $('.kt-home-body').innerText;");
  // A press that fails marks the section; the mark goes once a pull has gone through.
  run("button($('.kt-home-body'), 'Sync now').click(); return null;");
  ASSERT_TRUE(holds("$('[data-sync=now]').disabled", 5000));
  ASSERT_TRUE(holds("!$('[data-sync=now]').disabled && seenBox($('[data-sync=error]')) && seenBox(" + badge + ") && " +
                        badge + ".textContent === 'error'",
                    30000))
      << run("return $('.kt-home-body').innerText + ' | ' + $('.kt-nav').innerText;");
  shot("sync-pull-failed");
  cloud_.set_pull_decorator({});
  cloud_.set_delay(std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  run("button($('.kt-home-body'), 'Pull now').click(); return null;");
  EXPECT_TRUE(
      holds("$('[data-sync=last-pull]').textContent === 'just now' && !$('[data-sync=pull-error]') && "
            "!seenBox(" +
            badge + ")"))
      << run("return $('.kt-home-body').innerText + ' | ' + " + badge + ".textContent;");
  section("hosts");
  EXPECT_TRUE(holds(labels + ".includes('Kept') && " + labels +
                    ".includes('From laptop') && !seenBox($('[data-hosts-cloud]'))"))
      << run("return $('.kt-home-body').innerText;");
  shot("hosts-back");
}

// The first sync after a sign-in that ends before its pull (the service's reply to the vault's
// generation check cannot be read): the host list and the Sync screen both say that nothing
// came from the cloud, in words.
TEST_F(DailyUse, AFirstSyncThatEndsBeforeItsPullIsSaidOnHostsAndSync) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  section("account");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Sign out'))"));
  run("button($('.kt-home-body'), 'Sign out').click(); return null;");
  ASSERT_TRUE(holds("visible($('[data-provider=google]'))"));
  cloud_.set_pull_decorator([](const std::string&, json& pull) { pull["hosts"] = "unreadable"; });
  std::error_code ec;
  fs::remove(opened_, ec);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(unlock_from_host_list());
  auto hosts = until("seenBox($('[data-hosts-cloud].kt-error')) && $('[data-hosts-cloud]').textContent", 20000);
  EXPECT_EQ(hosts, "Your hosts could not be fetched from the cloud. The service sent a reply this app could not read. "
                   "Try again later. They are fetched again at the next sync.")
      << run("return $('.kt-home-body').innerText;");
  section("sync");
  EXPECT_TRUE(holds("seenBox($('[data-sync=pull-error]')) && $('[data-sync=pull-error]').textContent === "
                    "'The last pull did not go through, so changes from other devices have not arrived. The service "
                    "sent a reply this app could not read. Try again later.'"))
      << run("return $('.kt-home-body').innerText;");
  shot("first-sync-failed");
}

// Texts that go with their cause: the new vault password's length error while a long enough
// one is typed, and the two passwords' mismatch once they agree; the Files path box after a
// folder that cannot be listed names the folder the list still shows.
TEST_F(DailyUse, AFormsErrorGoesWithItsCauseAndThePathBoxNamesTheListedFolder) {
  ASSERT_NO_FATAL_FAILURE(terminal_with_files("paths"));
  const std::string local = "activeView().querySelectorAll('.kt-pane')[0]";
  ASSERT_TRUE(holds(
      "document.querySelectorAll('.kt-tab').length === 3 && " + local + " && $('.kt-file-row', " + local + ")", 20000))
      << run("return $('#kt-status').textContent;");
  const json listed = run("return $('.kt-path', " + local + ").value;");
  ASSERT_TRUE(listed.is_string() && !listed.get<std::string>().empty());
  run(R"JS(
    const box = $('.kt-path', activeView().querySelectorAll('.kt-pane')[0]);
    box.value = "/no/such/folder/here";
    box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return null;
  )JS");
  EXPECT_TRUE(holds("$('#kt-status').textContent.includes('Listing /no/such/folder/here')"))
      << run("return $('#kt-status').textContent;");
  EXPECT_TRUE(holds("seenBox($('.kt-path', " + local + ")) && $('.kt-path', " + local + ").value === " + listed.dump()))
      << run("return $('.kt-path', " + local + ").value;");

  run("document.querySelectorAll('.kt-tab')[0].click(); return null;");
  section("vault");
  ASSERT_TRUE(holds("visible($('.kt-home-body form input[autocomplete=new-password]'))"));
  const std::string err = "$('.kt-home-body form .kt-error')";
  struct Case {
    std::string password, repeated, shown, typed_field, typed;
  };
  for (const Case& c : {Case{"short", "short", "Creating the vault: The password must be at least 12 characters long.",
                             "Vault password", "Correct-Horse-Battery-9"},
                        Case{"Correct-Horse-Battery-9", "other", "The two passwords differ.", "Repeat the password",
                             "Correct-Horse-Battery-9"}}) {
    submit_new_vault(c.password, c.repeated);
    EXPECT_TRUE(holds("seenBox(" + err + ") && " + err + ".textContent === " + json(c.shown).dump()))
        << run("return " + err + ".textContent;");
    run("fill($('.kt-home-body form'), arguments[0], arguments[1]); return null;", {c.typed_field, c.typed});
    EXPECT_TRUE(holds(err + ".textContent === '' && !seenBox(" + err + ")", 3000))
        << c.shown << " stays: " << run("return " + err + ".textContent;");
  }
}

}  // namespace
}  // namespace kt::e2e
