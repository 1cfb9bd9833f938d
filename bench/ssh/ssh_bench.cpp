// SSH client benchmarks, ours beside OpenSSH in the same run on the same loopback sshd.
//   connect: SshService::connect (dial, key exchange, host-key check, key auth) followed by
//            exec_oneshot_staging("true"), against `ssh -o BatchMode=yes ... true`; also our
//            connect alone.
//   shell:   MiB of output through a live session's actor and the terminal stream's channel
//            into a sink that counts the data as the page does, against
//            `ssh -tt` printing the same bytes into a pipe, each timed from its first byte of
//            output; pairs turn about; each client's CPU per MiB over the same stretch and
//            the share of it the server's processes were busy beside (server-bound when both
//            are at 95 % or more). Then the same from a server that refuses ptys, against
//            `ssh -T`.
//   echo:    keystrokes typed one at a time into `cat` on a raw pty, each timed from its write
//            to its echo's arrival (ours: in the sink; `ssh -tt`: on its stdout), p50 and p99.
//   sessions: 1, 10 and 50 sessions at once, each printing the same output, against as many
//            `ssh -tt` at once; all are connected and waiting, one FIFO opened starts them
//            together, timed until the last has all its bytes.
// Both sides speak chacha20-poly1305@openssh.com, the one cipher the server offers. A count of
// 0 leaves its figure out.
// Usage: ssh_bench [connects=20] [MiB=64] [MiB per session=4] [pairs=7] [keystrokes=200]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "bench/support/proc_tree.hpp"
#include "bench/support/run_quiet.hpp"
#include "bench/support/stream_text.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double cpu_s(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double process_cpu_s() { return cpu_s(CLOCK_PROCESS_CPUTIME_ID); }

// The page's side of the terminal stream: messages arrive on the registered channel as text,
// and the page counts the bytes of each message's data. Only that member is read here (the
// shell passes the text on as it is), so the figure is the app's path, not a parse of it.
class CountingSink final : public kt::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    if (event == "ssh_disconnected") ended_ = true;
    (void)payload;
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const kt::ChannelRef&, const nlohmann::json& message) override {
    return send_channel_text({}, message.dump());
  }
  bool send_channel_text(const kt::ChannelRef&, std::string message) override {
    const std::size_t n = kt::bench::data_bytes(message);
    std::lock_guard lk(mu_);
    if (n > 0 && !first_) {
      first_ = Clock::now();
      first_cpu_ = process_cpu_s();
      if (on_first_) on_first_();
    }
    bytes_ += n;
    if (message.find("\"event\":\"ssh_disconnected\"") != std::string::npos) ended_ = true;
    cv_.notify_all();
    return true;
  }
  bool wait_bytes(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ >= n || ended_; }) && bytes_ >= n;
  }
  // Counting starts afresh; on_first runs when the first bytes of output arrive.
  void reset(std::function<void()> on_first = {}) {
    std::lock_guard lk(mu_);
    bytes_ = 0;
    first_.reset();
    on_first_ = std::move(on_first);
  }
  // When the first bytes of output came, and the process's CPU seconds then.
  std::optional<std::pair<Clock::time_point, double>> first() {
    std::lock_guard lk(mu_);
    if (!first_) return std::nullopt;
    return std::pair{*first_, first_cpu_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  std::optional<Clock::time_point> first_;
  double first_cpu_ = 0;
  std::function<void()> on_first_;
};

// Runs argv with stdout into a pipe that is drained and discarded; returns the exit status.
// Starts argv with its stdout into a pipe; the read end goes to *out. -1 when it could not start.
pid_t spawn_to_pipe(const std::vector<std::string>& argv, int* out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    kt::bench::exec_argv(argv);
  }
  ::close(fds[1]);
  *out = fds[0];
  return pid;
}

