/*
 * Drives UpdaterService through its public calls against a local HTTPS backend and checks what
 * comes out: replies, status, pushed events, logged requests and cached files. The calls build on
 * one another: a check stores the update object in PendingUpdate, a download needs that object and
 * adds the bytes, and an install needs both. UpdaterFixture owns the backend, the signing key, the
 * settings and the step log that the service's callbacks reach through a captured pointer, so it
 * must outlive the background work. An install goes on after its call returns, so tests wait on a
 * counter, an event or a log line before they read results.
 */
#include "app/services/update/updater.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/env/api_origin.hpp"
#include "app/env/data_dir.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/update/installer.hpp"
#include "app/services/update/update_cache.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/update_routes.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/minisign_key.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/tls_peer.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MinisignKey;
using testing::RecordingSink;
using testing::TempDir;

// The version the service reports as its own, in the KS-Version header and in the query of an
// unforced check. Publishing exactly this version counts as no update unless the check is forced.
const std::string kRunning = "0.4.1412";

// Uses the canonical production origin rather than the backend's own address, because whether the
// session cookie is sent depends on the feed's origin.
std::string feed_base() { return canonical_origin(ApiEnv::Prod) + "/api/terminal/checkupdate"; }

// Without an origin the session counts as canonical and its cookie may go to the feed; with
// another origin the cookie is withheld. An empty id leaves "session_id=" with no value, which the
// cookie test expects to be withheld too.
SessionRequest session(std::string id, std::optional<std::string> origin = std::nullopt) {
  SessionRequest s;
  s.cookie = "session_id=" + id;
  s.api_origin = std::move(origin);
  return s;
}

// The updater over the stand-in feed, a real key pair and a private data directory.
struct UpdaterFixture : ::testing::Test {
  // Declared first so that it is destroyed last: HOME, the update cache and the files the tests
  // write all live in this directory. home_env reads its path and so has to follow it.
  TempDir home{"kt-updater"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  standin::Backend backend;
  // Constructed on the backend, so it must come after it; reverse destruction then takes the
  // routes away while the backend still exists.
  standin::UpdateRoutes routes{backend};
  MinisignKey key;
  // The same sink is handed to the shell below, so the events the service pushes can be read here,
  // in order.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  HeadlessShell shell{sink};
  std::map<std::string, std::string> settings;
  std::optional<SessionRequest> signed_in;
  // Guards steps, which the install task appends to from another thread while the test reads it.
  // The two counters are atomic for the same reason.
  std::mutex steps_mu;
  std::vector<std::string> steps;
  std::atomic<int> installs{0};
  std::atomic<int> restarts{0};

  // The update channel is process-wide and a check overwrites it with the stored setting. Without
  // this reset a test that stores "beta" would add a channel header and query parameter to the
  // requests of later tests.
  void SetUp() override {
    backend.export_env();
    env::set_channel("auto");
  }

  void note(const std::string& s) {
    std::lock_guard lk(steps_mu);
    steps.push_back(s);
  }
  std::vector<std::string> noted() {
    std::lock_guard lk(steps_mu);
    return steps;
  }

  // The callbacks capture this and look at settings and signed_in when they are called, so a test
  // may change either after the service is built. Steps, tray hooks and idle signals not set here
  // stay empty, and a test adds just the ones it examines.
  UpdaterDeps deps() {
    UpdaterDeps d;
    d.get_setting = [this](const std::string& k) -> std::optional<std::string> {
      auto it = settings.find(k);
      return it == settings.end() ? std::nullopt : std::optional(it->second);
    };
    d.request_context = [this] { return signed_in; };
    d.pubkey = key.pubkey_setting();
    d.cache_dir = home.path() / "updates";
    // The note is written before the counter goes up, here and in restart below, so a test that
    // has seen the counter change also finds the matching entry in steps.
    d.installer = [this](const update_feed::UpdateObject& u, const PackageBytes& b) -> Status {
      note("install " + u.version + " " + b.data);
      ++installs;
      return ok();
    };
    d.steps.restart = [this] {
      note("restart");
      ++restarts;
    };
    d.steps.mark_cleaned_up = [this] { note("cleaned_up"); };
    // Drops the two pauses of the install, 300 ms and 120 ms by default. The other limits keep
    // their defaults, among them the 12 s helper wait that the install order test reads back as
    // "vpn wait:12".
    d.limits.ipc_flush = 0ms;
    d.limits.settle = 0ms;
    return d;
  }
  // The service must be held by a shared_ptr: the class derives from enable_shared_from_this, and
  // shared_from_this() throws std::bad_weak_ptr on an object that no shared_ptr owns.
  std::shared_ptr<UpdaterService> make(UpdaterDeps d) {
    return std::make_shared<UpdaterService>(feed_base(), std::move(d));
  }
  std::shared_ptr<UpdaterService> make() { return make(deps()); }

  // Signs with the key whose public half deps() hands to the service, so the download verifies.
  // Tests that need a refused package call routes.publish themselves with a signature that does
  // not fit.
  void publish(const std::string& version, const std::string& package) {
    routes.publish({version, package, key.sign(package), std::nullopt});
  }
  // Reads the backend's log, which grows until clear_log(). The counts in a test are therefore
  // totals since its start, not since the last call.
  std::vector<standin::Request> feed_requests() const {
    return backend.requests("GET", standin::UpdateRoutes::kFeedPath);
  }
  std::size_t package_requests() const { return backend.count("GET", standin::UpdateRoutes::kPackagePath); }

  // Polls every 10 ms on the steady clock, so a change of the wall clock does not stretch or cut
  // the limit. pred runs on the test's thread while the install runs elsewhere, so what it reads
  // must be atomic or locked.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: the condition may have come true during the final sleep.
    return pred();
  }
};

TEST(UpdateStatusJson, FreshStatusAndNonFiniteProgress) {
  // Comparing the whole text pins the field names, their order, and that absent values are written
  // as null rather than left out.
  EXPECT_EQ(to_json_text(UpdateStatus{}),
            R"({"checking":false,"available":false,"downloading":false,"downloaded":false,"installing":false,)"
            R"("version":null,"progress":0.0,"error":null})");
  UpdateStatus s;
  // JSON has no NaN, so the writer has to put null in its place; a bare nan would make the event
  // unreadable to a JSON parser.
  s.progress = std::nan("");
  s.version = "1.0.0";
  EXPECT_NE(to_json_text(s).find(R"("version":"1.0.0","progress":null)"), std::string::npos);
  // The initialisers are available, version, skipped_in_flight and no_manifest. A flag that is
  // false leaves its key out, so this value prints skipped_in_flight alone and the next one
  // no_manifest alone.
  EXPECT_EQ(to_json_text(UpdateCheckResult{true, "1.0.0", true, false}),
            R"({"available":true,"version":"1.0.0","skipped_in_flight":true})");
  EXPECT_EQ(to_json_text(UpdateCheckResult{false, std::nullopt, false, true}),
            R"({"available":false,"version":null,"no_manifest":true})");
}

