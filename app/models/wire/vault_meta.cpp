/*
 * Converts vault records to and from JSON and places them inside the settings document text.
 * Writing goes through the ordered form, which inject_vault_meta turns into a plain value and sets
 * in the parsed document; extract_vault_meta parses the text again and hands the value to the
 * decoders at the end. No state is kept between calls.
 */
#include "app/models/wire/vault_meta.hpp"

#include "kt/utf8.hpp"

namespace kt::wire {
namespace {

// Keep the order: a record may also come as an array with its values in this order, as in
// `["v","",2,2,null,"w"]`, where "w" is the wrapped_dek.
constexpr std::string_view kKdfFields[] = {"alg", "v", "m_kib", "t", "p", "salt"};
constexpr std::string_view kMetaFields[] = {"vault_id", "verifier", "verifier_v", "format", "kdf", "wrapped_dek"};

}  // namespace

OrderedJson to_ordered_json(const KdfParams& k) {
  OrderedJson o = OrderedJson::object();
  o["alg"] = k.alg;
  o["v"] = k.v;
  o["m_kib"] = k.m_kib;
  o["t"] = k.t;
  o["p"] = k.p;
  o["salt"] = k.salt;
  return o;
}

OrderedJson to_ordered_json(const VaultMeta& m) {
  OrderedJson o = OrderedJson::object();
  o["vault_id"] = m.vault_id;
  o["verifier"] = m.verifier;
  o["verifier_v"] = m.verifier_v;
  // Formats 0 and 1 both leave the key out, so a 0 reads back as the default 1.
  if (!m.is_v1()) o["format"] = m.format;
  if (m.kdf) o["kdf"] = to_ordered_json(*m.kdf);
  write_optional(o, "wrapped_dek", m.wrapped_dek);
  return o;
}

// Going through plain Json sorts the keys by name, unlike the ordered form it starts from.
Json kdf_to_json(const std::optional<KdfParams>& k) { return k ? Json(to_ordered_json(*k)) : Json(nullptr); }

Result<std::string> inject_vault_meta(std::string_view settings, const VaultMeta& meta) {
  Json doc = Json::object();
  if (!utf8::is_blank(settings)) {
    // A plain value: a key the document repeats keeps its last value.
    auto parsed = parse_text(settings);
    if (!parsed) return fail(std::string(kSettingsNotJsonPrefix) + parsed.error().message);
    // Stopping here keeps a `null`, list or scalar from being silently replaced by a new object.
    if (!parsed->value.is_object()) return fail(std::string(kSettingsRootNotObject));
    doc = std::move(parsed->value);
  }
  // Assigns the whole record, so optional keys of the old one, such as wrapped_dek, do not linger.
  doc[std::string(kVaultMetaKey)] = to_json(meta);
  return dump(doc);
}

std::optional<VaultMeta> extract_vault_meta(std::string_view settings) {
  if (utf8::is_blank(settings)) return std::nullopt;
  auto parsed = parse_text(settings);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  auto it = parsed->value.find(kVaultMetaKey);
  if (it == parsed->value.end()) return std::nullopt;
  // Repeated keys inside the record were already reduced to their last value by the parse, so the
  // decoder cannot refuse them here.
  auto meta = kt::json::decode<VaultMeta>(*it);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace kt::wire

using kt::json::Record;

kt::Result<kt::wire::KdfParams> kt::json::Decoder<kt::wire::KdfParams>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "KdfParams", kt::wire::kKdfFields, kt::wire::kRecordForm));
  kt::wire::KdfParams k;
  k.alg = TRY(r.get<std::string>("alg"));
  k.v = TRY(r.get<std::uint32_t>("v"));
  k.m_kib = TRY(r.get<std::uint32_t>("m_kib"));
  k.t = TRY(r.get<std::uint32_t>("t"));
  k.p = TRY(r.get<std::uint32_t>("p"));
  k.salt = TRY(r.get<std::string>("salt"));
  return k;
}

kt::Result<kt::wire::VaultMeta> kt::json::Decoder<kt::wire::VaultMeta>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "VaultMeta", kt::wire::kMetaFields, kt::wire::kRecordForm));
  kt::wire::VaultMeta m;
  m.vault_id = TRY(r.get<std::string>("vault_id"));
  m.verifier = TRY(r.get<std::string>("verifier"));
  // The default applies only to a missing key; an explicit null is refused.
  m.verifier_v = TRY(r.get_or<std::uint32_t>("verifier_v", 1));
  m.format = TRY(r.get_or<std::uint32_t>("format", 1));
  m.kdf = TRY(r.get_or<std::optional<kt::wire::KdfParams>>("kdf", std::nullopt));
  m.wrapped_dek = TRY(r.get_or<std::optional<std::string>>("wrapped_dek", std::nullopt));
  return m;
}
