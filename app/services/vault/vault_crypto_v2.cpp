/*
 * Protects vault values with a chain of keys: Argon2id turns the password into a key that unwraps
 * a random data key, and HKDF derives from that one key for fields and one for the database.
 * VaultKey holds a legacy or a v2 key and sends seal and open to the matching code, so callers
 * need not ask which it is. A v2 value is padded, then encrypted with its vault id and Coord as
 * associated data, and opening it needs the same ones, array positions aside. Labels, byte layout
 * and path encoding are part of the stored format, so changing one makes existing values
 * unreadable.
 */
#include "app/services/vault/vault_crypto_v2.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/services/vault/vault_base64.hpp"
#include "app/services/vault/vault_legacy.hpp"
#include "kt/json.hpp"
#include "kt/utf8.hpp"

namespace kt {
namespace {

// Domain-separation labels. Every stored value, wrapped key and database key depends on
// them: they must never change once anything has been sealed.
constexpr std::string_view kFieldAadLabel = "kt-vault-fld";        // 12
// Put before the vault id in dek_aad, which ties a wrapped data key to its vault.
constexpr std::string_view kDekAadLabel = "kt-vault-dek-aad";      // 16
// This label and the next are the HKDF info texts. They must differ, or the field key and the
// database key would be the same.
constexpr std::string_view kFieldKeyLabel = "kt-vault-field-v2";   // 17
constexpr std::string_view kDbKeyLabel = "kt-vault-sqlcipher-v2";  // 21
// Catches an edit that alters a label's length. One that keeps the length still compiles, yet
// changes what is derived from it.
static_assert(kFieldAadLabel.size() == 12 && kDekAadLabel.size() == 16 && kFieldKeyLabel.size() == 17 &&
              kDbKeyLabel.size() == 21);

// Written at the head of each raw v2 value and repeated at the end of its associated data, so the
// tag covers them too.
constexpr std::uint8_t kVersionBytes[2] = {0x02, 0x01};
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// 60 bytes, which is 80 base64 symbols without padding.
constexpr std::size_t kWrappedLen = kNonce + 32 + kTag;
// Even an empty text is padded to the smallest bucket, so a shorter raw value cannot be a sealed
// one.
constexpr std::size_t kMinRaw = 2 + kNonce + 256 + kTag;  // 286
// Must stay in ascending order, since pad takes the first that fits. Dropping a size would make
// unpad refuse values already stored with it.
constexpr std::size_t kBuckets[] = {256, 1024, 4096, 8192, 16384};

// Takes the oldest queued error and clears the rest, so a later failure is not reported with a
// stale one. The queue is empty when a caller's own check failed, such as a wrong key or nonce
// size; the fixed text covers that case.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "cipher operation failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Fetched once and kept for the life of the process, because OpenSSL 3 would otherwise look the
// algorithm up at each init. If the fetch fails, the built-in cipher object is used.
const EVP_CIPHER* chacha() {
  static const EVP_CIPHER* const c = [] {
    const EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return f ? f : EVP_chacha20_poly1305();
  }();
  return c;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void append(std::vector<std::uint8_t>& out, std::string_view s) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (s.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + s.size());
  std::memcpy(out.data() + at, s.data(), s.size());
}

[[noreturn]] void crypto_abort(const char* what) {
  // HMAC-SHA256 only fails when the library cannot allocate; there is no sane way on.
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, openssl_error().c_str());
  std::abort();
}

}  // namespace

// Looks at the prefix alone: true does not mean that the rest decodes or opens.
bool is_vault_encrypted(std::string_view text) {
  return text.starts_with(kVaultV2Prefix) || text.starts_with(kVaultLegacyPrefix);
}

// ---- PathSegment and Coord ----------------------------------------------------------------

nlohmann::json to_json(const PathSegment& s) {
  switch (s.kind) {
    case PathSegment::Kind::Key: return s.key;
    case PathSegment::Kind::Index: return s.index;
    case PathSegment::Kind::Null: break;
  }
  return nullptr;
}

Result<PathSegment> read_path_segment(const nlohmann::json& v) {
  if (v.is_string()) return PathSegment::member(v.get<std::string>());
  if (v.is_number_unsigned()) return PathSegment::at(v.get<std::uint64_t>());
  // A JSON value built from a signed C++ integer is stored as signed even when it is positive, so
  // the check above misses it. 5 is accepted here, while -1 falls through to the error.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return PathSegment::at(v.get<std::uint64_t>());
  if (v.is_null()) return PathSegment::null();
  return failf("data did not match any variant of untagged enum PathSegment (got {})", json::describe(v));
}

