/*
 * Finds the command text in host and snippet documents and carries it between stored, displayed
 * and edited forms. command_paths says where commands sit, and projecting, sealing and overlaying
 * all walk its list, so a new place for commands belongs there. Values are sealed and opened under
 * a coordinate of store, document id and path, so the same three must be given both times. An edit
 * begins from project, passes through overlay_edit, whose result may mix plain and sealed
 * commands, and ends in seal_document before it is stored.
 */
#include "app/services/coverage/command_coverage.hpp"

#include <array>
#include <set>
#include <span>

#include "app/models/wire/wire_host.hpp"
#include "app/utils/uuid.hpp"
#include "kt/utf8.hpp"

namespace kt::command_coverage {

namespace {

// All four count bytes and admit a size exactly at the limit. The first two bound one sealed
// value, by kind of key; the third bounds the dumped "extra" member, the last the whole dumped
// document.
constexpr std::size_t kLegacyValueLimit = 8192;
constexpr std::size_t kV2ValueLimit = 24576;
constexpr std::size_t kExtraLimit = 65536;
constexpr std::size_t kDocumentLimit = 1800000;

// Members an edit clears by leaving them out. overlay_edit restores other missing top-level
// members from the stored document, but not these.
constexpr std::array<std::string_view, 5> kClearable{"group_id", "identity_id", "package_id", "startup_command",
                                                     "startup_snippet_id"};
// The same rule within one startup entry: a stored member outside this list is copied back when
// the edited entry lacks it.
constexpr std::array<std::string_view, 5> kEntryOwned{"id", "name", "command", "singleton", "updated_at"};
// Known members for stores other than "hosts", which uses the wire field list instead.
constexpr std::array<std::string_view, 9> kOtherOwned{
    "id", "label", "command", "description", "group_id", "package_id", "target_host_ids", "extra", "updated_at"};
constexpr std::array<std::string_view, 7> kServerMembers{"tolven_id", "base_updated_at", "_rid", "_self",
                                                         "_etag",     "_attachments",    "_ts"};

bool in(std::span<const std::string_view> set, std::string_view k) {
  for (auto s : set)
    if (s == k) return true;
  return false;
}

Error err(std::string_view code) { return Error(std::string(code)); }

// Returns a borrowed pointer into `doc`. A missing key or a non-object on the way gives nullptr,
// but a key holding JSON null gives a pointer to that null, so callers can tell the two apart.
const Json* pointer(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* cur = &doc;
  for (auto k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

const Json* startup_commands(const Json& doc) { return pointer(doc, {"extra", "startup_commands"}); }

Path member_path(std::string_view name) { return {PathSegment::member(std::string(name))}; }

// overlay_edit recognises a list entry by this shape: four segments with the index third. Change
// both together.
Path entry_path(std::uint64_t i) {
  return {PathSegment::member("extra"), PathSegment::member("startup_commands"), PathSegment::at(i),
          PathSegment::member("command")};
}

// The id is part of every coordinate, so a document without a string id can be neither projected
// nor sealed, even if it holds no command.
Result<std::string> id_of(const Json& doc) {
  if (!doc.is_object()) return fail(err(kInvalidShape));
  auto it = doc.find("id");
  if (it == doc.end() || !it->is_string()) return fail(err(kInvalidShape));
  return it->get<std::string>();
}

Coord coord_of(std::string_view store, const std::string& id, const Path& path) {
  return Coord{std::string(store), id, path};
}

}  // namespace

std::string_view to_string(CommandState s) {
  switch (s) {
    case CommandState::Plaintext: return "Plaintext";
    case CommandState::Opened: return "Opened";
    case CommandState::Locked: return "Locked";
    case CommandState::Unsupported: return "Unsupported";
    case CommandState::AuthenticationFailed: return "AuthenticationFailed";
  }
  return "Unsupported";
}

// Looks at the prefix only, so the kUnavailable placeholder and unknown formats count as reserved
// too. is_vault_encrypted makes the finer distinction in CommandBody::read.
bool reserved(std::string_view text) { return utf8::trim_start(text).starts_with("vault:"); }

// Only Plaintext and Opened set `plaintext`, so callers test that member instead of the state. The
// format is checked before the key: "vault:v2" with nothing after it is Unsupported, not Locked,
// when there is no key.
CommandBody CommandBody::read(std::string_view stored, const VaultKey* key, const Coord& coord) {
  CommandBody b;
  b.raw = std::string(stored);
  if (!reserved(stored)) {
    b.state = CommandState::Plaintext;
    b.plaintext = b.raw;
  } else if (!is_vault_encrypted(stored)) {
    b.state = CommandState::Unsupported;
  } else if (!key) {
    b.state = CommandState::Locked;
  } else if (auto opened = key->open(stored, coord); !opened) {
    b.state = CommandState::AuthenticationFailed;
  } else if (reserved(*opened)) {
    // Opened text that is itself reserved is not handed out, since later steps would take it for a
    // sealed value.
    b.state = CommandState::Unsupported;
  } else {
    b.state = CommandState::Opened;
    b.plaintext = std::move(*opened);
  }
  return b;
}

// An unreadable body has "plaintext" present as null, not left out.
Json CommandBody::to_json() const {
  return Json{{"raw", raw}, {"state", to_string(state)}, {"plaintext", plaintext ? Json(*plaintext) : Json(nullptr)}};
}

// A path is a candidate, not proof of a value: "startup_command" is listed even when absent, so
// callers look it up with leaf. Non-object entries are skipped without shifting the indexes, so
// [1,{"command":"ls"}] gives the scalar and index 1. An unknown store has no paths.
Result<std::vector<Path>> command_paths(std::string_view store, const Json& doc) {
  std::vector<Path> out;
  if (store == "hosts") {
    out.push_back(member_path("startup_command"));
    const Json* list = startup_commands(doc);
    if (!list) return out;
    // An absent list is fine, but one that is present as null fails here.
    if (!list->is_array()) return fail(err(kInvalidShape));
    for (std::size_t i = 0; i < list->size(); ++i)
      if ((*list)[i].is_object()) out.push_back(entry_path(i));
  } else if (store == "snippets") {
    out.push_back(member_path("command"));
  }
  return out;
}

// The pointer is borrowed from `doc`. A segment of the wrong kind for the value, or an index past
// the end, gives nullptr.
const Json* leaf(const Json& doc, const Path& path) {
  const Json* cur = &doc;
  for (const auto& seg : path) {
    if (seg.kind == PathSegment::Kind::Key) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(seg.key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (seg.kind == PathSegment::Kind::Index) {
      if (!cur->is_array() || seg.index >= cur->size()) return nullptr;
      cur = &(*cur)[seg.index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Replaces existing values only. The lookup has to come first, because operator[] on mutable JSON
// would add a missing key.
Status set_leaf(Json& doc, const Path& path, Json value) {
  if (!leaf(doc, path)) return fail(err(kInvalidShape));
  Json* cur = &doc;
  for (const auto& seg : path) cur = seg.kind == PathSegment::Kind::Key ? &(*cur)[seg.key] : &(*cur)[seg.index];
  *cur = std::move(value);
  return ok();
}

std::string path_text(const Path& path) {
  Json a = Json::array();
  for (const auto& seg : path) a.push_back(to_json(seg));
  return a.dump();
}

// Each string command is replaced by its plain text or by kUnavailable, and the stored text
// survives as "raw" under "commandBodies". An unreadable value is not a failure of the whole
// projection.
Status project_in_place(std::string_view store, Json& doc, const VaultKey* key) {
  auto id = TRY(id_of(doc));
  auto paths = TRY(command_paths(store, doc));
  Json bodies = Json::object();
  for (const auto& p : paths) {
    const Json* v = leaf(doc, p);
    if (!v || !v->is_string()) continue;
    auto body = CommandBody::read(v->get_ref<const std::string&>(), key, coord_of(store, id, p));
    // Must run before the next line moves the plain text out of `body`.
    bodies[path_text(p)] = body.to_json();
    TRY(set_leaf(doc, p, body.plaintext ? Json(std::move(*body.plaintext)) : Json(kUnavailable)));
  }
  // Set even when no command was found, and it replaces any member of that name the document came
  // with.
  doc["commandBodies"] = std::move(bodies);
  return ok();
}

Result<Json> project(std::string_view store, const Json& doc, const VaultKey* key) {
  Json out = doc;
  TRY(project_in_place(store, out, key));
  return out;
}

// Makes sure a non-empty startup list also holds the command in "startup_command", and returns the
// document unchanged if it does or if there is nothing to compare. With "top" beside a list of
// "ls", the list becomes "ls", "top". The comparison uses opened text because scalar and entry are
// sealed under different coordinates.
Result<Json> preserve_startup_scalar(const Json& d, const VaultKey* key) {
  const Json* list = startup_commands(d);
  const Json* scalar = d.is_object() && d.contains("startup_command") ? &d["startup_command"] : nullptr;
  if (!list || !list->is_array() || list->empty() || !scalar || !scalar->is_string() ||
      scalar->get_ref<const std::string&>().empty())
    return d;
  auto id = TRY(id_of(d));
  const auto& s = scalar->get_ref<const std::string&>();
  auto sb = CommandBody::read(s, key, coord_of("hosts", id, member_path("startup_command")));
  if (!sb.plaintext) return fail(err(kCommandBodyUnavailable));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    if (!e.is_object() || !e.contains("command") || !e["command"].is_string()) return fail(err(kInvalidShape));
    auto eb = CommandBody::read(e["command"].get_ref<const std::string&>(), key, coord_of("hosts", id, entry_path(i)));
    if (!eb.plaintext) return fail(err(kCommandBodyUnavailable));
    if (*eb.plaintext == *sb.plaintext) return d;
  }
  Json command = *sb.plaintext;
  if (reserved(s)) {
    if (!key) return fail(err(kCommandBodyUnavailable));
    // Sealed for the index that push_back is about to give it: with two entries present, index 2.
    // A plain scalar is appended plain.
    command = TRY(key->seal(*sb.plaintext, coord_of("hosts", id, entry_path(list->size()))));
  }
  Json out = d;
  out["extra"]["startup_commands"].push_back(Json{{"id", uuid::v4()}, {"name", ""}, {"command", command}});
  return out;
}

// When `active` is false the document passes through with no checks. Otherwise plain commands are
// sealed in a copy, and values already sealed are opened as proof but kept as they are, so sealing
// twice gives the same document.
Result<Json> seal_document(std::string_view store, const Json& d, const VaultKey& key, bool active) {
  if (!active) return d;
  Json out = d;
  if (store == "hosts") {
    auto kept = TRY(preserve_startup_scalar(d, &key));
    // A difference means the scalar holds a command the list lacks, which would be lost when the
    // scalar is set to null below.
    if (kept != d) return fail(err(kScalarConflict));
  }
  const Json* list = startup_commands(d);
  if (list && list->is_array()) {
    std::set<std::string> ids;
    for (const auto& e : *list) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || e["id"].get_ref<const std::string&>().empty())
        return fail(err(kInvalidShape));
      // overlay_edit pairs stored and edited entries by id, so a repeated id would make the
      // pairing ambiguous.
      if (!ids.insert(e["id"].get<std::string>()).second) return fail(err(kDuplicateId));
    }
  }
  auto id = TRY(id_of(d));
  auto paths = TRY(command_paths(store, d));
  const std::size_t limit = key.is_legacy() ? kLegacyValueLimit : kV2ValueLimit;
  for (const auto& p : paths) {
    const Json* v = leaf(d, p);
    // Null and empty commands stay unsealed.
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    if (!v->is_string()) return fail(err(kInvalidShape));
    const auto& text = v->get_ref<const std::string&>();
    std::string sealed;
    if (!reserved(text)) {
      sealed = TRY(key.seal(text, coord_of(store, id, p)));
    } else {
      auto body = CommandBody::read(text, &key, coord_of(store, id, p));
      if (!body.plaintext) return fail(err(kCommandBodyUnavailable));
      sealed = text;
    }
    if (sealed.size() > limit) return fail(err(kCapacityExceeded));
    TRY(set_leaf(out, p, sealed));
  }
  if (store == "hosts" && list && list->is_array() && !list->empty()) out["startup_command"] = nullptr;
  // Sizes are taken after sealing, since the sealed form is what gets stored.
  if (out.is_object() && out.contains("extra") && out["extra"].dump().size() > kExtraLimit)
    return fail(err(kCapacityExceeded));
  if (out.dump().size() > kDocumentLimit) return fail(err(kCapacityExceeded));
  return out;
}

// Lays edit E over stored S, with P as the projection of S and O as the result. A command equal to
// what P shows gets its stored form back; a changed one stays as typed. If S opens to "df", an
// edit of "df" restores the sealed text, while "whoami" remains plain.
Result<Json> overlay_edit(std::string_view store, const Json& S, const Json& E, const VaultKey* key) {
  Json P = TRY(project(store, S, key));
  Json O = E;
  if (O.is_object()) O.erase("commandBodies");
  auto paths = TRY(command_paths(store, S));
  for (const auto& q : paths) {
    const Json* s = leaf(S, q);
    if (!s) continue;
    const Json* p = leaf(P, q);
    Path t = q;
    bool missing = false;
    // Entries may have moved in the edit, so the target index is looked up by id. A stored entry
    // without a string id pairs with the first edited entry that also has none.
    if (q.size() == 4 && q[2].kind == PathSegment::Kind::Index) {
      const Json& stored_entry = (*startup_commands(S))[q[2].index];
      const Json* sid = stored_entry.is_object() && stored_entry.contains("id") && stored_entry["id"].is_string()
                            ? &stored_entry["id"]
                            : nullptr;
      const Json* elist = startup_commands(E);
      std::optional<std::size_t> j;
      if (elist && elist->is_array()) {
        for (std::size_t k = 0; k < elist->size() && !j; ++k) {
          const Json& e = (*elist)[k];
          bool id_text = e.is_object() && e.contains("id") && e["id"].is_string();
          if (sid ? (id_text && e["id"] == *sid) : !id_text) j = k;
        }
      }
      if (!j)
        missing = true;
      else
        t[2] = PathSegment::at(*j);
    }
    const Json* e = missing ? nullptr : leaf(E, t);
    if (e) {
      // The placeholder stands for "not touched" even if the key can open the value now, as when
      // the edit began while the vault was locked.
      if (*e == Json(kUnavailable) && s->is_string() && reserved(s->get_ref<const std::string&>())) {
        TRY(set_leaf(O, t, *s));
        continue;
      }
      if (p && *e == *p) {
        TRY(set_leaf(O, t, *s));
        continue;
      }
    }
    // Reached when the command was changed or removed. Neither is allowed for a value that cannot
    // be read.
    if (s->is_string() && reserved(s->get_ref<const std::string&>()) && p && *p == Json(kUnavailable))
      return fail(err(kCommandBodyUnavailable));
  }
  if (S.is_object() && O.is_object()) {
    for (auto it = S.begin(); it != S.end(); ++it)
      if (!O.contains(it.key()) && !in(kClearable, it.key())) O[it.key()] = it.value();
    if (S.contains("extra") && S["extra"].is_object() && O.contains("extra") && O["extra"].is_object()) {
      for (auto it = S["extra"].begin(); it != S["extra"].end(); ++it) {
        // For hosts, an edit whose "extra" lacks the list has dropped it, so it is not restored.
        if (store == "hosts" && it.key() == "startup_commands") continue;
        if (!O["extra"].contains(it.key())) O["extra"][it.key()] = it.value();
      }
    }
  }
  const Json* stored_list = startup_commands(S);
  Json* out_list =
      O.is_object() && O.contains("extra") && O["extra"].is_object() && O["extra"].contains("startup_commands")
          ? &O["extra"]["startup_commands"]
          : nullptr;
  if (stored_list && stored_list->is_array() && out_list && out_list->is_array() && !out_list->empty()) {
    for (auto& x : *out_list) {
      if (!x.is_object() || !x.contains("id") || !x["id"].is_string()) return fail(err(kInvalidShape));
      for (const auto& se : *stored_list) {
        if (!se.is_object() || !se.contains("id") || se["id"] != x["id"]) continue;
        for (auto it = se.begin(); it != se.end(); ++it)
          if (!x.contains(it.key()) && !in(kEntryOwned, it.key())) x[it.key()] = it.value();
        break;
      }
    }
  }
  // Catches placeholders not matched to a stored value, such as one in a new entry, before they
  // could be kept as commands.
  auto out_paths = TRY(command_paths(store, O));
  for (const auto& q : out_paths) {
    const Json* v = leaf(O, q);
    if (v && *v == Json(kUnavailable)) return fail(err(kCommandBodyUnavailable));
  }
  return O;
}

// Copies from F to T the members this code does not know, so they outlive a rewrite. A known
// member missing from T stays missing, because its absence may be intended.
void preserve_foreign_fields(std::string_view store, const Json& F, Json& T) {
  if (F.is_object() && T.is_object()) {
    for (auto it = F.begin(); it != F.end(); ++it) {
      bool owned = store == "hosts" ? in(wire::kWireHostFields, it.key()) : in(kOtherOwned, it.key());
      if (owned || in(kServerMembers, it.key())) continue;
      if (!T.contains(it.key())) T[it.key()] = it.value();
    }
    for (auto m : kServerMembers) T.erase(std::string(m));
  }
  const Json* fs =
      F.is_object() && F.contains("ssh_config") && F["ssh_config"].is_object() ? &F["ssh_config"] : nullptr;
  if (fs && T.is_object() && T.contains("ssh_config") && T["ssh_config"].is_object()) {
    for (auto it = fs->begin(); it != fs->end(); ++it)
      if (!in(wire::kWireSshConfigFields, it.key()) && !T["ssh_config"].contains(it.key())) T["ssh_config"][it.key()] = it.value();
  }
  // "extra" counts as owned in the loop above, so a snippet's is handled here: taken whole if T
  // has none, otherwise filled in key by key.
  if (store == "snippets" && F.is_object() && F.contains("extra") && F["extra"].is_object() && T.is_object()) {
    if (!T.contains("extra")) {
      T["extra"] = F["extra"];
    } else if (T["extra"].is_object()) {
      for (auto it = F["extra"].begin(); it != F["extra"].end(); ++it)
        if (!T["extra"].contains(it.key())) T["extra"][it.key()] = it.value();
    }
  }
}

}  // namespace kt::command_coverage
