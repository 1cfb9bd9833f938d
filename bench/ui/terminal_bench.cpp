// Terminal output drawn in the real window: a local shell printing 32 MiB into the terminal
// beside xterm.js alone drawing the same bytes in the same terminal, both warmed first, seven
// pairs turn about (median ratio and spread); keystroke-to-echo latency (p50, p99) against the
// 15 ms aim; the size of the app's scripts (the first screen's and the terminal's); then a
// `cat` of a 100 MiB file on a loopback sshd in an SSH tab (our session and stream channel)
// beside `ssh -tt ... cat` of the same file in a local terminal tab and xterm.js alone drawing
// the same bytes, three rounds turn about.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "bench/support/proc_tree.hpp"
#include "testing/e2e/webdriver.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

constexpr long long kBytes = 32LL * 1024 * 1024;
constexpr int kPairs = 7;
constexpr long long kCatBytes = 100LL * 1024 * 1024;
constexpr int kCatRounds = 3;
constexpr std::string_view kLine = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\n";

std::string command_for(long long bytes) {
  return fmt::format("yes 'The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ' | head -c {}", bytes);
}

struct Spread {
  double median = 0, lo = 0, hi = 0;
};

Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

double native_mb_s() {
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(command_for(kBytes).c_str(), "r");
  if (!p) return 0;
  std::vector<char> buf(1 << 16);
  long long n = 0;
  for (size_t r; (r = fread(buf.data(), 1, buf.size(), p)) > 0;) n += static_cast<long long>(r);
  pclose(p);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(n) / 1e6 / s;
}

// The built scripts the window loads, summed, before compression.
void print_bundle_size() {
  namespace fs = std::filesystem;
  std::uintmax_t total = 0, terminal = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(KT_WEB_DIST) / "assets", ec)) {
    if (e.path().extension() != ".js") continue;
    total += e.file_size();
    if (e.path().filename().string().rfind("xterm-", 0) == 0) terminal += e.file_size();
  }
  if (ec || total == 0) {
    fmt::print(stderr, "no built scripts under {}\n", KT_WEB_DIST);
    return;
  }
  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  fmt::print("app script bundle: {:.2f} MiB uncompressed ({} bytes); aim < 1.5 MiB; ratio {:.3f}\n", mib, total,
             mib / 1.5);
  fmt::print("  of which loaded with the first terminal: {} bytes; before the first screen: {} bytes\n", terminal,
             total - terminal);
}

// CPU time of the page's web processes (the bench's own descendants) so far: on a loaded
// machine the page's work per megabyte moves much less than its wall-clock rate.
double page_cpu_ms() {
  double ms = 0;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::ifstream f("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm.rfind("WebKitWebProces", 0) == 0) ms += kt::bench::cpu_ms(p);
    for (pid_t c : kt::bench::children_of(p)) todo.push_back(c);
  }
  return ms;
}

}  // namespace

