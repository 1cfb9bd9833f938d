// The real kestrune-app under Xvfb, driven through WebKitWebDriver: the window shows the UI,
// commands and events make the round trip through window.__KT__, and a second launch hands
// its deep link to the running instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "frames.hpp"

namespace kt::e2e {
namespace {

using E2E = AppWindow;

TEST_F(E2E, WindowOpensAndShowsTheUi) {
  EXPECT_EQ(session_->title(), "KesTerminal");
  auto shown = session_->execute(R"JS(
    return { root: document.getElementById("root").childElementCount,
             status: document.getElementById("kt-status").textContent,
             origin: location.origin, href: location.href };
  )JS");
  EXPECT_GT(shown["root"].get<int>(), 0);
  EXPECT_EQ(shown["status"], "Ready");
  EXPECT_EQ(shown["href"], "app://localhost/index.html");
  // The global shortcut of the settings is registered once the first screen is there.
  EXPECT_EQ(wait_for("document.documentElement.dataset.ktReady === '1'"), true);
  std::string logged;
  for (int i = 0; i < 100 && logged.find("Global shortcut updated") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::stringstream ss;
    ss << std::ifstream(session_->home() / ".local/share/kestrune-app/logs/app.log").rdbuf();
    logged = ss.str();
  }
  EXPECT_NE(logged.find("[INFO] terminal - [Settings] Global shortcut updated shortcut:Ctrl+Shift+Space"), std::string::npos);
  // Its key grabs hold the window's thread: they wait until the window is seen.
  const auto seen = logged.find("[INFO] terminal - [Shell] first screen shown");
  EXPECT_NE(seen, std::string::npos);
  EXPECT_LT(seen, logged.find("[Settings] update_global_shortcut shortcut:"));
  // The start-up reads the sync state once (the vault's state found has it read).
  std::size_t sync_reads = 0;
  for (auto at = logged.find("[Sync] sync_get_state\n"); at != std::string::npos;
       at = logged.find("[Sync] sync_get_state\n", at + 1))
    ++sync_reads;
  EXPECT_EQ(sync_reads, 1u);
  // The status log's list, drawn once the first screen is seen, holds what came before.
  EXPECT_EQ(session_->execute(R"JS(
    return Array.from(document.querySelectorAll(".kt-status-list li")).some((li) => li.textContent.endsWith("  Ready"));
  )JS"),
            true);
  // The first snapshot can fail while the view is still compositing its first frame.
  std::string png;
  for (int attempt = 0; attempt < 5 && png.empty(); ++attempt) {
    try {
      png = session_->screenshot();
    } catch (const std::exception& e) {
      std::cerr << "screenshot attempt " << attempt << ": " << e.what() << "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(output_dir() / "main-window.png", std::ios::binary) << png;
}

// What a person sees while the app starts, read back from the screen: the window appears with
// its first screen complete (the signed-out gate, in the theme the settings give), no empty
// window of any colour, start-up text or screen of someone else's state before it.
TEST(FirstScreen, TheWindowShowsOnlyTheSettledScreen) {
  Display display;
  FrameWatch frames(display.name());
  Session session(display);
  ASSERT_EQ(session.wait_ready(), "1");
  auto shown = session.execute(R"JS(
    return { gate: document.querySelector("[data-gate=signed-out]")?.textContent ?? "",
             theme: document.documentElement.dataset.theme, boot: "ktBoot" in document.documentElement.dataset,
             status: document.getElementById("kt-status").textContent };
  )JS");
  EXPECT_NE(shown["gate"].get<std::string>().find("Sign in first"), std::string::npos) << shown.dump();
  EXPECT_EQ(shown["theme"], "system");
  EXPECT_EQ(shown["boot"], false);
  EXPECT_EQ(shown["status"], "Ready");
  // On a loaded machine the first picture can be composited seconds after the page is ready:
  // wait for it, then for the settled screen, what stood over the last 1.5 s (a caret's blink
  // gives two pictures).
  for (int i = 0; i < 300 && frames.frames().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::size_t pictures = frames.frames().size();
  const auto seen = frames.stop(std::chrono::milliseconds(1500));
  if (!seen.ok) {
    std::stringstream log;
    log << std::ifstream(session.app_log()).rdbuf();
    const std::string text = log.str();
    const std::string why = frames.failure();
    ADD_FAILURE() << (!why.empty()    ? why
                      : pictures == 0 ? "the screen could not be read"
                                      : "nothing was drawn on the screen")
                  << " (" << pictures << " pictures seen)\n---- app/driver log (end) ----\n"
                  << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
    return;
  }
  // Not even the window in the page's colour for the moment before its first frame is composited.
  EXPECT_EQ(seen.before_settled - seen.flat_before, 0)
      << "pictures seen before the settled screen; the first after " << seen.first_drawn_ms
      << " ms, the settled one after " << seen.settled_ms << " ms";
  EXPECT_EQ(seen.flat_before, 0) << "the window stood empty before its first frame; the settled screen after "
                                 << seen.settled_ms << " ms";
}

TEST_F(E2E, CommandRoundTrip) {
  EXPECT_EQ(invoke("plugin:app|version"), (nlohmann::json{{"ok", "0.4.1412"}}));
  EXPECT_EQ(invoke("Hosts_get_all"), (nlohmann::json{{"err", "Command Hosts_get_all not found"}}));
  EXPECT_EQ(invoke("vault_create", nlohmann::json::object()),
            (nlohmann::json{{"err",
                             "invalid args `password` for command `vault_create`: command vault_create missing "
                             "required key password"}}));
  EXPECT_EQ(invoke("plugin:window|start_dragging"),
            (nlohmann::json{{"err", "Command plugin:window|start_dragging not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            (nlohmann::json{{"err", "Not allowed to open url file:///etc/passwd"}}));
}

TEST_F(E2E, EventRoundTrip) {
  auto got = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const seen = [];
    const off = window.__KT__.listen("e2e:ping", (p) => {
      seen.push(p);
      if (seen.length === 3) { off(); done(seen); }
    });
    for (let n = 1; n <= 3; n++) window.__KT__.emit("e2e:ping", { n, text: "line\u2028sep" });
  )JS");
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["n"], i + 1);
    EXPECT_EQ(got[i]["text"], "line\u2028sep");
  }

  // Many emits in one task, more than one message holds, with a call between them: every
  // listener hears each once, in the order emitted, and every emit's promise settles.
  auto many = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const kt = window.__KT__;
    const big = "\u00e9\u2029\"\\x".repeat(20000);
    const seen = [];
    const off = kt.listen("e2e:many", (p) => seen.push([p.n, p.big === undefined || p.big === big]));
    const all = [];
    for (let n = 0; n < 30; n++) all.push(kt.emit("e2e:many", { n, big }));
    all.push(kt.invoke("plugin:app|version", {}));
    for (let n = 30; n < 33; n++) all.push(kt.emit("e2e:many", { n }));
    Promise.all(all).then(() => { off(); done(seen); }, (e) => done(String(e)));
  )JS");
  nlohmann::json in_order = nlohmann::json::array();
  for (int i = 0; i < 33; ++i) in_order.push_back({i, true});
  EXPECT_EQ(many, in_order);

  // A list of emits the page did not deliver itself is pushed back one by one; a list that is
  // not one is refused.
  auto listed = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const kt = window.__KT__;
    const seen = [];
    const off = kt.listen("e2e:list", (p) => {
      seen.push(p);
      if (seen.length === 2) { off(); kt.invoke("plugin:event|emit", { events: 5 }).then(
        () => done("accepted"), (e) => done([seen, e])); }
    });
    kt.invoke("plugin:event|emit", { events: [{ event: "e2e:list", payload: 1 }, { event: "e2e:list", payload: { a: 2 } }] });
  )JS");
  EXPECT_EQ(listed, (nlohmann::json{{1, {{"a", 2}}}, "invalid invoke message"}));

  // Pushed by the shell (an emit that the page did not deliver itself): many events in one
  // batch, in order, with their payloads whole, beside a channel.
  auto pushed = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const seen = [];
    const big = "\u00e9\u2029\"\\".repeat(50000);
    const off = window.__KT__.listen("e2e:push", (p) => {
      seen.push(p);
      if (seen.length === 20) {
        off();
        done(seen.map((x) => [x.n, x.big === big, x.none]));
      }
    });
    for (let n = 0; n < 20; n++)
      window.__KT__.invoke("plugin:event|emit", { event: "e2e:push", payload: { n, big, none: null } });
  )JS");
  ASSERT_TRUE(pushed.is_array()) << pushed.dump();
  ASSERT_EQ(pushed.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pushed[i], (nlohmann::json{i, true, nullptr})) << i;
}

TEST_F(E2E, ShellPushesCarryPayloadsAsTheyWereSent) {
  // What the shell pushes back is the payload's own text: members in the page's order, every
  // character whole (line and paragraph separators, astral characters, escapes), emit_to
  // reaching this window only when it names it, all in the order sent.
  auto got = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const kt = window.__KT__;
    const seen = [];
    const text = "a\u2028b\u2029c \ud83d\ude00 \"q\" \\ \u0000\u001f </script>";
    const off = kt.listen("e2e:as-sent", (p) => {
      seen.push(p);
      if (p.last) {
        off();
        done(seen.map((x) => [Object.keys(x).join(","), x.n, x.text === text]));
      }
    });
    (async () => {
      await kt.invoke("plugin:event|emit", { event: "e2e:as-sent", payload: { z: 1, a: 2, text, n: 0 } });
      await kt.invoke("plugin:event|emit_to", { target: "other", event: "e2e:as-sent", payload: { n: -1 } });
      await kt.invoke("plugin:event|emit_to", { target: "main", event: "e2e:as-sent", payload: { text, n: 1 } });
      await kt.invoke("plugin:event|emit", { event: "e2e:as-sent", payload: { n: 2, last: true } });
    })().catch((e) => done(String(e)));
  )JS");
  ASSERT_TRUE(got.is_array()) << got.dump();
  EXPECT_EQ(got, (nlohmann::json{{"z,a,text,n", 0, true}, {"text,n", 1, true}, {"n,last", 2, false}}));

  // A message that is not an invoke message, or not valid JSON, is refused as a whole.
  auto refused = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const post = (m) => window.webkit.messageHandlers.kt.postMessage(m);
    Promise.all([
      post('{"cmd":"plugin:event|emit","args":{"event":"x","payload":"\\ud800"}}'),
      post('{"cmd":"plugin:event|emit","args":{"event":"x","payload":[1,]}}'),
      post('{"args":{}}'),
      post('{"cmd":"plugin:app|version"} x'),
      post('{"cmd":"plugin:app|version"}'),
    ]).then(done, (e) => done(String(e)));
  )JS");
  ASSERT_TRUE(refused.is_array()) << refused.dump();
  const std::string invalid = R"({"ok":false,"error":"invalid invoke message"})";
  EXPECT_EQ(refused, (nlohmann::json{invalid, invalid, invalid, invalid, R"({"ok":true,"value":"0.4.1412"})"}));
}

TEST_F(E2E, LargeAndSmallPushesArriveWholeAndInOrder) {
  // Large payloads of strings, numbers and objects reach the page as values, the rest as text;
  // both kinds interleaved arrive in the order sent and equal to what was sent.
  auto got = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const kt = window.__KT__;
    const big = "\u001b[1mbold\u001b[0m \u00e9\u2028 \ud83d\ude00 \"q\" \\ ".repeat(400);
    const sent = [
      big,
      { n: 1, small: "s" },
      { sessionId: "s1", event: "pty_data", data: big, nested: { x: -0.5, y: 1e21, deep: { z: big } } },
      { n: 3, text: big, none: null },
      { n: 4, text: big, list: [1, 2] },
      { n: 5, text: big + "\u0000" },
      12345,
      { n: 7, last: true, text: big },
    ];
    const seen = [];
    const off = kt.listen("e2e:large", (p) => {
      seen.push(p);
      if (seen.length === sent.length) {
        off();
        done(seen.map((p, i) => JSON.stringify(p) === JSON.stringify(sent[i]) || JSON.stringify(p).slice(0, 300)));
      }
    });
    for (const payload of sent) kt.invoke("plugin:event|emit", { event: "e2e:large", payload });
  )JS");
  ASSERT_TRUE(got.is_array()) << got.dump();
  EXPECT_EQ(got, (nlohmann::json{true, true, true, true, true, true, true, true}));
}

