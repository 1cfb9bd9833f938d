/*
 * Builds a one-question DNS query and reads the addresses and lowest TTL out of a reply. The
 * parser checks the header, walks the questions, then the answers, carrying one offset that
 * skip_name moves past each name. Each read is preceded by a length check, because the byte
 * readers make none. Malformed input returns an error instead of partial results.
 */
#include "app/services/proxy/dns_codec.hpp"

#include <openssl/rand.h>

#include <limits>
#include <random>

namespace kt::dns {
namespace {

// The caller must have checked that at + 1 is inside the message. The casts stop a signed char
// from sign-extending; bytes 01 2C give 300.
std::uint16_t be16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

std::uint32_t be32(std::string_view m, std::size_t at) {
  return static_cast<std::uint32_t>(be16(m, at)) << 16 | be16(m, at + 2);
}

std::string_view strip_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The question name as dotted text, when it is written out in labels (no pointer).
std::optional<std::string> read_plain_name(std::string_view m, std::size_t at) {
  std::string out;
  while (at < m.size()) {
    auto len = static_cast<unsigned char>(m[at]);
    if (len == 0) return out;
    // A length byte of 0x40 or more is not a plain label, so compression pointers end here as
    // nullopt, as does a label running past the end.
    if (len >= 0x40 || at + 1 + len > m.size()) return std::nullopt;
    if (!out.empty()) out.push_back('.');
    out.append(m.substr(at + 1, len));
    at += 1 + len;
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t next_query_id() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    thread_local std::mt19937 fallback{std::random_device{}()};
    id = static_cast<std::uint16_t>(fallback());
  }
  return id;
}

Result<std::string> encode_a_query(std::uint16_t id, std::string_view host) {
  std::string_view name = strip_trailing_dots(host);
  if (name.empty() || name.size() > 253) return failf("invalid DNS name '{}'", name);
  std::string q;
  // A name of n characters takes n + 1 bytes as labels, and the tail takes 5: "a.bc" becomes 1 a 2
  // b c, then five more.
  q.reserve(12 + name.size() + 6);
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  // Flags with recursion desired, one question, and zero for the other three counts. The explicit
  // length keeps the embedded zero bytes.
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label would write a zero length and end the name early, so "a..b" is refused.
    if (label.empty() || label.size() > 63) return failf("invalid DNS label in '{}'", name);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The zero that ends the name, then type A and class IN.
  q.append("\x00\x00\x01\x00\x01", 5);
  return q;
}

Result<std::size_t> skip_name(std::string_view msg, std::size_t offset) {
  for (;;) {
    if (offset >= msg.size()) return fail("dns name truncated");
    auto b = static_cast<unsigned char>(msg[offset]);
    // A pointer is two bytes and ends the name, so the offset after it is where the next field
    // starts.
    if (b >= 0xC0) {
      offset += 2;
      if (offset > msg.size()) return fail("dns response truncated");
      return offset;
    }
    if (b == 0) return offset + 1;
    offset += std::size_t{b} + 1;
    if (offset > msg.size()) return fail("dns response truncated");
  }
}

Result<AAnswer> parse_a_response(std::string_view m, std::uint16_t id, std::optional<std::string_view> expected_name) {
  if (m.size() < 12) return fail("dns response too short");
  if (be16(m, 0) != id) return fail("dns response id mismatch");
  if (!(static_cast<unsigned char>(m[2]) & 0x80)) return fail("dns response missing QR bit");
  if (int rcode = static_cast<unsigned char>(m[3]) & 0x0f; rcode != 0) return failf("dns rcode {}", rcode);
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  std::uint16_t qd = be16(m, 4), an = be16(m, 6);
  if (expected_name && qd != 1) return fail("dns response question mismatch");
  std::size_t off = 12;
  for (std::uint16_t i = 0; i < qd; ++i) {
    // Kept because skip_name moves off past the name, which is compared only after the type and
    // class are known to be present.
    std::size_t name_at = off;
    off = TRY(skip_name(m, off));
    if (off > kMax - 4) return fail("dns offset overflow");
    if (off + 4 > m.size()) return fail("dns response truncated");
    if (expected_name) {
      auto got = read_plain_name(m, name_at);
      std::string_view want = strip_trailing_dots(*expected_name);
      bool same = got && got->size() == want.size();
      for (std::size_t k = 0; same && k < want.size(); ++k) same = lower((*got)[k]) == lower(want[k]);
      if (!same || be16(m, off) != 1 || be16(m, off + 2) != 1) return fail("dns response question mismatch");
    }
    off += 4;
  }
  AAnswer out;
  std::optional<std::uint32_t> min_ttl;
  for (std::uint16_t i = 0; i < an; ++i) {
    off = TRY(skip_name(m, off));
    if (off > kMax - 10) return fail("dns offset overflow");
    if (off + 10 > m.size()) return fail("dns response truncated");
    std::uint16_t type = be16(m, off), klass = be16(m, off + 2), rdlen = be16(m, off + 8);
    std::uint32_t ttl = be32(m, off + 4);
    off += 10;
    if (off + rdlen > m.size()) return fail("dns response truncated");
    // Other records, such as a CNAME ahead of the address, are stepped over by their rdlen.
    if (type == 1 && klass == 1 && rdlen == 4) {
      out.addrs.push_back(be32(m, off));
      min_ttl = min_ttl ? std::min(*min_ttl, ttl) : ttl;
    }
    off += rdlen;
  }
  // A reply without A records still succeeds, with no addresses and a TTL of 0.
  out.min_ttl = min_ttl.value_or(0);
  return out;
}

}  // namespace kt::dns
