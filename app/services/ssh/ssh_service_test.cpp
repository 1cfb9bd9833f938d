/*
 * Checks the SSH service's plain helpers without a server: decoding terminal chunks, limiting
 * collected output, wording and recognising a remote exit, and reading connection parameters from
 * JSON. The decoder and the output limiter work on state the caller owns, a carry string or an
 * output string with its flag. The order of calls within those tests therefore matters.
 */
#include "app/services/ssh/ssh_service.hpp"

#include <gtest/gtest.h>

#include "app/services/ssh/ssh_service_internal.hpp"

namespace kt {
namespace {

// U+FFFD in UTF-8: three bytes, so one ill-formed input byte grows to three in the decoded text.
const std::string kFffd = "\xef\xbf\xbd";

TEST(TerminalDecoding, CharactersSplitAcrossChunksAreKeptWhole) {
  struct Step {
    std::string chunk;
    std::string text;   // returned by this chunk
    std::size_t carry;  // bytes kept afterwards
  };
  const std::vector<std::vector<Step>> streams = {
      {{"h\xc3", "h", 1}, {"\xa9", "\xc3\xa9", 0}},                       // é split after its lead byte
      {{"\xe2", "", 1}, {"\x82", "", 2}, {"\xac!", "\xe2\x82\xac!", 0}},  // € one byte at a time
      {{"\xf0\x9f\x98", "", 3}, {"\x80", "\xf0\x9f\x98\x80", 0}},         // four-byte emoji
      {{"\xff", kFffd, 0}},                                               // invalid at once
      {{"a\xc3(", "a" + kFffd + "(", 0}},                                 // broken sequence mid-chunk
      {{"ok\xc3", "ok", 1}, {"x", kFffd + "x", 0}},                       // continuation never came
  };
  for (const auto& steps : streams) {
    // A fresh carry for each stream; within one, the bytes a chunk leaves over are completed or
    // given up by the next.
    std::string carry;
    for (const auto& s : steps) {
      EXPECT_EQ(decode_terminal_chunk(carry, s.chunk), s.text);
      EXPECT_EQ(carry.size(), s.carry);
    }
  }
}

TEST(ScriptOutput, TailKeepsTheLastBytesAndCapFlagsTheOverflow) {
  std::string out;
  bool overflow = false;
  OutputLimit tail{OutputLimit::Mode::Tail, 4};
  // Seven bytes meet a limit of 4: the oldest three, "abc", are dropped, and trimming does not
  // raise the flag.
  push_output(out, "abc", tail, overflow);
  push_output(out, "defg", tail, overflow);
  EXPECT_EQ(out, "defg");
  EXPECT_FALSE(overflow);
  OutputLimit zero{OutputLimit::Mode::Tail, 0};
  push_output(out, "x", zero, overflow);
  EXPECT_EQ(out, "");

  OutputLimit cap{OutputLimit::Mode::Cap, 4};
  push_output(out, "abcd", cap, overflow);
  EXPECT_FALSE(overflow) << "exactly max_bytes is within the limit";
  // The byte that crosses the limit is kept too: five bytes stay under a cap of 4.
  push_output(out, "e", cap, overflow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(out, "abcde");
}

TEST(ExitReasons, RemoteExitIsRecognised) {
  EXPECT_EQ(remote_exit_reason(0), "remote exit status:0");
  EXPECT_TRUE(is_remote_exit_reason("remote exit status:127"));
  EXPECT_FALSE(is_remote_exit_reason("channel EOF"));
}

TEST(ConnectParams, DecodesCamelCaseAndIgnoresUnknownKeys) {
  auto p = SshConnectParams::from_json(nlohmann::json::parse(
      R"({"host":"h","port":2222,"username":"u","password":null,"privateKeyPem":"~/k","socks5Proxy":"127.0.0.1:1080","x":1})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->host, "h");
  EXPECT_EQ(p->port, 2222);
  EXPECT_FALSE(p->password);
  EXPECT_EQ(p->private_key_pem, "~/k");
  EXPECT_EQ(p->socks5_proxy, "127.0.0.1:1080");
  EXPECT_FALSE(p->host_key_identity);

  auto no_port = SshConnectParams::from_json(nlohmann::json::parse(R"({"host":"h","username":"u"})"));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message, "missing field `port`");
  // 70000 is above 65535, the highest port: it is refused, not wrapped to 4464.
  auto bad_port = SshConnectParams::from_json(nlohmann::json::parse(R"({"host":"h","port":70000,"username":"u"})"));
  EXPECT_FALSE(bad_port);
}

}  // namespace
}  // namespace kt