TEST(UpdaterUrl, EncodesVersionAndChannelAndKeepsTheBaseAsGiven) {
  // The base ends in a slash and is joined as it stands, hence the double slash before linux-x64
  // in both results. The plus sign has to become %2B because a raw plus in a query is commonly
  // read as a space. With no channel the parameter is left out.
  UpdaterService u("https://feed.example/api/terminal/checkupdate/");
  EXPECT_EQ(u.build_update_url("1.0.0+b7", std::nullopt),
            "https://feed.example/api/terminal/checkupdate//linux-x64/last.yml?version=1.0.0%2Bb7");
  EXPECT_EQ(u.build_update_url("0.4.1412", "beta"),
            "https://feed.example/api/terminal/checkupdate//linux-x64/last.yml?version=0.4.1412&channel=beta");
}

TEST(UpdaterIdle, ThresholdMinutesFromTheStoredText) {
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t minutes;
  };
  // A number that parses is clamped, while text that does not parse falls back to 60: "0" gives 1
  // and "5000" gives 1440, but the twenty nines do not fit in 64 bits and give 60 rather than the
  // upper limit. Surrounding spaces and a leading plus are accepted, a minus sign is not.
  for (const auto& c : {Case{std::nullopt, 60}, Case{"0", 1}, Case{"5000", 1440}, Case{" 30 ", 30}, Case{"+30", 30},
                        Case{"-5", 60}, Case{"abc", 60}, Case{"", 60}, Case{"+", 60}, Case{"99999999999999999999", 60}})
    EXPECT_EQ(resolve_idle_threshold_minutes(c.stored), c.minutes) << c.stored.value_or("<none>");
}

TEST_F(UpdaterFixture, CheckRequestCarriesVersionHeadersAndTheStoredChannel) {
  // Spaces and capitals are deliberate: the stored text has to reach the query, the header and the
  // environment as "beta".
  settings["update_channel"] = "  Beta ";
  signed_in = session("s-1");
  auto u = make();
  auto r = u->check_for_updates(shell);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->available);  // the feed has no release: 204
  auto reqs = feed_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/terminal/checkupdate/linux-x64/last.yml?version=0.4.1412&channel=beta");
  EXPECT_EQ(reqs[0].header("KS-Version"), kRunning);
  EXPECT_EQ(reqs[0].header("KS-Channel"), "beta");
  EXPECT_EQ(reqs[0].header("User-Agent"), "KestruneVoice/0.4.1412 KesTerminalShell/2.0 linux/x86_64");
  EXPECT_EQ(reqs[0].header("Cookie"), "session_id=s-1");
  // For the request id and the timestamp only their presence is checked, since their values differ
  // from run to run.
  EXPECT_TRUE(reqs[0].header("KS-Request-Id"));
  EXPECT_TRUE(reqs[0].header("KS-Timestamp"));
  // The check also writes the channel it used into the process-wide setting, the side effect that
  // SetUp undoes.
  EXPECT_EQ(env::get_channel(), "beta");
}

TEST_F(UpdaterFixture, CookieOnlyForACanonicalSessionAndTheFeedsOwnHttpsOrigin) {
  struct Case {
    std::string base;
    std::optional<SessionRequest> ctx;
    bool cookie;
  };
  const std::string https_base = feed_base();
  // Only the first row gets the cookie. The others change one thing at a time: a session bound to
  // another origin, a session with no id, nobody signed in, and a feed on the www host instead of
  // the canonical one.
  for (const auto& c : {Case{https_base, session("s-1"), true},
                        Case{https_base, session("s-1", "https://eu." + primary_domain()), false},
                        Case{https_base, session(""), false}, Case{https_base, std::nullopt, false},
                        Case{"https://www." + primary_domain() + "/api/terminal/checkupdate", session("s-1"), false}}) {
    // Empties the request log so that exactly one feed request is expected in this round, whatever
    // the earlier rounds sent.
    backend.clear_log();
    signed_in = c.ctx;
    auto u = std::make_shared<UpdaterService>(c.base, deps());
    (void)u->check_for_updates(shell);
    auto reqs = feed_requests();
    ASSERT_EQ(reqs.size(), 1u) << c.base;
    EXPECT_EQ(reqs[0].header("Cookie").has_value(), c.cookie) << c.base;
    EXPECT_FALSE(reqs[0].header("KS-Channel")) << c.base;
  }
  // An overridden plain-http feed never gets it, even on the canonical host.
  EXPECT_FALSE(trusted_feed_url("http://" + canonical_host(ApiEnv::Prod) + "/api/terminal/checkupdate"));
  // The list of trusted origins is not limited to the production one used by feed_base(): the
  // development origin over https passes as well.
  EXPECT_TRUE(trusted_feed_url(canonical_origin(ApiEnv::Dev) + "/x"));
}

TEST_F(UpdaterFixture, CheckOutcomesMoveTheStatusAsTheyShould) {
  LogCapture logs;
  auto u = make();
  // Offered: the status names it, the tray is told.
  publish("0.4.1500", "pkg");
  std::vector<std::string> notices;
  auto d = deps();
  d.tray.add_notification = [&](const std::string& id, const std::string& title, const std::string& msg) {
    notices.push_back(id + "|" + title + "|" + msg);
  };
  u = make(std::move(d));
  auto r = u->check_for_updates(shell);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(*r), R"({"available":true,"version":"0.4.1500"})");
  // Exactly one notice, with the version shown behind a "v". The tray gets its text from the
  // service, so the id must stay the one that a later download removes.
  EXPECT_EQ(notices, std::vector<std::string>{"updater.new_version|新版本可用|v0.4.1500 已发布"});

  // No release (204): no update, not "no manifest"; the version stays.
  routes.withdraw();
  r = u->check_for_updates(shell);
  ASSERT_TRUE(r);
  // A 204 is an ordinary answer, so the reply carries no no_manifest key. The next steps show the
  // other ways a feed can have nothing usable.
  EXPECT_EQ(to_json_text(*r), R"({"available":false,"version":null})");
  EXPECT_TRUE(logs.contains("INFO [Updater] already up to date version:0.4.1412"));
  EXPECT_FALSE(logs.contains("no update available (server 204/empty)"));
  EXPECT_EQ(u->get_status().version, "0.4.1500");
  EXPECT_EQ(u->get_status().error, std::nullopt);

  // A reply without a manifest: no_manifest, the error cleared.
  backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(500, "down")});
  EXPECT_FALSE(u->check_for_updates(shell));
  EXPECT_EQ(u->get_status().error, "Update check failed with status: 500 Internal Server Error");
  // A 200 whose body is empty or only white space succeeds as a call but reports no_manifest. It
  // also has to clear the error that the 500 just above left in the status.
  for (const auto& body : {std::string(""), std::string(" \r\n\n")}) {
    // A scripted reply serves one request; after it the route answers from the published release
    // again. That is why it is set anew for each body.
    backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, body, "text/html")});
    r = u->check_for_updates(shell);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(to_json_text(*r), R"({"available":false,"version":null,"no_manifest":true})") << body;
    EXPECT_EQ(u->get_status().error, std::nullopt);
  }
  // A manifest without a package URL is a failed check.
  backend.script("GET", standin::UpdateRoutes::kFeedPath,
                 {standin::Reply::text(200, "version: 0.4.1500\nsignature: x\n", "text/yaml")});
  auto failed = u->check_for_updates(shell);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "manifest field `url` is missing");
  EXPECT_TRUE(logs.contains("ERROR [Updater] check failed error:manifest field `url` is missing"));
  // The failure path must reset the flag as well, or the status would go on showing a check that
  // has ended.
  EXPECT_FALSE(u->get_status().checking);
}

