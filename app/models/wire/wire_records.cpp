/*
 * Reads and writes the identity, group and snippet records, which share one pattern. A decoder
 * opens the value against its field list, takes required members with `get`, fills absent ones
 * that have a default with `get_or`, and returns the first error it meets. A writer inserts the
 * same keys in the same order, leaving out absent optionals and an empty `extra`.
 */
#include "app/models/wire/wire_records.hpp"

namespace kt::wire {
namespace {

// The order of each list defines the positional form: array elements are matched to names by
// index, so moving a name changes which element feeds which member.
constexpr std::string_view kIdentityFields[] = {"id",          "label",      "username", "password",
                                                "private_key", "passphrase", "extra",    "updated_at"};
constexpr std::string_view kGroupFields[] = {"id", "label", "parent_id", "color", "icon", "extra", "updated_at"};
constexpr std::string_view kSnippetFields[] = {"id",         "label",           "command", "description", "group_id",
                                               "package_id", "target_host_ids", "extra",   "updated_at"};

using OptText = std::optional<std::string>;

}  // namespace

// A credential is left out when absent but kept when empty, so a password of "" still writes its
// key.
OrderedJson to_ordered_json(const WireIdentity& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["label"] = r.label;
  o["username"] = r.username;
  write_optional(o, "password", r.password);
  write_optional(o, "private_key", r.private_key);
  write_optional(o, "passphrase", r.passphrase);
  write_extra(o, r.extra);
  o["updated_at"] = r.updated_at;
  return o;
}

// A group without a parent gets no `parent_id`, while `color` and `icon` are written even when
// empty: id "g", label "x" and time 5 give
// {"id":"g","label":"x","color":"","icon":"","updated_at":5}.
OrderedJson to_ordered_json(const WireGroup& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["label"] = r.label;
  write_optional(o, "parent_id", r.parent_id);
  o["color"] = r.color;
  o["icon"] = r.icon;
  write_extra(o, r.extra);
  o["updated_at"] = r.updated_at;
  return o;
}

// An empty `target_host_ids` is written as [], unlike `extra`, whose key disappears when it is
// empty.
OrderedJson to_ordered_json(const WireSnippet& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["label"] = r.label;
  o["command"] = r.command;
  o["description"] = r.description;
  write_optional(o, "group_id", r.group_id);
  write_optional(o, "package_id", r.package_id);
  o["target_host_ids"] = r.target_host_ids;
  write_extra(o, r.extra);
  o["updated_at"] = r.updated_at;
  return o;
}

}  // namespace kt::wire

using kt::json::Record;
using kt::wire::OptText;

// An object without `id` and `label` is reported for `id`, the first one read. The username must
// be present, while the three credentials may be absent or null.
kt::Result<kt::wire::WireIdentity> kt::json::Decoder<kt::wire::WireIdentity>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "WireIdentity", kt::wire::kIdentityFields, kt::wire::kRecordForm));
  kt::wire::WireIdentity out;
  out.id = TRY(r.get<std::string>("id"));
  out.label = TRY(r.get<std::string>("label"));
  out.username = TRY(r.get<std::string>("username"));
  out.password = TRY(r.get<OptText>("password"));
  out.private_key = TRY(r.get<OptText>("private_key"));
  out.passphrase = TRY(r.get<OptText>("passphrase"));
  // Has no TRY because it cannot fail: anything but an object gives the empty map.
  out.extra = kt::wire::read_extra(r);
  out.updated_at = TRY(r.get<std::uint64_t>("updated_at"));
  return out;
}

kt::Result<kt::wire::WireGroup> kt::json::Decoder<kt::wire::WireGroup>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "WireGroup", kt::wire::kGroupFields, kt::wire::kRecordForm));
  kt::wire::WireGroup out;
  out.id = TRY(r.get<std::string>("id"));
  out.label = TRY(r.get<std::string>("label"));
  out.parent_id = TRY(r.get<OptText>("parent_id"));
  // An absent key gives empty text but null is refused, unlike `parent_id` above, where null means
  // no value.
  out.color = TRY(r.get_or<std::string>("color", ""));
  out.icon = TRY(r.get_or<std::string>("icon", ""));
  out.extra = kt::wire::read_extra(r);
  out.updated_at = TRY(r.get<std::uint64_t>("updated_at"));
  return out;
}

kt::Result<kt::wire::WireSnippet> kt::json::Decoder<kt::wire::WireSnippet>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "WireSnippet", kt::wire::kSnippetFields, kt::wire::kRecordForm));
  kt::wire::WireSnippet out;
  out.id = TRY(r.get<std::string>("id"));
  out.label = TRY(r.get<std::string>("label"));
  out.command = TRY(r.get<std::string>("command"));
  out.description = TRY(r.get_or<std::string>("description", ""));
  out.group_id = TRY(r.get<OptText>("group_id"));
  out.package_id = TRY(r.get<OptText>("package_id"));
  // An absent key gives an empty list, but a single element that is not text refuses the whole
  // snippet.
  out.target_host_ids = TRY(r.get_or<std::vector<std::string>>("target_host_ids", {}));
  out.extra = kt::wire::read_extra(r);
  out.updated_at = TRY(r.get<std::uint64_t>("updated_at"));
  return out;
}
