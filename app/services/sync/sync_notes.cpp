// Command-note sync: the offline queue of saves and deletes with their compare-and-swap base,
// the drain that sends it in batches, the per-action results (acknowledge, park, adopt), the
// "sync:noteConflict" events, the mirror of a pull, and the resolution of a parked conflict.
#include <algorithm>

#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using wire::CommandNoteRecord;
using wire::SyncError;
using wire::WireCommandNote;

// Keys of the local record that a note's extras must never stand in for.
void strip_record_keys(WireCommandNote& n) {
  n.extra.erase("sync_status");
  n.extra.erase("base_updated_at");
}

Status write_note_row(const db::Conn& c, const CommandNoteRecord& r) {
  auto st = TRY(db::Stmt::prepare(
      c,
      "INSERT INTO command_notes (id, host_id, command_id, text, color, sort_key, updated_at, sync_status, "
      "base_updated_at, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
      "host_id = ?2, command_id = ?3, text = ?4, color = ?5, sort_key = ?6, updated_at = ?7, sync_status = ?8, "
      "base_updated_at = ?9, extra = ?10"));
  st.bind(1, r.note.id).bind(2, r.note.host_id).bind(3, r.note.command_id).bind(4, r.note.text);
  st.bind(5, r.note.color).bind(6, r.note.sort_key).bind(7, r.note.updated_at).bind(8, r.sync_status);
  st.bind(9, r.base_updated_at).bind(10, serialize_extra_blob(r.note.extra));
  return st.run();
}

Status delete_where_id(const db::Conn& c, std::string_view sql, std::string_view id) {
  auto st = TRY(db::Stmt::prepare(c, sql));
  st.bind(1, id);
  return st.run();
}

// The upserts of a note sent and not answered yet, in the settings under "<prefix><id>" as a JSON
// list of the note as sent each time (the last few): a reply may be lost while the server took
// the write, and a later answer showing the server holding one of them is this device's own.
constexpr std::string_view kNoteSentPrefix = "command_note_sent:";
constexpr std::size_t kSentCopies = 4;

std::string sent_key(std::string_view id) { return fmt::format("{}{}", kNoteSentPrefix, id); }

// What does not read counts as nothing sent.
Result<std::vector<WireCommandNote>> sent_copies(DatabaseService& db, std::string_view id) {
  std::vector<WireCommandNote> out;
  auto text = TRY(db.get_setting(sent_key(id)));
  if (!text) return out;
  auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (auto n = wire::read_text<WireCommandNote>(e.dump())) out.push_back(std::move(*n));
  return out;
}

Status mark_sent(DatabaseService& db, const std::vector<WireCommandNote>& notes) {
  if (notes.empty()) return ok();
  return db.in_one_transaction([&]() -> Status {
    for (const auto& n : notes) {
      auto copies = TRY(sent_copies(db, n.id));
      if (std::ranges::find(copies, n) == copies.end()) copies.push_back(n);
      if (copies.size() > kSentCopies) copies.erase(copies.begin(), copies.end() - kSentCopies);
      std::string text = "[";
      for (std::size_t i = 0; i < copies.size(); ++i)
        text += (i ? "," : "") + wire::dump(wire::to_ordered_json(copies[i]));
      text += "]";
      TRY(db.set_setting(sent_key(n.id), text));
    }
    return ok();
  });
}

Status clear_sent(DatabaseService& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return ok();
  return db.in_one_transaction([&]() -> Status {
    for (const auto& id : ids) TRY(db.delete_setting(sent_key(id)));
    return ok();
  });
}

// A pending upsert or delete based afresh on the server's token.
Status rebase_on(DatabaseService& db, std::string_view id, std::int64_t token) {
  return db.with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(
        c, "UPDATE command_notes SET base_updated_at = ?2, updated_at = ?2 WHERE id = ?1 AND sync_status IN (1, 2)"));
    st.bind(1, id).bind(2, token);
    return st.run();
  });
}

// The server's copy is the note as this device sent it (only the token may differ).
bool same_note(const WireCommandNote& sent, WireCommandNote current) {
  current.strip_server_keys();
  strip_record_keys(current);
  current.id = sent.id;
  current.updated_at = sent.updated_at;
  return current == sent;
}

