/*
 * Turns sync actions and requests into JSON and reads actions back. action_ordered builds an
 * object that keeps insertion order; to_text dumps it as it stands, while converting it to Json
 * gives the key-sorted tree. request_text writes the sorted form straight through a JsonWriter, so
 * its hand-ordered members must stay in step with the tree. Reading goes through the Decoder
 * specialisations at the end, which choose the variant by its index in kActionNames. The name
 * tables, the enum and the variant alternatives are tied together by position alone.
 */
#include "app/models/wire/sync_action.hpp"

#include "kt/json_writer.hpp"

namespace kt::wire {
namespace {

using kt::json::Record;

// Indexed by EntityType, and the decoder casts a matching index back to the enum, so the entries
// must keep the enum's order.
constexpr std::string_view kEntityTypes[] = {"host", "identity", "group", "snippet"};
// The position must agree with the alternatives of SyncAction::value and with the cases of the
// SyncAction decoder: "delete" is entry 2, alternative 2 and case 2.
constexpr std::string_view kActionNames[] = {"pull", "upsert", "delete", "set_settings", "upsert_note", "delete_note"};

// In the positional form values are assigned to these names by place, so swapping two entries
// changes what an array means.
constexpr std::string_view kUpsertFields[] = {"type", "data"};
constexpr std::string_view kDeleteFields[] = {"type", "id"};
constexpr std::string_view kDataFields[] = {"data"};

// The variant's fields: the tagged object itself, or the positional rest.
Result<Record> open_fields(const Tagged& t, std::string_view name, std::span<const std::string_view> fields) {
  // The array form has already given up its action name here: ["delete","group","g"] leaves
  // "group" and "g" for type and id.
  if (t.object) return Record::open(*t.object, name, fields);
  return Record::open(t.rest, name, fields, kRecordForm);
}

// Reads the value as the one kind asked for and tries no other, which lets the upsert decoder
// overrule the union's first match.
Result<WireEntity> read_entity_as(EntityType type, const Json& v) {
  // The argument only carries a type to decode into; its value is not read.
  auto as = [&](auto tag) -> Result<WireEntity> {
    using R = decltype(tag);
    auto r = kt::json::decode<R>(v);
    if (!r) return std::unexpected(r.error());
    return WireEntity(std::move(*r));
  };
  switch (type) {
    case EntityType::Host: return as(WireHost{});
    case EntityType::Identity: return as(WireIdentity{});
    case EntityType::Group: return as(WireGroup{});
    case EntityType::Snippet: return as(WireSnippet{});
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return fail("unknown entity type");
}

OrderedJson action_ordered(const SyncAction& a) {
  OrderedJson o = OrderedJson::object();
  o["action"] = std::string(a.name());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Pull matches no branch, so it prints with nothing but its `action` member.
        if constexpr (std::is_same_v<V, SyncAction::Upsert>) {
          o["type"] = std::string(to_string(v.type));
          o["data"] = to_ordered_json(v.data);
        } else if constexpr (std::is_same_v<V, SyncAction::Delete>) {
          o["type"] = std::string(to_string(v.type));
          o["id"] = v.id;
        } else if constexpr (std::is_same_v<V, SyncAction::SetSettings>) {
          // The settings document stays a string and is not parsed into a nested object, so its
          // quotes come out escaped.
          o["data"] = v.data;
        } else if constexpr (std::is_same_v<V, SyncAction::UpsertNote> || std::is_same_v<V, SyncAction::DeleteNote>) {
          o["data"] = to_ordered_json(v.data);
        }
      },
      a.value);
  return o;
}

}  // namespace

std::string_view to_string(EntityType t) { return kEntityTypes[static_cast<std::size_t>(t)]; }

EntityType entity_type_of(const WireEntity& e) {
  return static_cast<EntityType>(e.index());  // the variant's order is the kinds' order
}

OrderedJson to_ordered_json(const WireEntity& e) {
  return std::visit([](const auto& r) { return to_ordered_json(r); }, e);
}

Json to_json(const WireEntity& e) { return Json(to_ordered_json(e)); }

std::string_view SyncAction::name() const { return kActionNames[value.index()]; }

Json to_json(const SyncAction& a) { return Json(action_ordered(a)); }

