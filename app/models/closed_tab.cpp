/*
 * Writes closed tabs and workspaces as JSON whose keys keep the order of insertion, and reads
 * closed tabs back through a field reader. Absent optionals are left out when writing, and the
 * reader takes a missing key or a null as absent, so a tab survives the round trip.
 */
#include "app/models/closed_tab.hpp"

#include <array>

#include "kt/json_fields.hpp"

namespace kt {

namespace {

// Same names and order as the reads in decode. A new field needs an entry here, a read there and a
// line in the writer.
constexpr std::array<std::string_view, 10> kClosedTabFields{"id",          "type",     "label",    "cwd",      "hostId",
                                                            "hostAddress", "hostPort", "tabColor", "closedAt", "extra"};

template <typename T>
void put(json::OrderedJson& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[std::string(key)] = *v;
}

}  // namespace

json::OrderedJson to_ordered_json(const ClosedTab& t) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = t.id;
  o["type"] = t.type;
  o["label"] = t.label;
  put(o, "cwd", t.cwd);
  put(o, "hostId", t.host_id);
  put(o, "hostAddress", t.host_address);
  put(o, "hostPort", t.host_port);
  put(o, "tabColor", t.tab_color);
  o["closedAt"] = t.closed_at;
  if (t.extra) o["extra"] = json::OrderedJson(*t.extra);
  return o;
}

json::OrderedJson to_ordered_json(const OpencodeWorkspace& w) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = w.id;
  o["label"] = w.label;
  o["path"] = w.path;
  put(o, "settingsJson", w.settings_json);
  o["createdAt"] = w.created_at;
  put(o, "lastUsedAt", w.last_used_at);
  return o;
}

}  // namespace kt

kt::Result<kt::ClosedTab> kt::json::Decoder<kt::ClosedTab>::decode(const Json& v) {
  auto f = TRY(FieldReader::open(v, "ClosedTab", kClosedTabFields));
  ClosedTab t;
  f.required("id", t.id);
  f.required("type", t.type);
  f.required("label", t.label);
  f.optional("cwd", t.cwd);
  f.optional("hostId", t.host_id);
  f.optional("hostAddress", t.host_address);
  f.optional("hostPort", t.host_port);
  f.optional("tabColor", t.tab_color);
  f.required("closedAt", t.closed_at);
  f.optional("extra", t.extra);
  // The reads above return nothing; a wrong type or a missing field surfaces here, before the
  // record is handed out.
  TRY(f.finish());
  return t;
}
