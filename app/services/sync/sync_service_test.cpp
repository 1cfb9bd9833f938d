// The sync transport against the stand-in: the request on the wire, the status-to-error table
// with its events, strict reply parsing that writes nothing, the account pin and the trusted
// origin guard.
#include "app/services/sync/sync_service.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include "app/services/coverage/coverage_service.hpp"
#include "testing/support/heap_peak.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;
using standin::SyncRoutes;
using testing::SyncDevice;
using testing::SyncFixture;

using Transport = SyncFixture;

wire::WireGroup group(const std::string& id) {
  wire::WireGroup g;
  g.id = id;
  g.label = "Group " + id;
  g.updated_at = 5;
  return g;
}

TEST_F(Transport, RequestCarriesTheSessionIdentityAndSortedBody) {
  auto r = dev.sync->send_request(wire::SyncRequest::pull());
  ASSERT_TRUE(r) << r.error().message();
  auto w = dev.sync->send_request({{wire::SyncAction::upsert(group("g1"))}, std::string("vault-1")});
  ASSERT_TRUE(w) << w.error().message();

  auto reqs = backend.requests("POST", SyncRoutes::kPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].host, "api." + primary_domain());
  EXPECT_EQ(reqs[0].body, R"({"actions":[{"action":"pull"}]})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"actions":[{"action":"upsert","data":{"color":"","icon":"","id":"g1","label":"Group g1","updated_at":5},)"
      R"("type":"group"}],"vault_id":"vault-1"})");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("KS-Client-Id"), dev.sync->client_id());
    std::string all;
    for (const auto& [k, v] : q.headers) all += k + ": " + v + "\n";
    EXPECT_EQ(q.header("Cookie"), "session_id=" + dev.auth->get_session().value_or("?")) << all;
    EXPECT_TRUE(q.header("KS-Request-Id"));
    // Not coverage-ready. (An empty value is what the engine sets; the HTTP client does not
    // carry empty headers.)
    EXPECT_NE(q.header("KS-Vault-Ready"), std::optional<std::string>("commands-e2ee-1"));
  }
  EXPECT_EQ(cloud.records(testing::kSyncUser, "groups").size(), 1u);
}

TEST_F(Transport, FailureStatusesMapToTheirErrorsAndEvents) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::string event;
  };
  const std::vector<Case> cases = {
      {400, "{}", "Rejected by server validation: HTTP 400", ""},
      {401, R"({"status":-1})", "Authentication failed: HTTP 401", ""},
      {409, "vault_coverage_busy and vault_coverage_changed",
       "Vault command coverage changed; preserve local edits and refresh before retrying", ""},
      {409, R"({"status":-20,"error":"vault_coverage_busy"})",
       "The switch to encrypted commands is not finished — finish it under Vault → Command encryption, or retry "
       "later",
       ""},
      {409, R"({"status":-21})", "Vault password change in progress — retry later", ""},
      {409, R"({"status":-20})", "Vault password changed elsewhere — enter the new password",
       "vault:generationChanged"},
      {409, R"({"status":-22})", "Server error: HTTP 409 shape:json_object", ""},
      {409, R"({"status":"-20"})", "Server error: HTTP 409 shape:json_object", ""},
      {409, "", "Server error: HTTP 409 shape:non_json", ""},
      {426, "{}", "This account's vault needs a newer KesTerminal — update to keep syncing",
       "vault:clientUpgradeRequired"},
      {500, "{}", "Server error: HTTP 500 shape:json_object", ""},
      {503, "[1]", "Server error: HTTP 503 shape:json_array", ""},
  };
  for (const auto& c : cases) {
    dev.sink->clear();
    backend.script("POST", SyncRoutes::kPath, {Reply::text(c.status, c.body, "application/json")});
    auto r = dev.sync->send_request(wire::SyncRequest::pull());
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.status << " " << c.body;
    std::vector<std::string> events;
    for (const auto& e : dev.sink->all()) events.push_back(e.event);
    EXPECT_EQ(events, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event}) << c.body;
    for (const auto& e : dev.sink->all()) EXPECT_TRUE(e.payload.is_null()) << e.event << " " << e.payload.dump();
  }
  // The rejected generation leaves the engine asking for the password.
  EXPECT_TRUE(dev.sync->generation_state().requires_password);
}