TEST_F(E2E, NativePushesInARowArriveWholeAndInOrder) {
  // A command worker's emits come faster than the page takes them, so they wait in a row and
  // go several to a call: strings, objects with a large string, small ones between, a number;
  // each arrives once, equal to what was sent, in order.
  Session push(*display_, {}, KT_PUSH_APP);
  ASSERT_EQ(push.wait_ready(), "1");
  auto got = push.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const kt = window.__KT__;
    const big = "\u001b[1mbold\u001b[0m \u00e9\u2028 \ud83d\ude00 \"q\" \\ ".repeat(400);
    const payloads = [big, { sessionId: "s1", event: "pty_data", data: big + "1", n: 1 }, { n: 2, small: "s" },
      big + "3", { text: big, none: null, list: [1, 2] }, 12345, { n: 6, last: true }];
    const count = 40;
    const sent = [];
    for (let i = 0; i < count; i++) sent.push(...payloads);
    const seen = [];
    const report = () => {
      off();
      const wrong = seen.findIndex((p, i) => JSON.stringify(p) !== JSON.stringify(sent[i]));
      done({ seen: seen.length, firstWrong: wrong });
    };
    const off = kt.listen("e2e:native", (p) => {
      seen.push(p);
      if (seen.length === sent.length) report();
    });
    setTimeout(report, 20000);
    kt.invoke("test_native_push", { event: "e2e:native", payloads: payloads.map((p) => JSON.stringify(p)), count })
      .catch((e) => done(String(e)));
  )JS");
  EXPECT_EQ(got, (nlohmann::json{{"seen", 280}, {"firstWrong", -1}}));
}

