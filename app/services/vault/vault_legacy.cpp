/*
 * Derives the legacy vault key from a password and uses it to seal and open short texts as base64.
 * The sealed form carries its own nonce, so the key and the string are enough to open it. A
 * verifier is a known text sealed under the key: opening it and passing the result to
 * is_verifier_text() tells whether the key is right.
 */
#include "app/services/vault/vault_legacy.hpp"

#include <array>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>

#include "app/services/vault/vault_base64.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"

namespace kt::vault_legacy {
namespace {

// Fixed for every legacy vault: changing either locks every legacy vault out.
constexpr std::array<std::uint8_t, 32> kLegacySalt = {'K', 'e', 's', 'T', 'e', 'r', 'm', 'i', 'n', 'a', 'l',
                                                      '/', 'v', 'a', 'u', 'l', 't', '/', 'v', '1', '/', 's',
                                                      'a', 'l', 't', '/', '0', '1', 0,   0,   0,   0};
constexpr std::string_view kVerifierText = "kt-vault-verifier-v1.";
static_assert(kVerifierText.size() == 21);

constexpr std::size_t kNonce = 12;

}  // namespace

Result<SecretBytes> derive_key(std::string_view password) {
  SecretBytes key(32);
  // These numbers shape the key as much as the salt does; changing one derives a different key
  // from the same password.
  int rc = vault_crypto_v2::argon2id(password, kLegacySalt, 3, 65536, 4, key);
  if (rc != 0) {
    if (vault_crypto_v2::argon2_params_refused(rc)) return failf("Argon2 params error: {}", argon2_error_message(rc));
    return failf("Key derivation failed: {}", argon2_error_message(rc));
  }
  return key;
}

Result<std::string> encrypt_with_key(std::string_view plaintext, const SecretBytes& key) {
  SecretBytes k(key);
  std::array<std::uint8_t, kNonce> nonce{};
  // A fresh nonce for each call keeps one key from sealing two texts under the same nonce, and
  // makes equal texts encrypt differently.
  TRY(secure_random(nonce));
  auto ct = vault_crypto_v2::aead_seal(
      k, nonce, {}, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!ct) return failf("Encryption failed: {}", ct.error().message);
  // Layout before encoding: bytes 0 to 11 are the nonce and the sealed data starts at byte 12,
  // where decrypt_with_key() splits it.
  std::vector<std::uint8_t> raw(nonce.begin(), nonce.end());
  raw.insert(raw.end(), ct->begin(), ct->end());
  return vault_base64::encode(raw);
}

Result<std::string> decrypt_with_key(std::string_view body, const SecretBytes& key) {
  SecretBytes k(key);
  auto raw = vault_base64::decode(body);
  if (!raw) return failf("Base64 decode failed: {}", raw.error().message);
  // Guards the split below, since first(12) on a shorter span is undefined. Exactly 12 bytes
  // passes and leaves aead_open() an empty input.
  if (raw->size() < kNonce) return fail("Invalid ciphertext: too short");
  auto span = std::span<const std::uint8_t>(*raw);
  auto pt = vault_crypto_v2::aead_open(k, span.first(kNonce), {}, span.subspan(kNonce));
  if (!pt) return failf("Decryption failed: {}", pt.error().message);
  if (auto fault = vault_crypto_v2::utf8_fault(pt->view())) return failf("UTF-8 decode failed: {}", *fault);
  return std::string(pt->view());
}

Result<std::string> make_verifier(const SecretBytes& key) { return encrypt_with_key(kVerifierText, key); }

bool is_verifier_text(std::string_view plaintext) {
  // The size test must come first, because CRYPTO_memcmp reads 21 bytes from both sides. Its
  // running time does not depend on where they differ.
  return plaintext.size() == kVerifierText.size() &&
         CRYPTO_memcmp(plaintext.data(), kVerifierText.data(), kVerifierText.size()) == 0;
}

}  // namespace kt::vault_legacy
