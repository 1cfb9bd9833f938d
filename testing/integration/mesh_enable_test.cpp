// The mesh enable road end to end: the stand-in daemon program started where the app looks for
// it, the backend stand-in's enrolment family approving or refusing as the browser page would,
// and the service's state, files and daemon requests checked after each road.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/env/api_origin.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "mesh_ssh/enrollment_outbox.hpp"
#include "mesh_ssh/identity.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/support/sync_fixture.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MeshEnable : public testing::AuthFixture {
 protected:
  // Order matters here. The account is signed in and the paths are scoped to that user before
  // state_dir() is first used, so the folder made below is that user's. The daemon symlink must be
  // in place before a test calls enable(), which starts the program.
  void SetUp() override {
    AuthFixture::SetUp();
    sign_in();
    ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
    broker = std::make_shared<MeshBroker>(
        BrokerBase{canonical_origin(ApiEnv::Prod), state->auth, state->paths, "client-dev-1"});
    // The two null arguments leave this service without a sync engine and host database, so the
    // tests that keep it cover enrolment alone. The second-installation test builds its own
    // service with both.
    mesh = MeshService::new_with_deps(state->paths, nullptr, nullptr);
    mesh->set_broker(broker);
    // Short polls keep the tests quick. running_wait also bounds how long a daemon that stays
    // short of running can hold up a test: ten seconds.
    MeshTimings fast;
    fast.daemon_poll = 100ms;
    fast.approval_poll = 100ms;
    fast.running_wait = 10s;
    mesh->set_timings(fast);
    fs::create_directories(data.path() / "binaries");
    fs::create_directories(data.path() / "logs");
    fs::create_symlink(KT_STANDIN_TAILSCALED, data.path() / "binaries" / "tailscaled");
    fs::create_directories(state_dir());
    // The browser page: approve what the app opened.
    shell->on_open([this](const std::string& url) {
      // The request id is what follows the last slash, so a page ending in "/mesh/enroll/abc"
      // yields "abc". A test's on_page takes over completely: when it is set, refuse_next is
      // ignored and nothing is approved unless on_page does it.
      if (on_page) return on_page(url.substr(url.rfind('/') + 1));
      if (refuse_next)
        mesh_routes.refuse(url.substr(url.rfind('/') + 1));
      else
        mesh_routes.approve(url.substr(url.rfind('/') + 1));
    });
  }
  void TearDown() override {
    // The null check matters because a failed ASSERT in SetUp returns before the service is made,
    // and TearDown still runs. The daemon is stopped before the base fixture goes, so no child
    // process outlives the folders and backend it uses.
    if (mesh) mesh->shutdown_sidecar();
    AuthFixture::TearDown();
  }
  fs::path state_dir() const { return state->paths->mesh_state_dir(); }
  void script(const json& j) { testing::write_file(state_dir() / "standin-daemon.json", j.dump()); }
  // The account epoch is read afresh at each call, so an enable made after an account change
  // carries the current epoch and not a stale one. The default name has a space and an apostrophe,
  // which makes an ordinary enable go through host name sanitising as well.
  Result<MeshStatus> enable(const std::string& hostname = "Ada's Laptop") {
    return mesh->enable_browser(shell.get(), hostname, {testing::kUser, mesh->account_epoch()});
  }
  // The daemon's request log as "METHOD path".
  std::vector<std::string> daemon_requests() {
    // The log holds one JSON object per line. If no daemon has written it, the stream fails to
    // open, the loop does not run and the result is empty. A line that is not valid JSON makes
    // parse throw and fails the test.
    std::vector<std::string> out;
    std::ifstream in(state_dir() / "standin-requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      out.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
    }
    return out;
  }
  std::vector<fs::path> queued_cancellations() {
    std::vector<fs::path> out;
    // With the error code passed in, a folder that does not exist gives an empty iteration and not
    // an exception, so "no folder yet" and "nothing queued" look the same. The order of the
    // results is unspecified, so tests index into them after checking that there is exactly one.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(state->paths->mesh_cancellation_dir(), ec))
      if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
  }
  // Polls every 20 ms against the steady clock and gives false once the limit has passed. A state
  // that comes and goes between two polls can be missed, so wait for states that last, such as
  // Failed.
  bool wait_state(MeshState::Kind k, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (mesh->status().state.kind == k) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  standin::MeshRoutes mesh_routes{backend, routes};
  std::shared_ptr<MeshBroker> broker;
  std::shared_ptr<MeshService> mesh;
  // Nothing resets this after a refusal: it holds for every page opened until the test clears it.
  bool refuse_next = false;
  std::function<void(const std::string& id)> on_page;  // the browser page, when a test plays it
};