// The text a drain leaves in the state when a reply does not answer a note (a server error).
const std::string& unconfirmed_prefix() {
  static const std::string text = SyncError::server("No result for note ").message();
  return text;
}

}  // namespace

// A note's row is its queue entry: the read it is based on, the row, the end of a parked
// conflict and the raised coverage epoch are one transaction, so a kill part way leaves the
// note as it was and an acknowledgement never lands between the read and the write.
Status SyncService::queue_note_save(WireCommandNote note) {
  if (!db_) return fail("no database");
  strip_record_keys(note);
  return db_->in_one_transaction([&]() -> Status {
    TRY(db_->coverage_dirty());
    auto stored = TRY(db_->get_command_note(note.id));
    std::int64_t base = 0;
    if (stored) {
      for (const auto& [k, v] : stored->note.extra) note.extra.try_emplace(k, v);
      if (stored->sync_status != 0) {
        base = stored->base_updated_at;
      } else {
        base = stored->note.updated_at;
        // The older token, so a server change after the interface read the note is still seen.
        if (note.updated_at > 0 && note.updated_at < base) base = note.updated_at;
      }
      note.updated_at = stored->note.updated_at;
    } else {
      note.updated_at = 0;
    }
    TRY(db_->upsert_command_note_row(CommandNoteRecord{note, 1, base}));
    return db_->clear_command_note_conflict(note.id);
  });
}

Status SyncService::queue_note_delete(std::string_view id) {
  if (!db_) return fail("no database");
  return db_->in_one_transaction([&]() -> Status {
    TRY(db_->coverage_dirty());
    auto stored = TRY(db_->get_command_note(id));
    if (!stored) return ok();
    // Never taken by the server as far as this device heard; but an upsert of it still
    // unanswered may have landed, and the note would come back with the next pull. The delete
    // goes out then: the server answers that it has no such note, or shows it holding ours.
    if (stored->note.updated_at == 0 && TRY(sent_copies(*db_, id)).empty()) return db_->remove_command_note(id);
    auto row = *stored;
    row.base_updated_at = row.sync_status != 0 ? row.base_updated_at : row.note.updated_at;
    row.sync_status = 2;
    TRY(db_->upsert_command_note_row(row));
    return db_->clear_command_note_conflict(id);
  });
}

Status SyncService::resolve_note_conflict(std::string_view id, std::string_view resolution,
                                          const std::optional<WireCommandNote>& theirs_in,
                                          const std::optional<std::string>& fork_id) {
  if (!db_) return fail("no database");
  // Everything is checked before anything changes; the change itself is one transaction.
  static constexpr std::string_view kResolutions[] = {"keep_theirs", "confirm_delete", "keep_mine", "keep_both"};
  bool known = false;
  for (auto r : kResolutions) known = known || r == resolution;
  if (!known) return failf("unknown resolution: {}", resolution);
  if (resolution == "keep_both" && (!fork_id || fork_id->empty())) return fail("keep_both requires fork_id");
  if (resolution == "keep_both" && *fork_id == id) return fail("fork_id must differ from the note id");
  auto mine = TRY(db_->get_command_note(id));
  if (!mine) return failf("note {} not found", id);
  auto conflict = TRY(db_->get_command_note_conflict(id));
  if (!conflict) return failf("note {} is not in conflict", id);
  std::optional<WireCommandNote> theirs = theirs_in;
  if (theirs) {
    theirs->strip_server_keys();
    strip_record_keys(*theirs);
    theirs->id = std::string(id);
  }

  return db_->with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    TRY(delete_where_id(c, "DELETE FROM command_note_conflicts WHERE id = ?1", id));
    auto remove_row = [&]() { return delete_where_id(c, "DELETE FROM command_notes WHERE id = ?1", id); };
    if (resolution == "keep_theirs") {
      if (theirs)
        TRY(write_note_row(c, CommandNoteRecord{*theirs, 0, 0}));
      else
        TRY(remove_row());
    } else if (resolution == "confirm_delete") {
      if (theirs)
        TRY(write_note_row(c, CommandNoteRecord{*theirs, 2, theirs->updated_at}));
      else
        TRY(remove_row());
    } else if (resolution == "keep_mine") {
      auto note = mine->note;
      note.updated_at = theirs ? theirs->updated_at : 0;
      TRY(write_note_row(c, CommandNoteRecord{note, 1, note.updated_at}));
    } else {
      auto copy = mine->note;
      copy.id = *fork_id;
      copy.updated_at = 0;
      TRY(write_note_row(c, CommandNoteRecord{copy, 1, 0}));
      if (theirs)
        TRY(write_note_row(c, CommandNoteRecord{*theirs, 0, 0}));
      else
        TRY(remove_row());
    }
    TRY(DatabaseService::coverage_dirty_connection(c));
    return tx.commit();
  });
}

