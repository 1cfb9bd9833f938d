/*
 * Moves the sealed values inside stored local text from an old vault key to a new one. A text that
 * is one sealed value goes straight to leaf, a text with no envelope prefix is returned as it is,
 * and the rest is parsed as JSON and passed to walk, which sends each sealed string to leaf. The
 * coordinate starts from local_coord and follows the descent, because a value is opened and sealed
 * with its exact place. The first failure ends the call without a text, so a caller never gets a
 * half-converted document.
 */
#include "app/services/database/local_rewrap.hpp"

#include <array>

#include "app/models/registry_records.hpp"
#include "kt/json.hpp"

namespace kt {

namespace {

using json::Json;

// Both limits count the bytes of the sealed value, not of its plaintext.
constexpr std::size_t kV2Limit = 24576;
constexpr std::size_t kLegacyLimit = 8192;

// Matches a prefix anywhere, so ordinary text that merely mentions one counts too, and must then
// parse as JSON or the rewrap fails.
bool contains_envelope(std::string_view t) {
  return t.find(kVaultV2Prefix) != std::string_view::npos || t.find(kVaultLegacyPrefix) != std::string_view::npos;
}

// Trying the new key first lets a rotation be repeated: a value already moved stays byte for byte.
// A value that neither key opens fails in transform_leaf.
Result<std::string> leaf(std::string_view value, const Coord& c, const VaultKey& old_key, const VaultKey& new_key) {
  if (new_key.open(value, c)) return std::string(value);
  return transform_leaf(value, c, old_key, new_key);
}

// Rewrites v in place and may leave it partly converted on failure. The path in c is the same on
// return as on entry, since each pop comes before TRY can leave.
Status walk(Json& v, Coord& c, const VaultKey& old_key, const VaultKey& new_key) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (is_vault_encrypted(s)) {
      v = TRY(leaf(s, c, old_key, new_key));
    } else if (contains_envelope(s)) {
      auto nested = json::parse(s);
      if (!nested) return fail(std::string(kUntransformableText));
      // The null segment marks the step into JSON held as text: a sealed member k inside the
      // string member a has the path a, null, k.
      c.path.push_back(PathSegment::null());
      auto r = walk(*nested, c, old_key, new_key);
      c.path.pop_back();
      TRY(r);
      v = to_text(*nested);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      c.path.push_back(PathSegment::at(i));
      auto r = walk(v[i], c, old_key, new_key);
      c.path.pop_back();
      TRY(r);
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      c.path.push_back(PathSegment::member(it.key()));
      auto r = walk(it.value(), c, old_key, new_key);
      c.path.pop_back();
      TRY(r);
    }
  }
  return ok();
}

// An empty path entry is unused, and store can differ from the table, as notes does for
// command_notes.
struct ColumnCoord {
  std::string_view table, column, store;
  std::array<std::string_view, 2> path;
};

constexpr std::array<ColumnCoord, 12> kColumns{{
    {"hosts", "extra", "hosts", {"extra", ""}},
    {"hosts", "ssh_password", "hosts", {"ssh_config", "password"}},
    {"hosts", "ssh_passphrase", "hosts", {"ssh_config", "passphrase"}},
    {"hosts", "ssh_private_key", "hosts", {"ssh_config", "private_key"}},
    {"hosts", "startup_command", "hosts", {"startup_command", ""}},
    {"identities", "extra", "identities", {"extra", ""}},
    {"identities", "password", "identities", {"password", ""}},
    {"identities", "passphrase", "identities", {"passphrase", ""}},
    {"identities", "private_key", "identities", {"private_key", ""}},
    {"snippets", "extra", "snippets", {"extra", ""}},
    {"snippets", "command", "snippets", {"command", ""}},
    {"command_notes", "text", "notes", {"text", ""}},
}};

}  // namespace

Coord local_coord(std::string_view table, std::string_view column, std::string_view entity_id) {
  for (const auto& c : kColumns) {
    if (c.table != table || c.column != column) continue;
    Coord out{std::string(c.store), std::string(entity_id), {}};
    for (auto k : c.path)
      if (!k.empty()) out.path.push_back(PathSegment::member(std::string(k)));
    return out;
  }
  // An unlisted column gets a coordinate of its own: table t, column c and id 7 give the entity
  // "t.c:7" under "local", with no path.
  return Coord{"local", fmt::format("{}.{}:{}", table, column, entity_id), {}};
}

Result<std::string> transform_leaf(std::string_view value, const Coord& c, const VaultKey& old_key,
                                   const VaultKey& new_key) {
  if (!is_vault_encrypted(value)) return fail("Opaque vault-containing text");
  auto plain = TRY(old_key.open(value, c));
  auto sealed = new_key.seal(plain, c);
  // Wiped before the seal result is checked, so the plaintext is cleared on the error return too.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->size() > (new_key.is_legacy() ? kLegacyLimit : kV2Limit))
    return fail("Rotated field exceeds server limit");
  return std::move(*sealed);
}

Result<std::string> rewrap_local_text(std::string_view text, const Coord& coord, const VaultKey& old_key,
                                      const VaultKey& new_key) {
  if (is_vault_encrypted(text)) return leaf(text, coord, old_key, new_key);
  if (!contains_envelope(text)) return std::string(text);
  auto doc = json::parse(text);
  if (!doc) return fail(std::string(kUntransformableText));
  // A copy, because walk pushes and pops segments on the coordinate it is given.
  Coord c = coord;
  TRY(walk(*doc, c, old_key, new_key));
  return to_text(*doc);
}

}  // namespace kt