// Builds paths of object keys only; a path through an array needs its index segments added
// separately.
Coord Coord::make(std::string store, std::string entity_id, std::initializer_list<std::string_view> keys) {
  Coord c{std::move(store), std::move(entity_id), {}};
  c.path.reserve(keys.size());
  for (auto k : keys) c.path.push_back(PathSegment::member(std::string(k)));
  return c;
}

Coord Coord::make(std::string store, std::string entity_id, const std::vector<std::string>& keys) {
  Coord c{std::move(store), std::move(entity_id), {}};
  c.path.reserve(keys.size());
  for (const auto& k : keys) c.path.push_back(PathSegment::member(k));
  return c;
}

// ---- VaultKey -----------------------------------------------------------------------------

VaultKey::VaultKey(Form form, std::string vault_id, SecretBytes material)
    : form_(form), vault_id_(std::move(vault_id)), material_(std::move(material)) {
  // Derived once here, so seal and open do not repeat the HKDF for each value. A legacy key has no
  // field key.
  if (form_ == Form::V2) field_key_ = vault_crypto_v2::field_key(material_);
}

VaultKey VaultKey::legacy(SecretBytes key) { return VaultKey(Form::Legacy, {}, std::move(key)); }

VaultKey VaultKey::v2(std::string vault_id, SecretBytes dek) {
  return VaultKey(Form::V2, std::move(vault_id), std::move(dek));
}

void VaultKey::wipe_id() { wipe_string(vault_id_); }

VaultKey& VaultKey::operator=(const VaultKey& other) {
  // Without this test, assigning a key to itself would wipe the id before copying it.
  if (this != &other) {
    // Wiped before the assignment, which may otherwise release the old buffer with the id still in
    // it.
    wipe_id();
    form_ = other.form_;
    vault_id_ = other.vault_id_;
    material_ = other.material_;
    field_key_ = other.field_key_;
  }
  return *this;
}

VaultKey::VaultKey(VaultKey&& other) noexcept
    : form_(other.form_),
      vault_id_(std::move(other.vault_id_)),
      material_(std::move(other.material_)),
      field_key_(std::move(other.field_key_)) {
  // A short string is stored inside the object, so moving from it can leave its characters behind;
  // the source is wiped for that reason.
  other.wipe_id();
}

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
  if (this != &other) {
    wipe_id();
    form_ = other.form_;
    vault_id_ = std::move(other.vault_id_);
    material_ = std::move(other.material_);
    field_key_ = std::move(other.field_key_);
    other.wipe_id();
  }
  return *this;
}

VaultKey::~VaultKey() { wipe_id(); }

bool operator==(const VaultKey& a, const VaultKey& b) {
  if (a.form_ != b.form_) return false;
  // Two v2 keys with the same material but different vault ids are not equal: the id goes into the
  // associated data, so neither opens the other's values.
  if (a.form_ == VaultKey::Form::V2 && a.vault_id_ != b.vault_id_) return false;
  return a.material_.equals(b.material_);
}

// Sealing the same text twice gives different v2 values, because a new nonce is drawn each time.
// The coordinate plays no part for a legacy key.
Result<std::string> VaultKey::seal(std::string_view plaintext, const Coord& coord) const {
  if (is_legacy()) {
    auto body = TRY(vault_legacy::encrypt_with_key(plaintext, material_));
    return std::string(kVaultLegacyPrefix) + body;
  }
  // Must be new for each value: reusing a nonce under one key breaks both the secrecy and the
  // authentication of ChaCha20-Poly1305.
  std::array<std::uint8_t, kNonce> nonce{};
  TRY(secure_random(nonce));
  return vault_crypto_v2::seal_under(field_key_, vault_id_, plaintext, coord, nonce);
}

// Each form accepts only its own prefix, so a v2 key refuses a legacy value and the reverse. For
// v2, coord must describe the same place as when the value was sealed.
Result<std::string> VaultKey::open(std::string_view value, const Coord& coord) const {
  if (is_legacy()) {
    if (value.size() < kVaultLegacyPrefix.size() || !value.starts_with(kVaultLegacyPrefix))
      return fail("Not a v1 vault value");
    return vault_legacy::decrypt_with_key(value.substr(kVaultLegacyPrefix.size()), material_);
  }
  return vault_crypto_v2::open_under(field_key_, vault_id_, value, coord);
}

