/*
 * Writes the local vault configuration as ordered JSON, reads it back from an object or an array,
 * and derives the shareable metadata from it. The writer emits every key and uses null for an
 * absent option, and the reader takes null in those options as absent, so the two fit together.
 */
#include "app/models/vault_config.hpp"

#include <array>

#include "kt/json.hpp"

namespace kt {
namespace {
// Array positions follow this order, so ["v",1,2] sets verifier, timeout_minutes and created_at.
// It is not the order of VaultMeta, which begins with vault_id.
constexpr std::array<std::string_view, 7> kFields = {"verifier", "timeout_minutes", "created_at", "vault_id", "format",
                                                     "kdf",      "wrapped_dek"};
}

std::optional<VaultMeta> VaultConfig::meta() const {
  if (!vault_id) return std::nullopt;
  // Formats 0 and 1 both come out as format 1, and a kdf or wrapped_dek that happens to be set is
  // not passed on.
  if (format <= 1) return VaultMeta{*vault_id, verifier, 1, 1, std::nullopt, std::nullopt};
  // The stored verifier is not passed on here; the metadata carries an empty one.
  return VaultMeta{*vault_id, "", 2, 2, kdf, wrapped_dek};
}

nlohmann::ordered_json to_ordered_json(const VaultConfig& c) {
  nlohmann::ordered_json o;
  o["verifier"] = c.verifier;
  o["timeout_minutes"] = c.timeout_minutes;
  o["created_at"] = c.created_at;
  // Both branches are wrapped because the conditional operator needs one common type.
  o["vault_id"] = c.vault_id ? nlohmann::ordered_json(*c.vault_id) : nlohmann::ordered_json(nullptr);
  o["format"] = c.format;
  o["kdf"] = c.kdf ? to_ordered_json(*c.kdf) : nlohmann::ordered_json(nullptr);
  o["wrapped_dek"] = c.wrapped_dek ? nlohmann::ordered_json(*c.wrapped_dek) : nlohmann::ordered_json(nullptr);
  return o;
}

std::string to_json_text(const VaultConfig& c) { return to_ordered_json(c).dump(); }

Result<VaultConfig> read_vault_config(const nlohmann::json& v) {
  // The three required fields stand first in the table, so a shorter array cannot be complete.
  if (v.is_array() && v.size() < 3)
    return failf("invalid length {}, expected struct VaultConfig with 7 elements", v.size());
  if (v.is_array() && v.size() > kFields.size()) return fail("trailing characters");
  auto r = TRY(json::Record::open(v, "VaultConfig", std::span<const std::string_view>(kFields), {.positional = true}));
  // Used for the three optional fields only. format is looked up directly, so a null there reaches
  // the number decoder instead of leaving the default 0.
  auto opt = [&](std::string_view key) -> const nlohmann::json* {
    const nlohmann::json* f = r.find(key);
    return f && !f->is_null() ? f : nullptr;
  };
  VaultConfig c;
  // Type errors of present keys come before missing required ones.
  auto req = [&](std::string_view key) -> Result<const nlohmann::json*> {
    const nlohmann::json* f = r.find(key);
    if (!f) return fail(json::Record::missing_field(key));
    return f;
  };
  // A missing key is passed over for now, so {"verifier":5} reports the wrong type and not the
  // missing timeout_minutes.
  if (auto* f = r.find("verifier")) c.verifier = TRY(json::decode<std::string>(*f));
  if (auto* f = r.find("timeout_minutes")) c.timeout_minutes = TRY(json::decode<std::uint32_t>(*f));
  if (auto* f = r.find("created_at")) c.created_at = TRY(json::decode<std::int64_t>(*f));
  if (auto* f = opt("vault_id")) c.vault_id = TRY(json::decode<std::string>(*f));
  if (auto* f = r.find("format")) c.format = TRY(json::decode<std::uint32_t>(*f));
  if (auto* f = opt("kdf")) c.kdf = TRY(read_kdf_params(*f));
  if (auto* f = opt("wrapped_dek")) c.wrapped_dek = TRY(json::decode<std::string>(*f));
  TRY(req("verifier"));
  TRY(req("timeout_minutes"));
  TRY(req("created_at"));
  return c;
}

Result<VaultConfig> read_vault_config_text(std::string_view text) {
  // Repeated keys have to be caught while parsing, since the finished object holds each key once.
  auto v = TRY(json::parse(text));
  return read_vault_config(v);
}

}  // namespace kt
