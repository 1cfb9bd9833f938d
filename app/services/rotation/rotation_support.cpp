/*
 * Makes the approval secret and its hash, checks request ids and approval URLs, builds the device
 * label and compares the local vault id with the cloud's and the retired ones. The functions keep
 * no state between calls. A URL is compared only after its request id has passed the format check.
 */
#include "app/services/rotation/rotation_support.hpp"

#include <unistd.h>

#include <climits>

#include <openssl/sha.h>

#include "app/services/vault/vault_base64.hpp"
#include "app/services/vault/vault_secret.hpp"
#include "kt/utf8.hpp"

namespace kt::rotation {

SecretAndHash::~SecretAndHash() { wipe_string(secret); }

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

Result<SecretAndHash> secret_and_hash() {
  // 32 bytes are 256 bits, so unpadded base64 gives 42 full six-bit characters and one for the
  // last four bits: 43.
  auto bytes = TRY(SecretBytes::random(32));
  SecretAndHash out;
  out.secret = vault_base64::encode_url(bytes.span());
  out.hash = sha256_hex(out.secret);
  return out;
}

bool is_request_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status validate_approval_url(std::string_view url, std::string_view request_id, std::string_view web_origin) {
  // The id goes first because the expected URL is built from it: with "../../x" as both id and URL
  // tail, the comparison alone would pass.
  if (!is_request_id(request_id)) return fail(std::string(kUntrustedApprovalUrl));
  std::string expected = std::string(web_origin) + "/terminal/vault/rotate/" + std::string(request_id);
  if (url != expected) return fail(std::string(kUntrustedApprovalUrl));
  return ok();
}

std::string device_label_from(std::optional<std::string> host_name) {
  std::string label = host_name && !host_name->empty() && utf8::is_valid(*host_name) ? *host_name : "Desktop";
  // At most 128 characters, cut on a character boundary.
  std::size_t chars = 0, i = 0;
  while (i < label.size() && chars < 128) {
    auto n = utf8::valid_sequence_length(label, i);
    // Stepping by at least one byte keeps the loop moving if no sequence length comes back.
    i += n ? n : 1;
    ++chars;
  }
  label.resize(i);
  return label;
}

std::string device_label() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so a truncated name still ends.
  if (::gethostname(buf, sizeof buf - 1) != 0) return device_label_from(std::nullopt);
  return device_label_from(std::string(buf));
}

std::string_view to_string(GenerationDecision d) {
  switch (d) {
    case GenerationDecision::Current: return "Current";
    case GenerationDecision::Rotating: return "Rotating";
    case GenerationDecision::Changed: return "Changed";
  }
  return "Current";
}

GenerationDecision detect_generation(const std::optional<std::string>& local_vault_id,
                                     const std::optional<VaultMeta>& cloud, const std::vector<std::string>& retired,
                                     bool rotating) {
  // A retired id means Changed even without cloud data. With no local id there is nothing to
  // compare, and only the rotating flag decides.
  if (local_vault_id) {
    for (const auto& r : retired)
      if (r == *local_vault_id) return GenerationDecision::Changed;
    if (cloud && cloud->vault_id != *local_vault_id) return GenerationDecision::Changed;
  }
  return rotating ? GenerationDecision::Rotating : GenerationDecision::Current;
}

}  // namespace kt::rotation
