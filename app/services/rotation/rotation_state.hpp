// What the sync engine keeps of an open vault change on this device: the open-rotation slot,
// the pending-reset slot and the reset-in-progress flag, and the single-flight bookkeeping of
// generation probes. Each slot has its own short lock, never held across I/O or another lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/models/sync/vault_meta.hpp"
#include "app/models/wire/sync_error.hpp"
#include "app/services/rotation/transition.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"

namespace kt::rotation {

// The pending reset; only ever in memory.
struct ResetTransition {
  std::optional<std::string> account;
  std::optional<std::string> session;
  VaultMeta new_meta;
  VaultKey new_key = VaultKey::legacy(SecretBytes(32));
  std::string secret;
  std::string request_id;  // empty on the legacy path
  std::optional<std::string> grant;
  std::uint32_t timeout_minutes = 0;
  bool legacy = false;
  bool started = false;

  ResetTransition() = default;
  ResetTransition(const ResetTransition&) = default;
  ResetTransition& operator=(const ResetTransition&) = default;
  ~ResetTransition() { wipe_string(secret); }
};

// How a generation probe ended, shared with the callers that waited for it.
struct RefreshOutcome {
  bool ok = true;
  std::string text;
  wire::SyncErrorCode code = wire::SyncErrorCode::ServerError;

  static RefreshOutcome of(const wire::SyncResult<void>& r);
  wire::SyncResult<void> into_result() const;
};

struct Slots {
  mutable std::mutex transition_mu;
  std::optional<Transition> transition;
  mutable std::mutex reset_mu;
  std::optional<ResetTransition> reset;
  std::atomic<bool> reset_in_progress{false};

  std::timed_mutex probe_mu;
  std::atomic<std::uint64_t> probes_done{0};
  std::mutex outcome_mu;
  std::optional<RefreshOutcome> last_outcome;

  std::optional<Transition> transition_copy() const {
    std::lock_guard lk(transition_mu);
    return transition;
  }
  bool has_transition() const {
    std::lock_guard lk(transition_mu);
    return transition.has_value();
  }
  void set_transition(std::optional<Transition> t) {
    std::lock_guard lk(transition_mu);
    transition = std::move(t);
  }
  std::optional<ResetTransition> reset_copy() const {
    std::lock_guard lk(reset_mu);
    return reset;
  }
  bool has_reset() const {
    std::lock_guard lk(reset_mu);
    return reset.has_value();
  }
};

}  // namespace kt::rotation

namespace kt {
class DatabaseService;
// No rotation or reset mints a format below the one the vault has or the recorded floor.
Status refuse_downgrade(DatabaseService& db, const std::optional<VaultMeta>& current,
                        const std::optional<VaultKey>& current_key, const VaultMeta& minted);
}  // namespace kt
