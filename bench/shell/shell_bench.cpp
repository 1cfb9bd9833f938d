// The desktop shell in the real window (Xvfb): time from exec to the page's first __KT__ call,
// memory at idle (PSS summed over the app and its WebKit processes), invoke round-trip latency
// for a trivial command (p50, p99), and events into the page (64 KiB payloads, beside a bare
// WebKitGTK program). Each figure is printed beside its aim or baseline; the idle memory also
// beside WebKit's own MiniBrowser on a blank page.
#include <fmt/core.h>
#include <signal.h>
#include <sys/types.h>
#include <cstdio>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/shell/event_figures.hpp"
#include "testing/e2e/webdriver.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// PSS in KiB of a process and all its descendants.
long long tree_pss_kib(pid_t root) {
  long long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream f(fmt::format("/proc/{}/smaps_rollup", p));
    for (std::string line; std::getline(f, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::stoll(line.substr(4));
    for (pid_t c : children_of(p)) todo.push_back(c);
  }
  return total;
}

std::optional<pid_t> find_descendant(pid_t root, const std::string& comm_prefix) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream f(fmt::format("/proc/{}/comm", p));
    std::string comm;
    std::getline(f, comm);
    if (p != root && comm.rfind(comm_prefix, 0) == 0) return p;
    for (pid_t c : children_of(p)) todo.push_back(c);
  }
  return std::nullopt;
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
                                                     {"GDK_BACKEND", "x11"}},
                  l.home.path() / "run.log");
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kt::e2e::Display display;

  // 1. Exec to first call, then idle memory, over a few launches.
  std::vector<long long> firsts;
  long long app_pss = 0;
  for (int run = 0; run < 3; ++run) {
    Launch l;
    launch(l, display, {KT_APP_BINARY});
    std::optional<long long> ms;
    for (int i = 0; i < 600 && !ms; ++i) {
      std::this_thread::sleep_for(50ms);
      ms = first_call_ms(l.home.path());
    }
    if (!ms) {
      fmt::print(stderr, "the page made no call within 30 s (see {})\n", (l.home.path() / "run.log").string());
      return 1;
    }
    firsts.push_back(*ms);
    if (run == 0) {
      std::this_thread::sleep_for(5s);
      auto app = find_descendant(l.child->pid(), "kestrune-app");
      app_pss = app ? tree_pss_kib(*app) : 0;
    }
  }
  std::sort(firsts.begin(), firsts.end());
  fmt::print("first __KT__ call after exec: median {} ms (aim < 400 ms, aim/ours = {:.2f})\n", firsts[1],
             400.0 / static_cast<double>(std::max(1LL, firsts[1])));
  fmt::print("idle memory (PSS, app + WebKit processes): {:.1f} MiB (aim < 230 MiB, aim/ours = {:.2f})\n",
             static_cast<double>(app_pss) / 1024.0, 230.0 * 1024.0 / static_cast<double>(std::max(1LL, app_pss)));
  if (fs::exists(KT_MINIBROWSER)) {
    Launch l;
    launch(l, display, {KT_MINIBROWSER, "about:blank"});
    std::this_thread::sleep_for(6s);
    auto mb = find_descendant(l.child->pid(), "MiniBrowser");
    long long pss = mb ? tree_pss_kib(*mb) : 0;
    if (pss > 0)
      fmt::print("  baseline MiniBrowser on a blank page: {:.1f} MiB (ours/baseline = {:.2f})\n",
                 static_cast<double>(pss) / 1024.0, static_cast<double>(app_pss) / static_cast<double>(pss));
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