int main() {
  print_bundle_size();
  using kt::e2e::Display;
  using kt::e2e::Session;
  // An account on the stand-in: an SSH tab keeps its known hosts under the signed-in user.
  kt::standin::Backend backend;
  kt::standin::AuthRoutes routes{backend};
  routes.add_account({"u-1", "bench@example.org", "Bench", std::nullopt, 1, "free"});
  Display display;
  Session session(display,
                  {{"KESTRUNE_CA_FILE", backend.ca_file().string()}, {"KESTRUNE_CONNECT_TO", backend.connect_to()}});
  auto ready = session.wait_ready();
  if (ready != "1") {
    fmt::print(stderr, "the interface did not start: {}\n", ready.dump());
    return 1;
  }
  // Terminals are account work, and an SSH tab keeps its known hosts under the signed-in user:
  // sign in as the window does, the login page's link handed back through a second launch.
  auto login_url = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_login_start", { provider: "google" }).then((url) => {
      window.__ktLogin = window.__KT__.invoke("auth_await_callback", { reauthOnly: false });
      done(url);
    }, (e) => done("error: " + String(e)));
  )JS");
  const std::string url = login_url.is_string() ? login_url.get<std::string>() : "";
  const auto state_at = url.find("state=");
  if (state_at == std::string::npos) {
    fmt::print(stderr, "no login page: {}\n", login_url.dump());
    return 1;
  }
  const std::string state = url.substr(state_at + 6, url.find('&', state_at) - state_at - 6);
  (void)kt::testing::run_program(
      {KT_APP_BINARY, kt::standin::AuthRoutes::callback_link(routes.issue_code("bench@example.org"), state)}, {},
      session.app_env());
  auto signed_in = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ktLogin.then(() => window.__KT__.invoke("auth_is_authenticated", {}))
      .then((v) => done(v), (e) => done(String(e)));
  )JS");
  if (signed_in != true) {
    fmt::print(stderr, "signing in failed: {}\n", signed_in.dump());
    return 1;
  }
  // Open a local shell and wait for its prompt (or its error). The first terminal loads the
  // terminal code, so the tab appears a moment after the click.
  auto started = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT_APP__.openLocal();
    const t0 = Date.now();
    (function poll() {
      const t = window.__KT_APP__.activeTerminal();
      const b = t && t.el.querySelector('.kt-term-banner');
      if (b && !b.hidden && b.textContent) return done('error: ' + b.textContent);
      if (t && t.received > 0) return done('ok');
      if (Date.now() - t0 > 20000) return done('timeout');
      setTimeout(poll, 20);
    })();
  )JS");
  if (started != "ok") {
    fmt::print(stderr, "local shell: {}\n", started.dump());
    return 1;
  }

  // xterm.js alone: the same lines written straight into the same terminal, drawn (and, once,
  // hidden: parsed into the buffer, not drawn). The baseline of the drawn figure.
  auto alone = [&](long long bytes, bool hidden) {
    auto r = session.execute_async(R"JS(
      const [bytes, hidden, done] = arguments;
      const t = window.__KT_APP__.activeTerminal();
      const line = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\r\n";
      const chunk = line.repeat(Math.floor(65536 / line.length));
      const n = Math.max(1, Math.floor(bytes / chunk.length));
      t.el.style.display = hidden ? "none" : "";
      const t0 = performance.now();
      let left = n;
      for (let i = 0; i < n; i++)
        t.term.write(chunk, () => {
          if (--left) return;
          const s = (performance.now() - t0) / 1000;
          t.el.style.display = "";
          t.term.clear();
          done(n * chunk.length / 1e6 / s);
        });
    )JS",
                                   {bytes, hidden});
    return r.is_number() ? r.get<double>() : 0.0;
  };
  // Ours: from the command's Enter to the last byte drawn; also when the last byte reached the page.
  auto ours = [&](long long bytes) -> std::optional<std::pair<double, double>> {
    auto r = session.execute_async(R"JS(
      const [cmd, bytes, done] = arguments;
      const t = window.__KT_APP__.activeTerminal();
      const base = t.rendered, baseIn = t.received;
      let inMs = 0, finished = false, guard = 0;
      const write = t.term.write;
      const finish = (r) => {
        if (finished) return;
        finished = true;
        t.term.write = write;
        clearTimeout(guard);
        done(r);
      };
      // The end is seen as xterm.js takes each write in, as the baseline's is: no polling timer
      // runs beside the terminal's own.
      t.term.write = function (data, cb) {
        return write.call(this, data, () => {
          if (cb) cb();
          if (!inMs && t.received - baseIn >= bytes) inMs = performance.now() - t0;
          // Line feeds arrive as CR LF, so the drawn text is a little longer than the bytes.
          if (t.rendered - base >= bytes) {
            const ms = performance.now() - t0;
            t.term.clear();
            finish({ ms, inMs: inMs || ms });
          }
        });
      };
      guard = setTimeout(() => finish({ timeout: true, chars: t.rendered - base }), 600000);
      const t0 = performance.now();
      window.__KT__.invoke("pty_write", { sessionId: t.sessionId, data: Array.from(new TextEncoder().encode(cmd + "\r")) });
    )JS",
                                   {command_for(bytes), bytes});
    if (!r.is_object() || r.contains("timeout")) {
      fmt::print(stderr, "throughput run failed: {}\n", r.dump());
      return std::nullopt;
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    return std::pair(mb / (r["ms"].get<double>() / 1000.0), mb / (r["inMs"].get<double>() / 1000.0));
  };

  // Warm both sides (JIT, glyph caches, the reader's buffers), then pairs turn about.
  constexpr long long kWarm = 8LL * 1024 * 1024;
  (void)alone(kWarm, false);
  if (!ours(kWarm)) return 1;
  std::vector<double> drawn_alone, drawn_ours, delivered, ratios, cpu_ratios, cpu_alone, cpu_ours;
  for (int pair = 0; pair < kPairs; ++pair) {
    double a = 0, a_cpu = 0, o_cpu = 0;
    std::optional<std::pair<double, double>> o;
    auto run_alone = [&] {
      const double c0 = page_cpu_ms();
      a = alone(kBytes, false);
      a_cpu = page_cpu_ms() - c0;
    };
    auto run_ours = [&] {
      const double c0 = page_cpu_ms();
      o = ours(kBytes);
      o_cpu = page_cpu_ms() - c0;
    };
    if (pair % 2 == 0) {
      run_alone();
      run_ours();
    } else {
      run_ours();
      run_alone();
    }
    if (!o || a <= 0) return 1;
    drawn_alone.push_back(a);
    drawn_ours.push_back(o->first);
    delivered.push_back(o->second);
    ratios.push_back(o->first / a);
    const double mb = static_cast<double>(kBytes) / 1e6;
    cpu_alone.push_back(a_cpu / mb);
    cpu_ours.push_back(o_cpu / mb);
    if (o_cpu > 0) cpu_ratios.push_back(a_cpu / o_cpu);
  }
  const double hidden = alone(kBytes, true);
  const double native = native_mb_s();
  auto sa = spread_of(drawn_alone), so = spread_of(drawn_ours), sd = spread_of(delivered), sr = spread_of(ratios);
  fmt::print(
      "xterm.js alone ({} MiB written straight in, warmed): {:.1f} MB/s drawn ({:.1f}..{:.1f}), {:.1f} MB/s "
      "hidden (parse only)\n",
      kBytes >> 20, sa.median, sa.lo, sa.hi, hidden);
  fmt::print(
      "terminal_throughput: {:.1f} MB/s drawn ({:.1f}..{:.1f}) from a local shell; delivered to the page "
      "{:.1f} MB/s; native pipe {:.1f} MB/s\n",
      so.median, so.lo, so.hi, sd.median, native);
  fmt::print("drawn ratio ours/xterm.js alone over {} pairs: {:.3f} ({:.3f}..{:.3f}) (aim >= 0.95)\n", kPairs,
             sr.median, sr.lo, sr.hi);
  auto ca = spread_of(cpu_alone), co = spread_of(cpu_ours), cr = spread_of(cpu_ratios);
  fmt::print(
      "page process CPU per MB drawn: ours {:.1f} ms ({:.1f}..{:.1f}), xterm.js alone {:.1f} ms ({:.1f}..{:.1f}); "
      "alone/ours by pair {:.3f} ({:.3f}..{:.3f})\n",
      co.median, co.lo, co.hi, ca.median, ca.lo, ca.hi, cr.median, cr.lo, cr.hi);

  // Latency: one character typed through xterm until its echo is drawn, 200 times.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto lat = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const t = window.__KT_APP__.activeTerminal();
    const out = [];
    let i = 0;
    function one() {
      if (i++ >= 200) {
        window.__KT__.invoke("pty_write", { sessionId: t.sessionId, data: [21] });  // clear the line
        return done(out);
      }
      const before = t.rendered;
      const t0 = performance.now();
      window.__KT__.invoke("pty_write", { sessionId: t.sessionId, data: [97] });
      (function poll() {
        if (t.rendered > before) { out.push(performance.now() - t0); return setTimeout(one, 5); }
        if (performance.now() - t0 > 2000) { out.push(2000); return setTimeout(one, 5); }
        setTimeout(poll, 0);
      })();
    }
    one();
  )JS");
  std::vector<double> v;
  for (auto& x : lat) v.push_back(x.get<double>());
  std::sort(v.begin(), v.end());
  if (v.empty()) return 1;
  auto pct = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  fmt::print("keystroke_echo_latency: p50 {:.2f} ms, p99 {:.2f} ms; aim p50 15 ms; ratio {:.3f}\n", pct(0.5), pct(0.99),
             pct(0.5) / 15.0);

  // Over SSH: a file of whole lines on a loopback sshd, readable by its login user.
  kt::testing::SshdFixture sshd;
  kt::testing::TempDir cat_dir("kt-ui-bench-cat");
  const auto cat_file = cat_dir / "lines.txt";
  const long long lines = kCatBytes / static_cast<long long>(kLine.size());
  {
    std::ofstream f(cat_file, std::ios::binary);
    std::string block;
    for (int i = 0; i < 1024; ++i) block += kLine;
    for (long long i = 0; i < lines / 1024; ++i) f << block;
    for (long long i = 0; i < lines % 1024; ++i) f << kLine;
  }
  ::chmod(cat_dir.path().c_str(), 0755);
  ::chmod(cat_file.c_str(), 0644);
  // The remote terminal writes each line feed as CR LF; both sides draw the same characters.
  const long long drawn = lines * static_cast<long long>(kLine.size() + 1);
  const double cat_mb = static_cast<double>(drawn) / 1e6;
  // The marker is printed by the command, so the typed line's echo (which spells it apart)
  // does not start the clock, and neither side counts connecting.
  const std::string marked_cat = "printf '%s-%s\\n' KT BENCH; cat " + cat_file.string();
  auto opened = session.execute_async(R"JS(
    const [port, user, key, done] = arguments;
    const app = window.__KT_APP__;
    const local = app.openLocal();
    const ssh = app.newView("bench over ssh", "ssh");
    window.__ktBench = { local, ssh };
    void ssh.startSsh({ label: "bench", host: "127.0.0.1", port, username: user, password: null, privateKey: key,
                        passphrase: null, keepaliveInterval: null, startupCommand: null, hostOs: null });
    const t0 = Date.now();
    (function poll() {
      for (const v of [local, ssh]) {
        const b = v.el.querySelector('.kt-term-banner');
        if (b && !b.hidden && b.classList.contains("error")) return done('error: ' + b.textContent);
      }
      if (local.received > 0 && ssh.received > 0) return done('ok');
      if (Date.now() - t0 > 30000) return done('timeout');
      setTimeout(poll, 20);
    })();
  )JS",
                                      {sshd.port(), sshd.user(), sshd.client_key().private_pem});
  if (opened != "ok") {
    fmt::print(stderr, "ssh tab: {}\n", opened.dump());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both prompts drawn
  // One side's run: the command typed into its tab, timed from the marker drawn to the last
  // line drawn: MB/s drawn, and the page's and the app process's CPU per MB (for `ssh -tt` the
  // ssh client's own CPU is not the app's). Nothing when it failed.
  struct CatRun {
    double mb_s = 0, page_ms = 0, app_ms = 0;
  };
  const auto app_pid = kt::bench::find_descendant(::getpid(), "kestrune-app");
  auto app_cpu_ms = [&] { return app_pid ? kt::bench::cpu_ms(*app_pid) : 0.0; };
  auto cat_run = [&](const std::string& which, const std::string& cmd) -> std::optional<CatRun> {
    const double page0 = page_cpu_ms(), app0 = app_cpu_ms();
    auto r = session.execute_async(R"JS(
      const [which, cmd, expect, done] = arguments;
      const app = window.__KT_APP__;
      const v = window.__ktBench[which];
      app.tabs.select(v.sessionId);
      const write = v.term.write;
      let t0 = 0, base = 0, tail = "", finished = false, guard = 0;
      const finish = (r) => {
        if (finished) return;
        finished = true;
        v.term.write = write;
        clearTimeout(guard);
        v.term.clear();
        done(r);
      };
      v.term.write = function (data, cb) {
        if (!t0) {
          const s = tail + data;
          const at = s.indexOf("KT-BENCH\r\n");
          if (at >= 0) {
            t0 = performance.now();
            base = v.rendered + (at + 10 - tail.length);
          } else tail = s.slice(-16);
        }
        return write.call(this, data, () => {
          if (cb) cb();
          if (t0 && v.rendered - base >= expect) finish({ ms: performance.now() - t0 });
        });
      };
      guard = setTimeout(() => finish({ timeout: true, chars: v.rendered - base }), 600000);
      v.writeInput(Array.from(new TextEncoder().encode(cmd + "\r")));
    )JS",
                                   {which, cmd, drawn});
    if (!r.is_object() || r.contains("timeout")) {
      fmt::print(stderr, "cat run ({}) failed: {}\n", which, r.dump());
      return std::nullopt;
    }
    return CatRun{cat_mb / (r["ms"].get<double>() / 1000.0), (page_cpu_ms() - page0) / cat_mb,
                  (app_cpu_ms() - app0) / cat_mb};
  };
  const std::string ssh_tt = fmt::format(
      "ssh -tt -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ControlPath=none "
      "-i {} -p {} {}@127.0.0.1 \"{}\"",
      sshd.client_key().private_path.string(), sshd.port(), sshd.user(), marked_cat);
  auto select_local = [&] {
    session.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.__KT_APP__.tabs.select(window.__ktBench.local.sessionId);
      setTimeout(() => done(true), 100);
    )JS");
  };
  // xterm.js alone for as many bytes: past 50 MB waiting it discards writes, so at most 8 MiB
  // is handed to it ahead of what it has taken in.
  auto alone_paced = [&](long long bytes) {
    auto r = session.execute_async(R"JS(
      const [bytes, done] = arguments;
      const t = window.__KT_APP__.activeTerminal();
      const line = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\r\n";
      const chunk = line.repeat(Math.floor(65536 / line.length));
      const n = Math.max(1, Math.floor(bytes / chunk.length));
      const t0 = performance.now();
      let written = 0, taken = 0;
      const more = () => {
        while (written < n && written - taken < 128) {
          written++;
          t.term.write(chunk, () => {
            if (++taken === n) {
              const s = (performance.now() - t0) / 1000;
              t.term.clear();
              return done(n * chunk.length / 1e6 / s);
            }
            more();
          });
        }
      };
      more();
    )JS",
                                   {bytes});
    return r.is_number() ? r.get<double>() : 0.0;
  };
  std::vector<double> cat_ours, cat_tt, cat_alone, cat_vs_tt, cat_vs_alone, page_ours, page_tt, app_ours, app_tt;
  for (int round = 0; round < kCatRounds; ++round) {
    std::optional<CatRun> o, t;
    double a = 0;
    auto run_alone = [&] {
      select_local();
      a = alone_paced(kCatBytes);
    };
    if (round % 2 == 0) {
      o = cat_run("ssh", marked_cat);
      t = cat_run("local", ssh_tt);
      run_alone();
    } else {
      run_alone();
      t = cat_run("local", ssh_tt);
      o = cat_run("ssh", marked_cat);
    }
    if (!o || !t || a <= 0) return 1;
    cat_ours.push_back(o->mb_s);
    cat_tt.push_back(t->mb_s);
    cat_alone.push_back(a);
    cat_vs_tt.push_back(o->mb_s / t->mb_s);
    cat_vs_alone.push_back(o->mb_s / a);
    page_ours.push_back(o->page_ms);
    page_tt.push_back(t->page_ms);
    app_ours.push_back(o->app_ms);
    app_tt.push_back(t->app_ms);
  }
  auto co2 = spread_of(cat_ours), ct = spread_of(cat_tt), cal = spread_of(cat_alone), rt = spread_of(cat_vs_tt),
       ra = spread_of(cat_vs_alone);
  fmt::print(
      "cat of {} MiB over SSH, drawn: ours (SSH tab) {:.1f} MB/s ({:.1f}..{:.1f}), ssh -tt in a local tab {:.1f} MB/s "
      "({:.1f}..{:.1f}), xterm.js alone {:.1f} MB/s ({:.1f}..{:.1f})\n",
      kCatBytes >> 20, co2.median, co2.lo, co2.hi, ct.median, ct.lo, ct.hi, cal.median, cal.lo, cal.hi);
  fmt::print("cat ratio ours/ssh -tt over {} rounds: {:.3f} ({:.3f}..{:.3f}) (aim >= 1.0); ours/xterm.js alone {:.3f} "
             "({:.3f}..{:.3f})\n",
             kCatRounds, rt.median, rt.lo, rt.hi, ra.median, ra.lo, ra.hi);
  fmt::print("cat CPU per MB: page ours {:.1f} ms, ssh -tt {:.1f} ms; app process ours {:.1f} ms, ssh -tt {:.1f} ms\n",
             spread_of(page_ours).median, spread_of(page_tt).median, spread_of(app_ours).median,
             spread_of(app_tt).median);
  return 0;
}
