// The plaintext credential upgrade (cloud copies that still hold plaintext secrets are
// replaced by sealed ones, retried durably until the push goes through) and the publication
// of the vault metadata into the cloud settings document.
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using wire::SyncError;

struct PendingUpgrade {
  std::set<std::string> hosts, identities;
  bool empty() const { return hosts.empty() && identities.empty(); }
};

PendingUpgrade read_pending(DatabaseService& db) {
  PendingUpgrade p;
  auto v = db.get_setting(SyncService::kUpgradePendingKey);
  if (!v || !*v) return p;
  auto j = nlohmann::json::parse(**v, nullptr, false);
  if (!j.is_object()) return p;
  for (auto [key, set] : {std::pair{"hosts", &p.hosts}, std::pair{"identities", &p.identities}})
    if (auto it = j.find(key); it != j.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) set->insert(e.get<std::string>());
  return p;
}

Status write_pending(DatabaseService& db, const PendingUpgrade& p) {
  if (p.empty()) return db.delete_setting(SyncService::kUpgradePendingKey);
  nlohmann::json j = {{"hosts", p.hosts}, {"identities", p.identities}};
  return db.set_setting(SyncService::kUpgradePendingKey, j.dump());
}

}  // namespace

wire::SyncResult<CloudPlaintextIds> SyncService::cloud_plaintext_credential_ids() {
  if (auto r = ensure_generation_writable(); !r) return std::unexpected(r.error());
  auto reply = send_request(wire::SyncRequest::pull(), "");
  if (!reply) return std::unexpected(reply.error());
  CloudPlaintextIds ids;
  const auto local_id = vault_ ? vault_->get_vault_id() : std::nullopt;
  for (const auto& r : reply->data) {
    const auto* p = r.as<wire::SyncActionResult::Pull>();
    if (!p) continue;
    const bool rotating = p->vault_rotation && p->vault_rotation->state == "rotating";
    std::string_view decision = "Current";
    if (rotating)
      decision = "Rotating";
    else if (p->vault_meta ? p->vault_meta->vault_id != local_id : !p->retired_vault_ids.empty())
      decision = "Changed";
    if (decision != "Current") {
      LOG_INFO("[Sync] credential upgrade skipped reason:generation_not_current decision:{}", decision);
      return CloudPlaintextIds{};
    }
    for (const auto& h : p->hosts)
      if (wire_host_has_plaintext_credentials(h)) ids.hosts.insert(h.id);
    for (const auto& i : p->identities)
      if (wire_identity_has_plaintext_credentials(i)) ids.identities.insert(i.id);
  }
  LOG_INFO("[Sync] cloud plaintext credential scan hosts:{} identities:{}", ids.hosts.size(), ids.identities.size());
  return ids;
}

// Pushes the records of an upgrade whose earlier push did not go through.
wire::SyncResult<void> SyncService::retry_pending_upgrades(std::string_view token) {
  auto pending = read_pending(*db_);
  if (pending.empty()) return {};
  auto hosts = db_->get_all_hosts();
  if (!hosts) return std::unexpected(SyncError::database(hosts.error().message));
  auto identities = db_->get_all_identities();
  if (!identities) return std::unexpected(SyncError::database(identities.error().message));
  std::vector<wire::SyncAction> actions;
  for (const auto& h : *hosts)
    if (pending.hosts.contains(h.id)) actions.push_back(wire::SyncAction::upsert(host_to_wire(h)));
  for (const auto& i : *identities)
    if (pending.identities.contains(i.id)) actions.push_back(wire::SyncAction::upsert(identity_to_wire(i)));
  if (!actions.empty()) {
    LOG_INFO("[Sync] retrying credential upgrade push actions:{}", actions.size());
    auto r = push_force_credentialed(std::move(actions), token);
    if (!r) return std::unexpected(r.error());
    for (const auto& h : *hosts)
      if (pending.hosts.contains(h.id)) (void)db_->coverage_ack_host(h);
  }
  if (auto w = write_pending(*db_, {}); !w) return std::unexpected(SyncError::database(w.error().message));
  return {};
}

