// The backend stand-in answers only what the service's wire tables name: per family, a request
// on the table reaches its route, and the same request off the table (another method, a path
// the tables do not have, a near miss of a real one) gets 404, so a client that agrees with the
// stand-in on an unnamed path fails here and not against the service.
#include <httplib.h>

#include <gtest/gtest.h>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/cloud_vm_routes.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/standin-backend/share_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/standin-backend/update_routes.hpp"

namespace kt {
namespace {

using nlohmann::json;

// Sends requests over TLS to a backend on loopback and checks two things: which method and path
// pairs reach a route, and which bodies a route refuses with 400. The fixture holds the backend,
// the account routes and one signed-in session, and the helpers put that session's cookie on their
// requests. Each test builds the route families it needs on the shared backend before its first
// request, with the sync routes ahead of the rotation and coverage routes that take a reference to
// them. Path tests pass lists to check(), which asks unrouted() about each pair, while body tests
// compare what status() and reply() return.
class StandinRoutes : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so auth is ready to take the account. The id
  // u-1 is also the key under which the pull test stores its records.
  StandinRoutes() {
    auth.add_account({"u-1", "ada@example.org", "Ada", std::nullopt, 100, "free"});
    session = auth.create_session("ada@example.org");
  }
  // Whether one request, signed in, found no route (a route's own 404, "not found" for an
  // unknown id, is a route all the same).
  bool unrouted(const std::string& method, const std::string& path, const json& body = json::object()) {
    // A new client per request keeps connection state from one request out of the next.
    httplib::SSLClient c("127.0.0.1", backend.port());
    c.set_ca_cert_path(backend.ca_file().string());
    c.enable_server_certificate_verification(false);
    httplib::Headers h = {{"Cookie", "session_id=" + session}, {"Host", "api." + standin::Backend::primary_domain()}};
    // Any method other than GET is sent as POST, so a list entry with a third method would not be
    // tested as written. The body is dropped for GET.
    httplib::Result r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
    // A request that got no reply makes this function return false, which check() would take as
    // "routed" for an on-table path. This expectation is what fails the test in that case.
    EXPECT_TRUE(r) << method << " " << path;
    // The text has to match the backend's own no-route message. If that wording changes, the
    // off-table checks fail even though the paths are still refused.
    return r && r->status == 404 && r->body.find("no stand-in route for") != std::string::npos;
  }
  // POST only. A lost connection gives 0, which matches neither the 200 nor the 400 the tests
  // expect.
  int status(const std::string& path, const json& body) { return reply("POST", path, body.dump()).first; }
  // One signed-in request on the service's API host: status and body (0 when nothing came back).
  std::pair<int, std::string> reply(const std::string& method, const std::string& path, const std::string& body = {}) {
    httplib::SSLClient c("127.0.0.1", backend.port());
    c.enable_server_certificate_verification(false);
    httplib::Headers h = {{"Cookie", "session_id=" + session}, {"Host", "api." + standin::Backend::primary_domain()}};
    auto r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body, "application/json");
    // Nothing is reported here when the transport fails; the 0 and the empty text leave it to the
    // caller's own expectation to fail.
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  struct Family {
    std::string name;
    // Paths may carry a query string, which is sent as written.
    std::vector<std::pair<std::string, std::string>> on, off;  // (method, path)
  };
  // The requests go out with the default empty object as body, so a route may well answer 400.
  // That still counts as reached: the token mint refuses {} with 400 in a later test and yet
  // belongs to the on list here.
  void check(const Family& f) {
    for (const auto& [m, p] : f.on) EXPECT_FALSE(unrouted(m, p)) << f.name << ": " << m << " " << p;
    for (const auto& [m, p] : f.off) EXPECT_TRUE(unrouted(m, p)) << f.name << ": " << m << " " << p;
  }

