/*
 * Turns OpenSSH public-key lines into libssh keys and their fingerprints, and fingerprints into
 * text and back. A line passes through parse_public_line, whose key sha256_fingerprint hashes;
 * line_fingerprint joins the two steps. The text form rests on base64 and unbase64, which adapt
 * OpenSSL's block functions to unpadded text.
 */
#include "mesh_ssh/ssh_key.hpp"

#include <libssh/libssh.h>
#include <openssl/evp.h>

namespace mesh_ssh {

void SshKeyFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

std::string base64(const void* data, std::size_t n, bool pad) {
  // Every 3 bytes, or part of 3, become 4 characters, plus one for the NUL that OpenSSL writes. A
  // 32-byte digest needs 45; 44 are kept, 43 without padding.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(data),
                            static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4) padded += '=';
  // Empty text is a valid encoding of no bytes, not a failure.
  if (padded.empty()) return std::string();
  std::string out(padded.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (len < 0) return std::nullopt;
  // OpenSSL counts padding as decoded zero bytes: 43 characters padded to 44 give 33, less one pad
  // is 32.
  std::size_t pads = 0;
  for (std::size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i) ++pads;
  out.resize(static_cast<std::size_t>(len) - pads);
  return out;
}

std::string KeyFingerprint::text() const {
  return std::string(kind == FingerprintKind::Sha256 ? "SHA256:" : "SHA512:") +
         base64(digest.data(), digest.size(), false);
}

std::optional<KeyFingerprint> KeyFingerprint::parse(std::string_view text) {
  KeyFingerprint f;
  std::size_t want = 0;
  if (text.starts_with("SHA256:")) {
    f.kind = FingerprintKind::Sha256;
    want = 32;
  } else if (text.starts_with("SHA512:")) {
    f.kind = FingerprintKind::Sha512;
    want = 64;
  } else {
    return std::nullopt;
  }
  auto body = text.substr(7);
  // unbase64 would accept padding, but the text form has none.
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = unbase64(body);
  // The digest must be exactly as long as its prefix promises.
  if (!bytes || bytes->size() != want) return std::nullopt;
  f.digest.assign(bytes->begin(), bytes->end());
  return f;
}

kt::Result<SshKey> parse_public_line(std::string_view line) {
  auto trimmed = line;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  auto sp = trimmed.find_first_of(" \t");
  if (sp == std::string_view::npos) return kt::fail("missing key data");
  // Copied because libssh needs a terminated string, which a view is not.
  std::string type(trimmed.substr(0, sp));
  auto rest = trimmed.substr(sp);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::string blob(rest.substr(0, rest.find_first_of(" \t\r\n")));
  if (blob.empty()) return kt::fail("missing key data");
  // This local does not hide the namespace: a name before :: is never looked up as a variable.
  auto kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return kt::failf("unknown key algorithm {}", type);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), kt, &key) != SSH_OK || key == nullptr)
    return kt::fail("invalid key data");
  return SshKey(key);
}

KeyFingerprint sha256_fingerprint(const ssh_key_struct* key) {
  KeyFingerprint f;
  unsigned char* hash = nullptr;
  size_t len = 0;
  // If hashing fails, the digest stays empty.
  if (ssh_get_publickey_hash(const_cast<ssh_key>(key), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    f.digest.assign(hash, hash + len);
    ssh_clean_pubkey_hash(&hash);
  }
  return f;
}

std::optional<KeyFingerprint> line_fingerprint(std::string_view line) {
  auto key = parse_public_line(line);
  if (!key) return std::nullopt;
  return sha256_fingerprint(key->get());
}

}  // namespace mesh_ssh
