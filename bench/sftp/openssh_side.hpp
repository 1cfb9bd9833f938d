// What the SFTP benches share: the test file, OpenSSH's `sftp -b` and `scp` on the loopback sshd
// pinned to the cipher ours negotiates, and rounds of transfers turn about against a baseline.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/run_quiet.hpp"
#include "bench/support/server_busy.hpp"
#include "testing/support/sshd_fixture.hpp"

namespace kt::bench {

// `mib` MiB of bytes that no compression or sparse write would shorten.
inline void make_file(const std::filesystem::path& p, std::size_t mib) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  unsigned x = 12345;
  for (auto& c : block) c = static_cast<char>(x = x * 1103515245 + 12345);
  for (std::size_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0.0;
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

class OpensshSide {
 public:
  explicit OpensshSide(const testing::SshdFixture& sshd)
      : user_host_(sshd.user() + "@" + sshd.host()),
        common_{"-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-i", sshd.client_key().private_path.string(),
                // Our client offers ChaCha20-Poly1305 first; OpenSSH is pinned to the same cipher.
                "-c", "chacha20-poly1305@openssh.com"} {}

  std::vector<std::string> sftp_argv(std::uint16_t port) const {
    std::vector<std::string> a = {"sftp"};
    a.insert(a.end(), common_.begin(), common_.end());
    a.insert(a.end(), {"-P", std::to_string(port), "-b", "-", user_host_});
    return a;
  }
  std::vector<std::string> scp_argv(std::uint16_t port, const std::string& from, const std::string& to) const {
    std::vector<std::string> a = {"scp"};
    a.insert(a.end(), common_.begin(), common_.end());
    a.insert(a.end(), {"-P", std::to_string(port), from, to});
    return a;
  }
  // `user@host:`, the remote side of an scp path.
  std::string remote_spec() const { return user_host_ + ":"; }
  const std::vector<std::string>& common() const { return common_; }

 private:
  std::string user_host_;
  std::vector<std::string> common_;
};

// One side of a comparison: moves a file to `out`, false when it failed.
struct Contender {
  const char* name;
  std::function<bool(const std::filesystem::path&)> go;
  std::vector<double> secs = {};
  std::vector<double> cpu_secs = {};  // the client's CPU: this process's, or its child processes'
  // Seconds of each run spent connecting (for a link's share), when known.
  std::function<double()> connecting = [] { return 0.0; };
  std::vector<double> connect_secs = {};
  std::vector<double> server_busy = {};  // the server's busiest process's share, when watched
};

// CPU seconds so far of this process and of its waited-for children.
inline double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Every contender moves `file` once a round, a different one first each round, each into a
// fresh `dir/<name>.out` after the page cache of earlier runs was written back; a run whose
// copy came out wrong counts as endless. Each side's client CPU is kept too (ours: this
// process's; OpenSSH's: its `sftp` and `ssh` processes'; the server's is in neither).
inline void run_rounds(const std::string& label, const std::filesystem::path& file, const std::filesystem::path& dir,
                       std::vector<Contender>& cs, int rounds, ServerBusy* busy = nullptr) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const auto size = fs::file_size(file);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < cs.size(); ++k) {
      auto& c = cs[(k + static_cast<std::size_t>(round)) % cs.size()];
      auto out = dir / (std::string(c.name) + ".out");
      fs::remove(out);
      ::sync();
      const double self = cpu_of(RUSAGE_SELF), children = cpu_of(RUSAGE_CHILDREN);
      if (busy) busy->start();
      auto t = Clock::now();
      bool ok = c.go(out);
      double secs = std::chrono::duration<double>(Clock::now() - t).count();
      if (busy) c.server_busy.push_back(busy->stop());
      c.cpu_secs.push_back(cpu_of(RUSAGE_SELF) - self + cpu_of(RUSAGE_CHILDREN) - children);
      if (!ok || !fs::exists(out) || fs::file_size(out) != size) {
        std::printf("WARNING: %s %s incomplete\n", label.c_str(), c.name);
        secs = 1e18;
      }
      c.secs.push_back(secs);
      c.connect_secs.push_back(c.connecting());
      fs::remove(out);
    }
  }
}

// The rounds, then each contender after the first beside the first: throughputs and the median
// of the rounds' ratios (first's time over its time: above 1 is faster than the first), with
// the spread, and each side's client CPU.
inline void compare_rounds(const std::string& label, const std::filesystem::path& file,
                           const std::filesystem::path& dir, std::vector<Contender>& cs, int rounds) {
  run_rounds(label, file, dir, cs, rounds);
  const double mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  std::printf("%s: %s %.1f MiB/s, client CPU %.0f ms\n", label.c_str(), cs[0].name, mib / median(cs[0].secs),
              1000 * median(cs[0].cpu_secs));
  for (std::size_t k = 1; k < cs.size(); ++k) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < cs[k].secs.size(); ++r) ratios.push_back(cs[0].secs[r] / cs[k].secs[r]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %-24s %8.1f MiB/s   ratio to %s %.2f (%.2f..%.2f, %d rounds)   client CPU %.0f ms\n",
                cs[k].name, mib / median(cs[k].secs), cs[0].name, median(ratios), ratios.front(), ratios.back(),
                rounds, 1000 * median(cs[k].cpu_secs));
  }
}

}  // namespace kt::bench
