// Our mesh SSH server beside OpenSSH's sshd in one run, on loopback, both with an Ed25519 host
// key and the same client key, driven by the same OpenSSH clients with default settings:
//   sftp download: `sftp -b -` fetching one file (tmpfs unless TMPDIR says otherwise);
//   exec output:   `ssh host 'head -c N /dev/zero'` into /dev/null.
// Turn about, best of three; prints MB/s for each and the ratio ours/sshd (1.00 = as fast).
// Usage: mesh_sftp_bench [file MiB=256] [exec MiB=256]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/run_quiet.hpp"

#include "mesh_ssh/identity.hpp"
#include "mesh_ssh/ssh_server.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv with `input` on stdin and output discarded; seconds taken, negative on failure.
double timed_run(const std::vector<std::string>& argv, const std::string& input) {
  // The clock starts before the client is launched, so the figure covers its whole run: start-up,
  // connection, login and transfer. A small payload therefore measures mostly login.
  auto t0 = Clock::now();
  if (kt::bench::run_quiet(argv, input) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Options shared by both clients. The port flag is a parameter because sftp takes -P where ssh
// takes -p. The null config and known-hosts files keep the user's own settings out of the run, and
// BatchMode makes a login that would prompt fail instead of hanging.
std::vector<std::string> client_opts(const std::string& port_flag, std::uint16_t port, const fs::path& key) {
  return {"-F",      "/dev/null",
          port_flag, std::to_string(port),
          "-i",      key.string(),
          "-o",      "IdentitiesOnly=yes",
          "-o",      "BatchMode=yes",
          "-o",      "StrictHostKeyChecking=no",
          "-o",      "UserKnownHostsFile=/dev/null",
          "-o",      "LogLevel=ERROR"};
}

struct Target {
  std::string name;
  std::uint16_t port;
  std::string user;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t file_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t exec_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;

  kt::testing::TempDir dir("kt-mesh-bench", kt::testing::TempDir::Place::Memory);
  ::chmod(dir.path().c_str(), 0755);  // sshd's login may be another user
  const fs::path src = dir / "payload.bin";
  {
    std::ofstream out(src, std::ios::binary);
    // The fixed seed gives the same payload on every run, and pseudo-random bytes leave nothing
    // for compression to gain.
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < file_mib; ++i) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        auto v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ::chmod(src.c_str(), 0644);

  kt::testing::SshdFixture sshd;
  const fs::path key = sshd.client_key().private_path;

  auto id = mesh_ssh::ensure_identity(dir / "mesh-state");
  if (!id) {
    std::fprintf(stderr, "identity: %s\n", id.error().to_string().c_str());
    return 1;
  }
  auto host_key = id->host_key();
  if (!host_key) {
    std::fprintf(stderr, "host key: %s\n", host_key.error().to_string().c_str());
    return 1;
  }
  mesh_ssh::MeshSshServer server;
  mesh_ssh::MeshSshServerConfig cfg;
  // Port 0 lets the kernel pick a free port; the real one comes back in addr->port.
  cfg.bind = {"127.0.0.1", 0};
  cfg.host_key = std::move(*host_key);
  cfg.authorized_pubkeys = {sshd.client_key().public_line};
  cfg.tolven_id = "bench";
  auto addr = server.start(std::move(cfg));
  if (!addr) {
    std::fprintf(stderr, "start: %s\n", addr.error().to_string().c_str());
    return 1;
  }

  // Order matters: best[0] and the "ours" figures belong to the first entry, best[1] to the
  // second.
  const Target targets[] = {{"mesh", addr->port, "peer"}, {"sshd", sshd.port(), sshd.user()}};
  auto sftp_get = [&](const Target& t) {
    const fs::path dest = dir / ("got-" + t.name);
    std::vector<std::string> a = {"sftp"};
    auto o = client_opts("-P", t.port, key);
    a.insert(a.end(), o.begin(), o.end());
    a.insert(a.end(), {"-b", "-", t.user + "@127.0.0.1"});
    double s = timed_run(a, "get " + src.string() + " " + dest.string() + "\n");
    std::error_code ec;
    // With an error code, file_size doesn't throw but returns the largest uintmax_t, so a missing
    // file fails this comparison just as a short one does. For 256 MiB the expected size is
    // 268435456 bytes.
    if (s > 0 && fs::file_size(dest, ec) != file_mib << 20) s = -1;
    // Removed after every run, so a later round can't pass the size check on an old copy.
    fs::remove(dest, ec);
    return s;
  };
  auto exec_out = [&](const Target& t) {
    std::vector<std::string> a = {"ssh"};
    auto o = client_opts("-p", t.port, key);
    a.insert(a.end(), o.begin(), o.end());
    a.insert(a.end(), {t.user + "@127.0.0.1", "head -c " + std::to_string(exec_mib << 20) + " /dev/zero"});
    return timed_run(a, {});
  };

  struct Row {
    const char* what;
    std::size_t mib;
    std::function<double(const Target&)> run;
  };
  const Row rows[] = {{"sftp download", file_mib, sftp_get}, {"exec output", exec_mib, exec_out}};
  for (const auto& row : rows) {
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 2; ++i) {
        // Odd rounds swap the order: mesh then sshd, sshd then mesh, mesh then sshd. Slow drift in
        // machine load thus doesn't always hit the same side.
        const Target& t = targets[(round % 2) ? 1 - i : i];
        double s = row.run(t);
        // One failed run ends the benchmark, so a ratio is never printed from incomplete rounds.
        if (s < 0) {
          std::fprintf(stderr, "%s from %s failed\n", row.what, t.name.c_str());
          return 1;
        }
        // i is the position within the round, not the server, so the slot is found from the
        // target's address.
        double& b = best[&t == &targets[0] ? 0 : 1];
        b = std::min(b, s);
      }
    }
    // The factor turns MiB into MB (1048576 / 1000000). 256 MiB in a best time of 2 s gives 268.4
    // / 2 = 134.2 MB/s.
    const double mbs_ours = static_cast<double>(row.mib) * 1.048576 / best[0];
    const double mbs_base = static_cast<double>(row.mib) * 1.048576 / best[1];
    std::printf("%-14s %4zu MiB  mesh server %8.1f MB/s  OpenSSH sshd %8.1f MB/s  ours/sshd = %.2f\n", row.what,
                row.mib, mbs_ours, mbs_base, mbs_ours / mbs_base);
  }
  std::fflush(stdout);
  return 0;
}