// The exit status; the child's CPU seconds (user and system) into *cpu when given.
int wait_exit(pid_t pid, double* cpu = nullptr) {
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  if (cpu)
    *cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A transfer's wall time from its start, and the CPU its client took for it (and, for ours, what
// the bench's server sampler took in the same process, left out of cpu_s).
struct Timed {
  double s = 0, cpu_s = 0, sampler_s = 0;
};

int run_draining(const std::vector<std::string>& argv, double* cpu = nullptr) {
  int out = -1;
  pid_t pid = spawn_to_pipe(argv, &out);
  if (pid < 0) return -1;
  char buf[65536];
  while (::read(out, buf, sizeof buf) > 0) {
  }
  ::close(out);
  return wait_exit(pid, cpu);
}

// A process's CPU seconds so far, from its schedstat (the ssh client is one thread).
std::optional<double> schedstat_cpu_s(pid_t pid) {
  const auto ns = kt::bench::schedstat_ns(pid);
  if (!ns) return std::nullopt;
  return static_cast<double>(*ns) / 1e9;
}

// Runs argv with stdout into a pipe and times from the first byte of output after the line
// holding `marker` (printed by the remote command once the session is up) to the end: the
// output alone, without the connect or anything the client does before the output flows. The
// CPU is the process's over the same stretch. Nothing when no output followed the marker.
// on_first runs when that first byte is seen.
std::optional<Timed> seconds_from_first_byte(const std::vector<std::string>& argv, const std::string& marker,
                                             const std::function<void()>& on_first = {}) {
  int out = -1;
  pid_t pid = spawn_to_pipe(argv, &out);
  if (pid < 0) return std::nullopt;
  char buf[65536];
  std::string head;
  bool marked = false;
  std::optional<Clock::time_point> start;
  double cpu_at_start = 0;
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) {
    if (start) continue;
    head.append(buf, static_cast<std::size_t>(n));
    if (!marked) {
      auto at = head.find(marker);
      if (at == std::string::npos) {
        if (head.size() > marker.size()) head.erase(0, head.size() - marker.size());
        continue;
      }
      marked = true;
      head.erase(0, at + marker.size());
    }
    head.erase(0, std::min(head.find_first_not_of("\r\n"), head.size()));
    if (head.empty()) continue;
    start = Clock::now();
    cpu_at_start = schedstat_cpu_s(pid).value_or(0);
    if (on_first) on_first();
  }
  ::close(out);
  double cpu = 0;
  wait_exit(pid, &cpu);
  if (!start) return std::nullopt;
  return Timed{ms_since(*start) / 1000, std::max(0.0, cpu - cpu_at_start)};
}

// How busy the server was while a transfer ran: the CPU time of the server's processes for the
// connection (their schedstat) over the wall time. Those are the listener's children and
// grandchildren (the connection's monitor and its session process), whatever they are called
// (OpenSSH names them sshd, sshd-session or sshd-auth by version); the user's shell and the
// command below them are not the server. The server's processes end with the client's output,
// so a thread takes them at go() and samples them until stop(); go() only sets a flag, since
// walking /proc in the reader held ssh up on a full pipe. That thread runs in this process, so
// what it spends from go() on is told apart (sampler_cpu_s()): it is the bench watching the
// server, not our client.
class ServerBusy {
 public:
  explicit ServerBusy(const kt::testing::SshdFixture& sshd) : sshd_(sshd) {}
  ~ServerBusy() { halt(); }

  // Takes the server's processes and their CPU so far by a thread, once go() is called.
  void start_sampled() {
    halt();
    pids_.clear();
    go_ = false;
    sampler_cpu_ = 0;
    running_ = true;
    sampler_ = std::thread([this] {
      while (running_ && !go_) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!running_) return;
      const double cpu0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
      take();
      while (running_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sampler_cpu_ = cpu_s(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });
  }
  // The sampling thread's own CPU seconds from go() to the last stop().
  double sampler_cpu_s() const { return sampler_cpu_; }
  void go() { go_ = true; }
  // The share of the wall time since the processes were taken that they ran.
  double stop() {
    halt();
    if (pids_.empty()) return 0;
    const double wall = ms_since(t0_) / 1000;
    sample();
    double cpu = 0;
    for (std::size_t i = 0; i < pids_.size(); ++i) cpu += static_cast<double>(last_[i] - base_[i]) / 1e9;
    return wall > 0 ? cpu / wall : 0;
  }

 private:
  static std::optional<std::uint64_t> runtime_ns(pid_t p) { return kt::bench::schedstat_ns(p); }
  void take() {
    pids_.clear();
    base_.clear();
    const std::vector<pid_t> all = sshd_.connection_processes();
    auto parent = [&](pid_t p) -> std::optional<pid_t> {
      auto st = kt::testing::read_proc_stat(p);
      if (!st || std::find(all.begin(), all.end(), st->ppid) == all.end()) return std::nullopt;
      return st->ppid;
    };
    for (pid_t p : all) {
      // A parent outside the list is the listener: depth one; its child is depth two.
      auto up = parent(p);
      if (up && parent(*up)) continue;
      pids_.push_back(p);
      base_.push_back(runtime_ns(p).value_or(0));
    }
    last_ = base_;
    t0_ = Clock::now();
  }
  void sample() {
    for (std::size_t i = 0; i < pids_.size(); ++i)
      if (auto ns = runtime_ns(pids_[i])) last_[i] = std::max(last_[i], *ns);
  }
  void halt() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
  }

