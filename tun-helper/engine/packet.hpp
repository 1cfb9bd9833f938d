// IPv4/IPv6 packets as they come out of the TUN device: the header fields the engine routes on,
// and the UDP replies it writes back (DNS answers) with their checksums.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt::tun_helper::packet {

inline constexpr std::uint8_t kTcp = 6, kUdp = 17;

struct Ip {
  bool v6 = false;
  std::uint8_t proto = 0;
  std::array<std::uint8_t, 16> src{}, dst{};  // the first 4 bytes for IPv4
  std::size_t header_len = 0;
  std::size_t total_len = 0;
};

// The IP header of a whole, unfragmented packet without IPv6 extension headers; else nothing.
std::optional<Ip> parse_ip(std::span<const std::uint8_t> pkt);

struct Ports {
  std::uint16_t src = 0, dst = 0;
};
std::optional<Ports> ports(std::span<const std::uint8_t> l4);
// TCP flags byte (SYN 0x02, ACK 0x10) of the segment at l4.
std::uint8_t tcp_flags(std::span<const std::uint8_t> l4);

// A UDP datagram from `src`:`sport` to `dst`:`dport`, with IP and UDP checksums filled in.
std::vector<std::uint8_t> udp_packet(bool v6, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                                     const std::array<std::uint8_t, 16>& dst, std::uint16_t dport,
                                     std::span<const std::uint8_t> payload);

}  // namespace kt::tun_helper::packet
