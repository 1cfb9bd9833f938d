// This device as a synced host row: built from the identity files, the local row of the same
// id and the service state, pushed through sync and mirrored into the local database.
#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "app/env/app_paths.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// The zeroed buffer with its last byte withheld keeps even a truncated name terminated. A failed
// call, an empty name or invalid UTF-8 gives "device".
std::string machine_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !utf8::is_valid(buf) || !*buf) return "device";
  return buf;
}

std::string os_username() {
  struct passwd pw{};
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r can return 0 and still find no entry, hence the check of out. The name it yields
  // points into buf, so it is copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) != 0 || !out || !out->pw_name) return "user";
  std::string name = out->pw_name;
  return name.empty() || !utf8::is_valid(name) ? "user" : name;
}

// A clock set before 1970 counts as 0.
std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// An absent status is false, so a host without one is not held back from being pushed.
bool pending_or_quarantined(std::optional<std::int64_t> status) {
  return status && (*status == 2 || *status == 3 || *status == 4);
}

}  // namespace

std::optional<std::string> MeshService::device_label() const {
  auto file = mesh_ssh::read_display_label(state_dir());
  if (file.state != mesh_ssh::DisplayLabelState::Present || file.label.empty()) return std::nullopt;
  return file.label;
}

// Fails without a host id, an identity or a signed-in user; the database is optional and only
// enriches the record. Besides building, it may write the display-label file.
Result<wire::WireHost> MeshService::build_self_wire_host(const std::string& default_label, const std::string& address,
                                                         const std::optional<std::string>& device_id, bool accepting,
                                                         bool serving, std::int64_t serving_ts) {
  const auto dir = state_dir();
  auto host_id = mesh_ssh::ensure_host_id(dir);
  if (!host_id) return fail(host_id.error().to_string());
  auto id = mesh_ssh::ensure_identity(dir);
  if (!id) return fail(id.error().to_string());
  auto user = paths_->user_id();
  if (!user) return fail(std::string("no signed-in user"));

  auto file = mesh_ssh::read_display_label(dir);
  std::optional<std::string> label;
  if (file.state == mesh_ssh::DisplayLabelState::Present) label = file.label;
  // A non-blank label in the local row beats the file, and the default comes last. With "laptop"
  // in the file, a row of "Work" gives "Work", but a row of spaces leaves "laptop".
  if (db_)
    if (auto row = db_->get_host_label(*host_id); row && !utf8::trim(*row).empty()) label = *row;
  if (!label) label = default_label;
  // Only a missing file is created, with the label just chosen; one that exists but could not be
  // read is left untouched.
  if (file.state == mesh_ssh::DisplayLabelState::Missing) mesh_ssh::write_display_label(dir, *label);

  wire::WireHost h;
  h.id = *host_id;
  h.label = *label;
  h.address = address;
  h.port = 22;
  h.os = "linux";
  if (db_) {
    // The stored extras must be loaded before the mesh members are laid over them, or old values
    // would replace fresh ones. It is also why the opt-out key is erased below when not opted out:
    // a true from an earlier row would otherwise survive. Group, tags, notes and startup settings
    // are carried over since nothing here computes them.
    h.extra = db_->get_host_extra(*host_id);
    if (auto carried = db_->get_host_carryover_fields(*host_id)) {
      h.group_id = carried->group_id;
      h.identity_id = carried->identity_id;
      h.tags = carried->tags;
      h.notes = carried->notes.value_or("");
      h.startup_snippet_id = carried->startup_snippet_id;
      h.startup_command = carried->startup_command;
    }
  }
  MeshHostExtra mx;
  mx.mesh_device_id = device_id;
  mx.mesh_pubkey = id->public_openssh;
  mx.mesh_owner_tolven = *user;
  mx.mesh_os = "linux-x64";
  mx.mesh_hostname = machine_hostname();
  mx.mesh_accepting_incoming = accepting;
  mx.mesh_serving = serving;
  mx.mesh_serving_ts = serving_ts;
  mx.mesh_machine_key_sha256 = derive_machine_key_sha256(dir);
  mx.write_into(h.extra);
  h.extra["host_type"] = "kestrune-mesh";
  // An opt-out that cannot be read counts as opted out.
  if (mesh_ssh::read_platform_opt_out(dir).value_or(true))
    h.extra["platform_opt_out"] = true;
  else
    h.extra.erase("platform_opt_out");
  h.ssh_config.port = 22;
  h.ssh_config.username = os_username();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Clamped before the cast, because a negative time would wrap to a huge unsigned value. This
  // stamp is in milliseconds, whereas the serving time that push_self_to_sync passes in is in
  // seconds.
  h.updated_at = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return h;
}

