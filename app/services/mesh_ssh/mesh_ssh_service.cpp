#include "app/services/mesh_ssh/mesh_ssh_service.hpp"

#include "app/env/app_paths.hpp"
#include "logger_qm.hpp"

namespace kt {

std::shared_ptr<MeshSshService> MeshSshService::create(std::shared_ptr<AppPaths> paths, KeyRefresh refresh) {
  std::shared_ptr<MeshSshService> s(new MeshSshService(std::move(paths), std::move(refresh)));
  // Weak: the server holds the hook and the service holds the server.
  s->server_.set_unknown_key_handler([weak = std::weak_ptr<MeshSshService>(s)] {
    if (auto self = weak.lock()) self->on_unknown_key();
  });
  return s;
}

MeshSshService::MeshSshService(std::shared_ptr<AppPaths> paths, KeyRefresh refresh)
    : paths_(std::move(paths)), refresh_(std::move(refresh)) {
  if (!refresh_)
    refresh_ = [paths = paths_](const std::string& owner, std::stop_token) {
      return read_mirror(paths->mesh_state_dir(), owner);
    };
}

MeshSshService::~MeshSshService() { shutdown(); }

std::optional<std::vector<std::string>> MeshSshService::read_mirror(const std::filesystem::path& state_dir,
                                                                    const std::string& owner) {
  return mesh_ssh::read_authorized_pubkeys_mirror(state_dir, owner);
}

std::vector<std::string> MeshSshService::seed_from_mirror(const std::filesystem::path& state_dir,
                                                          const std::string& owner) {
  auto keys = read_mirror(state_dir, owner).value_or(std::vector<std::string>{});
  // Only a server that holds no keys takes the mirror's: a list a refresh has put in since is
  // newer than the mirror, and an empty mirror would shut out every device until the next one.
  if (server_.seed_authorized_pubkeys(keys))
    LOG_INFO("[Mesh] seeded authorized_pubkeys source:mirror n:{}", keys.size());
  return keys;
}

Result<mesh_ssh::MeshIdentity> MeshSshService::ensure_identity() const {
  if (!paths_ || !paths_->user_id()) return fail(std::string(kMeshNotSignedIn));
  auto id = mesh_ssh::ensure_identity(paths_->mesh_state_dir());
  if (!id) return fail(id.error().to_string());
  return std::move(*id);
}

Result<MeshSshIdentityInfo> MeshSshService::identity_info() const {
  auto id = TRY(ensure_identity());
  auto fp = id.fingerprint();
  if (!fp) return fail("ssh-key: the device public key does not parse");
  return MeshSshIdentityInfo{id.public_openssh, *fp};
}

Result<mesh_ssh::SocketAddr> MeshSshService::start(bool seed) {
  std::lock_guard lk(mu_);
  if (shut_down_) return fail(std::string(kMeshSshFailurePrefix) + "shutting down");
  auto h = server_.health();
  if (h.state == mesh_ssh::ListenerHealth::State::Serving) return h.addr;
  if (h.state == mesh_ssh::ListenerHealth::State::Died) (void)server_.stop();
  auto owner = paths_ ? paths_->user_id() : std::nullopt;
  if (!owner) return fail(std::string(kMeshNotSignedIn));
  auto id = mesh_ssh::ensure_identity(paths_->mesh_state_dir());
  if (!id) return fail(std::string(kMeshSshFailurePrefix) + id.error().to_string());
  LOG_INFO("[Mesh] identity fingerprint:{}", id->fingerprint().value_or("?"));
  auto key = id->host_key();
  if (!key) return fail(std::string(kMeshSshFailurePrefix) + key.error().to_string());
  mesh_ssh::MeshSshServerConfig config;
  config.bind = {"127.0.0.1", 0};
  config.host_key = std::move(*key);
  if (seed) config.authorized_pubkeys = seed_from_mirror(paths_->mesh_state_dir(), *owner);
  config.tolven_id = *owner;
  auto addr = server_.start(std::move(config));
  if (!addr) return fail(std::string(kMeshSshFailurePrefix) + addr.error().to_string());
  return *addr;
}

void MeshSshService::stop() {
  std::lock_guard lk(mu_);
  (void)server_.stop();
}

void MeshSshService::forget_account() {
  // Nobody gets in until the next account's own policy is loaded when it arms the server.
  (void)server_.set_allowed_fingerprints(std::vector<mesh_ssh::KeyFingerprint>{});
  stop();
  server_.update_authorized_pubkeys({});
}

void MeshSshService::shutdown() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    shut_down_ = true;
    t = std::move(refresh_thread_);
    (void)server_.stop();
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

MeshSshStatus MeshSshService::status() const {
  MeshSshStatus st;
  auto h = server_.health();
  if (h.state != mesh_ssh::ListenerHealth::State::Stopped) st.listening = h.addr.to_string();
  st.died = h.state == mesh_ssh::ListenerHealth::State::Died;
  st.sessions = server_.sessions();
  return st;
}

Status MeshSshService::end_session(std::uint64_t id) {
  if (!server_.end_session(id)) return fail(std::string(kMeshSessionGone));
  return ok();
}

void MeshSshService::on_unknown_key() {
  if (!paths_) return;
  auto owner = paths_->user_id();
  if (!owner) return;
  // An enrolled device takes its keys from the authority alone.
  std::error_code ec;
  if (std::filesystem::exists(paths_->mesh_state_dir() / "enrollment.json", ec)) return;
  if (refresh_running_->exchange(true)) return;  // one refresh at a time; the hook is already rate-limited
  std::lock_guard lk(mu_);
  if (shut_down_) {
    refresh_running_->store(false);
    return;
  }
  if (refresh_thread_.joinable()) refresh_thread_.join();  // the last one has ended (or is ending)
  refresh_thread_ = std::jthread([this, owner = *owner, running = refresh_running_](std::stop_token st) {
    auto keys = refresh_(owner, st);
    // A key list of another account, or one that arrives after shutdown, is never applied.
    if (keys && !st.stop_requested() && paths_->user_id() == owner) {
      LOG_INFO("[MeshSSH] on-demand key refresh keys:{}", keys->size());
      server_.update_authorized_pubkeys(std::move(*keys));
    }
    running->store(false);
  });
}

}  // namespace kt
