// Our minisign verifier on OpenSSL: Ed25519 over the file (legacy "Ed") or over its
// BLAKE2b-512 digest ("ED"), and the global signature over the trusted comment. Keys and
// signatures arrive as the updater stores them: base64 of the whole key or signature file
// (the raw file text is accepted too). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kt/result.hpp"

namespace kt::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_sig{};
};

// The updater's key setting: base64 of the key file, the key file itself, or its key line.
Result<PublicKey> parse_public_key(std::string_view text);
// The manifest's signature: base64 of the .minisig file, or the file itself.
Result<Signature> parse_signature(std::string_view text);
Status verify(const PublicKey& key, const Signature& sig, std::string_view data);
// Both decodings and the check in one.
Status verify_text(std::string_view pubkey_text, std::string_view signature_text, std::string_view data);

}  // namespace kt::minisign
