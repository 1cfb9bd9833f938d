// SFTP and port-forward benchmarks, ours beside OpenSSH in one run on the same loopback sshd and
// the same files, OpenSSH pinned to the cipher ours negotiates. Each line prints both figures
// and the ratio ours/OpenSSH of throughputs (above 1 is faster than OpenSSH) or of times for the
// listing (below 1 is faster).
//   download, upload: SftpService against `sftp -b` and `scp`, rounds turn about; again with a
//                     large file, and through a relay that makes the link 100 Mbit/s with
//                     20 ms each way (against `sftp -b`, with each side's share of the link).
//   memory:           peak resident growth while our upload of a large file runs.
//   forward:          bytes through PortForwardService against `ssh -N -L`, same cipher.
//   listing:          directories of 1,000, 10,000 and 100,000 entries against `sftp` `ls -1`.
// Usage: sftp_bench [file MiB=256] [forward MiB=1024] [upload-for-memory MiB=1024] [entries=10000]
//                   [large file MiB=1024, 0 to skip] [slow-link file MiB=64, 0 to skip]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ports/event_sink.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "bench/sftp/openssh_side.hpp"
#include "bench/sftp/slow_link.hpp"
#include "bench/support/run_quiet.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int run(const std::vector<std::string>& argv, const std::string& input = {}) {
  return kt::bench::run_quiet(argv, input);
}

std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

void ratio(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-34s ours %9.1f %s   theirs %9.1f %s   ratio %.2f\n", what, ours, unit, theirs, unit, ours / theirs);
}

