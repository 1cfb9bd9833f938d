#include "app/services/mesh/mesh_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>

#include "app/env/app_paths.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_daemon.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/utils/private_file.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "mesh_platform_admission/admission.hpp"
#include "mesh_ssh/identity.hpp"

namespace kt {

std::shared_ptr<MeshService> MeshService::new_with_deps(std::shared_ptr<AppPaths> paths,
                                                        std::shared_ptr<SyncService> sync,
                                                        std::shared_ptr<DatabaseService> db) {
  auto m = std::make_shared<MeshService>();
  m->paths_ = std::move(paths);
  m->sync_ = std::move(sync);
  m->db_ = std::move(db);
  MeshSshService::KeyRefresh refresh;
  // Without a database the hook can only read the mirror the service keeps.
  if (m->db_)
    refresh = [weak = std::weak_ptr<MeshService>(m)](const std::string& owner, std::stop_token) {
      auto self = weak.lock();
      return self ? self->keys_from_rows(owner) : std::nullopt;
    };
  m->ssh_ = MeshSshService::create(m->paths_, std::move(refresh));
  return m;
}

void MeshService::reap_stale_sidecars() const {
  if (paths_) mesh_daemon::kill_orphan_sidecars(paths_->mesh_state_dir());
}

namespace {

constexpr std::string_view kPolicyPrefix = "Mesh SSH access policy: ";

Error policy_error(std::string_view detail) { return Error(std::string(kPolicyPrefix) + std::string(detail)); }

}  // namespace

Status MeshService::set_accepting_incoming(bool accept) {
  std::lock_guard op(*account_op_);
  if (accept) {
    // The allow-list is in force before the first connection can arrive.
    TRY(load_ssh_access_policy_locked());
    // An enrolled device admits only what the authority confirms, so it starts with no keys.
    const bool authority = broker_ && enrolled();
    auto addr = ssh_->start(!authority);
    if (!addr) return fail(addr.error());
    accepting_ = true;
    LOG_INFO("[Mesh] accepting incoming ssh:{}", addr->to_string());
    if (authority)
      if (auto bound = expected_account()) spawn_authority_refresh(*bound);
  } else {
    accepting_ = false;
    stop_authority_refresh();
    ssh_->stop();
    LOG_INFO("[Mesh] not accepting incoming");
  }
  return ok();
}

Result<MeshService::ExpectedAccount> MeshService::expected_account() const {
  auto user = paths_ ? paths_->user_id() : std::nullopt;
  if (!user) return fail(std::string(kMeshNotSignedIn));
  return ExpectedAccount{*user, account_epoch_.load()};
}

Status MeshService::check_account(const ExpectedAccount& e) const {
  if (account_epoch_.load() != e.epoch || !paths_ || paths_->user_id() != e.user_id)
    return fail(std::string(kMeshNotSignedIn));
  return ok();
}

Status MeshService::apply_policy(const MeshSshAccessPolicy& p, std::vector<mesh_ssh::KeyFingerprint> fps) {
  std::optional<std::vector<mesh_ssh::KeyFingerprint>> allowed;
  if (p.enabled) allowed = std::move(fps);
  auto r = ssh_->server().set_allowed_fingerprints(std::move(allowed));
  if (!r) return fail(policy_error(r.error().to_string()));
  return ok();
}

Result<MeshSshAccessPolicy> MeshService::load_ssh_access_policy_locked() {
  auto where = paths_ ? paths_->mesh_ssh_access_path() : std::nullopt;
  if (!where) return fail(std::string(kMeshNotSignedIn));
  auto policy = read_ssh_access_policy(where->second, where->first);
  if (!policy) {
    (void)ssh_->server().set_allowed_fingerprints(std::vector<mesh_ssh::KeyFingerprint>{});
    return fail(policy_error(policy.error().message));
  }
  auto fps = validate_ssh_access_policy(*policy);
  if (!fps) return fail(policy_error(fps.error().message));
  TRY(apply_policy(*policy, std::move(*fps)));
  return std::move(*policy);
}

Result<MeshSshAccessPolicy> MeshService::ssh_access_policy() {
  auto expected = TRY(expected_account());
  std::lock_guard op(*account_op_);
  TRY(check_account(expected));
  return load_ssh_access_policy_locked();
}

Result<MeshSshAccessPolicy> MeshService::set_ssh_access_policy(MeshSshAccessPolicy edited) {
  auto expected = TRY(expected_account());
  std::lock_guard op(*account_op_);
  TRY(check_account(expected));
  if (edited.owner_tolven_id != expected.user_id) return fail(std::string(kMeshNotSignedIn));
  auto fps = validate_ssh_access_policy(edited);
  if (!fps) return fail(policy_error(fps.error().message));
  auto stored = TRY(load_ssh_access_policy_locked());
  if (edited.revision != stored.revision) return fail(policy_error("Policy changed. Reload before saving."));
  if (edited.revision >= kMaxPolicyRevision) return fail(policy_error("Policy revision exhausted"));
  edited.revision += 1;
  auto where = paths_->mesh_ssh_access_path();
  if (!where) return fail(std::string(kMeshNotSignedIn));
  if (auto w = write_ssh_access_policy(where->second, edited); !w) return fail(policy_error(w.error().message));
  TRY(apply_policy(edited, std::move(*fps)));
  LOG_INFO("[Mesh] ssh access policy saved revision:{} enabled:{} devices:{}", edited.revision, edited.enabled,
           edited.allowed_devices.size());
  return edited;
}

Result<std::vector<MeshSshAccessDevice>> MeshService::ssh_access_devices() {
  auto expected = TRY(expected_account());
  std::lock_guard op(*account_op_);
  TRY(check_account(expected));
  if (!db_) return fail(policy_error("Device list unavailable"));
  auto devices = db_->get_mesh_ssh_access_devices(expected.user_id);
  if (!devices) return fail(policy_error(devices.error().message));
  // This device itself is never offered; without a readable host id nothing is left out.
  if (auto self = private_file::read_small(paths_->mesh_state_dir() / "host_id", 4096)) {
    std::string id(utf8::trim(*self));
    std::erase_if(*devices, [&](const MeshSshAccessDevice& d) { return d.host_id == id; });
  }
  return std::move(*devices);
}

Result<bool> MeshService::platform_opt_out() const {
  if (!paths_) return fail(std::string(kMeshNotSignedIn));
  auto r = mesh_ssh::read_platform_opt_out(paths_->mesh_state_dir());
  if (!r) return fail(r.error().message());
  return *r;
}

Result<bool> MeshService::set_platform_opt_out(bool requested) {
  if (!paths_) return fail(std::string(kMeshNotSignedIn));
  if (auto w = mesh_ssh::write_platform_opt_out(paths_->mesh_state_dir(), requested); !w)
    return fail(w.error().message());
  auto read = mesh_ssh::read_platform_opt_out(paths_->mesh_state_dir());
  if (!read)
    LOG_WARN("[Mesh] set_platform_opt_out confirm re-read failed (write already landed, trusting it) err:{}",
             read.error().message());
  else if (*read != requested)
    LOG_WARN("[Mesh] set_platform_opt_out confirm MISMATCH wrote:{} read:{}", requested, *read);
  if (read && *read != requested)
    return fail(fmt::format("platform opt-out confirm mismatch: wrote {}, disk reads {}", requested, *read));
  LOG_INFO("[Mesh] set_platform_opt_out opt_out:{}", requested);
  // This build runs no mesh daemon, so the mesh is never Running and there is no self record to
  // publish again; the key refresh reads the file on its next run.
  return requested;
}

void MeshService::disable_locked() {
  accepting_ = false;
  stop_authority_refresh();
  ssh_->stop();
}

MeshService::~MeshService() {
  std::lock_guard lk(refresh_mu_);
  // The loop may hold the last reference for a moment; it must not wait for itself.
  if (refresh_task_.joinable() && refresh_task_.get_id() == std::this_thread::get_id()) {
    refresh_task_.request_stop();
    refresh_task_.detach();
  }
}

void MeshService::set_broker(std::shared_ptr<MeshBroker> broker) { broker_ = std::move(broker); }

Result<std::pair<std::string, std::uint64_t>> MeshService::account_token() const {
  auto e = TRY(expected_account());
  return std::pair{e.user_id, e.epoch};
}

bool MeshService::authority_refresh_running() const {
  std::lock_guard lk(refresh_mu_);
  return refresh_task_.joinable();
}

bool MeshService::enrolled() const {
  std::error_code ec;
  return paths_ && std::filesystem::exists(paths_->mesh_state_dir() / "enrollment.json", ec);
}

void MeshService::spawn_authority_refresh(const ExpectedAccount& bound) {
  stop_authority_refresh();
  std::lock_guard lk(refresh_mu_);
  refresh_task_ = std::jthread([weak = weak_from_this(), broker = broker_, bound](std::stop_token st) {
    authority_loop(weak, broker, bound, st);
  });
}

void MeshService::stop_authority_refresh() {
  std::jthread t;
  {
    std::lock_guard lk(refresh_mu_);
    t = std::move(refresh_task_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void MeshService::authority_loop(std::weak_ptr<MeshService> weak, std::shared_ptr<MeshBroker> broker,
                                 ExpectedAccount bound, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  mesh_ssh::AuthorityRefresh cache;
  std::optional<bool> previous_opt_out;
  std::mutex pause_mu;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    auto self = weak.lock();
    if (!self || !self->check_account(bound)) return;
    const auto dir = self->paths_->mesh_state_dir();
    // An unreadable opt-out counts as opted out: no platform key gets in on a guess.
    auto probe = [dir] { return mesh_ssh::read_platform_opt_out(dir).value_or(true); };
    const bool opt_out = probe();
    if (previous_opt_out && *previous_opt_out != opt_out) cache.invalidate();
    previous_opt_out = opt_out;
    auto& server = self->ssh_->server();
    const bool serving = server.health().state == mesh_ssh::ListenerHealth::State::Serving;
    server.update_authorized_pubkeys(cache.expire(clock::now()));

    auto heartbeat_ok = std::make_shared<std::atomic<bool>>(false);
    auto heartbeat = [broker, dir, account = bound.user_id, serving, opt_out,
                      heartbeat_ok]() -> mesh_ssh::HeartbeatOutcome {
      auto r = broker->heartbeat(dir, account, serving, opt_out);
      if (r) {
        heartbeat_ok->store(true);
        return std::nullopt;
      }
      LOG_WARN("[Mesh] Authority heartbeat failed error:{}", r.error().to_string());
      return MeshBroker::authority_refresh_error(r.error());
    };
    auto fetch = [broker, opt_out]() -> mesh_ssh::FetchOutcome {
      auto r = broker->authorized_keys(!opt_out);
      if (r) return std::move(*r);
      LOG_WARN("[Mesh] Authority key refresh failed error:{}", r.error().to_string());
      return MeshBroker::authority_refresh_error(r.error());
    };
    cache.refresh_with_policy<bool>(
        heartbeat, fetch, opt_out, probe,
        [&](std::vector<std::string> keys) {
          if (self->check_account(bound)) server.update_authorized_pubkeys(std::move(keys));
        },
        stop);
    if (stop.stop_requested() || !self->check_account(bound)) return;
    if (heartbeat_ok->load() && self->accepting_incoming() && !serving) {
      // A died listener is armed again; the lock is tried, not awaited, so a disable that
      // holds it while stopping this loop never waits on it.
      while (!stop.stop_requested()) {
        if (self->account_op_->try_lock()) {
          std::lock_guard op(*self->account_op_, std::adopt_lock);
          if (self->accepting_incoming()) {
            self->ssh_->stop();
            if (auto addr = self->ssh_->start(false)) LOG_INFO("[Mesh] re-armed incoming ssh:{}", addr->to_string());
          }
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (self->check_account(bound)) {
      if (probe() != opt_out) cache.invalidate();
      server.update_authorized_pubkeys(cache.expire(clock::now()));
    }
    const auto budget = cache.wait_budget(clock::now());
    self.reset();
    std::unique_lock lk(pause_mu);
    pause.wait_for(lk, stop, budget, [] { return false; });
  }
}

void MeshService::delete_self_from_sync() {
  if (!sync_) return;
  auto id = mesh_ssh::ensure_host_id(paths_->mesh_state_dir());
  if (!id) return;
  std::vector<wire::SyncAction> actions{wire::SyncAction::remove(wire::EntityType::Host, *id)};
  auto r = sync_->push(std::move(actions));
  if (r)
    LOG_INFO("[Mesh] self-host tombstoned in cloud sync id:{}", *id);
  else
    LOG_WARN("[Mesh] self-host delete failed (non-fatal) err:{}", r.error().message());
}

Status MeshService::reset_identity() {
  std::lock_guard op(*account_op_);
  LOG_INFO("[Mesh] reset_identity");
  disable_locked();
  if (!paths_) return ok();
  delete_self_from_sync();
  const auto dir = paths_->mesh_state_dir();
  if (auto d = mesh_ssh::delete_identity(dir); !d) LOG_WARN("[Mesh] delete_identity err:{}", d.error().to_string());
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(fmt::format("IO error: {}", ec.message()));
  }
  return ok();
}

void MeshService::shutdown_sidecar() {
  // Without enrolment this run starts no daemon: of the three phases only the mesh SSH server and
  // the sweep for daemons of our state directory that an earlier run left have work.
  accepting_ = false;
  stop_authority_refresh();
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
  stop_authority_refresh();
  ssh_->forget_account();
  if (paths_) paths_->clear_user();
  account_epoch_.fetch_add(1);
  return guard;
}

ServeResolve resolve_with_file_opt_out(std::vector<mesh_platform_admission::DeviceEntry> devices,
                                       const std::vector<std::string>& platform_keys, const std::string& own_host_id,
                                       bool file_opt_out) {
  ServeResolve out;
  std::vector<::mesh_platform_admission::DeviceEntry> entries;
  for (auto& d : devices) {
    if (d.host_id == own_host_id) {
      d.platform_opt_out = file_opt_out;
      out.self_present = true;
    }
    entries.push_back({d.host_id, d.pubkey, d.platform_opt_out});
  }
  const std::vector<std::string> none;
  const auto& platform = file_opt_out && !out.self_present ? none : platform_keys;
  auto r = ::mesh_platform_admission::resolve(entries, platform, own_host_id);
  out.keys = std::move(r.keys);
  out.device_count = r.device_key_count;
  for (const auto& k : platform_keys) out.platform_count += utf8::trim(k).empty() ? 0 : 1;
  return out;
}

std::optional<std::string> platform_admission_log(std::size_t device_count, std::size_t platform_count, bool opted_out,
                                                  bool self_present, const std::string& own_host_id) {
  if (platform_count == 0) return std::nullopt;
  std::string out;
  if (!self_present)
    out = fmt::format("own host record ({}) not found in local sync mirror — using local opt-out preference; ",
                      own_host_id);
  if (opted_out)
    out += fmt::format(
        "authorized set: {} device + 0 platform key(s) admitted, {} platform key(s) skipped (this device opted out)",
        device_count, platform_count);
  else
    out += fmt::format("authorized set: {} device + {} platform key(s) admitted", device_count, platform_count);
  return out;
}

std::optional<std::vector<std::string>> MeshService::keys_from_rows(const std::string& owner) {
  const auto epoch = account_epoch_.load();
  const auto dir = paths_->mesh_state_dir();
  std::error_code ec;
  if (std::filesystem::exists(dir / "enrollment.json", ec)) return std::nullopt;
  LOG_INFO("[Mesh] unknown peer pubkey — on-demand sync pull + authorized refresh");
  if (sync_)
    if (auto r = sync_->pull(); !r) LOG_INFO("[Mesh] on-demand pull deferred err:{} (non-fatal)", r.error().message());
  if (!db_) return std::nullopt;
  auto rows = db_->get_mesh_pubkey_rows(owner);
  if (!rows) return std::nullopt;
  std::vector<std::string> keys;
  if (auto host = mesh_ssh::ensure_host_id(dir); !host) {
    std::vector<::mesh_platform_admission::DeviceEntry> entries;
    for (const auto& d : rows->devices) entries.push_back({d.host_id, d.pubkey, d.platform_opt_out});
    keys = ::mesh_platform_admission::resolve(entries, {}, "").keys;
  } else {
    const bool opted_out = mesh_ssh::read_platform_opt_out(dir).value_or(true);
    auto r = resolve_with_file_opt_out(rows->devices, rows->platform_keys, *host, opted_out);
    if (auto text = platform_admission_log(r.device_count, r.platform_count, opted_out, r.self_present, *host))
      LOG_INFO("[Mesh] {}", *text);
    keys = std::move(r.keys);
  }
  std::lock_guard op(*account_op_);
  // An empty list never clears the set here, and a list of another account is never applied.
  if (keys.empty() || account_epoch_.load() != epoch || paths_->user_id() != owner) return std::nullopt;
  return keys;
}

}  // namespace kt
