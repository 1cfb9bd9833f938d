// VaultMeta and KdfParams: the public description of one vault key generation as it travels
// in the cloud settings document (under "vault_meta"), in vault command arguments and results,
// and in the rotation marker file. Plain records with their one JSON form, plus the two
// helpers that put the record into and take it out of a settings text. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"

namespace kt {

struct KdfParams {
  std::string alg;
  std::uint32_t v = 0;
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;  // standard base64 of the 16 salt bytes
  bool operator==(const KdfParams&) const = default;
};

struct VaultMeta {
  std::string vault_id;
  std::string verifier;          // legacy verifier body; empty for a generation
  std::uint32_t verifier_v = 1;  // 1 legacy, 2 generation
  std::uint32_t format = 1;      // 0 or 1 legacy, 2 generation
  std::optional<KdfParams> kdf;
  std::optional<std::string> wrapped_dek;  // base64 of the 60-byte wrapped data key

  bool is_v1() const { return format < 2; }
  bool is_v2() const { return format >= 2 || verifier_v >= 2; }
  bool operator==(const VaultMeta&) const = default;
};

// Written directly: keys in declaration order, `format` only when >= 2, absent options left out.
nlohmann::ordered_json to_ordered_json(const KdfParams& k);
nlohmann::ordered_json to_ordered_json(const VaultMeta& m);
std::string to_json_text(const VaultMeta& m);
// As a value inside a larger document (keys end up sorted when that document is written).
nlohmann::json to_json_value(const VaultMeta& m);
// The optional parameters as a JSON value: null when absent.
nlohmann::json kdf_to_value(const std::optional<KdfParams>& k);

// Object or positional form; unknown keys ignored; numbers must be integers in u32 range.
Result<KdfParams> read_kdf_params(const nlohmann::json& v);
Result<VaultMeta> read_vault_meta(const nlohmann::json& v);

// Writes `meta` under "vault_meta" of the settings text (empty or blank text: a new object).
// Errors: "cloud_settings is not valid JSON: {}", "cloud_settings root is not an object".
Result<std::string> inject_vault_meta(std::string_view settings, const VaultMeta& meta);
// The record under "vault_meta", or nothing for any fault.
std::optional<VaultMeta> extract_vault_meta(std::string_view settings);

// True when the text is empty or only Unicode White_Space characters.
bool is_blank_text(std::string_view text);

}  // namespace kt