// A legacy key is itself the database key; a v2 key derives a separate one, so the data key is
// never handed out for that use.
SecretBytes VaultKey::db_key() const {
  if (is_legacy()) return material_;
  return vault_crypto_v2::sqlcipher_key(material_);
}

// ---- KeyRepr ------------------------------------------------------------------------------

SecretBytes key_repr_write(const VaultKey& key) {
  // Built by hand into a wiping buffer: no intermediate std::string holds the bytes.
  SecretBytes out(64 + 32 * 4 + key.vault_id().size() * 6);
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(out.data() + n, s.data(), s.size());
    n += s.size();
  };
  put(key.is_legacy() ? "{\"format\":1,\"material\":[" : "{\"format\":2,\"material\":[");
  const auto& m = key.material();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Room for "255" and the terminating zero.
    char digits[4];
    int len = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(m.data()[i]));
    if (i) put(",");
    put(std::string_view(digits, static_cast<std::size_t>(len)));
    wipe(digits, sizeof digits);
  }
  put("],\"vault_id\":");
  if (key.is_legacy()) {
    put("null");
  } else {
    std::string quoted = vault_crypto_v2::json_string(key.vault_id());
    put(quoted);
    wipe_string(quoted);
  }
  put("}");
  // Cuts the unused tail, so the result holds exactly the JSON text.
  out.truncate(n);
  return out;
}

namespace {

// Requires exactly 32 elements, each of which must decode as a byte; a bad one ends the read with
// that element's error.
Result<SecretBytes> read_material(const nlohmann::json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "an array of 32 bytes"));
  if (v.size() != 32) return failf("invalid length {}, expected an array of 32 bytes", v.size());
  SecretBytes out(32);
  for (std::size_t i = 0; i < 32; ++i) {
    auto b = json::decode<std::uint8_t>(v[i]);
    if (!b) return std::unexpected(b.error());
    out.data()[i] = *b;
  }
  return out;
}

}  // namespace

// Accepts two shapes: a bare array of 32 bytes, read as a legacy key, and the object that
// key_repr_write produces. A faulty array gets one general message, while a faulty object names
// the missing field or the decoding error.
Result<VaultKey> key_repr_read(const nlohmann::json& v) {
  if (v.is_array()) {
    auto m = read_material(v);
    if (!m) return fail("data did not match any variant of untagged enum KeyRepr");
    return VaultKey::legacy(std::move(*m));
  }
  if (!v.is_object()) return fail("data did not match any variant of untagged enum KeyRepr");
  auto f = v.find("format");
  if (f == v.end()) return fail(json::Record::missing_field("format"));
  auto m = v.find("material");
  if (m == v.end()) return fail(json::Record::missing_field("material"));
  auto format = TRY(json::decode<std::uint32_t>(*f));
  auto material = TRY(read_material(*m));
  std::optional<std::string> vault_id;
  // A null id, as written for legacy keys, counts as absent. Format 1 ignores an id, and format 2
  // without one ends in the unsupported format error.
  if (auto id = v.find("vault_id"); id != v.end() && !id->is_null()) vault_id = TRY(json::decode<std::string>(*id));
  if (format == 1) return VaultKey::legacy(std::move(material));
  if (format == 2 && vault_id) return VaultKey::v2(std::move(*vault_id), std::move(material));
  return fail("unsupported vault key format");
}

Result<VaultKey> key_repr_parse(std::string_view text) {
  auto v = TRY(json::parse(text));
  return key_repr_read(v);
}

