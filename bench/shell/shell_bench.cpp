// The desktop shell in the real window (Xvfb): time from exec to the page's first __KT__ call
// beside a bare WebKitGTK window with a custom scheme and a reply handler (built with this
// bench, launched the same way, turn about), memory at idle after sign-in with the hosts screen
// shown (PSS summed over the app and its WebKit processes, per process too) beside the bare window
// and MiniBrowser on a blank page (three rounds turn about), invoke
// round-trip latency for a trivial command (p50, p99), and events into the page (64 KiB
// payloads, beside a bare WebKitGTK program); the first screen: the pictures seen before the
// settled one and the time to it, beside the bare window. Usage: kt_bench_shell [pairs=5 | events | screen [rounds=3]]
#include <fmt/core.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/shell/event_figures.hpp"
#include "bench/support/proc_tree.hpp"
#include "testing/e2e/frames.hpp"
#include "testing/e2e/webdriver.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kt::bench::children_of;
using kt::bench::find_descendant;

namespace {

// One process of a measured tree: its name, its PSS and its private dirty memory in KiB. PSS
// splits a library's pages among every process on the machine that maps them, so it moves with
// whatever else runs; private dirty memory (heaps, buffers, written data) does not.
struct ProcMem {
  std::string comm;
  long long pss_kib = 0, dirty_kib = 0;
};

struct TreeMem {
  std::vector<ProcMem> procs;  // the root first
  long long pss_kib() const {
    long long t = 0;
    for (const auto& p : procs) t += p.pss_kib;
    return t;
  }
  long long dirty_kib() const {
    long long t = 0;
    for (const auto& p : procs) t += p.dirty_kib;
    return t;
  }
};

// A process and all its descendants, from their smaps_rollup.
TreeMem tree_memory(pid_t root) {
  TreeMem out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    ProcMem m;
    std::ifstream c(fmt::format("/proc/{}/comm", p));
    std::getline(c, m.comm);
    std::ifstream f(fmt::format("/proc/{}/smaps_rollup", p));
    for (std::string line; std::getline(f, line);) {
      auto value = [&](std::size_t at) { return std::stoll(line.substr(at)); };
      if (line.rfind("Pss:", 0) == 0) m.pss_kib += value(4);
      if (line.rfind("Private_Dirty:", 0) == 0) m.dirty_kib += value(14);
    }
    if (m.pss_kib > 0) out.procs.push_back(std::move(m));
    for (pid_t c2 : children_of(p)) todo.push_back(c2);
  }
  return out;
}

std::optional<long long> first_call_ms(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file() || it->path().filename().string().rfind("app.log", 0) != 0) continue;
    std::ifstream f(it->path());
    for (std::string line; std::getline(f, line);) {
      auto at = line.find("first page call ");
      if (at == std::string::npos) continue;
      auto after = line.find(" after ", at);
      if (after == std::string::npos) continue;
      return std::stoll(line.substr(after + 7));
    }
  }
  return std::nullopt;
}

struct Launch {
  kt::testing::TempDir home{"kt-bench-shell"};
  std::optional<kt::e2e::Child> child;
  ~Launch() { end(); }
  // Ends the launch and waits until every process it started has gone: one still exiting (the
  // app saving its state, WebKit's processes writing their data) would run beside the next one.
  void end() {
    if (!child) return;
    std::vector<pid_t> tree, todo{child->pid()};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      tree.push_back(p);
      for (pid_t c : children_of(p)) todo.push_back(c);
    }
    child.reset();
    auto alive = [](pid_t p) {
      const std::string stat = kt::bench::proc_text(fmt::format("/proc/{}/stat", p));
      auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 500 && std::any_of(tree.begin(), tree.end(), alive); ++i) std::this_thread::sleep_for(10ms);
  }
};

