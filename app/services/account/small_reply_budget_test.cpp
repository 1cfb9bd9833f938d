// A small client's reply is read within a tree budget fitted to the most the client reads: a
// body of empty objects under that bound is refused in words where the client reads it, passed
// over unbuilt where the client reads one member beside it, and the heap its reading takes
// stays within the budget either way; a real reply of the same client is still read.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "app/env/api_origin.hpp"
#include "app/env/login_state.hpp"
#include "app/env/qm_http_client.hpp"
#include "app/env/region_directory.hpp"
#include "app/env/response_shape.hpp"
#include "app/env/session_request.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/native_waf.hpp"
#include "app/services/account/auth_kvt.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_localapi/localapi_records.hpp"
#include "app/services/vscode/cloud_vm_service.hpp"
#include "app/utils/url.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/support/heap_peak.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using standin::Reply;

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

// `head`, an array of empty objects, then `tail`: `bytes` in all. Built, such a tree takes some
// thirty-two times the text.
std::string empties(const std::string& head, const std::string& tail, std::size_t bytes) {
  std::string out = head + "[{}";
  while (out.size() + 3 + 1 + tail.size() <= bytes) out += ",{}";
  out += "]" + tail;
  EXPECT_LE(out.size(), bytes);
  return out;
}

// What the backend's client reads from its route, as the client's own words.
std::string qm_get(standin::Backend& backend, const std::string& body, std::size_t body_limit) {
  backend.script("GET", "/api/small", {Reply::text(200, body, "application/json")});
  QMHttpClient c({.max_retries = 0, .body_limit = body_limit});
  if (auto r = c.get(canonical_origin(ApiEnv::Prod) + "/api/small"); !r) return r.error().to_string();
  auto v = c.data_as_json();
  return v ? v->dump().substr(0, 40) : v.error().message;
}

// The login start's reply, as the login start reads it.
std::string login_start(standin::Backend& backend, const std::string& body) {
  backend.script("GET", "/api/app_login", {Reply::text(200, body, "application/json")});
  auto r = request_login_url("google");
  return r ? r->url : r.error().message;
}

// The WAF pass a request would carry.
std::string waf_pass(standin::Backend& backend, const std::string& body) {
  backend.script("POST", std::string(kNativePassPath), {Reply::text(200, body, "application/json")});
  auto client = create_http_client_with_cookies();
  if (!client) return client.error().message;
  auto u = url::parse(canonical_origin(ApiEnv::Prod) + "/api/sync");
  return native_waf::fetch_pass(*client, *u, "session_id=s").value_or("none");
}

// The machine key the mesh daemon's state file holds, as the enrolment checks derive it.
std::string machine_key(const std::string& state) {
  kt::testing::TempDir dir;
  std::ofstream(dir.path() / "tailscaled.state") << state;
  return derive_machine_key_sha256(dir.path()).value_or("none");
}

