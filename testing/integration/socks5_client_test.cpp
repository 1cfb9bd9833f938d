#include "app/services/ssh/socks5_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/sshd_fixture.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;

// A one-shot SOCKS5 server that records the CONNECT request and answers with a chosen reply.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::uint8_t reply = 0, std::uint8_t method = 0) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 1);
    server_ = std::thread([this, reply, method] {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      auto read_n = [&](std::size_t n) {
        std::string s(n, '\0');
        std::size_t got = 0;
        while (got < n) {
          ssize_t r = ::read(c, s.data() + got, n - got);
          if (r <= 0) return std::string();
          got += static_cast<std::size_t>(r);
        }
        return s;
      };
      std::string greeting = read_n(3);
      char choice[2] = {5, static_cast<char>(method)};
      (void)!::write(c, choice, 2);
      if (method != 0) {
        ::close(c);
        request_.set_value(greeting);
        return;
      }
      std::string head = read_n(4);
      std::string rest;
      if (head.size() == 4) {
        if (head[3] == 1) rest = read_n(4 + 2);
        if (head[3] == 4) rest = read_n(16 + 2);
        if (head[3] == 3) {
          std::string n = read_n(1);
          rest = n + read_n(static_cast<unsigned char>(n[0]) + 2u);
        }
      }
      // Reply with a domain-name bound address, which the client must read past.
      std::string answer = {5, static_cast<char>(reply), 0, 3, 4, 'b', 'n', 'd', 'x', 0, 80};
      (void)!::write(c, answer.data(), answer.size());
      if (reply == 0) (void)!::write(c, "hello", 5);
      request_.set_value(greeting + head + rest);
      ::usleep(100000);
      ::close(c);
    });
  }
  ~RecordingProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    server_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request() { return request_.get_future().get(); }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread server_;
  std::promise<std::string> request_;
};

TEST(Socks5, ConnectCarriesTheTargetInItsAddressType) {
  struct Case {
    std::string host;
    std::string want;  // bytes after the greeting
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", std::string("\x05\x01\x00\x01\xc0\x00\x02\x07\x00\x16", 10)},
      {"::1", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x16", 3)},
      {"mesh-box.example", std::string("\x05\x01\x00\x03\x10", 5) + "mesh-box.example" + std::string("\x00\x16", 2)},
  };
  for (const auto& c : cases) {
    RecordingProxy proxy;
    auto fd = socks5::dial(proxy.address(), c.host, 22, DialLimits::within(5s));
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(proxy.request(), std::string("\x05\x01\x00", 3) + c.want) << c.host;
    char buf[5];
    ASSERT_EQ(recv_exact(fd->get(), 5, DialLimits::within(5s)).value_or(""), "hello");
    (void)buf;
  }
}

TEST(Socks5, RefusalsAndBadInputAreExplained) {
  {
    RecordingProxy proxy(5);
    auto fd = socks5::dial(proxy.address(), "10.1.2.3", 22, DialLimits::within(5s));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, "connection refused");
  }
  {
    RecordingProxy proxy(0, 0xff);
    auto fd = socks5::dial(proxy.address(), "10.1.2.3", 22, DialLimits::within(5s));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, "proxy refused every offered authentication method");
  }
  EXPECT_FALSE(socks5::connect_request(std::string(256, 'a'), 22));
  EXPECT_TRUE(socks5::connect_request(std::string(255, 'a'), 22));
  for (const char* bad : {"nohost", ":1080", "h:0", "h:65536", "h:12x"}) EXPECT_FALSE(socks5::parse_proxy(bad)) << bad;
  auto v6 = socks5::parse_proxy("[::1]:1080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 1080);
}

TEST(Socks5, ReachesSshdThroughMicrosocks) {
  testing::SshdFixture sshd;
  testing::MicrosocksFixture socks;
  auto fd = socks5::dial(socks.address(), sshd.host(), sshd.port(), DialLimits::within(5s));
  ASSERT_TRUE(fd) << fd.error().message;
  auto banner = recv_exact(fd->get(), 8, DialLimits::within(5s));
  ASSERT_TRUE(banner) << banner.error().message;
  EXPECT_EQ(*banner, "SSH-2.0-");

  auto closed = socks5::dial(socks.address(), "127.0.0.1", testing::free_loopback_port(), DialLimits::within(5s));
  ASSERT_FALSE(closed);
}

// A loopback listener whose accept queue is full: further connects hang until they give up.
class FullBacklog {
 public:
  FullBacklog() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 0);
    for (int i = 0; i < 8; ++i) {
      auto fd = tcp_dial("127.0.0.1", port_, DialLimits::within(100ms));
      if (!fd) break;
      fillers_.push_back(std::move(*fd));
    }
  }
  ~FullBacklog() { ::close(listen_); }
  std::uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<UniqueFd> fillers_;
};

TEST(Dial, DeadlineAndStopAbandonTheAttempt) {
  FullBacklog full;
  auto start = std::chrono::steady_clock::now();
  auto r = tcp_dial("127.0.0.1", full.port(), DialLimits::within(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kDialTimedOut);
  EXPECT_LT(took, 2s);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = tcp_dial("127.0.0.1", full.port(), DialLimits::within(10s, stop.get_token()));
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kDialCancelled);

  auto refused = tcp_dial("127.0.0.1", testing::free_loopback_port(), DialLimits::within(2s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Connection refused (os error 111)");
}

}  // namespace
}  // namespace kt
