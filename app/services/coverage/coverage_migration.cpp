// The migration of an account into coverage: entry checks, begin preparation, the operation
// record, the matching with the backend's operation, inventory staging, commit and abort.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <set>

#include "app/models/wire/wire_host.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/utils/uuid.hpp"
#include "logger_qm.hpp"

namespace kt {

using json::Json;
namespace ct = coverage_text;
namespace cc = command_coverage;

namespace {

// These return the bare unexpected value, which converts to any Result or Status, so one helper
// serves functions with different value types.
std::unexpected<Error> err(std::string_view text) { return std::unexpected(Error(std::string(text))); }
std::unexpected<Error> sync_err(const wire::SyncError& e) { return std::unexpected(Error(e.message())); }

// Two lowercase digits per byte, zero-padded, so 32 bytes always give 64 characters.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hex(d, sizeof d);
}

// The operation secret and its hash: the secret travels only with the requests after begin.
Result<std::pair<std::string, std::string>> new_secret() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return fail("Random source unavailable");
  std::string secret = hex(b, sizeof b);
  // The hash covers the 64 hex characters of the secret, not its 32 raw bytes; both ends must hash
  // the same form.
  return std::pair{secret, sha256_hex(secret)};
}

// Looks up one or two member levels and gives null when a level is missing or not an object. The
// pointer refers into `v`, so `v` must outlive it and stay unmodified; an empty `b` ends the
// descent.
const Json* at(const Json& v, std::string_view a, std::string_view b = {}) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(a);
  if (it == v.end()) return nullptr;
  if (b.empty()) return &*it;
  return at(*it, b);
}

bool flag(const Json& rec, std::string_view name) {
  const Json* v = at(rec, name);
  return v && v->is_boolean() && v->get<bool>();
}

// Accepts null so that it can wrap at() directly: a missing member and one of the wrong type both
// come out as nullopt.
std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// One command the backend wants replaced: where it sits, the value stored there now, and whether
// that value is to be cleared instead of sealed.
struct Item {
  std::string store;
  std::string entity_id;
  cc::Path path;
  std::string current;
  bool clear = false;
};

// Store and path of one inventory item; "COVERAGE_INVALID_RESPONSE" outside the allowed pairs.
Result<Item> read_item(const Json& it) {
  Item out;
  auto store = text_of(at(it, "store"));
  auto id = text_of(at(it, "entity_id"));
  const Json* path = at(it, "path");
  if (!store || !id || !path || !path->is_array()) return err(ct::kInvalidResponse);
  for (const auto& seg : *path) {
    // Strings become member names and non-negative integers become array indexes; a negative or
    // fractional number, or any other type, rejects the item.
    if (seg.is_string())
      out.path.push_back(PathSegment::member(seg.get<std::string>()));
    else if (seg.is_number_integer() && (seg.is_number_unsigned() || seg.get<std::int64_t>() >= 0))
      out.path.push_back(PathSegment::at(seg.get<std::uint64_t>()));
    else
      return err(ct::kInvalidResponse);
  }
  auto key_is = [&](std::size_t i, std::string_view k) {
    return out.path[i].kind == PathSegment::Kind::Key && out.path[i].key == k;
  };
  const auto n = out.path.size();
  bool allowed = false;
  // The backend names the places, so they are held to three shapes: a host's startup_command, a
  // host's extra/startup_commands/<index>/command, and a snippet's command. Without this check a
  // reply could have other fields sealed or cleared.
  if (*store == "hosts" && n == 1) allowed = key_is(0, "startup_command");
  if (*store == "hosts" && n == 4)
    allowed = key_is(0, "extra") && key_is(1, "startup_commands") && out.path[2].kind == PathSegment::Kind::Index &&
              key_is(3, "command");
  if (*store == "snippets" && n == 1) allowed = key_is(0, "command");
  if (!allowed) return err(ct::kInvalidResponse);
  auto current = text_of(at(it, "current_value"));
  if (!current) return err(ct::kInvalidResponse);
  out.store = *store;
  out.entity_id = *id;
  out.current = *current;
  const Json* clear = at(it, "clear_scalar");
  out.clear = clear && clear->is_boolean() && clear->get<bool>();
  return out;
}