TEST_F(E2E, AQueuedCancellationCountSaidBeforeTheMeshScreenIsFirstOpenedShowsThere) {
  // The Mesh screen is built the first time it is opened: what the mesh service said before
  // then still reaches it.
  Session push(*display_, {}, KT_PUSH_APP);
  ASSERT_EQ(push.wait_ready(), "1");
  auto got = push.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const kt = window.__KT__;
      const heard = new Promise((r) => { const off = kt.listen("mesh-cancellations-queued", () => { off(); r(); }); });
      await kt.invoke("test_native_push", { event: "mesh-cancellations-queued", payloads: [JSON.stringify({ count: 2 })], count: 1 });
      await heard;
      document.querySelector(".kt-nav [data-section='mesh']").click();
      for (let i = 0; i < 400; i++) {
        const note = document.querySelector(".kt-mesh-queued-note");
        if (note && note.textContent) return done(note.textContent);
        await new Promise((r) => setTimeout(r, 25));
      }
      done("no note within 10 s");
    })().catch((e) => done(String(e)));
  )JS");
  EXPECT_EQ(got, "2 cancellations of earlier enrolments could not be sent yet: they stay queued and are sent again later.");
}

TEST_F(E2E, TerminalFloodReachesTheStreamWholeAndInOrder) {
  // A program's output arrives faster than the page takes it, so the shell's pushes wait in a
  // row and go to the page several in one call: every byte still arrives once, in order.
  auto got = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const kt = window.__KT__;
      await kt.invoke("auth_set_session", { sessionId: "e2e-flood" });
      let text = "", messages = 0;
      const sid = "e2e-flood-1";
      const finished = new Promise((resolve) => {
        const ch = kt.channel((m) => {
          if (m.sessionId !== sid || m.event !== "pty_data") return;
          text += m.data;
          messages++;
          if (text.endsWith("END\n")) resolve();
        });
        kt.invoke("terminal_stream_register", { channel: ch }).then(() =>
          // Raw and without echo: the page hears exactly what the program writes.
          kt.invoke("pty_spawn", { sessionId: sid, cols: 200, rows: 50, shell: "/usr/bin/env",
            args: ["sh", "-c", "stty raw -echo; printf r; read _; seq 1 300000; echo END"] }));
      });
      while (!text.startsWith("r")) await new Promise((r) => setTimeout(r, 5));
      text = "";
      await kt.invoke("pty_write", { sessionId: sid, data: [10] });
      await finished;
      let expected = "";
      for (let i = 1; i <= 300000; i++) expected += i + "\n";
      expected += "END\n";
      await kt.invoke("pty_kill", { sessionId: sid }).catch(() => {});
      done({ whole: text === expected, length: text.length, expected: expected.length, messages });
    })().catch((e) => done(String(e)));
  )JS");
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got["length"], got["expected"]);
  EXPECT_EQ(got["whole"], true);
  EXPECT_GT(got["messages"].get<int>(), 1);
}

