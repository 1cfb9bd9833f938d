/*
 * Reads and writes host records with their nested connection settings. The host decoder takes
 * members in declaration order and stops at the first error, handing `ssh_config` to its own
 * reader, which is more lenient: it accepts null and repeated keys. The writers insert keys in
 * declaration order, because the ordered object prints them as inserted, and leave out absent
 * optionals and an empty `extra`.
 */
#include "app/models/wire/wire_host.hpp"

namespace kt::wire {
namespace {

using kt::json::Record;

}  // namespace

std::string default_os() { return "linux"; }

Result<WireSshConfig> deserialize_ssh_config(const Json& v) {
  if (v.is_null()) return WireSshConfig{};
  if (!v.is_object() && !v.is_array()) return fail(kt::json::invalid_type(v, "struct WireSshConfig"));
  // A repeat inside this object is tolerated, so {"port":1,"port":2} gives port 2, whereas a
  // repeated key of the host itself is refused under read_text.
  auto r = TRY(Record::open(v, "WireSshConfig", kWireSshConfigFields, {.positional = true, .keep_last_repeat = true}));
  WireSshConfig c;
  c.port = TRY(r.get_or<std::int32_t>("port", 22));
  c.username = TRY(r.get_or<std::string>("username", ""));
  // Optional members need no fallback: in the object form an absent key and null both give no
  // value.
  c.password = TRY(r.get<std::optional<std::string>>("password"));
  c.private_key = TRY(r.get<std::optional<std::string>>("private_key"));
  c.passphrase = TRY(r.get<std::optional<std::string>>("passphrase"));
  c.keepalive_interval = TRY(r.get<std::optional<std::int32_t>>("keepalive_interval"));
  return c;
}

OrderedJson to_ordered_json(const WireSshConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["port"] = c.port;
  o["username"] = c.username;
  write_optional(o, "password", c.password);
  write_optional(o, "private_key", c.private_key);
  write_optional(o, "passphrase", c.passphrase);
  // write_optional takes text only, so the integer is written here by the same rule: no key when
  // absent.
  if (c.keepalive_interval) o["keepalive_interval"] = *c.keepalive_interval;
  return o;
}

OrderedJson to_ordered_json(const WireHost& h) {
  OrderedJson o = OrderedJson::object();
  o["id"] = h.id;
  o["label"] = h.label;
  o["address"] = h.address;
  o["port"] = h.port;
  write_optional(o, "group_id", h.group_id);
  write_optional(o, "identity_id", h.identity_id);
  o["tags"] = h.tags;
  o["notes"] = h.notes;
  o["os"] = h.os;
  write_optional(o, "startup_snippet_id", h.startup_snippet_id);
  write_optional(o, "startup_command", h.startup_command);
  o["ssh_config"] = to_ordered_json(h.ssh_config);
  // Placed before `updated_at` to keep declaration order.
  write_extra(o, h.extra);
  o["updated_at"] = h.updated_at;
  return o;
}

}  // namespace kt::wire

kt::Result<kt::wire::WireHost> kt::json::Decoder<kt::wire::WireHost>::decode(const Json& v) {
  using namespace kt::wire;
  auto r = TRY(Record::open(v, "WireHost", kWireHostFields, kRecordForm));
  WireHost h;
  h.id = TRY(r.get<std::string>("id"));
  h.label = TRY(r.get<std::string>("label"));
  h.address = TRY(r.get<std::string>("address"));
  h.port = TRY(r.get<std::int32_t>("port"));
  h.group_id = TRY(r.get<std::optional<std::string>>("group_id"));
  h.identity_id = TRY(r.get<std::optional<std::string>>("identity_id"));
  h.tags = TRY(r.get_or<std::vector<std::string>>("tags", {}));
  h.notes = TRY(r.get_or<std::string>("notes", ""));
  h.os = TRY(r.get_or<std::string>("os", default_os()));
  h.startup_snippet_id = TRY(r.get<std::optional<std::string>>("startup_snippet_id"));
  h.startup_command = TRY(r.get<std::optional<std::string>>("startup_command"));
  // An absent key leaves the struct's defaults (port 22, empty username); null reaches the same
  // result through the reader.
  if (const Json* sc = r.find("ssh_config")) h.ssh_config = TRY(deserialize_ssh_config(*sc));
  // No TRY here: an `extra` of the wrong type counts as empty and cannot fail the host.
  h.extra = read_extra(r);
  h.updated_at = TRY(r.get<std::uint64_t>("updated_at"));
  return h;
}
