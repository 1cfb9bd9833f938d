/*
 * Parses minisign keys and signatures and checks data against them with Ed25519. Text passes
 * through file_text, which yields the plain file, and lines_of, which splits it. The parsers then
 * decode the records and check their length and algorithm before copying fixed-size fields. verify
 * needs the key ids to match and two signatures to hold: one over the data or its digest, one over
 * the first signature plus the trusted comment. verify_text chains these steps and stops at the
 * first error.
 */
#include "app/services/update/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "app/services/vault/vault_base64.hpp"

namespace kt::minisign {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Blank lines are dropped and each line is trimmed, so the parsers' indexes count non-blank lines
// and CRLF files work. The views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    // The last line may lack a line break. substr has already taken the rest of the text, so the
    // loop ends here.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file text: given as is (it has a comment line) or base64 of it.
Result<std::string> file_text(std::string_view text, std::string_view what) {
  text = trim(text);
  // Base64 contains neither spaces nor colons, so this prefix cannot be mistaken for encoded text.
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto raw = vault_base64::decode(text);
  if (!raw) return failf("invalid {} encoding: {}", what, raw.error().message);
  return std::string(raw->begin(), raw->end());
}

// sig must point to 64 readable bytes, as the length is fixed below. A key that cannot be loaded
// or a failed setup gives false, the same as a wrong signature.
bool ed25519_ok(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const void* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so OpenSSL requires the digest type to be null here and the whole
  // message to be passed in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // EVP_DigestVerify can return a negative value on error, so only exactly 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(msg), len) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
    return fail("BLAKE2b-512 is not available");
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  // An owned copy, because the file text that the lines point into is gone once the else block
  // ends.
  std::string body;
  auto t = trim(text);
  // A bare key line (base64 of the 42-byte record) is accepted as well.
  if (t.size() == 56 && !t.starts_with("untrusted comment:")) {
    body = std::string(t);
  } else {
    auto file = file_text(text, "public key");
    if (!file) return std::unexpected(file.error());
    auto ls = lines_of(*file);
    if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:"))
      return fail("invalid public key: not a minisign key file");
    body = std::string(ls[1]);
  }
  auto raw = vault_base64::decode(body);
  // The record is 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all, which base64
  // turns into 42 / 3 * 4 = 56 characters. An encoded key file is longer, so the 56-character test
  // above cannot catch one.
  if (!raw || raw->size() != 42) return fail("invalid public key: the key record is not 42 bytes");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("invalid public key: unsupported algorithm");
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

Result<Signature> parse_signature(std::string_view text) {
  auto file = file_text(text, "signature");
  if (!file) return std::unexpected(file.error());
  auto ls = lines_of(*file);
  // The four lines are the untrusted comment, the signature record, the trusted comment and the
  // global signature. The first is only checked for its prefix and then dropped, as no signature
  // covers it.
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return fail("invalid signature: not a minisign signature file");
  auto raw = vault_base64::decode(ls[1]);
  // 2 algorithm bytes, 8 key id bytes and 64 signature bytes make 74. The fixed offsets in the
  // copies below rely on this check.
  if (!raw || raw->size() != 74) return fail("invalid signature: the signature record is not 74 bytes");
  Signature s;
  // The case of the second letter selects what was signed: "D" the digest, "d" the data itself.
  // verify follows this flag.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    s.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    s.prehashed = false;
  } else {
    return fail("invalid signature: unsupported algorithm");
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, s.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), s.sig.begin());
  // "trusted comment: " is 17 characters long with its final space. Only the text after it is part
  // of the globally signed message.
  s.trusted_comment = std::string(ls[2].substr(17));
  auto global = vault_base64::decode(ls[3]);
  if (!global || global->size() != 64) return fail("invalid signature: the global signature is not 64 bytes");
  std::copy(global->begin(), global->end(), s.global_sig.begin());
  return s;
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  // Comparing ids first gives a clearer error for a signature from another key than a plain
  // verification failure would.
  if (key.key_id != sig.key_id) return fail("signature was made with a different key");
  bool valid = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    // A digest that cannot be computed is returned as its own error, not reported as a bad
    // signature.
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_ok(key.key, sig.sig.data(), digest->data(), digest->size());
  } else {
    valid = ed25519_ok(key.key, sig.sig.data(), data.data(), data.size());
  }
  if (!valid) return fail("signature verification failed");
  // The trusted comment is bound to the signature by the global signature.
  std::string global_msg(sig.sig.begin(), sig.sig.end());
  // The order matters: the signed message is the 64 raw signature bytes followed directly by the
  // comment, with no separator.
  global_msg += sig.trusted_comment;
  if (!ed25519_ok(key.key, sig.global_sig.data(), global_msg.data(), global_msg.size()))
    return fail("trusted comment signature verification failed");
  return ok();
}

Status verify_text(std::string_view pubkey_text, std::string_view signature_text, std::string_view data) {
  auto key = parse_public_key(pubkey_text);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace kt::minisign
