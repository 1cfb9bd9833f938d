// IPv4/IPv6 packets as they come out of the TUN device: the header fields the engine routes on,
// the UDP replies it writes back (DNS answers) with their checksums, and the TCP segments it
// joins before they go to the device.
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

// What the kernel reads before each packet on a device opened with IFF_VNET_HDR: struct
// virtio_net_hdr in host order (its header does not compile as C++).
struct Offload {
  static constexpr std::uint8_t kNeedsCsum = 1, kGsoTcp4 = 1, kGsoTcp6 = 4;
  std::uint8_t flags = 0, gso_type = 0;
  std::uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
};
static_assert(sizeof(Offload) == 10);

// How much of `room` bytes to read for one flow at a time: whole segments of `mss` bytes when
// there is room for more than one, so that a full read goes out as one joined packet rather than
// that packet and a short segment left over (`room` as it is otherwise).
std::size_t whole_segments(std::size_t room, std::size_t mss);

// TCP segments that one flow sends back to back, joined into one large packet that the kernel
// splits again (GSO, told by the Offload header written before it): one write and one pass
// through the kernel's stack for a whole window instead of one per segment.
class SegmentJoiner {
 public:
  // True when `pkt` was taken: it continues the open packet, or opens one when none is. Taken are
  // data segments with ACK (and PSH) alone and no IP or TCP options; one continues the open packet
  // when it is the same flow's next sequence number with the same acknowledgement and window,
  // no longer than the first segment, after no shorter one, within 64 KiB in all.
  bool take(std::span<const std::uint8_t> pkt);
  bool empty() const { return len_ == 0; }
  // The packet to write and the header that tells the kernel how to split it (a single segment
  // goes as it came, with an empty header); the joiner is empty again afterwards.
  std::span<const std::uint8_t> finish(Offload& hdr);

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65535);
  std::size_t len_ = 0, ip_len_ = 0, segs_ = 0, mss_ = 0;
  std::uint32_t next_seq_ = 0;
  bool v6_ = false, short_seen_ = false;
};

}  // namespace kt::tun_helper::packet