wire::SyncResult<void> SyncService::sync_notes(std::string_view token) {
  if (auto r = refresh_generation(); !r) return r;
  if (auto r = ensure_generation_writable(); !r) return r;
  auto held = lock_sync();
  if (!held) return std::unexpected(SyncError::network("time limit reached"));
  if (auto r = ensure_generation_writable(); !r) return r;
  if (!db_) return std::unexpected(SyncError::database("no database"));
  auto pending = db_->get_pending_command_notes();
  if (!pending) return std::unexpected(SyncError::database(pending.error().message));
  // A reply that did not answer a note was said in the state, as a push says it; a drain that
  // finds nothing left unanswered takes it back.
  auto settled = [&] {
    std::lock_guard lk(state_mu_);
    if (state_.error && state_.error->starts_with(unconfirmed_prefix())) state_.error.reset();
  };
  if (pending->empty()) {
    settled();
    re_emit_note_conflicts();
    return {};
  }
  std::vector<wire::SyncAction> actions;
  std::map<std::string, CommandNoteRecord> sent;
  for (const auto& row : *pending) {
    if (row.sync_status == 1) {
      actions.push_back(wire::SyncAction::upsert_note({row.note, row.base_updated_at}));
    } else {
      actions.push_back(wire::SyncAction::delete_note({row.note.id, row.base_updated_at}));
    }
    sent[row.note.id] = row;
  }
  LOG_INFO("[Sync] sync_notes start ops:{}", actions.size());
  auto batches = wire::chunk_actions(std::move(actions));
  if (batches.size() >= 2) LOG_INFO("[Sync] sync_notes chunked batches:{}", batches.size());
  std::uint64_t ok_count = 0, conflicts = 0;
  std::optional<std::string> unconfirmed;
  for (auto& batch : batches) {
    // What goes out is kept until it is answered: the answer may never come though the server
    // takes it.
    std::vector<WireCommandNote> upserts;
    for (const auto& a : batch)
      if (const auto* u = a.as<wire::SyncAction::UpsertNote>()) upserts.push_back(u->data.note);
    if (auto m = mark_sent(*db_, upserts); !m)
      LOG_WARN("[Sync] sync_notes sent copies not kept error:{}", m.error().message);
    auto vault_id = vault_ ? vault_->get_vault_id() : std::nullopt;
    auto reply = send_request(wire::SyncRequest{batch, vault_id}, token);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 0)
      return std::unexpected(SyncError::server(
          fmt::format("status {}{}", reply->status, reply->message ? ": " + *reply->message : std::string())));
    auto missing = apply_note_results(batch, *reply, sent, ok_count, conflicts);
    if (!unconfirmed) unconfirmed = std::move(missing);
  }
  LOG_INFO("[Sync] sync_notes done ok:{} conflicts:{}", ok_count, conflicts);
  re_emit_note_conflicts();
  // A note no result acknowledges stays pending and goes out again with the next drain.
  if (unconfirmed) {
    LOG_WARN("[Sync] sync_notes reply left a note unconfirmed {}", *unconfirmed);
    auto e = SyncError::server(fmt::format("No result for {} in the reply", *unconfirmed));
    set_error(e.message());
    return std::unexpected(std::move(e));
  }
  settled();
  return {};
}

