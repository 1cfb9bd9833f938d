/*
 * Writes and reads the vault metadata record and places it under the vault_meta key of a settings
 * text. The ordered object is built first and the other forms are derived from it, so the choice
 * of keys is made in one place. Injection and extraction share the blank test and the lenient
 * parse but fail differently: injecting reports an error instead of replacing settings it cannot
 * read, while extracting turns every failure into an empty result.
 */
#include "app/models/sync/vault_meta.hpp"

#include <array>

#include "kt/json.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;

// The order also gives array positions their meaning: ["a","v"] is vault_id "a" and verifier "v".
// Reordering the names would change how arrays are read.
constexpr std::array<std::string_view, 6> kMetaFields = {"vault_id", "verifier", "verifier_v", "format", "kdf",
                                                          "wrapped_dek"};
constexpr std::array<std::string_view, 6> kKdfFields = {"alg", "v", "m_kib", "t", "p", "salt"};

// Reads a field that may be missing (default) but never null.
template <typename T>
Result<T> required_or(const json::Record& r, std::string_view key, std::optional<T> dflt) {
  // Only a missing key falls back to the default. A key that is present goes to the decoder
  // whatever it holds, so "verifier_v":null is an error and not 1.
  const Json* v = r.find(key);
  if (!v) {
    if (dflt) return *dflt;
    return fail(json::Record::missing_field(key));
  }
  return json::decode<T>(*v);
}

// These are the code points with the Unicode White_Space property. The zero-width space U+200B
// lies just past the 0x2000 range and is not one of them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// Decodes UTF-8 by hand and stops at the first character that is not white space. Empty text is
// blank because the loop never runs. For the bytes c2 a0, the lead byte gives c = 2 and n = 2, and
// the next step makes (2 << 6) | 0x20 = 0xa0, a no-break space. A bad lead or continuation byte
// counts as content, which leaves the verdict to the JSON parser.
bool is_blank_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b & 0xe0) == 0xc0) { c = b & 0x1f; n = 2; }
    else if ((b & 0xf0) == 0xe0) { c = b & 0x0f; n = 3; }
    else if ((b & 0xf8) == 0xf0) { c = b & 0x07; n = 4; }
    else return false;
    // Tested before the continuation bytes are read, so a character cut off at the end of the text
    // is not read past it.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3f);
    }
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

nlohmann::ordered_json to_ordered_json(const KdfParams& k) {
  nlohmann::ordered_json o;
  o["alg"] = k.alg;
  o["v"] = k.v;
  o["m_kib"] = k.m_kib;
  o["t"] = k.t;
  o["p"] = k.p;
  o["salt"] = k.salt;
  return o;
}

nlohmann::ordered_json to_ordered_json(const VaultMeta& m) {
  nlohmann::ordered_json o;
  o["vault_id"] = m.vault_id;
  o["verifier"] = m.verifier;
  o["verifier_v"] = m.verifier_v;
  // The reader fills in 1 for a missing format, so leaving it out loses nothing for format 1,
  // while a record with format 0 comes back with format 1.
  if (!m.is_v1()) o["format"] = m.format;
  if (m.kdf) o["kdf"] = to_ordered_json(*m.kdf);
  if (m.wrapped_dek) o["wrapped_dek"] = *m.wrapped_dek;
  return o;
}

std::string to_json_text(const VaultMeta& m) { return to_ordered_json(m).dump(); }

// The ordered and the sorted tree are different types; going through the text carries the contents
// over with the same keys left out.
nlohmann::json to_json_value(const VaultMeta& m) { return Json::parse(to_json_text(m)); }

nlohmann::json kdf_to_value(const std::optional<KdfParams>& k) {
  if (!k) return nullptr;
  return Json::parse(to_ordered_json(*k).dump());
}

Result<KdfParams> read_kdf_params(const Json& v) {
  // All six fields are required, so an array must have exactly six elements.
  if (v.is_array() && v.size() != kKdfFields.size())
    return failf("invalid length {}, expected struct KdfParams with 6 elements", v.size());
  auto r = TRY(json::Record::open(v, "KdfParams", std::span<const std::string_view>(kKdfFields), {.positional = true}));
  KdfParams k;
  k.alg = TRY(r.get<std::string>("alg"));
  k.v = TRY(r.get<std::uint32_t>("v"));
  k.m_kib = TRY(r.get<std::uint32_t>("m_kib"));
  k.t = TRY(r.get<std::uint32_t>("t"));
  k.p = TRY(r.get<std::uint32_t>("p"));
  k.salt = TRY(r.get<std::string>("salt"));
  return k;
}

Result<VaultMeta> read_vault_meta(const Json& v) {
  // Only the first two fields have no default, so two elements are enough here.
  if (v.is_array() && v.size() < 2)
    return failf("invalid length {}, expected struct VaultMeta with 6 elements", v.size());
  auto r = TRY(json::Record::open(v, "VaultMeta", std::span<const std::string_view>(kMetaFields), {.positional = true}));
  VaultMeta m;
  m.vault_id = TRY(required_or<std::string>(r, "vault_id", std::nullopt));
  m.verifier = TRY(required_or<std::string>(r, "verifier", std::nullopt));
  m.verifier_v = TRY(required_or<std::uint32_t>(r, "verifier_v", 1u));
  m.format = TRY(required_or<std::uint32_t>(r, "format", 1u));
  // Null and a missing key both leave the optional empty, but a malformed kdf fails the whole
  // record.
  if (const Json* k = r.find("kdf"); k && !k->is_null()) m.kdf = TRY(read_kdf_params(*k));
  if (const Json* w = r.find("wrapped_dek"); w && !w->is_null()) m.wrapped_dek = TRY(json::decode<std::string>(*w));
  return m;
}

Result<std::string> inject_vault_meta(std::string_view settings, const VaultMeta& meta) {
  Json doc = Json::object();
  if (!is_blank_text(settings)) {
    auto parsed = json::parse(settings, {.refuse_duplicates = false});
    if (!parsed) return failf("cloud_settings is not valid JSON: {}", parsed.error().message);
    if (!parsed->is_object()) return fail("cloud_settings root is not an object");
    doc = std::move(*parsed);
  }
  // Assigning replaces the former value instead of merging, so a kdf from an earlier record cannot
  // linger beside the new fields.
  doc["vault_meta"] = to_json_value(meta);
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::optional<VaultMeta> extract_vault_meta(std::string_view settings) {
  if (is_blank_text(settings)) return std::nullopt;
  auto parsed = json::parse(settings, {.refuse_duplicates = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("vault_meta");
  if (it == parsed->end()) return std::nullopt;
  auto m = read_vault_meta(*it);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace kt
