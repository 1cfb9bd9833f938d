/*
 * Gives the mesh values their outward forms (JSON for status replies, text for debugging, coded
 * errors) and implements the lock that serialises lifecycle operations. A MeshState is built by
 * its factories, then written either alone or nested inside a MeshStatus reply. Errors are built
 * from a kind and later recognised by their code, so wording can change without breaking callers.
 * The operation lock is separate from these values and guards nothing here itself.
 */
#include "app/services/mesh/mesh_state.hpp"

#include <fmt/format.h>

namespace kt {

MeshState MeshState::running(std::string ip, std::optional<std::string> dns, std::optional<std::string> node) {
  MeshState s;
  s.kind = Kind::Running;
  s.tailnet_ip = std::move(ip);
  s.magic_dns = std::move(dns);
  s.node_id = std::move(node);
  return s;
}

MeshState MeshState::failed(std::string reason) {
  MeshState s;
  s.kind = Kind::Failed;
  s.reason = std::move(reason);
  return s;
}

void MeshState::write_json(json::JsonWriter& w) const {
  w.begin_object();
  switch (kind) {
    case Kind::Disabled: w.member("state", "disabled"); break;
    case Kind::Starting: w.member("state", "starting"); break;
    case Kind::Running:
      w.member("state", "running").member("tailnet_ip", tailnet_ip).member("magic_dns", magic_dns).member("node_id",
                                                                                                       node_id);
      break;
    case Kind::Failed: w.member("state", "failed").member("reason", reason); break;
  }
  w.end_object();
}

namespace {
std::string quoted(const std::string& v) {
  json::JsonWriter w;
  w.value(v);
  return w.take();
}
// Keeps an absent value distinct from an empty one: no value gives None, while an empty string
// gives Some("").
std::string quoted(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }
}  // namespace

std::string MeshState::debug() const {
  switch (kind) {
    case Kind::Disabled: return "Disabled";
    case Kind::Starting: return "Starting";
    case Kind::Running:
      // Doubled braces are fmt's escape for literal ones, so a failed state with reason x prints
      // as Failed { reason: "x" }.
      return fmt::format("Running {{ tailnet_ip: {}, magic_dns: {}, node_id: {} }}", quoted(tailnet_ip),
                         quoted(magic_dns), quoted(node_id));
    case Kind::Failed: return fmt::format("Failed {{ reason: {} }}", quoted(reason));
  }
  return {};
}

std::string MeshStatus::to_json() const {
  json::JsonWriter w;
  // A failed mesh reports enabled as false; its reason is found only in the nested state object.
  w.begin_object().member("enabled", state.active());
  if (state.kind == MeshState::Kind::Running)
    w.member("tailnetIp", state.tailnet_ip);
  else
    w.key("tailnetIp").null();
  w.member("acceptingIncoming", accepting_incoming).key("state");
  state.write_json(w);
  w.member("selfPublishFailing", false)
      .member("serving", serving)
      .member("serveFailing", false)
      .member("localGitMissing", local_git_missing)
      .end_object();
  return w.take();
}

Error mesh_error(MeshErrorKind kind, std::string_view detail) {
  using K = MeshErrorKind;
  // The copy is needed because the messages below are joined with +, which takes a std::string and
  // not a string_view.
  const std::string d(detail);
  switch (kind) {
    case K::AlreadyEnabled: return Error("AlreadyEnabled", "mesh is already enabled");
    case K::NotEnabled: return Error("NotEnabled", "mesh is not enabled");
    case K::SidecarNotFound: return Error("SidecarNotFound", "tailscaled sidecar binary not found at " + d);
    case K::Spawn: return Error("Spawn", "failed to spawn tailscaled: " + d);
    case K::LocalApi: return Error("LocalApi", "LocalAPI request failed: " + d);
    case K::Registration: return Error("Registration", "registration with control server failed: " + d);
    case K::Ssh: return Error("Ssh", "ssh server failure: " + d);
    case K::Io: return Error("Io", "IO error: " + d);
    case K::AccountChanged: return Error("AccountChanged", "Mesh account changed or is not signed in");
    case K::Policy: return Error("Policy", "Mesh SSH access policy: " + d);
    case K::NotImplemented: return Error("NotImplemented", "not implemented yet \u2014 see follow-up issue");
  }
  return Error(d);
}

// Builds a throwaway error of the kind just to read its code, so the codes must stay distinct and
// the detail plays no part.
bool is_mesh_error(const Error& e, MeshErrorKind kind) { return e.code == mesh_error(kind).code; }

// Ownership is the held_ flag, not the mutex, which is released on return. That is what lets
// another thread call unlock; a std::mutex must be unlocked by the thread that locked it.
void OpLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

bool OpLock::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool OpLock::try_lock_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The predicate is checked once more at the deadline, so a lock freed just then is still taken,
  // and a zero wait acts like try_lock.
  if (!cv_.wait_for(lk, d, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void OpLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // Notifies after mu_ is released so the woken waiter need not block on it; one wake-up is enough
  // because only one waiter can take the lock.
  cv_.notify_one();
}

// Takes over a lock the caller has already acquired; it does not lock. The deleter holds its own
// shared_ptr, so the OpLock outlives the service if a guard does. The lock must not be null, since
// release dereferences it.
OpGuard adopt_op_lock(const std::shared_ptr<OpLock>& lock) {
  return OpGuard(lock.get(), [keep = lock](void*) { keep->unlock(); });
}

}  // namespace kt
