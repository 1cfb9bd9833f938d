// Local shell throughput and echo latency. Throughput: a program printing N bytes (default
// 256 MiB of base64) through PtyService's reader, batching, framing and stream into a counting
// sink that takes the messages as text over a registered channel, against draining the same
// program's PTY with a bare read loop, in the same run. Latency: one byte written to a raw-mode
// `cat` until its echo reaches the sink, p50 and p99. A warm-up run of each side, then seven
// pairs of runs, alternating which side goes first; the median of the pairs' ratios is printed
// with the spread. Usage: pty_bench [MiB]
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/terminal/pty_service.hpp"
#include "bench/support/stream_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the messages as JSON text over the page's channel, as the window's sink does (it hands
// the text to the page unread), and counts the bytes of each "data" string without building a
// tree of it.
class CountingSink final : public kt::EventSink {
 public:
  bool send_channel_text(const kt::ChannelRef&, std::string message_json) override {
    static constexpr std::string_view kEvent = "{\"event\":\"";
    std::string_view m(message_json);
    if (!m.starts_with(kEvent)) return true;
    m.remove_prefix(kEvent.size());
    emit_text(m.substr(0, m.find('"')), std::move(message_json));
    return true;
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    bool wake = false;
    if (event == "pty_data") {
      std::size_t n = kt::bench::data_bytes(payload_json);
      auto now = Clock::now();
      std::lock_guard lk(mu_);
      bytes_ += n;
      last_ = now;
      wake = bytes_ >= want_;
    } else if (event == "pty_exit") {
      std::lock_guard lk(mu_);
      exited_ = true;
      wake = true;
    }
    // Like the window's sink, which wakes its main loop once per flush, not per message.
    if (wake) cv_.notify_all();
  }
  void emit(std::string_view event, const nlohmann::json& payload) override { emit_text(event, payload.dump()); }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const kt::ChannelRef&, const nlohmann::json&) override { return false; }

  bool wait_exit(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return exited_; });
  }
  // Waits until at least n bytes arrived; returns when they did.
  Clock::time_point wait_bytes(std::size_t n) {
    std::unique_lock lk(mu_);
    want_ = n;
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return bytes_ >= n; });
    want_ = SIZE_MAX;
    return last_;
  }
  std::size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t want_ = SIZE_MAX;  // what a waiter in wait_bytes needs
  bool exited_ = false;
  Clock::time_point last_{};
};

// A stream with the page's channel registered, the path a loaded page's terminals take.
std::shared_ptr<kt::TerminalStream> page_stream() {
  auto stream = std::make_shared<kt::TerminalStream>();
  stream->register_channel({.id = 1, .window = "main"});
  return stream;
}

std::string write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// The baseline: the same program on a fresh PTY, drained by a plain read loop.
double bare_read_seconds(const std::string& program, std::size_t& bytes) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  winsize ws{24, 80, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &ws);
  const char* slave_name = ::ptsname(master);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slave_name, O_RDWR);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  std::vector<char> buf(65536);
  bytes = 0;
  for (;;) {
    ssize_t r = ::read(master, buf.data(), buf.size());
    if (r <= 0) break;
    bytes += static_cast<std::size_t>(r);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  int status;
  ::waitpid(pid, &status, 0);
  return s;
}

double ours_seconds(const std::string& program, std::size_t& bytes) {
  auto sink = std::make_shared<CountingSink>();
  kt::PtyService pty;
  kt::TerminalIo io{.out = kt::TerminalSender{.stream = page_stream(), .sink = sink},
                    .flow = std::make_shared<kt::TerminalFlow>()};
  kt::PtySpawnRequest req;
  req.session_id = "bench";
  req.shell = program;
  auto t0 = Clock::now();
  if (!pty.spawn(io, req)) return -1;
  sink->wait_exit(std::chrono::seconds(600));
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  bytes = sink->bytes();
  pty.kill_all();
  pty.wait_readers_done(std::chrono::seconds(5));
  return s;
}

void latency(const std::string& cat_program) {
  auto sink = std::make_shared<CountingSink>();
  kt::PtyService pty;
  kt::TerminalIo io{.out = kt::TerminalSender{.stream = page_stream(), .sink = sink},
                    .flow = std::make_shared<kt::TerminalFlow>()};
  kt::PtySpawnRequest req;
  req.session_id = "echo";
  req.shell = cat_program;
  if (!pty.spawn(io, req)) return;
  sink->wait_bytes(5);  // "READY"
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    std::size_t before = sink->bytes();
    auto t0 = Clock::now();
    if (!pty.write("echo", "x")) break;
    auto t1 = sink->wait_bytes(before + 1);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  pty.kill_all();
  pty.wait_readers_done(std::chrono::seconds(5));
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  std::printf("keystroke echo latency (write -> sink), %zu samples: p50 %.0f us, p99 %.0f us\n", us.size(),
              us[us.size() / 2], us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  auto dir = std::filesystem::temp_directory_path() / "kt-pty-bench";
  std::filesystem::create_directories(dir);
  // base64 turns 3 input bytes into 4: feed 3/4 of the target so the output is `mib` MiB.
  std::string producer =
      write_script(dir, "producer",
                   "stty raw -echo; head -c " + std::to_string(mib * 1024 * 1024 / 4 * 3) + " /dev/zero | base64 -w 0");
  std::string cat = write_script(dir, "rawcat", "stty raw -echo; printf READY; exec cat");

  // One untimed run of each side first, so that neither pays for cold caches and first exec.
  std::string warmup = write_script(dir, "warmup", "stty raw -echo; head -c 12582912 /dev/zero | base64 -w 0");
  {
    std::size_t ignored = 0;
    bare_read_seconds(warmup, ignored);
    ours_seconds(warmup, ignored);
  }
  // Paired runs, alternating which side goes first: the machine's other load moves both sides
  // of a pair alike. The ratio is the median of the pairs' ratios; the spread is printed.
  constexpr int kPairs = 7;
  std::vector<double> base_mbs, our_mbs, ratios;
  std::size_t base_bytes = 0, our_bytes = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    double b = 0, o = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (pair % 2 == 0)) {
        double s = bare_read_seconds(producer, base_bytes);
        b = static_cast<double>(base_bytes) / s / 1e6;
      } else {
        double s = ours_seconds(producer, our_bytes);
        o = s > 0 ? static_cast<double>(our_bytes) / s / 1e6 : 0;
      }
    }
    base_mbs.push_back(b);
    our_mbs.push_back(o);
    ratios.push_back(b > 0 ? o / b : 0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto spread = [](const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::pair(*lo, *hi);
  };
  auto [blo, bhi] = spread(base_mbs);
  auto [olo, ohi] = spread(our_mbs);
  auto [rlo, rhi] = spread(ratios);
  std::printf("bare PTY read loop : %zu bytes, median %.1f MB/s (%.1f..%.1f)\n", base_bytes, median(base_mbs), blo,
              bhi);
  std::printf("PtyService -> sink : %zu bytes, median %.1f MB/s (%.1f..%.1f)\n", our_bytes, median(our_mbs), olo, ohi);
  std::printf("throughput ratio ours/bare = %.2f over %d pairs (%.2f..%.2f) (aim >= 0.90)\n", median(ratios), kPairs,
              rlo, rhi);
  latency(cat);
  std::filesystem::remove_all(dir);
  return 0;
}