// Follows one enable through each place it leaves a trace: the returned status, the daemon's
// request log, the backend's enrolment record, the pending event, the opened page and the saved
// file.
TEST_F(MeshEnable, AFirstEnableRunsTheWholeRoadInOrder) {
  testing::LogCapture log;
  auto st = enable();
  ASSERT_TRUE(st) << st.error().message;
  const auto& s = st->state;
  ASSERT_EQ(s.kind, MeshState::Kind::Running);
  EXPECT_EQ(s.tailnet_ip, "100.64.0.7");
  EXPECT_EQ(s.magic_dns, "ada-s-laptop");  // the daemon's name for the sanitised host name
  ASSERT_TRUE(s.node_id);
  // The comparison is on text, so key order and spelling are part of what is checked. The node id
  // differs from run to run and is spliced in from the status itself.
  EXPECT_EQ(st->to_json(), R"({"enabled":true,"tailnetIp":"100.64.0.7","acceptingIncoming":false,)"
                           R"("state":{"state":"running","tailnet_ip":"100.64.0.7","magic_dns":"ada-s-laptop",)"
                           R"("node_id":")" + *s.node_id +
                               R"("},"selfPublishFailing":false,"serving":false,"serveFailing":false,)"
                               R"("localGitMissing":false})");

  // The daemon heard: logout (no saved enrolment), start, a status, the interactive login.
  auto reqs = daemon_requests();
  // A lower bound, because status polling adds more requests after these. It must be an ASSERT:
  // the next check takes begin() + 4, which would run past the end of a shorter log.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(reqs.begin(), reqs.begin() + 4),
            (std::vector<std::string>{"POST /localapi/v0/logout", "POST /localapi/v0/start", "GET /localapi/v0/status",
                                      "POST /localapi/v0/login-interactive"}));
  EXPECT_TRUE(log.contains("INFO [Mesh] registration hostname sanitized raw:Ada's Laptop registered:ada-s-laptop"));

  // One request, proven, approved and redeemed; its cancellation was queued and acknowledged.
  auto enr = mesh_routes.enrollments();
  ASSERT_EQ(enr.size(), 1u);
  EXPECT_TRUE(enr[0].proof_ok);
  EXPECT_TRUE(enr[0].redeemed);
  EXPECT_EQ(enr[0].label, "Ada's Laptop");
  EXPECT_TRUE(queued_cancellations().empty());
  EXPECT_TRUE(mesh_routes.cancellations().empty());
  auto pending = sink->events("mesh-enrollment-pending");
  ASSERT_EQ(pending.size(), 1u);
  // The fingerprint is compared with itself, so its value is not checked here, while comparing
  // whole objects still rules out extra fields. The pairing code is the first eight characters of
  // the challenge in two groups: a challenge starting "abcdefgh" gives "abcd-efgh".
  EXPECT_EQ(pending[0], (json{{"fingerprint", pending[0]["fingerprint"]},
                              {"pairingCode", enr[0].challenge.substr(0, 4) + "-" + enr[0].challenge.substr(4, 4)}}));
  ASSERT_EQ(shell->opened().size(), 1u);
  EXPECT_EQ(shell->opened()[0], "https://" + standin::MeshRoutes::default_web_host() + "/mesh/enroll/" + enr[0].id);

  // The saved enrolment: this account, the request id, this device's key; private.
  auto id = mesh_ssh::ensure_identity(state_dir());
  // Asking again must return the identity the enrolment already made, not a new one. The
  // comparison with the saved public key below would fail if a second key were generated.
  ASSERT_TRUE(id);
  auto saved = json::parse(testing::read_file(state_dir() / "enrollment.json"));
  EXPECT_EQ(saved["account"], testing::kUser);
  EXPECT_EQ(saved["device_id"], enr[0].id);
  EXPECT_EQ(saved["ssh_public_key"], id->public_openssh);
  struct stat fst{};
  ASSERT_EQ(::stat((state_dir() / "enrollment.json").c_str(), &fst), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be exactly
  // 0600: read and write for the owner, nothing for group or others.
  EXPECT_EQ(fst.st_mode & 0777, 0600u);

  // A second enable is refused; the running authority refresh heartbeats as the device.
  EXPECT_EQ(enable().error().message, "mesh is already enabled");
  EXPECT_TRUE(mesh->authority_refresh_running());
  // Waits at most 300 times 20 ms, about six seconds, and stops at the first heartbeat. The ASSERT
  // after it turns a timeout into a failure before element 0 is read.
  for (int i = 0; i < 300 && mesh_routes.heartbeats().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(mesh_routes.heartbeats().empty());
  EXPECT_TRUE(mesh_routes.heartbeats()[0].accepted);
}

// The backend hands out an approval page on a foreign host. The first enable must stop without
// opening it. The second, with the usual host restored, must first settle the cancellation that
// the first one left behind.
TEST_F(MeshEnable, AnUntrustedApprovalPageIsRefusedAndItsCancellationReplayedNextTime) {
  mesh_routes.set_approval_host("evil.example");
  auto r = enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "registration with control server failed: Untrusted approval URL");
  // The caller gets the exact cause, while the stored state keeps a more general reason. The two
  // texts differ on purpose of this check, so a change to one does not call for changing the
  // other.
  EXPECT_EQ(mesh->status().state, MeshState::failed("Mesh enrollment did not complete"));
  EXPECT_TRUE(shell->opened().empty());
  auto enr = mesh_routes.enrollments();
  ASSERT_EQ(enr.size(), 1u);
  EXPECT_TRUE(enr[0].proof_ok);  // the proof went first
  // Cancelled at once, and still queued until a replay is acknowledged.
  ASSERT_EQ(mesh_routes.cancellations().size(), 1u);
  EXPECT_EQ(mesh_routes.cancellations()[0]["id"], enr[0].id);
  EXPECT_EQ(mesh_routes.cancellations()[0]["account"], testing::kUser);
  // Sending the cancellation is not enough to drop its record. The file goes after the replay made
  // by the second enable, checked below.
  EXPECT_EQ(queued_cancellations().size(), 1u);

  mesh_routes.set_approval_host("");
  auto again = enable();
  ASSERT_TRUE(again) << again.error().message;
  auto cancels = mesh_routes.cancellations();
  // One cancellation came from the failed enable and one from the replay. The second carries the
  // old request's id, which shows that it is the replay and not a cancellation of the new
  // enrolment.
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[1]["id"], enr[0].id);
  EXPECT_TRUE(queued_cancellations().empty());
}

// A failed enable leaves a record that the backend then refuses to acknowledge, so this account is
// held back. Resetting the identity must remove that record and leave one belonging to another
// account alone.
TEST_F(MeshEnable, AResetIdentityDropsThisAccountsQueuedCancellationsSoEnrolmentCanStartAgain) {
  mesh_routes.set_approval_host("evil.example");
  ASSERT_FALSE(enable());
  mesh_routes.set_approval_host("");
  auto enr = mesh_routes.enrollments();
  ASSERT_EQ(enr.size(), 1u);
  mesh_routes.expect_cancellation(enr[0].id, false);  // the backend is down for it
  ASSERT_EQ(queued_cancellations().size(), 1u);
  // This call finds the record left by the first enable, replays it, is refused, and stops there
  // because the record belongs to the same account.
  auto blocked = enable();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "registration with control server failed: Previous Mesh enrollment cancellation "
                                     "is pending; retry after it is acknowledged");
  // Another account's record on this machine is not this reset's to drop.
  const std::string other(36, 'o');
  ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(state->paths->mesh_cancellation_dir(),
                                                             {other, "u-other", "sig", "https://example.org/"}));
  testing::LogCapture log;
  ASSERT_TRUE(mesh->reset_identity());
  EXPECT_TRUE(log.contains("INFO [Mesh] reset_identity dropped queued cancellation id:" + enr[0].id));
  auto left = queued_cancellations();
  // Two records were queued before the reset, one for each account. The one left is recognised by
  // its file name, which is the request id plus ".json".
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), other + ".json");
  fs::remove(left[0]);
  // The backend is still set to refuse the old id, so success here comes from the dropped record
  // and not from a late acknowledgement.
  auto again = enable();
  ASSERT_TRUE(again) << again.error().message;
}