TEST_F(E2E, SecondLaunchHandsItsDeepLinkToTheRunningApp) {
  // Listen first, then start a second instance on the same bus and display.
  session_->execute(R"JS(
    window.__e2eLinks = 0;
    window.__KT__.listen("auth:deepLink", () => { window.__e2eLinks++; });
    return null;
  )JS");
  std::string url = "kestruneterminal://auth/callback?code=SECRETCODE&state=" + std::string(60, 'x') + "\xC3\xA9";
  auto log = session_->home() / "second.log";
  Child second({KT_APP_BINARY, url, "https://elsewhere.example/?token=T0KEN"}, session_->app_env(), log);
  auto rc = second.wait(30000);
  ASSERT_TRUE(rc.has_value()) << "second instance did not end";
  EXPECT_EQ(*rc, 0) << (std::stringstream() << std::ifstream(log).rdbuf()).str();
  auto links = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const t0 = Date.now();
    (function poll() {
      if (window.__e2eLinks > 0 || Date.now() - t0 > 10000) return done(window.__e2eLinks);
      setTimeout(poll, 20);
    })();
  )JS");
  EXPECT_EQ(links, 1);
  // Whatever the running app logged about it carries no credential.
  std::stringstream ss;
  for (auto p : {session_->app_log()}) ss << std::ifstream(p).rdbuf();
  for (auto& e : std::filesystem::recursive_directory_iterator(session_->home()))
    if (e.is_regular_file() && e.path().string().find("/logs/") != std::string::npos)
      ss << std::ifstream(e.path()).rdbuf();
  std::string all = ss.str();
  EXPECT_EQ(all.find("SECRETCODE"), std::string::npos);
  EXPECT_EQ(all.find("T0KEN"), std::string::npos);
  EXPECT_NE(all.find("code=REDACTED"), std::string::npos);
}

