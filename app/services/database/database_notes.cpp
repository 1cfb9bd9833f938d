// Command note rows (the local mirror and offline queue of the note sync entity), their
// compare-and-swap acknowledgements, and the parked conflicts that wait for the user.
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"

namespace kt {

namespace {

// Keeps command notes in SQLite with a sync_status that tells what is still to be pushed, and
// settles a row once the server has answered. get_pending_command_notes hands out statuses 1
// (pending upsert) and 2 (pending delete); an acknowledgement then clears a pending upsert only if
// the compared fields still equal what was pushed, and otherwise leaves it pending on a new base
// stamp. Conflicts sit in a second table under the note's id and hold that note out of the pending
// list until they are cleared. The note reads share one column order, which row_to_command_note
// reads by index.
constexpr std::string_view kNoteColumns =
    "id, host_id, command_id, text, color, sort_key, updated_at, sync_status, base_updated_at, extra";
// The same ten columns in the same order as kNoteColumns, prefixed because the joined conflict
// table has an id too. A new or moved column must change both lists and row_to_command_note, and
// shifts the conflict columns that are read from index 10 on.
constexpr std::string_view kAliasedColumns =
    "n.id, n.host_id, n.command_id, n.text, n.color, n.sort_key, n.updated_at, n.sync_status, n.base_updated_at, "
    "n.extra";

// An empty extra becomes NULL. Writes and acknowledgement checks must both use this form, because
// the column is compared as text.
std::optional<std::string> stored_extra(const ExtraMap& extra) { return serialize_extra_blob(extra); }

// Binds the values to ?1, ?2 and so on in list order. A row that cannot be read is skipped, so one
// bad note does not hide the others.
Result<std::vector<wire::CommandNoteRecord>> note_list(const db::Conn& c, const std::string& sql,
                                                       std::initializer_list<std::string_view> binds) {
  auto st = TRY(db::Stmt::prepare(c, sql));
  int i = 1;
  for (auto b : binds) st.bind(i++, b);
  return db::collect_rows<wire::CommandNoteRecord>(st, DatabaseService::row_to_command_note, "command_notes");
}

}  // namespace

// The first column that cannot be read fails the whole record: get_command_note passes that error
// on, the lists skip the row. Only extra is lenient, as text that is not a JSON object reads as an
// empty map.
Result<wire::CommandNoteRecord> DatabaseService::row_to_command_note(const db::Stmt& st) {
  wire::CommandNoteRecord r;
  r.note.extra = db::parse_extra(TRY(st.opt_text(9)));
  r.note.id = TRY(st.text(0));
  r.note.host_id = TRY(st.text(1));
  r.note.command_id = TRY(st.text(2));
  r.note.text = TRY(st.text(3));
  r.note.color = TRY(st.opt_text(4));
  r.note.sort_key = TRY(st.text(5));
  r.note.updated_at = TRY(st.integer(6));
  r.sync_status = TRY(st.integer(7));
  r.base_updated_at = TRY(st.integer(8));
  return r;
}

Result<std::optional<wire::CommandNoteRecord>> DatabaseService::get_command_note(std::string_view id) {
  return with_conn([&](const db::Conn& c) -> Result<std::optional<wire::CommandNoteRecord>> {
    auto st = TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM command_notes WHERE id = ?1", kNoteColumns)));
    st.bind(1, id);
    // No such row is a success with an empty optional, distinct from a failed read.
    if (!TRY(st.step())) return std::optional<wire::CommandNoteRecord>{};
    return std::optional<wire::CommandNoteRecord>(TRY(row_to_command_note(st)));
  });
}

Result<std::vector<wire::CommandNoteRecord>> DatabaseService::get_all_command_notes() {
  return with_conn(
      [&](const db::Conn& c) { return note_list(c, fmt::format("SELECT {} FROM command_notes", kNoteColumns), {}); });
}

Result<std::vector<wire::CommandNoteRecord>> DatabaseService::get_pending_command_notes() {
  return with_conn([&](const db::Conn& c) {
    // Parked notes are left out so that they are not pushed again before the conflict is cleared.
    // In SQL, NOT IN matches nothing once the inner list holds a NULL, so conflict ids must not be
    // NULL.
    return note_list(c,
                     fmt::format("SELECT {} FROM command_notes WHERE sync_status IN (1, 2) AND id NOT IN (SELECT id "
                                 "FROM command_note_conflicts)",
                                 kNoteColumns),
                     {});
  });
}

Result<std::vector<wire::CommandNoteRecord>> DatabaseService::get_command_notes_for_command(
    std::string_view host_id, std::string_view command_id) {
  return with_conn([&](const db::Conn& c) {
    // The id breaks ties, which keeps the order stable: with sort_key "b" on both, n1 comes before
    // n3.
    return note_list(c,
                     fmt::format("SELECT {} FROM command_notes WHERE host_id = ?1 AND command_id = ?2 AND sync_status "
                                 "NOT IN (2,4) ORDER BY sort_key ASC, id ASC",
                                 kNoteColumns),
                     {host_id, command_id});
  });
}

// Stores the record as given, sync_status and base stamp included, so the caller decides whether
// the note counts as pending. A parked conflict for the id is left alone.
Status DatabaseService::upsert_command_note_row(const wire::CommandNoteRecord& r) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(
        c,
        "INSERT INTO command_notes (id, host_id, command_id, text, color, sort_key, updated_at, sync_status, "
        "base_updated_at, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
        "host_id = ?2, command_id = ?3, text = ?4, color = ?5, sort_key = ?6, updated_at = ?7, sync_status = ?8, "
        "base_updated_at = ?9, extra = ?10"));
    st.bind(1, r.note.id).bind(2, r.note.host_id).bind(3, r.note.command_id).bind(4, r.note.text);
    st.bind(5, r.note.color).bind(6, r.note.sort_key).bind(7, r.note.updated_at).bind(8, r.sync_status);
    st.bind(9, r.base_updated_at).bind(10, stored_extra(r.note.extra));
    return st.run();
  });
}