// A queued cancellation that the backend never answers (503 for ever) on this machine.
const std::string kPendingText =
    "registration with control server failed: Previous Mesh enrollment cancellation is pending; retry after it is "
    "acknowledged";

// The same unanswered cancellation that would hold back its own account must not stop a different
// one. It is still tried once, kept on disk and reported through the log and an event.
TEST_F(MeshEnable, AnotherAccountsUnansweredCancellationNeverHoldsThisAccountBack) {
  const std::string other(36, 'o');
  mesh_routes.expect_cancellation(other, false);
  ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(state->paths->mesh_cancellation_dir(),
                                                             {other, "u-other", "sig", canonical_origin(ApiEnv::Prod)}));
  testing::LogCapture log;
  auto r = enable();
  ASSERT_TRUE(r) << r.error().message;
  // Replayed, refused for now, and kept for a later replay.
  auto cancels = mesh_routes.cancellations();
  // Exactly one, the replay. This enrolment succeeds, so it adds no cancellation of its own.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["id"], other);
  auto left = queued_cancellations();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), other + ".json");
  EXPECT_TRUE(log.contains("WARN [Mesh] enrolment goes ahead with 1 cancellation(s) still queued for a later replay"));
  // Comparing the whole list also checks that the event was sent once, not once per retry or per
  // record.
  EXPECT_EQ(sink->events("mesh-cancellations-queued"), (std::vector<json>{json{{"count", 1}}}));
}

// A record of the same account blocks enrolment until either limit is reached: three held tries,
// or ten minutes since the first. After that the enrolment goes ahead and the record stays queued.
// The time is moved by the fixture's clock, so nothing here waits for real minutes.
TEST_F(MeshEnable, ThisAccountsUnansweredCancellationHoldsItBackForThreeTriesOrTenMinutesThenStaysQueued) {
  struct Case {
    const char* name;
    std::vector<std::chrono::minutes> waits;  // before each try that is still held back
    std::chrono::minutes last_wait;           // before the try that goes ahead
  };
  // In the first case no time passes: tries one to three are held and the fourth goes ahead, on
  // the count alone. In the second, tries at minute 0 and minute 9 are held and the one at minute
  // 10 goes ahead. Only two were held by then, so it is the elapsed time that lets it through.
  const Case cases[] = {
      {"three tries", {0min, 0min, 0min}, 0min},
      {"ten minutes", {0min, 9min}, 1min},
  };
  char fill = 'a';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, 36 times 'a' and then 36 times 'b', so the tries and the age
    // counted for one record cannot carry over into the next case.
    const std::string mine(36, fill++);
    mesh_routes.expect_cancellation(mine, false);
    ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(state->paths->mesh_cancellation_dir(),
                                                               {mine, testing::kUser, "sig", canonical_origin(ApiEnv::Prod)}));
    const std::size_t sent = mesh_routes.cancellations().size(), enrolled = mesh_routes.enrollments().size();
    for (auto wait : c.waits) {
      clk->advance(wait);
      auto held = enable();
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message, kPendingText);
    }
    // For "three tries" this is sent + 3, and sent + 4 once the last try has gone ahead. For "ten
    // minutes" it is sent + 2 and then sent + 3. Being held back does not stop the replay itself.
    EXPECT_EQ(mesh_routes.cancellations().size(), sent + c.waits.size()) << "each try sends it again";
    EXPECT_EQ(mesh_routes.enrollments().size(), enrolled) << "an enrolment began while held back";

    clk->advance(c.last_wait);
    auto r = enable();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(mesh_routes.cancellations().size(), sent + c.waits.size() + 1);
    auto left = queued_cancellations();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename(), mine + ".json");
    // The events of earlier cases are still in the sink, so the newest one is the one to look at.
    EXPECT_EQ(sink->events("mesh-cancellations-queued").back(), (json{{"count", 1}}));
    // Clean slate for the next case: off, no saved enrolment, no record.
    ASSERT_TRUE(mesh->disable());
    fs::remove(left[0]);
    fs::remove(state_dir() / "enrollment.json");
  }
}

// The page refuses the request. The enable must end with a readable reason, save no enrolment, and
// leave no daemon child behind.
TEST_F(MeshEnable, ARefusalInTheBrowserIsSaidInWords) {
  refuse_next = true;
  auto r = enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "registration with control server failed: Mesh enrollment rejected or canceled");
  EXPECT_FALSE(fs::exists(state_dir() / "enrollment.json"));
  EXPECT_EQ(mesh->status().state.kind, MeshState::Kind::Failed);
  EXPECT_FALSE(mesh->child_pid());
}

TEST_F(MeshEnable, ADaemonThatNeverRunsFailsWithTheTimeoutReason) {
  // Two health messages are scripted, but the expected reason quotes just the first.
  script({{"never_running", true}, {"health", {"not logged in yet", "second"}}});
  auto r = enable();
  ASSERT_FALSE(r);
  // The text says 30s although the fixture sets running_wait to 10s, so the figure in the message
  // does not follow the shortened wait.
  const std::string reason = "tailscaled stuck in NeedsLogin after 30s \u2014 tailscaled: not logged in yet";
  EXPECT_EQ(r.error().message, "registration with control server failed: " + reason);
  // The state holds the bare reason. The prefix about registration belongs to the returned error
  // alone.
  EXPECT_EQ(mesh->status().state, MeshState::failed(reason));
}

