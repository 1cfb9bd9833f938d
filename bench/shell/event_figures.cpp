#include "bench/shell/event_figures.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.hpp"

namespace kt::bench {

namespace {

double median(nlohmann::json list) {
  auto v = list.get<std::vector<double>>();
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The app's page: the shell's push path (an emit the page leaves to the shell, which pushes it
// back), the bridge's own emit (heard in the page, the shell told), and the payloads sent in
// alone (the shell acknowledges with null).
constexpr const char* kOurs = R"JS(
  const done = arguments[arguments.length - 1];
  (async () => {
    const chunk = "x".repeat(65536);
    const n = 256;
    const kt = window.__KT__;
    let arrived = 0, bytes = 0, finish = null;
    const off = kt.listen("bench:chunk", (p) => {
      arrived++; bytes += p.length;
      if (arrived === n && finish) finish();
    });
    const burst = async (send) => {
      arrived = 0; bytes = 0;
      const heard = new Promise((r) => (finish = r));
      const t0 = performance.now();
      const sent = [];
      for (let i = 0; i < n; i++) sent.push(send());
      await Promise.all([heard, ...sent]);
      return bytes / 1e6 / ((performance.now() - t0) / 1000);
    };
    const viaShell = () => burst(() => kt.invoke("plugin:event|emit", { event: "bench:chunk", payload: chunk }));
    const emit = () => burst(() => kt.emit("bench:chunk", chunk));
    const inbound = async () => {
      const t0 = performance.now();
      const sent = [];
      for (let i = 0; i < n; i++)
        sent.push(kt.invoke("plugin:event|emit", { event: "bench:none", payload: chunk, delivered: true }));
      await Promise.all(sent);
      return n * chunk.length / 1e6 / ((performance.now() - t0) / 1000);
    };
    await viaShell(); await emit(); await inbound();
    const out = { viaShell: [], emit: [], inbound: [] };
    for (let i = 0; i < 3; i++) {
      out.viaShell.push(await viaShell());
      out.emit.push(await emit());
      out.inbound.push(await inbound());
    }
    off();
    done(out);
  })().catch((e) => done(String(e)));
)JS";

std::optional<nlohmann::json> run_bare(const kt::e2e::Display& display) {
  kt::testing::TempDir home{"kt-bench-bare"};
  const auto log = home.path() / "bare.log";
  kt::e2e::Child child(
      {KT_BARE_EVENTS},
      {{"DISPLAY", display.name()}, {"HOME", home.path().string()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}},
      log);
  if (!child.wait(120000)) {
    child.stop();
    return std::nullopt;
  }
  std::ifstream f(log);
  for (std::string line; std::getline(f, line);)
    if (line.rfind("bare ", 0) == 0) return nlohmann::json::parse(line.substr(5), nullptr, false);
  return std::nullopt;
}

}  // namespace

bool print_event_figures(kt::e2e::Session& session, const kt::e2e::Display& display) {
  auto ours = session.execute_async(kOurs);
  if (!ours.is_object()) {
    fmt::print(stderr, "event loop failed: {}\n", ours.dump());
    return false;
  }
  auto bare = run_bare(display);
  if (!bare || !bare->is_object()) {
    fmt::print(stderr, "the bare WebKit program gave no figures\n");
    return false;
  }
  const double via_shell = median(ours["viaShell"]), emit = median(ours["emit"]), in = median(ours["inbound"]);
  const double bare_rt = median((*bare)["roundTrip"]), bare_one = median((*bare)["oneWay"]),
               bare_in = median((*bare)["inbound"]);
  fmt::print("events into the page (64 KiB payloads, warm, median of 3), beside bare WebKitGTK in this run:\n");
  fmt::print(
      "  round trip page -> shell -> page: ours {:.1f} MB/s, bare {:.1f} MB/s (ours/bare = {:.2f}, aim >= 1.0)\n",
      via_shell, bare_rt, via_shell / bare_rt);
  fmt::print("  page emit heard by its listeners: ours {:.1f} MB/s, bare round trip {:.1f} MB/s (ours/bare = {:.2f})\n",
             emit, bare_rt, emit / bare_rt);
  fmt::print("  page -> native alone: ours {:.1f} MB/s, bare {:.1f} MB/s (ours/bare = {:.2f})\n", in, bare_in,
             in / bare_in);
  fmt::print("  native -> page one way: bare {:.1f} MB/s (ours has no native-only source to time)\n", bare_one);
  return true;
}

}  // namespace kt::bench
