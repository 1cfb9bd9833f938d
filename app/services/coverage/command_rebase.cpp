/*
 * Merges three versions of a command document, or copies one under a new id. rebase_document opens
 * each version with plain_view, merges them through rebase_with_choice and merge_members, which
 * call each other down the tree, then lays the result over theirs and seals it. fork_document
 * works on the stored JSON instead, moving each sealed value to the new coordinate. An empty
 * OptJson means an absent document or member, and as a result it means deletion.
 */
#include "app/services/coverage/command_rebase.hpp"

#include <array>
#include <set>

#include "app/services/coverage/command_coverage.hpp"

namespace kt::command_coverage {
namespace {

constexpr std::array<std::string_view, 7> kServerMembers{"tolven_id", "base_updated_at", "_rid", "_self",
                                                         "_etag",     "_attachments",    "_ts"};

Error err(std::string_view code) { return Error(std::string(code)); }

void strip_server_members(Json& v) {
  if (!v.is_object()) return;
  for (auto m : kServerMembers) v.erase(std::string(m));
}

bool has_startup_list(const Json& d) {
  const Json* list = leaf(d, {PathSegment::member("extra"), PathSegment::member("startup_commands")});
  return list && list->is_array() && !list->empty();
}

// One unreadable command stops the merge, because placeholders would compare equal whatever they
// hide. A scalar already covered by the list becomes null, so versions with and without that copy
// do not look different.
Result<OptJson> plain_view(std::string_view store, const OptJson& d, const VaultKey& key) {
  if (!d) return OptJson();
  Json v = TRY(project(store, *d, &key));
  for (const auto& [path, body] : v["commandBodies"].items())
    if (!body.contains("plaintext") || body["plaintext"].is_null())
      return std::unexpected(err(kCommandBodyUnavailable));
  v.erase("commandBodies");
  strip_server_members(v);
  if (store == "hosts" && has_startup_list(v)) {
    auto kept = TRY(preserve_startup_scalar(v, &key));
    if (kept != v) return std::unexpected(err(kScalarConflict));
    v["startup_command"] = nullptr;
  }
  return OptJson(std::move(v));
}

// The chosen side may itself be absent, which makes the outcome a deletion.
Result<OptJson> conflict(const OptJson& mine, const OptJson& theirs, std::optional<bool> keep_mine) {
  if (!keep_mine) return std::unexpected(err(kRecoveryRequired));
  return *keep_mine ? mine : theirs;
}

OptJson member(const Json& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  return *it;
}

// Starts from theirs, so members only they have survive. From {x:1,y:1}, mine {x:2,y:1} and theirs
// {x:1,y:3} give {x:2,y:3}. A name in both lists is merged twice from the same inputs, with the
// same result.
Result<Json> merge_members(const Json& a, const Json& b, const Json& c, std::optional<bool> keep_mine) {
  Json r = c;
  std::vector<std::string> names;
  for (const auto& [k, v] : a.items()) names.push_back(k);
  for (const auto& [k, v] : b.items()) names.push_back(k);
  for (const auto& n : names) {
    // Mine wins here without a conflict; otherwise two ordinary saves would collide on the time
    // stamp alone.
    if (n == "updated_at" && member(a, n) != member(b, n)) {
      if (auto bu = member(b, n))
        r[n] = *bu;
      else
        r.erase(n);
      continue;
    }
    auto v = TRY(rebase_with_choice(member(a, n), member(b, n), member(c, n), keep_mine));
    if (v)
      r[n] = std::move(*v);
    else
      r.erase(n);
  }
  return r;
}

// Moves every sealed value below `v` from the old coordinate to the new one.
Status walk(Json& v, Coord& from, Coord& to, const VaultKey& key) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (reserved(s)) {
      auto opened = TRY(key.open(s, from));
      if (reserved(opened)) return std::unexpected(err(kCommandBodyUnavailable));
      v = TRY(key.seal(opened, to));
      return ok();
    }
    // Handles JSON kept inside a string: it is parsed, walked with a null segment marking the step
    // inside, and dumped back. Text with a marker that does not parse stops the copy.
    if (s.find("vault:AES256:") != std::string::npos || s.find("vault:v2:") != std::string::npos) {
      auto inner = json::parse(s);
      if (!inner) return std::unexpected(err(kCommandBodyUnavailable));
      from.path.push_back(PathSegment::null());
      to.path.push_back(PathSegment::null());
      auto r = walk(*inner, from, to, key);
      // Both paths are restored before the result is checked, so they stay in step on failure too.
      from.path.pop_back();
      to.path.pop_back();
      TRY(r);
      v = inner->dump();
    }
    return ok();
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      from.path.push_back(PathSegment::at(i));
      to.path.push_back(PathSegment::at(i));
      auto r = walk(v[i], from, to, key);
      from.path.pop_back();
      to.path.pop_back();
      TRY(r);
    }
    return ok();
  }
  if (v.is_object()) {
    for (auto& [k, child] : v.items()) {
      from.path.push_back(PathSegment::member(k));
      to.path.push_back(PathSegment::member(k));
      auto r = walk(child, from, to, key);
      from.path.pop_back();
      to.path.pop_back();
      TRY(r);
    }
  }
  return ok();
}

}  // namespace