TEST_F(UpdaterFixture, AFeedReplyCutShortOversizedOrNotTextIsAFailedCheckNeverNoUpdate) {
  const standin::Release release{"0.4.1500", "pkg", key.sign("pkg"), "Faster"};
  const std::string m = standin::UpdateRoutes::manifest(release);
  // The trailing "..." marks a text of which only the beginning is compared; the loop below strips
  // it.
  const std::string cut = "The update server's reply was cut short: error reading a body from connection: ...";
  const std::string not_text = "The update server's reply is not a text manifest.";
  const std::string too_large = "The update server's reply is larger than 64 KiB, which no manifest is.";
  // The literal is split after \x7f because a hex escape takes in all the hex digits that follow,
  // and the E of ELF is one. The zero bytes come from the count constructor, since a plain literal
  // would end at the first of them.
  const std::string elf = "\x7f" + std::string("ELF\x02\x01\x01") + std::string(4000, '\0');
  // A chunked reply declares no length, so the 64 KiB bound has to be applied while the body is
  // read rather than from a header.
  auto chunked = [](std::string body) {
    auto r = standin::Reply::text(200, std::move(body), "text/yaml");
    r.chunked = true;
    return r;
  };
  // Reply::cut takes the status, the bytes sent, the declared length, whether the connection ends
  // with a reset, and the type. Rows declaring m.size() + 100 send the whole manifest and must
  // still fail, because 100 promised bytes are missing. The long chunked body is a manifest
  // followed by a YAML comment, so its size alone can refuse it.
  const std::pair<standin::Reply, std::string> cases[] = {
      // Cut at several points, by a close or a reset: what arrived would read as a manifest.
      {standin::Reply::cut(200, m.substr(0, 1), m.size(), false, "text/yaml"), cut},
      {standin::Reply::cut(200, m.substr(0, m.find("signature:") + 20), m.size(), false, "text/yaml"), cut},
      {standin::Reply::cut(200, m.substr(0, m.size() - 1), m.size(), false, "text/yaml"), cut},
      {standin::Reply::cut(200, m, m.size() + 100, false, "text/yaml"), cut},
      {standin::Reply::cut(200, m.substr(0, m.find("signature:") + 20), m.size(), true, "text/yaml"), cut},
      {standin::Reply::cut(200, m, m.size() + 100, true, "text/yaml"), cut},
      // Over the bound, declared or streamed.
      {standin::Reply::cut(200, std::string(70000, 'a'), 100u << 20, false, "text/yaml"), too_large},
      {chunked(m + "# " + std::string(1u << 20, 'a') + "\n"), too_large},
      // Bytes that are not text.
      {standin::Reply::text(200, elf, "application/octet-stream"), not_text},
      {standin::Reply::text(200, "\x89PNG\r\n\x1a\n", "image/png"), not_text},
      {standin::Reply::text(200, m + std::string(1, '\0'), "text/yaml"), not_text},
      {standin::Reply::text(200, "version: 0.4.1500\x1b[2K\n" + m.substr(m.find('\n') + 1), "text/yaml"), not_text},
      {standin::Reply::text(200, m + "notes: \xff\xfe\n", "text/yaml"), not_text},
      // Repeated keys and values of the wrong kind.
      {standin::Reply::text(200, m + "version: 9.9.9\n", "text/yaml"), "manifest field `version` is repeated"},
      {standin::Reply::text(200, "version: [0, 4]\n" + m.substr(m.find('\n') + 1), "text/yaml"),
       "manifest version `[0, 4]` is not a valid version"},
  };
  // One service takes all the cases in turn, so a refused reply must leave nothing behind that
  // would skip or colour the next check.
  auto u = make();
  for (const auto& [reply, error] : cases) {
    backend.script("GET", standin::UpdateRoutes::kFeedPath, {reply});
    auto r = u->check_for_updates(shell);
    ASSERT_FALSE(r) << error;
    // The end of a cut-off message comes from the transport and may differ between a close and a
    // reset, so the last three characters are dropped and the rest is matched as a prefix.
    if (error.ends_with("..."))
      EXPECT_TRUE(r.error().message.starts_with(error.substr(0, error.size() - 3))) << r.error().message;
    else
      EXPECT_EQ(r.error().message, error);
    const auto status = u->get_status();
    EXPECT_EQ(status.error, r.error().message);
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.checking);
    // A refused manifest must not be stored: download_update works from the pending object, so a
    // half-read one would become a package to fetch.
    EXPECT_FALSE(u->pending()->get_update()) << error;
  }
  // The same manifest whole is an update.
  routes.publish(release);
  // Control case: the release whose manifest was cut and padded above is accepted when it arrives
  // intact, so the refusals came from the delivery and not from its content.
  auto whole = u->check_for_updates(shell);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->available);
}

TEST_F(UpdaterFixture, ABodyThatIsNotAManifestOrNamesAPackageOffHttpsIsAFailedCheckNeverNoUpdate) {
  const std::string sig = key.sign("pkg");
  const std::string not_manifest = "The update server's reply is not a release manifest.";
  // The JSON row holds all three fields, and JSON largely reads as YAML, so it has to be refused
  // by its form. The third row lacks the version. The last three are sound manifests apart from
  // the package URL: plain http, a file URL and a relative path fail with the same wording.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"9.9.9","url":"https://downloads.example/p.pkg","signature":")" + sig + R"("})", not_manifest},
      {"<html>gateway</html>", not_manifest},
      {"url: https://downloads.example/p.pkg\nsignature: " + sig + "\n", not_manifest},
      {"version: 9.9.9\nurl: http://downloads.example/p.pkg\nsignature: " + sig + "\n",
       "manifest package URL `http://downloads.example/p.pkg` is not an https URL"},
      {"version: 9.9.9\nurl: file:///tmp/p.pkg\nsignature: " + sig + "\n",
       "manifest package URL `file:///tmp/p.pkg` is not an https URL"},
      {"version: 9.9.9\nurl: /p.pkg\nsignature: " + sig + "\n", "manifest package URL `/p.pkg` is not an https URL"},
  };
  LogCapture logs;
  auto u = make();
  for (const auto& [body, error] : cases) {
    backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, body, "text/yaml")});
    auto r = u->check_for_updates(shell);
    ASSERT_FALSE(r) << body << " answered " << (r ? to_json_text(*r) : "");
    EXPECT_EQ(r.error().message, error);
    EXPECT_TRUE(logs.contains("ERROR [Updater] check failed error:" + error)) << body;
    const auto status = u->get_status();
    EXPECT_EQ(status.error, error);
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(u->pending()->get_update()) << body;
    // Shows from the outside that nothing was stored: with no pending object the download stops
    // before it sends a request, which the zero count after the loop confirms.
    EXPECT_EQ(u->download_update(shell).error().message, "No update available");
  }
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdaterFixture, ForcedCheckAcceptsTheRunningVersionWithoutANotice) {
  // The feed offers the version that is already running, so the outcome depends on the force flag
  // alone.
  publish(kRunning, "pkg");
  int notices = 0;
  auto d = deps();
  d.tray.add_notification = [&](const std::string&, const std::string&, const std::string&) { ++notices; };
  auto u = make(std::move(d));
  auto plain = u->check_for_updates(shell);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->available);
  auto forced = u->check_for_updates_with(shell, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->available);
  EXPECT_EQ(notices, 0);
  auto reqs = feed_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A forced check asks as version 0.0.0, so that the feed offers its release whatever is
  // installed. The header still names the running version, and so the two differ in this request.
  EXPECT_EQ(reqs[1].param("version"), "0.0.0");
  EXPECT_EQ(reqs[1].header("KS-Version"), kRunning);
}