namespace vault_crypto_v2 {

// ---- encoding helpers ---------------------------------------------------------------------

std::optional<std::string> utf8_fault(std::string_view s) {
  // Each round handles one character, and i always stands at the start of one, so the index in a
  // message is where the faulty character begins.
  std::size_t i = 0;
  while (i < s.size()) {
    // Most values are plain ASCII.
    i = utf8::ascii_run_end(s, i);
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes c0 and c1 are left out because they could only begin an overlong form of an ASCII
    // character.
    if (b >= 0xc2 && b <= 0xdf) {
      n = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 4;
      cp = b & 0x07;
    } else
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    if (i + n > s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      // k is the number of bytes that were still good: e2 82 41 is reported as a sequence of 2
      // bytes.
      if ((c & 0xc0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      cp = (cp << 6) | (c & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above 10ffff, which have valid byte patterns:
    // e0 80 80 decodes to 0, below the 0x800 that three bytes require.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += n;
  }
  return std::nullopt;
}

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (u < 0x20)
      out += fmt::format("\\u{:04x}", u);
    else
      out += c;
  }
  out += '"';
  return out;
}

// The path hosts, element 2, password becomes ["hosts",-1,"password"]. An element can therefore
// move within its array and still open, but a value cannot pass from a key to an index.
std::string path_json(const std::vector<PathSegment>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ',';
    switch (path[i].kind) {
      case PathSegment::Kind::Key: out += json_string(path[i].key); break;
      case PathSegment::Kind::Index: out += "-1"; break;  // only "an array element" is bound
      case PathSegment::Kind::Null: out += "null"; break;
    }
  }
  out += ']';
  return out;
}

std::vector<std::uint8_t> dek_aad(std::string_view vault_id) {
  std::vector<std::uint8_t> out;
  out.reserve(kDekAadLabel.size() + vault_id.size());
  append(out, kDekAadLabel);
  append(out, vault_id);
  return out;
}

// For vault v, store s, entity e and path ["k"] this gives kt-vault-fldv|s|e|["k"]| followed by
// the bytes 02 01. Sealing and opening both call it, so any change here must keep that exact
// layout.
std::vector<std::uint8_t> field_aad(std::string_view vault_id, const Coord& coord) {
  std::vector<std::uint8_t> out;
  append(out, kFieldAadLabel);
  append(out, vault_id);
  out.push_back('|');
  append(out, coord.store);
  out.push_back('|');
  append(out, coord.entity_id);
  out.push_back('|');
  append(out, path_json(coord.path));
  out.push_back('|');
  out.push_back(kVersionBytes[0]);
  out.push_back(kVersionBytes[1]);
  return out;
}

// ---- primitives ---------------------------------------------------------------------------

namespace {

// HMAC-SHA256 through a context prepared once: OpenSSL 3 looks the algorithm up on every
// one-shot call, which costs more than the MAC itself for these short inputs.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t out[32]) {
  // Set up on first use, which C++ runs once even when threads race for it. It is never keyed and
  // serves only as a source for copies.
  static EVP_MAC_CTX* const proto = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can be dropped here.
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (!c || EVP_MAC_CTX_set_params(c, params) != 1) crypto_abort("HMAC setup");
    return c;
  }();
  // Each call works on its own copy, so threads do not share a running MAC.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(proto);
  std::size_t len = 0;
  if (!c || EVP_MAC_init(c, key.data(), key.size(), nullptr) != 1 || EVP_MAC_update(c, data.data(), data.size()) != 1 ||
      EVP_MAC_final(c, out, &len, 32) != 1 || len != 32)
    crypto_abort("HKDF");
  EVP_MAC_CTX_free(c);
}

}  // namespace

SecretBytes hkdf32(const SecretBytes& ikm, std::string_view info) {
  // RFC 5869 with no salt (HashLen zero bytes) and L = 32: one extract, one expand block.
  static const std::uint8_t kZeroSalt[32] = {};
  SecretBytes prk(32);
  hmac_sha256(kZeroSalt, ikm.span(), prk.data());
  SecretBytes block(info.size() + 1);
  if (!info.empty()) std::memcpy(block.data(), info.data(), info.size());
  // The block counter of the first expand step, placed after the info text. One HMAC gives 32
  // bytes, so no second block is needed.
  block.data()[info.size()] = 0x01;
  SecretBytes okm(32);
  hmac_sha256(prk.span(), block.span(), okm.data());
  return okm;
}

SecretBytes field_key(const SecretBytes& dek) { return hkdf32(dek, kFieldKeyLabel); }
SecretBytes sqlcipher_key(const SecretBytes& dek) { return hkdf32(dek, kDbKeyLabel); }