std::optional<std::string> SyncService::apply_note_results(const std::vector<wire::SyncAction>& batch,
                                                           const wire::SyncResponse& reply,
                                                           const std::map<std::string, CommandNoteRecord>& sent,
                                                           std::uint64_t& ok_count, std::uint64_t& conflicts) {
  auto sent_row = [&](const std::string& id) -> std::optional<CommandNoteRecord> {
    auto it = sent.find(id);
    if (it == sent.end()) return std::nullopt;
    return it->second;
  };
  // The server holds a version this device sent earlier, whose reply was lost: its token is
  // the one to go on from.
  auto sent_earlier = [&](const std::string& id, const WireCommandNote& current) {
    auto earlier = sent_copies(*db_, id);
    return earlier && std::ranges::any_of(*earlier, [&](const WireCommandNote& n) { return same_note(n, current); });
  };
  std::optional<std::string> unconfirmed;
  std::vector<std::string> answered;
  const auto results = wire::results_of_writes(batch, reply);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto* r = results[i];
    if (!r) {
      if (!unconfirmed) unconfirmed = wire::write_subject(batch[i]);
      continue;
    }
    if (const auto* u = r->as<wire::SyncActionResult::UpsertNote>()) {
      const auto row = sent_row(u->id);
      answered.push_back(u->id);
      if (u->ok) {
        if (row)
          if (auto a = db_->ack_command_note_upsert(*row, u->data ? u->data->updated_at : 0); !a)
            LOG_WARN("[Sync] note ack_upsert failed id:{} error:{}", u->id, a.error().message);
        ++ok_count;
        continue;
      }
      const std::string code = u->code.value_or("");
      if (code == wire::kNoteCasConflict && u->current && row && same_note(row->note, *u->current)) {
        // The server holds the very row sent: an earlier send of it landed and its reply was
        // lost. Taken as the acknowledgement it was (an edit made since is rebased on the token).
        LOG_INFO("[Sync] note write already applied id:{} updated_at:{}", u->id, u->current->updated_at);
        if (auto a = db_->ack_command_note_upsert(*row, u->current->updated_at); !a)
          LOG_WARN("[Sync] note ack_upsert failed id:{} error:{}", u->id, a.error().message);
        ++ok_count;
        continue;
      }
      if (code == wire::kNoteCasConflict && u->current && row && sent_earlier(u->id, *u->current)) {
        // The server holds an earlier version of this device's own: the newer edit goes out on
        // its token with the next drain.
        LOG_INFO("[Sync] note rebased on own write id:{} updated_at:{}", u->id, u->current->updated_at);
        if (auto a = rebase_on(*db_, u->id, u->current->updated_at); !a)
          LOG_WARN("[Sync] note rebase failed id:{} error:{}", u->id, a.error().message);
        ++ok_count;
        continue;
      }
      if (code == wire::kNoteGone || code == wire::kNoteCasConflict || code == wire::kNoteLimitExceeded) {
        ++conflicts;
        park_note_conflict(u->id, row, code, u->current, u->message);
      } else if (code == wire::kNoteIdConflict) {
        if (u->current && row) {
          if (auto a = db_->ack_command_note_id_conflict(*row, *u->current); !a)
            LOG_WARN("[Sync] note ack_id_conflict failed id:{} error:{}", u->id, a.error().message);
          ++ok_count;
        }
      } else {
        LOG_WARN("[Sync] upsert_note unexpected code id:{} code:{}", u->id, u->code.value_or("none"));
      }
    } else if (const auto* d = r->as<wire::SyncActionResult::DeleteNote>()) {
      answered.push_back(d->id);
      if (d->ok) {
        if (auto a = db_->ack_command_note_delete(d->id); !a)
          LOG_WARN("[Sync] note ack_delete failed id:{} error:{}", d->id, a.error().message);
        ++ok_count;
      } else if (d->code == std::optional<std::string>(wire::kNoteGone)) {
        // The server has no such note: what the delete asked for holds (an earlier send of it
        // landed and its reply was lost, or the note went elsewhere).
        LOG_INFO("[Sync] delete_note already applied id:{}", d->id);
        if (auto a = db_->ack_command_note_delete(d->id); !a)
          LOG_WARN("[Sync] note ack_delete failed id:{} error:{}", d->id, a.error().message);
        ++ok_count;
      } else if (d->code == std::optional<std::string>(wire::kNoteCasConflict) && d->current &&
                 sent_earlier(d->id, *d->current)) {
        // The server holds this device's own upsert, whose reply was lost: the delete goes out
        // again on its token with the next drain.
        LOG_INFO("[Sync] delete_note rebased on own write id:{} updated_at:{}", d->id, d->current->updated_at);
        if (auto a = rebase_on(*db_, d->id, d->current->updated_at); !a)
          LOG_WARN("[Sync] note rebase failed id:{} error:{}", d->id, a.error().message);
        ++ok_count;
      } else if (d->code == std::optional<std::string>(wire::kNoteCasConflict)) {
        ++conflicts;
        park_note_conflict(d->id, sent_row(d->id), *d->code, d->current, d->message);
      } else {
        LOG_WARN("[Sync] delete_note unexpected code id:{} code:{}", d->id, d->code.value_or("none"));
      }
    }
  }
  if (auto c = clear_sent(*db_, answered); !c)
    LOG_WARN("[Sync] sync_notes sent copies kept error:{}", c.error().message);
  return unconfirmed;
}

