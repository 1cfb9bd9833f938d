/*
 * Each conversion starts from a default wire record and assigns its fields one by one, so a field
 * added to the types but not here goes out with its default and no error. Optional text that the
 * wire keeps as a plain string gets a fallback. host_document() builds on host_to_wire() and turns
 * the result into JSON.
 */
#include "app/models/wire_conversion.hpp"

namespace kt {

namespace {

// The wire keeps times unsigned; records before the epoch do not occur in practice.
std::uint64_t wire_time(std::int64_t ms) { return static_cast<std::uint64_t>(ms); }

}  // namespace

wire::WireHost host_to_wire(const Host& h) {
  wire::WireHost w;
  w.id = h.id;
  w.label = h.label;
  w.address = h.address;
  w.port = h.port;
  w.group_id = h.group_id;
  w.identity_id = h.identity_id;
  w.tags = h.tags;
  w.notes = h.notes.value_or("");
  // value_or replaces only an absent value: an OS stored as "" stays "".
  w.os = h.os.value_or("linux");
  w.startup_snippet_id = h.startup_snippet_id;
  w.startup_command = h.startup_command;
  // Copied separately from the host's own port above; neither is derived from the other.
  w.ssh_config.port = h.ssh_config.port;
  w.ssh_config.username = h.ssh_config.username;
  w.ssh_config.password = h.ssh_config.password;
  w.ssh_config.private_key = h.ssh_config.private_key;
  w.ssh_config.passphrase = h.ssh_config.passphrase;
  w.ssh_config.keepalive_interval = h.ssh_config.keepalive_interval;
  w.extra = h.extra;
  w.updated_at = wire_time(h.updated_at);
  return w;
}

wire::WireGroup group_to_wire(const Group& g) {
  wire::WireGroup w;
  w.id = g.id;
  w.label = g.label;
  w.parent_id = g.parent_id;
  // The wire reader refuses null for color and icon, so absence travels as "".
  w.color = g.color.value_or("");
  w.icon = g.icon.value_or("");
  w.updated_at = wire_time(g.updated_at);
  return w;
}

wire::WireIdentity identity_to_wire(const Identity& i) {
  wire::WireIdentity w;
  w.id = i.id;
  w.label = i.label;
  w.username = i.username;
  // Stays optional, so no password and an empty one remain distinct on the wire.
  w.password = i.password;
  w.private_key = i.private_key;
  w.passphrase = i.passphrase;
  w.updated_at = wire_time(i.updated_at);
  return w;
}

wire::WireSnippet snippet_to_wire(const Snippet& s) {
  wire::WireSnippet w;
  w.id = s.id;
  w.label = s.label;
  w.command = s.command;
  w.description = s.description.value_or("");
  w.group_id = s.group_id;
  w.package_id = s.package_id;
  w.target_host_ids = s.target_hosts;
  w.updated_at = wire_time(s.updated_at);
  return w;
}

json::Json host_document(const Host& h) {
  json::Json doc = wire::to_json(host_to_wire(h));
  // Added only when missing, so a host's own entries are not overwritten.
  if (!doc.contains("extra")) doc["extra"] = json::Json::object();
  return doc;
}

}  // namespace kt
