// Records edited on a device and queued for the cloud, none sent yet: where the sync, rotation,
// coverage and sign-out tests start from. Header-only, for *_test.cpp.
#pragma once

#include <string>

#include "app/models/registry_records.hpp"
#include "app/models/wire/command_note.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/database/database.hpp"
#include "kt/result.hpp"

namespace kt::testing {

inline Group group_of(std::string id, std::string label) {
  Group g;
  g.id = std::move(id);
  g.label = std::move(label);
  return g;
}

// A note on command "c1" of host "h1", first in its list.
inline wire::WireCommandNote note_of(std::string id, std::string text) {
  wire::WireCommandNote n;
  n.id = std::move(id);
  n.host_id = "h1";
  n.command_id = "c1";
  n.text = std::move(text);
  n.sort_key = "a";
  return n;
}

inline Status queue_group_edit(DatabaseService& db, const Group& g) {
  if (auto made = db.create_group(g); !made) return made;
  return db.coverage_queue_entity(wire::SyncAction::upsert(group_to_wire(g)));
}

inline Status queue_identity_edit(DatabaseService& db, const Identity& i) {
  if (auto made = db.create_identity(i); !made) return made;
  return db.coverage_queue_entity(wire::SyncAction::upsert(identity_to_wire(i)));
}

inline Status queue_snippet_edit(DatabaseService& db, const Snippet& s) {
  return db.coverage_save_snippet(s, wire::to_json(snippet_to_wire(s)));
}

}  // namespace kt::testing
