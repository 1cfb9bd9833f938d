/*
 * Turns groups, identities and snippets into JSON, and JSON back into records. Groups and
 * identities have two writers, one building an ordered tree and one streaming into a JsonWriter;
 * both name the same keys in the same order, so a new field belongs in both, in the key table and
 * in the decoder. Snippets are built as a Json document instead. A decoder opens a reader against
 * its key table, fills a fresh record and returns it only after finish() has succeeded.
 */
#include "app/models/registry_records.hpp"

#include <array>

#include "kt/json_fields.hpp"

namespace kt {

namespace {

// The size is spelled out: one more name without raising it does not compile, while a size that is
// too large leaves empty names at the end.
constexpr std::array<std::string_view, 7> kGroupFields{"id",   "label",     "parentId", "color",
                                                       "icon", "createdAt", "updatedAt"};
constexpr std::array<std::string_view, 8> kIdentityFields{"id",         "label",      "username",  "password",
                                                          "privateKey", "passphrase", "createdAt", "updatedAt"};
constexpr std::array<std::string_view, 9> kSnippetFields{
    "id", "label", "command", "description", "groupId", "packageId", "targetHosts", "createdAt", "updatedAt"};

// J appears only in the return type, so it cannot be deduced and callers name it. A present but
// empty string stays "" and does not become null.
template <typename J>
J opt(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace

json::OrderedJson to_ordered_json(const Group& g) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = g.id;
  o["label"] = g.label;
  o["parentId"] = opt<json::OrderedJson>(g.parent_id);
  o["color"] = opt<json::OrderedJson>(g.color);
  o["icon"] = opt<json::OrderedJson>(g.icon);
  o["createdAt"] = g.created_at;
  o["updatedAt"] = g.updated_at;
  return o;
}

json::OrderedJson to_ordered_json(const Identity& i) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = i.id;
  o["label"] = i.label;
  o["username"] = i.username;
  o["password"] = opt<json::OrderedJson>(i.password);
  o["privateKey"] = opt<json::OrderedJson>(i.private_key);
  o["passphrase"] = opt<json::OrderedJson>(i.passphrase);
  o["createdAt"] = i.created_at;
  o["updatedAt"] = i.updated_at;
  return o;
}

// Members come out in the order of the calls, so this chain has to be kept in step with
// to_ordered_json by hand. The optionals are passed as they are, without opt().
void write_json(json::JsonWriter& w, const Group& g) {
  w.begin_object()
      .member("id", g.id)
      .member("label", g.label)
      .member("parentId", g.parent_id)
      .member("color", g.color)
      .member("icon", g.icon)
      .member("createdAt", g.created_at)
      .member("updatedAt", g.updated_at)
      .end_object();
}

void write_json(json::JsonWriter& w, const Identity& i) {
  w.begin_object()
      .member("id", i.id)
      .member("label", i.label)
      .member("username", i.username)
      .member("password", i.password)
      .member("privateKey", i.private_key)
      .member("passphrase", i.passphrase)
      .member("createdAt", i.created_at)
      .member("updatedAt", i.updated_at)
      .end_object();
}

// The order of these assignments does not show in the text, because Json sorts its keys: "command"
// comes out first and "id" only after "groupId".
Json to_document(const Snippet& s) {
  Json d = Json::object();
  d["id"] = s.id;
  d["label"] = s.label;
  d["command"] = s.command;
  d["description"] = opt<Json>(s.description);
  d["groupId"] = opt<Json>(s.group_id);
  d["packageId"] = opt<Json>(s.package_id);
  // An empty vector gives [] and not null, so readers of the document find an array here.
  d["targetHosts"] = s.target_hosts;
  d["createdAt"] = s.created_at;
  d["updatedAt"] = s.updated_at;
  return d;
}

std::string to_text(const json::OrderedJson& v) {
  // The -1 asks for a single line, which leaves the ' ' indent character without effect, and false
  // keeps non-ASCII characters unescaped. The replace handler is needed because dump throws on
  // invalid UTF-8 by default; with it, a stray byte 0xff becomes U+FFFD, so such text does not
  // read back unchanged.
  return v.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}
std::string to_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kt

kt::Result<kt::Group> kt::json::Decoder<kt::Group>::decode(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Group", kGroupFields));
  Group g;
  // These calls are not checked one by one. finish() is where the decoder learns of a failure, so
  // it has to stay after the last read and before the return.
  f.required("id", g.id);
  f.required("label", g.label);
  f.optional("parentId", g.parent_id);
  f.optional("color", g.color);
  f.optional("icon", g.icon);
  f.required("createdAt", g.created_at);
  f.required("updatedAt", g.updated_at);
  TRY(f.finish());
  return g;
}

kt::Result<kt::Identity> kt::json::Decoder<kt::Identity>::decode(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Identity", kIdentityFields));
  Identity i;
  f.required("id", i.id);
  f.required("label", i.label);
  f.required("username", i.username);
  f.optional("password", i.password);
  f.optional("privateKey", i.private_key);
  f.optional("passphrase", i.passphrase);
  f.required("createdAt", i.created_at);
  f.required("updatedAt", i.updated_at);
  TRY(f.finish());
  return i;
}

kt::Result<kt::Snippet> kt::json::Decoder<kt::Snippet>::decode(const Json& v) {
  auto f = TRY(FieldReader::open(v, "Snippet", kSnippetFields));
  Snippet s;
  f.required("id", s.id);
  f.required("label", s.label);
  f.required("command", s.command);
  f.optional("description", s.description);
  f.optional("groupId", s.group_id);
  f.optional("packageId", s.package_id);
  // target_hosts is a plain vector with no "absent" state, unlike the optionals above, so it is
  // read with a default instead.
  f.defaulted("targetHosts", s.target_hosts);
  f.required("createdAt", s.created_at);
  f.required("updatedAt", s.updated_at);
  TRY(f.finish());
  return s;
}
