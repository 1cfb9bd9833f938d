#include "app/models/host.hpp"

#include <array>

#include "kt/json_fields.hpp"

namespace kt {

namespace {

constexpr std::array<std::string_view, 6> kSshConfigFields{"port",       "username",   "password",
                                                           "privateKey", "passphrase", "keepaliveInterval"};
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

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string default_host_type() { return std::string(kHostTypeSsh); }

bool is_platform_grant_host(const Host& h) {
  if (h.host_type == kHostTypePlatform) return true;
  auto it = h.extra.find("host_type");
  return it != h.extra.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == kHostTypePlatform;
}

Json to_document(const SshConfig& c) {
  Json d = Json::object();
  d["port"] = c.port;
  d["username"] = c.username;
  d["password"] = opt(c.password);
  d["privateKey"] = opt(c.private_key);
  d["passphrase"] = opt(c.passphrase);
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
  Json extra = Json::object();
  for (const auto& [k, v] : h.extra) extra[k] = v;
  d["extra"] = std::move(extra);
  return d;
}

void write_json(json::JsonWriter& w, const SshConfig& c) {
  w.begin_object()
      .member("keepaliveInterval", c.keepalive_interval)
      .member("passphrase", c.passphrase)
      .member("password", c.password)
      .member("port", c.port)
      .member("privateKey", c.private_key)
      .member("username", c.username)
      .end_object();
}

void write_members(json::JsonWriter& w, const Host& h, std::string_view raw_tags,
                   const std::function<void(json::JsonWriter&)>& command_bodies) {
  w.member("address", h.address);
  if (command_bodies) {
    w.key("commandBodies");
    command_bodies(w);
  }
  w.member("createdAt", h.created_at).member("credentialsLocked", h.credentials_locked);
  // ExtraMap is ordered by byte order already, and nested values are trees with sorted keys.
  w.key("extra").begin_object();
  for (const auto& [k, v] : h.extra) w.member(k, v);
  w.end_object();
  w.member("groupId", h.group_id).member("hostType", h.host_type).member("id", h.id);
  w.member("identityId", h.identity_id).member("label", h.label).member("notes", h.notes).member("os", h.os);
  w.member("port", h.port);
  w.key("sshConfig");
  write_json(w, h.ssh_config);
  w.member("startupCommand", h.startup_command).member("startupSnippetId", h.startup_snippet_id);
  w.member("syncStatus", h.sync_status);
  w.key("tags");
  if (raw_tags.empty())
    w.value(h.tags);
  else
    w.raw(raw_tags);
  w.member("updatedAt", h.updated_at).member("vaultProtected", h.vault_protected);
}

void write_json(json::JsonWriter& w, const Host& h) {
  w.begin_object();
  write_members(w, h);
  w.end_object();
}

}  // namespace kt

kt::Result<kt::SshConfig> kt::json::Decoder<kt::SshConfig>::decode(const Json& v) {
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
  TRY(f.finish());
  return h;
}
