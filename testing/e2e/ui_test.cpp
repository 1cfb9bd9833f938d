// The interface in the real window: the frame's tabs and shortcuts, every screen rendering with
// the backend's own error texts, and a local shell tab. Screenshots of each screen are saved
// under the test output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"

namespace kt::e2e {
namespace {

struct Ui : AppWindow {
  // A local shell is account work: signs in with a session on the canonical origin, opens a
  // local shell tab and waits until it either shows output ("output") or says why it cannot
  // ("banner:<text>"); any other outcome comes back in words.
  std::string open_local_shell(const std::string& session_id);
};

std::string Ui::open_local_shell(const std::string& session_id) {
  auto signed_in = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: arguments[0] })
      .then(() => window.__KT__.invoke("auth_is_authenticated", {}))
      .then((v) => done(v), (e) => done(String(e)));
  )JS",
                                           nlohmann::json::array({session_id}));
  if (signed_in != true) return "not signed in: " + signed_in.dump();
  key("T", true, true);
  auto state = wait_for(R"(
    (() => { const t = window.__KT_APP__.activeTerminal(); const b = document.querySelector('.kt-term:not([hidden]) .kt-term-banner');
      if (b && !b.hidden && b.textContent) return 'banner:' + b.textContent;
      return t && t.bufferText().trim() ? 'output' : null; })()
  )",
                        20000);
  if (!state.is_string()) return "the local shell tab showed neither output nor an error";
  return state.get<std::string>();
}

TEST_F(Ui, TabsOpenSwitchAndCloseFromTheKeyboard) {
  // Terminals are account work: sign in first, and let the page see it.
  auto signed_in = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: "e2e-tabs" }).then(() => done(true), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(signed_in, true) << signed_in;
  session_->execute("document.querySelector(`.kt-nav [data-section='hosts']`).click(); return null;");
  ASSERT_EQ(wait_for("document.querySelector('.kt-newtab').title === 'New local shell (Ctrl+Shift+T)'"), true);
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.kt-tab').length;"), 1);
  EXPECT_EQ(key("T", true, true), 2);
  EXPECT_EQ(key("T", true, true), 3);
  auto active = [&] {
    return session_->execute("return document.querySelector('.kt-tab.active').dataset.tabId;").get<std::string>();
  };
  auto third = active();
  key("Tab", true, false);  // wraps to the home tab
  EXPECT_EQ(active(), "home");
  key("Tab", true, true);
  EXPECT_EQ(active(), third);
  key("2", true, false);
  auto second = active();
  EXPECT_NE(second, third);
  EXPECT_EQ(key("W", true, true), 2);  // closing hands over to the right neighbour
  EXPECT_EQ(active(), third);
  EXPECT_EQ(key("W", true, true), 1);
  EXPECT_EQ(active(), "home");
  EXPECT_EQ(key("W", true, true), 1);  // the home tab stays
}

TEST_F(Ui, EveryScreenRendersAndShowsBackendErrorsInWords) {
  for (const std::string s : {"hosts", "vault", "account", "sync", "settings"}) {
    session_->execute("document.querySelector(`.kt-nav [data-section='${arguments[0]}']`).click(); return null;", {s});
    auto shown = wait_for(
        "document.querySelector('.kt-home-body').textContent.length > 0 && "
        "document.querySelector('.kt-home-body').textContent");
    ASSERT_TRUE(shown.is_string()) << s;
    shot(s);
  }
  // Whatever the backend cannot do yet is said in its own words, never as "[object Object]".
  auto log = session_->execute(R"JS(
    return Array.from(document.querySelectorAll('.kt-status-list li, .kt-error')).map((e) => e.textContent).join('\n');
  )JS");
  EXPECT_EQ(log.get<std::string>().find("[object"), std::string::npos) << log;

  // The page's own errors and warnings reach the application log.
  session_->execute("console.error('page problem', { code: 42 }); console.warn('page warning'); return null;");
  std::string seen;
  for (int waited = 0; waited < 10000 && seen.find("page warning") == std::string::npos; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::stringstream ss;
    for (auto& e : std::filesystem::recursive_directory_iterator(session_->home()))
      if (e.is_regular_file() && e.path().string().find("/logs/") != std::string::npos)
        ss << std::ifstream(e.path()).rdbuf();
    seen = ss.str();
  }
  EXPECT_NE(seen.find(R"([Frontend] page problem {"code":42})"), std::string::npos) << seen.substr(0, 4000);
  EXPECT_NE(seen.find("[Frontend] page warning"), std::string::npos);
}

TEST_F(Ui, LocalShellTabEchoes) {
  const std::string s = open_local_shell("e2e-local-shell");
  shot("local-shell");
  ASSERT_EQ(s, "output") << s;
  session_->execute(R"JS(
    window.__KT__.invoke("pty_write", { sessionId: window.__KT_APP__.activeTerminal().sessionId,
      data: Array.from(new TextEncoder().encode("echo hel''lo\r")) });
    return null;
  )JS");
  // Typed before the prompt, the output lands on the prompt's line.
  auto echoed = wait_for("/(^|[$#] )hello$/m.test(window.__KT_APP__.activeTerminal().bufferText())", 15000);
  EXPECT_EQ(echoed, true);
  shot("local-shell-echo");
}

TEST_F(Ui, LocalShellOutputArrivesWholeAndInOrder) {
  // Many batches of output with multi-byte characters (two, three and four bytes, the line
  // separator among them) reach the terminal whole and in order.
  const std::string s = open_local_shell("e2e-local-shell-order");
  ASSERT_EQ(s, "output") << s;
  auto lines = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const t = window.__KT_APP__.activeTerminal();
    const tail = " \u00e9\u20ac\ud83d\ude00\u2028|";
    const from = t.recentOutput().length;
    window.__KT__.invoke("pty_write", { sessionId: t.sessionId,
      data: Array.from(new TextEncoder().encode("seq 1 15000 | sed 's/$/" + tail + "/'; echo e2e-''done\r")) });
    const t0 = Date.now();
    (function poll() {
      const out = t.recentOutput().slice(from);
      if (!out.includes("e2e-done\r\n") && Date.now() - t0 < 30000) return setTimeout(poll, 50);
      // The first line follows the shell's own sequences (or its prompt) on the line it starts.
      const got = out.split("\r\n").map((l) => (l.match(/([0-9]+ \u00e9[^]*)$/) || [])[1]).filter(Boolean);
      let bad = -1;
      for (let i = 0; i < got.length && bad < 0; i++) if (got[i] !== (i + 1) + tail) bad = i;
      done({ count: got.length, bad, sample: bad >= 0 ? got[bad] : "" });
    })();
  )JS");
  EXPECT_EQ(lines, (nlohmann::json{{"count", 15000}, {"bad", -1}, {"sample", ""}})) << lines.dump();
  // And the terminal drew them in that order: its buffer ends with the last lines, none missing.
  auto drawn = wait_for(R"(
    (() => { const text = window.__KT_APP__.activeTerminal().bufferText();
      if (!/^e2e-done$/m.test(text)) return null;
      const n = text.split("\n").map((l) => /^([0-9]+) \u00e9\u20ac\ud83d\ude00/.exec(l)).filter(Boolean).map((m) => +m[1]);
      return { last: n[n.length - 1], inOrder: n.length > 1000 && n.every((v, i) => i === 0 || v === n[i - 1] + 1) }; })()
  )",
                        30000);
  EXPECT_EQ(drawn, (nlohmann::json{{"last", 15000}, {"inOrder", true}})) << drawn.dump();
}

}  // namespace
}  // namespace kt::e2e