TEST_F(UpdaterFixture, BadBaseUrlFailsBeforeTheRequestAndTheNextCheckRuns) {
  auto u = std::make_shared<UpdaterService>("not a url", deps());
  auto r = u->check_for_updates(shell);
  ASSERT_FALSE(r);
  EXPECT_TRUE(u->get_status().error);
  EXPECT_FALSE(u->get_status().checking);
  EXPECT_TRUE(feed_requests().empty());
  // The second check has to run and fail like the first. Had the first left its in-flight mark
  // set, the call could have come back as a success marked skipped instead of an error.
  auto again = u->check_for_updates(shell);
  EXPECT_FALSE(again);
}

TEST_F(UpdaterFixture, DownloadPublishesProgressThenTheFinalStatusAndCaches) {
  const std::string package(200000, 'k');
  publish("0.4.1500", package);
  std::vector<std::string> tray;
  auto d = deps();
  d.tray.remove_notification = [&](const std::string& id) { tray.push_back("-" + id); };
  d.tray.add_notification = [&](const std::string& id, const std::string&, const std::string& m) {
    tray.push_back("+" + id + "|" + m);
  };
  auto u = make(std::move(d));
  // No check has been made yet, so there is no update object to download.
  EXPECT_EQ(u->download_update(shell).error().message, "No update available");
  ASSERT_TRUE(u->check_for_updates(shell));
  // Drops what the check pushed, so that the first event and the first tray entry below belong to
  // the download.
  sink->clear();
  tray.clear();
  auto r = u->download_update(shell);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  auto events = sink->events("update-status");
  // The smallest run is the opening status, one progress event and the final status.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["downloading"], true);
  EXPECT_EQ(events.front()["progress"], 0.0);
  double last = 0;
  // Leaves out the first and last events. Writing i + 1 < size avoids the wrap that size - 1 would
  // give on an empty list. Progress must not fall and has to reach 100 before the final status
  // goes out.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_GE(events[i]["progress"].get<double>(), last);
    last = events[i]["progress"].get<double>();
  }
  EXPECT_DOUBLE_EQ(last, 100.0);
  EXPECT_EQ(events.back()["downloaded"], true);
  EXPECT_EQ(events.back()["downloading"], false);
  EXPECT_EQ(u->pending()->get_bytes()->data, package);
  // The notice of the new version is removed before the one saying it is ready appears, so the two
  // are not shown together.
  EXPECT_EQ(tray, (std::vector<std::string>{"-updater.new_version", "+updater.ready_to_install|新版本已下载完成"}));
  EXPECT_EQ(testing::read_file(home.path() / "updates" / "update-package.bin"), package);
  auto meta = testing::read_file(home.path() / "updates" / "update-package.json");
  // The record beside the package ties it to a version, a hash and a size, here 200000 bytes. A
  // later process has nothing else to go by when it decides whether the file can be reused.
  EXPECT_EQ(meta, R"({"version":"0.4.1500","sha256":")" + update_cache::sha256_hex(package) + R"(","size":200000})");
  // The package request carries the check's headers, never the cookie, and asks for bytes.
  auto pkg = backend.requests("GET", standin::UpdateRoutes::kPackagePath);
  ASSERT_EQ(pkg.size(), 1u);
  EXPECT_EQ(pkg[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(pkg[0].header("KS-Version"), kRunning);
  EXPECT_FALSE(pkg[0].header("Cookie"));
  // Already downloaded: true at once, nothing fetched.
  EXPECT_TRUE(*u->download_update(shell));
  EXPECT_EQ(package_requests(), 1u);
}

TEST_F(UpdaterFixture, ChunkedPackageWithoutLengthReportsZeroUntilDone) {
  routes.set_chunked(true);
  publish("0.4.1500", std::string(100000, 'c'));
  signed_in = session("s-1");
  auto u = make();
  ASSERT_TRUE(u->check_for_updates(shell));
  sink->clear();
  ASSERT_TRUE(u->download_update(shell));
  auto events = sink->events("update-status");
  ASSERT_GE(events.size(), 3u);
  // Without a declared length there is no total to divide by, so progress stays at 0 while chunks
  // arrive and goes to 100 in the final status.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["progress"], 0.0);
  EXPECT_EQ(events.back()["progress"], 100.0);
}

TEST_F(UpdaterFixture, FailedDownloadsLeaveNothingBehind) {
  LogCapture logs;
  auto u = make();
  publish("0.4.1500", "good package");
  ASSERT_TRUE(u->check_for_updates(shell));
  // Applies to the next package request only, so the downloads further down get the published
  // packages.
  backend.script("GET", standin::UpdateRoutes::kPackagePath, {standin::Reply::text(404, "gone")});
  auto r = u->download_update(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "`Download request failed with status: 404 Not Found`");
  auto s = u->get_status();
  EXPECT_EQ(s.error, r.error().message);
  EXPECT_FALSE(s.downloading);
  EXPECT_FALSE(s.downloaded);

  // Signed by another key: refused, nothing cached or held.
  MinisignKey other;
  // Calls the route directly because publish() would sign with the fixture's key. The check that
  // follows is needed too: the signature comes from the manifest, and the pending object still
  // holds the earlier one.
  routes.publish({"0.4.1500", "evil package", other.sign("evil package"), std::nullopt});
  ASSERT_TRUE(u->check_for_updates(shell));
  r = u->download_update(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signature was made with a different key");
  // Bytes that do not match the signature.
  routes.publish({"0.4.1500", "altered package", key.sign("original package"), std::nullopt});
  ASSERT_TRUE(u->check_for_updates(shell));
  r = u->download_update(shell);
  ASSERT_FALSE(r);
  // A different refusal from the one above: the signature is by the right key, but over other
  // bytes, so it fails in the verification itself and not on the key.
  EXPECT_EQ(r.error().message, "signature verification failed");
  EXPECT_FALSE(u->pending()->get_bytes());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "updates" / "update-package.bin"));
  EXPECT_TRUE(logs.contains("ERROR [Updater] download failed error:signature verification failed"));
}

