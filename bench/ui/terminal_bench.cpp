// Terminal throughput (a local shell printing 64 MiB into xterm.js, MB/s rendered) and
// keystroke-to-echo latency (p50, p99) in the real window, and the size of the app's scripts.
// The baseline of the throughput is the same command read natively from a pipe; the latency is
// set against the 15 ms aim, the scripts against 1.5 MiB before compression.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "testing/e2e/webdriver.hpp"

namespace {

constexpr long long kBytes = 64LL * 1024 * 1024;
constexpr const char* kCommand =
    "yes 'The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ' | head -c 67108864";

double native_mb_s() {
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(kCommand, "r");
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
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(KT_WEB_DIST) / "assets", ec))
    if (e.path().extension() == ".js") total += e.file_size();
  if (ec || total == 0) {
    fmt::print(stderr, "no built scripts under {}\n", KT_WEB_DIST);
    return;
  }
  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  fmt::print("app script bundle: {:.2f} MiB uncompressed ({} bytes); aim < 1.5 MiB; ratio {:.3f}\n", mib, total,
             mib / 1.5);
}

}  // namespace

int main() {
  print_bundle_size();
  using kt::e2e::Display;
  using kt::e2e::Session;
  Display display;
  Session session(display);
  auto ready = session.wait_ready();
  if (ready != "1") {
    fmt::print(stderr, "the interface did not start: {}\n", ready.dump());
    return 1;
  }
  // A local shell is account work: sign in with a session first.
  auto signed_in = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: "bench-local-shell" })
      .then(() => window.__KT__.invoke("auth_is_authenticated", {}))
      .then((v) => done(v), (e) => done(String(e)));
  )JS");
  if (signed_in != true) {
    fmt::print(stderr, "signing in failed: {}\n", signed_in.dump());
    return 1;
  }
  // Open a local shell and wait for its prompt (or its error).
  auto started = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const t = window.__KT_APP__.openLocal();
    const t0 = Date.now();
    (function poll() {
      const b = t.el.querySelector('.kt-term-banner');
      if (b && !b.hidden && b.textContent) return done('error: ' + b.textContent);
      if (t.received > 0) return done('ok');
      if (Date.now() - t0 > 20000) return done('timeout');
      setTimeout(poll, 20);
    })();
  )JS");
  if (started != "ok") {
    fmt::print(stderr, "local shell: {}\n", started.dump());
    return 1;
  }

  // xterm.js alone: 16 MiB of the same lines written straight into the terminal, drawn, and
  // again with the terminal hidden (parsed into the buffer, not drawn). Shows how much of the
  // end-to-end figure the page's own drawing takes.
  auto direct = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const t = window.__KT_APP__.activeTerminal();
    const line = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\r\n";
    const chunk = line.repeat(Math.floor(65536 / line.length));
    const n = Math.floor(16 * 1048576 / chunk.length);
    const once = (hidden) => new Promise((resolve) => {
      t.el.style.display = hidden ? "none" : "";
      const t0 = performance.now();
      let left = n;
      for (let i = 0; i < n; i++)
        t.term.write(chunk, () => { if (--left === 0) resolve(n * chunk.length / 1e6 / ((performance.now() - t0) / 1000)); });
    });
    (async () => {
      const drawn = await once(false), hidden = await once(true);
      t.el.style.display = "";
      t.term.clear();
      done({ drawn, hidden });
    })();
  )JS");
  fmt::print("xterm.js alone (16 MiB written straight in): {:.1f} MB/s drawn, {:.1f} MB/s hidden (parse only)\n",
             direct["drawn"].get<double>(), direct["hidden"].get<double>());

  // Throughput: from the command's Enter to the last of 64 MiB drawn.
  auto tput = session.execute_async(R"JS(
    const [cmd, bytes, done] = arguments;
    const t = window.__KT_APP__.activeTerminal();
    const base = t.rendered, baseIn = t.received;
    const t0 = performance.now();
    let inMs = 0;
    window.__KT__.invoke("pty_write", { sessionId: t.sessionId, data: Array.from(new TextEncoder().encode(cmd + "\r")) });
    (function poll() {
      if (!inMs && t.received - baseIn >= bytes) inMs = performance.now() - t0;
      // Line feeds arrive as CR LF, so the drawn text is a little longer than the bytes.
      if (t.rendered - base >= bytes) return done({ ms: performance.now() - t0, inMs: inMs || performance.now() - t0, chars: t.rendered - base });
      if (performance.now() - t0 > 600000) return done({ timeout: true, chars: t.rendered - base });
      setTimeout(poll, 10);
    })();
  )JS",
                                    {kCommand, kBytes});
  double native = native_mb_s();
  if (tput.contains("timeout")) {
    fmt::print(stderr, "throughput run timed out after {} characters\n", tput["chars"].dump());
    return 1;
  }
  double ms = tput["ms"].get<double>();
  double ours = static_cast<double>(kBytes) / 1e6 / (ms / 1000.0);
  fmt::print("terminal_throughput: {:.1f} MB/s rendered (64 MiB in {:.0f} ms); native pipe {:.1f} MB/s; ratio {:.3f}\n",
             ours, ms, native, native > 0 ? ours / native : 0.0);
  fmt::print("  delivered to the page: {:.1f} MB/s; aim 30 MB/s rendered; ours/aim {:.3f}\n",
             static_cast<double>(kBytes) / 1e6 / (tput["inMs"].get<double>() / 1000.0), ours / 30.0);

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
  return 0;
}
