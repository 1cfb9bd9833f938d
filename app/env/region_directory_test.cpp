/*
 * Exercises the directory in two halves: the document checker alone, on JSON built in memory, and
 * then fetch, storage and lookup against a local test backend. The first half starts from a
 * document that passes and alters it, so the error text shows which rule refused the change. The
 * second half drives the process-wide RegionDirectory with a hand-moved clock and scripted
 * replies, and counts requests to show when the network is used. Directory and clock outlive a
 * single test, so the fixture empties the one before each test and puts the other back after it.
 */
#include "app/env/region_directory.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/standin-backend/auth_routes.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;
using namespace std::chrono_literals;

const std::string P = primary_domain();

// Builds one region per built-in host, because a document that leaves the built-in hosts out is
// refused for its membership. The code is the host's first label, so "eu." + P gives "eu"; tests
// that add a region must avoid these codes and hosts unless a duplicate is what they want.
json valid_doc(ApiEnv env = ApiEnv::Prod) {
  json regions = json::array();
  for (const auto& h : builtin_regional_hosts(env))
    regions.push_back(
        {{"code", h.substr(0, h.find('.'))}, {"sso_only", false}, {"login_path", "/login_sso"}, {"hosts", {h}}});
  return {{"schema_version", 1},
          {"environment", env_name(env)},
          {"revision", 3},
          {"ttl_seconds", 300},
          {"canonical_origin", canonical_origin(env)},
          {"regions", regions}};
}

std::string check(const json& doc, ApiEnv env = ApiEnv::Prod) {
  auto r = check_directory_document(doc.dump(), env);
  return r ? "ok" : r.error().message;
}

TEST(DirectoryDocument, EnvelopeRules) {
  EXPECT_EQ(check(valid_doc()), "ok");
  EXPECT_EQ(check(valid_doc(ApiEnv::Dev), ApiEnv::Dev), "ok");
  struct Case {
    const char* key;
    json value;
    const char* result;
  };
  // Two refusals are told apart here. A value of the right type but out of range or not matching
  // the environment is an envelope error, while a wrong type or an unknown key is plain "invalid
  // directory". A schema_version of -1 falls in the second group although it is an integer, and
  // one trailing slash is enough to make the origin differ.
  const Case cases[] = {
      {"ttl_seconds", 0, "invalid directory envelope"},
      {"ttl_seconds", 301, "invalid directory envelope"},
      {"ttl_seconds", 1, "ok"},
      {"ttl_seconds", 300, "ok"},
      {"schema_version", 2, "invalid directory envelope"},
      {"revision", 0, "invalid directory envelope"},
      {"environment", "dev", "invalid directory envelope"},
      {"canonical_origin", canonical_origin(ApiEnv::Prod) + "/", "invalid directory envelope"},
      {"revision", "3", "invalid directory"},
      {"revision", nullptr, "invalid directory"},
      {"ttl_seconds", 1.5, "invalid directory"},
      {"schema_version", -1, "invalid directory"},
      {"extra", true, "invalid directory"},
  };
  for (const auto& c : cases) {
    json d = valid_doc();
    d[c.key] = c.value;
    EXPECT_EQ(check(d), c.result) << c.key << "=" << c.value.dump();
  }
  // An absent key counts as an envelope error, unlike the same key set to null, which the table
  // above expects as "invalid directory".
  json no_rev = valid_doc();
  no_rev.erase("revision");
  EXPECT_EQ(check(no_rev), "invalid directory envelope");
  EXPECT_EQ(check_directory_document("  " + valid_doc().dump() + "\n", ApiEnv::Prod).has_value(), true);
  // Written as raw text because a json object cannot hold the same key twice, so dump() could
  // never produce this body.
  EXPECT_EQ(check_directory_document(R"({"schema_version":1,"schema_version":1})", ApiEnv::Prod).error().message,
            "invalid directory");
  EXPECT_EQ(check_directory_document("[]", ApiEnv::Prod).error().message, "invalid directory");
}