// Returns the ciphertext with the 16-byte tag behind it, so 256 bytes of plaintext give 272. The
// nonce is not included; callers store it themselves.
Result<std::vector<std::uint8_t>> aead_seal(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> plaintext) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(plaintext.size() + kTag);
  int len = 0;
  if (!c || key.size() != 32 || nonce.size() != kNonce ||
      EVP_EncryptInit_ex(c.get(), chacha(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), out.data() + plaintext.size()) != 1)
    return fail(openssl_error());
  return out;
}

// Decrypts over the sealed bytes and returns the length of the plaintext at their start. The
// plaintext is written before the tag is checked, so after an error the buffer holds unverified
// bytes that the caller must not use.
Result<std::size_t> aead_open_in_place(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> aad, std::span<std::uint8_t> sealed) {
  if (sealed.size() < kTag) return fail("authentication failed");
  const std::size_t n = sealed.size() - kTag;
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t tag[kTag];
  std::memcpy(tag, sealed.data() + n, kTag);
  if (!c || key.size() != 32 || nonce.size() != kNonce ||
      EVP_DecryptInit_ex(c.get(), chacha(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.get(), sealed.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag), tag) != 1)
    return fail(openssl_error());
  if (EVP_DecryptFinal_ex(c.get(), sealed.data() + len, &len) != 1) {
    // A failed tag check is an expected result, so whatever it queued is removed before it can
    // show up in a later error text.
    ERR_clear_error();
    return fail("authentication failed");
  }
  return n;
}

Result<SecretBytes> aead_open(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  SecretBytes out(sealed);  // wipes the unauthenticated bytes when the tag fails
  const std::size_t n = TRY(aead_open_in_place(key, nonce, aad, out.mutable_span()));
  out.truncate(n);
  return out;
}

Result<std::string> new_uuid_v4() {
  std::uint8_t b[16];
  TRY(secure_random(b));
  // Sets the version digit to 4 and, in the next line, the top two bits of byte 8 to 10: ff
  // becomes 4f in byte 6 and bf in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Fills out to the size it already has and returns the library's code. Time comes before memory
// here, while KdfParams lists memory first; the integer types would let a swap compile.
int argon2id(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t t, std::uint32_t m_kib,
             std::uint32_t p, SecretBytes& out) {
  // The library takes pointers to writable memory, so password and salt are copied; the password's
  // copy goes into a SecretBytes.
  SecretBytes pwd = SecretBytes::from_text(password);
  std::vector<std::uint8_t> salt_copy(salt.begin(), salt.end());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  // The lane count is part of the result, the thread count only affects speed.
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id);
}

bool argon2_params_refused(int code) {
  // Argon2 codes are negative, so the range runs downwards from OUTPUT_TOO_SHORT to
  // PWD_PTR_MISMATCH. A failed memory allocation lies outside it and is not counted as refused
  // parameters.
  return (code <= ARGON2_OUTPUT_TOO_SHORT && code >= ARGON2_PWD_PTR_MISMATCH) || code == ARGON2_INCORRECT_PARAMETER ||
         code == ARGON2_INCORRECT_TYPE || code == ARGON2_THREADS_TOO_FEW || code == ARGON2_THREADS_TOO_MANY;
}

// ---- KEK ----------------------------------------------------------------------------------

Result<KdfParams> new_kdf() {
  std::uint8_t salt[16];
  TRY(secure_random(salt));
  return KdfParams{"argon2id", kArgonVersion, kMintMKib, kMintT, kMintP, vault_base64::encode(salt)};
}

Result<std::vector<std::uint8_t>> validate_kdf(const KdfParams& kdf) {
  if (kdf.alg != "argon2id" || kdf.v != kArgonVersion) return fail("Unsupported vault KDF");
  // Tested before any hashing, so damaged metadata cannot demand unlimited memory or time. The
  // memory range is 64 MiB to 1 GiB, given in KiB. New defaults must stay inside these limits, or
  // a vault just created could not be unlocked.
  if (kdf.m_kib < 65536 || kdf.m_kib > 1048576 || kdf.t < 3 || kdf.t > 10 || kdf.p < 1 || kdf.p > 8)
    return fail("Vault KDF parameters out of bounds");
  auto salt = vault_base64::decode(kdf.salt);
  if (!salt || salt->size() != 16) return fail("Invalid vault KDF salt");
  return std::move(*salt);
}

