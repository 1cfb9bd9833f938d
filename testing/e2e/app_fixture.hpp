// The real window under test: one Xvfb display per test binary, and per test a fresh app with
// its own HOME, bus and WebKitWebDriver session. Helpers wait on page conditions (never fixed
// sleeps), call commands through window.__KT__, press shortcuts and save screenshots.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "webdriver.hpp"

namespace kt::e2e {

// The DOM helpers every step script starts with: $, visible, seenBox, button(root, text),
// fill(root, label, value) for a labelled field and hostRow(label), the host list's row of that
// host (the list draws only the rows in view: one further down is scrolled to first).
inline constexpr const char* kDomHelpers = R"JS(
  const $ = (sel, root = document) => root.querySelector(sel);
  const visible = (e) => !!e && e.offsetParent !== null;
  // What a person can see: a box of some size, at least partly inside the window.
  const seenBox = (e) => {
    if (!e || !e.isConnected || getComputedStyle(e).visibility === "hidden") return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const button = (root, text) =>
    Array.from(root.querySelectorAll("button")).find((b) => visible(b) && b.textContent.trim() === text) || null;
  const fill = (root, label, value) => {
    for (const l of root.querySelectorAll("label.kt-field")) {
      if (l.firstChild.textContent !== label) continue;
      const i = l.querySelector("input,textarea,select");
      i.value = value;
      i.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    }
    throw new Error("no field " + label);
  };
  const hostRow = (label) =>
    Array.from(document.querySelectorAll(".kt-home-body .kt-row[data-host-id]")).find((r) => $("strong", r).textContent === label) ||
    window.__KT_APP__?.hosts.reveal(label) || null;
)JS";

// The start of a step script on the host list: its New form opened as `f`, with the label,
// address, port and username filled from arguments[0] to arguments[3].
inline const std::string kNewHostForm = R"JS(
  button($('.kt-home-body'), "New").click();
  const f = $('.kt-home-body .kt-editor form');
  fill(f, "Label", arguments[0]);
  fill(f, "Address", arguments[1]);
  fill(f, "Port", arguments[2]);
  fill(f, "Username", arguments[3]);
)JS";
// A step script: that form, for a host that logs in with no key, saved.
inline const std::string kSaveNewHost = kNewHostForm + R"JS(
  button(f, "Save").click();
  return null;
)JS";

class AppWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Variables the app starts with beyond the harness's own (backend hooks, PATH shims).
  virtual std::map<std::string, std::string> extra_env() { return {}; }

  // {"ok": value} or {"err": text}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Polls a JS expression until it is truthy; its value, or null after ms.
  nlohmann::json wait_for(const std::string& expr, int ms = 10000);
  // Sends a keydown to the focused element; the number of tabs afterwards.
  int key(const std::string& k, bool ctrl, bool shift);
  // Saves the window as <suite>.<test>/<name>.png under the test output.
  void shot(const std::string& name);

  static Display* display_;
  std::unique_ptr<Session> session_;
};

}  // namespace kt::e2e
