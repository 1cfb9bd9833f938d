/*
 * These tests run the telemetry and update commands through one dispatcher and compare the
 * replies, often as exact text so that member order counts too. The fixture starts with an empty
 * state, and a test adds only the service it needs, which works because the handlers look services
 * up when called. The update check runs against a local test backend, and its last part also waits
 * for work the command leaves running in the background.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/api_origin.hpp"
#include "app/env/data_dir.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/update/updater.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/update_routes.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/reply_text.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

struct TelemetryCommands : ::testing::Test {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  AppState state;
  // Built from the state and shell above, so both must be declared before it; they are then also
  // destroyed after it.
  Dispatcher d{state, shell};
  TelemetryCommands() {
    register_telemetry_commands(d);
    register_update_commands(d);
  }
};

TEST_F(TelemetryCommands, TrackEventBeforeTheTrackerAndOffTheListRecordsNothing) {
  // The log tells the two silent cases apart, since both reply null. A listed event gets as far as
  // the missing tracker and logs it, while an unlisted one returns earlier and logs nothing.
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
  // A request may also be an array in field order, here description then attach_log. The two
  // spaces pass decoding but count as an empty description, so the refusal arrives inside a normal
  // reply and not as a command error.
  EXPECT_EQ(testing::reply_text_of(d, "feedback_submit", {{"request", Json::array({"  ", false})}}),
            R"({"success":false,"feedback_id":null,"error":"Description is required","dump_count":0})");
  // The fixture has no auth service, so a valid request gets as far as the session check.
  auto r = d.call_sync("feedback_submit", {{"request", {{"description", "hello"}, {"attach_log", false}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "Not authenticated");
}

TEST_F(TelemetryCommands, UpdateInfoOfAFreshStart) {
  state.updater = std::make_shared<UpdaterService>("https://feed.invalid/api/terminal/checkupdate");
  EXPECT_EQ(testing::reply_text_of(d, "update_get_info"),
            R"({"checking":false,"available":false,"downloading":false,"downloaded":false,"installing":false,)"
            R"("version":null,"progress":0.0,"error":null})");
  // Installing without a finished download is a command error, unlike the feedback refusals above.
  auto install = d.call_sync("update_restart_and_install", Json::object());
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "Update not downloaded yet");
}

// The check's reply and the status after it, over the stand-in feed. A build without the
// signing key is offered the release but fetches nothing, so no package route is needed.
TEST_F(TelemetryCommands, UpdateCheckRepliesInTheRecordsOrder) {
  testing::TempDir home{"kt-update-cmd"};
  // Points HOME at the temporary directory for the length of this test.
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  standin::Backend backend;
  standin::UpdateRoutes routes{backend};
  backend.export_env();
  env::set_channel("auto");
  UpdaterDeps deps;
  deps.get_setting = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  deps.request_context = [] { return std::optional<SessionRequest>(); };
  deps.cache_dir = home / "updates";
  state.updater =
      std::make_shared<UpdaterService>(canonical_origin(ApiEnv::Prod) + "/api/terminal/checkupdate", std::move(deps));

  routes.withdraw();
  EXPECT_EQ(testing::reply_text_of(d, "update_check"), R"({"available":false,"version":null})");
  // A published release is not enough to be offered: 0.0.1 gives the same reply as a withdrawn
  // feed, while 0.4.1500 below is offered.
  routes.publish({"0.0.1", "pkg", "sig", std::nullopt});
  EXPECT_EQ(testing::reply_text_of(d, "update_check"), R"({"available":false,"version":null})");
  // A successful answer with an empty HTML body is told apart from having no update by the extra
  // no_manifest member.
  backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, "", "text/html")});
  EXPECT_EQ(testing::reply_text_of(d, "update_check"), R"({"available":false,"version":null,"no_manifest":true})");

  // Capturing starts before the check so that the background refusal cannot be missed. The loop
  // below polls for it up to 500 times at 10 ms, about 5 seconds.
  testing::LogCapture logs;
  routes.publish({"0.4.1500", "pkg", "sig", std::nullopt});
  EXPECT_EQ(testing::reply_text_of(d, "update_check"), R"({"available":true,"version":"0.4.1500"})");
  // The check starts the download behind its reply; wait for its refusal before the shell goes.
  for (int i = 0; i < 500 && logs.count("background download after manual check failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The release stays available after the failed download, with progress at 0.0 and the reason in
  // error.
  EXPECT_EQ(testing::reply_text_of(d, "update_get_info"),
            R"({"checking":false,"available":true,"downloading":false,"downloaded":false,"installing":false,)"
            R"("version":"0.4.1500","progress":0.0,"error":"This build cannot install updates: it was made without )"
            R"(the key that checks update packages."})");
}

}  // namespace
}  // namespace kt