// Starts argv under its own private bus with a fresh HOME.
void launch(Launch& l, const kt::e2e::Display& d, std::vector<std::string> argv) {
  std::vector<std::string> full{KT_DBUS_RUN_SESSION, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  l.child.emplace(full,
                  std::map<std::string, std::string>{{"DISPLAY", d.name()},
                                                     {"HOME", l.home.path().string()},
                                                     {"XDG_CONFIG_HOME", (l.home.path() / ".config").string()},
                                                     {"XDG_DATA_HOME", (l.home.path() / ".local/share").string()},
                                                     {"GDK_BACKEND", "x11"},
                                                     {"NO_AT_BRIDGE", "1"}},
                  l.home.path() / "run.log");
}

std::optional<long long> bare_first_call_ms(const fs::path& home) {
  std::ifstream f(home / "first-call-ms");
  long long ms = 0;
  if (f >> ms) return ms;
  return std::nullopt;
}

// Launches argv and waits for its first call, read by `first` from the home; nothing after 30 s.
template <typename First>
std::optional<long long> time_first_call(Launch& l, const kt::e2e::Display& d, std::vector<std::string> argv,
                                         First first) {
  launch(l, d, std::move(argv));
  for (int i = 0; i < 1500; ++i) {
    if (auto ms = first(l.home.path())) return ms;
    std::this_thread::sleep_for(20ms);
  }
  fmt::print(stderr, "no first call within 30 s (see {})\n", (l.home.path() / "run.log").string());
  return std::nullopt;
}

struct Spread {
  double median = 0, lo = 0, hi = 0;
};

template <typename T>
Spread spread_of(std::vector<T> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {static_cast<double>(v[v.size() / 2]), static_cast<double>(v.front()), static_cast<double>(v.back())};
}

// Every side is measured after the same quiet time since its last action.
constexpr auto kIdleSettle = 8s;

// The app signed in with a session and showing its hosts screen, idle; its process tree.
TreeMem signed_in_idle_memory(const kt::e2e::Display& d) {
  kt::e2e::Session session(d);
  if (session.wait_ready() != "1") return {};
  auto signed_in = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: "bench-idle-memory" })
      .then(() => window.__KT_APP__.showSection("hosts"))
      .then(() => done(true), (e) => done(String(e)));
  )JS");
  if (signed_in != true) {
    fmt::print(stderr, "signing in failed: {}\n", signed_in.dump());
    return {};
  }
  std::this_thread::sleep_for(kIdleSettle);
  auto app = find_descendant(::getpid(), "kestrune-app");
  return app ? tree_memory(*app) : TreeMem{};
}

TreeMem blank_page_memory(const kt::e2e::Display& d, const std::string& binary, const std::string& comm,
                          std::vector<std::string> args) {
  Launch l;
  args.insert(args.begin(), binary);
  launch(l, d, args);
  std::this_thread::sleep_for(kIdleSettle);
  auto p = find_descendant(l.child->pid(), comm);
  return p ? tree_memory(*p) : TreeMem{};
}

double mib(long long kib) { return static_cast<double>(kib) / 1024.0; }

