// The engine's pure parts: DNS questions and answers, the fake address pool, the SOCKS5 bytes it
// sends and the replies it accepts, and the TCP segments it joins for the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dns.hpp"
#include "engine/packet.hpp"
#include "engine/socks5.hpp"

namespace kt::tun_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Binary text reaches this as a std::string built with an explicit length, because a plain literal
// would stop at its first zero byte. The length has to be kept in step when a literal is edited.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// id 0xabcd, RD, one question for www.Example.com A IN.
const Bytes kQuery =
    bytes(std::string("\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + std::string("\x03www\x07"
                                                                                            "Example\x03"
                                                                                            "com\x00\x00\x01\x00\x01",
                                                                                            21));

TEST(EngineDns, QuestionIsReadAndAnsweredWithTheAddressGiven) {
  auto q = dns::parse_query(kQuery);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0xabcd);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->qtype, 1);
  // The question ends 33 bytes in: 12 of header, 17 of name with its length bytes and closing
  // zero, then 2 of type and 2 of class.
  EXPECT_EQ(q->end, kQuery.size());
  auto r = dns::reply(kQuery, *q, 0xC6120005u, 1);
  const Bytes want = bytes(std::string("\xab\xcd\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12) +
                           std::string("\x03www\x07"
                                       "Example\x03"
                                       "com\x00\x00\x01\x00\x01",
                                       21) +
                           std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x01\x00\x04\xc6\x12\x00\x05", 16));
  EXPECT_EQ(r, want);
  // Without an address: the question alone, no answer record, still NOERROR.
  Bytes none_want(want.begin(), want.begin() + 33);
  // Byte 7 is the low half of the answer count, so the copy cut after the question must say 0
  // where the full reply says 1.
  none_want[7] = 0;
  EXPECT_EQ(dns::reply(kQuery, *q, std::nullopt, 1), none_want);
}

TEST(EngineDns, QueriesThatAreNotOneStandardQuestionAreRefused) {
  struct Case {
    const char* what;
    Bytes query;
  };
  // Changes one byte of the good query, so a case can fail only for that byte. Offset 2 holds the
  // reply bit and the opcode, 5 the low half of the question count, 12 the first label's length.
  auto with = [](std::size_t at, std::uint8_t v) {
    Bytes b = kQuery;
    b[at] = v;
    return b;
  };
  const std::vector<Case> cases = {
      {"header only", Bytes(kQuery.begin(), kQuery.begin() + 12)},
      {"cut inside the name", Bytes(kQuery.begin(), kQuery.begin() + 20)},
      {"cut before the type", Bytes(kQuery.begin(), kQuery.end() - 3)},
      {"a reply, not a query", with(2, 0x81)},
      {"another opcode", with(2, 0x11)},
      {"two questions", with(5, 2)},
      {"a compression pointer", with(12, 0xc0)},
      {"a label over 63 bytes", with(12, 64)},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns::parse_query(c.query)) << c.what;
  // The name may not pass 253 characters.
  Bytes longq(kQuery.begin(), kQuery.begin() + 12);
  // Each label is legal by itself at 63 bytes, so only the total can be refused: 5 * 63 letters
  // and 4 dots make 319 characters.
  for (int i = 0; i < 5; ++i) {
    longq.push_back(63);
    longq.insert(longq.end(), 63, 'a');
  }
  // The closing zero label, then type A and class IN, so that nothing but the length is wrong with
  // this question.
  longq.insert(longq.end(), {0, 0, 1, 0, 1});
  EXPECT_FALSE(dns::parse_query(longq));

  // What cannot be parsed still gets an answer when the header is there, with the same id.
  auto e = dns::error_reply(with(5, 2), dns::kFormErr);
  ASSERT_TRUE(e);
  // The error reply is a bare header: the question is dropped and all four counts are zero, though
  // the query claimed two questions. The low four bits of the second 0x81 carry the error code, 1.
  EXPECT_EQ(*e, bytes(std::string("\xab\xcd\x81\x81\x00\x00\x00\x00\x00\x00\x00\x00", 12)));
  // Five bytes are less than a 12-byte header, so there is nothing to build an answer from.
  EXPECT_FALSE(dns::error_reply(Bytes(5, 0), dns::kFormErr));
  // Answering a reply could set two servers answering each other without end.
  EXPECT_FALSE(dns::error_reply(with(2, 0x81), dns::kFormErr)) << "never answer a reply";
}

TEST(EngineDns, PoolKeepsANamesAddressAndReusesTheOldestWhenFull) {
  // Room for three names, so the fourth has to push one out.
  dns::FakeIpPool pool(3);
  const auto a = pool.address_for("a.test"), b = pool.address_for("b.test"), c = pool.address_for("c.test");
  EXPECT_EQ(a, 0xC6120001u);  // 198.18.0.1
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(pool.address_for("b.test"), b);
  EXPECT_EQ(pool.name_for(c), "c.test");
  // a.test is the oldest both by when it was added and by when it was last asked for, so this
  // holds under either meaning of oldest.
  const auto d = pool.address_for("d.test");
  EXPECT_EQ(d, a) << "the oldest address is handed out again";
  EXPECT_EQ(pool.name_for(a), "d.test");
  // d.test now owns that address. A name that was pushed out comes back as a new one and takes
  // over another entry's address.
  EXPECT_NE(pool.address_for("a.test"), a) << "the evicted name gets a new address";
  EXPECT_FALSE(dns::FakeIpPool().name_for(0xC6130101u));
  EXPECT_TRUE(dns::FakeIpPool::contains(0xC613FFFEu));   // 198.19.255.254
  EXPECT_FALSE(dns::FakeIpPool::contains(0xC6140001u));  // 198.20.0.1
  EXPECT_EQ(dns::FakeIpPool().address_for("x"), 0xC6120001u);
}

TEST(EngineSocks5, RequestsAreTheBytesOfTheProtocol) {
  // Version 5, a count of one method, then the method: 0 for no authentication, 2 for name and
  // password. With credentials only the password method is offered, so the proxy cannot choose to
  // skip it.
  EXPECT_EQ(socks5::greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5::greeting(true), std::string("\x05\x01\x02", 3));
  EXPECT_EQ(*socks5::password_request("me", "pw"), std::string("\x01\x02me\x02pw", 7));
  // The length goes out in a single byte, so 255 is the most a user name can have. The same limit
  // holds for the host name of a CONNECT request below.
  EXPECT_FALSE(socks5::password_request(std::string(256, 'u'), "pw"));

  socks5::Target v4{.kind = socks5::Target::Kind::V4, .addr = {203, 0, 113, 10}, .name = {}, .port = 8080};
  // The port is sent high byte first: 8080 is 0x1f90.
  EXPECT_EQ(*socks5::connect_request(v4), std::string("\x05\x01\x00\x01\xcb\x00\x71\x0a\x1f\x90", 10));
  EXPECT_EQ(v4.text(), "203.0.113.10:8080");
  // Only the first four bytes are given and the rest start as zero; the last is set below, which
  // makes 2001:db8::1.
  socks5::Target v6{.kind = socks5::Target::Kind::V6, .addr = {0x20, 0x01, 0x0d, 0xb8}, .name = {}, .port = 443};
  v6.addr[15] = 1;
  EXPECT_EQ(*socks5::connect_request(v6),
            std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb", 22));
  EXPECT_EQ(v6.text(), "[2001:db8::1]:443");
  socks5::Target name{.kind = socks5::Target::Kind::Name, .addr = {}, .name = "web.test", .port = 80};
  // A name is sent as address type 3 with a length byte before it: 4 + 1 + 8 + 2 = 15 bytes. The
  // proxy then resolves it, not this side.
  EXPECT_EQ(*socks5::connect_request(name), std::string("\x05\x01\x00\x03\x08web.test\x00\x50", 15));
  EXPECT_EQ(name.text(), "web.test:80");
  name.name = std::string(256, 'n');
  EXPECT_FALSE(socks5::connect_request(name));
}

TEST(EngineSocks5, RepliesAreCheckedWithTheReasonInWords) {
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\x00", 2)), false), socks5::Method::None);
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\x02", 2)), true), socks5::Method::Password);
  // The proxy picked the password method though it was not offered, the flag being false. That
  // counts as the same failure as 0xff, the protocol's own "none acceptable".
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\x02", 2)), false).error().message,
            "the proxy accepts none of our authentication methods");
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\xff", 2)), true).error().message,
            "the proxy accepts none of our authentication methods");
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x04\x00", 2)), false).error().message,
            "the proxy does not speak SOCKS5");
  // This exchange has its own version number, 1 and not 5; the second byte is the status, and only
  // 0 is success.
  EXPECT_TRUE(socks5::check_password_reply(bytes(std::string("\x01\x00", 2))));
  EXPECT_EQ(socks5::check_password_reply(bytes(std::string("\x01\x01", 2))).error().message,
            "the proxy refused our credentials");

  // The first bytes of a CONNECT reply and the full length they announce. Five bytes are needed
  // because for a name the fifth is its length: 4 + 1 + 5 + 2 = 12. IPv4 gives 4 + 4 + 2 = 10 and
  // IPv6 4 + 16 + 2 = 22. With four bytes the answer is "not yet known", even for IPv4.
  struct Case {
    std::string head;
    std::optional<std::size_t> length;
  };
  for (const auto& c : std::vector<Case>{{std::string("\x05\x00\x00\x01\x7f", 5), 10},
                                         {std::string("\x05\x00\x00\x04\x00", 5), 22},
                                         {std::string("\x05\x00\x00\x03\x05", 5), 12},
                                         {std::string("\x05\x00\x00\x01", 4), std::nullopt}})
    EXPECT_EQ(socks5::connect_reply_length(bytes(c.head)), c.length);

  EXPECT_TRUE(socks5::check_connect_reply(bytes(std::string("\x05\x00\x00\x01\x7f\0\0\x01\x04\x38", 10))));
  EXPECT_EQ(socks5::check_connect_reply(bytes(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10))).error().message,
            "the proxy refused the connection: connection refused");
  EXPECT_EQ(socks5::check_connect_reply(bytes(std::string("\x05\x04\x00\x01\0\0\0\0\0\0", 10))).error().message,
            "the proxy refused the connection: host unreachable");
  // Code 0x2a is outside the codes the protocol names, so the message falls back to the number.
  EXPECT_EQ(socks5::check_connect_reply(bytes(std::string("\x05\x2a\x00\x01\0\0\0\0\0\0", 10))).error().message,
            "the proxy refused the connection: reply code 42");
  // The status byte says success, but address type 9 does not exist, so the end of the reply
  // cannot be found and it must not pass.
  EXPECT_EQ(socks5::check_connect_reply(bytes(std::string("\x05\x00\x00\x09\0", 5))).error().message,
            "the proxy sent a malformed CONNECT reply");
}

