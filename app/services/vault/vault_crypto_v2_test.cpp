// Known-answer and format tests of the vault core. The oracles are independent of the code
// under test: the `argon2` and `openssl` programs, and the sealed-value layout rebuilt here
// with plain OpenSSL calls from the documented byte layout. The label literals below freeze
// the program's labels: if one changes, every stored value would stop opening, and so do
// these tests.
#include "app/services/vault/vault_crypto_v2.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "app/services/vault/vault_base64.hpp"
#include "app/services/vault/vault_legacy.hpp"
#include "testing/support/run_program.hpp"

namespace kt {
namespace {

using testing::from_hex;
using testing::run_program;
using testing::to_hex;
namespace v2 = vault_crypto_v2;

// These 12 bytes open the associated data of a sealed value and run straight into the vault id,
// with no separator between them. The size sum in PathJsonEscapesAsDocumented counts them.
constexpr const char* kFieldAadLabel = "kt-vault-fld";
constexpr const char* kDekAadLabel = "kt-vault-dek-aad";
// This label and the next are HKDF info strings. One data key gives unrelated field and database
// keys only because the two texts differ.
constexpr const char* kFieldKeyLabel = "kt-vault-field-v2";
constexpr const char* kDbKeyLabel = "kt-vault-sqlcipher-v2";
// A well-formed v4 UUID of 36 characters. The associated-data size worked out in
// PathJsonEscapesAsDocumented depends on that length.
constexpr const char* kVaultId = "3b0f8c4e-2a7d-4f51-9c3e-8d6a1b2c3d4e";

SecretBytes bytes(const std::string& s) { return SecretBytes::from_text(s); }
// Byte i has the value i, from 0 to 31, so the key reads as "0,1,...,31" in the KeyRepr test and a
// swapped or shifted byte shows at once.
SecretBytes fixed_dek() { return bytes(from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0")); }
std::string hex(const SecretBytes& s) { return to_hex(s.data(), s.size()); }

// Runs HKDF outside the program. The salt of 64 zero digits is 32 zero bytes, which HKDF-SHA256
// also uses when no salt is given, so only the key and the info label vary between calls.
std::string openssl_hkdf(const std::string& ikm_hex, const char* info) {
  auto r = run_program({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexkey:" + ikm_hex,
                        "-kdfopt", "hexsalt:" + std::string(64, '0'), "-kdfopt", std::string("info:") + info, "HKDF"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out;
  // The program prints upper-case hex pairs with colons and a line end. Keeping only the hex
  // digits, in lower case, makes the text comparable with hex().
  for (char c : r.out)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  return out;
}

// ChaCha20-Poly1305 straight from OpenSSL's EVP interface: ciphertext ‖ tag.
std::string evp_seal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& pt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // A stream cipher's output is as long as its input, so 16 extra bytes leave exactly the room for
  // the tag.
  std::string out(pt.size() + 16, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())),
            1);
  // An update with a null output pointer feeds associated data, and it must come before the
  // plaintext. The length it stores in len is overwritten by the next update.
  if (!aad.empty())
    EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, o + len, &len);
  // The tag exists only after the final call. It is written at pt.size(), directly behind the
  // ciphertext, which gives the order ciphertext then tag.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::string b64(const std::string& raw) {
  return vault_base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// Rebuilds the associated data of a sealed value: label, vault id, store, entity and path JSON,
// with "|" after each part but the label, then the bytes 2 and 1. Those two can be appended as a C
// string because neither is zero.
std::string field_aad_text(const std::string& vault_id, const std::string& store, const std::string& entity,
                           const std::string& path) {
  return std::string(kFieldAadLabel) + vault_id + "|" + store + "|" + entity + "|" + path + "|" + "\x02\x01";
}

// Builds the bucket buffer by hand: a 4-byte big-endian length, the text, then zeros. A text of
// 300 bytes starts 00 00 01 2c. The caller must pick a bucket of at least text.size() + 4, since
// the copy below does not check it.
std::string padded(const std::string& text, std::size_t bucket) {
  std::string p(bucket, '\0');
  auto l = static_cast<std::uint32_t>(text.size());
  p[0] = static_cast<char>(l >> 24);
  p[1] = static_cast<char>(l >> 16);
  p[2] = static_cast<char>(l >> 8);
  p[3] = static_cast<char>(l);
  std::memcpy(p.data() + 4, text.data(), text.size());
  return p;
}

// A sealed value built from the layout alone, with the field key from `openssl kdf`.
std::string oracle_value(const std::string& padded_plaintext, const std::string& nonce, const Coord& coord,
                         const std::string& field_key_hex) {
  // The path text comes from path_json itself, whose output PathJsonEscapesAsDocumented holds to
  // literals. The rest of the associated data is built independently.
  std::string aad = field_aad_text(kVaultId, coord.store, coord.entity_id, v2::path_json(coord.path));
  std::string ct = evp_seal(from_hex(field_key_hex), nonce, aad, padded_plaintext);
  // Before base64 the layout is two version bytes, 12 nonce bytes, the padded ciphertext and a
  // 16-byte tag. For the smallest bucket that is 2 + 12 + 256 + 16 = 286 bytes.
  return "vault:v2:" + b64(std::string("\x02\x01", 2) + nonce + ct);
}

bool looks_like_uuid_v4(const std::string& s) {
  // The length check comes first because the return line reads positions 14 and 19 directly.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both faults: a hyphen missing from its place and a hyphen anywhere
    // else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))))
      return false;
  }
  // Position 14 is the version digit. Position 19 carries the variant, whose top bits 10 leave
  // only 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

VaultKey test_key() { return VaultKey::v2(kVaultId, fixed_dek()); }
Coord host_pw() { return Coord::make("hosts", "h1", {"ssh_config", "password"}); }
// Fixed so that sealing is deterministic and can be compared byte for byte. The spans made from it
// below point into this string, which outlives them.
const std::string kNonce = from_hex("a0a1a2a3a4a5a6a7a8a9aaab");

// Checks the two derived keys against the outside HKDF, then checks that VaultKey hands out the
// database key and not the field key.
TEST(VaultKeyDerivation, FieldAndDatabaseKeysMatchOpensslHkdf) {
  const std::string ikm = hex(fixed_dek());
  EXPECT_EQ(hex(v2::field_key(fixed_dek())), openssl_hkdf(ikm, kFieldKeyLabel));
  EXPECT_EQ(hex(v2::sqlcipher_key(fixed_dek())), openssl_hkdf(ikm, kDbKeyLabel));
  EXPECT_EQ(hex(test_key().db_key()), openssl_hkdf(ikm, kDbKeyLabel));
  EXPECT_EQ(hex(test_key().local_seal_key()), hex(test_key().db_key()));
  // A legacy key keys the database with its own bytes.
  EXPECT_EQ(hex(VaultKey::legacy(fixed_dek()).db_key()), ikm);
}

TEST(VaultKeyDerivation, KekMatchesArgon2Program) {
  struct Case {
    std::uint32_t t, m_kib, p;
    // The argon2 program takes memory as a power of two in KiB, so "16" stands for the 65536 in
    // m_kib. The two must be changed together.
    const char* m_log2;
  } cases[] = {{3, 65536, 4, "16"}, {3, 65536, 2, "16"}};
  // Sixteen characters, the length validate_kdf demands. The program gets them as plain text,
  // derive_kek as base64 of the same bytes.
  const std::string salt = "saltsaltsaltsalt";
  for (const auto& c : cases) {
    KdfParams k{"argon2id", 19, c.m_kib, c.t, c.p, b64(salt)};
    auto kek = v2::derive_kek("correct horse battery staple", k);
    ASSERT_TRUE(kek) << kek.error().message;
    auto r = run_program(
        {"argon2", salt, "-id", "-t", std::to_string(c.t), "-m", c.m_log2, "-p", std::to_string(c.p), "-l", "32", "-r"},
        "correct horse battery staple");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With -r the program prints the raw hash as hex. The first 64 digits are the 32 key bytes,
    // and the cut drops the line end.
    EXPECT_EQ(hex(*kek), r.out.substr(0, 64)) << "t=" << c.t << " p=" << c.p;
  }
}

TEST(VaultKeyDerivation, LegacyKeyIsFrozen) {
  // Argon2id(64 MiB, 3 passes, 4 lanes) with the built-in salt; the same on every machine.
  auto k = vault_legacy::derive_key("correct horse battery staple");
  ASSERT_TRUE(k) << k.error().message;
  EXPECT_EQ(hex(*k), "7949fff4fcddb7b7a68261afe20a6becf499789961acad6e3d173579e7a77bee");
}

// The cases fix both the limits and the order of the checks: algorithm and version, then cost
// bounds, then salt. Accepted values at the edges are 65536 and 1048576 KiB, 3 and 10 passes, 1
// and 8 lanes. Rows with several faults show the order: version 16 with bad costs and salt reports
// the KDF, and 9 lanes with salt "!!" reports the bounds.
TEST(VaultKdf, ParametersAreCheckedInOrder) {
  // Sixteen bytes encode to 24 characters ending in "==". The last rows show that 15 or 17 bytes,
  // missing padding and a line break inside the text are all refused.
  const std::string good_salt = b64(std::string(16, 's'));
  struct Case {
    KdfParams k;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{"argon2id", 19, 65536, 3, 4, good_salt}, nullptr},
      {{"argon2id", 19, 1048576, 10, 8, good_salt}, nullptr},
      {{"argon2id", 19, 65536, 3, 1, good_salt}, nullptr},
      {{"Argon2id", 19, 65536, 3, 4, good_salt}, "Unsupported vault KDF"},
      {{"argon2i", 19, 65536, 3, 4, good_salt}, "Unsupported vault KDF"},
      {{"argon2id", 16, 65536, 3, 4, good_salt}, "Unsupported vault KDF"},
      {{"argon2id", 16, 1, 1, 0, "x"}, "Unsupported vault KDF"},
      {{"argon2id", 19, 65535, 3, 4, good_salt}, "Vault KDF parameters out of bounds"},
      {{"argon2id", 19, 1048577, 3, 4, good_salt}, "Vault KDF parameters out of bounds"},
      {{"argon2id", 19, 65536, 2, 4, good_salt}, "Vault KDF parameters out of bounds"},
      {{"argon2id", 19, 65536, 11, 4, good_salt}, "Vault KDF parameters out of bounds"},
      {{"argon2id", 19, 65536, 3, 0, good_salt}, "Vault KDF parameters out of bounds"},
      {{"argon2id", 19, 65536, 3, 9, "!!"}, "Vault KDF parameters out of bounds"},
      {{"argon2id", 19, 65536, 3, 4, b64(std::string(15, 's'))}, "Invalid vault KDF salt"},
      {{"argon2id", 19, 65536, 3, 4, b64(std::string(17, 's'))}, "Invalid vault KDF salt"},
      {{"argon2id", 19, 65536, 3, 4, "c2FsdHNhbHRzYWx0c2FsdA"}, "Invalid vault KDF salt"},
      {{"argon2id", 19, 65536, 3, 4, "c2FsdHNh\nbHRzYWx0c2FsdA=="}, "Invalid vault KDF salt"},
  };
  for (const auto& c : cases) {
    auto r = v2::validate_kdf(c.k);
    if (c.error) {
      ASSERT_FALSE(r) << c.k.alg << " m=" << c.k.m_kib;
      EXPECT_EQ(r.error().message, c.error);
      // derive_kek refuses the same way, before any derivation.
      EXPECT_EQ(v2::derive_kek("pw", c.k).error().message, c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

TEST(VaultGeneration, MintedMetaHasTheDocumentedShapeAndUnlocksOnlyWithItsPassword) {
  auto gen = v2::mint_generation("a long vault password");
  ASSERT_TRUE(gen) << gen.error().message;
  const VaultMeta& m = gen->meta;
  EXPECT_TRUE(looks_like_uuid_v4(m.vault_id)) << m.vault_id;
  EXPECT_EQ(m.verifier, "");
  EXPECT_EQ(m.verifier_v, 2u);
  EXPECT_EQ(m.format, 2u);
  ASSERT_TRUE(m.kdf && m.wrapped_dek);
  EXPECT_EQ(m.kdf->alg, "argon2id");
  EXPECT_EQ(std::tie(m.kdf->v, m.kdf->m_kib, m.kdf->t, m.kdf->p), std::make_tuple(19u, 65536u, 3u, 4u));
  // The 16 salt bytes give 24 base64 characters. The wrapped key is 12 nonce, 32 key and 16 tag
  // bytes, 60 in all, which gives 80 characters without padding.
  EXPECT_EQ(m.kdf->salt.size(), 24u);
  EXPECT_EQ(m.wrapped_dek->size(), 80u);
  EXPECT_EQ(gen->key.vault_id(), m.vault_id);

  // Unlocking from the metadata alone must give back the minted key, so the metadata holds all
  // that is needed besides the password.
  auto again = v2::unlock_generation("a long vault password", m);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again == gen->key);

  EXPECT_EQ(v2::unlock_generation("another password", m).error().message, "Invalid password");
  VaultMeta moved = m;
  // The vault id is part of the wrapping's associated data. Metadata moved to another id therefore
  // fails to authenticate even with the right password, and reports the same error as a wrong one.
  moved.vault_id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(v2::unlock_generation("a long vault password", moved).error().message, "Invalid password");
}

TEST(VaultGeneration, MetadataFaultsAreReportedWithoutAPasswordCheck) {
  // Sixty bytes of 'w' have the right size for a wrapped key but no valid tag. Each copy below
  // then breaks one thing at a time, except bad_salt.
  VaultMeta m{
      kVaultId, "", 2, 2, KdfParams{"argon2id", 19, 65536, 3, 4, b64(std::string(16, 's'))}, b64(std::string(60, 'w'))};
  auto no_kdf = m;
  no_kdf.kdf.reset();
  EXPECT_EQ(v2::unlock_generation("pw", no_kdf).error().message, "Vault metadata has no KDF");
  auto no_wrap = m;
  no_wrap.wrapped_dek.reset();
  EXPECT_EQ(v2::unlock_generation("pw", no_wrap).error().message, "Vault metadata has no wrapped key");
  auto bad_salt = m;
  bad_salt.kdf->salt = "not base64";
  // Both fields are now bad, and the expected error names the salt: the KDF parameters are judged
  // before the wrapped key is looked at.
  bad_salt.wrapped_dek = "also bad";
  EXPECT_EQ(v2::unlock_generation("pw", bad_salt).error().message, "Invalid vault KDF salt");

  // Past the KDF: the wrapped key's own form is checked before authentication.
  auto kek = fixed_dek();
  // Lengths of 59 and 61 bytes miss the required 60 from either side. The "!" case keeps the text
  // at 80 characters, so it is refused for its alphabet and not its length.
  EXPECT_EQ(v2::unwrap_dek(kek, b64(std::string(59, 'w')), kVaultId).error().message, "Invalid wrapped vault key");
  EXPECT_EQ(v2::unwrap_dek(kek, b64(std::string(61, 'w')), kVaultId).error().message, "Invalid wrapped vault key");
  EXPECT_EQ(v2::unwrap_dek(kek, "!" + b64(std::string(60, 'w')).substr(1), kVaultId).error().message,
            "Invalid wrapped vault key");
  // Sixty well-formed bytes pass the form check, so here the tag decides. "Invalid password" is
  // kept for this case, apart from damaged metadata.
  EXPECT_EQ(v2::unwrap_dek(kek, b64(std::string(60, 'w')), kVaultId).error().message, "Invalid password");
}

TEST(VaultGeneration, WrappedKeyMatchesTheDocumentedLayout) {
  // The span handed to wrap_dek_with_nonce points into this string, so it must stay alive and
  // unchanged through the call. It is also reused for the expected value.
  const std::string nonce = from_hex("0102030405060708090a0b0c");
  auto kek = bytes(std::string(32, 'k'));
  auto wrapped = v2::wrap_dek_with_nonce(
      kek, fixed_dek(), kVaultId,
      std::span<const std::uint8_t, 12>(reinterpret_cast<const std::uint8_t*>(nonce.data()), 12));
  ASSERT_TRUE(wrapped);
  // The wrapped key is nonce, ciphertext and tag in base64, with no prefix or version bytes. Its
  // associated data is the label followed directly by the vault id.
  std::string expect = b64(
      nonce + evp_seal(std::string(32, 'k'), nonce, std::string(kDekAadLabel) + kVaultId, from_hex(hex(fixed_dek()))));
  EXPECT_EQ(*wrapped, expect);
  auto dek = v2::unwrap_dek(kek, *wrapped, kVaultId);
  ASSERT_TRUE(dek);
  EXPECT_TRUE(dek->equals(fixed_dek()));
}

TEST(VaultSealedValue, MatchesTheLayoutBuiltWithPlainOpenssl) {
  const std::string fk = openssl_hkdf(hex(fixed_dek()), kFieldKeyLabel);
  auto nonce = std::span<const std::uint8_t, 12>(reinterpret_cast<const std::uint8_t*>(kNonce.data()), 12);
  // The lengths 0, 7 and 300 cover an empty text, a short one in the 256-byte bucket and one that
  // needs 1024.
  for (const std::string& text : std::vector<std::string>{"", "hunter2", std::string(300, 'x')}) {
    auto ours = v2::seal_with_nonce(fixed_dek(), kVaultId, text, host_pw(), nonce);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, oracle_value(padded(text, text.size() < 253 ? 256 : 1024), kNonce, host_pw(), fk));
  }
}

// A text goes into the smallest bucket that holds it plus the 4 length bytes, so sealed sizes
// change only at 252, 1020, 4092 and 8188. For 252 bytes: 256 padded, 286 with version, nonce and
// tag, 384 in base64, 393 with the 9-character prefix. One byte more needs the 1024 bucket and
// gives 1417.
TEST(VaultSealedValue, SizesFollowTheBuckets) {
  struct Case {
    std::size_t len;
    std::size_t text_len;
  } cases[] = {{0, 393},     {252, 393},    {253, 1417},   {1020, 1417},  {1021, 5513},
               {4092, 5513}, {4093, 10973}, {8188, 10973}, {8189, 21897}, {16380, 21897}};
  const VaultKey key = test_key();
  for (const auto& c : cases) {
    std::string text(c.len, 'a');
    auto sealed = key.seal(text, host_pw());
    ASSERT_TRUE(sealed) << c.len;
    EXPECT_EQ(sealed->size(), c.text_len) << c.len;
    auto opened = key.open(*sealed, host_pw());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, text);
  }
  // The largest bucket is 16384 bytes, of which 4 hold the length, so 16380 is the last size that
  // fits.
  EXPECT_EQ(key.seal(std::string(16381, 'a'), host_pw()).error().message, "Value is too large for the vault (16 KB)");
  // Bytes are counted, not characters: 5461 three-byte characters are 16383 bytes.
  std::string wide;
  for (int i = 0; i < 5461; ++i) wide += "\xe2\x82\xac";
  EXPECT_EQ(key.seal(wide, host_pw()).error().message, "Value is too large for the vault (16 KB)");
  std::string wide_ok;
  for (int i = 0; i < 84; ++i) wide_ok += "\xe2\x82\xac";  // 252 bytes
  // With the 4 length bytes, 252 bytes fill the 256 bucket exactly, so the multi-byte text has the
  // same sealed size as 252 plain letters.
  EXPECT_EQ(key.seal(wide_ok, host_pw())->size(), 393u);
}

TEST(VaultSealedValue, EachSealIsFreshAndOpensOnlyAtItsCoordinateAndGeneration) {
  const VaultKey key = test_key();
  auto a = key.seal("s3cret", host_pw());
  auto b = key.seal("s3cret", host_pw());
  ASSERT_TRUE(a && b);
  // Each seal draws a new nonce, so equal texts at the same place give different values and cannot
  // be matched by comparing them.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*key.open(*b, host_pw()), "s3cret");

  // Each row changes one part of what the value is bound to. The coordinate and vault id enter
  // through the associated data, the data key through the field key, and all of them end in the
  // same message.
  struct Case {
    const char* what;
    VaultKey key;
    Coord coord;
  } wrong[] = {
      {"store", key, Coord::make("identities", "h1", {"ssh_config", "password"})},
      {"entity", key, Coord::make("hosts", "h2", {"ssh_config", "password"})},
      {"path", key, Coord::make("hosts", "h1", {"ssh_config", "passphrase"})},
      {"shorter path", key, Coord::make("hosts", "h1", {"ssh_config"})},
      {"vault id, same data key", VaultKey::v2("00000000-0000-4000-8000-000000000000", fixed_dek()), host_pw()},
      {"data key, same vault id", VaultKey::v2(kVaultId, bytes(std::string(32, 'z'))), host_pw()},
  };
  for (const auto& w : wrong) EXPECT_EQ(w.key.open(*a, w.coord).error().message, "Decryption failed") << w.what;
}

// path_json writes an index step as -1 whatever its number, so a sealed value still opens after
// its array element moves, here from 0 to 7. A member named "0" is written with quotes and a null
// step as null, so neither can stand in for an index.
TEST(VaultSealedValue, IndexStepsAreBoundAsArrayElementsOnly) {
  const VaultKey key = test_key();
  Coord at0{"hosts", "h1", {PathSegment::member("tags"), PathSegment::at(0)}};
  Coord at7{"hosts", "h1", {PathSegment::member("tags"), PathSegment::at(7)}};
  Coord key0{"hosts", "h1", {PathSegment::member("tags"), PathSegment::member("0")}};
  Coord nul{"hosts", "h1", {PathSegment::member("tags"), PathSegment::null()}};
  auto v = key.seal("x", at0);
  ASSERT_TRUE(v);
  EXPECT_EQ(*key.open(*v, at7), "x");
  EXPECT_EQ(key.open(*v, key0).error().message, "Decryption failed");
  EXPECT_EQ(key.open(*v, nul).error().message, "Decryption failed");
}

TEST(VaultSealedValue, PathJsonEscapesAsDocumented) {
  struct Case {
    std::vector<PathSegment> path;
    const char* json;
  } cases[] = {
      {{}, "[]"},
      {{PathSegment::member("ssh_config"), PathSegment::member("password")}, "[\"ssh_config\",\"password\"]"},
      {{PathSegment::member("a\nb")}, "[\"a\\u000ab\"]"},
      {{PathSegment::member("q\"b\\s")}, "[\"q\\\"b\\\\s\"]"},
      {{PathSegment::member("\x01\x1f")}, "[\"\\u0001\\u001f\"]"},
      {{PathSegment::member("caf\xc3\xa9")}, "[\"caf\xc3\xa9\"]"},
      {{PathSegment::at(12), PathSegment::null(), PathSegment::member("/")}, "[-1,null,\"/\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(v2::path_json(c.path), c.json);
  // Checks the helper's own length first: label 12, vault id 36, four separators, "hosts" 5, "h1"
  // 2, "[]" 2 and two version bytes make 63.
  EXPECT_EQ(field_aad_text(kVaultId, "hosts", "h1", "[]").size(), 12 + 36 + 4 + 5 + 2 + 2 + 2u);
  auto aad = v2::field_aad(kVaultId, Coord::make("hosts", "h1"));
  EXPECT_EQ(std::string(aad.begin(), aad.end()), field_aad_text(kVaultId, "hosts", "h1", "[]"));
}

// The errors tell three stages apart: prefix, then base64 and layout, then authentication. The
// 285-byte row is one short of the 286-byte minimum, while the swapped-version row has the full
// length and fails on its first two bytes alone. The altered row changes one base64 character
// inside the ciphertext, so the form stays valid and only the tag catches it.
TEST(VaultSealedValue, MalformedValuesAreRefused) {
  const VaultKey key = test_key();
  auto good = *key.seal("x", host_pw());
  struct Case {
    const char* what;
    std::string value;
    const char* error;
  } cases[] = {
      {"legacy prefix", "vault:AES256:AAAA", "Not a v2 vault value"},
      {"upper case prefix", "VAULT:v2:" + good.substr(9), "Not a v2 vault value"},
      {"short", "vault:v", "Not a v2 vault value"},
      {"prefix alone", "vault:v2:", "Malformed v2 vault value"},
      {"285 bytes", "vault:v2:" + b64(std::string("\x02\x01", 2) + std::string(283, 'a')), "Malformed v2 vault value"},
      {"swapped version", "vault:v2:" + b64(std::string("\x01\x02", 2) + std::string(284, 'a')),
       "Malformed v2 vault value"},
      {"unpadded", good.substr(0, good.size() - 1), "Malformed v2 vault value"},
      {"line break", good.substr(0, 100) + "\n" + good.substr(100), "Malformed v2 vault value"},
      {"altered", good.substr(0, 200) + (good[200] == 'A' ? "B" : "A") + good.substr(201), "Decryption failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(key.open(c.value, host_pw()).error().message, c.error) << c.what;
  // Each form opens only its own values.
  auto legacy = VaultKey::legacy(fixed_dek());
  // Both keys hold the same 32 bytes, so these refusals come from the prefix and not from a failed
  // decryption.
  auto legacy_value = *legacy.seal("x", host_pw());
  EXPECT_EQ(key.open(legacy_value, host_pw()).error().message, "Not a v2 vault value");
  EXPECT_EQ(legacy.open(good, host_pw()).error().message, "Not a v1 vault value");
  EXPECT_EQ(legacy.open("vault:AES256", host_pw()).error().message, "Not a v1 vault value");
}

TEST(VaultSealedValue, BadPaddingAndTextAreRefusedAfterAuthentication) {
  const std::string fk = openssl_hkdf(hex(fixed_dek()), kFieldKeyLabel);
  const VaultKey key = test_key();
  std::string long_len = padded("abc", 256);
  // The length bytes become 00 00 01 03, which is 259, more than the 252 bytes that follow the
  // length in this bucket.
  long_len[2] = 0x01;  // L = 300 > 252
  std::string fill = padded("abc", 256);
  // The text ends at offset 6, so offset 200 lies in the fill, where unpad accepts only zeros.
  fill[200] = 0x01;
  std::string odd_bucket = padded("abc", 300);
  struct Case {
    const char* what;
    std::string padded_text;
    const char* error_prefix;
  } cases[] = {
      {"length field beyond bucket", long_len, "Invalid vault padding"},
      {"non-zero fill", fill, "Invalid vault padding"},
      {"not a bucket size", odd_bucket, "Invalid vault padding"},
      {"not UTF-8", padded("\xff\xfe", 256), "UTF-8 decode failed: "},
      {"lone surrogate", padded("\xed\xa0\x80", 256), "UTF-8 decode failed: "},
      // After runs of plain ASCII, at and across the boundaries of the ASCII steps: the place is exact.
      {"bad byte after eight ASCII", padded("abcdefgh\xff", 256),
       "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 8"},
      {"cut short at the end", padded("abcdefghi\xc3", 256),
       "UTF-8 decode failed: incomplete utf-8 byte sequence from index 9"},
      {"surrogate after a character across the boundary", padded("abcdefg\xc3\xa9xxxxxxxx\xed\xa0\x80", 256),
       "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 17"},
      {"bad byte inside the first 32 ASCII", padded(std::string(31, 'a') + "\xff" + std::string(8, 'a'), 256),
       "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 31"},
      {"bad byte after 64 ASCII", padded(std::string(64, 'a') + "\xc3(", 256),
       "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 64"},
  };
  for (const auto& c : cases) {
    // The value is sealed with the right key, nonce and coordinate, so authentication passes and
    // the refusal must come from the padding or UTF-8 check.
    auto r = key.open(oracle_value(c.padded_text, kNonce, host_pw(), fk), host_pw());
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.what << ": " << r.error().message;
    // Rows that give an index are compared whole, since a prefix match on "index 8" would also
    // accept "index 80". The index counts from the start of the text, not of the bucket buffer: 7
    // letters, a 2-byte character and 8 letters put the surrogate at 17.
    if (std::string_view(c.error_prefix).find("index") != std::string_view::npos) {
      EXPECT_EQ(r.error().message, c.error_prefix) << c.what;
    }
  }
  // A long value of ASCII with characters between opens whole.
  std::string text;
  // When i is a multiple of 7 the piece is 5 bytes of two characters, otherwise 8 ASCII letters.
  // The 5-byte pieces shift what follows, so the characters fall at all offsets within an 8-byte
  // step. The total is 1285 * 8 + 215 * 5 = 11355 bytes, within the size limit.
  for (int i = 0; i < 1500; ++i) text += i % 7 ? "abcdefgh" : "\xc3\xa9\xe2\x82\xac";
  auto sealed = key.seal(text, host_pw());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(key.open(*sealed, host_pw()), text);
}

TEST(VaultLegacyValue, FormatAndFailures) {
  const SecretBytes key = fixed_dek();
  auto empty = vault_legacy::encrypt_with_key("", key);
  ASSERT_TRUE(empty);
  // Twelve nonce and 16 tag bytes are 28, or 40 characters in base64. The legacy form does not
  // pad, so its size follows the text, and encrypt_with_key returns the body without the prefix.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*vault_legacy::decrypt_with_key(*empty, key), "");
  auto a = *vault_legacy::encrypt_with_key("same", key);
  auto b = *vault_legacy::encrypt_with_key("same", key);
  EXPECT_NE(a, b);
  EXPECT_EQ(*vault_legacy::decrypt_with_key(b, key), "same");

  // A body made with plain OpenSSL (no associated data) opens.
  const std::string nonce = from_hex("0f0e0d0c0b0a090807060504");
  std::string oracle = b64(nonce + evp_seal(from_hex(hex(key)), nonce, "", "from openssl"));
  EXPECT_EQ(*vault_legacy::decrypt_with_key(oracle, key), "from openssl");

  const VaultKey lk = VaultKey::legacy(key);
  // Only the nonce length counts as "too short": 11 bytes stop there, while 12 pass and then fail
  // to decrypt for want of a tag. The last row authenticates properly and fails only because its
  // two bytes are not UTF-8.
  struct Case {
    std::string value;
    const char* error_prefix;
  } cases[] = {
      {"vault:AES256:", "Invalid ciphertext: too short"},
      {"vault:AES256:" + b64(std::string(11, 'n')), "Invalid ciphertext: too short"},
      {"vault:AES256:" + b64(std::string(12, 'n')), "Decryption failed: "},
      {"vault:AES256:" + a.substr(0, a.size() - 1), "Base64 decode failed: "},
      {"vault:AES256:#" + a.substr(1), "Base64 decode failed: "},
      {"vault:AES256:" + b64(nonce + evp_seal(from_hex(hex(key)), nonce, "", "\xc3\x28")), "UTF-8 decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = lk.open(c.value, Coord::make("x", "y"));
    ASSERT_FALSE(r) << c.value;
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
  }
  // Legacy values carry no coordinate.
  auto sealed = *lk.seal("anywhere", host_pw());
  EXPECT_TRUE(sealed.starts_with("vault:AES256:"));
  // A legacy value opens under a coordinate other than the one it was sealed with, because open
  // passes no associated data for this form. Moving such a value between records therefore goes
  // unnoticed.
  EXPECT_EQ(*lk.open(sealed, Coord::make("other", "z")), "anywhere");
}

TEST(VaultLegacyValue, VerifierOpensOnlyUnderItsKey) {
  auto v = vault_legacy::make_verifier(fixed_dek());
  ASSERT_TRUE(v);
  auto opened = vault_legacy::decrypt_with_key(*v, fixed_dek());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(vault_legacy::is_verifier_text(*opened));
  EXPECT_EQ(opened->size(), 21u);
  // Dropping the last of the 21 characters must fail, so a matching beginning is not enough.
  EXPECT_FALSE(vault_legacy::is_verifier_text(opened->substr(0, 20)));
  auto other = vault_legacy::decrypt_with_key(*v, bytes(std::string(32, 'o')));
  // A wrong key shows up as a failed decryption, before there is any text to compare.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message.starts_with("Decryption failed: "));
}

TEST(VaultKeyRepr, WritesExactlyAndReadsBothForms) {
  const VaultKey v2key = test_key();
  const VaultKey legacy = VaultKey::legacy(fixed_dek());
  std::string nums;
  // Builds "0,1,...,31", the bytes of fixed_dek in decimal, so the expected texts below can be
  // written out exactly.
  for (int i = 0; i < 32; ++i) nums += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(key_repr_write(legacy).view(), "{\"format\":1,\"material\":[" + nums + "],\"vault_id\":null}");
  EXPECT_EQ(key_repr_write(v2key).view(),
            "{\"format\":2,\"material\":[" + nums + "],\"vault_id\":\"" + kVaultId + "\"}");
  for (const VaultKey* k : {&v2key, &legacy}) {
    auto back = key_repr_parse(key_repr_write(*k).view());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == *k);
  }
  auto bare = key_repr_parse("[" + nums + "]");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(*bare == legacy);
  // Format 1 ignores the vault id, even a string, as well as unknown members and member order. The
  // result equals the plain legacy key.
  auto ignored_id = key_repr_parse("{\"material\":[" + nums + "],\"format\":1,\"vault_id\":\"x\",\"other\":true}");
  ASSERT_TRUE(ignored_id);
  EXPECT_TRUE(*ignored_id == legacy);

  // Format 2 needs a vault id string, and the material must be exactly 32 numbers from 0 to 255;
  // the rows try 31, 33 and a first number of 256. The repeated "format" has to be caught while
  // the text is parsed, since a finished JSON object keeps one value per name.
  struct Case {
    std::string text;
    const char* error_contains;
  } cases[] = {
      {"{\"format\":2,\"material\":[" + nums + "]}", "unsupported vault key format"},
      {"{\"format\":2,\"material\":[" + nums + "],\"vault_id\":null}", "unsupported vault key format"},
      {"{\"format\":3,\"material\":[" + nums + "],\"vault_id\":\"x\"}", "unsupported vault key format"},
      {"[" + nums.substr(0, nums.rfind(',')) + "]", "KeyRepr"},
      {"[" + nums + ",0]", "KeyRepr"},
      {"\"key\"", "KeyRepr"},
      {"{\"format\":1}", "`material`"},
      {"{\"material\":[" + nums + "]}", "`format`"},
      {"{\"format\":1,\"format\":1,\"material\":[" + nums + "]}", "duplicate"},
      {"{\"format\":1,\"material\":[256" + nums.substr(1) + "]}", "u8"},
  };
  for (const auto& c : cases) {
    auto r = key_repr_parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error_contains), std::string::npos) << c.text << " -> " << r.error().message;
  }
  // Equality covers the vault id and the form as well as the bytes: both comparisons use the same
  // 32-byte material.
  EXPECT_FALSE(test_key() == VaultKey::v2("other", fixed_dek()));
  EXPECT_FALSE(test_key() == legacy);
}

TEST(VaultPathSegment, JsonForms) {
  using nlohmann::json;
  EXPECT_EQ(to_json(PathSegment::member("a")), json("a"));
  EXPECT_EQ(to_json(PathSegment::at(3)), json(3));
  EXPECT_EQ(to_json(PathSegment::null()), json(nullptr));
  EXPECT_EQ(*read_path_segment(json("a")), PathSegment::member("a"));
  EXPECT_EQ(*read_path_segment(json(7)), PathSegment::at(7));
  EXPECT_EQ(*read_path_segment(json(nullptr)), PathSegment::null());
  // An index is a non-negative integer, so a negative number, a fraction and a boolean are refused
  // and not converted.
  for (const json& bad : {json(-1), json(1.5), json(true), json::array(), json::object()})
    EXPECT_FALSE(read_path_segment(bad)) << bad.dump();
}

TEST(VaultKeyMemory, ReleasedKeysLeaveNoKeyBytesBehind) {
  // Place keys in storage we own, release them, and look at what is left there.
  const SecretBytes material = bytes(std::string(32, '\x5a'));
  for (bool v2form : {false, true}) {
    // Raw storage outlives the object placed in it, so its bytes can still be read after the
    // destructor has run. The object must then be destroyed by hand.
    alignas(VaultKey) unsigned char storage[sizeof(VaultKey)];
    auto* k = v2form ? new (storage) VaultKey(VaultKey::v2(kVaultId, material))
                     : new (storage) VaultKey(VaultKey::legacy(material));
    // Proves that the key bytes lie inside the object itself. If they were held elsewhere, the
    // scan after the destructor would pass without showing anything.
    ASSERT_NE(std::search(storage, storage + sizeof storage, material.data(), material.data() + 32),
              storage + sizeof storage);
    k->~VaultKey();
    int run = 0, longest = 0;
    // The material is one repeated byte, so a leftover piece of the key shows as a run of 0x5a. A
    // run of up to three is tolerated, as single bytes may match by chance.
    for (unsigned char c : storage) {
      run = c == 0x5a ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 4) << "v2=" << v2form;
  }
  // Moving a key out wipes the source.
  alignas(SecretBytes) unsigned char storage[sizeof(SecretBytes)];
  auto* s = new (storage) SecretBytes(material);
  SecretBytes taken(std::move(*s));
  // Eight bytes are enough to detect a partial leftover. The source is searched before its
  // destructor runs, so the move itself must have done the wiping.
  EXPECT_EQ(std::search(storage, storage + sizeof storage, material.data(), material.data() + 8),
            storage + sizeof storage);
  s->~SecretBytes();
  EXPECT_TRUE(taken.equals(material));
}

}  // namespace
}  // namespace kt
