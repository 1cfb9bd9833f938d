/*
 * Turns one pulled identity or group into an INSERT that becomes an UPDATE when the id is already
 * stored. Both functions run their statement on the connection that with_conn hands to the lambda,
 * and a failed prepare or run goes back to the caller as the Status. Credential fields are bound
 * just as they arrive.
 */
#include "app/services/sync/sync_rows.hpp"

#include "app/services/database/database.hpp"

namespace kt::sync_rows {

Status upsert_identity_from_wire(DatabaseService& db, const wire::WireIdentity& w) {
  return db.with_conn([&](const db::Conn& c) -> Status {
    const auto updated = static_cast<std::int64_t>(w.updated_at);
    // ?7 fills both times of a new row. The conflict branch leaves created_at out, so a row
    // created at 100 and pulled with updated_at 250 keeps 100 and gets 250.
    auto st = TRY(db::Stmt::prepare(
        c,
        "INSERT INTO identities (id, label, username, password, private_key, passphrase, created_at, updated_at, "
        "sync_status, extra) VALUES (?1,?2,?3,?4,?5,?6,?7,?7,0,?8) "
        "ON CONFLICT(id) DO UPDATE SET label=excluded.label, username=excluded.username, "
        "password=excluded.password, private_key=excluded.private_key, passphrase=excluded.passphrase, "
        "updated_at=excluded.updated_at, sync_status=0, extra=excluded.extra"));
    st.bind(1, w.id).bind(2, w.label).bind(3, w.username).bind(4, w.password).bind(5, w.private_key);
    st.bind(6, w.passphrase).bind(7, updated).bind(8, serialize_extra_blob(w.extra));
    return st.run();
  });
}

Status upsert_group_from_wire(DatabaseService& db, const wire::WireGroup& w) {
  return db.with_conn([&](const db::Conn& c) -> Status {
    const auto updated = static_cast<std::int64_t>(w.updated_at);
    // As for identities, the one wire time (?6 here) starts both columns, and a conflict moves
    // updated_at alone.
    auto st = TRY(db::Stmt::prepare(
        c,
        "INSERT INTO groups (id, label, parent_id, color, icon, created_at, updated_at, sync_status, extra) "
        "VALUES (?1,?2,?3,?4,?5,?6,?6,0,?7) "
        "ON CONFLICT(id) DO UPDATE SET label=excluded.label, parent_id=excluded.parent_id, color=excluded.color, "
        "icon=excluded.icon, updated_at=excluded.updated_at, sync_status=0, extra=excluded.extra"));
    st.bind(1, w.id).bind(2, w.label).bind(3, w.parent_id).bind(4, w.color).bind(5, w.icon).bind(6, updated);
    st.bind(7, serialize_extra_blob(w.extra));
    return st.run();
  });
}

}  // namespace kt::sync_rows