// Each case ends the daemon at a later point of the enable, by a scripted exit or by SIGKILL, and
// expects the same error. All of them use one service, so each case after the first also starts
// from a mesh that has already failed.
TEST_F(MeshEnable, ADaemonThatDiesAtAnyStepOfTheEnableIsReportedAsDead) {
  // An ASSERT inside a lambda leaves only the lambda, so a missing pid marks the test as failed
  // but the enable around it carries on.
  auto kill_daemon = [this] {
    auto pid = mesh->child_pid();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
  };
  // A null page leaves the fixture's own page in charge, which approves. That is what lets the git
  // probe case get past the approval before its daemon is killed.
  struct Case {
    std::string step;
    json script;
    std::function<void(const std::string&)> page;
    bool in_git_probe = false;
  };
  const std::vector<Case> cases = {
      {"before its socket", {{"exit_at_start_ms", 200}}, nullptr},
      {"at the logout", {{"exit_on", "POST /localapi/v0/logout"}}, nullptr},
      {"at the start", {{"exit_on", "POST /localapi/v0/start"}}, nullptr},
      {"while the approval is pending", json::object(), [&](const std::string&) { kill_daemon(); }},
      {"after the approval",
       json::object(),
       [&](const std::string& id) {
         // Approve first, then kill. In the other order the daemon would die with the approval
         // still pending, which is the case before this one.
         mesh_routes.approve(id);
         kill_daemon();
       }},
      {"during the git probe", json::object(), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    script(c.script);
    on_page = c.page;
    // The hook kills the daemon and then waits until the state is Failed before letting the probe
    // return. Without the wait, the enable could carry on before the death had been noticed, and
    // the outcome would depend on timing. Cases that do not use it install an empty hook, so the
    // previous one cannot fire again.
    mesh->set_git_probe_hook(c.in_git_probe ? std::function<void()>([&] {
      kill_daemon();
      EXPECT_TRUE(wait_state(MeshState::Kind::Failed));
    })
                                            : std::function<void()>());
    // The eight second bound checked below is shorter than the ten second running_wait, so an
    // enable that merely waited until its time ran out would fail the check.
    const auto started = std::chrono::steady_clock::now();
    auto r = enable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "registration with control server failed: tailscaled died mid-registration");
    // Said at once, not after the socket or status waits ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    // The supervisor's reason stands; nothing of this attempt is left running.
    auto st = mesh->status();
    EXPECT_EQ(st.state.kind, MeshState::Kind::Failed);
    EXPECT_TRUE(st.state.reason.starts_with("tailscaled exited unexpectedly")) << st.to_json();
    EXPECT_FALSE(mesh->child_pid());
    EXPECT_FALSE(mesh->authority_refresh_running());
  }
  // A daemon that lives enables again, from the enrolment the git-probe case saved.
  script(json::object());
  on_page = nullptr;
  // The hook of the last case would kill this daemon too, so it has to be cleared before the final
  // enable.
  mesh->set_git_probe_hook({});
  auto again = enable();
  ASSERT_TRUE(again) << again.error().message;
}

// The daemon is killed after a complete enable with incoming connections switched on. The service
// has to notice by itself and take down the serving flags, the authority refresh and the listener
// together.
TEST_F(MeshEnable, ADaemonThatDiesWhileServingMarksTheMeshFailed) {
  ASSERT_TRUE(enable());
  auto armed = mesh->set_accepting_incoming(true);
  ASSERT_TRUE(armed) << armed.error().message;
  EXPECT_TRUE(armed->serving);
  auto pid = mesh->child_pid();
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(wait_state(MeshState::Kind::Failed));
  auto st = mesh->status();
  // A raw wait status carries the ending signal in its low seven bits, so death by SIGKILL, signal
  // 9, without a core dump reads as plain 9.
  EXPECT_EQ(st.state.reason, "tailscaled exited unexpectedly status:ExitStatus(unix_wait_status(9))");
  EXPECT_FALSE(st.accepting_incoming);
  EXPECT_FALSE(st.serving);
  EXPECT_FALSE(mesh->authority_refresh_running());
  EXPECT_NE(mesh->ssh()->server().health().state, mesh_ssh::ListenerHealth::State::Serving);
  // A failed mesh may be enabled again; the saved enrolment reconnects without a new request.
  auto again = enable();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(mesh_routes.enrollments().size(), 1u);
}

// Switching incoming on must tell the daemon to forward mesh port 22 to wherever the local
// listener is bound. Switching it off must take that rule away again.
TEST_F(MeshEnable, ServingPointsMeshPortTwentyTwoAtTheListener) {
  ASSERT_TRUE(enable());
  EXPECT_EQ(mesh->set_accepting_incoming(true).value().accepting_incoming, true);
  const auto addr = mesh->ssh()->status().listening;
  ASSERT_TRUE(addr);
  auto serve = json::parse(testing::read_file(state_dir() / "standin-serve.json"));
  // The doubled braces matter: nlohmann reads a list made of key and value pairs as an object,
  // while a single pair of braces round a name and a value would give an array.
  EXPECT_EQ(serve, (json{{"TCP", {{"22", {{"TCPForward", *addr}}}}}}));
  // Switching on again keeps the running listener (and the refresh) and says why.
  auto twice = mesh->set_accepting_incoming(true);
  // The refusal must have no side effects. The checks after it confirm that the switch is still on
  // and the refresh still running.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "registration with control server failed: server already running on " + *addr);
  EXPECT_TRUE(mesh->accepting_incoming());
  EXPECT_TRUE(mesh->authority_refresh_running());
  auto off = mesh->set_accepting_incoming(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->accepting_incoming);
  // Switching off writes an empty TCP table. The file and its "TCP" key stay, and just the
  // forwarding rule is gone.
  EXPECT_EQ(json::parse(testing::read_file(state_dir() / "standin-serve.json")), (json{{"TCP", json::object()}}));
}

