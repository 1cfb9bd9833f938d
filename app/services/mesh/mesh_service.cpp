#include "app/services/mesh/mesh_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "app/env/app_paths.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "app/utils/process.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

std::shared_ptr<MeshService> MeshService::new_with_deps(std::shared_ptr<AppPaths> paths,
                                                        std::shared_ptr<SyncService> sync,
                                                        std::shared_ptr<DatabaseService> db) {
  auto m = std::make_shared<MeshService>();
  m->paths_ = std::move(paths);
  m->sync_ = std::move(sync);
  m->db_ = std::move(db);
  m->ssh_ = MeshSshService::create(m->paths_);
  return m;
}

void MeshService::reap_stale_sidecars() const {
  if (paths_) kill_orphan_sidecars(paths_->mesh_state_dir());
}

Status MeshService::set_accepting_incoming(bool accept) {
  if (accept) {
    auto addr = ssh_->start();
    if (!addr) return fail(addr.error());
    accepting_ = true;
    LOG_INFO("[Mesh] accepting incoming ssh:{}", addr->to_string());
  } else {
    accepting_ = false;
    ssh_->stop();
    LOG_INFO("[Mesh] not accepting incoming");
  }
  return ok();
}

void MeshService::shutdown_sidecar() {
  // Without enrolment this run starts no daemon: of the three phases only the mesh SSH server and
  // the sweep for daemons of our state directory that an earlier run left have work.
  accepting_ = false;
  ssh_->shutdown();
  reap_stale_sidecars();
  LOG_INFO("[Mesh] shutdown_sidecar complete");
}

Result<std::shared_ptr<void>> MeshService::begin_account_change() {
  auto op = account_op_;
  op->lock();
  std::shared_ptr<void> guard(op.get(), [op](void*) { op->unlock(); });
  account_epoch_.fetch_add(1);
  accepting_ = false;
  ssh_->forget_account();
  if (paths_) paths_->clear_user();
  account_epoch_.fetch_add(1);
  return guard;
}

void kill_orphan_sidecars(const std::filesystem::path& state_dir) {
  const std::string pattern = utf8::from_lossy(state_dir.string());
  auto pg = proc::run({"pgrep", "-f", pattern}, {.timeout = std::chrono::seconds(5)});
  if (!pg || !pg->success()) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::istringstream lines(pg->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string t(utf8::trim(line));
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || pid == self) continue;
    auto ps = proc::run({"ps", "-p", std::to_string(pid), "-o", "command="}, {.timeout = std::chrono::seconds(5)});
    if (!ps) continue;
    std::string cmd(utf8::trim(ps->out));
    if (cmd.find("tailscaled") == std::string::npos) continue;
    LOG_WARN("[Mesh] kill_orphan_sidecars: killing orphan pid:{} cmd:{}", pid, cmd);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace kt
