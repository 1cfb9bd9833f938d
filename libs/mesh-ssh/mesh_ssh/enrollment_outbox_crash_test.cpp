// The enrolment outbox and counter with each of their file operations failed, and with the
// process ended at each of them: a cancellation reported stored is listed whole until it is
// retired, one reported retired is gone, and the enrolment record holds the old counter or
// the new one, never a torn file.
#include <gtest/gtest.h>

#include "kt/json.hpp"
#include "mesh_ssh/enrollment_outbox.hpp"
#include "testing/support/fault_injection.hpp"
#include "testing/support/temp_dir.hpp"

namespace enrollment_outbox {
namespace {

namespace fs = std::filesystem;
using kt::testing::FaultInjector;
using kt::testing::TempDir;

const Cancellation kRecord{std::string(40, 'c'), "u-1", "sig==", "https://eu.example"};

// The records a later listing finds: each must be the one stored, whole.
std::size_t listed(const fs::path& dir) {
  auto all = pending(dir);
  if (!all) return 99;
  for (const auto& p : *all) EXPECT_EQ(p.cancellation(), kRecord);
  return all->size();
}

std::size_t temporaries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".tmp" || e.path().extension() == ".done") ++n;
  return n;
}

// Each step of `op` failed in turn, then ended in a child in turn, on a fresh directory made
// by `prepare`; `check(dir, reported_ok)` looks at what is left (reported_ok absent after a crash).
void every_step(const std::function<void(const fs::path&)>& prepare, const std::function<bool(const fs::path&)>& op,
                const std::function<void(const fs::path&, std::optional<bool>, const std::string&)>& check) {
  std::size_t steps = 0;
  {
    TempDir t;
    prepare(t.path());
    steps = kt::testing::file_steps([&] { EXPECT_TRUE(op(t.path())); }).size();
  }
  ASSERT_GE(steps, 4u);
  for (std::size_t at = 1; at <= steps; ++at) {
    TempDir t;
    prepare(t.path());
    FaultInjector inject(at, FaultInjector::Kind::Fail);
    bool ok = false;
    {
      kt::file_ops::ScopedOps scope(inject);
      ok = op(t.path());
    }
    ASSERT_TRUE(inject.fired()) << at;
    check(t.path(), ok, "failed step " + std::to_string(at) + " (" + inject.steps()[at - 1] + ")");
  }
  for (std::size_t at = 1; at <= steps; ++at) {
    TempDir t;
    prepare(t.path());
    ASSERT_TRUE(kt::testing::crash_at(at, [&] { (void)op(t.path()); })) << at;
    check(t.path(), std::nullopt, "ended at step " + std::to_string(at));
  }
}

TEST(EnrollmentOutboxCrash, AStoredCancellationIsListedWholeAndAFailedOneLeavesNothing) {
  every_step([](const fs::path&) {}, [](const fs::path& dir) { return persist(dir / "out", kRecord).has_value(); },
             [](const fs::path& dir, std::optional<bool> ok, const std::string& step) {
               const std::size_t n = listed(dir / "out");
               if (ok == true) {
                 EXPECT_EQ(n, 1u) << step << ": reported stored, not listed";
               }
               EXPECT_LE(n, 1u) << step;
               if (ok.has_value()) {
                 EXPECT_EQ(temporaries(dir / "out"), 0u) << step;
               }
             });
}

TEST(EnrollmentOutboxCrash, ARetiredCancellationIsGoneAndAFailedRetirementKeepsItListed) {
  every_step([](const fs::path& dir) { ASSERT_TRUE(persist(dir / "out", kRecord)); },
             [](const fs::path& dir) {
               auto all = pending(dir / "out");
               return all && all->size() == 1 && PendingCancellation::acknowledge(std::move(all->front())).has_value();
             },
             [](const fs::path& dir, std::optional<bool> ok, const std::string& step) {
               const std::size_t n = listed(dir / "out");
               if (ok.has_value()) {
                 EXPECT_EQ(n, *ok ? 0u : 1u) << step;
               }
               EXPECT_LE(n, 1u) << step;
             });
}

TEST(EnrollmentOutboxCrash, TheCounterRecordHoldsTheOldCounterOrTheNew) {
  const auto record = [](const fs::path& dir) { return dir / "enrollment.json"; };
  every_step(
      [&](const fs::path& dir) {
        kt::testing::write_file(record(dir), R"({"account":"u-1","counter":41,"device_id":"d-1"})");
      },
      [](const fs::path& dir) { return reserve_counter(dir, "u-1").has_value(); },
      [&](const fs::path& dir, std::optional<bool> ok, const std::string& step) {
        auto j = kt::json::parse(kt::testing::read_file(record(dir)));
        ASSERT_TRUE(j && j->is_object()) << step << ": the record does not read";
        const auto counter = j->value("counter", 0);
        if (ok == true) {
          EXPECT_EQ(counter, 42) << step;
        }
        EXPECT_TRUE(counter == 41 || counter == 42) << step << ": " << counter;
        EXPECT_EQ(j->value("device_id", ""), "d-1") << step;
        // The next reservation goes on from what is there.
        auto next = reserve_counter(dir, "u-1");
        ASSERT_TRUE(next) << step;
        EXPECT_EQ(next->second, static_cast<std::uint64_t>(counter + 1)) << step;
      });
}

}  // namespace
}  // namespace enrollment_outbox
