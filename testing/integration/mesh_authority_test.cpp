// The mesh broker against the stand-in's mesh family, and the authority refresh that keeps the
// mesh SSH server's keys to what the backend confirms, with OpenSSH's ssh as the peer: signed
// heartbeats with an advancing counter, the error mapping, the replay of queued enrolment
// cancellations, and keys that arrive, stay and go with the authority's answers.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/env/api_origin.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "mesh_ssh/enrollment_outbox.hpp"
#include "mesh_ssh/identity.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using K = MeshBrokerError::Kind;

testing::ProgramResult prog(const std::vector<std::string>& argv) {
  return testing::run_program(argv, std::string(), std::map<std::string, std::string>());
}

// Each test gets a broker wired to the same auth and paths objects as the application state, so a
// sign-in or scope change made halfway through a test is seen by the broker's next call. Tests
// that need a device call enroll(); the others only sign in or stay signed out.
class MeshAuthority : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // Built after the base SetUp because it takes state->auth and state->paths. The last argument
    // is the client id that the tests later expect in the KS-Client-Id header and as the receiver
    // of an acknowledgement.
    broker = std::make_shared<MeshBroker>(
        BrokerBase{canonical_origin(ApiEnv::Prod), state->auth, state->paths, "client-dev-1"});
  }
  void TearDown() override {
    // The pointer stays null unless a test creates the service, hence the check. The service is
    // shut down before the base fixture is torn down, since it was built on that fixture's paths.
    if (mesh) mesh->shutdown_sidecar();
    AuthFixture::TearDown();
  }

  // Signed in, scoped, and enrolled as device "dev-1" with counter 5.
  void enroll() {
    // Order matters here: state_dir() asks state->paths afresh on each call, so the user scope is
    // set first and the identity and enrollment.json land in the directory the tests later hand to
    // heartbeat().
    sign_in();
    ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
    auto id = mesh_ssh::ensure_identity(state_dir());
    ASSERT_TRUE(id);
    device_key = id->public_openssh;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any heartbeat reads it. The label is not part of a heartbeat; it is there to show
    // that saving a new counter keeps unrelated members.
    std::ofstream(state_dir() / "enrollment.json")
        << R"({"account":")" << testing::kUser << R"(","counter":5,"device_id":"dev-1","label":"desk"})";
    mesh_routes.enroll_device(testing::kUser, "dev-1", device_key);
  }
  std::filesystem::path state_dir() const { return state->paths->mesh_state_dir(); }
  std::filesystem::path data_dir() const { return data.path(); }

  std::filesystem::path make_key(const std::string& name) {
    auto path = keys.path() / name;
    auto r = prog({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }
  static std::string public_line(const std::filesystem::path& key) {
    std::ifstream in(key.string() + ".pub");
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::vector<std::string> ssh_argv(const std::filesystem::path& key, std::uint16_t port, const std::string& cmd) {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port),
            "-i",
            key.string(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "peer@127.0.0.1",
            cmd};
  }

  testing::TempDir keys{"kt-mesh-auth-keys"};
  standin::MeshRoutes mesh_routes{backend, routes};
  std::shared_ptr<MeshBroker> broker;
  std::shared_ptr<MeshService> mesh;
  std::string device_key;
};

TEST(MeshBrokerErrors, RepliesOutsideTwoHundredMapToTheirTexts) {
  // The status is weighed before the body: a 404 naming feature_disabled is still "not found", and
  // a 502 naming a quota is still "headscale unavailable". Numbers that are missing, negative or
  // of the wrong type fall back to 25 devices or 60 seconds. The limit is cut to 32 bits, so
  // 4294967299, which is 2^32 + 3, reads as 3. A repeated "detail" member does not count as a
  // revocation. For statuses such as 302 or 600 the text gives only the shape of the body, never
  // its content.
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* text;
  } cases[] = {
      {401, "", "not authenticated"},
      {403, R"({"error":"feature_disabled","detail":"device_revoked"})", "mesh device revoked"},
      {403, R"({"error":"feature_disabled"})", "mesh feature disabled for this account"},
      {403, R"({"detail":"kept","detail":"device_revoked"})", "authority rejected: HTTP 403"},
      {403, "", "authority rejected: HTTP 403"},
      {404, R"({"error":"feature_disabled"})", "not found"},
      {409, R"({"error":"node_quota_exceeded","limit":3})", "device quota exceeded (limit 3)"},
      {409, R"({"error":"node_quota_exceeded"})", "device quota exceeded (limit 25)"},
      {409, R"({"error":"node_quota_exceeded","limit":-1})", "device quota exceeded (limit 25)"},
      {409, R"({"error":"node_quota_exceeded","limit":4294967299})", "device quota exceeded (limit 3)"},
      {409, R"({"error":"other"})", "authority rejected: HTTP 409"},
      {409, "not json", "authority rejected: HTTP 409"},
      {429, R"({"retry_after":12})", "rate limited \u2014 retry in 12s"},
      {429, R"({"retry_after":-5})", "rate limited \u2014 retry in 60s"},
      {429, R"({"retry_after":"12"})", "rate limited \u2014 retry in 60s"},
      {429, "", "rate limited \u2014 retry in 60s"},
      {500, "", "headscale unavailable"},
      {502, R"({"error":"node_quota_exceeded"})", "headscale unavailable"},
      {599, "x", "headscale unavailable"},
      {400, "", "authority rejected: HTTP 400"},
      {418, "", "authority rejected: HTTP 418"},
      {302, "[1]", "server error: HTTP 302: json_array"},
      {302, "{}", "server error: HTTP 302: json_object"},
      {304, "null", "server error: HTTP 304: json_scalar"},
      {600, "<html>", "server error: HTTP 600: non_json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MeshBroker::map_http_error(c.status, c.body).to_string(), c.text) << c.status << " " << c.body;

  using mesh_ssh::RefreshError;
  // These kinds are answers about the account or device itself, so the refresh treats them as a
  // refusal. The next loop holds the kinds that say nothing about whether access still stands, and
  // these must stay transient.
  for (auto k : {K::NotAuthenticated, K::FeatureDisabled, K::QuotaExceeded, K::NotFound, K::Rejected, K::DeviceRevoked})
    EXPECT_EQ(MeshBroker::authority_refresh_error({k}), RefreshError::Rejected) << static_cast<int>(k);
  for (auto k : {K::RateLimited, K::Unavailable, K::Server, K::Network, K::Serialization, K::Io})
    EXPECT_EQ(MeshBroker::authority_refresh_error({k}), RefreshError::Transient) << static_cast<int>(k);
  // An Io error is transient by default, as the loop above shows. The invalid_input flag overrides
  // that, because an enrolment belonging to another account will not be cured by trying again.
  MeshBrokerError refused{K::Io, "Enrollment account mismatch"};
  refused.invalid_input = true;
  EXPECT_EQ(MeshBroker::authority_refresh_error(refused), RefreshError::Rejected);
}

TEST_F(MeshAuthority, HeartbeatsAreSignedWithAnAdvancingCounter) {
  // Nobody is signed in yet, so the call fails locally; the zero request count on the next line
  // proves that nothing reached the backend.
  EXPECT_EQ(broker->heartbeat(data.path(), testing::kUser, true, false).error().to_string(), "not authenticated");
  EXPECT_EQ(backend.count("POST", standin::MeshRoutes::kHeartbeatPath), 0u);
  enroll();
  // The two flags are serving and platform_opt_out, in that order. The second call swaps both, so
  // mixed-up arguments would show in the recorded heartbeats.
  ASSERT_TRUE(broker->heartbeat(state_dir(), testing::kUser, true, false));
  ASSERT_TRUE(broker->heartbeat(state_dir(), testing::kUser, false, true));
  auto hb = mesh_routes.heartbeats();
  ASSERT_EQ(hb.size(), 2u);
  EXPECT_TRUE(hb[0].accepted && hb[1].accepted) << "the stand-in could not verify the signature";
  // The saved counter is the last one used, so the first heartbeat after an enrolment at 5 carries
  // 6 and the next carries 7.
  EXPECT_EQ(hb[0].counter, 6u);
  EXPECT_EQ(hb[1].counter, 7u);
  EXPECT_EQ(hb[0].serving, true);
  EXPECT_EQ(hb[0].platform_opt_out, false);
  EXPECT_EQ(hb[1].serving, false);
  EXPECT_EQ(hb[1].platform_opt_out, true);

  auto req = backend.requests("POST", standin::MeshRoutes::kHeartbeatPath).at(0);
  EXPECT_EQ(req.header("KS-Client-Id"), "client-dev-1");
  EXPECT_EQ(req.header("KS-Channel"), "linux");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_TRUE(req.header("KS-AppId") && req.header("KS-Version") && req.header("KS-Request-Id"));
  // rfind with position 0 can only match at the start, so this is a prefix test. It pins the
  // member order and the compact form of the body, and leaves the signature's value open.
  EXPECT_EQ(
      req.body.rfind(R"({"counter":6,"device_id":"dev-1","platform_opt_out":false,"serving":true,"signature":")", 0),
      0u)
      << req.body;
  // The rest of the saved enrolment is kept, keys sorted.
  std::ifstream in(state_dir() / "enrollment.json");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration; the empty braces make the end-of-stream iterator.
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, R"({"account":"u-100","counter":7,"device_id":"dev-1","label":"desk"})");

  // A revoked device is told so, and its failed heartbeat still used its counter.
  mesh_routes.revoke_device("dev-1");
  // The saved counter stood at 7, so this refused heartbeat goes out as 8. A counter is spent by
  // sending, not by being accepted.
  auto r = broker->heartbeat(state_dir(), testing::kUser, true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "mesh device revoked");
  EXPECT_EQ(MeshBroker::authority_refresh_error(r.error()), mesh_ssh::RefreshError::Rejected);
  EXPECT_EQ(mesh_routes.heartbeats().back().counter, 8u);
  // An enrolment of another account is refused before anything is sent.
  auto other = broker->heartbeat(state_dir(), "u-200", true, false);
  // The enrolment file names u-100 while the caller passes u-200. The error is of the local I/O
  // sort yet maps to Rejected, and the heartbeat total stays at three: two accepted and one
  // refused for revocation.
  EXPECT_EQ(other.error().to_string(), "local I/O error: Enrollment account mismatch");
  EXPECT_EQ(MeshBroker::authority_refresh_error(other.error()), mesh_ssh::RefreshError::Rejected);
  EXPECT_EQ(mesh_routes.heartbeats().size(), 3u);
}

TEST_F(MeshAuthority, TheKeyFetchTakesTextKeysAndPlatformKeysOnlyWhenAsked) {
  sign_in();
  mesh_routes.set_pubkeys(testing::kUser, {"ssh-ed25519 AAAA dev-a", "ssh-ed25519 BBBB dev-b"},
                          {"ssh-ed25519 PPPP platform"});
  EXPECT_EQ(*broker->authorized_keys(false),
            (std::vector<std::string>{"ssh-ed25519 AAAA dev-a", "ssh-ed25519 BBBB dev-b"}));
  EXPECT_EQ(broker->authorized_keys(true)->back(), "ssh-ed25519 PPPP platform");
  // One scripted reply is used up per call, so the five calls below must stay in this order. In
  // the first reply the entry with a numeric key and the bare string are skipped and only "k"
  // survives. A null or absent data member gives a server error, worded by the message if there is
  // one. A status of 70000 fails as a serialization error even though data is present, just like a
  // body that is not JSON.
  backend.script(
      "GET", standin::MeshRoutes::kPubkeysPath,
      {standin::Reply::json(200, {{"data", {{"pubkeys", {{{"mesh_pubkey", 5}}, "x", {{"mesh_pubkey", "k"}}}}}}}),
       standin::Reply::json(200, {{"data", nullptr}, {"message", "later"}}), standin::Reply::json(200, {{"status", 0}}),
       standin::Reply::json(200, {{"status", 70000}, {"data", 1}}), standin::Reply::text(200, "not json")});
  EXPECT_EQ(*broker->authorized_keys(true), std::vector<std::string>{"k"});
  EXPECT_EQ(broker->authorized_keys(true).error().to_string(), "server error: later");
  EXPECT_EQ(broker->authorized_keys(true).error().to_string(), "server error: envelope.data missing");
  EXPECT_EQ(broker->authorized_keys(true).error().kind, K::Serialization);
  EXPECT_EQ(broker->authorized_keys(true).error().kind, K::Serialization);
}

TEST_F(MeshAuthority, QueuedCancellationsAreSentOnceAndOnlyAcceptedOnesRetire) {
  const auto queue = data.path() / "mesh-cancellations";
  const std::string origin = canonical_origin(ApiEnv::Prod) + "/";
  // Lengths 32 and 64 are the shortest and longest ids accepted; the refusals further down try 31
  // and 65.
  const std::vector<std::string> ids = {std::string(32, 'a'), std::string(40, 'b'), std::string(64, 'c')};
  for (const auto& id : ids) {
    ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(queue, {id, "u-9", "sig-" + id.substr(0, 3), origin}));
    // Only the middle id is set to be refused, so the file checks below can tell a cancellation
    // that was kept from those that were retired.
    mesh_routes.expect_cancellation(id, id != ids[1]);
  }
  // Signed out: cancellations need no session.
  ASSERT_TRUE(broker->retry_cancellations(queue));
  auto sent = mesh_routes.cancellations();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& c : sent) {
    EXPECT_EQ(c["account"], "u-9");
    EXPECT_EQ(c["signature"], "sig-" + c["id"].get<std::string>().substr(0, 3));
  }
  // Every request so far in this test is a cancellation, and none may carry a session cookie. The
  // stored signature stands in for a session.
  for (const auto& r : backend.requests()) {
    EXPECT_FALSE(r.header("Cookie")) << r.path;
    EXPECT_EQ(r.header("KS-Client-Id"), "client-dev-1");
  }
  EXPECT_FALSE(std::filesystem::exists(queue / (ids[0] + ".json")));
  EXPECT_TRUE(std::filesystem::exists(queue / (ids[1] + ".json")));
  EXPECT_FALSE(std::filesystem::exists(queue / (ids[2] + ".json")));
  // The refused one goes again next time, alone.
  mesh_routes.expect_cancellation(ids[1], true);
  ASSERT_TRUE(broker->retry_cancellations(queue));
  // Three sends from the first pass plus one now. A total of six would mean that retired entries
  // were being sent again.
  EXPECT_EQ(mesh_routes.cancellations().size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(queue / (ids[1] + ".json")));
  // An empty or missing queue is nothing to do.
  EXPECT_TRUE(broker->retry_cancellations(data.path() / "none"));

  // Plain http to a remote host, user info, a path, a query and a fragment each make an origin
  // untrusted, while text that is no URL gets its own message. The id rows use a good origin, so
  // only the id can be the cause; a slash is refused even at the allowed length of 32.
  struct Case {
    std::string origin, id, text;
  } refusals[] = {
      {"http://example.org", ids[0], "server error: Untrusted cancellation origin"},
      {"https://user@example.org", ids[0], "server error: Untrusted cancellation origin"},
      {"https://example.org/api", ids[0], "server error: Untrusted cancellation origin"},
      {"https://example.org/?q=1", ids[0], "server error: Untrusted cancellation origin"},
      {"https://example.org/#f", ids[0], "server error: Untrusted cancellation origin"},
      {"not a url", ids[0], "server error: Invalid cancellation origin"},
      {origin, std::string(31, 'a'), "server error: Invalid enrollment id"},
      {origin, std::string(65, 'a'), "server error: Invalid enrollment id"},
      {origin, std::string(31, 'a') + "/", "server error: Invalid enrollment id"},
  };
  // Taken before the loop so that the comparison after it shows each refusal was made without
  // sending a request.
  const auto before = backend.requests().size();
  for (const auto& c : refusals)
    EXPECT_EQ(broker->cancel_enrollment_at(c.origin, c.id, "u-9", "s").error().to_string(), c.text) << c.origin;
  EXPECT_EQ(backend.requests().size(), before);
  // Loopback http is trusted (a refused connection shows as a network error, not a refusal).
  EXPECT_EQ(broker->cancel_enrollment_at("http://127.0.0.1:9", ids[0], "u-9", "s").error().kind, K::Network);
}