// "PSS MiB (dirty MiB): comm PSS/dirty ..."
std::string describe(const TreeMem& t) {
  std::string out = fmt::format("{:.1f} MiB (private dirty {:.1f}):", mib(t.pss_kib()), mib(t.dirty_kib()));
  for (const auto& p : t.procs) out += fmt::format(" {} {:.1f}/{:.1f}", p.comm, mib(p.pss_kib), mib(p.dirty_kib));
  return out;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// What a person sees from exec until the window settles: the screen read back while argv starts
// in `l`'s home, for `watch` (the settled screen is what the last 1.5 s showed).
kt::e2e::FrameSummary first_screen(Launch& l, const kt::e2e::Display& d, std::vector<std::string> argv,
                                   std::chrono::milliseconds watch) {
  const std::string argv0 = argv.front();
  kt::e2e::FrameWatch frames(d.name());
  launch(l, d, std::move(argv));
  std::this_thread::sleep_for(watch);
  auto seen = frames.frames();
  auto s = frames.stop();
  l.end();
  if (!s.ok) {
    fmt::print(stderr, "{}: {} pictures, none settled on the screen:", argv0, s.pictures);
    for (const auto& f : seen) fmt::print(stderr, " {:.0f} ms {:x};", f.ms, f.hash);
    fmt::print(stderr, "\n");
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kt::e2e::Display display;

  // 1. Exec to first call, ours beside the bare window, turn about. Ours twice per pair: the
  // first launch in a fresh home (the database is created) and a later one in the same home
  // (what a day's start is). "events" in place of the count: only the figures of part 2.
  const bool events_only = argc > 1 && std::string_view(argv[1]) == "events";
  // "screen": only the first screen's figures (part 1's pictures and time to the settled screen).
  const bool screen_only = argc > 1 && std::string_view(argv[1]) == "screen";
  const int screen_rounds = screen_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int pairs = events_only || screen_only ? 0 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<long long> ours_first, ours_later, bare;
  std::vector<double> ratio_first, ratio_later;
  for (int pair = 0; pair < pairs; ++pair) {
    std::optional<long long> b, first, later;
    auto run_bare = [&] {
      Launch l;
      b = time_first_call(l, display, {KT_BARE_WINDOW}, bare_first_call_ms);
    };
    auto run_ours = [&] {
      Launch l;
      first = time_first_call(l, display, {KT_APP_BINARY}, first_call_ms);
      l.end();
      fs::remove_all(l.home.path() / ".local/share/kestrune-app/logs");
      later = time_first_call(l, display, {KT_APP_BINARY}, first_call_ms);
    };
    if (pair % 2 == 0) {
      run_bare();
      run_ours();
    } else {
      run_ours();
      run_bare();
    }
    if (!b || !first || !later) return 1;
    bare.push_back(*b);
    ours_first.push_back(*first);
    ours_later.push_back(*later);
    ratio_first.push_back(static_cast<double>(*first) / static_cast<double>(std::max(1LL, *b)));
    ratio_later.push_back(static_cast<double>(*later) / static_cast<double>(std::max(1LL, *b)));
  }
  auto print_ms = [](const char* what, const std::vector<long long>& v) {
    auto s = spread_of(v);
    fmt::print("{}: median {:.0f} ms ({:.0f}..{:.0f})\n", what, s.median, s.lo, s.hi);
  };
  if (!events_only && !screen_only) {
    print_ms("first __KT__ call after exec, bare WebKitGTK window", bare);
    print_ms("first __KT__ call after exec, ours, later launch", ours_later);
    print_ms("first __KT__ call after exec, ours, first launch (database created)", ours_first);
    auto rl = spread_of(ratio_later), rf = spread_of(ratio_first);
    fmt::print(
        "start-up ratio ours/bare over {} pairs: later launch {:.2f} ({:.2f}..{:.2f}), first launch {:.2f} "
        "({:.2f}..{:.2f}) (aim <= 1.10)\n",
        pairs, rl.median, rl.lo, rl.hi, rf.median, rf.lo, rf.hi);
  }
  if (!events_only) {
    // The first screen: the pictures a person sees before the settled one, and when that one
    // appears, ours (a first launch, then a later one in the same home) beside the bare window,
    // three rounds turn about.
    {
      std::vector<double> frames_first, frames_later, frames_bare, ms_first, ms_later, ms_bare;
      std::vector<double> flat_first, flat_later, flat_bare;
      bool complete = true;
      for (int round = 0; round < screen_rounds && complete; ++round) {
        auto ours = [&] {
          Launch l;
          auto first = first_screen(l, display, {KT_APP_BINARY}, 6s);
          auto later = first_screen(l, display, {KT_APP_BINARY}, 6s);
          complete = complete && first.ok && later.ok;
          frames_first.push_back(first.before_settled);
          frames_later.push_back(later.before_settled);
          flat_first.push_back(first.flat_before);
          flat_later.push_back(later.flat_before);
          ms_first.push_back(first.settled_ms);
          ms_later.push_back(later.settled_ms);
        };
        auto bare_side = [&] {
          Launch l;
          auto b = first_screen(l, display, {KT_BARE_WINDOW}, 4s);
          complete = complete && b.ok;
          frames_bare.push_back(b.before_settled);
          flat_bare.push_back(b.flat_before);
          ms_bare.push_back(b.settled_ms);
        };
        if (round % 2 == 0) {
          ours();
          bare_side();
        } else {
          bare_side();
          ours();
        }
      }
      if (!complete) {
        fmt::print(stderr, "the first screen could not be watched (no picture drawn)\n");
        return 1;
      }
      auto line = [](const char* what, const std::vector<double>& frames, const std::vector<double>& flat,
                     const std::vector<double>& ms) {
        auto f = spread_of(frames), e = spread_of(flat), t = spread_of(ms);
        fmt::print(
            "  {}: {:.0f} pictures before the settled one ({:.0f}..{:.0f}; empty windows of one colour among "
            "them {:.0f}..{:.0f}), settled {:.0f} ms after exec ({:.0f}..{:.0f})\n",
            what, f.median, f.lo, f.hi, e.lo, e.hi, t.median, t.lo, t.hi);
      };
      fmt::print(
          "first screen (the screen read back from exec, {} rounds turn about; aim: none before the settled one):\n",
          screen_rounds);
      line("bare WebKitGTK window", frames_bare, flat_bare, ms_bare);
      line("ours, later launch", frames_later, flat_later, ms_later);
      line("ours, first launch (database created)", frames_first, flat_first, ms_first);
      std::vector<double> ratios;
      for (std::size_t i = 0; i < ms_bare.size(); ++i) ratios.push_back(ms_later[i] / std::max(1.0, ms_bare[i]));
      auto r = spread_of(ratios);
      fmt::print("  time to the settled screen ours/bare by round (later launch): {:.2f} ({:.2f}..{:.2f}), load {}\n",
                 r.median, r.lo, r.hi, load_average());
    }
  }
  if (screen_only) return 0;
  if (!events_only) {
    // Idle memory: ours signed in on the hosts screen beside the blank pages, three rounds turn
    // about (a side measured first or last sees other processes share its libraries differently).
    // Per process: PSS/private dirty MiB.
    fmt::print("idle memory (PSS, app + WebKit processes), load {}:\n", load_average());
    const bool have_mb = fs::exists(KT_MINIBROWSER);
    std::vector<double> per_mb, per_bare, dirty_mb;
    std::vector<long long> ours_pss, mb_pss, bare_pss;
    for (int round = 0; round < 3; ++round) {
      TreeMem ours_mem, bare_mem, mb_mem;
      auto measure = [&](int side) {
        if (side == 0) ours_mem = signed_in_idle_memory(display);
        if (side == 1) bare_mem = blank_page_memory(display, KT_BARE_WINDOW, "kt_bench_bare_w", {});
        if (side == 2 && have_mb) mb_mem = blank_page_memory(display, KT_MINIBROWSER, "MiniBrowser", {"about:blank"});
      };
      for (int i = 0; i < 3; ++i) measure((round + i) % 3);
      if (ours_mem.procs.empty() || bare_mem.procs.empty()) return 1;
      fmt::print("  round {}: ours (signed in, hosts screen) {}\n", round + 1, describe(ours_mem));
      fmt::print("           bare WebKitGTK window on its page {}\n", describe(bare_mem));
      if (!mb_mem.procs.empty()) fmt::print("           MiniBrowser on a blank page {}\n", describe(mb_mem));
      ours_pss.push_back(ours_mem.pss_kib());
      bare_pss.push_back(bare_mem.pss_kib());
      per_bare.push_back(static_cast<double>(ours_mem.pss_kib()) / static_cast<double>(bare_mem.pss_kib()));
      if (!mb_mem.procs.empty()) {
        mb_pss.push_back(mb_mem.pss_kib());
        per_mb.push_back(static_cast<double>(ours_mem.pss_kib()) / static_cast<double>(mb_mem.pss_kib()));
        dirty_mb.push_back(static_cast<double>(ours_mem.dirty_kib()) / static_cast<double>(mb_mem.dirty_kib()));
      }
    }
    auto op = spread_of(ours_pss), bp = spread_of(bare_pss), rb = spread_of(per_bare);
    fmt::print("idle memory (PSS, app + WebKit processes, signed in, hosts screen): {:.1f} MiB ({:.1f}..{:.1f})\n",
               mib(static_cast<long long>(op.median)), mib(static_cast<long long>(op.lo)),
               mib(static_cast<long long>(op.hi)));
    fmt::print("  bare WebKitGTK window on its page: {:.1f} MiB (ours/bare = {:.2f}, {:.2f}..{:.2f})\n",
               mib(static_cast<long long>(bp.median)), rb.median, rb.lo, rb.hi);
    if (!per_mb.empty()) {
      auto mp = spread_of(mb_pss), rm = spread_of(per_mb), pm = spread_of(dirty_mb);
      fmt::print(
          "  MiniBrowser on a blank page: {:.1f} MiB (ours/MiniBrowser = {:.2f}, {:.2f}..{:.2f}, aim <= 1.20; "
          "private dirty ours/MiniBrowser = {:.2f})\n",
          mib(static_cast<long long>(mp.median)), rm.median, rm.lo, rm.hi, pm.median);
    }
  }

  // 2. Round trips and events, driven in the page.
  kt::e2e::Session session(display);
  auto lat = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      for (let i = 0; i < 50; i++) await window.__KT__.invoke("plugin:app|version", {});
      // The page's clock is coarse (about 1 ms), so each sample times a batch of calls.
      const t = [];
      for (let i = 0; i < 200; i++) {
        const t0 = performance.now();
        for (let j = 0; j < 20; j++) await window.__KT__.invoke("plugin:app|version", {});
        t.push((performance.now() - t0) / 20);
      }
      done(t);
    })().catch((e) => done(String(e)));
  )JS");
  if (!lat.is_array()) {
    fmt::print(stderr, "invoke loop failed: {}\n", lat.dump());
    return 1;
  }
  std::vector<double> ms = lat.get<std::vector<double>>();
  double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  fmt::print(
      "invoke round trip (plugin:app|version, 20-call batches): p50 {:.3f} ms, p99 {:.3f} ms (aim p50 < 0.5 ms, "
      "aim/ours = {:.2f})\n",
      p50, p99, 0.5 / std::max(p50, 1e-6));

  if (!kt::bench::print_event_figures(session, display)) return 1;
  return 0;
}
