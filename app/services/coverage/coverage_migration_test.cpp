// The switch to encrypted commands against the stand-in, with real SQLCipher files and a real
// vault, at each of its requests: a host or a group saved while the request is held, the same
// with the application killed there (the service dropped and a new run started on its files),
// and a commit whose reply is cut after the backend made it. Each time the switch comes to its
// end, nothing saved is lost and the edit reaches the cloud with its commands sealed.
#include <atomic>
#include <cctype>
#include <memory>
#include <ostream>

#include "app/services/coverage/command_coverage.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/support/cloud_records.hpp"
#include "testing/support/queued_edits.hpp"
#include "testing/support/save_during_request.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::CoverageRoutes;
using standin::Request;
using testing::kSyncUser;
namespace cc = command_coverage;

const std::string kSwitching =
    "The switch to encrypted commands is not finished — finish it under Vault → Command encryption, or retry later";

std::string coverage_path(const std::string& action) { return std::string(CoverageRoutes::kPrefix) + action; }

// The n-th request to a coverage action.
std::function<bool(const Request&)> nth(const std::string& action, int n) {
  return [path = coverage_path(action), n, seen = std::make_shared<std::atomic<int>>(0)](const Request& r) {
    return r.path == path && ++*seen == n;
  };
}

// The switch's closing pull: the first sync request after its commit.
std::function<bool(const Request&)> closing_pull() {
  return [commit = coverage_path("commit"), after = std::make_shared<std::atomic<bool>>(false)](const Request& r) {
    if (r.path == commit) after->store(true);
    return after->load() && r.path == standin::SyncRoutes::kPath;
  };
}

enum class Edit { None, Host, Group };

struct Case {
  const char* point;  // the request held: a coverage action, or "pull" for the closing pull
  Edit edit;
  bool kill;          // the application dies while that request is out, right after the save
  const char* first;  // what the interrupted call answers ("" for the commit's data); not read after a kill
  bool recovery;      // the edit met the commit: the person chooses the version to keep
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.point
      << (c.edit == Edit::Host    ? " host"
          : c.edit == Edit::Group ? " group"
                                  : "")
      << (c.kill ? " killed" : " held");
}