TEST_F(MeshAuthority, ACancellationRefusedForGoodIsRetiredAndATransientFailureKeepsIt) {
  testing::LogCapture log;
  const auto queue = data.path() / "mesh-cancellations";
  const std::string origin = canonical_origin(ApiEnv::Prod) + "/";
  // Retired means that the queue file is gone after one pass. Of the statuses tried here, 408, 429
  // and the two 5xx ones keep the entry, since a later attempt may succeed.
  struct Case {
    int status;  // 0: no route at all (the backend never knew the request)
    bool retired;
  } cases[] = {{0, true},    {404, true},  {410, true},  {400, true},  {401, true},  {403, true},
               {409, true},  {422, true},  {408, false}, {429, false}, {500, false}, {503, false}};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // The id carries the status so that failures are easy to place, and is padded to the minimum
    // of 32: "cancel-404" has 10 characters and gets 22 more.
    std::string id = "cancel-" + std::to_string(c.status);
    id += std::string(32 - id.size(), 'x');
    ids.push_back(id);
    ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(queue, {id, "u-9", "sig", origin}));
    if (c.status)
      backend.script("POST", "/api/terminal/mesh/enrollment/requests/" + id + "/cancel",
                     {standin::Reply::json(c.status, {{"error", "x"}})});
  }
  // One that can never even be sent: its stored origin is not trusted.
  const std::string untrusted(40, 'u');
  ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(queue, {untrusted, "u-9", "sig", "http://example.org"}));

  ASSERT_TRUE(broker->retry_cancellations(queue));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(std::filesystem::exists(queue / (ids[i] + ".json")), !cases[i].retired) << cases[i].status;
    EXPECT_EQ(log.count("Cancellation retired, refused for good id:" + ids[i]), cases[i].retired ? 1u : 0u)
        << cases[i].status;
  }
  // A refusal made locally, before any request, retires the entry just as a final answer from the
  // backend does; otherwise it would fail again on each pass.
  EXPECT_FALSE(std::filesystem::exists(queue / (untrusted + ".json")));
  EXPECT_TRUE(log.contains("WARN [MeshBroker] Cancellation retired, refused for good id:" + ids[1] +
                           " error:not found"));
  // The scripted 429 body has no retry_after, so the text shows the default of 60 seconds.
  EXPECT_TRUE(log.contains("WARN [MeshBroker] Cancellation remains queued error:rate limited \u2014 retry in 60s"));
  // One line each for 408, 429, 500 and 503.
  EXPECT_EQ(log.count("Cancellation remains queued"), 4u) << ::testing::PrintToString(log.lines());
}

