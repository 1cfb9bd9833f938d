/*
 * Converts command notes to and from JSON as a plain note, an upsert and a delete, and writes
 * stored records with their sync status. The forms that hold a note share write_note, and the
 * decoders for notes and upserts share read_note; each caller then handles its own additional
 * keys. Keys that a form does not declare travel in the note's extra and are written back after
 * the declared ones, which makes the key tables matter for both reading and writing.
 */
#include "app/models/wire/command_note.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace kt::wire {
namespace {

using kt::json::Record;

// Used twice: the decoder opens the record with it, and the writer passes it as the keys that
// extra may not override. A new note field also belongs in kUpsertFields and kRecordKeys.
constexpr std::string_view kNoteFields[] = {"id", "host_id", "command_id", "text", "color", "sort_key", "updated_at"};
constexpr std::string_view kUpsertFields[] = {"id",    "host_id",  "command_id", "text",
                                              "color", "sort_key", "updated_at", "base_updated_at"};
constexpr std::string_view kDeleteFields[] = {"id", "base_updated_at"};

// base_updated_at is listed because a plain note does not declare it, so reading one that has this
// key puts it into extra.
constexpr std::array<std::string_view, 7> kServerKeys = {"_ts",          "_rid",      "_self",          "_etag",
                                                         "_attachments", "tolven_id", "base_updated_at"};

// The note's undeclared keys stand beside the declared ones, so only an object carries them.
constexpr kt::json::RecordOptions kNoteForm{};

// Works on a record the caller has already opened, and the caller's table decides what counts as
// unknown: base_updated_at is a declared field in an upsert but an extra key in a plain note.
Result<WireCommandNote> read_note(const Record& r) {
  WireCommandNote n;
  n.id = TRY(r.get<std::string>("id"));
  n.host_id = TRY(r.get<std::string>("host_id"));
  n.command_id = TRY(r.get<std::string>("command_id"));
  // Only the three ids are required. A note with nothing else gets an empty text and sort_key, no
  // color and an updated_at of 0.
  n.text = TRY(r.get_or<std::string>("text", ""));
  n.color = TRY(r.get<std::optional<std::string>>("color"));
  n.sort_key = TRY(r.get_or<std::string>("sort_key", ""));
  n.updated_at = TRY(r.get_or<std::int64_t>("updated_at", 0));
  n.extra = extra_of(r.unknown_keys());
  return n;
}

// Extra keys come after the declared ones; one that collides with a key the writer sets
// itself is left out so the declared value stands.
void write_note(OrderedJson& o, const WireCommandNote& n, std::span<const std::string_view> own_keys) {
  o["id"] = n.id;
  o["host_id"] = n.host_id;
  o["command_id"] = n.command_id;
  o["text"] = n.text;
  write_optional(o, "color", n.color);
  o["sort_key"] = n.sort_key;
  o["updated_at"] = n.updated_at;
  for (const auto& [k, v] : n.extra) {
    // The test uses the caller's list and not the keys already in o, because some callers add keys
    // after this loop. Without it an extra "text" would overwrite the declared one, and an extra
    // base_updated_at in an upsert would take up a place among the extras.
    if (std::find(own_keys.begin(), own_keys.end(), k) != own_keys.end()) continue;
    o[k] = OrderedJson(v);
  }
}

// Besides the note's own fields this names the two keys that the stored record adds after
// write_note, so extras with those names are dropped.
constexpr std::string_view kRecordKeys[] = {"id",       "host_id",    "command_id",  "text",           "color",
                                            "sort_key", "updated_at", "sync_status", "base_updated_at"};

}  // namespace

void WireCommandNote::strip_server_keys() {
  // Erasing a key that is not there does nothing, so this can be called on any note, and more than
  // once. Declared fields are not touched.
  for (auto k : kServerKeys) extra.erase(std::string(k));
}

OrderedJson to_ordered_json(const WireCommandNote& n) {
  OrderedJson o = OrderedJson::object();
  write_note(o, n, kNoteFields);
  return o;
}

OrderedJson to_ordered_json(const WireCommandNoteUpsert& u) {
  OrderedJson o = OrderedJson::object();
  write_note(o, u.note, kUpsertFields);
  // Set after write_note, so it follows the extras: id to updated_at, then the extras, then this
  // key.
  o["base_updated_at"] = u.base_updated_at;
  return o;
}

OrderedJson to_ordered_json(const WireCommandNoteDelete& d) {
  OrderedJson o = OrderedJson::object();
  o["id"] = d.id;
  o["base_updated_at"] = d.base_updated_at;
  return o;
}

OrderedJson to_ordered_json(const CommandNoteRecord& r) {
  OrderedJson o = OrderedJson::object();
  write_note(o, r.note, kRecordKeys);
  o["sync_status"] = r.sync_status;
  o["base_updated_at"] = r.base_updated_at;
  return o;
}

std::string command_note_records_text(const std::vector<CommandNoteRecord>& records) {
  // Starting from an explicit array makes an empty list come out as an array; a
  // default-constructed value would be null.
  OrderedJson a = OrderedJson::array();
  for (const auto& r : records) a.push_back(to_ordered_json(r));
  return dump(a);
}

}  // namespace kt::wire

using kt::json::Record;

kt::Result<kt::wire::WireCommandNote> kt::json::Decoder<kt::wire::WireCommandNote>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "WireCommandNote", kt::wire::kNoteFields, kt::wire::kNoteForm));
  return kt::wire::read_note(r);
}

kt::Result<kt::wire::WireCommandNoteUpsert> kt::json::Decoder<kt::wire::WireCommandNoteUpsert>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "WireCommandNoteUpsert", kt::wire::kUpsertFields, kt::wire::kNoteForm));
  kt::wire::WireCommandNoteUpsert u;
  // The note and the base time lie side by side in one flat object, so both are read from the same
  // record.
  u.note = TRY(kt::wire::read_note(r));
  u.base_updated_at = TRY(r.get_or<std::int64_t>("base_updated_at", 0));
  return u;
}

kt::Result<kt::wire::WireCommandNoteDelete> kt::json::Decoder<kt::wire::WireCommandNoteDelete>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "WireCommandNoteDelete", kt::wire::kDeleteFields, kt::wire::kNoteForm));
  kt::wire::WireCommandNoteDelete d;
  d.id = TRY(r.get<std::string>("id"));
  // A missing base time reads as 0, as in an upsert; only the id is required.
  d.base_updated_at = TRY(r.get_or<std::int64_t>("base_updated_at", 0));
  return d;
}
