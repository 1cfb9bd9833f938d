// SSH public keys as the mesh sees them: OpenSSH public-key lines parsed with libssh, and their
// fingerprints (a tagged SHA-256 or SHA-512 digest, written "SHA256:" + unpadded Base64 as
// OpenSSH prints it). Pure functions; SshKey owns one libssh key.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

struct ssh_key_struct;

namespace mesh_ssh {

struct SshKeyFree {
  void operator()(ssh_key_struct* k) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

enum class FingerprintKind : std::uint8_t { Sha256 = 0, Sha512 = 1 };

struct KeyFingerprint {
  FingerprintKind kind = FingerprintKind::Sha256;
  std::vector<std::uint8_t> digest;
  auto operator<=>(const KeyFingerprint&) const = default;
  // "SHA256:<unpadded base64>" / "SHA512:<unpadded base64>".
  std::string text() const;
  // The text form back; none unless the digest has its kind's length.
  static std::optional<KeyFingerprint> parse(std::string_view text);
};

// One OpenSSH public-key line (algorithm, Base64 blob, optional comment).
kt::Result<SshKey> parse_public_line(std::string_view line);
// The SHA-256 fingerprint of a key's wire encoding (its comment plays no part).
KeyFingerprint sha256_fingerprint(const ssh_key_struct* key);
std::optional<KeyFingerprint> line_fingerprint(std::string_view line);

std::string base64(const void* data, std::size_t n, bool pad = true);
std::optional<std::string> unbase64(std::string_view text);

}  // namespace mesh_ssh
