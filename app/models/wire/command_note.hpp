// Command-note records: a note pinned to one startup command of a host, as the server stores
// it (WireCommandNote), inside the compare-and-swap note actions (WireCommandNoteUpsert,
// WireCommandNoteDelete), as the local row the interface sees (CommandNoteRecord) and as a
// parked conflict (CommandNoteConflict). Keys are snake_case towards the interface too. A
// note's undeclared keys stand at the top level beside the declared ones and survive a round
// trip. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

struct WireCommandNote {
  std::string id;
  std::string host_id;
  std::string command_id;
  std::string text;
  std::optional<std::string> color;
  std::string sort_key;
  std::int64_t updated_at = 0;  // the server's compare-and-swap stamp (ms); 0 before the first push
  ExtraMap extra;               // every other top-level key, written back at the top level

  // Drops the server's bookkeeping keys from `extra` (exact, case-sensitive match).
  void strip_server_keys();

  bool operator==(const WireCommandNote&) const = default;
};

struct WireCommandNoteUpsert {
  WireCommandNote note;
  std::int64_t base_updated_at = 0;  // the server stamp the change is based on; 0 when never stored

  bool operator==(const WireCommandNoteUpsert&) const = default;
};

struct WireCommandNoteDelete {
  std::string id;
  std::int64_t base_updated_at = 0;

  bool operator==(const WireCommandNoteDelete&) const = default;
};

// The local row of a note; written only.
struct CommandNoteRecord {
  WireCommandNote note;
  std::int64_t sync_status = 0;  // 0 synced, 1 pending upsert, 2 pending delete, 3/4 set aside
  std::int64_t base_updated_at = 0;

  bool operator==(const CommandNoteRecord&) const = default;
};

// A note whose change the server refused ("cas_conflict", "gone", "limit_exceeded"), parked
// for the user to decide. No JSON form of its own.
struct CommandNoteConflict {
  CommandNoteRecord mine;
  std::string code;
  std::optional<WireCommandNote> theirs;
  std::optional<std::string> message;

  bool operator==(const CommandNoteConflict&) const = default;
};

// Direct-text writers: declared keys in order, then the extra keys in byte order, then the
// record's own further keys. Json(...) of the result is the value-tree form.
OrderedJson to_ordered_json(const WireCommandNote& n);
OrderedJson to_ordered_json(const WireCommandNoteUpsert& u);
OrderedJson to_ordered_json(const WireCommandNoteDelete& d);
OrderedJson to_ordered_json(const CommandNoteRecord& r);
inline Json to_json(const WireCommandNote& n) { return Json(to_ordered_json(n)); }

// The reply of the note list: a JSON array of records, written directly as text.
std::string command_note_records_text(const std::vector<CommandNoteRecord>& records);

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::WireCommandNote> {
  static kt::Result<kt::wire::WireCommandNote> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::WireCommandNoteUpsert> {
  static kt::Result<kt::wire::WireCommandNoteUpsert> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::WireCommandNoteDelete> {
  static kt::Result<kt::wire::WireCommandNoteDelete> decode(const Json& v);
};
