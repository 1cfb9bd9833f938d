// The generation view of SyncService and the checks built on it: what the sync endpoint says
// of the account's vault generation, the single-flight probe, and the guards in front of cloud
// writes and local vault changes.
#include <filesystem>
#include <system_error>

#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/database/database.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/rotation/rotation_support.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {

using wire::SyncError;

// Absent optionals are written as null instead of being left out, so whoever receives the two
// vault events finds the same seven keys in the same order. The session held in the state is not
// passed on.
nlohmann::ordered_json to_ordered_json(const GenerationState& g) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json o;
  o["cloud_vault_meta"] = g.cloud_vault_meta ? wire::to_ordered_json(*g.cloud_vault_meta) : nlohmann::ordered_json();
  o["requires_password"] = g.requires_password;
  o["rotating"] = g.rotating;
  o["label"] = opt(g.label);
  o["transition_kind"] = opt(g.transition_kind);
  o["account"] = opt(g.account);
  o["retired_vault_ids"] = g.retired_vault_ids;
  return o;
}

namespace rotation {

// Flattens a result into a flag, a text and a code, so that the outcome of one probe can be stored
// and handed to several callers. into_result rebuilds an error from the text and code.
RefreshOutcome RefreshOutcome::of(const wire::SyncResult<void>& r) {
  if (r) return {};
  return {false, r.error().message(), r.error().code()};
}

wire::SyncResult<void> RefreshOutcome::into_result() const {
  if (ok) return {};
  return std::unexpected(SyncError::from_shared(text, code));
}

}  // namespace rotation

// Hands out the cached view only to the account it was recorded for; otherwise the caller gets a
// blank view stamped with the present account and session. A view recorded for account A and read
// after B has signed in thus yields nothing of A, neither its password flag nor its retired ids.
GenerationState SyncService::generation_state() const {
  GenerationState copy;
  {
    // The lock covers just the copy, so auth_ is asked without generation_mu_ held.
    std::shared_lock lk(generation_mu_);
    copy = generation_;
  }
  const auto account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  const auto session = auth_ ? auth_->get_session() : std::nullopt;
  // A view recorded before the account id was known is adopted once the id appears, provided the
  // session is still the same one.
  if (!copy.account && copy.session && copy.session == session) copy.account = account;
  bool belongs = copy.account == account;
  // Two absent account ids compare equal, so here the session decides whose view it is.
  if (belongs && !copy.account && copy.session) belongs = copy.session == session;
  if (belongs) return copy;
  GenerationState blank;
  blank.account = account;
  blank.session = session;
  return blank;
}

void SyncService::record_generation_state(GenerationState state) {
  std::unique_lock lk(generation_mu_);
  generation_ = std::move(state);
}

// Raises newest_ticket_ to this ticket unless it is already higher. A failed exchange reloads
// prev, so the loop also ends when another thread has stored a higher number. From then on
// generation_response_is_current turns away replies with a lower ticket.
void SyncService::mark_generation_updated_locally(std::uint64_t ticket) {
  std::uint64_t prev = newest_ticket_.load();
  while (prev < ticket && !newest_ticket_.compare_exchange_weak(prev, ticket)) {
  }
}

// The check also claims the ticket, so it is to be asked once, right before the reply is applied.
// With newest_ticket_ at 7, a reply with ticket 5 skips the loop and is refused because 7 > 5.
// Ticket 8 is stored, prev keeps the 7 it replaced, and the reply counts as current.
bool SyncService::generation_response_is_current(std::uint64_t ticket) {
  std::uint64_t prev = newest_ticket_.load();
  while (prev < ticket && !newest_ticket_.compare_exchange_weak(prev, ticket)) {
  }
  return prev <= ticket;
}

bool SyncService::rotation_open() const { return rot_->has_transition(); }

std::optional<rotation::Transition> SyncService::open_transition() const { return rot_->transition_copy(); }