namespace {

// An id that matches nothing still returns ok; a caller that needs to know must look at
// c.changes() straight afterwards.
Status delete_by_id(const db::Conn& c, std::string_view sql, std::string_view id) {
  auto st = TRY(db::Stmt::prepare(c, sql));
  st.bind(1, id);
  return st.run();
}

// Keeps a local edit pending but moves its base to the server's stamp, so the next push starts
// from the version the server now holds. The status check leaves alone a row that was deleted (2)
// or set aside (3) during the push.
Status rebase(const db::Conn& c, std::string_view id, std::int64_t token) {
  auto st = TRY(db::Stmt::prepare(
      c, "UPDATE command_notes SET base_updated_at = ?2, updated_at = ?2 WHERE id = ?1 AND sync_status = 1"));
  st.bind(1, id).bind(2, token);
  return st.run();
}

}  // namespace

// Takes the note whatever its status, unlike the delete acknowledgement, and its conflict with it.
Status DatabaseService::remove_command_note(std::string_view id) {
  return with_conn([&](const db::Conn& c) -> Status {
    TRY(delete_by_id(c, "DELETE FROM command_notes WHERE id = ?1", id));
    return delete_by_id(c, "DELETE FROM command_note_conflicts WHERE id = ?1", id);
  });
}

// Here p is the record as it was pushed, not the current row. With base 100 and token 900, an
// untouched row ends with status 0, base 0 and updated_at 900; one whose text was edited meanwhile
// keeps its text and status 1, with base and updated_at 900.
Status DatabaseService::ack_command_note_upsert(const wire::CommandNoteRecord& p, std::int64_t token) {
  return with_conn([&](const db::Conn& c) -> Status {
    // Color and extra are compared with IS because both may be NULL, and NULL = NULL is not true
    // in SQL. With = a note without a color would never be acknowledged.
    auto st = TRY(db::Stmt::prepare(
        c,
        "UPDATE command_notes SET updated_at = ?2, sync_status = 0, base_updated_at = 0 WHERE id = ?1 AND "
        "sync_status = 1 AND text = ?3 AND color IS ?4 AND sort_key = ?5 AND base_updated_at = ?6 AND extra IS ?7"));
    st.bind(1, p.note.id).bind(2, token).bind(3, p.note.text).bind(4, p.note.color).bind(5, p.note.sort_key);
    st.bind(6, p.base_updated_at).bind(7, stored_extra(p.note.extra));
    TRY(st.run());
    // This counts the rows of the latest statement, so it must be read before another one runs.
    // Zero means the row was edited, is no longer a pending upsert or is gone.
    if (c.changes() > 0) return ok();
    return rebase(c, p.note.id, token);
  });
}

