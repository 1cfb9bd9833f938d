// The engine's pure parts: DNS questions and answers, the fake address pool, and the SOCKS5
// bytes it sends and the replies it accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dns.hpp"
#include "engine/socks5.hpp"

namespace kt::tun_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
  none_want[7] = 0;
  EXPECT_EQ(dns::reply(kQuery, *q, std::nullopt, 1), none_want);
}

TEST(EngineDns, QueriesThatAreNotOneStandardQuestionAreRefused) {
  struct Case {
    const char* what;
    Bytes query;
  };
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
  for (int i = 0; i < 5; ++i) {
    longq.push_back(63);
    longq.insert(longq.end(), 63, 'a');
  }
  longq.insert(longq.end(), {0, 0, 1, 0, 1});
  EXPECT_FALSE(dns::parse_query(longq));

  // What cannot be parsed still gets an answer when the header is there, with the same id.
  auto e = dns::error_reply(with(5, 2), dns::kFormErr);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, bytes(std::string("\xab\xcd\x81\x81\x00\x00\x00\x00\x00\x00\x00\x00", 12)));
  EXPECT_FALSE(dns::error_reply(Bytes(5, 0), dns::kFormErr));
  EXPECT_FALSE(dns::error_reply(with(2, 0x81), dns::kFormErr)) << "never answer a reply";
}

TEST(EngineDns, PoolKeepsANamesAddressAndReusesTheOldestWhenFull) {
  dns::FakeIpPool pool(3);
  const auto a = pool.address_for("a.test"), b = pool.address_for("b.test"), c = pool.address_for("c.test");
  EXPECT_EQ(a, 0xC6120001u);  // 198.18.0.1
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(pool.address_for("b.test"), b);
  EXPECT_EQ(pool.name_for(c), "c.test");
  const auto d = pool.address_for("d.test");
  EXPECT_EQ(d, a) << "the oldest address is handed out again";
  EXPECT_EQ(pool.name_for(a), "d.test");
  EXPECT_NE(pool.address_for("a.test"), a) << "the evicted name gets a new address";
  EXPECT_FALSE(dns::FakeIpPool().name_for(0xC6130101u));
  EXPECT_TRUE(dns::FakeIpPool::contains(0xC613FFFEu));   // 198.19.255.254
  EXPECT_FALSE(dns::FakeIpPool::contains(0xC6140001u));  // 198.20.0.1
  EXPECT_EQ(dns::FakeIpPool().address_for("x"), 0xC6120001u);
}

TEST(EngineSocks5, RequestsAreTheBytesOfTheProtocol) {
  EXPECT_EQ(socks5::greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5::greeting(true), std::string("\x05\x01\x02", 3));
  EXPECT_EQ(*socks5::password_request("me", "pw"), std::string("\x01\x02me\x02pw", 7));
  EXPECT_FALSE(socks5::password_request(std::string(256, 'u'), "pw"));

  socks5::Target v4{.kind = socks5::Target::Kind::V4, .addr = {203, 0, 113, 10}, .name = {}, .port = 8080};
  EXPECT_EQ(*socks5::connect_request(v4), std::string("\x05\x01\x00\x01\xcb\x00\x71\x0a\x1f\x90", 10));
  EXPECT_EQ(v4.text(), "203.0.113.10:8080");
  socks5::Target v6{.kind = socks5::Target::Kind::V6, .addr = {0x20, 0x01, 0x0d, 0xb8}, .name = {}, .port = 443};
  v6.addr[15] = 1;
  EXPECT_EQ(*socks5::connect_request(v6),
            std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb", 22));
  EXPECT_EQ(v6.text(), "[2001:db8::1]:443");
  socks5::Target name{.kind = socks5::Target::Kind::Name, .addr = {}, .name = "web.test", .port = 80};
  EXPECT_EQ(*socks5::connect_request(name), std::string("\x05\x01\x00\x03\x08web.test\x00\x50", 15));
  EXPECT_EQ(name.text(), "web.test:80");
  name.name = std::string(256, 'n');
  EXPECT_FALSE(socks5::connect_request(name));
}

TEST(EngineSocks5, RepliesAreCheckedWithTheReasonInWords) {
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\x00", 2)), false), socks5::Method::None);
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\x02", 2)), true), socks5::Method::Password);
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\x02", 2)), false).error().message,
            "the proxy accepts none of our authentication methods");
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x05\xff", 2)), true).error().message,
            "the proxy accepts none of our authentication methods");
  EXPECT_EQ(socks5::check_method_reply(bytes(std::string("\x04\x00", 2)), false).error().message,
            "the proxy does not speak SOCKS5");
  EXPECT_TRUE(socks5::check_password_reply(bytes(std::string("\x01\x00", 2))));
  EXPECT_EQ(socks5::check_password_reply(bytes(std::string("\x01\x01", 2))).error().message,
            "the proxy refused our credentials");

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
  EXPECT_EQ(socks5::check_connect_reply(bytes(std::string("\x05\x2a\x00\x01\0\0\0\0\0\0", 10))).error().message,
            "the proxy refused the connection: reply code 42");
  EXPECT_EQ(socks5::check_connect_reply(bytes(std::string("\x05\x00\x00\x09\0", 5))).error().message,
            "the proxy sent a malformed CONNECT reply");
}

}  // namespace
}  // namespace kt::tun_helper