// Gives the text behind the current value, reading it at the item's own coordinate. If no
// plaintext comes out, the switch stops here instead of sealing something unreadable.
Result<std::string> opened(const Item& item, const VaultKey& key) {
  auto body = cc::CommandBody::read(item.current, &key, Coord{item.store, item.entity_id, item.path});
  if (!body.plaintext) return err(cc::kCommandBodyUnavailable);
  return *body.plaintext;
}

}  // namespace

// Checks that clearing a host's single startup command loses nothing. If h1's "uptime" is to be
// cleared, an entry in h1's list must hold exactly "uptime" and must not be cleared itself. An
// item marked for clearing anywhere but on that scalar is a conflict.
Status verify_scalar_inventory(const Json& inventory, const VaultKey& key) {
  struct Kept {
    Item item;
    std::string text;
  };
  // All items are opened before any is judged, because the list entry that backs a scalar may come
  // later in the inventory.
  std::vector<Kept> kept;
  for (const auto& it : inventory) {
    auto item = TRY(read_item(it));
    auto text = TRY(opened(item, key));
    kept.push_back({std::move(item), std::move(text)});
  }
  for (const auto& k : kept) {
    if (!k.item.clear) continue;
    const bool scalar = k.item.store == "hosts" && k.item.path.size() == 1;
    bool backed = false;
    for (const auto& o : kept)
      if (!o.item.clear && o.item.store == "hosts" && o.item.entity_id == k.item.entity_id && o.item.path.size() == 4 &&
          o.text == k.text)
        backed = true;
    if (!scalar || !backed) return err(cc::kScalarConflict);
  }
  return ok();
}

// Turns the inventory into replacement values and uploads them in chunks. Every update is built
// before the first upload, so an item that fails a check leaves nothing half staged by this call;
// an empty inventory sends no request.
Status CoverageService::stage_inventory(const Capture& c, const Json& data, const Json& identity) {
  const Json* inventory = at(data, "inventory");
  if (!inventory || !inventory->is_array()) return err(ct::kInvalidResponse);
  const VaultKey& key = *c.key;
  TRY(verify_scalar_inventory(*inventory, key));
  const std::size_t limit = key.is_legacy() ? 8192 : 24576;
  const std::string_view own_prefix = key.is_legacy() ? "vault:AES256:" : "vault:v2:";
  std::vector<Json> updates;
  for (const auto& it : *inventory) {
    auto item = TRY(read_item(it));
    auto hash = text_of(at(it, "old_hash"));
    // The hash is recomputed from the value just received and sent back with the update, so the
    // replacement stays tied to the exact text it was made from.
    if (!hash || *hash != sha256_hex(item.current)) return err(ct::kInvalidHash);
    auto text = TRY(opened(item, key));
    Json new_value;
    if (item.clear) {
      new_value = nullptr;
    } else if (cc::reserved(item.current)) {
      // A value that is already sealed is passed on unchanged, provided its prefix fits the kind
      // of key in use. It was opened above, so it is known to be readable at this place.
      if (!item.current.starts_with(own_prefix)) return err(cc::kCommandBodyUnavailable);
      new_value = item.current;
    } else {
      auto sealed = TRY(key.seal(text, Coord{item.store, item.entity_id, item.path}));
      // The limit applies to the sealed text, which is what gets stored, not to the command as
      // typed.
      if (sealed.size() > limit) return err(cc::kCapacityExceeded);
      new_value = std::move(sealed);
    }
    updates.push_back({{"store", item.store},
                       {"entity_id", item.entity_id},
                       {"path", it["path"]},
                       {"old_hash", *hash},
                       {"new_value", std::move(new_value)},
                       {"confirm_scalar_clear", item.clear}});
  }
  // Account and key are checked again before each chunk, since either may change while the
  // previous request is out. Carrying on would stage values sealed under a key that is no longer
  // the vault's.
  for (std::size_t start = 0; start < updates.size(); start += kFieldsChunk) {
    TRY(same_account(c));
    auto fresh = TRY(vault_->key_snapshot());
    if (!(fresh == key)) return err(ct::kGenerationMismatch);
    Json body = identity;
    Json items = Json::array();
    for (std::size_t i = start; i < std::min(updates.size(), start + kFieldsChunk); ++i) items.push_back(updates[i]);
    body["items"] = std::move(items);
    TRY(post("fields", std::move(body)));
  }
  return ok();
}