void SyncService::park_note_conflict(const std::string& id, const std::optional<CommandNoteRecord>& mine,
                                     const std::string& code, const std::optional<WireCommandNote>& theirs,
                                     const std::optional<std::string>& message) {
  std::optional<std::string> theirs_text;
  if (theirs) theirs_text = wire::dump(wire::to_ordered_json(*theirs));
  if (auto r = db_->set_command_note_conflict(id, code, theirs_text, message); !r)
    LOG_WARN("[Sync] note park_conflict failed id:{} error:{}", id, r.error().message);
  LOG_WARN("[Sync] note conflict id:{} code:{} has_theirs:{}", id, code, theirs.has_value());
  emit_note_conflict(id, code, mine, theirs, message);
}

void SyncService::emit_note_conflict(const std::string& id, const std::string& code,
                                     const std::optional<CommandNoteRecord>& mine,
                                     const std::optional<WireCommandNote>& theirs,
                                     const std::optional<std::string>& message) const {
  nlohmann::json p;
  p["code"] = code;
  p["id"] = id;
  p["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
  p["mine"] = mine ? nlohmann::json(wire::to_ordered_json(*mine)) : nlohmann::json(nullptr);
  p["mine_pending_delete"] = mine && mine->sync_status == 2;
  p["theirs"] = theirs ? wire::to_json(*theirs) : nlohmann::json(nullptr);
  emit("sync:noteConflict", p);
}

void SyncService::re_emit_note_conflicts() {
  auto all = db_->get_command_note_conflicts();
  if (!all) {
    LOG_WARN("[Sync] get_command_note_conflicts failed error:{}", all.error().message);
    return;
  }
  for (const auto& k : *all) emit_note_conflict(k.mine.note.id, k.code, k.mine, k.theirs, k.message);
  if (!all->empty()) LOG_INFO("[Sync] note conflicts re-presented count:{}", all->size());
}

void SyncService::mirror_command_notes(const std::optional<std::vector<WireCommandNote>>& notes) {
  if (!notes) {
    auto v = db_->get_setting(kNotesSupportedKey);
    if (v && *v && **v == "1") {
      LOG_WARN("[Sync] pull omitted command_notes but support was recorded — keeping records path");
      return;
    }
    (void)db_->set_setting(kNotesSupportedKey, "0");
    return;
  }
  (void)db_->set_setting(kNotesSupportedKey, "1");
  auto local = db_->get_all_command_notes();
  if (!local) {
    LOG_WARN("[Sync] pull: get_all_command_notes failed error:{}", local.error().message);
    return;
  }
  std::set<std::string> queued, cloud;
  for (const auto& r : *local)
    if (r.sync_status != 0) queued.insert(r.note.id);
  std::size_t mirrored = 0, removed = 0;
  for (auto n : *notes) {
    cloud.insert(n.id);
    if (queued.contains(n.id)) continue;
    n.strip_server_keys();
    strip_record_keys(n);
    if (auto r = db_->upsert_command_note_row(CommandNoteRecord{n, 0, 0}); r)
      ++mirrored;
    else
      LOG_WARN("[Sync] pull: upsert_command_note failed id:{} error:{}", n.id, r.error().message);
  }
  for (const auto& r : *local)
    if (r.sync_status == 0 && !cloud.contains(r.note.id))
      if (db_->remove_command_note(r.note.id)) ++removed;
  LOG_INFO("[Sync] pull command_notes mirrored:{} removed:{} queued_preserved:{}", mirrored, removed, queued.size());
}

}  // namespace kt
