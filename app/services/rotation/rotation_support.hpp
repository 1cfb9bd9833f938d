// Small pure pieces of the vault rotation and reset work: the approval secret, the request-id
// and approval-URL checks, the device label, and the generation decision. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/sync/vault_meta.hpp"
#include "kt/result.hpp"

namespace kt::rotation {

inline constexpr std::string_view kUntrustedApprovalUrl = "Untrusted approval URL";
inline constexpr std::string_view kInvalidRequestId = "Invalid rotation request id";

struct SecretAndHash {
  std::string secret;  // 43 characters, URL-safe base64 without padding
  std::string hash;    // lower-case hex SHA-256 of the secret's text
  ~SecretAndHash();
};
Result<SecretAndHash> secret_and_hash();
std::string sha256_hex(std::string_view text);

// Exactly 32 characters of "0123456789abcdef": the only ids that go into a URL path.
bool is_request_id(std::string_view id);
// "{origin}/terminal/vault/rotate/{request id}" and nothing else.
Status validate_approval_url(std::string_view url, std::string_view request_id, std::string_view web_origin);

// The host name when it reads as UTF-8, else "Desktop"; at most 128 characters.
std::string device_label();
std::string device_label_from(std::optional<std::string> host_name);

enum class GenerationDecision { Current, Rotating, Changed };
std::string_view to_string(GenerationDecision d);
GenerationDecision detect_generation(const std::optional<std::string>& local_vault_id,
                                     const std::optional<VaultMeta>& cloud, const std::vector<std::string>& retired,
                                     bool rotating);

}  // namespace kt::rotation