// Segments as lwIP sends them towards the device: 20-byte headers, both checksums filled in.
struct Seg {
  bool v6 = false;
  // With the default length of 1000 the next segment in order starts at 2000, which the tests
  // below rely on.
  std::uint32_t seq = 1000;
  std::size_t len = 1000;
  std::uint8_t flags = 0x10;  // ACK
  std::uint32_t ack = 0x0a0b0c0d;
  std::uint16_t window = 0x4000;
  std::uint16_t dport = 40000;
  // Extra header bytes, left as zeros. They must be multiples of 4, as both header length fields
  // count 4-byte words.
  std::size_t tcp_options = 0, ip_options = 0;
};

// Byte i of the stream: every segment's place shows in its bytes.
std::uint8_t stream_byte(std::uint32_t seq) { return static_cast<std::uint8_t>((seq * 7) ^ (seq >> 8)); }

// The Internet checksum's sum: 16-bit big-endian words, with the carries folded back in. It is not
// inverted; a caller storing a checksum does that itself. Over data that already holds its right
// checksum it gives 0xffff. The acc argument lets a sum begun elsewhere, such as the pseudo
// header's, go on here.
std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  // An odd last byte counts as the high half of a word whose low half is zero.
  for (std::size_t i = 0; i < n; i += 2) acc += (std::uint32_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}

