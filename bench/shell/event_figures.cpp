#include "bench/shell/event_figures.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Native -> page one way, ours: the push app's command emits 256 payloads of 64 KiB from a
// command worker through the shell's event sink, heard by a page listener (the one payload the
// command is given is 0.4 % of what it pushes); the bare program's
// page asks its native side for the same pushes. A warm-up burst on the first run of a session.
constexpr const char* kNativePush = R"JS(
  const done = arguments[arguments.length - 1];
  (async () => {
    const kt = window.__KT__;
    const n = 256, chunk = JSON.stringify("x".repeat(65536));
    let arrived = 0, bytes = 0, finish = null;
    const off = kt.listen("bench:native", (p) => {
      arrived++; bytes += p.length;
      if (arrived === n && finish) finish();
    });
    const burst = async () => {
      arrived = 0; bytes = 0;
      const heard = new Promise((r) => (finish = r));
      const t0 = performance.now();
      await Promise.all([heard, kt.invoke("test_native_push", { event: "bench:native", payloads: [chunk], count: n })]);
      return bytes / 1e6 / ((performance.now() - t0) / 1000);
    };
    if (!window.__ktBenchWarm) { await burst(); window.__ktBenchWarm = true; }
    const out = [];
    for (let i = 0; i < 3; i++) out.push(await burst());
    off();
    done(out);
  })().catch((e) => done(String(e)));
)JS";

// Native -> page through a terminal, ours: a local shell session whose program, once told to
// start, writes the file of 16 MiB of "x" into its terminal; timed in the page from the keystroke
// that starts it to the last byte heard on the stream channel. The channel is the bench's own (it takes the
// window's stream from the app's page, at the end of this session), so nothing draws the bytes
// and nothing pauses the reader. kTerminalSetup defines the run, kTerminalRun
// times one.
constexpr const char* kTerminalSetup = R"JS(
  const [file, bytes, done] = arguments;
  (async () => {
    const kt = window.__KT__;
    await kt.invoke("auth_set_session", { sessionId: "bench-events-one-way" });
    let sid = "", got = 0, finish = null, runs = 0;
    const ch = kt.channel((m) => {
      if (m.sessionId !== sid || m.event !== "pty_data") return;
      got += m.data.length;
      if (got >= bytes && finish) finish();
    });
    await kt.invoke("terminal_stream_register", { channel: ch });
    window.__ktBenchOneWay = async () => {
      sid = "bench-one-way-" + runs++; got = 0;
      const heard = new Promise((r) => (finish = r));
      // No echo and no output processing: the page hears the file's bytes and nothing else.
      await kt.invoke("pty_spawn", { sessionId: sid, cols: 200, rows: 50, shell: "/usr/bin/env",
        args: ["sh", "-c", 'stty raw -echo; printf r; read _; exec cat "$0"', file] });
      while (got < 1) await new Promise((r) => setTimeout(r, 5));
      got = 0;
      const t0 = performance.now();
      await kt.invoke("pty_write", { sessionId: sid, data: [10] });
      await heard;
      const rate = got / 1e6 / ((performance.now() - t0) / 1000);
      await kt.invoke("pty_kill", { sessionId: sid }).catch(() => {});
      return rate;
    };
    done(true);
  })().catch((e) => done(String(e)));
)JS";

constexpr const char* kTerminalRun = R"JS(
  const done = arguments[arguments.length - 1];
  window.__ktBenchOneWay().then(done, (e) => done(String(e)));
)JS";

constexpr std::size_t kTerminalBytes = 16u << 20;

