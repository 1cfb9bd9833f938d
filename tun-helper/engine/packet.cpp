#include "engine/packet.hpp"

#include <cstring>

namespace kt::tun_helper::packet {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  return acc;
}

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
    ip.header_len = std::size_t{b[0] & 0x0fu} * 4;
    ip.total_len = be16(b, 2);
    if (ip.header_len < 20 || ip.total_len < ip.header_len || ip.total_len > b.size()) return std::nullopt;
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
    put16(ip + 10, fold(sum(ip, 20)));
  }
  std::uint8_t* udp = ip + ip_len;
  put16(udp, sport);
  put16(udp + 2, dport);
  put16(udp + 4, static_cast<std::uint32_t>(udp_len));
  std::memcpy(udp + 8, payload.data(), payload.size());
  std::uint32_t acc = sum(src.data(), alen);
  acc = sum(dst.data(), alen, acc);
  acc += kUdp;
  acc += static_cast<std::uint32_t>(udp_len);
  acc = sum(udp, udp_len, acc);
  std::uint16_t c = fold(acc);
  put16(udp + 6, c == 0 ? 0xffff : c);
  return out;
}

}  // namespace kt::tun_helper::packet