// The listener the app arms (the switch, and the re-arm of the authority refresh) starts with
// the owner's mirrored keys on a device without a saved enrolment whose server holds no keys,
// and says so; an enrolled device, or a mirror of another owner, seeds nothing.
TEST_F(MeshEnable, ArmingSeedsTheOwnersMirrorOnlyWithoutAnEnrolment) {
  ASSERT_TRUE(enable());
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMc2Fkz6jzKKvPgyBpXAu5tvG1Nz3oBs7+Xq8mDEKUOH laptop";
  struct Case {
    const char* what;
    bool enrolled;
    std::string owner;
    std::size_t seeded;
  };
  const Case cases[] = {{"enrolled", true, testing::kUser, 0},
                        {"own mirror", false, testing::kUser, 1},
                        {"another owner's mirror", false, "u-someone-else", 0}};
  // A copy is kept because the later cases delete the file. With it the enrolled case can restore
  // the file whatever its place in the table.
  const auto enrollment = testing::read_file(state_dir() / "enrollment.json");
  for (const auto& c : cases) {
    if (c.enrolled)
      testing::write_file(state_dir() / "enrollment.json", enrollment);
    else
      fs::remove(state_dir() / "enrollment.json");
    mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), c.owner, {key});
    // The first round arms through the switch and the second through the re-arm while the listener
    // is already on. Both must come to the same decision about seeding.
    for (bool rearm : {false, true}) {
      // Seeding applies when the server holds no keys. Without this reset, a key seeded in the
      // first round would still be there in the second and nothing would be seeded.
      mesh->ssh()->server().update_authorized_pubkeys({});
      testing::LogCapture log;
      if (rearm) {
        // Both parts count: the result must not be an error, and the value inside must be true.
        auto r = mesh->rearm_serve();
        ASSERT_TRUE(r && *r) << c.what;
      } else {
        ASSERT_TRUE(mesh->set_accepting_incoming(true)) << c.what;
      }
      EXPECT_EQ(log.count("[Mesh] seeded authorized_pubkeys source:mirror n:"), c.seeded) << c.what << rearm;
      if (c.seeded) {
        EXPECT_TRUE(log.contains("INFO [Mesh] seeded authorized_pubkeys source:mirror n:1")) << c.what;
      }
    }
    // The next case starts with the switch, which refuses when a server is already running, so the
    // listener must be off by then.
    ASSERT_TRUE(mesh->set_accepting_incoming(false));
  }
}

// Keys the server already holds (a refresh's) are newer than the mirror: arming without an
// enrolment keeps them, whatever the mirror holds, so the device they admit gets in at once.
TEST_F(MeshEnable, ArmingKeepsTheKeysTheServerHoldsOverTheMirror) {
  testing::TempDir keys("kt-mesh-keys");
  auto laptop = keys / "laptop";
  auto made = testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", laptop.string()},
                                   std::string(), std::map<std::string, std::string>());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The key file ends with a newline, trimmed below, because the same line is handed on both as
  // the backend's key and as the server's own.
  std::string line = testing::read_file(laptop.string() + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The authority's refresh, still running from the enrolment, keeps the same key.
  mesh_routes.set_pubkeys(testing::kUser, {line});
  ASSERT_TRUE(enable());
  ASSERT_TRUE(mesh->set_accepting_incoming(true));
  const std::string stale = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMc2Fkz6jzKKvPgyBpXAu5tvG1Nz3oBs7+Xq8mDEKUOH stale";
  // One mirror is empty and one holds a different key. Neither may replace the key that the server
  // was given just before the re-arm.
  const std::vector<std::vector<std::string>> mirrors = {{}, {stale}};
  for (const auto& mirror : mirrors) {
    fs::remove(state_dir() / "enrollment.json");
    mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), testing::kUser, mirror);
    mesh->ssh()->server().update_authorized_pubkeys({line});
    testing::LogCapture log;
    auto r = mesh->rearm_serve();
    ASSERT_TRUE(r && *r);
    // The log shows that nothing was seeded. The real login below shows that the kept key still
    // admits its owner.
    EXPECT_EQ(log.count("seeded authorized_pubkeys"), 0u) << mirror.size();
    const auto addr = mesh->ssh()->status().listening;
    ASSERT_TRUE(addr);
    auto in = testing::run_program(
        {"/usr/bin/ssh", "-F", "/dev/null", "-p", addr->substr(addr->rfind(':') + 1), "-i", laptop.string(), "-o",
         "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
         "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "peer@127.0.0.1", "echo in"},
        std::string(), std::map<std::string, std::string>());
    EXPECT_EQ(in.out, "in\n") << mirror.size() << in.err;
  }
  ASSERT_TRUE(mesh->set_accepting_incoming(false));
}

