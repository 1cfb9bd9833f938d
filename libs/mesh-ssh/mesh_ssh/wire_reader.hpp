// WireReader: SSH wire fields (byte, uint32, uint64, string) read off the front of a buffer; a
// field not held whole reads as zero or empty and clears `ok`. The one reader of the library:
// GCC's link-time optimiser folded two identical readers of distinct types into one body, and a
// caller inlining it at mixed optimisation levels missed the `ok = false` written through the
// other type (a cut SFTP path then read as the empty one).
#pragma once

#include <cstdint>
#include <string_view>

namespace mesh_ssh {

struct WireReader {
  std::string_view b;
  bool ok = true;

  std::uint8_t u8() {
    if (b.empty()) return ok = false, 0;
    auto v = static_cast<std::uint8_t>(b[0]);
    b.remove_prefix(1);
    return v;
  }
  std::uint32_t u32() {
    if (b.size() < 4) return ok = false, 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
    b.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!ok || b.size() < n) return ok = false, std::string_view();
    auto s = b.substr(0, n);
    b.remove_prefix(n);
    return s;
  }
};

}  // namespace mesh_ssh