TEST_F(E2E, DesktopCommandsReachTheWindowClipboardFilesAndFonts) {
  using nlohmann::json;
  const std::string text = "copied \xE2\x9C\x93 line\nnext\r\n";
  EXPECT_EQ(invoke("clipboard_write_text", {{"text", text}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("clipboard_read_text"), (json{{"ok", text}}));
  EXPECT_EQ(invoke("clipboard_read_uploadable"), (json{{"ok", {{"kind", "none"}}}}));

  EXPECT_EQ(invoke("fs_write_text_file", {{"path", "~/notes.txt"}, {"content", "hello"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("read_text_file", {{"path", "~/notes.txt"}}), (json{{"ok", "hello"}}));
  auto listing = invoke("fs_read_dir", {{"path", "~"}});
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  bool found = false;
  for (const auto& e : listing["ok"])
    if (e["name"] == "notes.txt") found = e["isFile"] == true && e["size"] == 5;
  EXPECT_TRUE(found) << listing.dump();
  EXPECT_EQ(invoke("fs_home"), (json{{"ok", session_->home().string()}}));

  auto fonts = invoke("fonts_list_monospace");
  ASSERT_TRUE(fonts.contains("ok")) << fonts.dump();
  EXPECT_NE(std::find(fonts["ok"].begin(), fonts["ok"].end(), "DejaVu Sans Mono"), fonts["ok"].end()) << fonts.dump();

  EXPECT_EQ(invoke("set_always_on_top", {{"value", true}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_native_theme", {{"mode", "dark"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("update_global_shortcut", {{"shortcut", "Ctrl+Shift+F12"}}), (json{{"ok", nullptr}}));
  auto bad = invoke("update_global_shortcut", {{"shortcut", "Ctrl+Nope+"}});
  ASSERT_TRUE(bad.contains("err")) << bad.dump();
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("Failed to register shortcut 'Ctrl+Nope+': ")) << bad.dump();
  EXPECT_EQ(invoke("update_global_shortcut", {{"shortcut", ""}}), (json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace kt::e2e