// An enrolled device goes by the authority's key list. The key listed there gets in and the
// mirror's key does not. Once the device is revoked, its live session ends and the formerly good
// key is refused as well.
TEST_F(MeshEnable, TheServerAdmitsWhatTheAuthorityConfirmsAndARevokedDeviceIsCut) {
  testing::LogCapture log;
  testing::TempDir keys("kt-mesh-keys");
  // The lambda returns a path, and gtest's ASSERT macros need a function returning void, so a
  // failed key generation is recorded with EXPECT and the test goes on.
  auto keygen = [&](const std::string& name) {
    auto path = keys / name;
    auto r = testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path.string()},
                                  std::string(), std::map<std::string, std::string>());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  };
  auto laptop = keygen("laptop"), stale = keygen("stale");
  auto line = [](const fs::path& key) {
    std::string t = testing::read_file(key.string() + ".pub");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  // Set before the enable, so the key is already there for the first authority refresh.
  mesh_routes.set_pubkeys(testing::kUser, {line(laptop)});
  ASSERT_TRUE(enable());
  // The mirror is not what an enrolled device admits.
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), testing::kUser, {line(stale)});
  ASSERT_TRUE(mesh->set_accepting_incoming(true));
  const auto addr = mesh->ssh()->status().listening;
  ASSERT_TRUE(addr);
  const std::string port = addr->substr(addr->rfind(':') + 1);
  auto ssh = [&](const fs::path& key, const std::string& cmd) {
    return std::vector<std::string>{"/usr/bin/ssh", "-F", "/dev/null", "-p", port, "-i", key.string(), "-o",
                                    "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "peer@127.0.0.1",
                                    cmd};
  };
  auto run = [](const std::vector<std::string>& argv) {
    return testing::run_program(argv, std::string(), std::map<std::string, std::string>());
  };
  // The server's keys arrive with a refresh, so a login before this line could be refused.
  // "prev:0" also shows that the server held nothing until then, although the mirror already had
  // the stale key in it.
  ASSERT_TRUE(log.wait_for("[MeshSSH] authorized_pubkeys updated prev:0 now:1", 15s));
  auto in = run(ssh(laptop, "echo in"));
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, "in\n");
  // ssh itself exits with 255 when it cannot connect or log in. Had the key been admitted, the
  // remote "true" would have given 0.
  EXPECT_EQ(run(ssh(stale, "true")).exit_code, 255);

  // Revoking this device at the backend cuts its live sessions at the next cycle.
  auto live = testing::TestProcess::start(ssh(laptop, "sleep 60"));
  // Waits up to five seconds for the session to be counted. Revoking earlier could come before the
  // connection is up, and then no live session would be there to cut.
  for (int i = 0; i < 500 && mesh->ssh()->active_connection_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  mesh_routes.revoke_device(mesh_routes.enrollments().at(0).id);
  EXPECT_TRUE(live.wait_exit(60s).has_value()) << "the session outlived the revocation";
  EXPECT_TRUE(log.wait_for("[Mesh] Authority heartbeat failed error:mesh device revoked", 5s));
  // The same key was admitted a moment ago, so this refusal comes from the revocation.
  EXPECT_EQ(run(ssh(laptop, "true")).exit_code, 255);
  { ASSERT_TRUE(mesh->begin_account_change()); }
  EXPECT_FALSE(mesh->authority_refresh_running());
  EXPECT_EQ(mesh->status().state.kind, MeshState::Kind::Disabled);
}

// A heartbeat is held open at the backend while the account changes. The client must end that
// request itself, log it as cancelled and not as failed, and send no other one for the old
// account.
TEST_F(MeshEnable, AnAccountChangeCancelsTheHeartbeatInFlight) {
  // The backend holds the refresh's heartbeat until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and share one condition variable: held tells the test that the
  // heartbeat has arrived, and released tells the backend to answer. With waiters on both sides,
  // notify_all is the call that cannot wake the wrong one alone.
  bool held = false, released = false;
  // Called by the test further down and handed to the gate as its way of letting go. A second call
  // changes nothing, because the flag just stays true.
  auto release = [&] {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  };
  // An early ASSERT too lets the held request go before the state it waits on does.
  standin::ScopedGate gate(
      backend,
      [&](const standin::Request& r) {
        // The gate sees the other requests too. They have to pass at once, or the enable itself
        // would hang before a heartbeat was ever sent.
        if (r.path != standin::MeshRoutes::kHeartbeatPath) return;
        std::unique_lock lk(mu);
        held = true;
        cv.notify_all();
        // The 30 second limit stops the backend's handler from hanging for ever if the release
        // does not come.
        cv.wait_for(lk, 30s, [&] { return released; });
      },
      release);
  ASSERT_TRUE(enable());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return held; })) << "no heartbeat went out";
  }
  testing::LogCapture log;
  { ASSERT_TRUE(mesh->begin_account_change()); }
  // Ended by the client while the backend still holds it, not answered later for the old account.
  EXPECT_TRUE(log.wait_for("INFO [Mesh] Authority heartbeat cancelled", 5s));
  EXPECT_FALSE(log.contains("[Mesh] Authority heartbeat failed"));
  release();
  // Gives a retry or a late heartbeat time to show up before the count is taken. One request in
  // all means that nothing followed the cancelled one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(backend.count("POST", standin::MeshRoutes::kHeartbeatPath), 1u);
}

// Three unusable answers to the configuration request: one for another account, one without a
// control server, and one that is not JSON at all. Each must stop the enable before the daemon
// starts or an enrolment is requested.
TEST_F(MeshEnable, TheEnrolmentConfigurationMustNameThisAccountAndAControlServer) {
  const std::string path = "/api/terminal/mesh/enrollment/configuration";
  // Wraps the data in the backend's usual reply form. The HTTP status is 200, so the first two
  // cases fail on their content and not on the transport.
  auto envelope = [](json d) { return standin::Reply::json(200, {{"status", 0}, {"message", "ok"}, {"data", d}}); };
  const std::vector<std::pair<standin::Reply, std::string>> cases = {
      {envelope({{"account", "u-other"}, {"login_server", "https://control.example"}}),
       "Mesh account changed or is not signed in"},
      {envelope({{"account", testing::kUser}}),
       "registration with control server failed: serialization error: missing field `login_server`"},
      {standin::Reply::text(502, "<html>bad gateway</html>", "text/html"),
       "registration with control server failed: "},
  };
  for (const auto& [reply, want] : cases) {
    backend.script("GET", path, {reply});
    auto r = enable();
    ASSERT_FALSE(r) << want;
    // Just the start is compared. The third case lists the prefix alone, so the wording after it
    // is left open, and the whole message is printed on a failure.
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    // The state is Disabled and not Failed, because the configuration is checked before the enable
    // changes anything.
    EXPECT_EQ(mesh->status().state.kind, MeshState::Kind::Disabled) << want;
  }
  // Nothing was started: no daemon heard a request, no enrolment was asked for.
  EXPECT_FALSE(fs::exists(state_dir() / "standin-requests.jsonl"));
  EXPECT_TRUE(mesh_routes.enrollments().empty());
}

