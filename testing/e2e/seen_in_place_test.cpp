// What a person sees stays true and in place: a failing forward's state, failure and Stop all
// drawn (at the default width and narrower) without overlapping; Files' Upload and Download
// staying where they are while the transfer list grows; Rename selecting a name before its first
// dot; a lost and remade connection said in the terminal; the terminal's font size through an
// expiry; the tray setting saying that this desktop has no tray.
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "flows.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/test_process.hpp"

// Last: Xlib's macros would rewrite our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None

namespace kt::e2e {
namespace {

// seen(e): a box of non-zero size inside the viewport; meet(a, b): the two boxes intersect.
const std::string kBoxes = R"JS(
  const seen = (e) => { if (!e) return false; const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5; };
  const meet = (a, b) => { const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
    return p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5; };
)JS";

// Opens a connection to 127.0.0.1:port and closes it after its first read (or a second).
void touch_port(int port) {
  testing::Client c(static_cast<std::uint16_t>(port), 1000);
  if (c.connected()) (void)c.recv(1);
}

// Asks every top-level window of the program `exe` on `display` to close, as a window
// manager's close button does (WM_DELETE_WINDOW); the program's pid, or 0 when no window was
// found.
pid_t request_close(const std::string& display, const std::string& exe) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return 0;
  const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False), protocols = XInternAtom(x, "WM_PROTOCOLS", False),
             del = XInternAtom(x, "WM_DELETE_WINDOW", False);
  ::Window root = DefaultRootWindow(x), parent = 0, *kids = nullptr;
  unsigned n = 0;
  pid_t found = 0;
  if (XQueryTree(x, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) !=
              Success ||
          !data || items != 1) {
        if (data) XFree(data);
        continue;
      }
      const auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() != exe) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = kids[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(del);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(x, kids[i], False, NoEventMask, &ev);
      found = pid;
    }
    if (kids) XFree(kids);
  }
  XSync(x, False);
  XCloseDisplay(x);
  return found;
}

class SeenInPlace : public Flows {
 protected:
  json look(const std::string& script, const json& args = json::array()) { return run(kBoxes + script, args); }
  bool holds_seen(const std::string& expr, int ms = 15000) {
    return until("(() => { " + kBoxes + " return !!(" + expr + "); })()", ms) == true;
  }
};

TEST_F(SeenInPlace, AFailingForwardShowsItsStateItsFailureAndStopAtEveryWidth) {
  session_->set_window_size(1000, 700);
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect("fwd"));
  const std::uint16_t closed = testing::free_loopback_port();
  start_forward(closed, true);
  auto row = until("$('.kt-forwards [data-forward-id]') && $('.kt-forwards [data-forward-id]').textContent");
  ASSERT_TRUE(row.is_string()) << "no forward listed";
  const std::string text = row.get<std::string>();
  const int port = std::stoi(text.substr(text.find("127.0.0.1:") + 10));
  // A connection through it fails at the server; the panel says so beside the row.
  touch_port(port);
  ASSERT_TRUE(holds("$('.kt-forwards [data-forward-failure]')", 20000)) << run("return $('.kt-forwards').innerText;");

  for (int width : {1000, 800, 720}) {
    SCOPED_TRACE("window width " + std::to_string(width));
    session_->set_window_size(width, 700);
    // Each of the three is drawn, whole, inside the side panel; Stop meets neither the state
    // nor the failure text.
    const std::string faults = R"JS(
      const r = $('.kt-forwards [data-forward-id]'), side = r.closest('.kt-term-side');
      const state = $('.kt-badge', r), fail = $('[data-forward-failure]', r), stop = button(r, 'Stop');
      const faults = [];
      for (const [name, e] of [['state', state], ['failure', fail], ['Stop', stop], ['Remove', button(r, 'Remove')]]) {
        if (!seen(e)) { faults.push(name + ' not seen'); continue; }
        const b = e.getBoundingClientRect(), s = side.getBoundingClientRect();
        if (b.left < s.left - 0.5 || b.right > s.right + 0.5) faults.push(name + ' outside the panel');
        if (e.scrollWidth > e.clientWidth + 1) faults.push(name + ' cut');
      }
      if (faults.length === 0) {
        if (meet(stop, state)) faults.push('Stop over the state');
        if (meet(stop, fail)) faults.push('Stop over the failure');
        if (meet(state, fail)) faults.push('the state over the failure');
        if (state.textContent !== 'active') faults.push('state ' + state.textContent);
      }
      return faults.join('; ');
    )JS";
    EXPECT_TRUE(holds_seen("(() => { " + faults + " })() === ''", 5000)) << look(faults);
  }
  shot("forward-failing-narrow");
  EXPECT_EQ(run("return $('.kt-forwards [data-forward-failure]').textContent;"),
            "Connections through it fail: the server could not reach 127.0.0.1:" + std::to_string(closed) +
                " (Connection refused).");
}

