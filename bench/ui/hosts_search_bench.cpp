// The host list's search in the real window: with N hosts (default 10,000) in nested groups,
// typing a query one key at a time, each keystroke timed from the input event to the list laid
// out again; beside it the same keystrokes when every one draws the whole list anew (what the
// list did before), turn about, medians and p95, the ratio, and the aim (a keystroke < 16 ms).
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/e2e/webdriver.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"

namespace {

// Creates the hosts through the app's own commands, 500 at a time, in 40 groups (half of them
// inside another), then shows the host list.
constexpr const char* kSeed = R"JS(
  const [n, done] = [arguments[0], arguments[arguments.length - 1]];
  const inv = window.__KT__.invoke;
  (async () => {
    await inv("auth_set_session", { sessionId: "bench-hosts" });
    const now = Date.now();
    const groups = [];
    for (let g = 0; g < 40; g++) {
      const group = { id: `g${g}`, label: `group ${g}`, parentId: g >= 20 ? `g${g - 20}` : null, createdAt: now, updatedAt: now };
      await inv("groups_create", { group });
      groups.push(group.id);
    }
    for (let i = 0; i < n; i += 500) {
      const batch = [];
      for (let j = i; j < Math.min(n, i + 500); j++)
        batch.push(inv("hosts_create", { host: {
          id: `h${j}`, label: `web-${String(j).padStart(5, "0")}`, address: `10.${(j >> 16) & 255}.${(j >> 8) & 255}.${j & 255}`,
          port: 22, groupId: groups[j % groups.length], tags: j % 7 ? [] : ["prod"],
          sshConfig: { port: 22, username: "deploy" }, createdAt: now, updatedAt: now } }));
      await Promise.all(batch);
    }
    document.querySelector(".kt-nav [data-section='hosts']").click();
    const reload = Array.from(document.querySelectorAll(".kt-hosts .kt-toolbar button")).find((b) => b.textContent === "Reload");
    reload.click();
    const t0 = Date.now();
    (function poll() {
      const rows = document.querySelectorAll(".kt-home-body .kt-row[data-host-id]").length;
      if (rows >= n) return done("ok");
      if (Date.now() - t0 > 120000) return done(`only ${rows} rows`);
      setTimeout(poll, 100);
    })();
  })().catch((e) => done(String(e)));
)JS";

// Types the query key by key; `redraw` draws the whole list for each key instead.
constexpr const char* kType = R"JS(
  const [query, redraw, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const input = document.querySelector(".kt-search");
  const list = document.querySelector(".kt-home-body .kt-list");
  const screen = window.__KT_APP__.hosts;
  const times = [];
  let at = 0;
  const step = () => {
    if (at > query.length) {
      input.value = "";
      if (redraw) screen.render(); else input.dispatchEvent(new Event("input"));
      return done(times);
    }
    const t0 = performance.now();
    input.value = query.slice(0, at);
    if (redraw) screen.render(); else input.dispatchEvent(new Event("input"));
    void list.offsetHeight;  // style and layout, as the next frame needs them
    times.push(performance.now() - t0);
    at++;
    requestAnimationFrame(() => setTimeout(step, 0));
  };
  step();
)JS";

struct Figures {
  double median = 0, p95 = 0;
};

Figures figures(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  // The pushes behind each save go to the stand-in on loopback, nowhere else.
  kt::standin::Backend backend;
  kt::standin::AuthRoutes auth(backend);
  kt::e2e::Display display;
  kt::e2e::Session session(display, {{"KESTRUNE_CA_FILE", backend.ca_file().string()},
                                     {"KESTRUNE_CONNECT_TO", backend.connect_to()}});
  if (auto ready = session.wait_ready(); ready != "1") {
    fmt::print(stderr, "the interface did not start: {}\n", ready.dump());
    return 1;
  }
  if (auto seeded = session.execute_async(kSeed, {n}); seeded != "ok") {
    fmt::print(stderr, "seeding {} hosts failed: {}\n", n, seeded.dump());
    return 1;
  }
  const std::string query = "web-0123";
  std::vector<double> ours, redraw;
  for (int round = 0; round < 3; ++round) {
    for (bool whole : {false, true}) {
      auto t = session.execute_async(kType, {query, whole});
      if (!t.is_array()) {
        fmt::print(stderr, "typing failed: {}\n", t.dump());
        return 1;
      }
      for (const auto& x : t) (whole ? redraw : ours).push_back(x.get<double>());
    }
  }
  const auto a = figures(ours), b = figures(redraw);
  fmt::print("hosts: {}  keystrokes per side: {}\n", n, ours.size());
  fmt::print("search keystroke, filtering the drawn list: median {:.2f} ms  p95 {:.2f} ms  (aim < 16 ms)\n", a.median,
             a.p95);
  fmt::print("search keystroke, drawing the whole list:   median {:.2f} ms  p95 {:.2f} ms\n", b.median, b.p95);
  fmt::print("ratio redraw/ours (median): {:.1f}\n", a.median > 0 ? b.median / a.median : 0.0);
  return 0;
}
