// SSH client benchmarks, ours beside OpenSSH in the same run on the same loopback sshd.
//   connect: SshService::connect (dial, key exchange, host-key check, key auth) followed by
//            exec_oneshot_staging("true"), against `ssh -o BatchMode=yes ... true`; also our
//            connect alone.
//   shell:   MiB of output through a live session's actor into a counting sink, against
//            `ssh -tt` printing the same bytes into a pipe.
// Usage: ssh_bench [connects=20] [MiB=64]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class CountingSink final : public kt::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    if (event == "ssh_data") bytes_ += payload["data"].get_ref<const std::string&>().size();
    if (event == "ssh_disconnected") ended_ = true;
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const kt::ChannelRef&, const nlohmann::json&) override { return false; }
  bool wait_bytes(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ >= n || ended_; }) && bytes_ >= n;
  }
  void reset() {
    std::lock_guard lk(mu_);
    bytes_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
};

// Runs argv with stdout into a pipe that is drained and discarded; returns the exit status.
int run_draining(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[65536];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int connects = argc > 1 ? std::atoi(argv[1]) : 20;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 64;

  kt::testing::SshdFixture sshd;
  kt::testing::TempDir dir("kt-ssh-bench");
  auto store = dir / "known-hosts.json";
  auto known_hosts =
      std::make_shared<kt::KnownHostsService>([&]() -> std::optional<std::filesystem::path> { return store; });
  kt::SshService ssh;
  ssh.with_known_hosts(known_hosts);
  kt::SshConnectParams p;
  p.host = sshd.host();
  p.port = sshd.port();
  p.username = sshd.user();
  p.private_key_pem = sshd.client_key().private_pem;
  const std::vector<std::string> ssh_argv = {"ssh",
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
                                             sshd.client_key().private_path.string(),
                                             "-p",
                                             std::to_string(sshd.port()),
                                             sshd.user() + "@" + sshd.host()};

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
  ours_connect /= connects;
  ours_exec /= connects;
  theirs /= connects;
  std::printf("connect+auth (ours, connect only):        %8.1f ms\n", ours_connect);
  std::printf("connect+auth+exec true (ours):            %8.1f ms\n", ours_exec);
  std::printf("ssh -o BatchMode=yes ... true (OpenSSH):  %8.1f ms\n", theirs);
  std::printf("connect ratio ours/openssh = %.2f\n", ours_exec / theirs);

  // Shell throughput.
  auto sink = std::make_shared<CountingSink>();
  std::size_t bytes = mib << 20;
  if (!ssh.connect("sh", p) ||
      !ssh.open_shell_notify("sh", 200, 50, kt::ShellTerminal{kt::TerminalSender{nullptr, sink}, nullptr})) {
    return 1;
  }
  std::string producer = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a";
  (void)ssh.write("sh", "stty raw -echo\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sink->reset();
  auto t = Clock::now();
  (void)ssh.write("sh", producer + "\n");
  if (!sink->wait_bytes(bytes, std::chrono::seconds(300))) {
    std::fprintf(stderr, "shell output stalled\n");
    return 1;
  }
  double ours_s = ms_since(t) / 1000;
  ssh.disconnect_all();

  auto tt_argv = ssh_argv;
  tt_argv.insert(tt_argv.begin() + 1, "-tt");
  tt_argv.push_back(producer);
  t = Clock::now();
  run_draining(tt_argv);
  double theirs_s = ms_since(t) / 1000;
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("shell output (ours, through the actor):   %8.1f MiB/s\n", mb / ours_s);
  std::printf("shell output (ssh -tt into a pipe):       %8.1f MiB/s\n", mb / theirs_s);
  std::printf("throughput ratio ours/openssh = %.2f\n", (mb / ours_s) / (mb / theirs_s));
  kt::SshConnection::wait_all_ended(std::chrono::seconds(5));
  return 0;
}