// A failure's reply may come up to the sync reply's bound: only its `status` is built, so 8 MiB
// of empty objects beside it (a tree of some 270 MB) still read as what the status says.
TEST_F(Transport, AFailureIsReadForItsStatusAlone) {
  std::string body = R"({"status":-21,"more":[{})";
  while (body.size() < (8u << 20) - 8) body += ",{}";
  body += "]}";
  backend.script("POST", SyncRoutes::kPath, {Reply::text(409, body, "application/json")});
  std::size_t held = 0;
  {
    testing::HeapPeak peak;
    auto r = dev.sync->send_request(wire::SyncRequest::pull());
    held = peak.bytes();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Vault password change in progress — retry later");
  }
  // The body as the transport holds it and its copies, never its tree.
  EXPECT_LT(held, std::size_t{96} << 20) << held;
}

// The order of the reply checks: a reply the vault format floor refuses adopts no coverage
// policy, and a coverage body that cannot be built is a refused request, sent nowhere.
TEST_F(Transport, TheFloorCheckComesBeforeAdoptionAndABadBodyIsAnInvalidRequest) {
  const std::string floor = *dev.sync->coverage_floor_path();
  testing::write_file(*dev.db->vault_floor_path(), "2");
  auto v1 = nlohmann::json::parse(R"({"vault_id":"v-1","verifier":"x","verifier_v":1})");
  backend.script(
      "POST", SyncRoutes::kPath,
      {Reply::json(
          200, {{"status", 0},
                {"data",
                 {{{"action", "pull"},
                   {"hosts", nlohmann::json::array()},
                   {"identities", nlohmann::json::array()},
                   {"groups", nlohmann::json::array()},
                   {"snippets", nlohmann::json::array()},
                   {"vault_meta", v1},
                   {"vault_coverage", {{"revision", 1}, {"enabled", {"commands-e2ee-1"}}, {"state", "active"}}}}}}})});
  auto refused = dev.sync->send_request(wire::SyncRequest::pull());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), wire::SyncErrorCode::VaultDowngradeRejected);
  EXPECT_EQ(dev.sink->events("vault:downgradeRejected").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(floor));

  { std::ofstream(floor) << "not a policy"; }
  const auto before = sync_requests();
  auto bad = dev.sync->send_request(wire::SyncRequest::pull());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), wire::SyncErrorCode::InvalidRequest);
  EXPECT_TRUE(bad.error().message().starts_with("Invalid request: ")) << bad.error().message();
  EXPECT_EQ(sync_requests(), before);
}

TEST_F(Transport, MalformedSuccessRepliesFailWithTheirPositionAndWriteNothing) {
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(dev.host("h-keep", "Keep"))));
  const std::string lists = R"("hosts":[],"identities":[],"groups":[],"snippets":[])";
  const std::string good = R"({"status":0,"data":[{"action":"pull",)" + lists + R"(,"settings":"{}"}]})";
  std::string deep = R"({"status":0,"x":)" + std::string(200, '[') + std::string(200, ']') +
                     R"(,"data":[{"action":"pull",)" + lists + "}]}";
  const std::vector<std::string> bodies = {
      "\xEF\xBB\xBF" + good,                   // byte-order mark
      good + "x",                              // trailing data
      good + "{}",                             // a second value
      R"({"status":0,"status":0,"data":[]})",  // repeated key
      R"({"status":-1,"data":[]})",            // out of range
      R"({"status":70000,"data":[]})",         // out of range
      R"({"status":0.5,"data":[]})",           // not an integer
      R"({"status":0,"data":null})",           // null list
      R"({"status":0,"data":[{"action":"pull","hosts":null,"identities":[],"groups":[],"snippets":[]}]})",
      R"({"status":0,"data":[{"action":"pull","identities":[],"groups":[],"snippets":[]}]})",  // no hosts key
      R"({"status":0,"data":[{"action":"pull",)" + lists + R"(,"details":{"hosts":{"mtime":1e3}}}]})",
      deep,
  };
  for (const auto& b : bodies) {
    backend.script("POST", SyncRoutes::kPath, {Reply::text(200, b, "application/json")});
    auto r = dev.sync->pull();
    ASSERT_FALSE(r) << b.substr(0, 80);
    EXPECT_TRUE(r.error().message().starts_with("Invalid request: Invalid sync response at line:1 column:"))
        << r.error().message() << " for " << b.substr(0, 80);
  }
  auto hosts = dev.db->get_all_hosts();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(dev.db->get_setting(SyncService::kCloudSettingsKey).value(), std::nullopt);
  EXPECT_TRUE(logs.contains("WARN [Sync] Response JSON decode failed status:200 bytes:" +
                            std::to_string(good.size() + 1) + " shape:non_json"));
  // The same stand-in reply, well formed, is applied (once for the generation probe, once for
  // the pull itself).
  backend.script("POST", SyncRoutes::kPath,
                 {Reply::text(200, good, "application/json"), Reply::text(200, good, "application/json")});
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_TRUE(dev.db->get_all_hosts()->empty());
  EXPECT_EQ(dev.db->get_setting(SyncService::kCloudSettingsKey).value(), "{}");
}