TEST_F(SeenInPlace, FilesButtonsStayPutAsTransfersAreListedAndRenameSelectsTheNameBeforeItsFirstDot) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect("files"));
  const std::string tag = shims_.path().filename().string();
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("place-" + std::to_string(i) + "-" + tag + ".txt");
    testing::write_file(session_->home() / names.back(), "x");
  }
  testing::write_file(session_->home() / "report.final.tar.gz", "gz");
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
  auto home = until(R"((() => { const p = activeView() && activeView().querySelectorAll('.kt-pane')[1];
      return p && $('.kt-file-row', p) && $('.kt-path', p).value; })())",
                    20000);
  ASSERT_TRUE(home.is_string()) << "the remote pane never listed its home";
  const fs::path remote = home.get<std::string>();
  testing::RemovedAtEnd cleanup{remote / names[0], remote / names[1], remote / names[2], remote / names[3]};
  ASSERT_TRUE(holds("$('.kt-pane [data-name=\"report.final.tar.gz\"]', activeView())"));

  const std::string where = R"JS(
    const v = activeView(), up = button(v, 'Upload →'), down = button(v, '← Download');
    return seen(up) && seen(down) ? [up.getBoundingClientRect().top, down.getBoundingClientRect().top] : null;
  )JS";
  const json before = look(where);
  ASSERT_TRUE(before.is_array()) << "Upload and Download are not both seen";
  for (std::size_t i = 0; i < names.size(); ++i) {
    transfer_file(names[i], true);
    ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === " + std::to_string(i + 1)))
        << run("return $('#kt-status').textContent;");
    EXPECT_EQ(look(where), before) << "after " << i + 1 << " transfer(s)";
  }
  shot("files-buttons-in-place");

  // Rename keeps every extension: the name up to its first dot is selected.
  run(R"JS(
    const p = activeView().querySelectorAll('.kt-pane')[0];
    $('[data-name="report.final.tar.gz"]', p).click();
    button(p, "Rename").click();
    return null;
  )JS");
  ASSERT_TRUE(holds_seen("seen($('.kt-dialog input'))")) << "no rename dialog seen";
  EXPECT_EQ(run("const i = $('.kt-dialog input'); return [i.value, i.selectionStart, i.selectionEnd, "
                "document.activeElement === i];"),
            json::array({"report.final.tar.gz", 0, 6, true}));
  shot("rename-selects-the-stem");
  run("button($('.kt-dialog'), 'Cancel').click(); return null;");
  EXPECT_TRUE(holds("!$('.kt-dialog')"));
}

TEST_F(SeenInPlace, ALostConnectionIsSaidInTheTerminalAndSoIsItsReturn) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_connect("again"));
  ASSERT_TRUE(type_and_expect("echo be''fore\r", "before"));
  ASSERT_GT(sshd_.drop_connections(), 0);
  // The terminal reconnects by itself; its text says the connection went and came back, in that
  // order, before the new login's output.
  const std::string lines = "window.__KT_APP__.activeTerminal().bufferText().split('\\n').map((l) => l.trim())";
  ASSERT_TRUE(holds(lines + ".includes('[Connected again]')", 30000))
      << run("return window.__KT_APP__.activeTerminal().bufferText();");
  auto shown = run("const l = " + lines +
                   "; return [l.findIndex((x) => x.startsWith('[Connection lost')), "
                   "l.indexOf('[Connected again]'), l.lastIndexOf('before'), l.filter((x) => x.startsWith('[Connection "
                   "lost')).length, l.find((x) => x.startsWith('[Connection lost'))];");
  ASSERT_TRUE(shown.is_array()) << shown;
  EXPECT_GT(shown[0].get<int>(), shown[2].get<int>()) << shown;
  EXPECT_GT(shown[1].get<int>(), shown[0].get<int>()) << shown;
  EXPECT_EQ(shown[3], 1) << "said once per outage: " << shown;
  EXPECT_TRUE(shown[4].get<std::string>().ends_with(". Reconnecting…]")) << shown;
  ASSERT_EQ(wait_shell(), "output");
  EXPECT_TRUE(type_and_expect("echo af''ter\r", "after"));
  EXPECT_TRUE(holds_seen("seen($('.kt-term:not([hidden]) .xterm-screen'))"));
  shot("terminal-reconnected");
}