// Writes the low n bytes of v in network order, from the last byte back to the first: 0x1f90 with
// n = 2 puts 0x90 at at + 1, then 0x1f at at.
void put(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

// The part of the TCP checksum that covers the IP addresses, protocol 6 and the TCP length. It
// reads the addresses out of p, so they must be written before it is called. The result may exceed
// 16 bits; ones_sum folds it.
std::uint32_t pseudo_sum(const Bytes& p, bool v6, std::size_t tcp_len) {
  std::uint32_t acc = v6 ? ones_sum(p.data() + 8, 32) : ones_sum(p.data() + 12, 8);
  return acc + 6 + static_cast<std::uint32_t>(tcp_len);
}

Bytes segment(const Seg& s) {
  const std::size_t ip_len = (s.v6 ? 40 : 20) + s.ip_options, tcp_len = 20 + s.tcp_options + s.len;
  Bytes b(ip_len + tcp_len, 0);
  if (s.v6) {
    b[0] = 0x60;
    put(b, 4, static_cast<std::uint32_t>(tcp_len), 2);
    b[6] = 6;
    b[7] = 64;
    b[8] = 0x20, b[9] = 0x01, b[23] = 1;    // 2001::1
    b[24] = 0x20, b[25] = 0x01, b[39] = 2;  // 2001::2
  } else {
    // Version 4 in the high half, the header length in words in the low half: 20 bytes give 0x45,
    // 24 give 0x46.
    b[0] = static_cast<std::uint8_t>(0x40 | (ip_len / 4));
    put(b, 2, static_cast<std::uint32_t>(b.size()), 2);
    b[8] = 64;
    b[9] = 6;
    put(b, 12, 0xcb00710a, 4);  // 203.0.113.10
    put(b, 16, 0x0a000001, 4);  // 10.0.0.1
    // Summed while its own field is still zero, so it has to come after every other field of the
    // IP header.
    put(b, 10, ~ones_sum(b.data(), ip_len) & 0xffff, 2);
  }
  put(b, ip_len, 8080, 2);
  put(b, ip_len + 2, s.dport, 2);
  put(b, ip_len + 4, s.seq, 4);
  put(b, ip_len + 8, s.ack, 4);
  // The TCP header length in words sits in the high half of the byte: 20 / 4 = 5 gives 0x50, and
  // with 12 bytes of options 0x80.
  b[ip_len + 12] = static_cast<std::uint8_t>(((20 + s.tcp_options) / 4) << 4);
  b[ip_len + 13] = s.flags;
  put(b, ip_len + 14, s.window, 2);
  for (std::size_t i = 0; i < s.len; ++i)
    b[ip_len + 20 + s.tcp_options + i] = stream_byte(s.seq + static_cast<std::uint32_t>(i));
  // Last of all, since it covers the ports, flags and payload above, and its own field must still
  // be zero while they are summed.
  put(b, ip_len + 16, ~ones_sum(b.data() + ip_len, tcp_len, pseudo_sum(b, s.v6, tcp_len)) & 0xffff, 2);
  return b;
}

TEST(EngineSegments, OneFlowsSegmentsAreJoinedIntoOnePacketForTheKernelToSplit) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::size_t ip_len = v6 ? 40 : 20;
    packet::SegmentJoiner j;
    EXPECT_TRUE(j.take(segment({.v6 = v6, .seq = 1000, .len = 1000})));
    EXPECT_TRUE(j.take(segment({.v6 = v6, .seq = 2000, .len = 1000})));
    // The last segment may be shorter than the first and may carry PSH without being refused.
    EXPECT_TRUE(j.take(segment({.v6 = v6, .seq = 3000, .len = 600, .flags = 0x18})));  // ACK PSH
    packet::Offload h;
    const auto out = j.finish(h);
    EXPECT_TRUE(j.empty());
    EXPECT_EQ(h.flags, 1) << "the kernel finishes the checksum";
    EXPECT_EQ(h.gso_type, v6 ? 4 : 1);
    // The first segment's payload size is where the kernel cuts: 2600 bytes become 1000, 1000 and
    // 600 again.
    EXPECT_EQ(h.gso_size, 1000);
    EXPECT_EQ(h.hdr_len, ip_len + 20);
    EXPECT_EQ(h.csum_start, ip_len);
    // Counted from csum_start, the beginning of the TCP header; the checksum field is 16 bytes
    // into it.
    EXPECT_EQ(h.csum_offset, 16);
    Bytes p(out.begin(), out.end());
    ASSERT_EQ(p.size(), ip_len + 20 + 2600);
    if (v6) {
      // The IPv6 length field leaves out the 40-byte IP header, 20 + 2600, while the IPv4 one
      // below includes its 20 bytes.
      EXPECT_EQ((p[4] << 8) | p[5], 2620);
    } else {
      EXPECT_EQ((p[2] << 8) | p[3], 2640);
      EXPECT_EQ(ones_sum(p.data(), 20), 0xffff) << "the IP header checksum is right again";
    }
    // The joined packet keeps the first segment's sequence number; the kernel counts on from it
    // for each piece.
    EXPECT_EQ((p[ip_len + 4] << 24) | (p[ip_len + 5] << 16) | (p[ip_len + 6] << 8) | p[ip_len + 7], 1000);
    EXPECT_EQ(p[ip_len + 13], 0x18) << "the last segment's PSH";
    for (std::uint32_t i = 0; i < 2600; ++i) ASSERT_EQ(p[ip_len + 20 + i], stream_byte(1000 + i)) << i;
    // Finished as the kernel does (the sum from the checksum field on), the TCP checksum is right.
    const std::size_t tcp_len = 20 + 2600;
    // The field must already hold the pseudo header's sum, not inverted, because this sum runs
    // over the TCP part alone. Had the joiner left zero or a finished checksum there, the check
    // below would fail.
    const std::uint32_t finished = ~ones_sum(p.data() + ip_len, tcp_len) & 0xffff;
    put(p, ip_len + 16, finished, 2);
    EXPECT_EQ(ones_sum(p.data() + ip_len, tcp_len, pseudo_sum(p, v6, tcp_len)), 0xffff);
  }

  // One segment alone goes as it came, with an empty header.
  packet::SegmentJoiner j;
  const Bytes one = segment({.len = 1460});
  ASSERT_TRUE(j.take(one));
  packet::Offload h;
  const auto out = j.finish(h);
  EXPECT_EQ(Bytes(out.begin(), out.end()), one);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.gso_type, 0);
  EXPECT_EQ(h.gso_size, 0);

  // At most 64 KiB in one packet: 44 segments of 1460 bytes.
  std::size_t taken = 0;
  while (j.take(segment({.seq = static_cast<std::uint32_t>(1000 + taken * 1460), .len = 1460}))) ++taken;
  // 44 * 1460 + 40 bytes of headers is 64280. One more segment would make 65740, past the 65535
  // that the IPv4 length field can hold.
  EXPECT_EQ(taken, 44u);
  EXPECT_EQ(j.finish(h).size(), 20u + 20 + 44 * 1460);
}