int listen_on(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Sends `bytes` through the local port to a counting sink behind it; seconds, or -1.
double push_through(std::uint16_t local_port, int sink_listener, std::size_t bytes) {
  std::atomic<std::size_t> got{0};
  std::thread sink([&] {
    int c = ::accept(sink_listener, nullptr, nullptr);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(c);
  });
  int fd = connect_to(local_port);
  if (fd < 0) {
    sink.join();
    return -1;
  }
  std::string block(1 << 20, 'f');
  auto t = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
    std::size_t off = 0;
    while (off < block.size()) {
      ssize_t n = ::write(fd, block.data() + off, block.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  char b;
  (void)::read(fd, &b, 1);  // the far side closes once the sink has everything
  ::close(fd);
  sink.join();
  double s = secs_since(t);
  return got == bytes ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t file_mib = argc > 1 ? std::stoul(argv[1]) : 256;
  std::size_t fwd_mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  std::size_t mem_mib = argc > 3 ? std::stoul(argv[3]) : 1024;
  std::size_t entries = argc > 4 ? std::stoul(argv[4]) : 10000;
  std::size_t big_mib = argc > 5 ? std::stoul(argv[5]) : 1024;
  std::size_t link_mib = argc > 6 ? std::stoul(argv[6]) : 64;

  // Files live in memory (tmpfs) unless TMPDIR says otherwise: a shared disk's write-back
  // would otherwise set every upload's pace and hide the transfer code being compared.
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  std::printf("files under %s\n", fs::temp_directory_path().c_str());
  kt::testing::SshdFixture sshd;
  kt::bench::ServerBusy busy(sshd);
  kt::testing::TempDir dir("kt-sftp-bench");
  ::chmod(dir.path().c_str(), 0777);
  auto store = dir / "known-hosts.json";
  auto known_hosts = std::make_shared<kt::KnownHostsService>([&]() -> std::optional<fs::path> { return store; });
  auto ssh = std::make_shared<kt::SshService>();
  ssh->with_known_hosts(known_hosts);
  kt::SftpService sftp;
  sftp.with_known_hosts(known_hosts);
  kt::SshConnectParams p;
  p.host = sshd.host();
  p.port = sshd.port();
  p.username = sshd.user();
  p.private_key_pem = sshd.client_key().private_pem;
  if (auto r = sftp.connect_with_params("b", p); !r) {
    std::fprintf(stderr, "connect failed: %s\n", r.error().message.c_str());
    return 1;
  }
  kt::NullSink events;
  const kt::bench::OpensshSide openssh(sshd);
  auto sftp_argv = [&](std::uint16_t port) { return openssh.sftp_argv(port); };
  auto scp_argv = [&](std::uint16_t port, const std::string& from, const std::string& to) {
    return openssh.scp_argv(port, from, to);
  };
  const std::string remote_spec = openssh.remote_spec();

  // ---- transfers ----
  // Each run writes a fresh copy after the page cache of earlier runs has been written back,
  // and the contenders take turns, a different one first each round, so no one inherits
  // another's disk writes or always goes first. Ours includes its own dial, as each OpenSSH run
  // includes its connection. The ratio is the median of the rounds' ratios, with its spread.
  using kt::bench::Contender;
  double ours_connect_secs = 0;
  auto ours_on = [&](kt::SshConnectParams at, auto transfer) {
    auto t = Clock::now();
    if (!sftp.connect_with_params("t", at)) return false;
    ours_connect_secs = secs_since(t);
    bool ok = static_cast<bool>(transfer());
    sftp.disconnect("t");
    return ok;
  };
  auto ours_connecting = [&] { return ours_connect_secs; };
  using kt::bench::median;
  // One comparison: every contender moves `src` once per round; false when a copy came out wrong.
  // Over a link of `link_rate` bytes a second each side's share of it is printed too: the
  // file's bytes over what the link carries while the side transfers (its connection left out).
  auto compare = [&](const std::string& label, const fs::path& file, std::vector<Contender> cs, int rounds,
                     double link_rate = 0) {
    const double size_mib = static_cast<double>(fs::file_size(file)) / (1 << 20);
    kt::bench::run_rounds(label, file, dir.path(), cs, rounds, &busy);
    for (std::size_t k = 1; k < cs.size(); ++k) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r)
        ratios.push_back(cs[k].secs[static_cast<std::size_t>(r)] / cs[0].secs[static_cast<std::size_t>(r)]);
      std::sort(ratios.begin(), ratios.end());
      std::printf("%-46s ours %8.1f MiB/s   %s %8.1f MiB/s   ratio %.2f (%.2f..%.2f, %d rounds)\n",
                  (label + " vs " + cs[k].name).c_str(), size_mib / median(cs[0].secs), cs[k].name,
                  size_mib / median(cs[k].secs), median(ratios), ratios.front(), ratios.back(), rounds);
    }
    // Where the server's busiest process ran flat out for every side, the server set the pace.
    std::string shares;
    bool bound = true;
    for (const auto& c : cs) {
      const double b = median(c.server_busy);
      bound = bound && b >= 0.95;
      char part[64];
      std::snprintf(part, sizeof part, "%s%s %.0f %%", shares.empty() ? "" : ", ", c.name, 100 * b);
      shares += part;
    }
    std::printf("%-46s %s%s\n", (label + " server busy").c_str(), shares.c_str(),
                bound ? ": server-bound (>= 95 % for every side)" : "");
    if (link_rate <= 0) return;
    const double bytes = static_cast<double>(fs::file_size(file));
    for (std::size_t k = 0; k < cs.size(); ++k) {
      std::vector<double> shares;
      for (int r = 0; r < rounds; ++r) {
        const auto i = static_cast<std::size_t>(r);
        shares.push_back(100 * bytes / link_rate / std::max(1e-9, cs[k].secs[i] - cs[k].connect_secs[i]));
      }
      std::sort(shares.begin(), shares.end());
      std::printf("%-46s %s: %.1f %% of the link (%.1f..%.1f, connection left out: %.0f ms)%s\n",
                  (label + " share").c_str(), cs[k].name, median(shares), shares.front(), shares.back(),
                  1000 * median(cs[k].connect_secs), k == 0 ? ", aim >= 95 %" : "");
    }
  };
  auto downloads = [&](const fs::path& file, kt::SshConnectParams at, bool with_scp) {
    std::vector<Contender> cs = {
        {"ours",
         [&, file, at](const fs::path& out) {
           return ours_on(at, [&] { return sftp.download(events, "d", "t", file.string(), out.string()); });
         },
         {},
         {},
         ours_connecting},
        {"sftp", [&, file, at](const fs::path& out) {
           return run(sftp_argv(at.port), "get " + file.string() + " " + out.string() + "\n") == 0;
         }}};
    if (with_scp)
      cs.push_back({"scp", [&, file, at](const fs::path& out) {
                      return run(scp_argv(at.port, remote_spec + file.string(), out.string())) == 0;
                    }});
    return cs;
  };
  auto uploads = [&](const fs::path& file, kt::SshConnectParams at, bool with_scp) {
    std::vector<Contender> cs = {
        {"ours",
         [&, file, at](const fs::path& out) {
           return ours_on(at, [&] { return sftp.upload(events, "u", "t", file.string(), out.string()); });
         },
         {},
         {},
         ours_connecting},
        {"sftp", [&, file, at](const fs::path& out) {
           return run(sftp_argv(at.port), "put " + file.string() + " " + out.string() + "\n") == 0;
         }}};
    if (with_scp)
      cs.push_back({"scp", [&, file, at](const fs::path& out) {
                      return run(scp_argv(at.port, file.string(), remote_spec + out.string())) == 0;
                    }});
    return cs;
  };

  auto src = dir / "src.bin";
  kt::bench::make_file(src, file_mib);
  ::chmod(src.c_str(), 0644);
  std::printf("loopback sshd, cipher chacha20-poly1305@openssh.com on both sides\n");
  compare(std::to_string(file_mib) + " MiB download", src, downloads(src, p, true), 3);
  compare(std::to_string(file_mib) + " MiB upload", src, uploads(src, p, true), 3);
  fs::remove(src);
  if (big_mib > 0) {
    auto big_src = dir / "big_src.bin";
    kt::bench::make_file(big_src, big_mib);
    ::chmod(big_src.c_str(), 0644);
    compare(std::to_string(big_mib) + " MiB download", big_src, downloads(big_src, p, false), 2);
    compare(std::to_string(big_mib) + " MiB upload", big_src, uploads(big_src, p, false), 2);
    fs::remove(big_src);
  }
  if (link_mib > 0) {
    // A 100 Mbit/s link with 20 ms each way, where the requests kept in flight decide the pace.
    constexpr double kLinkRate = 100e6 / 8;
    kt::bench::SlowLink link(sshd.port(), kLinkRate, std::chrono::milliseconds(20));
    kt::SshConnectParams lp = p;
    lp.port = link.port();
    auto link_src = dir / "link_src.bin";
    kt::bench::make_file(link_src, link_mib);
    ::chmod(link_src.c_str(), 0644);
    std::printf("through a 100 Mbit/s link, 20 ms each way:\n");
    // `sftp` cannot say when its connection is up: its connecting and quitting, timed alone on
    // the same link, stand for that part of each of its runs.
    std::vector<double> sftp_fixed;
    for (int i = 0; i < 3; ++i) {
      auto t = Clock::now();
      if (run(sftp_argv(lp.port), "quit\n") == 0) sftp_fixed.push_back(secs_since(t));
    }
    const double sftp_connect = median(sftp_fixed);
    for (bool down : {true, false}) {
      auto cs = down ? downloads(link_src, lp, false) : uploads(link_src, lp, false);
      cs[1].connecting = [sftp_connect] { return sftp_connect; };
      compare(std::to_string(link_mib) + (down ? " MiB download (slow link)" : " MiB upload (slow link)"), link_src,
              std::move(cs), 2, kLinkRate);
    }
    fs::remove(link_src);
    link.stop();
  }

  // ---- memory while uploading a large file ----
  auto big = dir / "big.bin";
  kt::bench::make_file(big, mem_mib);
  std::size_t before = rss_kib(), peak = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto up = sftp.upload(events, "m", "b", big.string(), (dir / "big_up.bin").string());
  done = true;
  sampler.join();
  std::printf("upload of %zu MiB: %s, peak resident growth %.1f MiB (limit 64 MiB)\n", mem_mib,
              up ? "ok" : up.error().message.c_str(), static_cast<double>(peak - before) / 1024);
  fs::remove(big);
  fs::remove(dir / "big_up.bin");

  // ---- port forward ----
  kt::SshConnectParams fp = p;
  auto stream = std::make_shared<kt::TerminalStream>();
  if (!ssh->connect("fwd", fp) ||
      !ssh->open_shell_notify("fwd", 80, 24, kt::ShellTerminal{kt::TerminalSender{stream, nullptr}, nullptr})) {
    std::fprintf(stderr, "terminal session failed\n");
    return 1;
  }
  kt::PortForwardService pf(ssh);
  std::uint16_t sink_port = 0;
  int sink_fd = listen_on(sink_port);
  auto local = pf.start_local_forward("f", "fwd", 0, "127.0.0.1", sink_port);
  const std::size_t fwd_bytes = fwd_mib << 20;
  double ours_fwd = local ? push_through(*local, sink_fd, fwd_bytes) : -1;
  std::uint16_t their_port = 0;
  ::close(listen_on(their_port));
  std::vector<std::string> ssh_l = {"ssh"};
  ssh_l.insert(ssh_l.end(), openssh.common().begin(), openssh.common().end());
  ssh_l.insert(ssh_l.end(), {"-N", "-L",
                             std::to_string(their_port) + ":127.0.0.1:" + std::to_string(sink_port), "-p",
                             std::to_string(sshd.port()), sshd.user() + "@" + sshd.host()});
  pid_t tunnel = ::fork();
  if (tunnel == 0) {
    std::vector<char*> args;
    for (const auto& a : ssh_l) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  double their_fwd = push_through(their_port, sink_fd, fwd_bytes);
  ::kill(tunnel, SIGTERM);
  ::waitpid(tunnel, nullptr, 0);
  ::close(sink_fd);
  ratio("forward vs ssh -N -L (MiB/s)", static_cast<double>(fwd_mib) / ours_fwd,
        static_cast<double>(fwd_mib) / their_fwd, "MiB/s");
  pf.stop_all();

  // ---- listing ----
  auto best = [](auto fn) {
    double b = 1e18;
    for (int i = 0; i < 2; ++i) b = std::min(b, fn());
    return b;
  };
  auto ours_timed = [&](auto transfer) {
    auto t = Clock::now();
    if (!ours_on(p, transfer)) return 1e18;
    return secs_since(t);
  };
  // A tenth of `entries`, `entries` and ten times as many: the listing should grow no faster
  // than OpenSSH's. Each side includes its own connection, as above; an empty directory's run
  // gives each side's fixed part, and what is left ("alone") is the listing itself, whose growth
  // is not hidden by the sides' different fixed parts.
  auto empty = dir / "empty";
  fs::create_directory(empty);
  const double ours_fixed = best([&] {
    return ours_timed([&] {
      auto r = sftp.list("t", empty.string());
      return r && r->empty();
    });
  });
  const double their_fixed = best([&] {
    auto t = Clock::now();
    run(sftp_argv(sshd.port()), "ls -1 " + empty.string() + "\n");
    return secs_since(t);
  });
  std::printf("listing an empty directory (each side's fixed part): ours %.1f ms, sftp ls -1 %.1f ms\n",
              ours_fixed * 1000, their_fixed * 1000);
  std::optional<std::pair<double, double>> prev, prev_alone;
  for (std::size_t n : {entries / 10, entries, entries * 10}) {
    if (n == 0) continue;
    auto many = dir / "many";
    fs::create_directory(many);
    for (std::size_t i = 0; i < n; ++i) std::ofstream(many / ("entry-" + std::to_string(i)));
    double ours_ls = best([&] {
      return ours_timed([&] {
        auto r = sftp.list("t", many.string());
        return r && r->size() == n;
      });
    });
    double their_ls = best([&] {
      auto t = Clock::now();
      run(sftp_argv(sshd.port()), "ls -1 " + many.string() + "\n");
      return secs_since(t);
    });
    std::printf("listing %6zu entries: ours %8.1f ms, sftp ls -1 %8.1f ms, time ratio %.2f", n, ours_ls * 1000,
                their_ls * 1000, ours_ls / their_ls);
    if (prev) std::printf("  growth ours x%.1f, sftp x%.1f", ours_ls / prev->first, their_ls / prev->second);
    const double ours_alone = ours_ls - ours_fixed, their_alone = their_ls - their_fixed;
    // Below 10 ms a side's listing is lost in its fixed part's own spread (sftp starts a process).
    const bool readable = ours_alone >= 0.01 && their_alone >= 0.01;
    if (readable) {
      std::printf("\n  %6zu entries alone: ours %8.1f ms, sftp ls -1 %8.1f ms, time ratio %.2f", n, ours_alone * 1000,
                  their_alone * 1000, ours_alone / their_alone);
      if (prev_alone)
        std::printf("  growth ours x%.1f, sftp x%.1f", ours_alone / prev_alone->first, their_alone / prev_alone->second);
    } else {
      std::printf("\n  %6zu entries alone: within the fixed part's spread", n);
    }
    std::printf("\n");
    prev = std::pair{ours_ls, their_ls};
    if (readable)
      prev_alone = std::pair{ours_alone, their_alone};
    else
      prev_alone.reset();
    fs::remove_all(many);
  }
  sftp.disconnect_all();
  ssh->disconnect_all();
  kt::SshConnection::wait_all_ended(std::chrono::seconds(5));
  return 0;
}