std::string to_text(const SyncAction& a) { return dump(action_ordered(a)); }

Result<SyncAction> parse_sync_action(std::string_view text) { return read_text<SyncAction>(text); }

Json to_json(const SyncRequest& r) {
  Json o = Json::object();
  Json actions = Json::array();
  for (const auto& a : r.actions) actions.push_back(to_json(a));
  o["actions"] = std::move(actions);
  if (r.vault_id) o["vault_id"] = *r.vault_id;
  return o;
}

namespace {

// Each member of `extra` as the tree prints it (its own printing of numbers included).
void write_extra_sorted(kt::json::JsonWriter& w, const ExtraMap& extra) {
  w.key("extra").begin_object();
  // Members follow the map's own iteration order, which has to be byte order for the text to equal
  // the tree's.
  for (const auto& [k, v] : extra) w.key(k).raw(dump(v));
  w.end_object();
}

template <typename T>
void optional_member(kt::json::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  // An absent value writes neither key nor null; an empty string counts as present and is written.
  if (v) w.key(key).value(*v);
}

// A host as the value-tree form prints it: the members in the byte order of their keys.
void write_host_sorted(kt::json::JsonWriter& w, const WireHost& h) {
  // Nothing sorts the keys here: a new member has to be placed by hand at its byte-order position,
  // or the text stops matching the tree.
  w.begin_object();
  w.member("address", h.address);
  if (!h.extra.empty()) write_extra_sorted(w, h.extra);
  optional_member(w, "group_id", h.group_id);
  w.member("id", h.id);
  optional_member(w, "identity_id", h.identity_id);
  w.member("label", h.label).member("notes", h.notes).member("os", h.os).member("port", h.port);
  const auto& c = h.ssh_config;
  // Written even when its optional members are all absent, because port and username have no
  // absent state. "passphrase" goes before "password" since p sorts before w at the fifth letter.
  w.key("ssh_config").begin_object();
  optional_member(w, "keepalive_interval", c.keepalive_interval);
  optional_member(w, "passphrase", c.passphrase);
  optional_member(w, "password", c.password);
  w.member("port", c.port);
  optional_member(w, "private_key", c.private_key);
  w.member("username", c.username).end_object();
  optional_member(w, "startup_command", h.startup_command);
  optional_member(w, "startup_snippet_id", h.startup_snippet_id);
  w.member("tags", h.tags).member("updated_at", h.updated_at);
  w.end_object();
}

// Upserts and deletes are written member by member; the remaining actions go through the tree and
// are inserted as finished text.
void write_action_sorted(kt::json::JsonWriter& w, const SyncAction& a) {
  if (const auto* u = a.as<SyncAction::Upsert>()) {
    w.begin_object().member("action", a.name()).key("data");
    // Asks which record is held instead of looking at u->type, because a decoded upsert may carry
    // a type that differs from its data.
    if (const auto* h = std::get_if<WireHost>(&u->data))
      write_host_sorted(w, *h);
    else
      w.raw(dump(to_json(u->data)));
    w.member("type", to_string(u->type)).end_object();
    return;
  }
  if (const auto* d = a.as<SyncAction::Delete>()) {
    w.begin_object().member("action", a.name()).member("id", d->id).member("type", to_string(d->type)).end_object();
    return;
  }
  w.raw(dump(to_json(a)));
}

}  // namespace

std::string request_text(const SyncRequest& r) {
  kt::json::JsonWriter w(512 * (r.actions.size() + 1));
  w.begin_object().key("actions").begin_array();
  for (const auto& a : r.actions) write_action_sorted(w, a);
  w.end_array();
  optional_member(w, "vault_id", r.vault_id);
  w.end_object();
  return w.take();
}