class Switch : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    dev.unlock(shared_key());
    // Plain command texts for the switch to seal: a host's list entry and a snippet's body.
    cloud.put_record(kSyncUser, "hosts", testing::plain_commands_host());
    cloud.put_record(kSyncUser, "snippets", {{"id", "s1"}, {"label", "S"}, {"command", "echo one"}, {"updated_at", 1}});
    ASSERT_TRUE(dev.sync->pull(""));
    start();
  }
  // The services of one run of the application.
  void start() {
    svc = std::make_shared<CoverageService>(dev.sync, dev.db, dev.vault, dev.auth);
    cycle = std::make_unique<AutoSyncService>(dev.sync, dev.auth, dev.db, std::chrono::seconds(120), clk);
  }
  // The application starts again on the same files; nothing the earlier run held in memory stays.
  void restart() {
    cycle.reset();
    svc.reset();
    dev.sync.reset();
    dev.vault.reset();
    dev.db.reset();
    dev.db = dbtest::open_db(dev.dir / "data.db");
    dev.vault = std::make_shared<VaultService>(dev.db);
    dev.unlock(shared_key());
    dev.sync = std::make_shared<SyncService>(dev.db, dev.vault, dev.auth, canonical_origin(ApiEnv::Prod));
    dev.sync->with_client_id("device-after-restart");
    dev.sync->set_app_handle(dev.shell.get());
    start();
  }
  bool record_open() const { return dev.db->get_setting("coverage_operation_v1").value().has_value(); }

  // What the person does until the switch is over: resume it, uploading what waits when asked.
  void finish_switch() {
    for (int round = 0; round < 3 && record_open(); ++round) {
      auto r = svc->migrate("resume", false);
      if (r) {
        EXPECT_EQ(json(*r)["vault_coverage"], CoverageRoutes::active_policy());
        break;
      }
      ASSERT_EQ(r.error().message, "COVERAGE_FLUSH_REQUIRED");
      auto flushed = svc->flush();
      ASSERT_TRUE(flushed) << flushed.error().message;
    }
    EXPECT_FALSE(record_open());
  }

  // The switch is over, the device syncs, and nothing it holds waits any longer.
  void expect_switched_and_synced(const Case& c) {
    EXPECT_FALSE(record_open());
    EXPECT_EQ(cov.policy(kSyncUser), CoverageRoutes::active_policy());
    (void)cycle->sync_cycle();  // adopts the policy, or finds the edit that met the commit
    EXPECT_EQ(dev.db->get_setting("coverage_recovery_required").value(),
              c.recovery ? std::optional<std::string>("true") : std::nullopt);
    if (dev.db->get_setting("coverage_recovery_required").value()) {
      auto kept = svc->resolve_choice(true, false);
      ASSERT_TRUE(kept) << kept.error().message;
    }
    auto synced = cycle->sync_cycle();
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_TRUE(dev.sync->coverage_policy()->active());
    EXPECT_TRUE(dev.db->get_pending_hosts()->empty());
    EXPECT_TRUE(dev.db->coverage_pending_entities()->empty());
    EXPECT_TRUE(dev.sync->coverage_can_leave_account());
    // What was there before the switch is sealed.
    EXPECT_EQ(cloud.record(kSyncUser, "snippets", "s1")->dump().find("echo one"), std::string::npos);
    EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h1")->dump().find("\"df\""), std::string::npos);
    if (c.edit == Edit::None) return;
    if (c.edit == Edit::Host) {
      auto host = cloud.record(kSyncUser, "hosts", "h-new");
      ASSERT_TRUE(host);
      EXPECT_EQ((*host)["label"], "Saved meanwhile");
      EXPECT_EQ(host->dump().find("uptime"), std::string::npos) << host->dump();
      EXPECT_EQ((*cc::project("hosts", *host, &key_))["startup_command"], "uptime");
    } else {
      auto group = cloud.record(kSyncUser, "groups", "g-new");
      ASSERT_TRUE(group);
      EXPECT_EQ((*group)["label"], "Saved meanwhile");
    }
  }

  Host saved_host() const {
    Host h = dev.host("h-new", "Saved meanwhile");
    h.startup_command = "uptime";
    return h;
  }

  CoverageRoutes cov{backend, routes, cloud};
  ManualClock clk;
  std::shared_ptr<CoverageService> svc;
  std::unique_ptr<AutoSyncService> cycle;
  const VaultKey key_ = shared_key();
};

const char* const kFlush = "COVERAGE_FLUSH_REQUIRED";
const Case kCases[] = {
    {"status", Edit::Host, false, kFlush, false},    {"status", Edit::Group, false, kFlush, false},
    {"begin", Edit::Host, false, kFlush, false},     {"begin", Edit::Group, false, kFlush, false},
    {"inventory", Edit::Host, false, kFlush, false}, {"inventory", Edit::Group, false, kFlush, false},
    {"fields", Edit::Host, false, kFlush, false},    {"fields", Edit::Group, false, kFlush, false},
    {"commit", Edit::Host, false, "", true},         {"commit", Edit::Group, false, "", false},
    {"pull", Edit::Host, false, "", true},           {"pull", Edit::Group, false, "", false},
    {"status", Edit::Host, true, nullptr, false},    {"status", Edit::Group, true, nullptr, false},
    {"begin", Edit::Host, true, nullptr, false},     {"begin", Edit::Group, true, nullptr, false},
    {"inventory", Edit::Host, true, nullptr, false}, {"inventory", Edit::Group, true, nullptr, false},
    {"fields", Edit::Host, true, nullptr, false},    {"fields", Edit::Group, true, nullptr, false},
    {"commit", Edit::Host, true, nullptr, true},     {"commit", Edit::Group, true, nullptr, false},
    {"pull", Edit::Host, true, nullptr, true},       {"pull", Edit::Group, true, nullptr, false},
};