// A full read from the proxy (64 KiB less one) goes to the device as one joined packet, whatever
// the segment size; a read shorter than a segment is taken as it is.
TEST(EngineSegments, AFullReadIsWholeSegmentsThatMakeOnePacket) {
  struct Case {
    std::size_t room, mss, read;
  };
  for (const Case c : {Case{65535, 1460, 64240}, Case{65535, 1440, 64800}, Case{65535, 1348, 64704},
                       Case{40000, 1460, 39420}, Case{1000, 1460, 1000}, Case{1460, 1460, 1460}, Case{700, 0, 700}}) {
    SCOPED_TRACE(testing::Message() << c.room << " bytes of room, segments of " << c.mss);
    // Rounds the room down to a multiple of the segment size: 65535 / 1460 is 44 whole segments,
    // 64240 bytes. Room for less than one segment is returned unchanged, and so is any room when
    // the size is 0, which cannot be divided by.
    const std::size_t read = packet::whole_segments(c.room, c.mss);
    EXPECT_EQ(read, c.read);
    // A segment size of 0 would keep the loop below from advancing, and a read under one segment
    // leaves nothing to join.
    if (c.mss == 0 || read < c.mss) continue;
    packet::SegmentJoiner j;
    for (std::size_t at = 0; at < read; at += c.mss)
      ASSERT_TRUE(j.take(segment({.seq = static_cast<std::uint32_t>(1000 + at), .len = std::min(c.mss, read - at)})))
          << "the segment at " << at << " starts a second packet";
  }
}