  const kt::testing::SshdFixture& sshd_;
  std::vector<pid_t> pids_;
  std::vector<std::uint64_t> base_, last_;
  Clock::time_point t0_;
  std::atomic<bool> running_{false}, go_{false};
  double sampler_cpu_ = 0;  // written by the thread before it ends, read after the join
  std::thread sampler_;
};

kt::SshConnectParams params_of(const kt::testing::SshdFixture& server) {
  kt::SshConnectParams p;
  p.host = server.host();
  p.port = server.port();
  p.username = server.user();
  p.private_key_pem = server.client_key().private_pem;
  return p;
}

// `ssh` with the server's key, a known-hosts file of its own in dir and no shared connection.
std::vector<std::string> openssh_argv(const kt::testing::SshdFixture& server, const std::filesystem::path& dir) {
  return {"ssh",
          "-q",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "UserKnownHostsFile=" + (dir / "openssh_known_hosts").string(),
          "-o",
          "ControlMaster=no",
          "-o",
          "ControlPath=none",
          "-i",
          server.client_key().private_path.string(),
          "-p",
          std::to_string(server.port()),
          server.user() + "@" + server.host()};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile_of(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads from fd until `want` has been seen (or the end); false at the end or after the limit.
bool read_until(int fd, std::string_view want, std::chrono::milliseconds limit) {
  std::string seen;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(want) != std::string::npos) return true;
    if (seen.size() > want.size()) seen.erase(0, seen.size() - want.size());
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int connects = argc > 1 ? std::atoi(argv[1]) : 20;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 64;
  std::size_t session_mib = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 4;
  int pairs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  int keystrokes = argc > 5 ? std::atoi(argv[5]) : 200;

  // Fifty OpenSSH clients start at once in the sessions figure.
  kt::testing::SshdFixture sshd({.extra_config = {"Ciphers chacha20-poly1305@openssh.com", "MaxStartups 100:30:200"}});
  kt::testing::TempDir dir("kt-ssh-bench");
  auto store = dir / "known-hosts.json";
  auto known_hosts =
      std::make_shared<kt::KnownHostsService>([&]() -> std::optional<std::filesystem::path> { return store; });
  kt::SshService ssh;
  ssh.with_known_hosts(known_hosts);
  // The stream as the window has it: one channel registered, over which every message goes.
  auto page_stream = std::make_shared<kt::TerminalStream>();
  page_stream->register_channel(kt::ChannelRef{1, "main"});
  const kt::SshConnectParams p = params_of(sshd);
  const std::vector<std::string> ssh_argv = openssh_argv(sshd, dir.path());

  // Warm both paths once (host keys recorded, caches filled).
  if (auto r = ssh.connect("warm", p); !r) {
    std::fprintf(stderr, "connect failed: %s\n", r.error().message.c_str());
    return 1;
  }
  ssh.disconnect("warm");
  auto true_argv = ssh_argv;
  true_argv.push_back("true");
  run_draining(true_argv);

  double ours_connect = 0, ours_exec = 0, theirs = 0;
  for (int i = 0; i < connects; ++i) {
    auto t = Clock::now();
    if (!ssh.connect("c", p)) return 1;
    ours_connect += ms_since(t);
    ssh.disconnect("c");

    t = Clock::now();
    if (!ssh.connect("e", p) || !ssh.exec_oneshot_staging("e", "true")) return 1;
    ours_exec += ms_since(t);

    t = Clock::now();
    if (run_draining(true_argv) != 0) return 1;
    theirs += ms_since(t);
  }
  if (connects > 0) {
    ours_connect /= connects;
    ours_exec /= connects;
    theirs /= connects;
    std::printf("connect+auth (ours, connect only):        %8.1f ms\n", ours_connect);
    std::printf("connect+auth+exec true (ours):            %8.1f ms\n", ours_exec);
    std::printf("ssh -o BatchMode=yes ... true (OpenSSH):  %8.1f ms\n", theirs);
    std::printf("connect ratio ours/openssh = %.2f\n", ours_exec / theirs);
  }

  // Shell throughput, pairs turn about. Each side is timed from the first byte of output to
  // its last, with its CPU over the same stretch, so neither counts connecting nor what comes
  // before the output flows (ssh -T can spend a few tenths of a second at full CPU there).
  // Through a pty, as a terminal runs, the server's reading of the pty can limit both sides:
  // the run is called server-bound when the server was busy 95 % of the time or more for both,
  // and then the client's CPU per MiB is the figure that tells them apart. Without a pty (a
  // server that refuses ptys, `ssh -T`) the same output outruns both clients.
  std::size_t bytes = mib << 20;
  const std::string producer = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a";
  const std::string marker = "KT-BENCH-START";
  const double mb = static_cast<double>(bytes) / (1 << 20);
  auto shell_output = [&](kt::testing::SshdFixture& server, bool pty) -> bool {
    const auto sp = params_of(server);
    auto tt_argv = openssh_argv(server, dir.path());
    tt_argv.insert(tt_argv.begin() + 1, pty ? "-tt" : "-T");
    tt_argv.push_back("printf '%s\\n' " + marker + "; " + producer);
    ServerBusy busy(server);
    std::vector<double> ours_busy, theirs_busy;
    auto theirs_once = [&] {
      busy.start_sampled();
      auto t = seconds_from_first_byte(tt_argv, marker, [&] { busy.go(); });
      if (t) theirs_busy.push_back(busy.stop());
      return t;
    };
    auto ours_once = [&]() -> std::optional<Timed> {
      // A sink per run: the last run's session may still report its end.
      auto sink = std::make_shared<CountingSink>();
      if (!ssh.connect("sh", sp) ||
          !ssh.open_shell_notify("sh", 200, 50, kt::ShellTerminal{kt::TerminalSender{page_stream, sink}, nullptr}))
        return std::nullopt;
      if (pty) (void)ssh.write("sh", "stty raw -echo\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      busy.start_sampled();
      sink->reset([&] { busy.go(); });
      (void)ssh.write("sh", producer + "\n");
      bool ok = sink->wait_bytes(bytes, std::chrono::seconds(300));
      const auto end = Clock::now();
      const double cpu_end = process_cpu_s();
      const auto first = sink->first();
      if (first) ours_busy.push_back(busy.stop());
      ssh.disconnect_all();
      if (!ok || !first) return std::nullopt;
      const double sampler = busy.sampler_cpu_s();
      return Timed{std::chrono::duration<double>(end - first->first).count(),
                   std::max(0.0, cpu_end - first->second - sampler), sampler};
    };
    std::vector<double> ours_rate, theirs_rate, ratios, ours_cpu, theirs_cpu, ours_sampler;
    for (int pair = 0; pair < pairs; ++pair) {
      std::optional<Timed> o, t;
      if (pair % 2 == 0) {
        o = ours_once();
        t = theirs_once();
      } else {
        t = theirs_once();
        o = ours_once();
      }
      if (!o || !t) {
        std::fprintf(stderr, "shell output stalled (ours %s, openssh %s)\n", o ? "ok" : "failed", t ? "ok" : "failed");
        return false;
      }
      ours_rate.push_back(mb / o->s);
      theirs_rate.push_back(mb / t->s);
      ratios.push_back(t->s / o->s);
      ours_cpu.push_back(o->cpu_s * 1000 / mb);
      ours_sampler.push_back(o->sampler_s * 1000 / mb);
      theirs_cpu.push_back(t->cpu_s * 1000 / mb);
    }
    auto [rlo, rhi] = std::minmax_element(ratios.begin(), ratios.end());
    const char* theirs_name = pty ? "ssh -tt" : "ssh -T";
    const double ob = median_of(ours_busy), tb = median_of(theirs_busy);
    const bool server_bound = ob >= 0.95 && tb >= 0.95;
    std::printf("shell output %s, from the first byte: ours %.1f MiB/s, %s into a pipe %.1f MiB/s\n",
                pty ? "through a pty" : "without a pty (the server refuses them)", median_of(ours_rate), theirs_name,
                median_of(theirs_rate));
    std::printf("  throughput ratio ours/openssh = %.2f over %d pairs (%.2f..%.2f) (aim >= %s)%s\n", median_of(ratios),
                pairs, *rlo, *rhi, pty ? "1.2" : "1.0", server_bound ? ", server-bound" : "");
    const double oc = median_of(ours_cpu), tc = median_of(theirs_cpu);
    std::printf(
        "  client CPU per MiB: ours (the whole process less the bench's server sampler, %.2f ms) %.2f ms, %s %.2f ms, "
        "ratio ours/openssh = %.2f (aim <= %s)\n",
        median_of(ours_sampler), oc, theirs_name, tc, tc > 0 ? oc / tc : 0.0, pty ? "0.8" : "1.0");
    std::printf("  server busy while the output ran: ours %.0f %%, %s %.0f %%%s\n", ob * 100, theirs_name, tb * 100,
                server_bound ? " (both >= 95 %: the server is the limit, the throughput ratio says little)" : "");
    return true;
  };
  if (mib > 0) {
    // A Match block, since the fixture's own "PermitTTY yes" comes first and the first value holds.
    kt::testing::SshdFixture no_pty(
        {.extra_config = {"Ciphers chacha20-poly1305@openssh.com", "Match all", "PermitTTY no"}});
    if (!shell_output(sshd, true) || !shell_output(no_pty, false)) return 1;
  }

  // A keystroke's echo, typed as a person does: one at a time, a pause between them, so that each
  // echo comes alone (as `cat` on a raw pty sends it back) and waits on nothing but the path.
  if (keystrokes > 0) {
    const std::string echo_cmd = "stty raw -echo; printf '%s\\n' " + marker + "; cat";
    constexpr auto kPause = std::chrono::milliseconds(5);
    constexpr auto kEchoLimit = std::chrono::seconds(5);
    std::vector<double> ours_ms, theirs_ms;
    {
      auto sink = std::make_shared<CountingSink>();
      if (!ssh.connect("echo", p) ||
          !ssh.open_shell_notify("echo", 200, 50, kt::ShellTerminal{kt::TerminalSender{page_stream, sink}, nullptr}))
        return 1;
      (void)ssh.write("echo", echo_cmd + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (int i = 0; i < keystrokes; ++i) {
        sink->reset();
        const auto t = Clock::now();
        (void)ssh.write("echo", "x");
        if (!sink->wait_bytes(1, kEchoLimit)) {
          std::fprintf(stderr, "no echo from our session\n");
          return 1;
        }
        ours_ms.push_back(ms_since(t));
        std::this_thread::sleep_for(kPause);
      }
      ssh.disconnect_all();
    }
    {
      auto tt_argv = ssh_argv;
      tt_argv.insert(tt_argv.begin() + 1, "-tt");
      tt_argv.push_back(echo_cmd);
      int in[2], out[2];
      if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        kt::bench::exec_argv(tt_argv);
      }
      ::close(in[0]);
      ::close(out[1]);
      bool ok = read_until(out[0], marker, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (int i = 0; ok && i < keystrokes; ++i) {
        const auto t = Clock::now();
        ok = ::write(in[1], "x", 1) == 1 && read_until(out[0], "x", kEchoLimit);
        if (ok) theirs_ms.push_back(ms_since(t));
        std::this_thread::sleep_for(kPause);
      }
      ::close(in[1]);
      ::kill(pid, SIGTERM);
      ::close(out[0]);
      wait_exit(pid);
      if (!ok) {
        std::fprintf(stderr, "no echo from ssh -tt\n");
        return 1;
      }
    }
    const double o50 = percentile_of(ours_ms, 0.5), t50 = percentile_of(theirs_ms, 0.5);
    std::printf(
        "keystroke to echo through a pty, %d keystrokes: ours p50 %.2f ms p99 %.2f ms, ssh -tt p50 %.2f ms "
        "p99 %.2f ms, p50 ratio ours/openssh = %.2f\n",
        keystrokes, o50, percentile_of(ours_ms, 0.99), t50, percentile_of(theirs_ms, 0.99), t50 > 0 ? o50 / t50 : 0.0);
  }
  if (session_mib == 0) {
    kt::SshConnection::wait_all_ended(std::chrono::seconds(5));
    return 0;
  }

  // Sessions at once. Every remote command waits on the FIFO; opening its writing end lets all
  // of them go at the same moment.
  const std::size_t session_bytes = session_mib << 20;
  const auto fifo = (dir / "go").string();
  const std::string waiting_producer =
      "cat " + fifo + " >/dev/null; head -c " + std::to_string(session_bytes) + " /dev/zero | tr '\\0' a";
  auto release_all = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every reader sits in open()
    int w = ::open(fifo.c_str(), O_WRONLY);
    auto t = Clock::now();
    if (w >= 0) ::close(w);
    return t;
  };
  auto ours_sessions = [&](int n) -> std::optional<double> {
    std::vector<std::shared_ptr<CountingSink>> sinks;
    for (int i = 0; i < n; ++i) {
      auto id = "m" + std::to_string(i);
      auto sink = std::make_shared<CountingSink>();
      if (!ssh.connect(id, p) ||
          !ssh.open_shell_notify(id, 200, 50, kt::ShellTerminal{kt::TerminalSender{page_stream, sink}, nullptr}))
        return std::nullopt;
      (void)ssh.write(id, "stty raw -echo\n");
      sinks.push_back(sink);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < n; ++i) {
      sinks[static_cast<std::size_t>(i)]->reset();
      (void)ssh.write("m" + std::to_string(i), waiting_producer + "\n");
    }
    auto t = release_all();
    bool ok = true;
    for (auto& sink : sinks) ok = sink->wait_bytes(session_bytes, std::chrono::seconds(300)) && ok;
    double s = ms_since(t) / 1000;
    ssh.disconnect_all();
    if (!ok) return std::nullopt;
    return s;
  };
  auto theirs_sessions = [&](int n) -> std::optional<double> {
    auto argv_n = ssh_argv;
    argv_n.insert(argv_n.begin() + 1, "-tt");
    argv_n.push_back("printf '%s\\n' " + marker + "; " + waiting_producer);
    std::vector<pid_t> pids;
    std::vector<std::thread> readers;
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;
    std::vector<std::size_t> got(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      int out = -1;
      pid_t pid = spawn_to_pipe(argv_n, &out);
      if (pid < 0) return std::nullopt;
      pids.push_back(pid);
      readers.emplace_back([&, out, i] {
        char buf[65536];
        std::string head;
        bool seen = false;
        std::size_t bytes_after = 0;
        for (ssize_t r; (r = ::read(out, buf, sizeof buf)) > 0;) {
          if (seen) {
            bytes_after += static_cast<std::size_t>(r);
            continue;
          }
          head.append(buf, static_cast<std::size_t>(r));
          if (auto at = head.find(marker); at != std::string::npos) {
            seen = true;
            bytes_after = head.size() - at - marker.size();
            std::lock_guard lk(mu);
            ++ready;
            cv.notify_all();
          }
        }
        ::close(out);
        std::lock_guard lk(mu);
        got[static_cast<std::size_t>(i)] = bytes_after;
        if (!seen) ++ready;  // ended without starting: counted so the wait below ends
        cv.notify_all();
      });
    }
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(120), [&] { return ready >= n; });
    }
    auto t = release_all();
    for (auto& r : readers) r.join();
    double s = ms_since(t) / 1000;
    for (auto pid : pids) wait_exit(pid);
    for (auto g : got)
      if (g < session_bytes) return std::nullopt;
    return s;
  };
  // The login may be a test user of its own: it must reach the FIFO.
  if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chmod(fifo.c_str(), 0666) != 0 || ::chmod(dir.path().c_str(), 0755) != 0) {
    std::fprintf(stderr, "mkfifo failed\n");
    return 1;
  }
  std::printf("sessions at once, %zu MiB of output each:\n", session_mib);
  std::optional<std::pair<double, double>> prev;
  for (int n : {1, 10, 50}) {
    auto o = ours_sessions(n);
    auto t = theirs_sessions(n);
    if (!o || !t) {
      std::fprintf(stderr, "%d sessions stalled (ours %s, openssh %s)\n", n, o ? "ok" : "failed", t ? "ok" : "failed");
      return 1;
    }
    std::printf("  %2d sessions: ours %8.1f ms  ssh -tt %8.1f ms  time ratio %.2f", n, *o * 1000, *t * 1000, *o / *t);
    if (prev) std::printf("  growth ours x%.1f, ssh -tt x%.1f", *o / prev->first, *t / prev->second);
    std::printf("\n");
    prev = std::pair{*o, *t};
  }
  kt::SshConnection::wait_all_ended(std::chrono::seconds(5));
  return 0;
}
