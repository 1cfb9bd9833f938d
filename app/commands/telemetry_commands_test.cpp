#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/update/updater.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"

namespace kt {
namespace {

struct TelemetryCommands : ::testing::Test {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  AppState state;
  Dispatcher d{state, shell};
  TelemetryCommands() {
    register_telemetry_commands(d);
    register_update_commands(d);
  }
};

TEST_F(TelemetryCommands, TrackEventBeforeTheTrackerAndOffTheListRecordsNothing) {
  testing::LogCapture logs;
  EXPECT_EQ(*d.call_sync("track_event", {{"eventName", "settings_opened"}}), nullptr);
  EXPECT_TRUE(logs.contains("DEBUG [Tracking] track_event before tracker init event:settings_opened"));
  logs.clear();
  EXPECT_EQ(*d.call_sync("track_event", {{"eventName", "vault_exported"}, {"properties", {{"a", "b"}}}}), nullptr);
  EXPECT_TRUE(logs.matching("track_event").empty());
}

TEST_F(TelemetryCommands, FeedbackRequestDecodingAndTheSignedOutReply) {
  auto missing = d.call_sync("feedback_submit", {{"request", {{"description", "x"}}}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<std::string>().find("missing field `attach_log`"), std::string::npos);
  auto r = d.call_sync("feedback_submit", {{"request", Json::array({"  ", false})}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            Json::parse(R"({"success":false,"feedback_id":null,"error":"Description is required","dump_count":0})"));
  r = d.call_sync("feedback_submit", {{"request", {{"description", "hello"}, {"attach_log", false}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "Not authenticated");
}

TEST_F(TelemetryCommands, UpdateInfoOfAFreshStart) {
  state.updater = std::make_shared<UpdaterService>("https://feed.invalid/api/terminal/checkupdate");
  auto r = d.call_sync("update_get_info", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(R"({"checking":false,"available":false,"downloading":false,"downloaded":false,)"
                            R"("installing":false,"version":null,"progress":0.0,"error":null})"));
  auto install = d.call_sync("update_restart_and_install", Json::object());
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "Update not downloaded yet");
}

}  // namespace
}  // namespace kt