class SwitchWindow : public Switch, public ::testing::WithParamInterface<Case> {};

// A host or a group saved while a request of the switch is out, or the same with the
// application killed at that moment: the save answers at once, the switch is resumed or has
// ended, and what was saved reaches the cloud.
TEST_P(SwitchWindow, ASaveOrAKillLeavesASwitchThatEndsAndAnEditThatIsSent) {
  const Case& c = GetParam();
  const std::string point = c.point;
  {
    testing::SaveDuringRequest save(backend, dev.db, dev.vault, dev.sync);
    // A status request is sent by the preparation, and again once the record exists.
    auto matches = point == "pull" ? closing_pull() : nth(point, point == "status" ? 2 : 1);
    std::function<void()> die = [] {};
    if (c.kill && point == "pull")
      die = [sync = dev.sync] { sync->cancel_requests_in_flight(); };
    else if (c.kill)
      die = [this, point] { cov.cut_next_reply(point); };
    const Host host = saved_host();
    const Group group = testing::group_of("g-new", "Saved meanwhile");
    save.arm(
        std::move(matches),
        [&, die](RegistryService& r) {
          auto saved = c.edit == Edit::Host ? r.hosts_create(host) : r.groups_create(group);
          die();
          return saved;
        },
        c.kill);
    auto first = svc->migrate("begin", true);
    ASSERT_TRUE(save.fired());
    EXPECT_TRUE(save.in_time());
    auto saved = save.result();
    ASSERT_TRUE(saved) << saved.error().message;
    if (c.first) {
      EXPECT_EQ(first ? std::string() : first.error().message, c.first);
      if (first) {
        EXPECT_EQ(json(*first)["vault_coverage"], CoverageRoutes::active_policy());
      }
    }
    save.settle();
  }
  if (c.kill) restart();
  finish_switch();
  expect_switched_and_synced(c);
}

INSTANTIATE_TEST_SUITE_P(EachRequest, SwitchWindow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string name = i.param.point;
                           name[0] = static_cast<char>(std::toupper(name[0]));
                           return name + (i.param.edit == Edit::Host ? "Host" : "Group") +
                                  (i.param.kill ? "Killed" : "Held");
                         });

// The commit's reply is cut after the backend made it. Until the switch is finished nothing
// plain goes out, and the refusal names the switch; the sign-out still waits for it. Finish then
// reads the backend's "coverage_operation_not_found" as the commit already made.
TEST_F(Switch, ACommitWhoseReplyIsLostIsFinishedByTheNextResume) {
  cov.cut_next_reply("commit");
  auto cut = svc->migrate("begin", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cov.policy(kSyncUser), CoverageRoutes::active_policy());
  EXPECT_EQ(json::parse(*dev.db->get_setting("coverage_operation_v1").value())["committing"], true);
  EXPECT_EQ(dev.sync->ensure_generation_writable().error().message(), kSwitching);
  EXPECT_EQ(cycle->sync_cycle().error().message, kSwitching);
  EXPECT_EQ(dev.sync->coverage_can_leave_account().error().message, "COVERAGE_RESUME_REQUIRED");
  EXPECT_EQ(svc->migrate("begin", false).error().message, "COVERAGE_RESUME_REQUIRED");

  const auto op = json::parse(*dev.db->get_setting("coverage_operation_v1").value())["operation_id"];
  const auto commits = backend.count("POST", coverage_path("commit"));
  auto done = svc->migrate("resume", false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(backend.count("POST", coverage_path("commit")), commits + 1);
  EXPECT_EQ(json(*done), (json{{"operation_id", op}, {"vault_coverage", CoverageRoutes::active_policy()}}));
  EXPECT_EQ(done->dump().find("operation_id"), 2u);  // the commit's members in its order
  EXPECT_FALSE(record_open());
  EXPECT_EQ(dev.sink->events("sync:pullCompleted").size(), 1u);
  expect_switched_and_synced({"commit", Edit::None, false, nullptr, false});
}

}  // namespace
}  // namespace kt