// A package server that streams without end, or past the length it declared: the download
// stops at the declared length or at the bound, never later, and keeps nothing it refused.
TEST_F(UpdaterFixture, APackageStreamStopsAtItsDeclaredLengthOrTheBoundAndIsRefusedInWords) {
  // 1 MiB, which is sixteen blocks of junk; the seventeenth goes over it. The real package of
  // 300000 bytes fits well below.
  const std::uint64_t bound = 1u << 20;
  const std::string package(300000, 'p');
  const std::string junk(65536, 'j');
  enum class Serve { Endless, EndlessChunked, DeclaredAbove, LongerThanDeclared };
  // Atomic because the peer's handler reads it on its own thread while the test sets it between
  // rounds.
  std::atomic<Serve> serve{Serve::Endless};
  testing::TlsPeer peer([&](testing::TlsPeer::Conn& conn) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    switch (serve.load()) {
      case Serve::Endless:
        // The sending loops, here and below, end when send fails, that is, once the client has
        // gone. Nothing else ends them, so a download that kept reading would hang the test.
        if (conn.send(head + "Connection: close\r\n\r\n"))
          while (conn.send(junk)) {
          }
        break;
      case Serve::EndlessChunked:
        if (conn.send(head + "Transfer-Encoding: chunked\r\n\r\n"))
          while (conn.send(fmt::format("{:x}\r\n{}\r\n", junk.size(), junk))) {
          }
        break;
      case Serve::DeclaredAbove:
        // Declares 1048577 bytes, one more than allowed, so the length header is enough to refuse
        // it.
        if (conn.send(head + fmt::format("Content-Length: {}\r\n\r\n", bound + 1)))
          while (conn.send(junk)) {
          }
        break;
      case Serve::LongerThanDeclared:
        // Sends exactly the 300000 bytes it declares and then goes on with junk, which must not
        // reach the package.
        if (conn.send(head + fmt::format("Content-Length: {}\r\n\r\n", package.size()) + package))
          while (conn.send(junk)) {
          }
        break;
    }
  });
  // The feed stays on the stand-in; the package URL is the peer's own.
  const auto bundle = home.path() / "ca-bundle.pem";
  // The client has to accept two servers in this test, the backend and the peer, so the bundle
  // holds both certificate authorities.
  testing::write_file(bundle, backend.ca_pem() + "\n" + testing::read_file(peer.ca_file()));
  testing::ScopedEnv ca{"KESTRUNE_CA_FILE", bundle.string()};
  // Sends connections for the canonical feed host on port 443 to the backend. The peer's host is
  // not listed, so the package URL in the manifest is reached as written.
  testing::ScopedEnv route{"KESTRUNE_CONNECT_TO",
                           canonical_host(ApiEnv::Prod) + ":443:127.0.0.1:" + std::to_string(backend.port())};
  // The signature covers the 300000 bytes alone, so the last round verifies only if reading stops
  // precisely at the declared length.
  const std::string manifest =
      "version: 0.4.1500\nurl: " + peer.url("/kestrune-terminal.pkg") + "\nsignature: " + key.sign(package) + "\n";

  LogCapture logs;
  auto d = deps();
  d.limits.package_max = bound;
  auto u = make(std::move(d));
  const std::string too_large = "The update package is larger than 1 MiB, the most an update may be.";
  for (Serve s : {Serve::Endless, Serve::EndlessChunked, Serve::DeclaredAbove}) {
    serve = s;
    backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, manifest, "text/yaml")});
    // Checks again in each round, so that the download starts from a freshly stored object after
    // the refusal before it.
    ASSERT_TRUE(u->check_for_updates(shell));
    auto r = u->download_update(shell);
    ASSERT_FALSE(r) << static_cast<int>(s);
    EXPECT_EQ(r.error().message, too_large);
    EXPECT_TRUE(logs.contains("ERROR [Updater] download failed error:" + too_large));
    const auto status = u->get_status();
    EXPECT_EQ(status.error, too_large);
    EXPECT_FALSE(status.downloading);
    EXPECT_FALSE(status.downloaded);
    EXPECT_FALSE(u->pending()->get_bytes());
    // Nothing of it stays in the cache, not even the part that streamed in.
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "updates"))
      ADD_FAILURE() << "left behind: " << entry.path();
  }
  // Read to its declared length and no further: the rest is never taken.
  serve = Serve::LongerThanDeclared;
  backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, manifest, "text/yaml")});
  ASSERT_TRUE(u->check_for_updates(shell));
  auto r = u->download_update(shell);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(u->pending()->get_bytes()->data, package);
  EXPECT_EQ(testing::read_file(home.path() / "updates" / "update-package.bin"), package);
  // Three refused downloads and one good one make four connections: a refusal is not retried
  // behind the caller's back.
  EXPECT_EQ(peer.connections(), 4);
}

TEST_F(UpdaterFixture, APackageUrlOffHttpsOrARedirectOffItIsNeverFetched) {
  auto d = deps();
  auto u = make(std::move(d));
  // Built by hand because a check would already refuse a manifest with an http URL. This way the
  // downloader's own test of the URL is the one exercised.
  update_feed::UpdateObject obj{
      "0.4.1500",      kRunning,     "http://www." + primary_domain() + "/downloads/kestrune-terminal.pkg",
      key.sign("pkg"), std::nullopt, {}};
  auto plain = update_feed::download(obj, key.pubkey_setting(), {}, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "The update package URL `" + obj.package_url + "` is not an https URL.");
  // The first hop is https and passes the test of the URL, so it is the redirect itself that has
  // to be refused.
  backend.on("GET", "/downloads/moved.pkg", [](const standin::Request&) {
    return standin::Reply::redirect(302, "http://www." + primary_domain() + "/downloads/kestrune-terminal.pkg");
  });
  publish("0.4.1500", "pkg");
  obj.package_url = "https://www." + primary_domain() + "/downloads/moved.pkg";
  auto moved = update_feed::download(obj, key.pubkey_setting(), {}, {});
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message.find("the package was redirected to a URL that is not https"), std::string::npos)
      << moved.error().message;
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdaterFixture, CachedPackageIsReusedAfterARestartAndANewVersionIsFetched) {
  LogCapture logs;
  publish("1.2.3", "abc");
  {
    // The inner scope ends this service, taking its status and held bytes with it, so only the
    // files on disk can carry the package over to the next one.
    auto u = make();
    ASSERT_TRUE(u->check_for_updates(shell));
    ASSERT_TRUE(u->download_update(shell));
  }
  EXPECT_EQ(package_requests(), 1u);
  auto u = make();  // a new process: the status is fresh, the cache is on disk
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  // Still one request: the second download was served from the cache, for which the log line below
  // is the direct evidence.
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_TRUE(logs.contains("INFO [Updater] reusing cached download version:1.2.3 size_bytes:3 size_mb:0.0"));

  // A newer release while the old bytes are held: they are not paired with it.
  publish("1.2.4", "abcd");
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_EQ(u->pending()->get_bytes()->version, "1.2.4");
  EXPECT_EQ(u->pending()->get_bytes()->data, "abcd");
}

TEST_F(UpdaterFixture, CheckWhileDownloadingIsSkippedAndSendsNothing) {
  publish("0.4.1500", std::string(50000, 'x'));
  auto u = make();
  ASSERT_TRUE(u->check_for_updates(shell));
  std::promise<void> release;
  // A shared future, because the gate is copied into the backend's callback, and more than one
  // holder may wait on the same release.
  auto gate = release.get_future().share();
  backend.set_gate([gate](const standin::Request& r) {
    if (r.path == standin::UpdateRoutes::kPackagePath) gate.wait();
  });
  auto dl = std::async(std::launch::async, [&] { return u->download_update(shell); });
  // The request has arrived and is held by the gate, so the download is certainly in flight.
  // Without this wait the check below could run before it had begun.
  ASSERT_TRUE(backend.wait_for("GET", standin::UpdateRoutes::kPackagePath, 1));
  const std::size_t before = feed_requests().size();
  // Answers from the current status instead of the feed: the known version comes back, marked as
  // skipped. The unchanged request count further down confirms that nothing was sent.
  auto r = u->check_for_updates(shell);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(*r), R"({"available":true,"version":"0.4.1500","skipped_in_flight":true})");
  EXPECT_FALSE(*u->download_update(shell));  // one download at a time
  EXPECT_EQ(u->reinstall_current(shell).error().message,
            "Another update operation is in progress — try again in a moment.");
  EXPECT_EQ(feed_requests().size(), before);
  // Must come before dl.get(), since the download cannot finish while the gate is closed.
  release.set_value();
  ASSERT_TRUE(dl.get());
  backend.set_gate({});
}