// Ready means the database reports coverage readiness and no settings push waits. Otherwise a
// specific reason from refuse_kept_changes goes first, and the general request to flush is the
// fallback.
Status CoverageService::local_ready() {
  auto ready = TRY(db_->coverage_ready());
  if (ready && !sync_->get_state().pending_settings_push) return ok();
  TRY(refuse_kept_changes());
  return err(ct::kFlushRequired);
}

// Finds a reason why a flush cannot empty the queue. Success means only that no such reason was
// found, so callers still return their own error afterwards.
Status CoverageService::refuse_kept_changes() {
  const auto refused = TRY(sync_->refused_changes());
  std::string names, damaged;
  for (const auto& r : refused) {
    // Damaged changes are listed apart because they cannot be edited and saved again, only
    // dropped. If both kinds exist, the refused ones are reported first.
    auto& list = r.value("damaged", false) ? damaged : names;
    list += fmt::format("{}\"{}\" ({})", list.empty() ? "" : ", ", r["label"].get<std::string>(),
                        r["type"].get<std::string>());
  }
  if (!names.empty())
    return fail(fmt::format("The sync service refuses {}. What it refuses stays on this device: edit it and save it "
                            "again, or drop the change on the Sync screen, then switch.",
                            names));
  if (!damaged.empty())
    return fail(fmt::format("The queued change to {} cannot be read. Drop it on the Sync screen, then switch.",
                            damaged));
  // With credential sync off, changes can be held on this device on purpose; another flush would
  // not move them, so the error names the setting.
  if (!sync_->encrypt_secrets_before_sync_enabled()) {
    const auto unsent = TRY(sync_->unsent_changes());
    if (unsent["kept_here"].get<std::uint64_t>() > 0) return err(ct::kCredentialSyncDisabled);
  }
  return ok();
}

// Brings device and backend level and tries out the sealing before an operation exists. It returns
// null when the switch may go on, or a "scalar_confirmation" object listing the hosts whose single
// startup command must be moved first.
Result<json::OrderedJson> CoverageService::begin_preparation(const Capture& c, bool confirm_scalar) {
  if (auto f = flush(); !f) {
    TRY(refuse_kept_changes());
    return std::unexpected(f.error());
  }
  // The flush may take a while, so the key is read again and compared with the one captured at
  // entry.
  auto key = TRY(vault_->key_snapshot());
  if (!(key == *c.key)) return err(ct::kGenerationMismatch);
  TRY(same_account(c));
  TRY(local_ready());
  if (auto r = sync_->pull(""); !r) return sync_err(r.error());
  const Json st(TRY(status()));
  const Json* ready = at(st, "readiness", "ready");
  if (!ready || !ready->is_boolean() || !ready->get<bool>()) return err(ct::kDevicesNotReady);

  json::OrderedJson confirm = json::OrderedJson::array();
  std::vector<std::pair<Host, Json>> rewrites;
  for (const auto& h : TRY(db_->get_all_hosts())) {
    Json doc = wire::to_json(host_to_wire(h));
    auto kept = TRY(cc::preserve_startup_scalar(doc, &key));
    // A trial run whose result is dropped: a host that cannot be sealed stops the switch before
    // anything is changed.
    TRY(cc::seal_document("hosts", kept, key, true));
    if (kept != doc) {
      confirm.push_back({{"id", h.id}, {"label", h.label}});
      rewrites.emplace_back(h, std::move(kept));
    }
  }
  // Returned before any host is written, so the caller can ask the user and call again with the
  // confirmation set.
  if (!confirm.empty() && !confirm_scalar)
    return json::OrderedJson{{"state", "scalar_confirmation"}, {"hosts", std::move(confirm)}};
  if (!rewrites.empty()) {
    for (auto& [host, doc] : rewrites) {
      const Json* extra = at(doc, "extra");
      // Emptied before it is refilled, so members that are no longer in the rewritten document do
      // not linger in the host.
      host.extra.clear();
      if (extra && extra->is_object())
        for (const auto& [k, v] : extra->items()) host.extra[k] = v;
      TRY(db_->coverage_dirty());
      host.updated_at = bump_time(host.updated_at, now_ms());
      TRY(db_->update_host(host));
    }
    if (auto f = flush(); !f) {
      TRY(refuse_kept_changes());
      return std::unexpected(f.error());
    }
    // Checks the hosts as they stand after the flush. One that would still be rewritten means the
    // confirmed change did not hold.
    for (const auto& h : TRY(db_->get_all_hosts())) {
      Json doc = wire::to_json(host_to_wire(h));
      if (TRY(cc::preserve_startup_scalar(doc, &key)) != doc) return err(cc::kScalarConflict);
    }
  }
  // The same trial for snippets; they need no rewriting, so an error is all that matters here.
  for (const auto& s : TRY(db_->get_all_snippets()))
    TRY(cc::seal_document("snippets", wire::to_json(snippet_to_wire(s)), key, true));
  TRY(same_account(c));
  return json::OrderedJson(nullptr);
}

