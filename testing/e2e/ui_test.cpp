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

using Ui = AppWindow;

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
  // A local shell is account work: sign in first with a session on the canonical origin.
  auto signed_in = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: "e2e-local-shell" })
      .then(() => window.__KT__.invoke("auth_is_authenticated", {}))
      .then((v) => done(v), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(signed_in, true) << signed_in;
  key("T", true, true);
  // Either the shell starts (output arrives) or the tab says why it cannot.
  auto state = wait_for(R"(
    (() => { const t = window.__KT_APP__.activeTerminal(); const b = document.querySelector('.kt-term:not([hidden]) .kt-term-banner');
      if (b && !b.hidden && b.textContent) return 'banner:' + b.textContent;
      return t && t.bufferText().trim() ? 'output' : null; })()
  )",
                        20000);
  shot("local-shell");
  ASSERT_TRUE(state.is_string()) << "the local shell tab showed neither output nor an error";
  auto s = state.get<std::string>();
  if (s.find("is not available in this build") != std::string::npos) GTEST_SKIP() << s;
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

}  // namespace
}  // namespace kt::e2e
