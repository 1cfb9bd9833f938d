/*
 * Checks the base helpers for JSON, UTF-8, debug text, OS errors, locks, channels, shared runs,
 * timeouts and a manual clock through their public calls. The text tests mostly run a table of
 * inputs and expected outputs through one loop, and many error tests compare the whole message, so
 * its wording is part of what they pin down. The concurrency tests start real threads and use
 * promises, atomics and short sleeps to bring them to a known point before checking the outcome.
 * Each test builds its own objects, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <deque>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "kt/debug_text.hpp"
#include "kt/json.hpp"
#include "kt/os_error.hpp"
#include "kt/runtime/channel.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/rw_lock.hpp"
#include "kt/runtime/single_flight.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "kt/utf8.hpp"

using namespace std::chrono_literals;

namespace kt {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").error().message, "duplicate field `a`");
  EXPECT_EQ(json::parse(R"({"x":[{"b":1,"b":1}]})").error().message, "duplicate field `b`");
  // The same name in an outer and an inner object is no duplicate: keys are compared within one
  // object only.
  EXPECT_TRUE(json::parse(R"({"a":{"a":1}})").has_value());
}

TEST(StrictJson, SyntaxErrorsCarryLineAndColumn) {
  // Lines and columns count from 1: on the second line two spaces, the quoted key, the colon and a
  // space fill columns 1 to 7, so `x` is at 8.
  EXPECT_EQ(json::parse("{\n  \"a\": x}").error().message, "expected value at line 2 column 8");
  // At the end of input the column is that of the last character read, 3 here, not the one after
  // it.
  EXPECT_EQ(json::parse("[1,").error().message, "EOF while parsing a value at line 1 column 3");
  // A NUL byte ends nothing: what follows it is trailing data, and a NUL anywhere is a fault.
  const std::pair<std::string, std::string> nuls[] = {
      {std::string("{\"a\":1}\0{\"b\":2}", 15), "expected value at line 1 column 8"},
      {std::string("{\"a\":1}\0", 8), "expected value at line 1 column 8"},
      {std::string("{\"a\":\0 1}", 9), "expected value at line 1 column 6"},
      {std::string("[\"x\0y\"]", 7), "expected value at line 1 column 4"},
      {std::string("[1,\n x\0]", 8), "expected value at line 2 column 2"},
  };
  // The table gives explicit lengths because a string built from a bare literal would stop at the
  // first NUL and drop the part under test. In the last row the stray `x` comes before the NUL, so
  // the error points at `x`.
  for (const auto& [text, want] : nuls) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << debug_quoted(text);
    EXPECT_EQ(r.error().message, want);
    // The order-keeping parser has to refuse the same texts; its message is not compared.
    EXPECT_FALSE(json::parse_ordered(text)) << debug_quoted(text);
  }
}

TEST(StrictJson, PlainDecodersWordErrorsLikeTheInterfaceExpects) {
  struct Case {
    const char* input;
    std::string (*decode)(const json::Json&);
    const char* want;
  };
  // The unary plus turns the captureless lambda into a plain function pointer, the type
  // Case::decode holds. A lambda with captures would not compile here.
  auto u16 = +[](const json::Json& v) {
    auto r = json::decode<std::uint16_t>(v);
    return r ? std::string("ok") : r.error().message;
  };
  auto u32 = +[](const json::Json& v) {
    auto r = json::decode<std::uint32_t>(v);
    return r ? std::string("ok") : r.error().message;
  };
  auto str = +[](const json::Json& v) {
    auto r = json::decode<std::string>(v);
    return r ? std::string("ok") : r.error().message;
  };
  auto bytes = +[](const json::Json& v) {
    auto r = json::decode<std::vector<std::uint8_t>>(v);
    return r ? std::string("ok") : r.error().message;
  };
  // A number of the right kind but out of range is an "invalid value", as 70000 is for a u16 that
  // ends at 65535; a wrong kind of JSON value is an "invalid type". Strings holding digits are not
  // converted.
  const Case cases[] = {
      {"70000", u16, "invalid value: integer `70000`, expected u16"},
      {"65535", u16, "ok"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"1.5", u32, "invalid type: floating point `1.5`, expected u32"},
      {"\"5\"", u32, "invalid type: string \"5\", expected u32"},
      {"null", str, "invalid type: null, expected a string"},
      {"true", str, "invalid type: boolean `true`, expected a string"},
      {"{}", str, "invalid type: map, expected a string"},
      {"[256]", bytes, "invalid value: integer `256`, expected u8"},
      {"\"hi\"", bytes, "invalid type: string \"hi\", expected a sequence"},
      {"[0,255]", bytes, "ok"},
  };
  // Each input is valid JSON, so dereferencing the parse result is sound and any error comes from
  // the decoder.
  for (const auto& c : cases) EXPECT_EQ(c.decode(*json::parse(c.input)), c.want) << c.input;
}

TEST(StrictJson, RecordFormsAndFieldErrors) {
  auto v = *json::parse(R"({"id":"h1","port":22,"other":true})");
  // `label` is a known name that the object lacks, and `other` is present but not in the list; the
  // checks below use both gaps.
  auto r = *json::Record::open(v, "Host", {"id", "port", "label"});
  EXPECT_EQ(*r.get<std::string>("id"), "h1");
  // Two dereferences: the outer one takes the value out of the result, the inner one out of the
  // optional.
  EXPECT_EQ(**r.get<std::optional<std::uint16_t>>("port"), 22);
  // An absent field read as an optional succeeds with an empty value; the next check reads the
  // same field as a plain string and gets an error.
  EXPECT_FALSE(r.get<std::optional<std::string>>("label")->has_value());
  EXPECT_EQ(r.get<std::string>("label").error().message, "missing field `label`");
  EXPECT_EQ(r.unknown_keys(), json::Json({{"other", true}}));

  EXPECT_EQ(json::Record::open(v, "Host", {"id", "port"}, {.deny_unknown = true}).error().message,
            "unknown field `other`, expected one of `id`, `port`");
  auto arr = *json::parse(R"(["h1", 22])");
  auto p = *json::Record::open(arr, "Host", {"id", "port", "label"}, {.positional = true});
  EXPECT_EQ(*p.get<std::string>("id"), "h1");
  // In positional form the array must cover the field asked for: with two elements, even an
  // optional third field is a length error, unlike an absent key in an object.
  EXPECT_EQ(p.get<std::optional<std::string>>("label").error().message,
            "invalid length 2, expected struct Host with 3 elements");
  // Arrays are accepted only when the positional option is set.
  EXPECT_EQ(json::Record::open(arr, "Host", {"id"}).error().message, "invalid type: sequence, expected struct Host");
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", R},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x98", R},          // truncated 4-byte
      {"\xC0\xAF", R + R},          // overlong lead is never valid: each byte alone
      {"\xED\xA0\x80", R + R + R},  // surrogate: E D then A0 out of range
      {"\x80\x80", R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
  };
  // A cut-off but so far valid prefix such as E2 82 becomes one replacement. In ED A0 80 the A0
  // may not follow ED, so ED stands alone and the two stray continuation bytes add one each, three
  // in all. F4 90 fails likewise, being above U+10FFFF.
  for (const auto& c : cases) EXPECT_EQ(utf8::from_lossy(c.in), c.out);
}

// Long ASCII runs are checked a word at a time: a sequence at any offset, across a word's edge
// or in the short tail after the last whole word, is still judged.
TEST(Utf8, ValidityOfASequenceAtEveryOffsetInAsciiRuns) {
  const struct {
    std::string seq;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},       {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\x80", false},          {"\xFF", false},         {"\xE2\x82", false},
      {"\xED\xA0\x80", false}, {"\xC3", false},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 20 put the sequence at every position within an eight-byte word and across its
    // edges.
    for (std::size_t at = 0; at <= 20; ++at) {
      for (std::size_t total : {std::size_t{21}, std::size_t{24}, std::size_t{35}}) {
        std::string s(at, 'a');
        s += c.seq;
        // The guard matters because the sizes are unsigned: at offset 20 a four-byte sequence
        // makes 24 bytes, and 21 - 24 would wrap to a huge count.
        if (s.size() < total) s.append(total - s.size(), 'b');
        EXPECT_EQ(utf8::is_valid(s), c.valid) << "offset " << at << " length " << s.size();
      }
      // At the very end, where a truncated sequence is cut by the text's end.
      EXPECT_EQ(utf8::is_valid(std::string(at + 16, 'a') + c.seq), c.valid) << "at the end after " << at + 16;
    }
  }
}

TEST(Utf8, CutAndIncompleteTail) {
  std::string s = "a\xC3\xA9z";  // a é z
  // Byte 2 falls inside the two-byte é, so a cut there backs up to 1; a cut at 3 lands on a
  // boundary and keeps it.
  EXPECT_EQ(utf8::cut_at_boundary(s, 2), "a");
  EXPECT_EQ(utf8::cut_at_boundary(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8::incomplete_tail("a\xC3"), 1u);
  EXPECT_EQ(utf8::incomplete_tail("a\xF0\x9F\x98"), 3u);
  EXPECT_EQ(utf8::incomplete_tail("a\xC3\xA9"), 0u);
  // Only a tail that more bytes could complete is counted. FF can never start a sequence, so it
  // counts as 0 and waiting for more input would not help.
  EXPECT_EQ(utf8::incomplete_tail("a\xFF"), 0u);
}

// Encodes one code point (tests only; valid scalar values).
std::string utf8_of(char32_t c) {
  // Picks the shortest form, with six payload bits in each continuation byte. For U+00A0, A0 >> 6
  // is 2, giving C2, and the low six bits 20 give A0, so the result is C2 A0.
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates are not scalar values and have no valid UTF-8 form, so utf8_of must not be given
    // them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool listed = std::find(std::begin(spaces), std::end(spaces), c) != std::end(spaces);
    // ASSERT stops at the first mismatch; EXPECT could report over a million.
    ASSERT_EQ(utf8::is_white_space(c), listed) << std::hex << static_cast<std::uint32_t>(c);
    const std::string s = utf8_of(c);
    // The return value is the byte length of the white space at that position, or 0 if there is
    // none.
    ASSERT_EQ(utf8::white_space_at(s, 0), listed ? s.size() : 0u) << std::hex << static_cast<std::uint32_t>(c);
    count += listed;
  }
  // The count comes from the table, not from the function under test, so it catches an entry lost
  // from the table.
  EXPECT_EQ(count, 25u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndKeepsEverythingElse) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", em = "\xE2\x80\x83";
  const std::string zwsp = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";  // look blank, are not White_Space
  struct Case {
    std::string in, start, end, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {nbsp + ideo + em, "", "", ""},
      {" a b ", "a b ", " a b", "a b"},
      {nbsp + "x" + nbsp + "y" + ideo, "x" + nbsp + "y" + ideo, nbsp + "x" + nbsp + "y", "x" + nbsp + "y"},
      {zwsp + "x" + bom, zwsp + "x" + bom, zwsp + "x" + bom, zwsp + "x" + bom},
      // Ill-formed bytes are text, not space: a lone lead byte, a cut-off NBSP, an overlong space.
      {" \xC2 ", "\xC2 ", " \xC2", "\xC2"},
      {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
      {"\xC0\xA0"
       "x",
       "\xC0\xA0"
       "x",
       "\xC0\xA0"
       "x",
       "\xC0\xA0"
       "x"},
      {"\xE2\x80\x80\xE2\x80", "\xE2\x80", "\xE2\x80\x80\xE2\x80", "\xE2\x80"},
  };
  // In the last row the leading U+2000 is trimmed, but the cut-off E2 80 after it is text, so it
  // stays and also shields the space from trim_end.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(utf8::trim_end(c.in), c.end) << c.in;
    EXPECT_EQ(utf8::trim(c.in), c.both) << c.in;
    // Blank has to agree with trimming to nothing, the empty string included.
    EXPECT_EQ(utf8::is_blank(c.in), c.both.empty()) << c.in;
  }
}

TEST(DebugText, QuotesEscapesAndLists) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x1b[0m\x7f\x00", 6), R"("\u{1b}[0m\u{7f}\u{0}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  // The control-character row has an explicit length of 6 so that its final NUL is kept and seen
  // as an escape. Valid non-ASCII text passes through unescaped.
  for (const auto& [in, want] : cases) EXPECT_EQ(kt::debug_quoted(in), want) << in;
  EXPECT_EQ(kt::debug_list({}), "[]");
  EXPECT_EQ(kt::debug_list({"set", "org.gnome.system.proxy", "mode 'none'"}),
            R"(["set", "org.gnome.system.proxy", "mode 'none'"])");
}

TEST(OsError, SystemTextWithItsNumber) {
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
  // Number 111 is the Linux value of ECONNREFUSED, so this expectation holds on Linux only.
  EXPECT_EQ(os_error(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error(EACCES), "Permission denied (os error 13)");
}

TEST(FairRwLock, WaitingWriterBlocksLaterReaders) {
  FairRwLock l;
  // This thread's shared hold keeps the writer waiting while the second reader arrives.
  l.lock_shared();
  std::atomic<int> order{0};
  // Plain ints are enough: each is written by one thread and read only after that thread is
  // joined.
  int writer_at = -1, reader_at = -1;
  std::thread w([&] {
    l.lock();
    writer_at = order++;
    l.unlock();
  });
  std::this_thread::sleep_for(50ms);  // let the writer queue up
  std::thread r([&] {
    l.lock_shared();
    reader_at = order++;
    l.unlock_shared();
  });
  // Gives the late reader time to slip past the writer if the lock let it; it would then have
  // raised `order` while the first shared hold was still in place.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(order.load(), 0);  // the late reader waits behind the writer
  l.unlock_shared();
  w.join();
  r.join();
  EXPECT_EQ(writer_at, 0);
  EXPECT_EQ(reader_at, 1);
}

TEST(FairRwLock, TimedOutWaiterLeavesNoHoleInTheQueue) {
  FairRwLock l;
  l.lock();
  // Both timed attempts queue behind the exclusive hold and give up. A leftover entry from either
  // would make the try_lock_for after the unlock time out too.
  EXPECT_FALSE(l.try_lock_shared_for(20ms));
  EXPECT_FALSE(l.try_lock_for(20ms));
  l.unlock();
  EXPECT_TRUE(l.try_lock_for(20ms));
  l.unlock();
  l.lock_shared();
  l.lock_shared();  // readers share
  l.unlock_shared();
  l.unlock_shared();
}

TEST(Runtime, ChannelClosesAndDrains) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  ch.close();
  // The buffer is still full here, so this also shows that sending to a closed channel fails
  // instead of waiting for room.
  EXPECT_FALSE(ch.send(4));
  // Values queued before the close are still delivered; only then does recv report the end with
  // nullopt.
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Runtime, ChannelHandsOverABurstInOrderAndFreesRoomForSenders) {
  Channel<int> ch(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.try_send(i));
  std::promise<void> sent;
  std::thread blocked([&] {
    EXPECT_TRUE(ch.send(4));  // waits for room
    sent.set_value();
  });
  // The result is exact whether or not the sender has started: 4 cannot enter until this call has
  // taken the three queued values.
  EXPECT_EQ(ch.recv_all(), (std::deque<int>{1, 2, 3}));
  // Makes sure 4 is in the channel before the next recv_all.
  sent.get_future().wait();
  blocked.join();
  EXPECT_EQ(ch.recv_all(), (std::deque<int>{4}));
  ch.close();
  EXPECT_TRUE(ch.recv_all().empty());
}

TEST(Runtime, SingleFlightSharesOneRun) {
  // The leader's work holds until every follower has called run(), so a slow thread start
  // under load cannot turn a follower into a second flight.
  SingleFlight<int> sf;
  std::atomic<int> runs{0};
  std::atomic<int> entering{0};
  std::promise<void> started;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  // Sized up front so that each thread writes its own element and nothing reallocates while they
  // run.
  std::vector<int> got(8);
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    got[0] = sf.run([&] {
      ++runs;
      started.set_value();
      release_f.wait();
      return 42;
    });
  });
  // Followers start only once the leader is inside its work, so the leader's flight is surely the
  // one they meet.
  started.get_future().wait();
  for (int i = 1; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Raised just before the call, so a count of 7 does not yet prove that every follower is
      // waiting inside run(); the sleep below gives them time to get there.
      ++entering;
      got[i] = sf.run([&] {
        ++runs;
        // A value other than the leader's 42, so a follower that ran its own work would show up in
        // `got` as well as in `runs`.
        return 7;
      });
    });
  while (entering.load() < 7) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  release.set_value();
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int g : got) EXPECT_EQ(g, 42);
  // A call after the flight landed starts a new one.
  EXPECT_EQ(sf.run([] { return 5; }), 5);
}

TEST(Runtime, WithTimeoutAbandonsAndRequestsStop) {
  // Shared and captured by value because the abandoned work may go on after with_timeout has
  // returned.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto r = with_timeout<int>(30ms, [stopped](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    *stopped = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out");
  // The work notices the stop request in its own time, so poll for up to about a second (200 waits
  // of 5 ms) rather than check at once.
  for (int i = 0; i < 200 && !*stopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(*with_timeout<int>(1s, [](std::stop_token) { return 7; }), 7);
}

TEST(Runtime, ManualClockWakesSleepersWhenAdvanced) {
  ManualClock c;
  std::atomic<bool> woke{false};
  // sleep_for returns true when the full time has passed and false when a stop request ended it.
  std::jthread t([&](std::stop_token st) { woke = c.sleep_for(st, 30min); });
  while (c.sleepers() == 0) std::this_thread::yield();
  c.advance(29min);
  // Real time, not the manual clock's: a thread woken too early gets a chance to set `woke` before
  // the check.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(c.parked(), 1);
  // 29 and 1 minutes make exactly 30, so a deadline counts as reached when the clock equals it.
  c.advance(1min);
  // Reached, though its thread may not have run yet: no longer parked.
  EXPECT_EQ(c.parked(), 0);
  t.join();
  EXPECT_TRUE(woke.load());
  // `woke` is still true from the first sleeper, so the false expected at the end must have been
  // written by this one.
  std::jthread t2([&](std::stop_token st) { woke = c.sleep_for(st, 1h); });
  while (c.sleepers() == 0) std::this_thread::yield();
  t2.request_stop();
  t2.join();
  EXPECT_FALSE(woke.load());  // stopped early
}

}  // namespace
}  // namespace kt