TEST_F(MeshAuthority, SecurityEventsReplayCancellationsAndBelongToTheSignedInAccount) {
  // The service and the broker are put into the state before the first command is called, since
  // the handlers are given that state through the dispatcher.
  mesh = MeshService::new_with_deps(state->paths, nullptr, nullptr);
  state->mesh = mesh;
  state->mesh_broker = broker;
  Dispatcher d{*state, *shell};
  register_mesh_commands(d);
  auto events = [&](json args) { return d.call_sync("mesh_security_events", std::move(args)); };
  EXPECT_EQ(events({{"cursor", 4}, {"expectedAccount", nullptr}}).error(), "Mesh account changed or is not signed in");

  sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  const json page = {{"events", json::array({{{"sequence", 5}}})}, {"cursor", 5}, {"history_truncated", false}};
  mesh_routes.set_security_events(testing::kUser, page);
  // A queued cancellation (of any account) goes out first; a refused one does not stop the fetch.
  const auto queue = data_dir() / "mesh-cancellations";
  const std::string id(32, 'q');
  ASSERT_TRUE(enrollment_outbox::PendingCancellation::create(queue, {id, "u-7", "s", canonical_origin(ApiEnv::Prod)}));
  mesh_routes.expect_cancellation(id, false);

  // A cursor only means something for the account it was issued to. The caller's 4 is passed on
  // only when the expected account is the signed-in one; with null or another account the fetch
  // starts again from 0. In all three cases the query names the signed-in account.
  struct Case {
    json expected;
    const char* cursor_sent;
  } cases[] = {{nullptr, "0"}, {"u-200", "0"}, {testing::kUser, "4"}};
  for (const auto& c : cases) {
    auto r = events({{"cursor", 4}, {"expectedAccount", c.expected}});
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ(*r, (json{{"account", testing::kUser}, {"data", page}}));
    auto q = mesh_routes.security_event_queries().back();
    EXPECT_EQ(q["cursor"], c.cursor_sent) << c.expected.dump();
    EXPECT_EQ(q["expected_account"], testing::kUser);
  }
  // Each of the three fetches first replays the queue, and the refused entry stays in it, so it
  // was sent three times.
  EXPECT_EQ(mesh_routes.cancellations().size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(queue / (id + ".json")));

  // The data goes to the page as the service wrote it: member order, number forms and escapes
  // unchanged, never re-sorted or rewritten through a tree.
  const std::string sent =
      R"({"events":[{"sequence":6,"kind":"enrolled","note":"caf\u00e9 \/ok","at":1.50,"big":12345678901234567890123}],)"
      R"("history_truncated":false,"cursor":6})";
  backend.script("GET", "/api/terminal/mesh/enrollment/security-events",
                 {standin::Reply::text(200, R"({"status":0,"data":)" + sent + R"(,"message":"ok"})", "application/json")});
  // This call goes through the callback form to get at the reply's raw text, which a comparison of
  // parsed JSON could not check. The promise makes the test wait until the callback has run.
  std::promise<CommandReply> replied;
  ASSERT_TRUE(d.call("mesh_security_events", {{"cursor", 5}, {"expectedAccount", testing::kUser}},
                     [&](CommandReply r) { replied.set_value(std::move(r)); }));
  auto raw = replied.get_future().get();
  ASSERT_TRUE(raw) << raw.error().dump();
  ASSERT_TRUE(raw->is_text());
  EXPECT_EQ(raw->text(), R"({"account":")" + std::string(testing::kUser) + R"(","data":)" + sent + "}");

  // An account switch while the fetch is in flight drops what came back.
  backend.set_gate([&](const standin::Request& r) {
    if (r.path == "/api/terminal/mesh/enrollment/security-events") {
      ASSERT_TRUE(state->paths->set_user_scoped("u-200", "u-200"));
    }
  });
  EXPECT_EQ(events({{"cursor", 0}, {"expectedAccount", nullptr}}).error(), "Account changed");
  // The gate must go before the scope is restored, or a later fetch would switch the account
  // again. It also captures locals of this test by reference.
  backend.set_gate({});
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));

  // Acknowledgements only for the signed-in account, with the cursor as a number.
  EXPECT_EQ(d.call_sync("mesh_security_events_ack", {{"account", "u-200"}, {"cursor", 5}}).error(), "Account changed");
  EXPECT_EQ(*d.call_sync("mesh_security_events_ack", {{"account", testing::kUser}, {"cursor", 5}}), nullptr);
  auto acks = mesh_routes.security_event_acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], (json{{"account", testing::kUser}, {"cursor", 5}, {"receiver", "client-dev-1"}}));
  // The comparison above would also accept 5.0, because the JSON library compares numbers by
  // value. This check insists on an integer.
  EXPECT_TRUE(acks[0]["cursor"].is_number_unsigned());
}

}  // namespace
}  // namespace kt
