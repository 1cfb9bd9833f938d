/*
 * Reads IP, TCP and UDP headers from raw packets, builds UDP packets and joins consecutive TCP
 * segments into one large packet. SegmentJoiner works in rounds: take copies the first segment and
 * appends those that continue it, then finish rewrites lengths and checksums, fills in the Offload
 * header and empties the joiner. The checksum helpers sum and fold serve both the UDP builder and
 * the joiner.
 */
#include "engine/packet.hpp"

#include <cstring>

namespace kt::tun_helper::packet {

namespace {

// The caller must have checked that b holds at + 2 bytes.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

// Adds big-endian 16-bit words without folding, so calls can be chained through acc. An odd last
// byte counts as a high byte: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Only the last piece of a
// chain may therefore have an odd length.
std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  return acc;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Adds the carries back in and inverts: 0x12345 becomes 0x2345 + 1 = 0x2346, and the result is
// 0xdcb9.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc & 0xffff);
}

}  // namespace

std::optional<Ip> parse_ip(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  Ip ip;
  const unsigned version = b[0] >> 4;
  if (version == 4) {
    if (b.size() < 20) return std::nullopt;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    ip.header_len = std::size_t{b[0] & 0x0fu} * 4;
    ip.total_len = be16(b, 2);
    if (ip.header_len < 20 || ip.total_len < ip.header_len || ip.total_len > b.size()) return std::nullopt;
    // The mask covers the more-fragments bit and the offset but not DF, so a packet with 0x4000
    // passes.
    if ((be16(b, 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
    ip.proto = b[9];
    std::memcpy(ip.src.data(), b.data() + 12, 4);
    std::memcpy(ip.dst.data(), b.data() + 16, 4);
    return ip;
  }
  if (version == 6) {
    if (b.size() < 40) return std::nullopt;
    ip.v6 = true;
    ip.header_len = 40;
    ip.total_len = 40 + std::size_t{be16(b, 4)};
    if (ip.total_len > b.size()) return std::nullopt;
    // Extension headers are not walked: a packet that has one reports that header's number as
    // proto.
    ip.proto = b[6];
    std::memcpy(ip.src.data(), b.data() + 8, 16);
    std::memcpy(ip.dst.data(), b.data() + 24, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<Ports> ports(std::span<const std::uint8_t> l4) {
  if (l4.size() < 8) return std::nullopt;
  return Ports{be16(l4, 0), be16(l4, 2)};
}

std::uint8_t tcp_flags(std::span<const std::uint8_t> l4) { return l4.size() >= 14 ? l4[13] : 0; }

// The lengths go into 16-bit fields, so over IPv4 the payload may have at most 65535 - 20 - 8 =
// 65507 bytes.
std::vector<std::uint8_t> udp_packet(bool v6, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                                     const std::array<std::uint8_t, 16>& dst, std::uint16_t dport,
                                     std::span<const std::uint8_t> payload) {
  const std::size_t ip_len = v6 ? 40 : 20, alen = v6 ? 16 : 4;
  const std::size_t udp_len = 8 + payload.size();
  std::vector<std::uint8_t> out(ip_len + udp_len, 0);
  std::uint8_t* ip = out.data();
  if (v6) {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<std::uint32_t>(udp_len));
    ip[6] = kUdp;
    ip[7] = 64;
    std::memcpy(ip + 8, src.data(), 16);
    std::memcpy(ip + 24, dst.data(), 16);
  } else {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint32_t>(out.size()));
    put16(ip + 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = kUdp;
    std::memcpy(ip + 12, src.data(), 4);
    std::memcpy(ip + 16, dst.data(), 4);
    // Summed while the checksum field is still zero, and after the other header fields are set.
    put16(ip + 10, fold(sum(ip, 20)));
  }
  std::uint8_t* udp = ip + ip_len;
  put16(udp, sport);
  put16(udp + 2, dport);
  put16(udp + 4, static_cast<std::uint32_t>(udp_len));
  std::memcpy(udp + 8, payload.data(), payload.size());
  // The UDP checksum also covers a pseudo header of addresses, protocol and length, which is
  // summed but not sent.
  std::uint32_t acc = sum(src.data(), alen);
  acc = sum(dst.data(), alen, acc);
  acc += kUdp;
  acc += static_cast<std::uint32_t>(udp_len);
  acc = sum(udp, udp_len, acc);
  std::uint16_t c = fold(acc);
  // In UDP a zero field means that no checksum was made, so a computed zero is sent as 0xffff.
  put16(udp + 6, c == 0 ? 0xffff : c);
  return out;
}

// Rounds down to full segments: room 4000 with mss 1460 gives 2920. Room for one segment or less
// is returned as it is.
std::size_t whole_segments(std::size_t room, std::size_t mss) {
  return mss > 0 && room > mss ? room - room % mss : room;
}

// Returns false without changing the joined data when the packet can't be added.
bool SegmentJoiner::take(std::span<const std::uint8_t> pkt) {
  auto ip = parse_ip(pkt);
  if (!ip || ip->proto != kTcp || (!ip->v6 && ip->header_len != 20) || ip->total_len < ip->header_len + 20)
    return false;
  const std::uint8_t* tcp = pkt.data() + ip->header_len;
  const std::uint8_t flags = tcp[13];
  // Only a 20-byte TCP header with ACK and perhaps PSH qualifies: flags 0x18 pass, 0x11 with FIN
  // do not.
  if ((tcp[12] >> 4) != 5 || (flags & 0x10) == 0 || (flags & ~0x18) != 0) return false;
  const std::size_t payload = ip->total_len - ip->header_len - 20;
  if (payload == 0) return false;
  const std::uint32_t seq = be32(tcp + 4);
  if (len_ == 0) {
    std::memcpy(buf_.data(), pkt.data(), ip->total_len);
    len_ = ip->total_len;
    ip_len_ = ip->header_len;
    segs_ = 1;
    mss_ = payload;
    next_seq_ = seq + static_cast<std::uint32_t>(payload);
    v6_ = ip->v6;
    short_seen_ = false;
    return true;
  }
  // The kernel cuts the joined packet at every mss_ bytes, so only the last segment may be
  // shorter: 1460, 1460 and 500 join, and after the 500 nothing more is taken.
  if (short_seen_ || ip->v6 != v6_ || seq != next_seq_ || payload > mss_ || len_ + payload > buf_.size()) return false;
  const std::uint8_t* open = buf_.data();
  const std::uint8_t* open_tcp = open + ip_len_;
  const bool same_addrs =
      v6_ ? std::memcmp(open + 8, pkt.data() + 8, 32) == 0 : std::memcmp(open + 12, pkt.data() + 12, 8) == 0;
  // Ports, acknowledgement number and window must match, since the joined packet has a single
  // header for all segments.
  if (!same_addrs || std::memcmp(open_tcp, tcp, 4) != 0 || std::memcmp(open_tcp + 8, tcp + 8, 4) != 0 ||
      std::memcmp(open_tcp + 14, tcp + 14, 2) != 0)
    return false;
  std::memcpy(buf_.data() + len_, tcp + 20, payload);
  len_ += payload;
  buf_[ip_len_ + 13] |= flags;  // PSH of any segment
  next_seq_ += static_cast<std::uint32_t>(payload);
  short_seen_ = payload < mss_;
  ++segs_;
  return true;
}

// The span points into buf_, so it must be used before the next take. A lone segment leaves
// unchanged with an empty Offload. Segments of 1460, 1460 and 500 over IPv4 give 3460 bytes with
// hdr_len 40 and gso_size 1460.
std::span<const std::uint8_t> SegmentJoiner::finish(Offload& hdr) {
  hdr = Offload{};
  const std::span<const std::uint8_t> out(buf_.data(), len_);
  if (segs_ > 1) {
    std::uint8_t* ip = buf_.data();
    std::uint8_t* tcp = ip + ip_len_;
    const std::size_t tcp_len = len_ - ip_len_;
    std::uint32_t acc = 0;
    if (v6_) {
      put16(ip + 4, static_cast<std::uint32_t>(tcp_len));
      acc = sum(ip + 8, 32);
    } else {
      put16(ip + 2, static_cast<std::uint32_t>(len_));
      put16(ip + 10, 0);
      put16(ip + 10, fold(sum(ip, 20)));
      acc = sum(ip + 12, 8);
    }
    acc += kTcp + static_cast<std::uint32_t>(tcp_len);
    // The kernel finishes the checksum: the field holds the pseudo header's sum, not inverted.
    put16(tcp + 16, static_cast<std::uint16_t>(~fold(acc)));
    hdr.flags = Offload::kNeedsCsum;
    hdr.gso_type = v6_ ? Offload::kGsoTcp6 : Offload::kGsoTcp4;
    hdr.hdr_len = static_cast<std::uint16_t>(ip_len_ + 20);
    hdr.gso_size = static_cast<std::uint16_t>(mss_);
    hdr.csum_start = static_cast<std::uint16_t>(ip_len_);
    // Position of the checksum field within the TCP header, counted from csum_start.
    hdr.csum_offset = 16;
  }
  len_ = segs_ = 0;
  return out;
}

}  // namespace kt::tun_helper::packet
