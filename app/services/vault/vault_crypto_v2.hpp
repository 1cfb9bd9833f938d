// The vault's cryptographic core: the password key (Argon2id), the random data key of a
// generation and its password wrapping, the per-value field key and the database key (both
// HKDF-SHA256 of the data key), and sealed values "vault:v2:" bound to a coordinate.
// Everything here is a pure function of its arguments (plus the secure random source): no
// files, no locks, no logging. Any thread may call it; the Argon2id steps take 64 MiB and
// more, so callers run them on an executor worker, never on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/sync/vault_meta.hpp"
#include "app/services/vault/vault_secret.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kVaultV2Prefix = "vault:v2:";
inline constexpr std::string_view kVaultLegacyPrefix = "vault:AES256:";

// True when the text begins with one of the two sealed-value prefixes (case-sensitive;
// nothing is decoded).
bool is_vault_encrypted(std::string_view text);

// One step of a value's member path inside its record.
struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Null };
  Kind kind = Kind::Null;
  std::string key;          // Kind::Key
  std::uint64_t index = 0;  // Kind::Index

  static PathSegment member(std::string name) { return {Kind::Key, std::move(name), 0}; }
  static PathSegment at(std::uint64_t i) { return {Kind::Index, {}, i}; }
  static PathSegment null() { return {}; }
  bool operator==(const PathSegment&) const = default;
};

// A string, a non-negative integer or null.
nlohmann::json to_json(const PathSegment& s);
Result<PathSegment> read_path_segment(const nlohmann::json& v);

// Where a sealed value lives: store, record id and member path. The sealing key's vault id
// is bound beside it.
struct Coord {
  std::string store;
  std::string entity_id;
  std::vector<PathSegment> path;

  // Key segments only (the coordinates callers build by hand).
  static Coord make(std::string store, std::string entity_id, std::initializer_list<std::string_view> keys = {});
  static Coord make(std::string store, std::string entity_id, const std::vector<std::string>& keys);
  bool operator==(const Coord&) const = default;
};

// The unlocked key of one vault: a legacy 32-byte key, or a generation's vault id and 32-byte
// data key. Its bytes (and the vault id) are wiped when it is released; copies are deep.
class VaultKey {
 public:
  enum class Form : std::uint8_t { Legacy = 1, V2 = 2 };

  static VaultKey legacy(SecretBytes key);
  static VaultKey v2(std::string vault_id, SecretBytes dek);

  VaultKey(const VaultKey&) = default;
  VaultKey& operator=(const VaultKey& other);
  VaultKey(VaultKey&& other) noexcept;
  VaultKey& operator=(VaultKey&& other) noexcept;
  ~VaultKey();

  Form form() const { return form_; }
  bool is_legacy() const { return form_ == Form::Legacy; }
  std::uint32_t format() const { return static_cast<std::uint32_t>(form_); }
  // Empty for a legacy key.
  const std::string& vault_id() const { return vault_id_; }
  // The legacy key bytes or the data key.
  const SecretBytes& material() const { return material_; }

  Result<std::string> seal(std::string_view plaintext, const Coord& coord) const;
  Result<std::string> open(std::string_view value, const Coord& coord) const;

  // The 32-byte raw key of the local database (and of the rotation marker file).
  SecretBytes db_key() const;
  SecretBytes local_seal_key() const { return db_key(); }

  friend bool operator==(const VaultKey& a, const VaultKey& b);

 private:
  VaultKey(Form form, std::string vault_id, SecretBytes material);
  void wipe_id();

  Form form_ = Form::Legacy;
  std::string vault_id_;
  SecretBytes material_;
  // A generation's field key, derived once: two HMACs a value were a seventh of opening 16 KiB.
  SecretBytes field_key_;
};