// With no enable before it, the switch must report an error and leave the status as it was. The
// full text also fixes how a disabled mesh looks: a null address, and a state object with nothing
// but its name.
TEST_F(MeshEnable, SwitchingOnOutsideRunningChangesNothing) {
  auto r = mesh->set_accepting_incoming(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mesh is not enabled");
  EXPECT_FALSE(mesh->accepting_incoming());
  EXPECT_EQ(mesh->status().to_json(),
            R"({"enabled":false,"tailnetIp":null,"acceptingIncoming":false,"state":{"state":"disabled"},)"
            R"("selfPublishFailing":false,"serving":false,"serveFailing":false,"localGitMissing":false})");
}

// Disabling takes the serve configuration down first, then changes the daemon's preferences, then
// ends the process. The enrolment file stays for a later enable.
TEST_F(MeshEnable, DisableStopsTheDaemonAndKeepsItsEnrolment) {
  ASSERT_TRUE(enable());
  auto pid = mesh->child_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(mesh->disable());
  EXPECT_EQ(mesh->status().state.kind, MeshState::Kind::Disabled);
  // Signal 0 delivers nothing and just asks whether the process exists. An ended child that has
  // not been waited for still exists, so this also requires the service to have reaped it.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the daemon outlived the disable";
  auto reqs = daemon_requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2], "POST /localapi/v0/serve-config");
  EXPECT_EQ(reqs.back(), "PATCH /localapi/v0/prefs");
  // With the mesh already off, a second disable is an error and not a silent success.
  EXPECT_EQ(mesh->disable().error().message, "mesh is not enabled");
  EXPECT_TRUE(fs::exists(state_dir() / "enrollment.json"));
}

TEST_F(MeshEnable, AMissingLocalGitIsReportedAndAGitInTheHomeBinFolderCounts) {
  testing::TempDir home{"kt-mesh-home"};
  // PATH names a folder that is not created, and HOME an empty temporary one, so a git installed
  // on the test machine cannot be found. Both values hold for the scope of this test.
  testing::ScopedEnv no_path("PATH", (home.path() / "empty").string());
  testing::ScopedEnv own_home("HOME", home.path().string());
  testing::LogCapture log;
  auto st = enable();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->local_git_missing);
  EXPECT_NE(st->to_json().find(R"("localGitMissing":true})"), std::string::npos) << st->to_json();
  EXPECT_TRUE(log.contains("WARN [Mesh] enable: no usable local git found os:linux \u2014 claude plugin installs on "
                           "this host will fail; surfacing UI guidance"));
  ASSERT_TRUE(mesh->disable());
  // The flag belongs to the running mesh, so disabling clears it while git is still missing.
  EXPECT_FALSE(mesh->status().local_git_missing);

  // Not on the search path, but where a user install puts it.
  testing::write_file(home.path() / ".local/bin/git", "");
  // The probe runs again with each enable, so the file just written is noticed without a restart.
  // It is empty, so being in that place is enough for it to count.
  st = enable();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(st->local_git_missing);
}

// The scripted daemon ignores the polite request to stop. Disable must then fall back to SIGKILL,
// say so in the log with the pid, and still leave no process behind.
TEST_F(MeshEnable, ADaemonIgnoringTermIsKilledOnDisable) {
  script({{"ignore_term", true}});
  testing::LogCapture log;
  ASSERT_TRUE(enable());
  auto pid = mesh->child_pid();
  ASSERT_TRUE(mesh->disable());
  EXPECT_TRUE(log.contains(fmt::format("WARN [Mesh] kill_child graceful shutdown timed out, sending SIGKILL pid:{}", *pid)));
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
}

// After the user is cleared, the enable command must fail on the local check alone, without asking
// the backend for its configuration. The two key commands answer with an empty string instead of
// an error.
TEST_F(MeshEnable, ASignedOutDeviceIsRefusedBeforeAnyRequest) {
  state->mesh = mesh;
  state->mesh_broker = broker;
  Dispatcher d{*state, *shell};
  register_mesh_commands(d);
  state->paths->clear_user();
  backend.clear_log();
  EXPECT_EQ(d.call_sync("mesh_enable", {{"hostname", "x"}}).error(), "Mesh account changed or is not signed in");
  EXPECT_EQ(backend.count("GET", "/api/terminal/mesh/enrollment/configuration"), 0u);
  EXPECT_EQ(d.call_sync("mesh_self_pubkey", json::object()).value(), "");
  EXPECT_EQ(d.call_sync("mesh_self_private_key", json::object()).value(), "");
}

