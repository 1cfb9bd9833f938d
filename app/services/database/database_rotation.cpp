// The rotation quarantine: pending host and note rows set aside while a new vault key
// generation is installed, listed for the user, then requeued or dropped.
#include "app/services/database/database.hpp"

namespace kt {

// Keys go in alphabetical order. An OrderedJson object keeps insertion order, so moving a line
// changes the output text.
json::OrderedJson to_ordered_json(const QuarantineEntry& e) {
  json::OrderedJson o = json::OrderedJson::object();
  o["deleted"] = e.deleted;
  o["id"] = e.id;
  o["kind"] = e.kind;
  o["label"] = e.label;
  return o;
}

// Moves pending rows out of the ordinary queue by shifting their status: 1 becomes 3 and 2 becomes
// 4, while 0 stays. A second run finds no 1 or 2 left among the quarantined rows, and INSERT OR
// IGNORE keeps the settings values copied first.
Status DatabaseService::quarantine_rotation_queues() {
  return with_conn([&](const db::Conn& c) -> Status {
    // One transaction: a failure part way must not leave some queues set aside and others not.
    auto tx = TRY(db::Transaction::begin(c));
    TRY(
        c.exec("CREATE TABLE IF NOT EXISTS vault_rotation_local_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "INSERT OR IGNORE INTO vault_rotation_local_settings SELECT key,value FROM settings WHERE key != "
               "'cloud_settings_v1';"
               "UPDATE hosts SET sync_status=CASE sync_status WHEN 2 THEN 4 ELSE 3 END WHERE sync_status IN (1,2);"
               "UPDATE command_notes SET sync_status=CASE sync_status WHEN 2 THEN 4 ELSE 3 END WHERE sync_status IN "
               "(1,2);"
               "DELETE FROM command_note_conflicts;"
               "DELETE FROM settings WHERE key='cloud_settings_v1';"));
    return tx.commit();
  });
}

// Lists both tables in one result. A row that does not read fails the whole call, so the user is
// never shown a shortened list.
Result<std::vector<QuarantineEntry>> DatabaseService::rotation_quarantine() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<QuarantineEntry>> {
    auto st = TRY(db::Stmt::prepare(c,
                                    "SELECT 'host', id, label, sync_status FROM hosts WHERE sync_status IN (?1,?2) "
                                    "UNION ALL SELECT 'note', id, host_id || ' / ' || command_id, sync_status FROM "
                                    "command_notes WHERE sync_status IN (?1,?2)"));
    // Numbered parameters are shared by both halves of the UNION, so two binds fill all four
    // places.
    st.bind(1, std::int64_t{3}).bind(2, std::int64_t{4});
    std::vector<QuarantineEntry> out;
    while (TRY(st.step())) {
      QuarantineEntry e;
      e.kind = TRY(st.text(0));
      e.id = TRY(st.text(1));
      e.label = TRY(st.text(2));
      // Status 4 is what quarantining made of 2, so it marks a waiting deletion; 3 is a waiting
      // edit.
      e.deleted = TRY(st.integer(3)) == 4;
      out.push_back(std::move(e));
    }
    return out;
  });
}

// Requeueing reverses the shift, 4 to 2 and 3 to 1; otherwise the quarantined rows are deleted.
// Both tables change in one transaction, so an error on command_notes also undoes hosts.
Status DatabaseService::resolve_rotation_quarantine(bool requeue) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    for (std::string_view table : {"hosts", "command_notes"}) {
      // A table name cannot be a bound parameter, so it is formatted in from the fixed pair above.
      auto sql = requeue ? fmt::format(
                               "UPDATE {} SET sync_status=CASE sync_status WHEN ?1 THEN 2 ELSE 1 END WHERE "
                               "sync_status IN (?1,?2)",
                               table)
                         : fmt::format("DELETE FROM {} WHERE sync_status IN (?1,?2)", table);
      auto st = TRY(db::Stmt::prepare(c, sql));
      // The order matters here: the CASE compares with ?1, so ?1 must be 4. Swapped, edits would
      // return as deletions.
      st.bind(1, std::int64_t{4}).bind(2, std::int64_t{3});
      TRY(st.run());
    }
    return tx.commit();
  });
}

// Ids of hosts in quarantine with either status; notes are not considered.
Result<std::set<std::string>> DatabaseService::rotation_protected_hosts() {
  return with_conn([&](const db::Conn& c) -> Result<std::set<std::string>> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT id FROM hosts WHERE sync_status IN (?1,?2)"));
    st.bind(1, std::int64_t{3}).bind(2, std::int64_t{4});
    std::set<std::string> out;
    while (TRY(st.step())) out.insert(TRY(st.text(0)));
    return out;
  });
}

}  // namespace kt