TEST_F(UpdaterFixture, InstallStopsMeshAndVpnInOrderUnderTheirLimitsThenRestarts) {
  LogCapture logs;
  auto d = deps();
  d.limits.mesh = 1000ms;
  d.limits.vpn = 1000ms;
  // Ignores its limit and returns only when the token is stopped, which happens when the 1000 ms
  // are up; the log then reports timeout_1s. It also keeps the first install busy long enough for
  // the second call below to meet it.
  d.steps.mesh_shutdown = [this](std::stop_token st) {
    note("mesh");
    while (!st.stop_requested()) std::this_thread::sleep_for(5ms);  // hangs until abandoned
  };
  // A helper that is still alive changes the log line but does not hold the installer back.
  d.steps.vpn_stop_for_update = [this](std::chrono::seconds wait, std::stop_token) {
    note("vpn wait:" + std::to_string(wait.count()));
    return InstallSteps::HelperHandoff::StillAlive;
  };
  d.steps.take_share_tokens = [] { return std::vector<std::string>{"t1", "t2"}; };
  d.steps.revoke_share = [this](const std::string& t, std::stop_token) { note("revoke " + t); };
  d.steps.cancel_rotation = [this](std::stop_token) { note("rotation"); };
  // Two layers: the outer function is asked during the cleanup whether there is anything to flush,
  // and returns the step to run or an empty function.
  d.steps.telemetry_flush = [this] {
    return std::function<void(std::stop_token)>([this](std::stop_token) { note("flush"); });
  };
  auto u = make(std::move(d));
  EXPECT_EQ(u->install_update(shell).error().message, "Update not downloaded yet");
  publish("0.4.1500", "new build");
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  sink->clear();
  ASSERT_TRUE(u->install_update(shell));
  EXPECT_EQ(u->install_update(shell).error().message, "Install already in progress");
  ASSERT_TRUE(wait_until([&] { return restarts.load() == 1; }));
  // Mesh and VPN stop before the installer runs; rotation, shares and telemetry are dealt with
  // only once it has succeeded. The process is marked as cleaned up before the restart, which does
  // not return in real use.
  EXPECT_EQ(noted(), (std::vector<std::string>{"mesh", "vpn wait:12", "install 0.4.1500 new build", "rotation",
                                               "revoke t1", "revoke t2", "flush", "cleaned_up", "restart"}));
  EXPECT_EQ(logs.matching("INSTALL_STEP=mesh_shutdown_complete outcome:timeout_1s").size(), 1u);
  EXPECT_EQ(logs.matching("INSTALL_STEP=vpn_shutdown_complete outcome:helper_still_alive").size(), 1u);
  EXPECT_TRUE(logs.contains("INFO [Updater] INSTALL_STEP=exit_cleanup_share_revoke count:2"));
  auto all = sink->all();
  ASSERT_GE(all.size(), 2u);
  // The page gets the status with installing set before the separate event that names the version.
  EXPECT_EQ(all[0].event, "update-status");
  EXPECT_EQ(all[0].payload["installing"], true);
  EXPECT_EQ(all[1].event, "update:installing");
  EXPECT_EQ(all[1].payload, "0.4.1500");
  // Stays set after a successful install, because this process is about to be replaced. A failed
  // install clears it.
  EXPECT_TRUE(u->install_in_progress()->load());
}

// A helper whose process id was never known cannot be watched: the install goes ahead, and the
// log says its end was not seen rather than that it stopped or is still running.
TEST_F(UpdaterFixture, AHelperWhoseEndCannotBeSeenIsLoggedAsUnknownAndTheInstallGoesOn) {
  using H = InstallSteps::HelperHandoff;
  struct Case {
    H handoff;
    std::string outcome;
    bool warned;
  };
  const std::string warning =
      "WARN [Updater] TUN helper's end could not be confirmed at install handoff (its process id is unknown)";
  for (const auto& c : {Case{H::Unknown, "helper_unknown", true}, Case{H::Gone, "ok", false}}) {
    LogCapture logs;
    // Both rounds share the fixture, so the notes and the counter are reset; otherwise the wait
    // for one restart would already be satisfied when the second round begins.
    steps.clear();
    restarts = 0;
    auto d = deps();
    // The handoff is copied into the callback, which runs later on another thread and should not
    // depend on the loop's element.
    d.steps.vpn_stop_for_update = [this, h = c.handoff](std::chrono::seconds, std::stop_token) {
      note("vpn");
      return h;
    };
    auto u = make(std::move(d));
    publish("0.4.1500", "new build");
    ASSERT_TRUE(u->check_for_updates(shell));
    ASSERT_TRUE(u->download_update(shell));
    ASSERT_TRUE(u->install_update(shell));
    ASSERT_TRUE(wait_until([&] { return restarts.load() == 1; })) << c.outcome;
    EXPECT_EQ(noted(), (std::vector<std::string>{"vpn", "install 0.4.1500 new build", "cleaned_up", "restart"}));
    // The space at the end of the pattern closes the outcome, so "ok" does not match a longer word
    // that starts with it.
    EXPECT_EQ(logs.matching("INSTALL_STEP=vpn_shutdown_complete outcome:" + c.outcome + " ").size(), 1u) << c.outcome;
    EXPECT_EQ(logs.contains(warning), c.warned) << c.outcome;
    EXPECT_TRUE(logs.matching("TUN helper still running").empty()) << c.outcome;
    EXPECT_FALSE(u->get_status().error) << c.outcome;
  }
}

TEST_F(UpdaterFixture, FailedInstallReportsTheStoppedServicesAndClearsTheCache) {
  auto d = deps();
  d.installer = [](const update_feed::UpdateObject&, const PackageBytes&) -> Status { return fail("disk full"); };
  auto u = make(std::move(d));
  publish("0.4.1500", "new build");
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  ASSERT_TRUE(u->install_update(shell));
  // The failure happens in the background, so the test waits for its event. The checks below rely
  // on the status, the flag and the cache being settled by the time the test sees it.
  ASSERT_TRUE(sink->wait_for([](const auto& all) {
    for (const auto& r : all)
      if (r.event == "update:installFailed") return true;
    return false;
  }));
  // The event carries the installer's bare text; the status adds that the mesh and the VPN are
  // down, since those were stopped before the installer ran.
  EXPECT_EQ(sink->events("update:installFailed").at(0), "disk full");
  auto s = u->get_status();
  EXPECT_EQ(s.error, "Install failed: disk full (the mesh network and the VPN were stopped for the install)");
  EXPECT_FALSE(s.installing);
  EXPECT_FALSE(s.downloaded);
  EXPECT_FALSE(u->install_in_progress()->load());
  // The cache goes as well, so the package that failed is not picked up again from disk. Another
  // install needs a new download first, as the last line shows.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "updates" / "update-package.json"));
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_EQ(u->install_update(shell).error().message, "Update not downloaded yet");
}