Status DatabaseService::ack_command_note_delete(std::string_view id) {
  return with_conn([&](const db::Conn& c) -> Status {
    // A note re-created during the push has status 1 again, so nothing is deleted and its conflict
    // stays as well.
    TRY(delete_by_id(c, "DELETE FROM command_notes WHERE id = ?1 AND sync_status = 2", id));
    if (c.changes() == 0) return ok();
    return delete_by_id(c, "DELETE FROM command_note_conflicts WHERE id = ?1", id);
  });
}

// Takes over the content of theirs under the local id; theirs.id is not used. Extra is not
// compared, so a local change to extra alone is replaced. If theirs has stamp 777, an adopted row
// gets updated_at 777 and status 0, while an edited one stays pending with base 777.
Status DatabaseService::ack_command_note_id_conflict(const wire::CommandNoteRecord& p,
                                                     const wire::WireCommandNote& theirs) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(
        c,
        "UPDATE command_notes SET host_id = ?2, command_id = ?3, text = ?4, color = ?5, sort_key = ?6, updated_at = "
        "?7, sync_status = 0, base_updated_at = 0, extra = ?8 WHERE id = ?1 AND sync_status = 1 AND text = ?9 AND "
        "color IS ?10 AND sort_key = ?11 AND base_updated_at = ?12"));
    // Parameters 2 to 8 are the server's values to store, 9 to 12 the pushed values that the row
    // must still hold.
    st.bind(1, p.note.id).bind(2, theirs.host_id).bind(3, theirs.command_id).bind(4, theirs.text);
    st.bind(5, theirs.color).bind(6, theirs.sort_key).bind(7, theirs.updated_at).bind(8, stored_extra(theirs.extra));
    st.bind(9, p.note.text).bind(10, p.note.color).bind(11, p.note.sort_key).bind(12, p.base_updated_at);
    TRY(st.run());
    if (c.changes() > 0) return ok();
    return rebase(c, p.note.id, theirs.updated_at);
  });
}

// A note has at most one conflict: a later one replaces code, theirs and message, and an absent
// value overwrites the old one with NULL.
Status DatabaseService::set_command_note_conflict(std::string_view id, std::string_view code,
                                                  const std::optional<std::string>& theirs,
                                                  const std::optional<std::string>& message) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st =
        TRY(db::Stmt::prepare(c,
                              "INSERT INTO command_note_conflicts (id, code, theirs, message) VALUES (?1, ?2, ?3, "
                              "?4) ON CONFLICT(id) DO UPDATE SET code = ?2, theirs = ?3, message = ?4"));
    st.bind(1, id).bind(2, code).bind(3, theirs).bind(4, message);
    return st.run();
  });
}

Result<std::vector<wire::CommandNoteConflict>> DatabaseService::get_command_note_conflicts() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<wire::CommandNoteConflict>> {
    // The inner join leaves out a conflict whose note is gone, though its own row stays in the
    // table until it is cleared.
    auto st = TRY(db::Stmt::prepare(c, fmt::format("SELECT {}, c.code, c.theirs, c.message FROM command_notes n JOIN "
                                                   "command_note_conflicts c ON n.id = c.id",
                                                   kAliasedColumns)));
    return db::collect_rows<wire::CommandNoteConflict>(
        st,
        [](const db::Stmt& s) -> Result<wire::CommandNoteConflict> {
          wire::CommandNoteConflict k;
          k.mine = TRY(row_to_command_note(s));
          k.code = TRY(s.text(10));
          if (auto theirs = TRY(s.opt_text(11))) {
            // If the stored text does not parse, theirs stays empty and the conflict is still
            // returned with its code and message.
            if (auto note = wire::read_text<wire::WireCommandNote>(*theirs)) k.theirs = std::move(*note);
          }
          k.message = TRY(s.opt_text(12));
          return k;
        },
        "command_note_conflicts");
  });
}

// Searches the full list, so the same rules apply: a conflict without a note, or with an
// unreadable one, gives an empty optional and not an error.
Result<std::optional<wire::CommandNoteConflict>> DatabaseService::get_command_note_conflict(std::string_view id) {
  auto all = TRY(get_command_note_conflicts());
  for (auto& k : all)
    if (k.mine.note.id == id) return std::optional<wire::CommandNoteConflict>(std::move(k));
  return std::optional<wire::CommandNoteConflict>{};
}

// Once this row is gone, a note with status 1 or 2 shows up in the pending list again.
Status DatabaseService::clear_command_note_conflict(std::string_view id) {
  return with_conn(
      [&](const db::Conn& c) { return delete_by_id(c, "DELETE FROM command_note_conflicts WHERE id = ?1", id); });
}

}  // namespace kt