wire::SyncResult<SyncService::Upgraded> SyncService::upgrade_plaintext_credentials(std::string_view token) {
  if (!vault_ || !vault_->is_unlocked() || !db_) return Upgraded{};
  // A caller's token only says the push may go now: the rows go out under the session they are
  // read in, which the client checks before it sends them.
  const std::string session = session_token();
  const std::string push_token = session.empty() ? std::string(token) : session;
  if (!push_token.empty())
    if (auto r = retry_pending_upgrades(push_token); !r)
      LOG_WARN("[Sync] credential upgrade retry failed error:{}", r.error().message());

  auto quarantined = [](const Host& h) { return h.sync_status == 3 || h.sync_status == 4; };
  {
    auto hosts = db_->get_all_hosts();
    if (!hosts) return std::unexpected(SyncError::database(hosts.error().message));
    bool any = false;
    for (const auto& h : *hosts) any = any || (!quarantined(h) && host_has_plaintext_credentials(h));
    if (!any) {
      auto ids = db_->get_all_identities();
      if (!ids) return std::unexpected(SyncError::database(ids.error().message));
      for (const auto& i : *ids) any = any || identity_has_plaintext_credentials(i);
    }
    if (!any) return Upgraded{};
  }
  const auto account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  auto scan = cloud_plaintext_credential_ids();
  if (!scan) return std::unexpected(scan.error());
  if (scan->hosts.empty() && scan->identities.empty()) return Upgraded{};
  if ((auth_ ? auth_->get_tolven_id() : std::nullopt) != account) {
    LOG_INFO("[Sync] credential upgrade skipped reason:account_changed");
    return Upgraded{};
  }
  auto hosts = db_->get_all_hosts();
  if (!hosts) return std::unexpected(SyncError::database(hosts.error().message));
  auto identities = db_->get_all_identities();
  if (!identities) return std::unexpected(SyncError::database(identities.error().message));

  Upgraded out;
  std::vector<wire::SyncAction> actions;
  std::vector<Host> written_hosts;
  std::vector<Identity> written_identities;
  PendingUpgrade pending = read_pending(*db_);
  for (auto h : *hosts) {
    if (quarantined(h) || !scan->hosts.contains(h.id) || !host_has_plaintext_credentials(h)) continue;
    auto w = host_to_wire(h);
    if (auto r = seal_wire_host(vault_.get(), w); !r) return std::unexpected(r.error());
    h.ssh_config.password = w.ssh_config.password;
    h.ssh_config.private_key = w.ssh_config.private_key;
    h.ssh_config.passphrase = w.ssh_config.passphrase;
    pending.hosts.insert(h.id);
    actions.push_back(wire::SyncAction::upsert(host_to_wire(h)));
    h.sync_status = 1;
    written_hosts.push_back(h);
    ++out.hosts;
  }
  for (auto i : *identities) {
    if (!scan->identities.contains(i.id) || !identity_has_plaintext_credentials(i)) continue;
    auto w = identity_to_wire(i);
    if (auto r = seal_wire_identity(vault_.get(), w); !r) return std::unexpected(r.error());
    i.password = w.password;
    i.private_key = w.private_key;
    i.passphrase = w.passphrase;
    pending.identities.insert(i.id);
    actions.push_back(wire::SyncAction::upsert(identity_to_wire(i)));
    written_identities.push_back(std::move(i));
    ++out.identities;
  }
  if (actions.empty()) return Upgraded{};
  LOG_INFO("[Sync] upgrading plaintext credentials hosts:{} identities:{}", out.hosts, out.identities);
  // The sealed rows and the record of what is still to be pushed are one commit, made before
  // the push: a failed or deferred push (or a kill) is retried by the next run, so no plaintext
  // copy stays in the cloud because one request failed. An identity has no sync state of its
  // own: sealed here without the record, it would never be sent again.
  auto written = db_->in_one_transaction([&]() -> Status {
    for (const auto& h : written_hosts) TRY(db_->update_host(h));
    for (const auto& i : written_identities) TRY(db_->update_identity(i));
    return write_pending(*db_, pending);
  });
  if (!written) return std::unexpected(SyncError::database(written.error().message));
  if (push_token.empty()) {
    LOG_WARN("[Sync] upgrade_plaintext_credentials no auth token — local rows wrapped but push deferred");
    return out;
  }
  auto pushed = push_force_credentialed(std::move(actions), push_token);
  if (!pushed) return std::unexpected(pushed.error());
  for (const auto& h : written_hosts)
    if (auto current = db_->get_pending_hosts())
      for (const auto& c : *current)
        if (c.id == h.id) (void)db_->coverage_ack_host(c);
  (void)write_pending(*db_, {});
  return out;
}

wire::SyncResult<void> SyncService::publish_vault_meta(const wire::VaultMeta& meta, std::string_view token) {
  if (!db_) return std::unexpected(SyncError::database("no database"));
  {
    // Read, inject and push under one hold of the sync lock, so a pull cannot replace the
    // mirror in between and have its settings overwritten. Edits do not wait for the push.
    auto held = lock_sync();
    auto current = db_->get_setting(kCloudSettingsKey);
    if (!current) return std::unexpected(SyncError::database(current.error().message));
    std::optional<std::string> base = *current;
    if (!base) {
      // Never publish a document built from nothing: take the cloud's own copy first.
      auto reply = send_request(wire::SyncRequest::pull(), token);
      if (!reply) return std::unexpected(reply.error());
      if (reply->status != 0) return std::unexpected(SyncError::invalid_request("Incomplete pull response"));
      for (const auto& r : reply->data)
        if (const auto* p = r.as<wire::SyncActionResult::Pull>(); p && p->settings) base = p->settings;
      if (!base) base = std::string("{}");
    }
    auto next = wire::inject_vault_meta(*base, meta);
    if (!next) return std::unexpected(SyncError::invalid_request(next.error().message));
    if (auto w = db_->set_setting(kCloudSettingsKey, *next); !w)
      LOG_WARN("[Sync] publish_vault_meta local mirror failed error:{}", w.error().message);
    auto pushed = force_push({wire::SyncAction::set_settings(*next)}, token);
    if (!pushed) return std::unexpected(pushed.error());
  }
  return {};
}

}  // namespace kt