TEST(EngineSegments, WhatTheKernelCouldNotSplitBackIsNotJoined) {
  struct Case {
    const char* what;
    Seg seg;
  };
  // Covers bytes 1000 to 1999, so a segment at 2000 would fit. The cases at 2000 therefore each
  // differ in the one thing they are named for.
  const Seg first{.seq = 1000, .len = 1000};
  // Each after the first segment above; none may join it.
  const std::vector<Case> cases = {
      {"a gap", {.seq = 2001}},
      {"a segment again", {.seq = 1000}},
      {"another acknowledgement", {.seq = 2000, .ack = 0x0a0b0c0e}},
      {"another window", {.seq = 2000, .window = 0x4001}},
      {"another flow", {.seq = 2000, .dport = 40001}},
      {"the other IP version", {.v6 = true, .seq = 2000}},
      {"longer than the first", {.seq = 2000, .len = 1001}},
      {"FIN", {.seq = 2000, .flags = 0x11}},
      {"RST", {.seq = 2000, .flags = 0x14}},
      {"ECE", {.seq = 2000, .flags = 0x50}},
      {"TCP options", {.seq = 2000, .tcp_options = 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new joiner for each case, so that no case depends on what an earlier one left open.
    packet::SegmentJoiner j;
    ASSERT_TRUE(j.take(segment(first)));
    EXPECT_FALSE(j.take(segment(c.seg)));
    packet::Offload h;
    EXPECT_EQ(j.finish(h).size(), segment(first).size()) << "the first segment alone";
  }

  // A refused segment leaves the open packet as it was.
  packet::SegmentJoiner j;
  ASSERT_TRUE(j.take(segment(first)));
  ASSERT_FALSE(j.take(segment({.seq = 2000, .flags = 0x11})));
  packet::Offload h;
  const auto out = j.finish(h);
  // Compares every byte, checksums and flags included, where the loop above compares sizes only.
  EXPECT_EQ(Bytes(out.begin(), out.end()), segment(first));

  // After a shorter segment the packet is closed: the kernel splits at the first one's size.
  ASSERT_TRUE(j.take(segment(first)));
  ASSERT_TRUE(j.take(segment({.seq = 2000, .len = 500})));
  // It follows in sequence and is no longer than the first, yet is refused: joined after the
  // 500-byte one, the data would be cut again at 1000 bytes and the original boundary at 2500
  // would be lost.
  EXPECT_FALSE(j.take(segment({.seq = 2500, .len = 500})));
  // Empties the joiner, which the cases below share; each needs it empty to show that a packet is
  // not opened.
  j.finish(h);

  // What cannot open a packet: no data, a handshake, options, another protocol.
  for (const auto& c : std::vector<Case>{{"a bare ACK", {.len = 0}},
                                         {"SYN ACK", {.len = 0, .flags = 0x12}},
                                         {"data with FIN", {.flags = 0x11}},
                                         {"TCP options", {.tcp_options = 12}},
                                         {"IP options", {.ip_options = 4}}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(j.take(segment(c.seg)));
    // A refusal must leave nothing behind, or the next case would be tested against an open
    // packet.
    EXPECT_TRUE(j.empty());
  }
  Bytes udp = segment(first);
  // Byte 9 of the IPv4 header is the protocol: 17 is UDP, where segment() wrote 6 for TCP.
  udp[9] = 17;
  EXPECT_FALSE(j.take(udp));
}

}  // namespace
}  // namespace kt::tun_helper
