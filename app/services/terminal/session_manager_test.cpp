/*
 * These tests check the status payload's JSON and which fields each status call fills, the
 * bootstrap interpreter choice, the terminal note's bytes, and the cancel signal. A recording sink
 * stands in for the interface, so events are read back by name as JSON, and no SSH service or
 * session manager object is needed.
 */
#include "app/services/terminal/session_manager.hpp"

#include <gtest/gtest.h>

#include "testing/support/recording_sink.hpp"

namespace kt {
namespace {

// An attempt of 0 passed in the payload is printed as 0, and only an empty optional becomes null.
// Leaving out a zero attempt is the work of the status calls, which the second half checks.
TEST(SshStatusPayload, KeysInOrderWithAbsentValuesAsNull) {
  SshStatusPayload p{"tab-1", "reconnecting", 0u, 2000u, "channel closed", std::nullopt};
  EXPECT_EQ(
      p.to_json().dump(),
      R"({"sessionId":"tab-1","status":"reconnecting","attempt":0,"nextRetryMs":2000,"reason":"channel closed","phase":null})");
  // The status operations fill "attempt" only when it is not 0, except for "reconnecting".
  auto sink = std::make_shared<testing::RecordingSink>();
  SessionIo io{TerminalSender{nullptr, sink}, nullptr, nullptr};
  SessionManager::on_connecting(io, "s", 0, "tcp_handshake");
  SessionManager::on_connected(io, "s", 2);
  SessionManager::on_disconnected(io, "s", "user_stopped");
  auto ev = sink->events("ssh_status");
  ASSERT_EQ(ev.size(), 3u);
  // Attempt 0 was passed for the first event and comes out as null, while the 2 passed for the
  // second is kept.
  EXPECT_EQ(ev[0]["attempt"], nullptr);
  EXPECT_EQ(ev[0]["phase"], "tcp_handshake");
  EXPECT_EQ(ev[1]["attempt"], 2);
  EXPECT_EQ(ev[1]["phase"], nullptr);
  EXPECT_EQ(ev[2]["reason"], "user_stopped");
  EXPECT_EQ(ev[2]["attempt"], nullptr);
}

TEST(SessionManagerText, BootstrapInterpreterAndWindowsHosts) {
  EXPECT_EQ(session_manager::resolve_bootstrap_interpreter(std::nullopt), "sh -s");
  EXPECT_EQ(session_manager::resolve_bootstrap_interpreter("Ubuntu 22.04"), "sh -s");
  const std::string win =
      "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand "
      "JgAgACgAWwBzAGMAcgBpAHAAdABiAGwAbwBjAGsAXQA6ADoAQwByAGUAYQB0AGUAKABbAEMAbwBuAHMAbwBsAGUAXQA6ADoASQBuAC4AUgBlAGEA"
      "ZABUAG8ARQBuAGQAKAApACkAKQA=";
  // Mixed case and surrounding words must all give the same command line.
  for (const char* os : {"windows", "Microsoft Windows 11", "WINDOWS server"})
    EXPECT_EQ(session_manager::resolve_bootstrap_interpreter(std::string(os)), win) << os;

  auto sink = std::make_shared<testing::RecordingSink>();
  SessionManager::emit_terminal_note(TerminalSender{nullptr, sink}, "s", "preparing tmux session...");
  auto ev = sink->events("ssh_data");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"], "\r\n\x1b[2m[KesTerminal] preparing tmux session...\x1b[0m\r\n");
}

// Each part uses a fresh pair, because the value never goes back to false and a dropped end cannot
// return.
TEST(CancelSignal, SetOrphanAndAGoneReceiver) {
  {
    auto [tx, rx] = CancelSignal::make();
    EXPECT_FALSE(rx.changed().stop_requested());
    ASSERT_TRUE(tx.set());
    EXPECT_TRUE(rx.value());
    EXPECT_TRUE(rx.changed().stop_requested());
    EXPECT_FALSE(rx.orphaned());
  }
  {
    // Moving the sender into an inner scope destroys it there. The receiver's token fires as it
    // does for a set value, so value() and orphaned() are what tell the two endings apart.
    auto [tx, rx] = CancelSignal::make();
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.orphaned());
    EXPECT_FALSE(rx.value());
    EXPECT_TRUE(rx.changed().stop_requested());
  }
  auto [tx, rx] = CancelSignal::make();
  { auto gone = std::move(rx); }
  auto s = tx.set();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "channel closed");
}

}  // namespace
}  // namespace kt
