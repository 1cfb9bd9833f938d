/*
 * Drives TerminalStream against a recording sink that keeps each message with its route, channel
 * id, parsed payload and exact text. The cases cover the choice between window channels and the
 * named event, including closed channels and a missing stream. The rest check that
 * DataMessageText, fed piece by piece, yields the same text as StreamEvent::to_text() and keeps
 * its buffer within bounds.
 */
#include "app/services/terminal/terminal_stream.hpp"

#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/support/recording_sink.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::RecordingSink;

TEST(TerminalStream, WithoutChannelEveryKindFallsBackToItsNamedEventExactly) {
  TerminalStream stream;
  RecordingSink sink;
  stream.deliver(sink, StreamEvent::ssh_data("t1", "hi\r\n"));
  stream.deliver(sink, StreamEvent::ssh_shell_ready("t1"));
  stream.deliver(sink, StreamEvent::ssh_disconnected("t1", "remote exit status:3"));
  stream.deliver(sink, StreamEvent::pty_data("p1", "é"));
  stream.deliver(sink, StreamEvent::pty_exit("p1", -1));

  auto all = sink.all();
  ASSERT_EQ(all.size(), 5u);
  const std::pair<const char*, json> expected[] = {
      {"ssh_data", {{"event", "ssh_data"}, {"sessionId", "t1"}, {"data", "hi\r\n"}}},
      {"ssh_shell_ready", "t1"},
      {"ssh_disconnected", {{"event", "ssh_disconnected"}, {"sessionId", "t1"}, {"reason", "remote exit status:3"}}},
      {"pty_data", {{"event", "pty_data"}, {"sessionId", "p1"}, {"data", "é"}}},
      {"pty_exit", {{"event", "pty_exit"}, {"sessionId", "p1"}, {"code", -1}}},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].via, testing::Recorded::Via::Emit);
    EXPECT_EQ(all[i].event, expected[i].first);
    // This compares parsed JSON, where member order does not count; the text comparison further
    // down pins the order.
    EXPECT_EQ(all[i].payload, expected[i].second) << all[i].payload.dump();
  }
  // The shell-ready fallback is the bare session id as a JSON string, not an object like the other
  // four kinds.
  EXPECT_EQ(all[1].payload.dump(), "\"t1\"");
  // What reaches the page: "event" first, then the kind's fields, as text.
  const char* texts[] = {
      R"({"event":"ssh_data","sessionId":"t1","data":"hi\r\n"})",
      R"("t1")",
      R"({"event":"ssh_disconnected","sessionId":"t1","reason":"remote exit status:3"})",
      "{\"event\":\"pty_data\",\"sessionId\":\"p1\",\"data\":\"\xC3\xA9\"}",
      R"({"event":"pty_exit","sessionId":"p1","code":-1})",
  };
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].text, texts[i]);
}

TEST(TerminalStream, RegisteredChannelCarriesWholeObjectAndLaterRegistrationReplaces) {
  TerminalStream stream;
  RecordingSink sink;
  stream.register_channel({.id = 1, .window = "main"});
  stream.deliver(sink, StreamEvent::ssh_shell_ready("t1"));
  // Same window, new id: the entry is overwritten, so channel 1 gets nothing more.
  stream.register_channel({.id = 2, .window = "main"});
  stream.deliver(sink, StreamEvent::pty_exit("p", 0));

  // Over a channel, shell-ready travels as the whole object, unlike its named-event form.
  EXPECT_EQ(sink.channel_messages(1), (std::vector<json>{{{"event", "ssh_shell_ready"}, {"sessionId", "t1"}}}));
  EXPECT_EQ(sink.channel_messages(2), (std::vector<json>{{{"event", "pty_exit"}, {"sessionId", "p"}, {"code", 0}}}));
  EXPECT_TRUE(sink.events("ssh_shell_ready").empty());
  EXPECT_TRUE(sink.events("pty_exit").empty());
  auto all = sink.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, R"({"event":"ssh_shell_ready","sessionId":"t1"})");
  EXPECT_EQ(all[1].text, R"({"event":"pty_exit","sessionId":"p","code":0})");
}