TEST_F(SeenInPlace, TheFontSizeOutlivesAnExpiryAndTheTraySettingSaysTheTrayIsMissing) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  section("settings");
  ASSERT_TRUE(holds("visible($('.kt-home-body input[type=number]'))"));
  // No StatusNotifier watcher on the test's bus: the tray setting says closing will close.
  ASSERT_TRUE(holds_seen("seen($('.kt-tray-missing'))")) << run("return $('.kt-home-body').innerText;");
  EXPECT_EQ(run("return $('.kt-tray-missing').textContent;"),
            "This desktop has no tray (it needs a StatusNotifier host), so closing the window closes it.");
  shot("settings-no-tray");
  run(R"JS(
    const i = $('.kt-home-body input[type=number]');
    i.value = "17";
    i.dispatchEvent(new Event("change", { bubbles: true }));
    return null;
  )JS");
  ASSERT_TRUE(holds("document.body.textContent.includes('Terminal settings saved')"));
  ASSERT_NO_FATAL_FAILURE(add_host("font"));
  connect("font");
  ASSERT_EQ(wait_shell(), "output");
  ASSERT_EQ(until_value("window.__KT_APP__.activeTerminal().fontSize", 17), 17);

  ASSERT_NO_FATAL_FAILURE(end_session_at_service());
  run("document.querySelectorAll('.kt-tab')[1].click(); return null;");
  EXPECT_EQ(until_value("window.__KT_APP__.activeTerminal().fontSize", 17, 3000), 17) << "the expiry reset it";
  // Signed in again and unlocked, the store is read afresh: the size the person chose holds.
  std::error_code ec;
  fs::remove(opened_, ec);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(unlock_from_host_list());
  ASSERT_TRUE(holds("!$('[data-gate=locked] form')"));
  section("settings");
  EXPECT_EQ(until_value("$('.kt-home-body input[type=number]') && $('.kt-home-body input[type=number]').value", "17"),
            "17");
  run("document.querySelectorAll('.kt-tab')[1].click(); return null;");
  EXPECT_EQ(until_value("window.__KT_APP__.activeTerminal().fontSize", 17, 3000), 17);
}

// No StatusNotifier host on the test's bus: with "Closing the window hides it to the tray" on,
// the window's close button closes the app all the same, since nothing could bring it back.
TEST_F(SeenInPlace, WithoutATrayTheCloseButtonClosesTheWindowEvenWithCloseToTrayOn) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  section("settings");
  ASSERT_TRUE(holds_seen("seen($('.kt-tray-missing'))"));
  run(R"JS(
    const c = Array.from(document.querySelectorAll('.kt-home-body label.kt-check'))
      .find((l) => l.textContent === 'Closing the window hides it to the tray').querySelector('input');
    c.checked = true;
    c.dispatchEvent(new Event("change", { bubbles: true }));
    return null;
  )JS");
  json stored;
  for (int i = 0; i < 100 && stored != json{{"ok", "true"}}; ++i) {
    stored = invoke("settings_get", {{"key", "close_to_tray"}});
    if (stored != json{{"ok", "true"}}) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stored, (json{{"ok", "true"}}));
  const pid_t app = request_close(display_->name(), "kestrune-app");
  ASSERT_GT(app, 0) << "no window of the app found";
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    const auto st = testing::read_proc_stat(app);
    gone = !st || st->state == 'Z';
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the window hid with no tray to bring it back";
  std::ifstream log(session_->home() / ".local/share/kestrune-app/logs/app.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Main] CloseRequested: no tray icon, closing"), std::string::npos);
}

}  // namespace
}  // namespace kt::e2e
