// Rows that a pull writes beside DatabaseService's own wire upserts: identities and groups
// from their sync wire form (stored as synced, replacing the local row of the same id).
// Blocking; each call takes the database connection lock for its one statement.
#pragma once

#include "app/models/wire/wire_records.hpp"
#include "kt/result.hpp"

namespace kt {

class DatabaseService;

namespace sync_rows {

Status upsert_identity_from_wire(DatabaseService& db, const wire::WireIdentity& w);
Status upsert_group_from_wire(DatabaseService& db, const wire::WireGroup& w);

}  // namespace sync_rows
}  // namespace kt