// Validation comes first and also yields the decoded salt. A valid call uses at least 64 MiB and
// three passes, so it is slow by design.
Result<SecretBytes> derive_kek(std::string_view password, const KdfParams& kdf) {
  auto salt = TRY(validate_kdf(kdf));
  SecretBytes out(32);
  int rc = argon2id(password, salt, kdf.t, kdf.m_kib, kdf.p, out);
  if (rc != ARGON2_OK) return failf("Key derivation failed: {}", argon2_error_message(rc));
  return out;
}

// ---- data key wrapping --------------------------------------------------------------------

Result<std::string> wrap_dek_with_nonce(const SecretBytes& kek, const SecretBytes& dek, std::string_view vault_id,
                                        std::span<const std::uint8_t, 12> nonce) {
  auto ct = aead_seal(kek, nonce, dek_aad(vault_id), dek.span());
  if (!ct) return failf("Encryption failed: {}", ct.error().message);
  // Stored as nonce, ciphertext and tag, the order that unwrap_dek cuts apart.
  std::vector<std::uint8_t> raw(nonce.begin(), nonce.end());
  raw.insert(raw.end(), ct->begin(), ct->end());
  return vault_base64::encode(raw);
}

Result<std::string> wrap_dek(const SecretBytes& kek, const SecretBytes& dek, std::string_view vault_id) {
  std::array<std::uint8_t, kNonce> nonce{};
  TRY(secure_random(nonce));
  return wrap_dek_with_nonce(kek, dek, vault_id, nonce);
}

Result<SecretBytes> unwrap_dek(const SecretBytes& kek, std::string_view wrapped_dek, std::string_view vault_id) {
  auto raw = vault_base64::decode(wrapped_dek);
  if (!raw || raw->size() != kWrappedLen) return fail("Invalid wrapped vault key");
  auto span = std::span<const std::uint8_t>(*raw);
  auto dek = aead_open(kek, span.first(kNonce), dek_aad(vault_id), span.subspan(kNonce));
  // A failed tag is reported as a wrong password, the usual cause, though a different vault id or
  // altered bytes lead here as well. Text of the wrong shape is told apart above.
  if (!dek) return fail("Invalid password");
  if (dek->size() != 32) return fail("Invalid wrapped vault key");
  return std::move(*dek);
}

// The password protects only the wrapped copy of a random data key, so the same data key can be
// wrapped again under another password without resealing the values.
Result<Generation> mint_generation(std::string_view password) {
  auto kdf = TRY(new_kdf());
  auto kek = TRY(derive_kek(password, kdf));
  auto dek = TRY(SecretBytes::random(32));
  auto vault_id = TRY(new_uuid_v4());
  auto wrapped = TRY(wrap_dek(kek, dek, vault_id));
  // The id is copied here because the next line moves it into the key; metadata and key must carry
  // the same one.
  VaultMeta meta{vault_id, "", 2, 2, std::move(kdf), std::move(wrapped)};
  return Generation{std::move(meta), VaultKey::v2(std::move(vault_id), std::move(dek))};
}

Result<VaultKey> unlock_generation(std::string_view password, const VaultMeta& meta) {
  // Both fields are checked before the key derivation, so incomplete metadata fails at once.
  if (!meta.kdf) return fail("Vault metadata has no KDF");
  if (!meta.wrapped_dek) return fail("Vault metadata has no wrapped key");
  auto kek = TRY(derive_kek(password, *meta.kdf));
  auto dek = TRY(unwrap_dek(kek, *meta.wrapped_dek, meta.vault_id));
  return VaultKey::v2(meta.vault_id, std::move(dek));
}

// ---- sealed values ------------------------------------------------------------------------

Result<SecretBytes> pad(std::string_view plaintext) {
  const std::size_t l = plaintext.size();
  if (l > kMaxPlaintext) return fail("Value is too large for the vault (16 KB)");
  std::size_t bucket = 0;
  // Four bytes of each bucket hold the length: 252 bytes of text fit in 256, while 253 go to 1024.
  // The size of a stored value thus tells only its bucket.
  for (auto b : kBuckets) {
    if (l + 4 <= b) {
      bucket = b;
      break;
    }
  }
  SecretBytes out(bucket);
  // Length in big-endian order, as unpad reads it. The bytes after the text must be zero, because
  // unpad checks them.
  out.data()[0] = static_cast<std::uint8_t>(l >> 24);
  out.data()[1] = static_cast<std::uint8_t>(l >> 16);
  out.data()[2] = static_cast<std::uint8_t>(l >> 8);
  out.data()[3] = static_cast<std::uint8_t>(l);
  if (l) std::memcpy(out.data() + 4, plaintext.data(), l);
  return out;
}