Status CoverageService::store_record(const Json& record) { return db_->set_setting(kOperationKey, record.dump()); }

Result<json::OrderedJson> CoverageService::complete(json::OrderedJson commit_reply) {
  std::set<std::string> pending;
  // The pending ids are collected before the pull, which receives them as a set.
  for (const auto& h : TRY(db_->get_pending_hosts())) pending.insert(h.id);
  // The backend has committed: the switch is over. The record goes first, so that an edit made
  // meanwhile, or a pull that fails or is cut, is left to the recovery or to the next sync as
  // after any pull, instead of to a record that no later call could end.
  TRY(db_->delete_setting(kOperationKey));
  if (auto r = sync_->pull_internal("", pending); !r) {
    // A failed refresh still returns the commit's reply: the switch itself succeeded, and only the
    // completion event is left out.
    LOG_WARN("[Coverage] Switch committed, refresh deferred error:{}", r.error().message());
    return commit_reply;
  }
  sync_->emit("sync:pullCompleted");
  return commit_reply;
}

// Drives the switch from its stored record, so begin, resume and abort share one path. The
// backend's status decides where to enter: finish an active coverage, abort, repeat a commit, or
// begin and stage. A failure after the record is stored leaves it in place, and a later resume
// picks up from there.
Result<json::OrderedJson> CoverageService::migrate(std::string_view action, bool confirm_scalar) {
  // A. entry
  auto vault_lock = sync_->try_coverage_lock();
  if (!vault_lock) return err(ct::kBusy);
  if (action != "begin" && action != "resume" && action != "abort") return err(ct::kInvalidAction);
  TRY(sync_->ensure_no_local_transition());
  // Account, session and key are fixed here; the later same_account and key checks compare against
  // this capture after each wait.
  Capture c;
  c.key = TRY(vault_->key_snapshot());
  c.account = auth_->get_tolven_id();
  c.session = auth_->get_session();
  if (!c.account || !c.session) return err(ct::kSessionAuthRequired);
  auto stored = TRY(db_->get_setting(kOperationKey));
  std::optional<Json> record;
  if (stored) {
    auto parsed = json::parse(*stored);
    if (!parsed || !parsed->is_object()) return err(ct::kInvalidMarker);
    record = std::move(*parsed);
  }

  // B. begin
  if (action == "begin") {
    // A second begin would overwrite the secret of the running operation, without which it could
    // be neither resumed nor aborted.
    if (record) return err(ct::kResumeRequired);
    auto prepared = TRY(begin_preparation(c, confirm_scalar));
    if (!prepared.is_null()) return prepared;
    auto [secret, hash] = TRY(new_secret());
    auto vault_id = vault_->get_vault_id();
    record = Json{{"operation_id", uuid::v4()}, {"secret", secret},
                  {"secret_hash", hash},        {"vault_id", vault_id ? Json(*vault_id) : Json(nullptr)},
                  {"account", *c.account},      {"client_id", sync_->client_id()},
                  {"committing", false},        {"confirm_scalar", confirm_scalar}};
    // Stored before the operation's first request, so that if the application dies at any later
    // point the id and secret are still at hand.
    TRY(store_record(*record));
  }

  // C. run
  if (!record) return err(ct::kNoOperation);
  Json& rec = *record;
  // Edits go on meanwhile: the readiness check after the staging catches one that lands.
  auto sync_lock = sync_->sync_operation_guard();
  TRY(sync_->ensure_no_local_transition());
  auto vault_id = vault_->get_vault_id();
  const Json rec_vault = rec.value("vault_id", Json(nullptr));
  // With no vault id now, the record must hold null as well; an id on one side only counts as a
  // different owner.
  const bool vault_same = vault_id ? rec_vault == Json(*vault_id) : rec_vault.is_null();
  if (rec.value("account", Json()) != Json(*c.account) || !vault_same || !rec.value("client_id", Json()).is_string())
    return err(ct::kOwnerChanged);
  if (rec["client_id"] != Json(sync_->client_id())) {
    // A record of an earlier run of this app for the same account and vault: take it over, so
    // that it can still be resumed or aborted (nothing else could ever remove it).
    LOG_INFO("[Coverage] Migration record of an earlier run taken over operation:{}",
             rec.value("operation_id", Json("")).dump());
    rec["client_id"] = sync_->client_id();
    TRY(store_record(rec));
  }
  const Json identity{{"operation_id", rec.value("operation_id", Json(nullptr))},
                      {"secret", rec.value("secret", Json(nullptr))}};
  auto st = TRY(post("status", Json::object()));
  TRY(same_account(c));
  const auto remote_op = text_of(at(st, "operation", "operation_id"));
  if (remote_op && Json(*remote_op) != rec.value("operation_id", Json())) return err(ct::kOwnerChanged);
  const auto remote_state = text_of(at(st, "operation", "state"));
  const auto coverage_state = text_of(at(st, "vault_coverage", "state"));
  // The backend's state corrects the local flag both ways. "committing" there means there is no
  // way back, while "staging" means that a commit recorded here did not take effect, so staging
  // and abort are open again.
  if (remote_state == std::optional<std::string>("committing")) {
    rec["committing"] = true;
    TRY(store_record(rec));
  } else if (remote_state == std::optional<std::string>("staging") && flag(rec, "committing")) {
    rec["committing"] = false;
    TRY(store_record(rec));
  }
  // No operation and coverage disabled shows that the recorded commit did not happen, so the flag
  // is cleared here too.
  if (flag(rec, "committing") && !remote_op && coverage_state == std::optional<std::string>("disabled")) {
    rec["committing"] = false;
    TRY(store_record(rec));
  }

  // The backend holds no operation and its coverage is on: a commit of this switch whose reply
  // was lost (or one made elsewhere). A backend that has forgotten the operation answers the
  // commit with "coverage_operation_not_found"; that, here, is the commit already made.
  const Json* revision = at(st, "vault_coverage", "revision");
  const bool committed_before = !remote_op && coverage_state == std::optional<std::string>("active") && revision &&
                                revision->is_number_integer() && revision->get<std::int64_t>() == 1;
  // Sends the commit and checks the reply before the record is given up. `finishing` is set when
  // coverage is already active; the reply must then show revision 1 and the state "active".
  // Otherwise any valid active policy is accepted. Both cases require this record's operation id.
  auto commit = [&](bool finishing) -> Result<json::OrderedJson> {
    auto sent = post_ordered("commit", identity);
    if (!sent && finishing && committed_before && sent.error().message == ct::kOperationNotFound) {
      TRY(same_account(c));
      LOG_INFO("[Coverage] Commit already made, completing operation:{}", rec.value("operation_id", Json("")).dump());
      // Rebuilds the lost reply from the record's id and the status answer, so the caller gets the
      // same members in the same order as from a normal commit.
      json::OrderedJson made;
      made["operation_id"] = rec.value("operation_id", Json(nullptr));
      made["vault_coverage"] = json::OrderedJson(*at(st, "vault_coverage"));
      return complete(std::move(made));
    }
    auto written = TRY(std::move(sent));
    const Json reply(written);
    const Json* op_id = at(reply, "operation_id");
    const bool same_op = op_id && *op_id == rec.value("operation_id", Json());
    if (finishing) {
      const Json* rev = at(reply, "vault_coverage", "revision");
      if (!same_op || !rev || !rev->is_number_integer() || rev->get<std::int64_t>() != 1 ||
          text_of(at(reply, "vault_coverage", "state")) != std::optional<std::string>("active"))
        return err(ct::kInvalidResponse);
    } else {
      const Json* vc = at(reply, "vault_coverage");
      if (!vc) return err(ct::kInvalidResponse);
      auto policy = CoveragePolicy::read(*vc);
      if (!policy) return err(ct::kInvalidResponse);
      TRY(policy->validate());
      if (!policy->active() || !same_op) return err(ct::kInvalidResponse);
    }
    TRY(same_account(c));
    return complete(std::move(written));
  };

  // Comes before the abort branch: once coverage is active, even an "abort" call finishes the
  // switch, since the commit cannot be undone.
  if (coverage_state == std::optional<std::string>("active")) return commit(true);
  if (action == "abort") {
    if (flag(rec, "committing")) return err(ct::kCommitIrreversible);
    if (auto r = post("abort", identity); !r) {
      const auto& m = r.error().message;
      // Expired or unknown to the backend means there is nothing left to abort, so the local
      // record can go; any other error keeps it for another try.
      if (m != ct::kExpired && m != ct::kOperationNotFound) return std::unexpected(r.error());
    }
    TRY(same_account(c));
    TRY(db_->delete_setting(kOperationKey));
    return json::OrderedJson{{"state", "aborted"}};
  }
  // The commit may already have been sent, so it is repeated with the same id and secret, without
  // staging again.
  if (flag(rec, "committing")) return commit(false);
  TRY(local_ready());
  // A different remote id was refused above, so a mismatch here means that the backend has no
  // operation. If begin had succeeded before, the operation has expired; otherwise it is begun
  // now. When the application died right after begin reached the backend, the ids match and begin
  // is not sent twice.
  if (remote_op != text_of(at(rec, "operation_id"))) {
    if (flag(rec, "begun")) return err(ct::kExpired);
    Json body{{"operation_id", rec.value("operation_id", Json(nullptr))},
              {"secret_hash", rec.value("secret_hash", Json(nullptr))},
              {"vault_id", rec.value("vault_id", Json(nullptr))},
              {"capability", std::string(kCommandsE2ee)},
              {"confirm", true}};
    TRY(post("begin", std::move(body)));
    TRY(same_account(c));
    rec["begun"] = true;
    TRY(store_record(rec));
  }
  auto inventory = TRY(post("inventory", identity));
  TRY(stage_inventory(c, inventory, identity));
  // Set on a copy, so that a failing check below leaves the record at staging and a resume runs
  // the inventory again.
  Json committing = rec;
  committing["committing"] = true;
  // Catches an edit saved while inventory or fields were out: its commands are not in the staged
  // values, so it must be flushed first.
  TRY(local_ready());
  TRY(same_account(c));
  rec = std::move(committing);
  // The flag is stored before the commit goes out. If the reply is lost, the record already says
  // that the commit may have happened, and abort is refused until the backend's status shows
  // otherwise.
  TRY(store_record(rec));
  return commit(false);
}

}  // namespace kt