// A side that equals the base yields to the other: 1, 2, 1 gives 2, and 1, 1, 3 gives 3. Equal
// changes agree, and 1, 2, 3 is a conflict. Only objects are merged deeper; arrays are compared
// whole.
Result<OptJson> rebase_with_choice(const OptJson& a, const OptJson& b, const OptJson& c,
                                   std::optional<bool> keep_mine) {
  if (b) {
    if (a && *b == *a) return c;
    if (a) {
      if (!c) return conflict(b, c, keep_mine);
      if (*c == *a || *b == *c) return b;
      if (a->is_object() && b->is_object() && c->is_object()) return OptJson(TRY(merge_members(*a, *b, *c, keep_mine)));
      return conflict(b, c, keep_mine);
    }
    if (!c || *b == *c) return b;
    return conflict(b, c, keep_mine);
  }
  if (!a) return c;
  if (!c || *c == *a) return OptJson();
  return conflict(b, c, keep_mine);
}

Result<OptJson> rebase_document(std::string_view store, const OptJson& base, const OptJson& mine, const OptJson& theirs,
                                const VaultKey& key, std::optional<bool> keep_mine) {
  // Without a base nothing shows who changed what, so a choice is required even if both sides are
  // equal.
  if (!base) {
    if (!keep_mine) return std::unexpected(err(kRecoveryRequired));
    if (*keep_mine && !mine) return OptJson();
  }
  auto a = TRY(plain_view(store, base, key));
  auto b = TRY(plain_view(store, mine, key));
  // Must precede the merge, where an unknown field missing from mine would count as deleted.
  if (a && b) preserve_foreign_fields(store, *a, *b);
  auto c = TRY(plain_view(store, theirs, key));
  auto m = TRY(rebase_with_choice(a, b, c, keep_mine));
  if (!m) return OptJson();
  Json e = *m;
  if (theirs) {
    // Commands equal to theirs get their stored sealed text back; the rest stay plain until
    // seal_document.
    e = TRY(overlay_edit(store, *theirs, *m, &key));
    preserve_foreign_fields(store, *theirs, e);
  }
  strip_server_members(e);
  return OptJson(TRY(seal_document(store, e, key, true)));
}

Result<Json> fork_document(std::string_view store, const Json& doc, const std::string& fork_id, const VaultKey& key) {
  if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) return std::unexpected(err(kInvalidShape));
  Json out = doc;
  Coord from{std::string(store), doc["id"].get<std::string>(), {}};
  Coord to{std::string(store), fork_id, {}};
  TRY(walk(out, from, to, key));
  // The new id has to be in place before sealing, which opens the moved values under it.
  out["id"] = fork_id;
  return seal_document(store, out, key, true);
}

}  // namespace kt::command_coverage
