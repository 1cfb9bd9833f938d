#include "app/services/vault/vault_base64.hpp"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

namespace kt::vault_base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// The symbol's six bits already shifted to their place in a group's 24, one table per place;
// bit 31 marks a byte outside the alphabet ("=" included), so four lookups and three ORs
// decode and check a group at once.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_placed() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (auto& place : t)
    for (auto& v : place) v = 0x80000000u;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    for (int k = 0; k < 4; ++k) t[k][c] = static_cast<std::uint32_t>(i) << (18 - 6 * k);
  }
  return t;
}
constexpr auto kPlaced = make_placed();

std::uint32_t group(const unsigned char* p) {
  return kPlaced[0][p[0]] | kPlaced[1][p[1]] | kPlaced[2][p[2]] | kPlaced[3][p[3]];
}

void put3(std::uint8_t* o, std::uint32_t v) {
  o[0] = static_cast<std::uint8_t>(v >> 16);
  o[1] = static_cast<std::uint8_t>(v >> 8);
  o[2] = static_cast<std::uint8_t>(v);
}

// 32 symbols a step with AVX2 (the nibble-table check and byte roll of vectorised decoders):
// every byte is checked against the alphabet by two table lookups of its nibbles, turned into its six
// bits by an offset chosen by its high nibble, and the 6-bit fields are packed by two
// multiply-adds. Stops at the first step holding a byte outside the alphabet and says how far it
// got; the scalar loops go on from there. Each step stores 32 bytes of which 24 are output, so
// the caller leaves 8 bytes of room behind the last step.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t n, std::uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                                          0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hi));
    v = _mm256_add_epi8(v, roll);
    v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pack_pairs), pack_quads);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();  // a decode may run from a static constructor, before the library's own
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

std::string describe_symbol(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

std::string encode_with(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (!pad) out.resize(out.size() - (3 - rest));
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kAlphabet, true); }

std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kUrlAlphabet, false); }

Result<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0) return failf("invalid length {}", text.size());
  if (out.size() < text.size() / 4 * 3) return fail("output too small");
  // Whole groups first, without the padding logic, four groups a step.
  const std::size_t full = text.empty() ? 0 : text.size() - 4;
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i0 = 0;
  if (full >= 48 && has_avx2()) {
    i0 = decode_avx2(in, full - 16, o);  // its last 32-byte store stays inside the output
    o += i0 / 4 * 3;
  }
  for (; i0 + 16 <= full; i0 += 16, o += 12) {
    const std::uint32_t v0 = group(in + i0), v1 = group(in + i0 + 4), v2 = group(in + i0 + 8),
                        v3 = group(in + i0 + 12);
    if ((v0 | v1 | v2 | v3) & 0x80000000u) break;
    // The four groups' 96 bits in order as two wide stores, not twelve byte stores.
    static_assert(std::endian::native == std::endian::little);
    const std::uint64_t head = std::byteswap((std::uint64_t{v0} << 40) | (std::uint64_t{v1} << 16) | (v2 >> 8));
    const std::uint32_t tail = std::byteswap((v2 << 24) | v3);
    std::memcpy(o, &head, 8);
    std::memcpy(o + 8, &tail, 4);
  }
  for (; i0 < full; i0 += 4, o += 3) {
    const std::uint32_t v = group(in + i0);
    if (v & 0x80000000u) break;
    put3(o, v);
  }
  // A bad group stops the fast loops: the checked loop below says why.
  std::size_t n = i0 / 4 * 3;
  for (std::size_t i = i0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        v <<= 6;
        continue;
      }
      std::int8_t s = kTable[static_cast<unsigned char>(c)];
      if (s < 0) {
        if (c == '=') return failf("invalid padding at offset {}", i + j);
        return failf("invalid symbol {} at offset {}", describe_symbol(c), i + j);
      }
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Canonical form: the bits that padding leaves unused must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return failf("invalid last symbol {} at offset {}", describe_symbol(text[i + 3 - static_cast<std::size_t>(pad)]),
                   i + 3 - static_cast<std::size_t>(pad));
    out[n++] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[n++] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[n++] = static_cast<std::uint8_t>(v);
  }
  return n;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const std::size_t n = TRY(decode_into(text, out));
  out.resize(n);
  return out;
}

}  // namespace kt::vault_base64