TEST_F(UpdaterFixture, WatchdogFailureCancelsTheInstallForGood) {
  LogCapture logs;
  auto d = deps();
  // Shorter than the mesh limit on purpose: the watchdog fires at 1 s while the mesh step still
  // hangs. At 1.5 s the install task gets control back, finds itself cancelled and stops before
  // the installer.
  d.limits.watchdog = 1s;
  d.limits.mesh = 1500ms;
  d.steps.mesh_shutdown = [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
  };
  auto u = make(std::move(d));
  publish("0.4.1500", "new build");
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  ASSERT_TRUE(u->install_update(shell));
  // Waits for the task's own line and not for the error in the status, which the watchdog sets
  // earlier. Only after this line is it settled that the installer will not be called.
  ASSERT_TRUE(logs.wait_for("INSTALL_STEP=install_cancelled reason:watchdog_fired", 4000ms));
  EXPECT_EQ(u->get_status().error, "Install task did not finish pre-install phase (timeout or aborted)");
  EXPECT_EQ(installs.load(), 0);
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_FALSE(u->get_status().installing);
}

TEST_F(UpdaterFixture, MissingBytesFailTheInstall) {
  auto u = make();
  publish("0.4.1500", "new build");
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  publish("0.4.1600", "newer build");
  ASSERT_TRUE(u->check_for_updates(shell));  // a newer object; the bytes are still 0.4.1500's
  // The error is not "Update not downloaded yet", so the downloaded flag was still set and the
  // mismatch of versions is what stopped the install. The refusal then clears the flag.
  EXPECT_EQ(u->install_update(shell).error().message, "No downloaded bytes");
  EXPECT_EQ(u->get_status().error, "No downloaded bytes");
  EXPECT_FALSE(u->get_status().downloaded);
  EXPECT_EQ(installs.load(), 0);
}

TEST_F(UpdaterFixture, ReinstallRefusalsAndTheHappyPath) {
  auto u = make();
  // Used up by the first reinstall below, so the second one meets the route with nothing
  // published, which is the 204.
  backend.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, "", "text/yaml")});
  EXPECT_EQ(u->reinstall_current(shell).error().message, "The update channel returned no usable version manifest.");
  // 204 from the feed: nothing on offer, not an older release.
  EXPECT_EQ(u->reinstall_current(shell).error().message, "The update channel returned no usable version manifest.");
  // 0.4.1000 is below the running 0.4.1412. The refusal comes after the manifest and before the
  // package, so nothing is fetched.
  publish("0.4.1000", "old");
  EXPECT_EQ(u->reinstall_current(shell).error().message,
            "Reinstall unavailable: the update channel serves an older version than this build (0.4.1412).");
  EXPECT_EQ(package_requests(), 0u);
  publish(kRunning, "same build");
  // One call does the forced check, the download and the start of the install, and returns before
  // the restart, hence the wait.
  ASSERT_TRUE(u->reinstall_current(shell));
  ASSERT_TRUE(wait_until([&] { return restarts.load() == 1; }));
  EXPECT_EQ(installs.load(), 1);
  EXPECT_EQ(feed_requests().back().param("version"), "0.0.0");
}

TEST_F(UpdaterFixture, IdleInstallWaitsForTheThresholdAndNoActivity) {
  auto clock = std::make_shared<ManualClock>();
  bool visible = true;
  std::optional<std::size_t> shells = 0;
  auto d = deps();
  d.clock = clock.get();
  d.idle.main_window_visible = [&] { return visible; };
  // Only the window and the shells are given; the signals left empty do not count as activity, or
  // the tick further down could not start an install.
  d.idle.local_shells = [&] { return shells; };
  auto u = make(std::move(d));
  settings["auto_install_when_idle"] = "true";
  settings["auto_install_idle_minutes"] = "10";
  publish("0.4.1500", "new build");
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));

  auto last = clock->now();
  // With a threshold of 600 s, the visible window moves last to 300 s. At 600 s only 300 s have
  // passed; at 900 s the unknown count moves last again.
  clock->advance(300s);
  EXPECT_FALSE(u->idle_tick(shell, last));  // visible: the clock restarts here
  visible = false;
  clock->advance(300s);
  EXPECT_FALSE(u->idle_tick(shell, last));  // idle 300 s < 600 s
  shells = std::nullopt;                    // an unknown count is activity
  clock->advance(300s);
  EXPECT_FALSE(u->idle_tick(shell, last));
  shells = 0;
  settings["auto_install_when_idle"] = "True";
  clock->advance(600s);
  EXPECT_FALSE(u->idle_tick(shell, last));  // only the exact text enables it
  settings["auto_install_when_idle"] = "true";
  // Fires without the clock having moved since the previous tick. That tick was held back by the
  // setting and left last at 900 s, so 600 s are counted here: reaching the threshold exactly is
  // enough.
  EXPECT_TRUE(u->idle_tick(shell, last));
  ASSERT_TRUE(wait_until([&] { return installs.load() == 1; }));
  EXPECT_FALSE(u->idle_tick(shell, last));  // at most once per process
  // The install's watchdog sleeps on this clock: let it wake before the clock goes.
  clock->advance(61s);
  EXPECT_TRUE(wait_until([&] { return clock->sleepers() == 0; }));
  // The install task goes on to the restart after the installer: the fixture must outlive it.
  EXPECT_TRUE(wait_until([&] { return restarts.load() == 1; }));
}

TEST_F(UpdaterFixture, ABuildWithoutASigningKeySaysSoAndDownloadsNothing) {
  LogCapture logs;
  auto d = deps();
  // An empty key leaves nothing to verify a package against. The check still works and names the
  // version, but the download is refused before a request goes out.
  d.pubkey.clear();
  auto u = make(std::move(d));
  publish("0.4.1500", "new build");
  const std::string text =
      "This build cannot install updates: it was made without the key that checks update packages.";
  auto checked = u->check_for_updates(shell);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->available);
  // The reason is already in the status after the check, so the user sees it without trying the
  // download.
  EXPECT_EQ(u->get_status().error, text);
  auto downloaded = u->download_update(shell);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, text);
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_FALSE(u->get_status().downloading);
  // The status event as the record declares it.
  EXPECT_EQ(sink->all().back().event, "update-status");
  EXPECT_EQ(sink->all().back().text,
            R"({"checking":false,"available":true,"downloading":false,"downloaded":false,"installing":false,)"
            R"("version":"0.4.1500","progress":0.0,"error":")" +
                text + R"("})");
  EXPECT_TRUE(logs.contains("WARN [Updater] download refused: " + text));
}

