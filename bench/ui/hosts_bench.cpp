// The host list drawn in the real window at 500, 5,000 and 50,000 hosts (pulled from the
// stand-in into the app's own database), beside a bare list of the same rows drawn in the same
// page: ours is the hosts screen's reload (hosts_get_all, the reply, the list drawn, layout and
// the next frame), the baseline is hosts_get_all and one plain row per host (label, address)
// put in the page, laid out and drawn. Beside both, hosts_get_all alone (the reply as the page
// receives it), which both sides wait for and which is most of ours at 50,000 hosts. Five rounds
// turn about at each size; medians, ratio and how each grows from one size to the next.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/e2e/webdriver.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace {

using nlohmann::json;

constexpr const char* kAccount = "u-1";
constexpr const char* kEmail = "bench@example.org";

json host_record(int i) {
  return {{"id", fmt::format("host-{}", i)},
          {"label", fmt::format("Host {}", i)},
          {"address", fmt::format("10.{}.{}.1", i / 250 % 250, i % 250)},
          {"port", 22},
          {"tags", json::array({"prod", "web"})},
          {"notes", ""},
          {"ssh_config", {{"username", "root"}}},
          {"updated_at", 2}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Awaited in the page: calls done() with milliseconds, or a text when something failed.
constexpr const char* kFrame = R"JS(
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
)JS";

}  // namespace

int main() {
  kt::standin::Backend backend;
  kt::standin::AuthRoutes routes{backend};
  kt::standin::SyncRoutes cloud{backend, routes};
  routes.add_account({kAccount, kEmail, "Bench", std::nullopt, 1, "free"});
  kt::e2e::Display display;
  kt::e2e::Session session(display,
                           {{"KESTRUNE_CA_FILE", backend.ca_file().string()}, {"KESTRUNE_CONNECT_TO", backend.connect_to()}});
  if (session.wait_ready() != "1") {
    fmt::print(stderr, "the interface did not start\n");
    return 1;
  }
  auto invoke = [&](const std::string& cmd, const json& args = json::object()) {
    return session.execute_async(R"JS(
      const [cmd, args, done] = arguments;
      window.__KT__.invoke(cmd, args).then((v) => done({ ok: v ?? null }), (e) => done({ err: String(e) }));
    )JS",
                                 {cmd, args});
  };
  if (auto r = invoke("auth_set_session", {{"sessionId", routes.create_session(kEmail)}}); !r.contains("ok")) {
    fmt::print(stderr, "signing in failed: {}\n", r.dump());
    return 1;
  }
  session.execute("document.querySelector(\".kt-nav [data-section='hosts']\").click(); return null;");

  auto ours = [&]() -> std::optional<double> {
    auto r = session.execute_async(std::string(kFrame) + R"JS(
      const done = arguments[arguments.length - 1];
      (async () => {
        const t0 = performance.now();
        await window.__KT_APP__.hosts.load();
        void document.body.offsetHeight;
        await frame();
        done(performance.now() - t0);
      })().catch((e) => done(String(e)));
    )JS");
    if (!r.is_number()) return std::nullopt;
    return r.get<double>();
  };
  auto reply = [&]() -> std::optional<double> {
    auto r = session.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const t0 = performance.now();
      window.__KT__.invoke("hosts_get_all", {}).then((hosts) => done(hosts.length >= 0 ? performance.now() - t0 : "none"),
                                                    (e) => done(String(e)));
    )JS");
    if (!r.is_number()) return std::nullopt;
    return r.get<double>();
  };
  auto bare = [&]() -> std::optional<double> {
    auto r = session.execute_async(std::string(kFrame) + R"JS(
      const done = arguments[arguments.length - 1];
      (async () => {
        const t0 = performance.now();
        const hosts = await window.__KT__.invoke("hosts_get_all", {});
        const box = document.createElement("div");
        box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:99999";
        for (const h of hosts) {
          const row = document.createElement("div");
          const label = document.createElement("strong");
          label.textContent = h.label;
          const where = document.createElement("span");
          where.textContent = ` ${h.address}:${h.port}`;
          row.append(label, where);
          box.append(row);
        }
        document.body.append(box);
        void document.body.offsetHeight;
        await frame();
        const ms = performance.now() - t0;
        box.remove();
        await frame();
        done(ms);
      })().catch((e) => done(String(e)));
    )JS");
    if (!r.is_number()) return std::nullopt;
    return r.get<double>();
  };

  struct Medians {
    double ours, bare, reply;
  };
  std::optional<Medians> prev;
  int have = 0;
  fmt::print("host list drawn in the window, 5 rounds turn about at each size:\n");
  for (int n : {500, 5000, 50000}) {
    for (; have < n; ++have) cloud.put_record(kAccount, "hosts", host_record(have));
    // The pull may outlast the driver's script limit: started here, its outcome polled.
    session.execute(R"JS(
      window.__benchPull = null;
      window.__KT__.invoke("sync_force_pull", { authToken: "" })
        .then(() => window.__KT_APP__.hosts.load())  // the page's own reload after the pull may still run
        .then(() => { window.__benchPull = "ok"; }, (e) => { window.__benchPull = String(e); });
      return null;
    )JS");
    json pulled;
    for (int i = 0; i < 3600 && pulled.is_null(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      pulled = session.execute("return window.__benchPull;");
    }
    if (pulled != "ok") {
      fmt::print(stderr, "pull of {} hosts failed: {}\n", n, pulled.dump());
      return 1;
    }
    auto rows = session.execute("return window.__KT_APP__.hosts.hosts.hosts.length;");
    if (rows != n) {
      fmt::print(stderr, "the app holds {} hosts, expected {}\n", rows.dump(), n);
      return 1;
    }
    (void)ours();  // warm: the first reload after a pull also settles the page's own reaction to it
    std::vector<double> o, b, r;
    for (int round = 0; round < 5; ++round) {
      using Side = std::function<std::optional<double>()>;
      const std::pair<Side, std::vector<double>*> sides[] = {{ours, &o}, {bare, &b}, {reply, &r}};
      for (int k = 0; k < 3; ++k) {
        const auto& [run, into] = sides[(round + k) % 3];
        auto t = run();
        if (!t) {
          fmt::print(stderr, "a reload at {} hosts failed\n", n);
          return 1;
        }
        into->push_back(*t);
      }
    }
    const Medians m{median(o), median(b), median(r)};
    fmt::print("  {:6} hosts: ours {:8.1f} ms  bare list {:8.1f} ms  ratio {:.2f}  hosts_get_all alone {:7.1f} ms", n,
               m.ours, m.bare, m.ours / m.bare, m.reply);
    if (prev)
      fmt::print("  growth ours x{:.1f}, bare x{:.1f}, hosts_get_all x{:.1f}", m.ours / prev->ours, m.bare / prev->bare,
                 m.reply / prev->reply);
    fmt::print("\n");
    prev = m;
  }
  return 0;
}