TEST(DirectoryDocument, RegionAndHostRules) {
  // Appends to the built-in regions instead of replacing them, so membership stays satisfied and
  // only the added region can cause a refusal.
  auto with_region = [](json region) {
    json d = valid_doc();
    d["regions"].push_back(region);
    return d;
  };
  json base = {{"code", "new"}, {"sso_only", true}, {"login_path", "/login_sso"}, {"hosts", {"new." + P}}};
  EXPECT_EQ(check(with_region(base)), "ok");
  for (const char* code : {"a1_-x", "z"}) {
    json r = base;
    r["code"] = code;
    EXPECT_EQ(check(with_region(r)), "ok") << code;
  }
  // A code has to start with a lowercase letter; digits, '_' and '-' are accepted only after it,
  // as "a1_-x" shows above.
  for (const char* code : {"1a", "_a", "aB", "a.b", ""}) {
    json r = base;
    r["code"] = code;
    EXPECT_EQ(check(with_region(r)), "invalid directory region") << code;
  }
  json dup_code = base;
  dup_code["code"] = "eu";
  EXPECT_EQ(check(with_region(dup_code)), "invalid directory region");
  // sso_only is turned off as well, which shows that the path is refused even for a region that
  // does not insist on single sign-on.
  json bad_path = base;
  bad_path["login_path"] = "/login";
  bad_path["sso_only"] = false;
  EXPECT_EQ(check(with_region(bad_path)), "invalid directory region");
  json no_hosts = base;
  no_hosts["hosts"] = json::array();
  EXPECT_EQ(check(with_region(no_hosts)), "invalid directory region");
  // The region's code is new, but its host already belongs to the built-in "eu" region, so
  // uniqueness of hosts is checked across regions.
  json dup_host = base;
  dup_host["hosts"] = {"eu." + P};
  EXPECT_EQ(check(with_region(dup_host)), "invalid directory host");
  json foreign = base;
  foreign["hosts"] = {"new." + sibling_domain()};
  EXPECT_EQ(check(with_region(foreign)), "invalid directory host");
  json unknown = base;
  unknown["weight"] = 1;
  EXPECT_EQ(check(with_region(unknown)), "invalid directory");
  json null_value = base;
  null_value["sso_only"] = nullptr;
  EXPECT_EQ(check(with_region(null_value)), "invalid directory");

  json empty = valid_doc();
  empty["regions"] = json::array();
  EXPECT_EQ(check(empty), "invalid directory membership");
  json many = valid_doc();
  // Fills up to 65 regions, one more than kDirectoryMaxRegions. Codes and hosts carry the index,
  // so they stay distinct and the count is the only rule broken.
  for (auto i = many["regions"].size(); i < 65; ++i)
    many["regions"].push_back({{"code", "r" + std::to_string(i)},
                               {"sso_only", true},
                               {"login_path", "/login_sso"},
                               {"hosts", {"r" + std::to_string(i) + "." + P}}});
  EXPECT_EQ(check(many), "invalid directory envelope");
  json hosts129 = valid_doc();
  json big = base;
  big["hosts"] = json::array();
  // These 125 hosts come on top of the built-in ones. The total passes kDirectoryMaxHosts (128)
  // only while there are at least four built-in Prod hosts, so adjust the number if that list
  // shrinks.
  for (int i = 0; i < 125; ++i) big["hosts"].push_back("h" + std::to_string(i) + "." + P);
  hosts129["regions"].push_back(big);
  EXPECT_EQ(check(hosts129), "invalid directory membership");
}

class DirectoryFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.export_env();
    set_clock(clk);
    RegionDirectory::instance().reset_for_tests();
  }
  // The clock is process-wide; without this, later tests would go on reading the manual one.
  void TearDown() override { set_clock(std::make_shared<SystemClock>()); }
  std::size_t fetches() const { return backend.count("GET", "/api/region-directory"); }
  std::shared_ptr<ManualClock> clk = std::make_shared<ManualClock>();
  // Must stay declared before routes, which is constructed from a reference to it.
  standin::Backend backend;
  standin::AuthRoutes routes{backend};
  RegionDirectory& dir = RegionDirectory::instance();
};

TEST_F(DirectoryFetch, AnExtraHostIsTrustedUntilTheTtlPasses) {
  routes.add_region(standin::Env::Prod, "new", {"new." + P});
  EXPECT_FALSE(regional_origin("new." + P, ApiEnv::Prod));
  ASSERT_TRUE(dir.fetch(ApiEnv::Prod));
  auto seen = backend.requests("GET", "/api/region-directory");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, canonical_host(ApiEnv::Prod));
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_FALSE(seen[0].header("Cookie"));
  EXPECT_EQ(regional_origin("new." + P, ApiEnv::Prod), "https://new." + P);
  EXPECT_FALSE(regional_origin("new." + P, ApiEnv::Dev));
  // The boundary is exact: at 299 s the host still counts, and one second later, at 300 s, it does
  // not. The built-in "eu" host survives because it does not depend on a snapshot.
  clk->advance(299s);
  EXPECT_TRUE(is_regional_origin("https://new." + P, ApiEnv::Prod));
  clk->advance(1s);
  EXPECT_FALSE(is_regional_origin("https://new." + P, ApiEnv::Prod));
  EXPECT_TRUE(is_regional_origin("https://eu." + P, ApiEnv::Prod));
}

