// The host list's search in the real window at 500, 5,000, 10,000 and 50,000 hosts in nested groups
// (pulled from the stand-in into the app's own database): typing a query one key at a time, each
// keystroke timed from the input event to the list laid out again; beside it the same keystrokes
// when every one filters the hosts and draws the whole list anew, one plain row (label, address)
// per match, as a list drawn whole does at the least. Turn about; medians and p95 at each size,
// the ratio, how each side grows from one size to the next, and the aim (a keystroke < 16 ms).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/webdriver.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace {

using nlohmann::json;

constexpr const char* kAccount = "u-1";
constexpr const char* kEmail = "bench@example.org";
constexpr int kGroups = 40;  // half of them inside another

json host_record(int i) {
  return {{"id", fmt::format("h{}", i)},
          {"label", fmt::format("web-{:05}", i)},
          {"address", fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255)},
          {"port", 22},
          {"group_id", fmt::format("g{}", i % kGroups)},
          {"tags", i % 7 ? json::array() : json::array({"prod"})},
          {"notes", ""},
          {"ssh_config", {{"username", "deploy"}}},
          {"updated_at", 2}};
}

// Pulls what the cloud holds, reloads the host list and waits until it draws n host rows.
constexpr const char* kPull = R"JS(
  window.__benchPull = null;
  window.__KT__.invoke("sync_force_pull", { authToken: "" }).then(async () => {
    document.querySelector(".kt-nav [data-section='hosts']").click();
    await window.__KT_APP__.hosts.load();
    window.__benchPull = window.__KT_APP__.hosts.shownHosts;
  }, (e) => { window.__benchPull = String(e); });
  return null;
)JS";

// One keystroke: the search field set to `text` and the list laid out again, or with `whole` the
// hosts filtered and every match drawn as a plain row; its milliseconds, after the next frame.
// Each key is its own script, so a slow whole draw at 50,000 hosts meets no script time limit.
constexpr const char* kKey = R"JS(
  const [text, whole, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  let ms;
  if (whole) {
    const t0 = performance.now();
    const words = text.toLowerCase().split(/\s+/).filter(Boolean);
    const box = window.__benchBox ??= document.body.appendChild(document.createElement("div"));
    box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:99999";
    const rows = document.createDocumentFragment();
    for (const h of window.__KT_APP__.hosts.hosts.hosts) {
      const hay = [h.label, h.address, h.sshConfig?.username ?? "", ...(h.tags ?? [])].join(" ").toLowerCase();
      if (!words.every((w) => hay.includes(w))) continue;
      const row = document.createElement("div");
      const label = document.createElement("strong");
      label.textContent = h.label;
      row.append(label, ` ${h.address}:${h.port}`);
      rows.append(row);
    }
    box.replaceChildren(rows);
    void box.offsetHeight;  // style and layout, as the next frame needs them
    ms = performance.now() - t0;
  } else {
    const input = document.querySelector(".kt-search");
    const list = document.querySelector(".kt-home-body .kt-list");
    const t0 = performance.now();
    input.value = text;
    input.dispatchEvent(new Event("input"));
    void list.offsetHeight;
    ms = performance.now() - t0;
  }
  frame().then(() => done(ms));
)JS";

// After a round: the search cleared, the plain list gone.
constexpr const char* kClear = R"JS(
  const input = document.querySelector(".kt-search");
  input.value = "";
  input.dispatchEvent(new Event("input"));
  window.__benchBox?.remove();
  window.__benchBox = undefined;
  return null;
)JS";

struct Figures {
  double median = 0, p95 = 0;
};

Figures figures(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// What the app and the driver last said: why a window was lost.
void print_log_tail(const kt::e2e::Session& session) {
  std::ifstream in(session.app_log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) fmt::print(stderr, "  | {}\n", lines[i]);
}

}  // namespace