// A feed or package server that accepts and then says nothing: the check and the download
// end at their limits and the stop, and leave no flag set behind them.
TEST_F(UpdaterFixture, AStalledFeedOrDownloadEndsAtItsLimitOrTheStop) {
  std::mutex mu;
  // Backend threads wait on this pair. The mutex guards released, while the two hold flags are
  // atomic because the filter reads them without it.
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> hold_feed{false}, hold_package{false};
  // Three requests are still held when the test ends: they go, and the gate with them, before
  // the state above does.
  standin::ScopedGate gate(
      backend,
      [&](const standin::Request& r) {
        // Lets a request through unless its path is being held, so one gate can stall the feed
        // first and the package later.
        if (!(hold_feed && r.path == standin::UpdateRoutes::kFeedPath) &&
            !(hold_package && r.path == standin::UpdateRoutes::kPackagePath))
          return;
        std::unique_lock lk(mu);
        // The 20 s cap is a fallback that frees the backend's thread even if no release comes. It
        // lies well above the 1 s limits and the 10 s wait at the end, so it does not decide the
        // outcome.
        cv.wait_for(lk, 20s, [&] { return released; });
      },
      [&] {
        {
          // Set under the mutex, so that a waiter cannot test the flag, miss the change and then
          // go to sleep after the notification.
          std::lock_guard lk(mu);
          released = true;
        }
        cv.notify_all();
      });

  auto d = deps();
  d.limits.check_timeout = 1000ms;
  d.limits.download_stall = 1000ms;
  auto u = make(std::move(d));
  publish("0.4.1500", "new build");
  hold_feed = true;
  auto checked = u->check_for_updates(shell);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "The update server did not answer within 1 second.");
  EXPECT_FALSE(u->get_status().checking);
  hold_feed = false;
  // Proves that the timeout released the check: this one reaches the feed and succeeds rather than
  // being reported as skipped.
  checked = u->check_for_updates(shell);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->skipped_in_flight);

  hold_package = true;
  auto downloaded = u->download_update(shell);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "The update download received nothing for 1 second and was stopped.");
  EXPECT_FALSE(u->get_status().downloading);
  EXPECT_EQ(u->get_status().error, "The update download received nothing for 1 second and was stopped.");

  // With the default stall limit, the service's stop ends the download in flight.
  auto patient = make();
  // Built from the plain deps(), so its stall limit is the default 60 s, far beyond the wait
  // below.
  ASSERT_TRUE(patient->check_for_updates(shell));
  auto pending = std::async(std::launch::async, [&] { return patient->download_update(shell); });
  // The second package request counted: the first belongs to the download that stalled above and
  // stays in the log.
  ASSERT_TRUE(backend.wait_for("GET", standin::UpdateRoutes::kPackagePath, 2));
  patient->shutdown();
  // Ten seconds are less than the stall limit and the gate's cap, so a download that ends in time
  // was ended by shutdown().
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(patient->get_status().downloading);
}

// The installer renames the new program over the old file, as a package manager does; the
// restart must start that file, and the program that starts checks it is the version installed.
TEST_F(UpdaterFixture, RestartStartsTheInstalledProgramFileAndTheNextStartChecksTheVersion) {
  const auto bin = home.path() / "bin";
  const auto program = bin / "kestrune-app";
  const auto out = home.path() / "started";
  // Yields a small shell program that writes its name and its arguments to the out file, which
  // shows afterwards which file was started and with what.
  const auto script = [&](const std::string& which) {
    return "#!/bin/sh\necho " + which + " \"$@\" > '" + out.string() + "'\n";
  };
  testing::write_file(program, script("old"));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto installer = home.path() / "installer.sh";
  // Copies to a name in the same directory and then moves it over the program. The path then leads
  // to a new file, while the old one is no longer reachable by name.
  testing::write_file(installer, "#!/bin/sh\nset -e\ncp \"$1\" '" + bin.string() + "/.new'\nchmod 755 '" +
                                     bin.string() + "/.new'\nmv '" + bin.string() + "/.new' '" + program.string() +
                                     "'\n");
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all);

  auto d = deps();
  d.installer = program_installer(installer.string(), home.path() / "work");
  // Recorded now, as at start-up; run in a child so that the test process stays.
  auto restart = program_restart(program, {"kestrune-app", "--updated"});
  d.steps.restart = [this, restart] {
    // restart() replaces the process that calls it, so a child makes the call. If it ever
    // returned, _exit(127) would end the child without running the test program's exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
      restart();
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Comes after waitpid, so the started script has finished and its output is complete by the
    // time the counter lets the test go on.
    note("restart exit:" + std::to_string(WEXITSTATUS(status)));
    ++restarts;
  };
  auto u = make(std::move(d));
  publish("0.4.1500", script("new"));
  ASSERT_TRUE(u->check_for_updates(shell));
  ASSERT_TRUE(u->download_update(shell));
  ASSERT_TRUE(u->install_update(shell));
  ASSERT_TRUE(wait_until([&] { return restarts.load() == 1; }));
  EXPECT_EQ(noted().back(), "restart exit:0");
  // "new" shows that the replaced file was run, and --updated that the recorded arguments were
  // passed on.
  EXPECT_EQ(testing::read_file(out), "new --updated\n");
  // Written to the cache directory before the restart; the next process has this file alone to
  // tell it which version should be running.
  EXPECT_EQ(testing::read_file(home.path() / "updates/restart-expected-version"), "0.4.1500");

  // The program that started is still this version: said in the status, no idle install.
  auto clock = std::make_shared<ManualClock>();
  auto d2 = deps();
  d2.clock = clock.get();
  d2.idle.main_window_visible = [] { return false; };
  // Plays the next process on the same cache directory. The test's running version is still
  // 0.4.1412, so it does not match the 0.4.1500 left in the file.
  auto next = make(std::move(d2));
  next->verify_restart();
  EXPECT_EQ(next->get_status().error,
            "Version 0.4.1500 was installed, but version " + kRunning +
                " started again. Quit KesTerminal and start it again to use the new version.");
  // Read once and removed, so the message belongs to this run and is not repeated at the following
  // start.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "updates/restart-expected-version"));
  settings["auto_install_when_idle"] = "true";
  settings["auto_install_idle_minutes"] = "1";
  ASSERT_TRUE(next->check_for_updates(shell));
  ASSERT_TRUE(next->download_update(shell));
  auto last = clock->now();
  clock->advance(120s);
  // The other conditions for an idle install are met: switched on, package held, window hidden,
  // and 120 s idle against a threshold of 60 s. What holds it back is the mismatch found by
  // verify_restart().
  EXPECT_FALSE(next->idle_tick(shell, last));

  // Restarted into the version installed: nothing to say.
  ASSERT_TRUE(update_cache::write_restart_expectation(home.path() / "updates", kRunning));
  auto good = make();
  good->verify_restart();
  EXPECT_FALSE(good->get_status().error);
}

TEST_F(UpdaterFixture, ProgramInstallerRunsTheConfiguredProgramWithThePackage) {
  const auto script = home.path() / "installer.sh";
  // The installer gets the package's path as its first argument and the version as its second. The
  // script checks both and exits with 3 or 4 when one is wrong, so each failure can be told apart.
  testing::write_file(script,
                      "#!/bin/sh\n[ \"$2\" = 0.4.1500 ] || { echo wrong version >&2; exit 3; }\n"
                      "cp \"$1\" \"" +
                          (home.path() / "installed").string() +
                          "\"\n"
                          "[ \"$(cat \"$1\")\" = ok ] || { echo bad package >&2; exit 4; }\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto install = program_installer(script.string(), home.path() / "work");
  update_feed::UpdateObject obj;
  obj.version = "0.4.1500";
  ASSERT_TRUE(install(obj, PackageBytes{"0.4.1500", "ok"}));
  EXPECT_EQ(testing::read_file(home.path() / "installed"), "ok");
  auto r = install(obj, PackageBytes{"0.4.1500", "nope"});
  ASSERT_FALSE(r);
  // The message joins the exit status with what the script wrote to standard error.
  EXPECT_EQ(r.error().message, "the installer exited with status 4: bad package");
  // Looked at after one success and one failure: the package file written for the installer is
  // removed in both cases.
  EXPECT_TRUE(std::filesystem::is_empty(home.path() / "work"));
}

}  // namespace
}  // namespace kt