// The generation check before a push reads the cloud's records only to check them; one that
// does not read fails the check as it fails a pull, and nothing is sent.
TEST_F(Transport, AMalformedCloudRecordFailsTheCheckBeforeAPush) {
  const std::string body =
      R"({"status":0,"data":[{"action":"pull","hosts":[{"id":"h","label":"l","address":"a","port":"22",)"
      R"("updated_at":1}],"identities":[],"groups":[],"snippets":[]}]})";
  backend.script("POST", SyncRoutes::kPath, {Reply::text(200, body, "application/json")});
  const auto before = sync_requests();
  auto r = dev.sync->push({wire::SyncAction::upsert(group("g1"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid request: Invalid sync response at line:1 column:" + std::to_string(body.size()));
  EXPECT_TRUE(logs.contains("WARN [Sync] Response JSON decode failed status:200 bytes:" + std::to_string(body.size()) +
                            " shape:json_object"));
  EXPECT_EQ(sync_requests(), before + 1);
  EXPECT_TRUE(cloud.records(testing::kSyncUser, "groups").empty());
}

// A pull's records come with their texts as the server sent them, every key kept; a member of
// the result that nothing reads is passed over, not held.
TEST_F(Transport, NonZeroStatusIsReturnedWithItsRecordTexts) {
  const std::string host = R"({"id":"h","label":"l","address":"a","port":22,"updated_at":1,"server_key":[1]})";
  const auto busy =
      Reply::text(200,
                  R"({"status":5,"message":"busy","data":[{"action":"pull","hosts":[)" + host +
                      R"(],"identities":[],)"
                      R"("groups":[],"snippets":[],"server_only":{"a":1}},{"action":"set_settings","ok":true}]})",
                  "application/json");
  // The request here, then the pull's generation probe and the pull itself.
  backend.script("POST", SyncRoutes::kPath, {busy, busy, busy});
  auto r = dev.sync->send_request(wire::SyncRequest::pull());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 5);
  EXPECT_TRUE(r->raw_pull_results.empty());
  ASSERT_EQ(r->pull_texts.size(), 1u);
  EXPECT_EQ(r->pull_texts[0].hosts, std::vector<std::string_view>{host});
  // A pull does not take such a reply as the cloud state.
  EXPECT_EQ(dev.sync->pull().error().message(), "Invalid request: Incomplete pull response");
}

TEST_F(Transport, AReplyAfterTheAccountChangedIsDropped) {
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  std::atomic<bool> armed{true};
  standin::ScopedGate gate(backend, [&](const standin::Request& r) {
    if (r.path != SyncRoutes::kPath || !armed.exchange(false)) return;
    arrived.set_value();
    released.wait();
  });
  auto call = std::async(std::launch::async, [&] { return dev.sync->send_request(wire::SyncRequest::pull()); });
  arrived.get_future().wait();
  ASSERT_TRUE(dev.auth->set_session(routes.create_session("bob@example.org")));
  dev.auth->set_tolven_id("u-200");
  release.set_value();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Authentication failed: Account changed during sync");
}

TEST_F(Transport, NoCookieLeavesForAnUntrustedOrPlainHttpOrigin) {
  const std::string host = "api." + primary_domain();
  for (const std::string& base : std::vector<std::string>{"http://" + host, "https://" + host + ".attacker.example",
                                                          "https://attacker.example", "https://" + host + ":8443"}) {
    SyncDevice other(base);
    other.sign_in(routes, testing::kSyncEmail, testing::kSyncUser);
    auto r = other.sync->send_request(wire::SyncRequest::pull());
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().message(), "Authentication failed: Not authenticated") << base;
    // Its siblings build their requests the same way: the rotation and coverage endpoints.
    auto rot = other.sync->rotation_post_once("inventory", nlohmann::json::object());
    ASSERT_FALSE(rot) << base;
    EXPECT_EQ(rot.error().message, "Authentication required") << base;
    CoverageService coverage(other.sync, other.db, other.vault, other.auth);
    auto cov = coverage.post("status", nlohmann::json::object());
    ASSERT_FALSE(cov) << base;
    EXPECT_EQ(cov.error().message, "Authentication required") << base;
  }
  EXPECT_EQ(sync_requests(), 0u);
  EXPECT_TRUE(backend.requests("POST", "/api/terminal/vault/rotation/inventory").empty());
  EXPECT_TRUE(backend.requests("POST", "/api/terminal/vault/coverage/status").empty());
  // Signed out: the same.
  dev.auth->clear_session();
  EXPECT_EQ(dev.sync->send_request(wire::SyncRequest::pull()).error().message(),
            "Authentication failed: Not authenticated");
}

TEST(SyncState, StartsEmptyAndPrintsEveryKeyInOrder) {
  EXPECT_EQ(to_ordered_json(SyncState{}).dump(),
            R"({"enabled":false,"syncing":false,"last_pull_at":null,"last_push_at":null,"cloud_mtime_host":0,)"
            R"("cloud_mtime_identity":0,"cloud_mtime_group":0,"cloud_mtime_snippet":0,"cloud_mtime_settings":0,)"
            R"("pending_count":0,"pending_settings_push":false,"error":null})");
}

TEST(SyncCredentials, PlaintextMeansPresentNotEmptyAndUnsealed) {
  struct Case {
    std::optional<std::string> v;
    bool plaintext;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {"hunter2", true},
                                         {"vault:v2", true},
                                         {"vault:v2:abc", false},
                                         {"vault:AES256:abc", false},
                                         {"VAULT:V2:abc", true}})
    EXPECT_EQ(is_plaintext_secret(c.v), c.plaintext) << c.v.value_or("<none>");
  wire::WireHost h;
  h.ssh_config.passphrase = "vault:v2:x";
  EXPECT_TRUE(wire_host_has_credentials(h));
  EXPECT_FALSE(wire_host_has_plaintext_credentials(h));
}

TEST(SyncCategories, DistinctInFirstSeenOrder) {
  std::vector<wire::SyncAction> a = {wire::SyncAction::pull(),
                                     wire::SyncAction::remove(wire::EntityType::Snippet, "s"),
                                     wire::SyncAction::set_settings("{}"),
                                     wire::SyncAction::remove(wire::EntityType::Host, "h"),
                                     wire::SyncAction::delete_note({"n", 1}),
                                     wire::SyncAction::remove(wire::EntityType::Snippet, "t")};
  EXPECT_EQ(categories_in(a), (std::vector<std::string>{"snippet", "settings", "host", "command_note"}));
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

using GenerationProbe = testing::SyncFixture;

void wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 400 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Callers that arrive while a generation probe is in flight share its outcome: one request.
TEST_F(GenerationProbe, ProbesArrivingDuringOneShareItsOutcome) {
  cloud.set_delay(std::chrono::milliseconds(300));
  std::vector<std::future<wire::SyncResult<void>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return dev.sync->refresh_generation(); }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(sync_requests(), 1u);
  EXPECT_EQ(logs.count("INFO [VaultRotation] Generation probe shared with an in-flight one"), 2u);
}

// A probe whose reply was overtaken by a newer generation-aware answer is discarded, and the
// caller waiting behind it probes for itself rather than taking the discarded outcome.
TEST_F(GenerationProbe, ADiscardedProbeIsNotShared) {
  cloud.set_delay(std::chrono::milliseconds(300));
  auto first = std::async(std::launch::async, [&] { return dev.sync->refresh_generation(); });
  wait_until([&] { return sync_requests() == 1; });
  ASSERT_EQ(sync_requests(), 1u);
  dev.sync->mark_generation_updated_locally(dev.sync->next_generation_ticket());
  auto second = std::async(std::launch::async, [&] { return dev.sync->refresh_generation(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(logs.contains("INFO [VaultRotation] Generation probe discarded reason:newer_response_applied"));
  EXPECT_EQ(sync_requests(), 2u);
  EXPECT_EQ(logs.count("Generation probe shared"), 0u);
}

}  // namespace
}  // namespace kt
