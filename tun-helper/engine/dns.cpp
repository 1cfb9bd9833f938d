/*
 * Reads DNS queries, builds replies, and keeps the two-way map between names and fake addresses.
 * parse_query records where the question ends, and reply() copies the question up to that offset,
 * so both must be given the same query bytes. error_reply needs just the header and serves queries
 * that did not parse. FakeIpPool hands out addresses in a ring and changes by_name_ and by_addr_
 * together, so that they stay inverses.
 */
#include "dns.hpp"

namespace kt::tun_helper::dns {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Query flags 0x0100 (RD) with rcode 0 give 0x8000 | 0x0100 | 0x0080 = 0x8180.
std::uint16_t reply_flags(std::uint16_t query_flags, std::uint8_t rcode) {
  // QR, the query's opcode and RD, RA; the rest clear.
  return static_cast<std::uint16_t>(0x8000 | (query_flags & 0x7900) | 0x0080 | (rcode & 0x0f));
}

}  // namespace

std::optional<Question> parse_query(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return std::nullopt;
  Question q;
  q.id = be16(b, 0);
  q.flags = be16(b, 2);
  if ((q.flags & 0x8000) != 0 || ((q.flags >> 11) & 0x0f) != 0) return std::nullopt;  // a reply, or not QUERY
  if (be16(b, 4) != 1) return std::nullopt;
  std::size_t at = 12;
  for (;;) {
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t len = b[at++];
    if (len == 0) break;
    if (len > 63 || at + len > b.size()) return std::nullopt;  // compression has no place in a question
    if (!q.name.empty()) q.name += '.';
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(b[at + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      q.name += c;
    }
    at += len;
    if (q.name.size() > 253) return std::nullopt;
  }
  // Type and class take four bytes, so a question for the root ends at 12 + 1 + 4 = 17.
  if (at + 4 > b.size()) return std::nullopt;
  q.qtype = be16(b, at);
  q.qclass = be16(b, at + 2);
  q.end = at + 4;
  return q;
}

std::vector<std::uint8_t> reply(std::span<const std::uint8_t> query, const Question& q, std::optional<std::uint32_t> a,
                                std::uint32_t ttl, std::uint8_t rcode) {
  std::vector<std::uint8_t> out;
  // An A record takes 2 + 2 + 2 + 4 + 2 + 4 = 16 bytes after the question.
  out.reserve(q.end + 16);
  put16(out, q.id);
  put16(out, reply_flags(q.flags, rcode));
  put16(out, 1);
  put16(out, a ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  // Copied from the query, not rebuilt from q.name, which was put in lower case: the asker gets
  // its own spelling back.
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(q.end));
  if (a) {
    put16(out, 0xC00C);  // the name of the question
    put16(out, kTypeA);
    put16(out, 1);
    put32(out, ttl);
    put16(out, 4);
    put32(out, *a);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> error_reply(std::span<const std::uint8_t> query, std::uint8_t rcode) {
  if (query.size() < 12 || (query[2] & 0x80) != 0) return std::nullopt;
  std::vector<std::uint8_t> out(12, 0);
  out[0] = query[0];
  out[1] = query[1];
  const std::uint16_t f = reply_flags(be16(query, 2), rcode);
  out[2] = static_cast<std::uint8_t>(f >> 8);
  out[3] = static_cast<std::uint8_t>(f & 0xff);
  return out;
}

std::uint32_t FakeIpPool::address_for(const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  // kBase itself is skipped. With size_ 5 the addresses run from kBase + 1 to kBase + 5, and the
  // sixth new name gets kBase + 1 again.
  const std::uint32_t addr = kBase + 1 + next_;
  next_ = (next_ + 1) % size_;
  if (auto old = by_addr_.find(addr); old != by_addr_.end()) {
    // Both maps drop the old pair; otherwise the pushed-out name would still lead to an address
    // that now belongs to another.
    by_name_.erase(old->second);
    by_addr_.erase(old);
  }
  by_name_.emplace(name, addr);
  by_addr_.emplace(addr, name);
  return addr;
}

std::optional<std::string> FakeIpPool::name_for(std::uint32_t addr) const {
  if (auto it = by_addr_.find(addr); it != by_addr_.end()) return it->second;
  return std::nullopt;
}

}  // namespace kt::tun_helper::dns
