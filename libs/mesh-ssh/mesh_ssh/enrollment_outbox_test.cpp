#include "mesh_ssh/enrollment_outbox.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace enrollment_outbox {
namespace {

namespace fs = std::filesystem;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::write_file;

const std::string kId(40, 'a');

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Cancellation cancellation(std::string id = kId) { return {std::move(id), "u-1", "sig==", "https://eu.example"}; }

TEST(EnrollmentOutbox, RecordIsDurableLockedAndRetiredOnAcknowledgement) {
  TempDir t;
  const fs::path dir = t / "mesh-cancellations";
  {
    auto held = persist(dir, cancellation());
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / (kId + ".json")), 0600u);
    EXPECT_EQ(read_file(dir / (kId + ".json")),
              R"({"id":")" + kId + R"(","account":"u-1","signature":"sig==","origin":"https://eu.example"})");
    // Held here: a listing (this process or another) passes it by.
    EXPECT_TRUE(pending_after_persistence(dir)->empty());
  }
  auto listed = pending(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].cancellation(), cancellation());
  EXPECT_TRUE(pending(dir)->empty());  // the first listing holds it
  ASSERT_TRUE(PendingCancellation::acknowledge(std::move((*listed)[0])));
  listed->clear();
  EXPECT_EQ(names(dir), std::vector<std::string>{});
}

TEST(EnrollmentOutbox, IdsOutsideTheirAlphabetOrLengthAreRefusedAndWriteNothing) {
  TempDir t;
  for (const std::string& id :
       {std::string(31, 'a'), std::string(65, 'a'), std::string(39, 'a') + ".", std::string()}) {
    auto r = PendingCancellation::create(t / "out", cancellation(id));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "Invalid cancellation id");
  }
  EXPECT_FALSE(fs::exists(t / "out"));
  for (const std::string& id : {std::string(32, 'Z'), std::string(64, '9'), "a-b_c" + std::string(27, 'x')})
    EXPECT_TRUE(PendingCancellation::create(t / "out", cancellation(id))) << id;
}

TEST(EnrollmentOutbox, SameIdReplacesAndForeignOrDamagedRecordsStayUnlisted) {
  TempDir t;
  const fs::path dir = t.path();
  ASSERT_TRUE(PendingCancellation::create(dir, cancellation()));
  auto second = cancellation();
  second.signature = "newer";
  ASSERT_TRUE(PendingCancellation::create(dir, second));
  const std::string other(33, 'b'), bare(34, 'c'), arr(35, 'd'), twice(36, 'e');
  write_file(dir / (std::string(37, 'f') + ".json"), R"({"id":")" + other + R"(","account":"a","signature":"s"})");
  write_file(dir / (bare + ".json"), R"({"signature":"s","account":"a","extra":1,"id":")" + bare + "\"}");
  write_file(dir / (arr + ".json"), R"([")" + arr + R"(","a","s"])");
  write_file(dir / (twice + ".json"), R"({"id":")" + twice + R"(","id":"x","account":"a","signature":"s"})");
  write_file(dir / "leftover.tmp", "{}");
  write_file(dir / "x.y.done", "{}");
  kt::testing::LogCapture logs;
  auto listed = pending(dir);
  ASSERT_TRUE(listed);
  std::map<std::string, Cancellation> by_id;
  for (const auto& p : *listed) by_id[p.cancellation().id] = p.cancellation();
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[kId].signature, "newer");
  EXPECT_EQ(by_id[bare].origin, "https://www.kestrune.example");  // no origin: the default
  EXPECT_EQ(by_id[arr], (Cancellation{arr, "a", "s", "https://www.kestrune.example"}));
  EXPECT_EQ(logs.count("[MeshOutbox] Invalid cancellation id retained path:"), 1u);
  EXPECT_EQ(logs.count("[MeshOutbox] Invalid cancellation retained path:"), 1u);  // the repeated key
  EXPECT_TRUE(fs::exists(dir / "leftover.tmp"));
  EXPECT_TRUE(fs::exists(dir / "x.y.done"));
  EXPECT_TRUE(pending(t / "absent")->empty());
}

TEST(EnrollmentOutbox, AFailedCreateLeavesNoTemporaryFile) {
  TempDir t;
  const fs::path dir = t.path();
  // The record's name taken by a directory that is not empty: the rename into place fails.
  fs::create_directories(dir / (std::string(kId) + ".json") / "occupied");
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(PendingCancellation::create(dir, cancellation()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(kId) + ".json"});
}

TEST(EnrollmentCounter, ReservesTheNextValueAndKeepsTheRestSorted) {
  TempDir t;
  const auto record = t / "enrollment.json";
  write_file(record, R"({"zeta":[1],"counter":5,"account":"u-1","device_id":"dev-9","alpha":"x"})");
  auto r = reserve_counter(t.path(), "u-1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::pair<std::string, std::uint64_t>{"dev-9", 6}));
  EXPECT_EQ(read_file(record), R"({"account":"u-1","alpha":"x","counter":6,"device_id":"dev-9","zeta":[1]})");
  EXPECT_EQ(reserve_counter(t.path(), "u-1")->second, 7u);

  struct Case {
    std::string body, account, error;
  };
  const Case cases[] = {
      {R"({"account":"u-1","device_id":"d","counter":9007199254740990})", "u-1", ""},
      {R"({"account":"u-1","device_id":"d","counter":9007199254740991})", "u-1", "Invalid enrollment counter"},
      {R"({"account":"u-1","device_id":"d"})", "u-1", "Invalid enrollment counter"},
      {R"({"account":"u-1","device_id":"d","counter":-1})", "u-1", "Invalid enrollment counter"},
      {R"({"account":"u-1","device_id":"d","counter":1.5})", "u-1", "Invalid enrollment counter"},
      {R"({"account":"u-1","device_id":7,"counter":1})", "u-1", "Missing enrollment id"},
      {R"({"account":"u-2","device_id":"d","counter":1})", "u-1", "Enrollment account mismatch"},
  };
  for (const auto& c : cases) {
    write_file(record, c.body);
    auto got = reserve_counter(t.path(), c.account);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(got->second, 9007199254740991u);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message, c.error) << c.body;
      EXPECT_EQ(read_file(record), c.body);  // the stored counter is unchanged
    }
  }
  fs::remove(record);
  EXPECT_FALSE(reserve_counter(t.path(), "u-1"));
  EXPECT_TRUE(fs::exists(t / "enrollment-counter.lock"));
}

TEST(EnrollmentCounter, AStepThatCannotBeWrittenLeavesTheRecordAndNoTemporaryFile) {
  TempDir t;
  const auto record = t / "enrollment.json";
  const std::string body = R"({"account":"u-1","counter":5,"device_id":"dev-9"})";
  write_file(record, body);
  // In a child whose files may not grow past a few bytes: the new record cannot be written.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::_exit(reserve_counter(t.path(), "u-1") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step reported success";
  EXPECT_EQ(read_file(record), body);
  EXPECT_EQ(names(t.path()), (std::vector<std::string>{"enrollment-counter.lock", "enrollment.json"}));
}

}  // namespace
}  // namespace enrollment_outbox