// KeyRepr: {"format":1|2,"material":[32 bytes],"vault_id":null|"..."} with no white space;
// reading also takes a bare array of 32 bytes (a legacy key). The text is key material: it
// comes back in a SecretBytes, and whoever writes it to a file seals it first.
SecretBytes key_repr_write(const VaultKey& key);
Result<VaultKey> key_repr_read(const nlohmann::json& v);
Result<VaultKey> key_repr_parse(std::string_view text);

// A new generation: its public metadata and its key.
struct Generation {
  VaultMeta meta;
  VaultKey key;
};

namespace vault_crypto_v2 {

inline constexpr std::uint32_t kArgonVersion = 19;
inline constexpr std::uint32_t kMintMKib = 65536;
inline constexpr std::uint32_t kMintT = 3;
inline constexpr std::uint32_t kMintP = 4;
inline constexpr std::size_t kMaxPlaintext = 16380;

Result<SecretBytes> derive_kek(std::string_view password, const KdfParams& kdf);
Result<Generation> mint_generation(std::string_view password);
Result<VaultKey> unlock_generation(std::string_view password, const VaultMeta& meta);

// ---- steps, each testable on its own ----------------------------------------------------
Result<KdfParams> new_kdf();
// The decoded 16 salt bytes, or the parameter error.
Result<std::vector<std::uint8_t>> validate_kdf(const KdfParams& kdf);
Result<std::string> wrap_dek(const SecretBytes& kek, const SecretBytes& dek, std::string_view vault_id);
Result<std::string> wrap_dek_with_nonce(const SecretBytes& kek, const SecretBytes& dek, std::string_view vault_id,
                                        std::span<const std::uint8_t, 12> nonce);
Result<SecretBytes> unwrap_dek(const SecretBytes& kek, std::string_view wrapped_dek, std::string_view vault_id);
std::vector<std::uint8_t> dek_aad(std::string_view vault_id);
std::vector<std::uint8_t> field_aad(std::string_view vault_id, const Coord& coord);
std::string path_json(const std::vector<PathSegment>& path);
std::string json_string(std::string_view s);
// The bucket buffer: 4-byte big-endian length, the text, zero fill.
Result<SecretBytes> pad(std::string_view plaintext);
// The text inside a bucket buffer, as a view into it (valid while `padded` lives).
Result<std::span<const std::uint8_t>> unpad(std::span<const std::uint8_t> padded);
Result<std::string> seal_with_nonce(const SecretBytes& dek, std::string_view vault_id, std::string_view plaintext,
                                    const Coord& coord, std::span<const std::uint8_t, 12> nonce);
Result<std::string> seal_under(const SecretBytes& field_key, std::string_view vault_id, std::string_view plaintext,
                              const Coord& coord, std::span<const std::uint8_t, 12> nonce);
Result<std::string> open_under(const SecretBytes& field_key, std::string_view vault_id, std::string_view value,
                               const Coord& coord);
SecretBytes hkdf32(const SecretBytes& ikm, std::string_view info);
SecretBytes field_key(const SecretBytes& dek);
SecretBytes sqlcipher_key(const SecretBytes& dek);
// A new random UUID v4, lower case with hyphens.
Result<std::string> new_uuid_v4();

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce and 16-byte tag: ciphertext ‖ tag.
Result<std::vector<std::uint8_t>> aead_seal(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// Fails with "authentication failed" when the tag does not verify.
Result<SecretBytes> aead_open(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);
// The same over `sealed` itself: the plaintext's length, its bytes at the front of `sealed`
// (whose owner wipes them; after a failure they are unauthenticated).
Result<std::size_t> aead_open_in_place(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> aad, std::span<std::uint8_t> sealed);

// Argon2id version 0x13, 32-byte output into `out` (sized by the caller); the libargon2 code.
int argon2id(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t t, std::uint32_t m_kib,
             std::uint32_t p, SecretBytes& out);
// True for the codes by which Argon2 refuses its parameters (as opposed to failing to run).
bool argon2_params_refused(int code);

// nullopt for valid UTF-8, else a description of the first fault.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace vault_crypto_v2
}  // namespace kt