std::vector<std::vector<SyncAction>> chunk_actions(std::vector<SyncAction> actions) {
  std::vector<std::vector<SyncAction>> batches;
  if (actions.empty()) return batches;
  // A list of 1 to 100 actions is handed over whole, without moving single elements.
  if (actions.size() <= kMaxBatchActions) {
    batches.push_back(std::move(actions));
    return batches;
  }
  // Rounds up: 250 actions give (250 + 99) / 100 = 3 batches, and 200 give 299 / 100 = 2.
  batches.reserve((actions.size() + kMaxBatchActions - 1) / kMaxBatchActions);
  for (std::size_t i = 0; i < actions.size(); i += kMaxBatchActions) {
    // Stops the last batch at the end of the list: for 250 actions, i = 200 gives 250 and not 300.
    std::size_t end = std::min(actions.size(), i + kMaxBatchActions);
    batches.emplace_back(std::make_move_iterator(actions.begin() + static_cast<std::ptrdiff_t>(i)),
                         std::make_move_iterator(actions.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return batches;
}

}  // namespace kt::wire

using kt::wire::EntityType;
using kt::wire::SyncAction;

kt::Result<EntityType> kt::json::Decoder<EntityType>::decode(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  // The comparison is exact and case-sensitive, so "Host" is not taken for "host".
  for (std::size_t i = 0; i < std::size(kt::wire::kEntityTypes); ++i)
    if (kt::wire::kEntityTypes[i] == s) return static_cast<EntityType>(i);
  return fail(unknown_variant(s, kt::wire::kEntityTypes));
}

kt::Result<kt::wire::WireEntity> kt::json::Decoder<kt::wire::WireEntity>::decode(const Json& v) {
  // The error of each failed attempt is dropped, so the caller learns that no kind fitted but not
  // which field was at fault.
  if (auto h = Decoder<kt::wire::WireHost>::decode(v)) return kt::wire::WireEntity(std::move(*h));
  if (auto i = Decoder<kt::wire::WireIdentity>::decode(v)) return kt::wire::WireEntity(std::move(*i));
  if (auto g = Decoder<kt::wire::WireGroup>::decode(v)) return kt::wire::WireEntity(std::move(*g));
  if (auto s = Decoder<kt::wire::WireSnippet>::decode(v)) return kt::wire::WireEntity(std::move(*s));
  return fail("data did not match any variant of untagged enum WireEntity");
}

kt::Result<SyncAction> kt::json::Decoder<SyncAction>::decode(const Json& v) {
  using namespace kt::wire;
  auto t = TRY(read_tagged(v, "SyncAction", "action", kActionNames));
  switch (t.variant) {
    case 0:
      // A pull given as an array is refused, while the other keys of a pull object are not looked
      // at.
      if (!t.object) return fail(invalid_type(v, "unit variant SyncAction::Pull"));
      return SyncAction::pull();
    case 1: {
      auto r = TRY(open_fields(t, "SyncAction::Upsert", kUpsertFields));
      auto type = TRY(r.get<EntityType>("type"));
      // Data that fits none of the four kinds fails the whole action here, before the kind named
      // in `type` gets its own attempt.
      auto data = TRY(r.get<WireEntity>("data"));
      // The union's order alone would read every snippet as a group (a snippet has all a
      // group needs) and drop its command; the record of the action's own kind wins when
      // the data reads as it.
      if (entity_type_of(data) != type) {
        // The dereference relies on the get above having found `data`. If this reading fails, the
        // union's record stays, and type and data then name different kinds.
        if (auto own = read_entity_as(type, *r.find("data"))) data = std::move(*own);
      }
      // Built directly because SyncAction::upsert would replace the type that was sent with the
      // record's own kind.
      return SyncAction{SyncAction::Upsert{type, std::move(data)}};
    }
    case 2: {
      auto r = TRY(open_fields(t, "SyncAction::Delete", kDeleteFields));
      auto type = TRY(r.get<EntityType>("type"));
      auto id = TRY(r.get<std::string>("id"));
      return SyncAction::remove(type, std::move(id));
    }
    case 3: {
      auto r = TRY(open_fields(t, "SyncAction::SetSettings", kDataFields));
      return SyncAction::set_settings(TRY(r.get<std::string>("data")));
    }
    case 4: {
      auto r = TRY(open_fields(t, "SyncAction::UpsertNote", kDataFields));
      return SyncAction::upsert_note(TRY(r.get<WireCommandNoteUpsert>("data")));
    }
    // Stands for index 5, delete_note. A further action name without a case of its own would also
    // land here.
    default: {
      auto r = TRY(open_fields(t, "SyncAction::DeleteNote", kDataFields));
      return SyncAction::delete_note(TRY(r.get<WireCommandNoteDelete>("data")));
    }
  }
}
