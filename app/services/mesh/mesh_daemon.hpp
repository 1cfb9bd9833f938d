// The mesh daemon as a process: where its program is found, the name of its local API socket
// (in a 0700 directory of ours), its launch, the supervisor thread that owns the child and
// reports an exit of its own, the bounded join of that thread, and the sweep of daemons an
// earlier run left behind (our uid, our exact state directory, through a pidfd). The supervisor
// runs on its own thread; everything else is blocking and called from worker threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kt/result.hpp"

namespace kt::mesh_daemon {

// The development tree's shell source directory, where a checkout keeps its "binaries".
inline constexpr std::string_view kShellSourceDir = "app";
inline constexpr std::uint16_t kSocksPort = 41055;

struct SidecarNotFound {
  std::filesystem::path path;
};

std::expected<std::filesystem::path, SidecarNotFound> sidecar_path(const std::filesystem::path& data_dir);
std::expected<std::filesystem::path, SidecarNotFound> sidecar_path_with_exe(
    const std::optional<std::filesystem::path>& exe, const std::filesystem::path& data_dir);

// The 8 lowercase hex digits of the state directory's SipHash-1-3 (low 32 bits).
std::string socket_name_hash(const std::filesystem::path& state_dir);
// "<tmp>/kestrune-mesh-<uid>/ks-mesh-<hash>.sock": the directory is ours alone (0700).
std::filesystem::path localapi_socket_path(const std::filesystem::path& state_dir);
// Creates the socket directory 0700, or checks the one there: a directory (not a link) of our
// uid, which is then made 0700. Anything else is refused.
Status ensure_socket_dir(const std::filesystem::path& socket_path);

// Waits (250 ms steps) until something exists at path; "socket {} did not appear" after limit.
// `abandon`, when given, is asked at each look and ends the wait early (the daemon is gone).
Status wait_for_socket(const std::filesystem::path& path, std::chrono::milliseconds limit,
                       const std::function<bool()>& abandon = {});

// Kills daemons of this uid whose program is named "tailscaled" and whose arguments give
// "--statedir" as exactly this directory. Blocking; silent but for its log lines.
void kill_orphan_sidecars(const std::filesystem::path& state_dir);
// What the sweep compares: the process's arguments hold "--statedir" followed by `dir`
// (or "--statedir=<dir>"), compared as text.
bool names_state_dir(const std::vector<std::string>& argv, const std::string& dir);

// A started daemon: its pid and a pidfd, owned by the supervisor from then on.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

struct SpawnSpec {
  std::filesystem::path program;
  std::filesystem::path state_dir;
  std::filesystem::path socket;
  std::filesystem::path log_file;  // "tailscaled.log"; output discarded when it cannot be opened
};
// Starts the daemon with its fixed command line and a minimal environment.
Result<Child> spawn(const SpawnSpec& spec);

// The sending end of the stop channel. Sending, or dropping it unsent, tells the supervisor to
// stop the daemon (SIGTERM, SIGKILL after 3 s).
class KillSender {
 public:
  explicit KillSender(int efd) : efd_(efd) {}
  ~KillSender() { send(); }
  KillSender(const KillSender&) = delete;
  KillSender& operator=(const KillSender&) = delete;
  void send();

 private:
  int efd_ = -1;
  bool sent_ = false;
};

// The supervisor's handle. Joining waits for the thread; aborting kills the child at once.
class Supervisor {
 public:
  // Called on the supervisor thread when the daemon ended on its own, with the reason text.
  using OnExit = std::function<void(const std::string& reason)>;
  static std::pair<std::shared_ptr<Supervisor>, std::unique_ptr<KillSender>> start(Child child, OnExit on_exit);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  bool wait_done(std::chrono::milliseconds limit);
  // Kills the daemon with SIGKILL (what dropping the child handle does).
  void abort();
  std::optional<std::uint32_t> pid() const;

 private:
  Supervisor() = default;
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared, Child child, int kill_fd, OnExit on_exit);

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int pidfd = -1;  // valid while the child is not reaped
    pid_t pid = -1;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

// Waits up to 6 s for the supervisor; then aborts it (the daemon is killed) and waits 2 s more.
void join_supervisor_with_timeout(const std::shared_ptr<Supervisor>& task, std::string_view label);

}  // namespace kt::mesh_daemon