TEST(TerminalStream, FailedSendAndClearBothFallBackToNamedEvents) {
  TerminalStream stream;
  RecordingSink sink;
  stream.register_channel({.id = 7, .window = "main"});
  // The stream is not told and still holds channel 7, so the delivery tries it, fails and falls
  // back to the named event.
  sink.close_channel(7);
  stream.deliver(sink, StreamEvent::pty_data("p", "a"));
  ASSERT_EQ(sink.events("pty_data").size(), 1u);

  stream.register_channel({.id = 8, .window = "main"});
  stream.clear();
  EXPECT_FALSE(stream.has_channel());
  stream.deliver(sink, StreamEvent::pty_data("p", "b"));
  // The sink keeps earlier records, so this counts "a" from the closed channel and "b" after the
  // clear.
  EXPECT_EQ(sink.events("pty_data").size(), 2u);
  EXPECT_TRUE(sink.channel_messages(8).empty());

  // No stream at all: named events only.
  terminal_stream::deliver(nullptr, sink, StreamEvent::ssh_shell_ready("z"));
  EXPECT_EQ(sink.events("ssh_shell_ready"), (std::vector<json>{"z"}));
}

// One successful send is enough to suppress the named event; otherwise the working window would
// get the message twice.
TEST(TerminalStream, OneChannelPerWindowAndNoDuplicateFallbackWhenOneWindowWorks) {
  TerminalStream stream;
  RecordingSink sink;
  stream.register_channel({.id = 1, .window = "main"});
  stream.register_channel({.id = 2, .window = "second"});
  sink.close_channel(2);
  stream.deliver(sink, StreamEvent::ssh_data("s", "x"));
  EXPECT_EQ(sink.channel_messages(1).size(), 1u);
  EXPECT_TRUE(sink.events("ssh_data").empty());

  // Only the closed channel of "second" is left, so "y" finds no working channel and goes out as
  // the named event, while channel 1 stays at its one earlier message.
  stream.clear("main");
  stream.deliver(sink, StreamEvent::ssh_data("s", "y"));
  EXPECT_EQ(sink.channel_messages(1).size(), 1u);
  EXPECT_EQ(sink.events("ssh_data").size(), 1u);
}

TEST(TerminalStream, DataMessageWrittenInPiecesIsTheEventsOwnText) {
  struct Case {
    StreamEvent::Kind kind;
    std::vector<std::string> pieces;
    const char* text;
  } cases[] = {
      {StreamEvent::Kind::PtyData, {"a", "b"}, R"({"event":"pty_data","sessionId":"s\"1","data":"ab"})"},
      {StreamEvent::Kind::PtyData,
       {"\x1b[0m", "q\"", "\\", "\r\n\t", "\xC3\xA9", "\x7f"},
       "{\"event\":\"pty_data\",\"sessionId\":\"s\\\"1\",\"data\":\"\\u001b[0mq\\\"\\\\\\r\\n\\t\xC3\xA9\x7f\"}"},
      {StreamEvent::Kind::SshData, {"", "x", ""}, R"({"event":"ssh_data","sessionId":"s\"1","data":"x"})"},
  };
  // One object serves all the cases, which also shows that start() clears what the previous
  // message left behind.
  DataMessageText m;
  for (const auto& c : cases) {
    // The quote in the session id checks that the text before the data is escaped too.
    m.start(c.kind, "s\"1");
    EXPECT_FALSE(m.has_data());
    std::string whole;
    for (const auto& p : c.pieces) {
      m.append(p);
      whole += p;
    }
    // Empty pieces do not count as data: in the last case the flag turns true only at "x".
    EXPECT_TRUE(m.has_data());
    std::string text = m.finish();
    EXPECT_EQ(text, c.text);
    // The same data joined and written in one go must give identical text, so the page cannot tell
    // which writer was used.
    auto event = c.kind == StreamEvent::Kind::PtyData ? StreamEvent::pty_data("s\"1", whole)
                                                      : StreamEvent::ssh_data("s\"1", whole);
    EXPECT_EQ(text, event.to_text());
  }
}

