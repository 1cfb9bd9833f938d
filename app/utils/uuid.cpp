/*
 * Builds version-4 ids from 16 bytes of OpenSSL randomness and checks strings for the same
 * lower-case form, so what v4 returns passes is_v4.
 */
#include "app/utils/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace kt::uuid {

std::string v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The OS generator failing is not something to paper over with a weak id.
    throw std::runtime_error("random generator unavailable");
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xAB turns into
  // 0x4B, 0xFF into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  // Zero-padding guarantees 32 digits, which the fixed substr offsets rely on.
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool is_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The length check above keeps both indexes in range.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace kt::uuid