// Turns each pull result into a new cached view and stops with vault_rotated at the first one that
// leaves the account needing its password. refresh_generation_once calls it with the operation
// lock held, after it has ruled out an outdated reply.
wire::SyncResult<void> SyncService::inspect_generation(const wire::SyncResponse& reply) {
  if (auto t = rot_->transition_copy()) {
    const auto local = vault_ ? vault_->get_vault_id() : std::nullopt;
    // With a change open, a reply is judged only once the commit has started and the new
    // generation is already the local one. Before that, the cloud's id and the local id may differ
    // because of this device's own change.
    if (!(t->committing && local == t->meta.vault_id)) return std::unexpected(SyncError::vault_rotating());
  }
  for (const auto& r : reply.data) {
    const auto* p = r.as<wire::SyncActionResult::Pull>();
    if (!p) continue;
    // Meta that is refused here ends the inspection before this result reaches the cached view.
    if (p->vault_meta)
      if (auto a = accept_cloud_meta(*p->vault_meta); !a) return a;
    const auto local = vault_ ? vault_->get_vault_id() : std::nullopt;
    const bool rotating = p->vault_rotation && p->vault_rotation->rotating();
    const bool changed = rotation::detect_generation(local, p->vault_meta, p->retired_vault_ids, rotating) ==
                         rotation::GenerationDecision::Changed;
    auto view = generation_state();
    const bool was_flagged = view.requires_password;
    view.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
    view.session = auth_ ? auth_->get_session() : std::nullopt;
    view.cloud_vault_meta = p->vault_meta;
    view.retired_vault_ids = p->retired_vault_ids;
    view.rotating = rotating;
    // The flag is sticky: a later pull that looks unchanged does not lift it. It is lowered where
    // a new generation has been installed, in apply_transition and reset_poll.
    view.requires_password = was_flagged || changed;
    // The last transition explains the present generation only if it produced the very vault id
    // the reply announces. If the cloud is at id C and the last transition names B, kind and label
    // of that transition are not shown.
    const wire::LastTransition* last = nullptr;
    if (p->vault_rotation && p->vault_rotation->last_transition && p->vault_meta &&
        p->vault_meta->vault_id == p->vault_rotation->last_transition->vault_id &&
        (p->vault_rotation->last_transition->kind == "reset" || p->vault_rotation->last_transition->kind == "rotation"))
      last = &*p->vault_rotation->last_transition;
    view.transition_kind = last ? std::optional<std::string>(last->kind) : std::nullopt;
    if (view.requires_password)
      view.label = last ? last->label : std::nullopt;
    else
      view.label = p->vault_rotation ? p->vault_rotation->label : std::nullopt;
    // Recorded before the vault is suspended, so that ensure_generation_writable refuses cloud
    // writes even when suspending fails.
    record_generation_state(view);
    if (!view.requires_password) {
      emit_ordered("vault:rotationNotice", to_ordered_json(view));
      continue;
    }
    if (vault_)
      if (auto s = vault_->suspend_for_rotation(); !s) return std::unexpected(SyncError::database(s.error().message));
    // Only the step from unflagged to flagged is announced; repeated pulls suspend the vault again
    // without another event.
    if (!was_flagged) emit_ordered("vault:generationChanged", to_ordered_json(view));
    if (auto f = forget_remembered_unless_current(view.cloud_vault_meta); !f) return f;
    return std::unexpected(SyncError::vault_rotated());
  }
  return {};
}

// Sends one pull and applies its reply only if nothing overtook it on the way. A reply that was
// overtaken returns success with *discarded set, so a caller that shares outcomes can tell it from
// a real answer.
wire::SyncResult<void> SyncService::refresh_generation_once(bool* discarded) {
  if (rot_->has_transition()) return std::unexpected(SyncError::vault_rotating());
  const auto before = vault_ ? vault_->get_vault_id() : std::nullopt;
  // Drawn before the request goes out: a local install that takes its own ticket while the request
  // runs then makes this reply the older one.
  const auto ticket = next_generation_ticket();
  auto reply = send_request_without_records(wire::SyncRequest::pull());
  if (!reply) return std::unexpected(reply.error());
  auto held = lock_op();
  if (!held) return std::unexpected(SyncError::network("time limit reached"));
  // Asked a second time because a change can have been opened while the request was under way.
  if (rot_->has_transition()) return std::unexpected(SyncError::vault_rotating());
  if ((vault_ ? vault_->get_vault_id() : std::nullopt) != before) {
    LOG_INFO("[VaultRotation] Generation probe discarded reason:local_generation_changed_in_flight");
    if (discarded) *discarded = true;
    return {};
  }
  if (!generation_response_is_current(ticket)) {
    LOG_INFO("[VaultRotation] Generation probe discarded reason:newer_response_applied");
    if (discarded) *discarded = true;
    return {};
  }
  return inspect_generation(*reply);
}