Result<std::span<const std::uint8_t>> unpad(std::span<const std::uint8_t> padded) {
  const std::size_t n = padded.size();
  bool bucket_ok = false;
  // Also ensures at least 256 bytes, so the four length bytes can be read and n - 4 cannot wrap.
  for (auto b : kBuckets) bucket_ok = bucket_ok || n == b;
  if (!bucket_ok) return fail("Invalid vault padding");
  const std::uint8_t* p = padded.data();
  const std::size_t l = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (l > n - 4) return fail("Invalid vault padding");
  std::uint8_t fill = 0;
  // Collects all fill bytes before deciding, so the loop does not stop at the first one that is
  // not zero.
  for (std::size_t i = 4 + l; i < n; ++i) fill |= p[i];
  if (fill != 0) return fail("Invalid vault padding");
  // Points into the caller's buffer, which must live as long as the result is used.
  return std::span(p + 4, l);
}

Result<std::string> seal_with_nonce(const SecretBytes& dek, std::string_view vault_id, std::string_view plaintext,
                                    const Coord& coord, std::span<const std::uint8_t, 12> nonce) {
  // Derives the field key from the data key on each call; VaultKey::seal passes its stored one to
  // seal_under instead.
  return seal_under(field_key(dek), vault_id, plaintext, coord, nonce);
}

Result<std::string> seal_under(const SecretBytes& key, std::string_view vault_id, std::string_view plaintext,
                              const Coord& coord, std::span<const std::uint8_t, 12> nonce) {
  // Padding happens before encryption, so the length field and the fill are encrypted and covered
  // by the tag as well.
  auto padded = TRY(pad(plaintext));
  auto ct = aead_seal(key, nonce, field_aad(vault_id, coord), padded.span());
  if (!ct) return failf("Encryption failed: {}", ct.error().message);
  std::vector<std::uint8_t> raw;
  raw.reserve(2 + kNonce + ct->size());
  raw.push_back(kVersionBytes[0]);
  raw.push_back(kVersionBytes[1]);
  raw.insert(raw.end(), nonce.begin(), nonce.end());
  raw.insert(raw.end(), ct->begin(), ct->end());
  return std::string(kVaultV2Prefix) + vault_base64::encode(raw);
}

Result<std::string> open_under(const SecretBytes& key, std::string_view vault_id, std::string_view value,
                               const Coord& coord) {
  if (value.size() < kVaultV2Prefix.size() || !value.starts_with(kVaultV2Prefix)) return fail("Not a v2 vault value");
  // Decoded into a wiping buffer and decrypted there in place: the text is read from the same
  // bytes, so no second buffer is allocated, filled and wiped.
  const std::string_view body = value.substr(kVaultV2Prefix.size());
  // Three bytes for every four symbols is the most the text can yield; the smallest value has 384
  // symbols, 288 bytes of room and 286 bytes of content. truncate drops the rest.
  SecretBytes raw(body.size() / 4 * 3);
  auto decoded = vault_base64::decode_into(body, raw.mutable_span());
  if (!decoded) return fail("Malformed v2 vault value");
  raw.truncate(*decoded);
  // This length check must come before the subspans below, which assume that the version, nonce
  // and tag are present.
  if (raw.size() < kMinRaw || raw.data()[0] != kVersionBytes[0] || raw.data()[1] != kVersionBytes[1])
    return fail("Malformed v2 vault value");
  // A view into raw, so decryption overwrites the ciphertext there, and bytes and text below point
  // into the same buffer.
  const auto sealed = raw.mutable_span().subspan(2 + kNonce);
  auto n = aead_open_in_place(key, raw.span().subspan(2, kNonce), field_aad(vault_id, coord), sealed);
  if (!n) return fail("Decryption failed");
  // Runs only after the tag has been verified, so a padding error means the value was sealed with
  // a different layout, not that it was damaged later.
  const auto bytes = TRY(unpad(sealed.first(*n)));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = utf8_fault(text)) return failf("UTF-8 decode failed: {}", *fault);
  // The one copy that leaves the buffer; raw is released on return, so a view of it could not be
  // handed out.
  return std::string(text);
}

}  // namespace vault_crypto_v2
}  // namespace kt
