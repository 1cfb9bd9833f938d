// VaultMeta: the public record of one vault key generation (which vault, how a password is
// checked or turned into the key, and the sealed data key), with its password-key derivation
// parameters (KdfParams). It lives under `vault_meta` in the cloud settings document; the
// same JSON form is used in the pull payload, vault commands and the rotation marker file.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

struct KdfParams {
  std::string alg;
  std::uint32_t v = 0;
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;

  bool operator==(const KdfParams&) const = default;
};

struct VaultMeta {
  std::string vault_id;
  std::string verifier;
  std::uint32_t verifier_v = 1;
  std::uint32_t format = 1;
  std::optional<KdfParams> kdf;
  std::optional<std::string> wrapped_dek;

  // Legacy format: no `format` key is written for it.
  bool is_v1() const { return format < 2; }
  // The current key hierarchy, by either marker.
  bool is_v2() const { return format >= 2 || verifier_v >= 2; }

  bool operator==(const VaultMeta&) const = default;
};

// The key of the record in the cloud settings document.
inline constexpr std::string_view kVaultMetaKey = "vault_meta";

inline constexpr std::string_view kSettingsNotJsonPrefix = "cloud_settings is not valid JSON: ";
inline constexpr std::string_view kSettingsRootNotObject = "cloud_settings root is not an object";

OrderedJson to_ordered_json(const KdfParams& k);
OrderedJson to_ordered_json(const VaultMeta& m);
inline Json to_json(const VaultMeta& m) { return Json(to_ordered_json(m)); }
// Absent parameters give `null`.
Json kdf_to_json(const std::optional<KdfParams>& k);

// Sets `meta` under `vault_meta` of the settings document text, replacing any old value and
// keeping every other key; returns the compact document (keys in byte order). Blank text
// counts as an empty object. Fails with "cloud_settings is not valid JSON: {}" or
// "cloud_settings root is not an object".
Result<std::string> inject_vault_meta(std::string_view settings, const VaultMeta& meta);

// The record under `vault_meta` of the settings document text, or nothing when the text is
// blank, not JSON, not an object, has no such key, or the value does not read as a VaultMeta.
std::optional<VaultMeta> extract_vault_meta(std::string_view settings);

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::KdfParams> {
  static kt::Result<kt::wire::KdfParams> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::VaultMeta> {
  static kt::Result<kt::wire::VaultMeta> decode(const Json& v);
};
