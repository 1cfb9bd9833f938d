// The legacy vault format: one key per vault, Argon2id of the password with a fixed salt;
// values "vault:AES256:" + base64(nonce ‖ ChaCha20-Poly1305 ciphertext ‖ tag) with no
// associated data, no padding and no coordinate (the prefix is a historical marker: no AES is
// involved); and the verifier, the legacy sealing of a fixed text. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/services/vault/vault_secret.hpp"
#include "kt/result.hpp"

namespace kt::vault_legacy {

// The 32-byte legacy key of a password (64 MiB, 3 passes, 4 lanes).
Result<SecretBytes> derive_key(std::string_view password);
// The value body (base64, no prefix).
Result<std::string> encrypt_with_key(std::string_view plaintext, const SecretBytes& key);
// The text of a value body (the part after the prefix).
Result<std::string> decrypt_with_key(std::string_view body, const SecretBytes& key);

// A fresh verifier body for the key.
Result<std::string> make_verifier(const SecretBytes& key);
// Whether an opened verifier is exactly the fixed verifier text.
bool is_verifier_text(std::string_view plaintext);

}  // namespace kt::vault_legacy