// The same file through a bare pseudo-terminal in raw mode, read by this process: what the
// kernel's terminal layer alone allows, the ceiling of the figure above.
double pty_alone_mb_s(const std::string& file) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 0;
  const std::string slave = ptsname(master);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int fd = open(slave.c_str(), O_RDWR);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    dup2(fd, 1);
    execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<char> buf(1 << 16);
  std::size_t n = 0;
  while (n < kTerminalBytes) {
    ssize_t r = read(master, buf.data(), buf.size());
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(master);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(n) / 1e6 / s;
}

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
  // Three rounds turn about, each ours (the app's round trips, then the push app's one-way
  // bursts: a warm-up, then three bursts of each kind) and the bare program (the same); the
  // figures are the medians of all bursts, each ratio the median of the rounds' ratios.
  constexpr int kRounds = 3;
  kt::e2e::Session push(display, {}, KT_PUSH_APP);
  if (push.wait_ready() != "1") {
    fmt::print(stderr, "the push app did not boot\n");
    return false;
  }
  nlohmann::json ours = {{"viaShell", nlohmann::json::array()}, {"emit", nlohmann::json::array()},
                         {"inbound", nlohmann::json::array()}, {"oneWay", nlohmann::json::array()}};
  nlohmann::json bare = {{"roundTrip", nlohmann::json::array()}, {"oneWay", nlohmann::json::array()},
                         {"inbound", nlohmann::json::array()}};
  std::vector<double> emit_ratios, shell_ratios, one_way_ratios;
  for (int round = 0; round < kRounds; ++round) {
    nlohmann::json o, w, b;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        o = session.execute_async(kOurs);
        if (!o.is_object()) {
          fmt::print(stderr, "event loop failed: {}\n", o.dump());
          return false;
        }
        w = push.execute_async(kNativePush);
        if (!w.is_array()) {
          fmt::print(stderr, "native push failed: {}\n", w.dump());
          return false;
        }
      } else {
        auto got = run_bare(display);
        if (!got || !got->is_object()) {
          fmt::print(stderr, "the bare WebKit program gave no figures\n");
          return false;
        }
        b = std::move(*got);
      }
    }
    for (const char* k : {"viaShell", "emit", "inbound"})
      for (const auto& v : o[k]) ours[k].push_back(v);
    for (const auto& v : w) ours["oneWay"].push_back(v);
    for (const char* k : {"roundTrip", "oneWay", "inbound"})
      for (const auto& v : b[k]) bare[k].push_back(v);
    emit_ratios.push_back(median(o["emit"]) / median(b["roundTrip"]));
    shell_ratios.push_back(median(o["viaShell"]) / median(b["roundTrip"]));
    one_way_ratios.push_back(median(w) / median(b["oneWay"]));
  }
  kt::testing::TempDir files{"kt-bench-one-way", kt::testing::TempDir::Place::Memory};
  const std::string file = (files.path() / "x").string();
  std::ofstream(file, std::ios::binary) << std::string(kTerminalBytes, 'x');
  // A warm-up of each, then three pairs turn about.
  auto ready = session.execute_async(kTerminalSetup, {file, kTerminalBytes});
  std::vector<double> terminal, pty_alone;
  auto ours_once = [&]() -> bool {
    auto r = session.execute_async(kTerminalRun);
    if (!r.is_number()) {
      fmt::print(stderr, "terminal run failed: {}\n", r.dump());
      return false;
    }
    terminal.push_back(r.get<double>());
    return true;
  };
  if (ready != true) {
    fmt::print(stderr, "terminal set-up failed: {}\n", ready.dump());
    return false;
  }
  if (!ours_once()) return false;
  (void)pty_alone_mb_s(file);
  terminal.clear();
  for (int pair = 0; pair < 3; ++pair) {
    if (pair % 2 == 1) pty_alone.push_back(pty_alone_mb_s(file));
    if (!ours_once()) return false;
    if (pair % 2 == 0) pty_alone.push_back(pty_alone_mb_s(file));
  }
  auto by_round = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("{:.2f}, {:.2f}..{:.2f}", v[v.size() / 2], v.front(), v.back());
  };
  const double via_shell = median(ours["viaShell"]), emit = median(ours["emit"]), in = median(ours["inbound"]),
               one = median(ours["oneWay"]);
  const double bare_rt = median(bare["roundTrip"]), bare_one = median(bare["oneWay"]),
               bare_in = median(bare["inbound"]);
  fmt::print("events into the page (64 KiB payloads, warm, {} rounds turn about, median of the bursts), beside bare "
             "WebKitGTK in this run:\n",
             kRounds);
  fmt::print(
      "  page emit -> native -> page (the page's emit heard by its listeners, the shell told): ours {:.1f} MB/s, "
      "bare round trip {:.1f} MB/s (ours/bare by round = {}, aim >= 1.0)\n",
      emit, bare_rt, by_round(emit_ratios));
  fmt::print(
      "  native -> page one way (a command worker's emits heard by a listener): ours {:.1f} MB/s, bare {:.1f} MB/s "
      "(ours/bare by round = {}, aim >= 0.8)\n",
      one, bare_one, by_round(one_way_ratios));
  fmt::print(
      "  a command's push back (invoke plugin:event|emit, page -> shell -> page): ours {:.1f} MB/s, bare round trip "
      "{:.1f} MB/s (ours/bare by round = {})\n",
      via_shell, bare_rt, by_round(shell_ratios));
  fmt::print("  page -> native alone: ours {:.1f} MB/s, bare {:.1f} MB/s (ours/bare = {:.2f})\n", in, bare_in,
             in / bare_in);
  const double term = median(nlohmann::json(terminal)), pty = median(nlohmann::json(pty_alone));
  fmt::print(
      "  native -> page from a terminal (a local shell's output heard on the stream channel): ours {:.1f} MB/s; the "
      "same bytes through a bare pseudo-terminal {:.1f} MB/s (ours/pseudo-terminal = {:.2f})\n",
      term, pty, term / pty);
  return true;
}

}  // namespace kt::bench