TEST_F(DirectoryFetch, RevisionNeverGoesBackEvenAfterExpiry) {
  json d7 = routes.directory(standin::Env::Prod);
  d7["revision"] = 7;
  d7["ttl_seconds"] = 10;
  json d5 = d7;
  d5["revision"] = 5;
  backend.script("GET", "/api/region-directory", {Reply::json(200, d7), Reply::json(200, d5), Reply::json(200, d7)});
  ASSERT_TRUE(dir.fetch(ApiEnv::Prod));
  // Moves past the 10 s ttl, so the snapshot is stale when revision 5 arrives. The stored 7 must
  // still be remembered and refuse it.
  clk->advance(20s);
  EXPECT_EQ(dir.fetch(ApiEnv::Prod).error().message, "directory revision rollback");
  EXPECT_EQ(dir.revision(ApiEnv::Prod), 7u);
  EXPECT_TRUE(dir.fetch(ApiEnv::Prod));  // the same revision renews
  EXPECT_TRUE(dir.contains("eu." + P, ApiEnv::Prod));
}

TEST_F(DirectoryFetch, TransportStatusAndSizeFailures) {
  const std::string doc = routes.directory(standin::Env::Prod).dump();
  auto padded = [&](std::size_t total) { return doc + std::string(total - doc.size(), ' '); };
  auto chunked = Reply::text(200, padded(kDirectoryMaxBody + 1), "application/json");
  chunked.chunked = true;
  auto exact = Reply::text(200, padded(kDirectoryMaxBody), "application/json");
  exact.chunked = true;
  auto cut = Reply::text(200, doc.substr(0, 10), "application/json");
  cut.declared_length = doc.size();
  // The replies are consumed in order, one per fetch, and pair up with expected[] by position. The
  // same oversized body fails as "directory response" when sent unchunked but as "directory too
  // large" when chunked, where the excess shows only while reading; exactly kDirectoryMaxBody
  // bytes still pass.
  backend.script("GET", "/api/region-directory",
                 {Reply::text(200, padded(kDirectoryMaxBody + 1), "application/json"), chunked, exact,
                  Reply::redirect(301, "/elsewhere"), Reply::redirect(302, canonical_origin(ApiEnv::Prod) + "/x"),
                  Reply::json(500, {}), Reply::text(200, "<html>", "text/html"), cut});
  const char* expected[] = {"directory response", "directory too large", "ok",
                            "directory response", "directory response",  "directory response",
                            "invalid directory",  "directory body"};
  for (const char* e : expected) {
    auto r = dir.fetch(ApiEnv::Prod);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, e);
  }
  // Neither redirect may be followed, not even the one that stays on the canonical origin.
  EXPECT_EQ(backend.count("GET", "/elsewhere") + backend.count("GET", "/x"), 0u);

  // Comes last because from here on connections are pointed at a port where no backend answers.
  setenv("KESTRUNE_CONNECT_TO", "::127.0.0.1:1", 1);
  EXPECT_EQ(dir.fetch(ApiEnv::Prod).error().message, "directory transport");
}

TEST_F(DirectoryFetch, ConcurrentRefreshesSendOneRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<bool> first{true};
  standin::ScopedGate gate(backend, [&](const standin::Request&) {
    // Only the first request is held. A second one, if wrongly sent, would pass straight through
    // and show up in the count instead of setting the promise twice.
    if (first.exchange(false)) {
      arrived.set_value();
      released.wait();
    }
  });
  auto a = std::async(std::launch::async, [&] { return dir.refresh(ApiEnv::Prod); });
  arrived.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return dir.refresh(ApiEnv::Prod); });
  std::this_thread::sleep_for(100ms);  // let the second call reach the lock
  release.set_value();
  EXPECT_TRUE(a.get());
  // The second caller waited for the first one's fetch and stored nothing itself, so it reports
  // false although the directory is now fresh.
  EXPECT_FALSE(b.get());
  EXPECT_EQ(fetches(), 1u);
  EXPECT_FALSE(dir.refresh(ApiEnv::Unsupported));
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(DirectoryFetch, ResolveFetchesOnlyForWellFormedUnknownHosts) {
  routes.add_region(standin::Env::Prod, "new", {"new." + P});
  EXPECT_EQ(dir.resolve("eu." + P, ApiEnv::Prod), "https://eu." + P);
  EXPECT_FALSE(dir.resolve("Bad." + P, ApiEnv::Prod));
  EXPECT_FALSE(dir.resolve("x.example.org", ApiEnv::Prod));
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(dir.resolve("new." + P, ApiEnv::Prod), "https://new." + P);
  // A valid snapshot is already stored, yet a well-formed host it does not list causes another
  // fetch. That makes two: one for "new", one for "other".
  EXPECT_FALSE(dir.resolve("other." + P, ApiEnv::Prod));
  EXPECT_EQ(fetches(), 2u);
}

}  // namespace
}  // namespace kt
