#include "app/utils/process.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(Process, CapturesOutputExitCodeAndStdin) {
  auto r = proc::run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = "hello"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  auto r = proc::run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, SignalAndMissingProgram) {
  auto r = proc::run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->signaled);
  EXPECT_EQ(r->signal, SIGTERM);
  auto missing = proc::run({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(proc::find_program("definitely-not-a-program-kt"));
  EXPECT_TRUE(proc::find_program("sh"));
}

TEST(Process, EnvironmentOverrides) {
  auto r = proc::run({"sh", "-c", "printf '%s|%s' \"$KT_A\" \"${HOME-unset}\""},
                     {.env = {{"KT_A", "1"}, {"HOME", std::nullopt}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1|unset");
}

}  // namespace
}  // namespace kt