// Callers that arrive while a probe runs wait for it and take over its outcome instead of sending
// their own pull. Without a signed-in request context there is nothing to ask, and that counts as
// success.
wire::SyncResult<void> SyncService::refresh_generation() {
  if (!auth_ || !auth_->request_context()) return {};
  // A holder of the sync operation lock probes on its own: the in-flight probe waits for that
  // lock to apply its reply.
  if (holds_op_lock()) return refresh_generation_once();
  auto& slots = *rot_;
  // Read before waiting for probe_mu. A caller that reads 4, waits, and then finds 5 knows that a
  // probe finished meanwhile and shares its outcome; one that still finds 4 probes for itself.
  const auto seen = slots.probes_done.load();
  // A bounded caller (the sign-out) waits no longer than its bound for a probe in flight, and
  // ends that probe's request meanwhile.
  if (!SyncRequestDeadline::lock(slots.probe_mu, [this] { cancel_requests_in_flight(); }))
    return std::unexpected(SyncError::network("time limit reached"));
  // SyncRequestDeadline::lock has already taken the mutex; the guard only adopts it, so that each
  // return below releases it.
  std::lock_guard probe(slots.probe_mu, std::adopt_lock);
  if (slots.probes_done.load() != seen) {
    std::optional<rotation::RefreshOutcome> last;
    {
      std::lock_guard lk(slots.outcome_mu);
      last = slots.last_outcome;
    }
    if (last) {
      LOG_INFO("[VaultRotation] Generation probe shared with an in-flight one");
      return last->into_result();
    }
  }
  bool discarded = false;
  auto r = refresh_generation_once(&discarded);
  // A discarded reply is no outcome: the next caller probes for itself.
  if (discarded) return r;
  {
    // Stored before the counter goes up, so a waiter that sees the new count also finds the
    // outcome belonging to it.
    std::lock_guard lk(slots.outcome_mu);
    slots.last_outcome = rotation::RefreshOutcome::of(r);
  }
  slots.probes_done.fetch_add(1);
  return r;
}

// Forces the password prompt when the present generation was rejected but its successor is
// unknown. Since the cloud meta is emptied, forget_remembered_unless_current has nothing to test
// the remembered password against and keeps it. The new ticket outdates probes already in flight.
void SyncService::invalidate_rejected_generation() {
  auto view = generation_state();
  view.requires_password = true;
  view.cloud_vault_meta.reset();
  view.label.reset();
  view.transition_kind.reset();
  view.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  view.session = auth_ ? auth_->get_session() : std::nullopt;
  record_generation_state(std::move(view));
  mark_generation_updated_locally(next_generation_ticket());
}

// Makes the same decision as inspect_generation from the cached view alone, without a request.
// Unlike there, the event goes out on each call that finds the flag set.
wire::SyncResult<void> SyncService::enforce_cached_generation() {
  auto view = generation_state();
  if (view.cloud_vault_meta)
    if (auto a = accept_cloud_meta(*view.cloud_vault_meta); !a) return a;
  if (view.account != (auth_ ? auth_->get_tolven_id() : std::nullopt)) return {};
  const auto local = vault_ ? vault_->get_vault_id() : std::nullopt;
  if (rotation::detect_generation(local, view.cloud_vault_meta, view.retired_vault_ids, false) ==
      rotation::GenerationDecision::Changed)
    view.requires_password = true;
  if (!view.requires_password) return {};
  record_generation_state(view);
  if (vault_)
    if (auto s = vault_->suspend_for_rotation(); !s) return std::unexpected(SyncError::database(s.error().message));
  emit_ordered("vault:generationChanged", to_ordered_json(view));
  if (auto f = forget_remembered_unless_current(view.cloud_vault_meta); !f) return f;
  return std::unexpected(SyncError::vault_rotated());
}

