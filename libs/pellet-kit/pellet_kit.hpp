// Small shared helpers: identifiers for backend request paths and masking secrets for logs.
// Thread-safe (each thread draws from its own OS-seeded generator).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellet_kit {

namespace id {
inline constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

namespace random {
// count characters, each uniform over the 36-character alphabet (the alphabet argument names
// the alphabet in use; only kAlphabet is supported).
std::string pick_chars(std::string_view alphabet, std::size_t count);
}  // namespace random

namespace session {
// A 12-character per-process prefix, the wall clock in milliseconds, and 5 random characters.
std::string generate_session_id();
}  // namespace session
}  // namespace id

namespace mask {
// "<none>", "<empty>", "***" for short secrets, else first n + "***" + last n characters.
std::string mask_secret(const std::optional<std::string>& secret, std::size_t visible);
}  // namespace mask

}  // namespace pellet_kit