// Drives the service through the registered commands, as the app's pages would, first with the
// mesh off and then with it on, so both the values and their JSON form are checked.
TEST_F(MeshEnable, PeersPingAndDebugInformationThroughTheCommands) {
  // One peer with a current IPv4 address, which the peers command must show as a direct "v4"
  // connection. Its handshake half a second into 2026 becomes 1767225600500 in milliseconds.
  script({{"peers",
           {{"nodekey:b", {{"HostName", "desk"}, {"TailscaleIPs", {"100.64.0.9"}}, {"Online", true},
                           {"CurAddr", "192.0.2.1:41641"}, {"LastHandshake", "2026-01-01T00:00:00.5Z"}}}}}});
  state->mesh = mesh;
  state->mesh_broker = broker;
  Dispatcher d{*state, *shell};
  register_mesh_commands(d);
  // While the mesh is off the answers differ by command: an empty list for peers, null for the
  // debug information, and an error for a ping.
  EXPECT_EQ(d.call_sync("mesh_peers", json::object()).value(), json::array());
  EXPECT_EQ(d.call_sync("mesh_debug_info", json::object()).value(), json(nullptr));
  EXPECT_EQ(d.call_sync("mesh_ping_peer", {{"tailnetIp", "100.64.0.9"}}).error(), "mesh is not enabled");
  ASSERT_TRUE(enable());
  EXPECT_EQ(d.call_sync("mesh_peers", json::object()).value(),
            json::parse(R"([{"tailnetIp":"100.64.0.9","hostname":"desk","online":true,"method":"direct",)"
                        R"("directAddressFamily":"v4","relayRegion":null,"lastHandshakeMs":1767225600500}])"));
  EXPECT_EQ(d.call_sync("mesh_ping_peer", {{"tailnetIp", "100.64.0.9"}}).value(),
            json::parse(R"({"latencyMs":12.5,"error":null})"));
  // A ping to an unknown address is a successful call whose value carries the error and a null
  // latency. A caller that looks at the command's error alone would miss it.
  EXPECT_EQ(d.call_sync("mesh_ping_peer", {{"tailnetIp", "100.64.0.99"}}).value(),
            json::parse(R"({"latencyMs":null,"error":"no matching peer"})"));
  EXPECT_EQ(d.call_sync("mesh_debug_info", json::object()).value(),
            json::parse(R"({"tailscaledVersion":"1.86.4","controlUrl":"https://control.)" +
                        standin::Backend::primary_domain() +
                        R"(","currentDerpRegion":{"regionId":2,"regionCode":"fra","regionName":"Frankfurt",)"
                        R"("hostName":"derp2.example.net"},"derpRegions":[{"regionId":2,"regionCode":"fra",)"
                        R"("regionName":"Frankfurt","hostName":"derp2.example.net"},{"regionId":10,)"
                        R"("regionCode":"nyc","regionName":"New York","hostName":null}]})"));
  // The account's devices, and a revoke by id.
  auto list = d.call_sync("mesh_list_devices", json::object()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Ada's Laptop");
  EXPECT_EQ(d.call_sync("mesh_revoke_device", {{"nodeId", list[0]["id"]}}).value(), json(nullptr));
  EXPECT_EQ(mesh_routes.revoked(), std::vector<std::string>{list[0]["id"].get<std::string>()});
  // An id with a slash in it has to be percent-encoded. Sent as it is, "no/such" would split into
  // two path segments and lead to a different route.
  EXPECT_EQ(d.call_sync("mesh_revoke_device", {{"nodeId", "no/such"}}).error(), "not found");
  // The id went out as one path segment.
  const auto sent = backend.requests();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const standin::Request& r) {
    return r.target == "/api/terminal/mesh/devices/no%2Fsuch/revoke";
  }));
  EXPECT_EQ(d.call_sync("mesh_broker_status", json::object()).value(),
            json::parse(R"({"healthy":true,"login_server":"https://control.)" + standin::Backend::primary_domain() +
                        R"(","feature_enabled":true,"headscale_error":null})"));
  auto pub = d.call_sync("mesh_self_pubkey", json::object()).value().get<std::string>();
  auto priv = d.call_sync("mesh_self_private_key", json::object()).value().get<std::string>();
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 "));
  EXPECT_NE(priv.find("OPENSSH PRIVATE KEY"), std::string::npos);
}

// Enabling with a sync engine attached publishes this device as a host row. A second installation
// of the same account pulls that row and must find enough in it to connect.
TEST_F(MeshEnable, ThisDeviceReachesASecondInstallationAsASyncedHostRow) {
  standin::SyncRoutes cloud{backend, routes};
  testing::SyncDevice here, there;
  here.sign_in(routes, testing::kEmail, testing::kUser);
  there.sign_in(routes, testing::kEmail, testing::kUser);
  // Both installations are unlocked with the same vault key, so the second can read what the first
  // one encrypts.
  const auto key = VaultKey::v2("22222222-2222-4222-8222-222222222222", *SecretBytes::random(32));
  here.unlock(key);
  there.unlock(key);
  // The fixture's service is stopped before it is replaced, because both use the same paths and so
  // the same daemon files.
  mesh->shutdown_sidecar();
  mesh = MeshService::new_with_deps(state->paths, here.sync, here.db);
  mesh->set_broker(broker);
  MeshTimings fast;
  fast.daemon_poll = 100ms;
  fast.approval_poll = 100ms;
  mesh->set_timings(fast);
  auto st = enable("Ada's Laptop");
  ASSERT_TRUE(st) << st.error().message;
  // The service keeps the id of its own row in this file. The test uses it to find that row among
  // the hosts pulled by the other installation.
  const auto host_id = testing::read_file(state_dir() / "host_id");

  ASSERT_TRUE(there.sync->pull());
  auto hosts = there.db->get_all_hosts();
  ASSERT_TRUE(hosts) << hosts.error().message;
  auto it = std::find_if(hosts->begin(), hosts->end(), [&](const Host& h) { return h.id == host_id; });
  ASSERT_NE(it, hosts->end()) << "the device's row did not reach the second installation";
  EXPECT_EQ(it->label, "Ada's Laptop");
  EXPECT_EQ(it->address, "100.64.0.7");
  // This is the mesh side port, which the daemon forwards to the local listener, and not the port
  // the listener itself is bound to.
  EXPECT_EQ(it->port, 22);
  EXPECT_EQ(it->extra.at("host_type"), "kestrune-mesh");
  EXPECT_EQ(it->extra.at("mesh_owner_tolven"), testing::kUser);
  EXPECT_EQ(it->extra.at("mesh_os"), "linux-x64");
  EXPECT_EQ(it->extra.at("mesh_device_id"), *st->state.node_id);
  EXPECT_EQ(it->extra.at("mesh_pubkey"), mesh_ssh::ensure_identity(state_dir())->public_openssh);
  EXPECT_EQ(it->extra.at("mesh_accepting_incoming"), false);
  EXPECT_EQ(it->extra.at("mesh_serving"), false);
  EXPECT_EQ(it->extra.at("mesh_machine_key_sha256"), *derive_machine_key_sha256(state_dir()));
  // The display label file keeps the name it was first published with.
  EXPECT_EQ(testing::read_file(state_dir() / "display_label"), "Ada's Laptop");
  // A later start shows that name in the Mesh screen's field.
  EXPECT_EQ(MeshService::new_with_deps(state->paths, nullptr, nullptr)->device_label(), "Ada's Laptop");

  // Switching incoming on publishes again: accepting and serving, with a fresh serving time.
  ASSERT_TRUE(mesh->set_accepting_incoming(true));
  ASSERT_TRUE(there.sync->pull());
  hosts = there.db->get_all_hosts();
  // The list was just replaced, so the earlier iterator is no longer valid and the row has to be
  // looked up again.
  it = std::find_if(hosts->begin(), hosts->end(), [&](const Host& h) { return h.id == host_id; });
  ASSERT_NE(it, hosts->end());
  EXPECT_EQ(it->extra.at("mesh_accepting_incoming"), true);
  EXPECT_EQ(it->extra.at("mesh_serving"), true);
}

}  // namespace
}  // namespace kt