int main() {
  kt::standin::Backend backend;
  kt::standin::AuthRoutes routes{backend};
  kt::standin::SyncRoutes cloud{backend, routes};
  routes.add_account({kAccount, kEmail, "Bench", std::nullopt, 1, "free"});
  for (int g = 0; g < kGroups; ++g) {
    json group = {{"id", fmt::format("g{}", g)}, {"label", fmt::format("group {}", g)}, {"updated_at", 2}};
    if (g >= kGroups / 2) group["parent_id"] = fmt::format("g{}", g - kGroups / 2);
    cloud.put_record(kAccount, "groups", group);
  }
  kt::e2e::Display display;
  kt::e2e::Session session(display,
                           {{"KESTRUNE_CA_FILE", backend.ca_file().string()}, {"KESTRUNE_CONNECT_TO", backend.connect_to()}});
  if (auto ready = session.wait_ready(); ready != "1") {
    fmt::print(stderr, "the interface did not start: {}\n", ready.dump());
    return 1;
  }
  auto signed_in = session.execute_async(R"JS(
    const [id, done] = arguments;
    window.__KT__.invoke("auth_set_session", { sessionId: id }).then(() => done("ok"), (e) => done(String(e)));
  )JS",
                                         {routes.create_session(kEmail)});
  if (signed_in != "ok") {
    fmt::print(stderr, "signing in failed: {}\n", signed_in.dump());
    return 1;
  }

  const std::string query = "web-0123";
  Figures prev_ours, prev_redraw;
  int have = 0;
  fmt::print("search keystroke with the list filtered (ours) and drawn anew (baseline), 3 rounds turn about:\n");
  // The groups come down first and alone: a pull applies hosts before groups, and a host naming
  // a group the device does not hold yet stops that pull.
  for (int n : {0, 500, 5000, 10000, 50000}) {
    for (; have < n; ++have) cloud.put_record(kAccount, "hosts", host_record(have));
    session.execute(kPull);
    json pulled;
    // The driver fails a script now and then while the page is busy; a poll is only asked again.
    for (int i = 0, failed = 0; i < 3600 && pulled.is_null(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        pulled = session.execute("return window.__benchPull;");
        failed = 0;
      } catch (const std::exception& e) {
        fmt::print(stderr, "polling the pull of {} hosts: {}\n", n, e.what());
        if (++failed == 10) {
          fmt::print(stderr, "the window was lost while {} hosts were pulled\n", n);
          print_log_tail(session);
          return 1;
        }
      }
    }
    if (pulled != n) {
      fmt::print(stderr, "the list of {} hosts did not come: {}\n", n, pulled.dump());
      return 1;
    }
    if (n == 0) continue;
    std::vector<double> ours, redraw;
    for (int round = 0; round < 3; ++round) {
      for (bool whole : round % 2 ? std::vector{true, false} : std::vector{false, true}) {
        // A key the driver loses (it reports an unknown error now and then) is typed again once.
        for (std::size_t at = 0; at <= query.size(); ++at) {
          json t;
          for (int attempt = 0; attempt < 2 && !t.is_number(); ++attempt) {
            try {
              t = session.execute_async(kKey, {query.substr(0, at), whole});
            } catch (const std::exception& e) {
              fmt::print(stderr, "typing at {} hosts: {}\n", n, e.what());
            }
          }
          if (!t.is_number()) {
            fmt::print(stderr, "typing at {} hosts failed: {}\n", n, t.dump());
            print_log_tail(session);
            return 1;
          }
          (whole ? redraw : ours).push_back(t.get<double>());
        }
        session.execute(kClear);
      }
    }
    const auto a = figures(ours), b = figures(redraw);
    fmt::print("  {:6} hosts: ours median {:8.2f} ms p95 {:8.2f} ms  baseline median {:8.2f} ms p95 {:8.2f} ms  "
               "ratio {:.1f}",
               n, a.median, a.p95, b.median, b.p95, a.median > 0 ? b.median / a.median : 0.0);
    if (prev_ours.median > 0 && prev_redraw.median > 0)
      fmt::print("  growth ours x{:.1f}, baseline x{:.1f}", a.median / prev_ours.median, b.median / prev_redraw.median);
    fmt::print("\n");
    prev_ours = a;
    prev_redraw = b;
  }
  fmt::print("aim: a keystroke under 16 ms at 10,000 hosts\n");
  return 0;
}