// Has three results: a failure when the cloud cannot be asked, the meta of the first pull result
// that carries one, and a success with an empty optional when none does.
Result<std::optional<wire::VaultMeta>> SyncService::fetch_canonical_meta() {
  auto reply = send_request_without_records(wire::SyncRequest::pull());
  if (!reply)
    return failf("Cannot verify this vault while offline; reconnect and try again ({})", reply.error().message());
  for (const auto& r : reply->data) {
    const auto* p = r.as<wire::SyncActionResult::Pull>();
    if (!p || !p->vault_meta) continue;
    if (auto a = accept_cloud_meta(*p->vault_meta); !a) return fail(a.error().message());
    return std::optional<wire::VaultMeta>(*p->vault_meta);
  }
  return std::optional<wire::VaultMeta>();
}

// Tests the remembered password by deriving the key of the given generation from it. Without meta
// there is no such test, and the password stays.
wire::SyncResult<void> SyncService::forget_remembered_unless_current(const std::optional<wire::VaultMeta>& meta) {
  if (!keychain_) return {};
  if (!meta) {
    LOG_INFO("[VaultRotation] Remembered password kept reason:generation_unknown");
    return {};
  }
  if (auto a = accept_cloud_meta(*meta); !a) return a;
  std::string outcome = "kept";
  if (auto pw = keychain_->get_password()) {
    auto key = VaultService::key_for_meta(*meta, pw->view());
    // Only a plain refusal of the password means it is dead; a damaged record or a failed
    // derivation says nothing about the password, which stays remembered.
    if (!key && key.error().message == vault_errors::kInvalidPassword) {
      if (auto d = keychain_->delete_password(); !d) return std::unexpected(SyncError::database(d.error().message));
      outcome = "forgotten";
    }
  }
  LOG_INFO("[VaultRotation] Remembered password {} after generation change", outcome);
  return {};
}

// The order decides which error the caller sees: a view that is both flagged and rotating reports
// vault_rotated, because the password flag is looked at first. A setting that cannot be read
// refuses the write, whereas an unset one allows it.
wire::SyncResult<void> SyncService::ensure_generation_writable() const {
  if (rot_->has_reset()) return std::unexpected(SyncError::vault_rotating());
  if (rot_->reset_in_progress.load()) return std::unexpected(SyncError::vault_rotating());
  const auto view = generation_state();
  if (view.requires_password) return std::unexpected(SyncError::vault_rotated());
  if (view.rotating || rot_->has_transition()) return std::unexpected(SyncError::vault_rotating());
  if (!db_) return {};
  // A raised coverage policy that waits for adoption (the unadopted marker).
  if (auto g = coverage_push_guard(); !g) return g;
  auto recovery = db_->get_setting("coverage_recovery_required");
  if (!recovery) return std::unexpected(SyncError::database(recovery.error().message));
  if (*recovery && **recovery == "true") return std::unexpected(SyncError::coverage_changed());
  auto op = db_->get_setting(kCoverageOperationKey);
  if (!op) return std::unexpected(SyncError::database(op.error().message));
  // While the switch to encrypted commands only stages, a write goes out (the next staging pass
  // takes a fresh inventory, so the switch can still finish once what waits has gone); from its
  // commit on, nothing plain may: the switch is finished first, which is always possible.
  if (*op && coverage::operation_committing(**op)) return std::unexpected(SyncError::coverage_switching());
  return {};
}

// Looks at the slots in memory and at the marker file, because the file outlives a restart: a
// change not yet recovered must block a new one too. If the file cannot be checked, the answer is
// a refusal.
Status SyncService::ensure_no_local_transition() const {
  if (rot_->reset_in_progress.load() || rot_->has_reset() || rot_->has_transition())
    return fail(std::string(kTransitionOpen));
  if (!db_) return ok();
  auto marker = db_->rotation_marker_path();
  if (!marker) return fail(marker.error());
  std::error_code ec;
  const bool open = std::filesystem::exists(*marker, ec);
  if (ec) return fail(ec.message());
  if (open) return fail(std::string(kTransitionOpen));
  return ok();
}

// A failed refresh is only logged, so startup works offline with the cached view. For a flagged
// view the remembered password is tested again, which catches up on a test that could not finish
// earlier.
Result<GenerationState> SyncService::startup_generation_state(bool refresh) {
  if (refresh)
    if (auto r = refresh_generation(); !r)
      LOG_INFO("[Vault] Startup using cached generation refresh_error:{}", to_string(r.error().code()));
  auto view = generation_state();
  if (view.requires_password)
    if (auto f = forget_remembered_unless_current(view.cloud_vault_meta); !f) return fail(f.error().message());
  return view;
}

}  // namespace kt