// A batch that begins with an echo and then grows by whole packets to a batch and a piece keeps
// its buffer below 128 KiB, the size glibc maps on its own (freeing such a buffer raises the
// allocator's thresholds for every thread's arena), and its text whole.
TEST(TerminalStream, DataMessageGrowingPieceByPieceStaysBelowTheAllocatorsOwnMappings) {
  DataMessageText m;
  // The expected size is 98304 bytes of data. With 44 bytes before the data and 2 closing ones,
  // the buffer's growth is capped at 98350.
  m.start(StreamEvent::Kind::SshData, "s", 65536 + 32768);
  std::string whole = "$ ";
  m.append(whole);
  // Up to one byte short of the batch, then a whole piece: the most a batch holds.
  const std::size_t pieces[] = {32768, 65535 - 2 - 32768, 32768};
  // The needed sizes are 32816, 65581 and 98349 bytes. At the last step doubling the capacity of
  // about 65632 would ask for 131264, over 128 KiB (131072); the cap holds it to 98350, which
  // still fits the whole text.
  for (int i = 0; i < 3; ++i) {
    const std::string piece(pieces[i], static_cast<char>('a' + i));
    m.append(piece);
    whole += piece;
  }
  std::string text = m.finish();
  // finish() moves the buffer out, so this is the capacity the appends grew, not that of a trimmed
  // copy.
  EXPECT_LT(text.capacity(), 128u * 1024);
  EXPECT_EQ(text, StreamEvent::ssh_data("s", whole).to_text());
}

TEST(TerminalStream, WrittenDataMessageTakesTheSamePathsAsAnEvent) {
  TerminalStream stream;
  RecordingSink sink;
  DataMessageText m;
  // Each call starts the same object again, since deliver() finishes the message and takes its
  // text.
  auto deliver = [&](const char* data) {
    m.start(StreamEvent::Kind::PtyData, "p");
    m.append(data);
    stream.deliver(sink, m);
  };
  deliver("a");  // no channel: the named event
  stream.register_channel({.id = 1, .window = "main"});
  stream.register_channel({.id = 2, .window = "second"});
  deliver("b");  // both windows
  sink.close_channel(2);
  deliver("c");  // the working one only, no fallback
  sink.close_channel(1);
  deliver("d");  // none works: the named event
  m.start(StreamEvent::Kind::PtyData, "p");
  m.append("e");
  // Without a stream the free function goes straight to the named event, even though the text was
  // built in pieces.
  terminal_stream::deliver(nullptr, sink, m);

  auto text = [](const char* d) { return fmt::format(R"({{"event":"pty_data","sessionId":"p","data":"{}"}})", d); };
  auto all = sink.all();
  // "b" is recorded twice, once per window, and the other four once each; sends to a closed
  // channel leave no record.
  ASSERT_EQ(all.size(), 6u);
  // Channels are visited in window-name order, so "main" comes before "second" for "b". Named
  // events carry channel 0.
  const std::tuple<testing::Recorded::Via, std::uint32_t, std::string> expected[] = {
      {testing::Recorded::Via::Emit, 0, text("a")},    {testing::Recorded::Via::Channel, 1, text("b")},
      {testing::Recorded::Via::Channel, 2, text("b")}, {testing::Recorded::Via::Channel, 1, text("c")},
      {testing::Recorded::Via::Emit, 0, text("d")},    {testing::Recorded::Via::Emit, 0, text("e")},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].via, std::get<0>(expected[i])) << i;
    EXPECT_EQ(all[i].channel, std::get<1>(expected[i])) << i;
    EXPECT_EQ(all[i].text, std::get<2>(expected[i])) << i;
    if (all[i].via == testing::Recorded::Via::Emit) {
      EXPECT_EQ(all[i].event, "pty_data");
    }
  }
}

}  // namespace
}  // namespace kt
