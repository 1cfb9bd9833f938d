#include "app/services/terminal/pty_service_io.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/services/terminal/output_budget.hpp"
#include "app/services/terminal/pty_process.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;

// The "data" text a framed batch would send, read back from the message.
std::string framed_data(PtyBatchFramer& f) {
  std::string text = f.message().finish();
  return nlohmann::json::parse(text)["data"].get<std::string>();
}

TEST(PtyBatchFramer, PiecesAndCarryGiveWholeCharactersOrLeaveTheBatchToTheCaller) {
  struct Case {
    const char* name;
    std::string carry;
    std::vector<std::string> pieces;
    bool lossy;
    std::string data;     // when not lossy
    std::string pending;  // when not lossy
  } cases[] = {
      {"ascii", "", {"ab", "cd"}, false, "abcd", ""},
      {"two-byte split between pieces", "", {"x\xC3", "\xA9y"}, false, "x\xC3\xA9y", ""},
      {"four bytes over three pieces", "", {"\xF0", "\x9F\x98", "\x80!"}, false, "\xF0\x9F\x98\x80!", ""},
      {"carry completed", "\xE2\x82", {"\xAC rest"}, false, "\xE2\x82\xAC rest", ""},
      {"carry still open", "\xF0", {"\x9F"}, false, "", "\xF0\x9F"},
      {"ends open", "", {"ab\xE2\x82"}, false, "ab", "\xE2\x82"},
      {"invalid byte",
       "",
       {"a\xFF"
        "b"},
       true,
       "",
       ""},
      {"open sequence broken by ascii", "", {"a\xE2\x82", "A"}, true, "", ""},
      {"carry broken", "\xC3", {"z"}, true, "", ""},
      {"overlong start is no open sequence", "", {"a\xE0\x80"}, true, "", ""},
      {"invalid after open piece", "", {"\xC3", "\xA9", "\x80"}, true, "", ""},
  };
  PtyBatchFramer f("s");
  for (const auto& c : cases) {
    f.begin(c.carry);
    for (const auto& p : c.pieces) f.piece(p);
    EXPECT_EQ(f.lossy(), c.lossy) << c.name;
    if (c.lossy) continue;
    EXPECT_EQ(f.message().has_data(), !c.data.empty()) << c.name;
    EXPECT_EQ(f.pending(), c.pending) << c.name;
    EXPECT_EQ(framed_data(f), c.data) << c.name;
  }
}

// Random text with multi-byte characters (and sometimes a stray byte), cut at random points
// into batches and pieces: every framed batch gives what decoding the carry and the whole
// batch gives, and the carry it leaves is the same.
TEST(PtyBatchFramer, AgreesWithWholeBatchDecodingOnRandomCuts) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "\n", "\x1b", "\"", "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "\xFF"};
  int framed_batches = 0, lossy_batches = 0;
  PtyBatchFramer f("s");
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    const bool stray = round % 5 == 0;
    while (stream.size() < 400) stream += alphabet[rng() % (stray ? 8 : 7)];
    std::string carry, reference_carry;
    std::size_t at = 0;
    while (at < stream.size()) {
      std::size_t len = std::min<std::size_t>(stream.size() - at, 1 + rng() % 60);
      std::string_view batch(stream.data() + at, len);
      at += len;
      f.begin(carry);
      for (std::size_t p = 0; p < batch.size();) {
        std::size_t n = std::min<std::size_t>(batch.size() - p, 1 + rng() % 9);
        f.piece(batch.substr(p, n));
        p += n;
      }
      reference_carry.append(batch);
      std::string expected = take_utf8_text(reference_carry);
      if (f.lossy()) {
        ++lossy_batches;
        carry.append(batch);
        EXPECT_EQ(take_utf8_text(carry), expected);
      } else {
        ++framed_batches;
        carry = f.pending();
        EXPECT_EQ(framed_data(f), expected) << round;
      }
      ASSERT_EQ(carry, reference_carry) << round;
    }
  }
  EXPECT_GT(framed_batches, 1000);
  EXPECT_GT(lossy_batches, 10);
}

// A program on a real terminal, read through PtyOutput in one of its two forms.
struct PtyOutputFixture : ::testing::TestWithParam<bool> {
  testing::TempDir dir{"kt-pty-io"};
  pid_t pid = -1;

  std::unique_ptr<PtyOutput> start(const std::string& body) {
    auto path = dir.path() / "prog";
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    auto pty = pty_process::open_pty(24, 80);
    EXPECT_TRUE(pty);
    if (!pty) return nullptr;
    auto child = pty_process::start_child({.path = path.string(), .argv = {path.string()}, .envp = {}, .cwd = {}},
                                          pty->slave.get());
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    pid = *child;
    pty->slave.reset();
    auto reader = pty->master.dup();
    EXPECT_TRUE(reader);
    if (GetParam()) return PtyOutput::pumped(std::move(*reader), "io");
    auto probe = pty->master.dup();
    EXPECT_TRUE(probe);
    return PtyOutput::direct(std::move(*reader), std::move(*probe));
  }
  void TearDown() override {
    if (pid > 0) pty_process::kill_and_reap(pid);
  }
};

// Records the pieces a batch was seen in.
struct Pieces final : PtyPieceSink {
  std::string seen;
  void piece(std::string_view bytes) override { seen.append(bytes); }
};

TEST_P(PtyOutputFixture, FirstReadIsNotHeldBackAndAPauseEndsTheBatchThenTheExitIsTheEnd) {
  auto out = start("stty raw -echo; printf one; sleep 1; printf two; exit 3");
  ASSERT_TRUE(out);
  for (std::string_view want : {"one", "two"}) {
    Pieces pieces;
    auto batch = out->read_coalesced(kPtyBatchLimit, &pieces);
    ASSERT_TRUE(batch) << std::strerror(batch.error());
    EXPECT_EQ(*batch, want);
    EXPECT_EQ(pieces.seen, want);
  }
  // The terminal reports EIO once the program is gone: the end of output, not an error.
  auto end = out->read_coalesced();
  ASSERT_TRUE(end) << std::strerror(end.error());
  EXPECT_TRUE(end->empty());
}

TEST_P(PtyOutputFixture, BurstsWithPausesArriveWholeInBoundedBatches) {
  std::string block;
  for (int i = 0; block.size() < 50000; ++i) block += fmt::format("{:07}|", i);
  testing::write_file(dir.path() / "block", block);
  // Forty bursts of 50000 bytes with short pauses between, some longer than the 1 ms that ends a batch.
  auto out = start("stty raw -echo; i=0; while [ $i -lt 40 ]; do cat " + (dir.path() / "block").string() +
                   "; [ $((i % 3)) = 0 ] && sleep 0.005; i=$((i+1)); done");
  ASSERT_TRUE(out);
  std::string got;
  std::size_t batches = 0;
  for (;;) {
    Pieces pieces;
    auto batch = out->read_coalesced(kPtyBatchLimit, &pieces);
    ASSERT_TRUE(batch) << std::strerror(batch.error());
    if (batch->empty()) break;
    EXPECT_LE(batch->size(), kPtyBatchLimit);
    EXPECT_EQ(pieces.seen, *batch);
    ++batches;
    got.append(*batch);
  }
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += block;
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  // Whether a batch fills up or ends at a pause depends on how the machine schedules the
  // writer, so only the bound is checked.
  EXPECT_GE(batches, expected.size() / kPtyBatchLimit);
}

INSTANTIATE_TEST_SUITE_P(Forms, PtyOutputFixture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pumped" : "Direct"; });

}  // namespace
}  // namespace kt