TEST(SmallReplyBudget, AReplyOfEmptyObjectsUnderItsBoundIsRefusedOrPassedOverWithinItsBudget) {
  standin::Backend backend;
  backend.export_env();
  struct Case {
    const char* what;
    std::string body;
    std::function<std::string(const std::string&)> read;
    std::string expected;
    std::size_t budget;  // the tree's
    bool fetched = false;
  };
  const std::size_t small = 64 * KiB - 16;
  const std::string token = "1700000000-" + std::string(43, 'p');
  const std::string key = R"({"_machinekey":"cHJpdmtleToxMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTEx")";
  const std::string key_sha = machine_key(key + "}");
  ASSERT_NE(key_sha, "none");
  const Case cases[] = {
      {"the login state", empties(R"({"status":0,"data":)", "}", small),
       [](const std::string& b) {
         auto r = read_login_state(b);
         return r ? std::string("read") : r.error().message;
       },
       "the document would take more than 1 MiB of memory to read", 1 * MiB},
      {"a login state's real reply", R"({"status":0,"data":{"is_login":true}})",
       [](const std::string& b) {
         auto r = read_login_state(b);
         return r ? std::string(r->is_login == true ? "signed in" : "signed out") : r.error().message;
       },
       "signed in", 1 * MiB},
      {"the expiry check of any reply", empties(R"({"status":-5,"junk":)", "}", 8 * MiB),
       [](const std::string& b) { return std::string(session_expired(401, b, false) ? "expired" : "not expired"); },
       "expired", 1 * MiB},
      {"the region directory", empties(R"({"schema_version":1,"regions":)", "}", small),
       [](const std::string& b) {
         auto r = check_directory_document(b, ApiEnv::Prod);
         return r ? std::string("read") : r.error().message;
       },
       "invalid directory", 1 * MiB},
      {"the shape a log line names", empties("", "", 8 * MiB),
       [](const std::string& b) { return response_shape::describe(b); }, "json_array", 1 * MiB},
      {"the token mint", empties(R"({"data":{"kvtToken":"t","more":)", "}}", small),
       [](const std::string& b) {
         auto r = classify_mint_response(200, b);
         return r ? *r : r.error().message();
       },
       "token/create reply was not JSON status:200 error:the document would take more than 1 MiB of memory to read",
       1 * MiB},
      {"the token mint's real reply", R"({"data":{"kvtToken":"kvt-1"}})",
       [](const std::string& b) {
         auto r = classify_mint_response(200, b);
         return r ? *r : r.error().message();
       },
       "kvt-1", 1 * MiB},
      {"a cloud VM failure's detail", empties(R"({"detail":"quota reached","junk":)", "}", 256 * KiB - 16),
       [](const std::string& b) { return cloud_vm::server_detail(b).value_or("none"); }, "quota reached", 1 * MiB},
      {"the mesh daemon's login URL", empties(R"({"AuthURL":"https://login.example/a","junk":)", "}", 8 * MiB),
       [](const std::string& b) {
         auto r = mesh_localapi::read_auth_url(b);
         return r ? r->value_or("none") : r.error().message;
       },
       "https://login.example/a", 1 * MiB},
      {"the mesh daemon's status", empties(R"({"BackendState":"Running","Peer":)", "}", 8 * MiB),
       [](const std::string& b) {
         auto r = mesh_localapi::read_status(b);
         return r ? std::string("read") : r.error().message;
       },
       "the document would take more than 40 MiB of memory to read", 40 * MiB},
      {"the backend client's reply", empties(R"({"data":)", "}", small),
       [&](const std::string& b) { return qm_get(backend, b, 64 * KiB); },
       "JSON parse failed: the document would take more than 1 MiB of memory to read", 1 * MiB, true},
      {"the backend client's real reply", R"({"data":{"credits":7}})",
       [&](const std::string& b) { return qm_get(backend, b, 64 * KiB); }, R"({"data":{"credits":7}})", 1 * MiB, true},
      {"the cloud VM list", empties(R"({"instances":)", "}", 256 * KiB - 16),
       [&](const std::string& b) { return qm_get(backend, b, cloud_vm::kMaxListBytes); },
       "JSON parse failed: the document would take more than 4 MiB of memory to read", 4 * MiB, true},
      {"the login start", empties(R"({"redirect_url":"https://accounts.example/o","more":)", "}", small),
       [&](const std::string& b) { return login_start(backend, b); },
       "Parse failed: the document would take more than 1 MiB of memory to read", 1 * MiB, true},
      {"the WAF pass", empties(R"({"data":{"token":")" + token + R"("},"more":)", "}", 4 * KiB - 16),
       [&](const std::string& b) { return waf_pass(backend, b); }, "none", 64 * KiB, true},
      {"the WAF pass's real reply", R"({"data":{"token":")" + token + R"("}})",
       [&](const std::string& b) { return waf_pass(backend, b); }, token, 64 * KiB, true},
      {"the mesh daemon's state file", empties(key + R"(,"_profiles":)", "}", 1 * MiB - 16),
       [](const std::string& b) { return machine_key(b); }, key_sha, 1 * MiB},
  };
  for (const auto& c : cases) {
    std::string got;
    std::size_t held = 0;
    {
      kt::testing::HeapPeak peak;
      got = c.read(c.body);
      held = peak.bytes();
    }
    EXPECT_EQ(got, c.expected) << c.what;
    // The tree within its budget (a vector's spare room aside), the lexer's run of the text
    // since its last string or number, and what the transport holds of a reply it fetched.
    const std::size_t allowed = c.budget + c.budget / 4 + 2 * c.body.size() + (c.fetched ? 1 * MiB : 0);
    EXPECT_LE(held, allowed) << c.what;
  }
}

}  // namespace
}  // namespace kt