  // Declared before auth because auth is built from it. Destruction runs the other way round, and
  // a test's local route families are gone before either.
  standin::Backend backend;
  standin::AuthRoutes auth{backend};
  std::string session;
};

TEST_F(StandinRoutes, TheMeshFamilyAnswersItsTableOnly) {
  // Must exist before the enrolment request below is posted, since that request is answered by
  // this family.
  standin::MeshRoutes mesh{backend, auth};
  httplib::SSLClient c("127.0.0.1", backend.port());
  c.enable_server_certificate_verification(false);
  // One enrolment request, so its per-request routes exist.
  json body = {{"auth_id", std::string(64, 'a')}, {"host_id", "h-1"}, {"label", "desk"}, {"platform", "linux-x64"},
               {"ssh_public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILvtU9H1CFWS2qIouF7qD4bKswPYrIjrkwSN9SMuw0kQ"}};
  auto created = c.Post("/api/terminal/mesh/enrollment/requests", {{"Cookie", "session_id=" + session}}, body.dump(),
                        "application/json");
  ASSERT_TRUE(created);
  // Fatal rather than a plain expectation, because the next step parses the body and needs the id
  // in it.
  ASSERT_EQ(created->status, 200) << created->body;
  // The on and off lists share this id, so a per-request path in the off list misses only by its
  // last segment or its method, not by an unknown request.
  const std::string id = json::parse(created->body)["data"]["id"];
  const std::string req = "/api/terminal/mesh/enrollment/requests/" + id;
  // The pairs are sent in order against the same enrolment request, so later ones may find it
  // already changed by earlier ones. Only routing is judged, so their status does not matter. The
  // validate path gets the request's id where a device id goes, and a 404 of the route's own still
  // passes.
  check({"mesh",
         {{"GET", "/api/terminal/mesh/status"},
          {"GET", "/api/terminal/mesh/devices"},
          {"GET", "/api/terminal/mesh/pubkeys"},
          {"GET", "/api/terminal/mesh/enrollment/configuration"},
          {"GET", "/api/terminal/mesh/enrollment/security-events?cursor=0&expected_account=u-1"},
          {"POST", "/api/terminal/mesh/enrollment/security-events/ack"},
          {"POST", "/api/terminal/mesh/enrollment/heartbeat"},
          {"POST", req + "/status"},
          {"POST", req + "/proof"},
          {"POST", req + "/redeem"},
          {"POST", req + "/cancel"},
          {"POST", "/api/terminal/mesh/enrollment/devices/" + id + "/validate"}},
         {{"POST", req + "/state"},
          {"GET", req + "/status"},
          {"POST", req + "/approve"},
          {"POST", "/api/terminal/mesh/status"},
          {"POST", "/api/terminal/mesh/devices"},
          {"GET", "/api/terminal/mesh/enrollment/heartbeat"},
          {"POST", "/api/terminal/mesh/enrollment/config"},
          {"POST", "/api/terminal/mesh/devices/" + id + "/delete"},
          {"GET", "/api/terminal/mesh/devices/" + id + "/revoke"}}});
}

TEST_F(StandinRoutes, TheShareFamilyAnswersItsTableOnly) {
  standin::ShareRoutes share{backend, auth};
  // The off list swaps the method on each real path, then tries a verb the table lacks (delete
  // beside revoke) and a plural in the prefix (shares).
  check({"share",
         {{"POST", "/api/terminal/share/create"}, {"GET", "/api/terminal/share/list"}, {"POST", "/api/terminal/share/revoke"}},
         {{"GET", "/api/terminal/share/create"},
          {"POST", "/api/terminal/share/list"},
          {"GET", "/api/terminal/share/revoke"},
          {"POST", "/api/terminal/share/delete"},
          {"POST", "/api/terminal/shares/create"}}});
}

TEST_F(StandinRoutes, TheSyncRotationAndCoverageFamiliesAnswerTheirTablesOnly) {
  // The other two families take this object by reference, so it has to be built first and outlive
  // them, which the declaration order gives.
  standin::SyncRoutes sync{backend, auth};
  standin::RotationRoutes rotation{backend, auth, sync};
  standin::CoverageRoutes coverage{backend, auth, sync};
  // The longer path /sync/pull shows that the sync route matches the whole path and not just its
  // beginning.
  check({"sync", {{"POST", "/api/terminal/sync"}}, {{"GET", "/api/terminal/sync"}, {"POST", "/api/terminal/sync/pull"}}});
  std::vector<std::pair<std::string, std::string>> rot_on, rot_off, cov_on, cov_off;
  // Each step goes into both lists, as POST in the on list and as GET in the off list, so path and
  // method are tested separately.
  for (const char* s : {"requests", "begin", "inventory", "fields", "abort", "commit"}) {
    rot_on.push_back({"POST", std::string("/api/terminal/vault/rotation/") + s});
    rot_off.push_back({"GET", std::string("/api/terminal/vault/rotation/") + s});
  }
  // The reset path lies outside the rotation/ prefix but is checked with this family.
  rot_on.push_back({"POST", "/api/terminal/vault/reset"});
  // The status step exists for coverage but not for rotation. With both families mounted, this
  // pair also shows that neither answers for the other.
  rot_off.insert(rot_off.end(), {{"POST", "/api/terminal/vault/rotation/start"},
                                 {"POST", "/api/terminal/vault/rotation/status"},
                                 {"GET", "/api/terminal/vault/reset"}});
  check({"rotation", rot_on, rot_off});
  // The same steps as rotation, except that status takes the place of requests.
  for (const char* a : {"status", "begin", "inventory", "fields", "commit", "abort"}) {
    cov_on.push_back({"POST", std::string("/api/terminal/vault/coverage/") + a});
    cov_off.push_back({"GET", std::string("/api/terminal/vault/coverage/") + a});
  }
  cov_off.push_back({"POST", "/api/terminal/vault/coverage/migrate"});
  check({"coverage", cov_on, cov_off});
}

TEST_F(StandinRoutes, TheAccountCloudVmAndUpdateFamiliesAnswerTheirTablesOnly) {
  standin::CloudVmRoutes vms{backend, auth};
  // Takes no auth object, unlike the other families.
  standin::UpdateRoutes updates{backend};
  // The account paths are checked with the fixture's own auth in place, so no further object is
  // built for them.
  check({"account",
         {{"GET", "/api/is_login"},
          {"GET", "/api/region-directory"},
          {"POST", "/api/kestrune_desktop/token/create"},
          {"GET", "/api/login?_from=terminal&json_response=1"},
          {"GET", "/api/app_login?provider=google&from=terminal"},
          {"GET", "/api/app_auth?json_response=1&from=terminal&provider=google&code=c"},
          {"GET", "/api/auth?json_response=1&code=c"},
          {"GET", "/login_sso?state=s"},
          {"POST", "/api/native-waf/pass"},
          {"GET", "/api/tool_cli/me"},
          {"GET", "/api/talkwave/benefits"}},
         {{"POST", "/api/is_login"},
          {"GET", "/api/logout"},
          {"POST", "/api/auth/logout"},
          {"POST", "/api/login"},
          {"GET", "/api/native-waf/pass"},
          {"POST", "/api/talkwave/benefits"},
          {"GET", "/api/kestrune_desktop/token/create"},
          {"GET", "/api/tool_cli/whoami"}}});
  check({"cloud vm",
         {{"GET", "/api/skerrow/vm/status"},
          {"POST", "/api/skerrow/vm/set_display_name"},
          {"POST", "/api/skerrow/vm/ssh_authorized_keys"}},
         {{"POST", "/api/skerrow/vm/status"},
          {"GET", "/api/skerrow/vm/set_display_name"},
          {"POST", "/api/skerrow/vm/list"},
          {"POST", "/api/skerrow/vm/rename"}}});
  // The feed path without a version is answered 400, as a later test shows, but it is still a
  // route. The off list differs from it by the method or by latest in place of last.
  check({"update",
         {{"GET", "/api/terminal/checkupdate/linux-x64/last.yml"}},
         {{"POST", "/api/terminal/checkupdate/linux-x64/last.yml"}, {"GET", "/api/terminal/checkupdate/linux-x64/latest.yml"}}});
}

TEST_F(StandinRoutes, BodiesWithoutTheirTablesMembersAreRefused) {
  standin::SyncRoutes sync{backend, auth};
  standin::RotationRoutes rotation{backend, auth, sync};
  standin::CoverageRoutes coverage{backend, auth, sync};
  standin::CloudVmRoutes vms{backend, auth};
  // A complete body without a "kind" member, which the reset test adds for its own requests. It
  // has to pass first, so that each 400 in the loop can be put down to the one member dropped.
  const json request = {{"label", "desk"}, {"platform", "linux"}, {"secret_hash", std::string(64, 'a')}, {"new_format", 2}};
  EXPECT_EQ(status("/api/terminal/vault/rotation/requests", request), 200);
  for (const char* drop : {"label", "platform", "secret_hash", "new_format"}) {
    // A fresh copy each time, so exactly one member is absent per request.
    json b = request;
    b.erase(drop);
    EXPECT_EQ(status("/api/terminal/vault/rotation/requests", b), 400) << drop;
  }
  EXPECT_EQ(status("/api/terminal/vault/rotation/begin", {{"grant", "g"}}), 400);
  // Here vault_id is present with a null value. Only the copy without the key is sent, so the
  // refusal is about the missing member.
  const json begin = {{"operation_id", "op-1"}, {"secret_hash", std::string(64, 'b')}, {"vault_id", nullptr},
                      {"capability", "commands-e2ee-1"}, {"confirm", true}};
  json no_vault = begin;
  no_vault.erase("vault_id");
  EXPECT_EQ(status("/api/terminal/vault/coverage/begin", no_vault), 400);
  EXPECT_EQ(status("/api/skerrow/vm/set_display_name", {{"display_name", "x"}}), 400);
  EXPECT_EQ(status("/api/skerrow/vm/ssh_authorized_keys", {{"public_key", "ssh-ed25519 AAAA"}}), 400);
}

// The reset call always names the new generation (id, verifier and its version), the device's
// label and the platform; a request whose approval ran out is refused with the service's reason.
TEST_F(StandinRoutes, TheVaultResetTakesItsTablesBodyAndNamesAnExpiredApproval) {
  standin::SyncRoutes sync{backend, auth};
  standin::RotationRoutes rotation{backend, auth, sync};
  // In this mode the plain reset body, without a request id or a secret, is accepted with 200.
  rotation.set_reset_requests_unknown(true);  // the fallback path: no approval to show
  const json reset = {{"vault_id", "v-2"}, {"verifier", "vault:v2:abc"}, {"verifier_v", 2}, {"label", "desk"},
                      {"platform", "linux"}};
  // The refused bodies go first, so they are judged before any reset has gone through.
  for (const char* drop : {"vault_id", "verifier", "verifier_v", "label", "platform"}) {
    json b = reset;
    b.erase(drop);
    EXPECT_EQ(status("/api/terminal/vault/reset", b), 400) << drop;
  }
  json off = reset;
  // The reset wants the bare platform name. The form with the architecture, which mesh enrolment
  // and the update path use, is refused here.
  off["platform"] = "linux-x64";
  EXPECT_EQ(status("/api/terminal/vault/reset", off), 400);
  EXPECT_EQ(status("/api/terminal/vault/reset", reset), 200);

  // Back to the mode in which a reset is tied to an approval request, needed for the expiry case.
  rotation.set_reset_requests_unknown(false);
  const std::string secret = "s3cret";
  const json request = {{"kind", "reset"},
                        {"label", "desk"},
                        {"platform", "linux"},
                        {"secret_hash", std::string(64, 'c')},
                        {"new_format", 2}};
  auto [st, created] = reply("POST", "/api/terminal/vault/rotation/requests", request.dump());
  ASSERT_EQ(st, 200) << created;
  const std::string id = json::parse(created)["data"]["request_id"];
  // Ends the approval at once instead of waiting for it. If this failed, the 409 below would prove
  // nothing about expiry.
  ASSERT_TRUE(rotation.expire(id));
  json approved = reset;
  // Adds to the five members that were accepted above, so the body is complete and the answer
  // concerns the approval. The secret_hash sent earlier was not computed from this secret, yet the
  // expected reason is expiry, so expiry has to be reported ahead of a mismatch.
  approved.update({{"request_id", id}, {"secret", secret}, {"grant", nullptr}});
  auto [code, body] = reply("POST", "/api/terminal/vault/reset", approved.dump());
  // 409 separates a complete request that can no longer be used from a malformed one, which gets
  // 400.
  EXPECT_EQ(code, 409);
  EXPECT_NE(body.find("rotation_request_expired"), std::string::npos) << body;
}

// Members the other families' tables give their requests: the sync request's vault id is a
// text (never null) and its coverage revision a count, its note actions carry their base; the
// token mint says "force_new"; the update feed is asked for a version.
TEST_F(StandinRoutes, SyncAccountAndUpdateRequestsCarryTheirTablesMembers) {
  standin::SyncRoutes sync{backend, auth};
  standin::UpdateRoutes updates{backend};
  // json::array is spelled out because nlohmann reads a braced list of key and value pairs as an
  // object, and the actions must be a list.
  const json pull = {{"actions", json::array({{{"action", "pull"}}})}};
  // The bare pull passes, so vault_id and coverage_revision may both be absent; the loop shows
  // that a wrong value is still refused.
  EXPECT_EQ(status("/api/terminal/sync", pull), 200);
  // One bad value per request: a null and a number for the text member, a negative count and a
  // count written as text for the other.
  for (const json& extra : {json{{"vault_id", nullptr}}, json{{"vault_id", 7}}, json{{"coverage_revision", -1}},
                            json{{"coverage_revision", "1"}}}) {
    json b = pull;
    b.update(extra);
    EXPECT_EQ(status("/api/terminal/sync", b), 400) << b.dump();
  }
  json named = pull;
  named.update({{"vault_id", "v-1"}, {"coverage_revision", 1}});
  EXPECT_EQ(status("/api/terminal/sync", named), 200);
  // Note actions: both carry their base; an upsert names the note's host and command.
  const json note = {{"id", "n-1"}, {"host_id", "h-1"}, {"command_id", "c-1"}, {"text", "t"},
                     {"sort_key", "a"}, {"updated_at", 0}, {"base_updated_at", 0}};
  // Wraps a single action in the batch form, so a 400 can only come from that action.
  auto one = [](const std::string& action, const json& data) {
    return json{{"actions", json::array({{{"action", action}, {"data", data}}})}};
  };
  for (const char* drop : {"base_updated_at", "host_id", "command_id"}) {
    json n = note;
    n.erase(drop);
    EXPECT_EQ(status("/api/terminal/sync", one("upsert_note", n)), 400) << drop;
  }
  EXPECT_EQ(status("/api/terminal/sync", one("delete_note", {{"id", "n-1"}})), 400);
  // Sent after the refusals and before the delete, so n-1 has been upserted when the delete names
  // it. Only the HTTP status is checked, not the result of the action.
  EXPECT_EQ(status("/api/terminal/sync", one("upsert_note", note)), 200);
  EXPECT_EQ(status("/api/terminal/sync", one("delete_note", {{"id", "n-1"}, {"base_updated_at", 10}})), 200);

  EXPECT_EQ(status("/api/kestrune_desktop/token/create", json::object()), 400);
  // The member has to be a boolean, and false is as good as true: the next request passes with it.
  EXPECT_EQ(status("/api/kestrune_desktop/token/create", {{"force_new", "no"}}), 400);
  EXPECT_EQ(status("/api/kestrune_desktop/token/create", {{"force_new", false}}), 200);

  // Without a version the feed refuses the request; with one it answers 204, which has no body.
  EXPECT_EQ(reply("GET", "/api/terminal/checkupdate/linux-x64/last.yml").first, 400);
  EXPECT_EQ(reply("GET", "/api/terminal/checkupdate/linux-x64/last.yml?version=0.4.1412").first, 204);
}

// A pull no hook touches is written as text straight from the stored records: it is the text
// the tree of the same result prints, byte for byte, beside a write in the same request.
TEST_F(StandinRoutes, APullWrittenAsTextIsTheTextItsTreePrints) {
  standin::SyncRoutes sync{backend, auth};
  // The label mixes a character that is written as plain UTF-8 with a quote, a backslash and a
  // newline that need escapes, so a text writer that copies strings unescaped would differ.
  sync.put_record("u-1", "hosts", {{"id", "h-2"}, {"label", "b\u00e9\"t\\a\n"}, {"port", 22}, {"tags", {"x", "y"}}});
  // The nested keys are given as z, a, but nlohmann objects keep keys sorted, so the tree prints
  // "a" first and the written text must too.
  sync.put_record("u-1", "hosts", {{"id", "h-1"}, {"label", "a"}, {"extra", {{"z", 1}, {"a", nullptr}}}});
  sync.put_record("u-1", "groups", {{"id", "g-1"}, {"label", "G"}});
  sync.put_record("u-1", "snippets", {{"id", "s-1"}, {"command", "echo \u2603"}});
  sync.set_settings("u-1", json{{"theme", "dark"}, {"vault_meta", {{"vault_id", "v-1"}}}}.dump());
  sync.put_note("u-1", {{"id", "n-1"}, {"host_id", "h-1"}, {"command_id", "c-1"}, {"text", "t"}});
  // Three results come back in this order, so the pulls are at 0 and 2 and the delete at 1. The
  // host h-9 is not stored, so both hosts are still there after the delete.
  const json body = {{"actions", json::array({{{"action", "pull"}},
                                               {{"action", "delete"}, {"type", "host"}, {"id", "h-9"}},
                                               {{"action", "pull"}}})}};
  auto [code, text] = reply("POST", "/api/terminal/sync", body.dump());
  ASSERT_EQ(code, 200);
  // Parsing and printing again gives compact text with sorted keys. Equality therefore rules out
  // stray spaces, another key order and other escapes.
  EXPECT_EQ(json::parse(text).dump(), text);
  // A decorator that adds nothing keeps the tree: the same request then prints the same, but
  // for the change time the delete moved on.
  sync.set_pull_decorator([](const std::string&, json&) {});
  auto [code2, tree] = reply("POST", "/api/terminal/sync", body.dump());
  ASSERT_EQ(code2, 200);
  auto a = json::parse(text), b = json::parse(tree);
  // Fatal, because the lines below index into the three results.
  ASSERT_EQ(a["data"].size(), 3u);
  EXPECT_EQ(a["data"][0]["hosts"], b["data"][0]["hosts"]);
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_EQ(a["data"][0]["hosts"].size(), 2u);
  // The delete runs once in each request, so its change time may differ between the two replies
  // and is taken out of both.
  a["data"][1]["data"].erase("mtime");
  b["data"][1]["data"].erase("mtime");
  for (auto* d : {&a, &b})
    for (int i : {0, 2}) (*d)["data"][i]["details"]["hosts"].erase("mtime");
  // With the times gone, everything else in the two replies has to match, the order of list
  // entries included.
  EXPECT_EQ(a.dump(), b.dump());
}

}  // namespace
}  // namespace kt
