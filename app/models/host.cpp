/*
 * Converts hosts and their SSH settings between records, JSON trees and JSON text. Reading goes
 * through the decoders at the end, to_document builds a tree, and the write functions stream text
 * without building one. Both text writers first reduce their record to HostMembers, a set of
 * borrowed views, so a database row can use the same writer without becoming a Host. The tree and
 * the text carry the same keys, which means that a new field has to be added to the decoder, the
 * tree, the views and the writer alike.
 */
#include "app/models/host.hpp"

#include <array>

#include "kt/json_fields.hpp"

namespace kt {

namespace {

constexpr std::array<std::string_view, 6> kSshConfigFields{"port",       "username",   "password",
                                                           "privateKey", "passphrase", "keepaliveInterval"};
// Same order as the reads in decode. The array form of a host follows it too: the address is the
// third element and the SSH settings are the twelfth.
constexpr std::array<std::string_view, 19> kHostFields{"id",
                                                       "label",
                                                       "address",
                                                       "port",
                                                       "groupId",
                                                       "identityId",
                                                       "tags",
                                                       "notes",
                                                       "os",
                                                       "startupSnippetId",
                                                       "startupCommand",
                                                       "sshConfig",
                                                       "createdAt",
                                                       "updatedAt",
                                                       "vaultProtected",
                                                       "credentialsLocked",
                                                       "hostType",
                                                       "syncStatus",
                                                       "extra"};

// Gives an absent value a null, so its key still appears in the document.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string default_host_type() { return std::string(kHostTypeSsh); }

// Two places can carry the mark, and either is enough. The text in `extra` counts even when the
// host type says something else, such as the default "ssh".
bool is_platform_grant_host(const Host& h) {
  if (h.host_type == kHostTypePlatform) return true;
  auto it = h.extra.find("host_type");
  // The type test must come before get_ref, which throws when the value is not a string. A number
  // under this key therefore just yields false.
  return it != h.extra.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == kHostTypePlatform;
}

Json to_document(const SshConfig& c) {
  Json d = Json::object();
  d["port"] = c.port;
  d["username"] = c.username;
  d["password"] = opt(c.password);
  d["privateKey"] = opt(c.private_key);
  d["passphrase"] = opt(c.passphrase);
  // Written out because opt() takes only strings.
  d["keepaliveInterval"] = c.keepalive_interval ? Json(*c.keepalive_interval) : Json(nullptr);
  return d;
}

Json to_document(const Host& h) {
  Json d = Json::object();
  d["id"] = h.id;
  d["label"] = h.label;
  d["address"] = h.address;
  d["port"] = h.port;
  d["groupId"] = opt(h.group_id);
  d["identityId"] = opt(h.identity_id);
  d["tags"] = h.tags;
  d["notes"] = opt(h.notes);
  d["os"] = opt(h.os);
  d["startupSnippetId"] = opt(h.startup_snippet_id);
  d["startupCommand"] = opt(h.startup_command);
  d["sshConfig"] = to_document(h.ssh_config);
  d["createdAt"] = h.created_at;
  d["updatedAt"] = h.updated_at;
  d["vaultProtected"] = h.vault_protected;
  d["credentialsLocked"] = h.credentials_locked;
  d["hostType"] = h.host_type;
  d["syncStatus"] = h.sync_status;
  // Starts as an object, since a default-made value would be null and a host without attributes
  // has to give {}.
  Json extra = Json::object();
  for (const auto& [k, v] : h.extra) extra[k] = v;
  d["extra"] = std::move(extra);
  return d;
}

namespace {

// The view points into the optional's own string, so it is valid only while that optional lives
// unchanged.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// The calls stand in the byte order of the keys, which is the order of the output. It reads
// `ssh_port` and not `port`, which belongs to the host itself.
void write_ssh_config(json::JsonWriter& w, const HostMembers& h) {
  w.begin_object()
      .member("keepaliveInterval", h.keepalive_interval)
      .member("passphrase", h.passphrase)
      .member("password", h.password)
      .member("port", h.ssh_port)
      .member("privateKey", h.private_key)
      .member("username", h.username)
      .end_object();
}

}  // namespace

// Copies no text: the views and the two pointers refer to `h`, which must outlive the result and
// stay unchanged meanwhile. Passing a temporary host and keeping the result would leave them
// dangling.
HostMembers members_of(const Host& h) {
  HostMembers m;
  m.id = h.id;
  m.label = h.label;
  m.address = h.address;
  m.username = h.ssh_config.username;
  m.host_type = h.host_type;
  // Two separate ports: this one is the host's own, the next is the one inside its SSH settings,
  // and they may differ.
  m.port = h.port;
  m.ssh_port = h.ssh_config.port;
  m.group_id = view(h.group_id);
  m.identity_id = view(h.identity_id);
  m.notes = view(h.notes);
  m.os = view(h.os);
  m.startup_snippet_id = view(h.startup_snippet_id);
  m.startup_command = view(h.startup_command);
  m.password = view(h.ssh_config.password);
  m.private_key = view(h.ssh_config.private_key);
  m.passphrase = view(h.ssh_config.passphrase);
  m.keepalive_interval = h.ssh_config.keepalive_interval;
  m.created_at = h.created_at;
  m.updated_at = h.updated_at;
  m.sync_status = h.sync_status;
  m.vault_protected = h.vault_protected;
  m.credentials_locked = h.credentials_locked;
  // The stored-text members stay empty here, which makes the writer fall back to these pointers.
  m.tags = &h.tags;
  m.extra = &h.extra;
  return m;
}

// Fills only the SSH members of an otherwise default HostMembers, because write_ssh_config reads
// no others.
void write_json(json::JsonWriter& w, const SshConfig& c) {
  HostMembers m;
  m.ssh_port = c.port;
  m.username = c.username;
  m.password = view(c.password);
  m.private_key = view(c.private_key);
  m.passphrase = view(c.passphrase);
  m.keepalive_interval = c.keepalive_interval;
  write_ssh_config(w, m);
}

// Writes members only, without the braces, so a caller can add its own around them. The order of
// the calls is the byte order of the keys, for example "createdAt" before "credentialsLocked"
// because 'a' sorts before 'd'. A new key has to go in at its sorted place by hand.
void write_members(json::JsonWriter& w, const HostMembers& h,
                   const std::function<void(json::JsonWriter&)>& command_bodies) {
  w.member("address", h.address);
  if (command_bodies) {
    w.key("commandBodies");
    command_bodies(w);
  }
  w.member("createdAt", h.created_at).member("credentialsLocked", h.credentials_locked);
  w.key("extra");
  // Stored text wins over the map and is copied without parsing, which saves building a tree per
  // row. An empty text means "not given" and is never written as such.
  if (!h.extra_text.empty()) {
    w.raw(h.extra_text);
  } else {
    // ExtraMap is ordered by byte order already, and nested values are trees with sorted keys.
    w.begin_object();
    if (h.extra)
      for (const auto& [k, v] : *h.extra) w.member(k, v);
    w.end_object();
  }
  w.member("groupId", h.group_id).member("hostType", h.host_type).member("id", h.id);
  w.member("identityId", h.identity_id).member("label", h.label).member("notes", h.notes).member("os", h.os);
  w.member("port", h.port);
  w.key("sshConfig");
  write_ssh_config(w, h);
  w.member("startupCommand", h.startup_command).member("startupSnippetId", h.startup_snippet_id);
  w.member("syncStatus", h.sync_status);
  w.key("tags");
  // The same choice for tags: stored text first, then the vector, and an empty list when there is
  // neither, so the key never goes without a value.
  if (!h.tags_text.empty())
    w.raw(h.tags_text);
  else if (h.tags)
    w.value(*h.tags);
  else
    w.begin_array().end_array();
  w.member("updatedAt", h.updated_at).member("vaultProtected", h.vault_protected);
}

void write_json(json::JsonWriter& w, const Host& h) {
  w.begin_object();
  write_members(w, members_of(h));
  w.end_object();
}

}  // namespace kt

kt::Result<kt::SshConfig> kt::json::Decoder<kt::SshConfig>::decode(const Json& v) {
  // Leaves at once when `v` does not have the shape of a record, so the reads below have something
  // to work on.
  auto f = TRY(FieldReader::open(v, "SshConfig", kSshConfigFields));
  SshConfig c;
  f.required("port", c.port);
  f.required("username", c.username);
  f.optional("password", c.password);
  f.optional("privateKey", c.private_key);
  f.optional("passphrase", c.passphrase);
  f.optional("keepaliveInterval", c.keepalive_interval);
  TRY(f.finish());
  return c;
}

// Three kinds of read: a required key must be there, an optional one may be missing or null, and a
// defaulted one may be missing but not null. A missing "hostType" thus keeps "ssh" from the
// record's initialiser, while a null there is refused.
kt::Result<kt::Host> kt::json::Decoder<kt::Host>::decode(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Host", kHostFields));
  Host h;
  f.required("id", h.id);
  f.required("label", h.label);
  f.required("address", h.address);
  f.required("port", h.port);
  f.optional("groupId", h.group_id);
  f.optional("identityId", h.identity_id);
  f.defaulted("tags", h.tags);
  f.optional("notes", h.notes);
  f.optional("os", h.os);
  f.optional("startupSnippetId", h.startup_snippet_id);
  f.optional("startupCommand", h.startup_command, /*positional_default=*/true);
  f.required("sshConfig", h.ssh_config);
  f.required("createdAt", h.created_at);
  f.required("updatedAt", h.updated_at);
  f.defaulted("vaultProtected", h.vault_protected);
  f.defaulted("credentialsLocked", h.credentials_locked);
  f.defaulted("hostType", h.host_type);
  f.defaulted("syncStatus", h.sync_status);
  f.defaulted("extra", h.extra);
  // Errors are gathered until here. In the object form a value of the wrong type is reported
  // before a missing key, whichever stands first in the declaration.
  TRY(f.finish());
  return h;
}