// Samples the serving state, builds the record, pushes it, and only then remembers the state and
// mirrors the row locally. The inner lock is taken twice, briefly, and never across the build or
// the push.
MeshService::SelfPushOutcome MeshService::push_self_to_sync(const std::string& label, const std::string& address,
                                                            const std::optional<std::string>& device_id,
                                                            bool accepting) {
  if (!sync_) return SelfPushOutcome::NotPushed;
  // Held to the end so that two publications cannot both compare against the same last_serving and
  // then record their results out of order.
  std::lock_guard push(self_push_lock_);
  if (db_ && !db_->is_accessible()) {
    LOG_INFO("[Mesh] self-push skipped reason:db_locked");
    return SelfPushOutcome::NotPushed;
  }
  const bool listener = ssh_->server().health().state == mesh_ssh::ListenerHealth::State::Serving;
  bool serving;
  std::int64_t ts;
  {
    std::lock_guard lk(inner_->mu);
    const auto& in = inner_->inner;
    serving = in.state.kind == MeshState::Kind::Running && in.accepting_incoming && listener;
    // The time marks the last change of serving, not the last push. If true was recorded at 1000,
    // a push at 1500 keeps 1000 while still serving but sends 1500 once serving has stopped. With
    // nothing recorded yet, the current time is used.
    ts = !in.last_serving || *in.last_serving != serving ? now_seconds() : in.last_serving_ts;
  }
  auto host = build_self_wire_host(label, address, device_id, accepting, serving, ts);
  if (!host) {
    LOG_WARN("[Mesh] build_self_wire_host failed err:{}", host.error().message);
    return SelfPushOutcome::NotPushed;
  }
  // Checked before the push so that an upsert does not bring back a host whose row is in one of
  // these states.
  if (db_ && pending_or_quarantined(db_->get_host_sync_status(host->id))) {
    LOG_INFO("[Mesh] self-push skipped reason:pending_delete host_id:{}", host->id);
    return SelfPushOutcome::PendingDelete;
  }
  std::vector<wire::SyncAction> actions{wire::SyncAction::upsert(*host)};
  // Returning here leaves last_serving as it was, so a change that never reached sync is still
  // seen as a change by the next attempt.
  if (auto r = sync_->push(std::move(actions)); !r) {
    LOG_WARN("[Mesh] self-host upsert failed (non-fatal) err:{}", r.error().message());
    return SelfPushOutcome::NotPushed;
  }
  LOG_INFO("[Mesh] self-host upserted to cloud sync serving:{} serving_ts:{}", serving, ts);
  {
    std::lock_guard lk(inner_->mu);
    auto& in = inner_->inner;
    // The state may have moved on while the push ran without the inner lock; a mesh no longer
    // running keeps its record untouched.
    if (in.state.kind == MeshState::Kind::Running) {
      in.last_serving = serving;
      in.last_serving_ts = ts;
    }
  }
  if (db_) {
    // Asked again because the row's status can change during the push. The result is still Pushed,
    // as sync has already taken the record; a failed mirror write below is likewise only logged.
    if (pending_or_quarantined(db_->get_host_sync_status(host->id))) {
      LOG_INFO("[Mesh] self-push local mirror skipped reason:pending_delete_after_push host_id:{}", host->id);
      return SelfPushOutcome::Pushed;
    }
    if (auto w = db_->upsert_host_from_wire(*host); !w)
      LOG_WARN("[Mesh] self-host local mirror upsert failed (non-fatal) err:{}", w.error().message);
  }
  return SelfPushOutcome::Pushed;
}

void MeshService::maybe_sync_self_display_label(const std::string& host_id, const std::string& label) {
  auto own = mesh_ssh::ensure_host_id(state_dir());
  if (!own) {
    LOG_DEBUG("[Mesh] maybe_sync_self_display_label skipped reason:no_host_id err:{}", own.error().to_string());
    return;
  }
  // Renames of other hosts stop at this comparison, so they never reach this device's label file.
  if (*own == host_id) mesh_ssh::write_display_label(state_dir(), label);
}

}  // namespace kt
