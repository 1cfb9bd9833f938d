/*
 * Exercises the credential bootstrap at two levels: the free helpers on literal inputs, and the
 * whole resolution through a fixture. The fixture stores consent rows in a real database, signs in
 * when a test needs an account, and hands a script to resolve(), with pi files read from a
 * temporary home. The tests then compare the returned script and notice, and search the captured
 * log for the reason a delivery was dropped. The recurring rule is that a refused or failed
 * delivery leaves {} where the placeholder stood. Sign-in and consent must come before resolve(),
 * whose outcome depends on both.
 */
#include "app/services/agent/kvt_bootstrap.hpp"

#include "app/services/database/database.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kvt_bootstrap;

// A row grants consent when its id and host_id both match and kvt_auth is the JSON boolean true;
// the launch flags then pick the agent. A setting that is not an array, or does not parse, grants
// nothing instead of raising an error.
TEST(KvtConsent, RowsDecideTheAgent) {
  struct Case {
    const char* rows;
    std::optional<RemoteKvtAgent> agent;
  };
  // The flags have a precedence: opencode wins over pi in the first row, while a codex or claude
  // flag cancels the grant even beside launch_pi or launch_opencode. The string "true" for
  // kvt_auth does not count as consent.
  const Case cases[] = {
      {R"([{"id":"r","host_id":"h","kvt_auth":true,"launch_opencode":true,"launch_pi":true}])",
       RemoteKvtAgent::Opencode},
      {R"([{"id":"r","host_id":"h","kvt_auth":true,"launch_kescode":true}])", RemoteKvtAgent::Kescode},
      {R"([{"id":"r","host_id":"h","kvt_auth":true,"launch_pi":true}])", RemoteKvtAgent::Pi},
      {R"([{"id":"r","host_id":"h","kvt_auth":true,"launch_codex":true,"launch_pi":true}])", std::nullopt},
      {R"([{"id":"r","host_id":"h","kvt_auth":true,"launch_claude":true,"launch_opencode":true}])", std::nullopt},
      {R"([{"id":"r","host_id":"h","kvt_auth":"true","launch_opencode":true}])", std::nullopt},
      {R"([{"id":"r","host_id":"other","kvt_auth":true,"launch_opencode":true}])", std::nullopt},
      {R"([{"id":"r","host_id":"h","kvt_auth":true}])", std::nullopt},
      // A first row that grants nothing does not stop the scan.
      {R"([{"id":"r","host_id":"h","kvt_auth":true,"launch_codex":true},)"
       R"({"id":"r","host_id":"h","kvt_auth":true,"launch_pi":true}])",
       RemoteKvtAgent::Pi},
      {R"({"id":"r"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kvt_consent_agent_in_row(c.rows, "r", "h"), c.agent) << c.rows;
}

// Covers the three outcomes of each substitution (delivered, consent off, failed) and the step
// that blanks the other agent's placeholders.
TEST(KvtSubstitution, ValuesGoOnlyWhereTheTokenStandsAloneOnItsLine) {
  // Three placements of one token: alone in a quoted heredoc, alone but indented and ended by
  // CRLF, and inside a command line. The first two take the value and keep their surrounding
  // whitespace. The third gets {}, because the shell would interpret a configuration spliced into
  // a command.
  const std::string script =
      "cat <<'KESTERM_KVT_EOF' > a\n__KESTERM_KVT_OPENCODE_CONFIG__\nKESTERM_KVT_EOF\n"
      "  __KESTERM_KVT_OPENCODE_CONFIG__\r\n"
      "echo __KESTERM_KVT_OPENCODE_CONFIG__ | sh\n";
  auto r = substitute_kvt_config(script, true, std::string(R"({"provider":{"a":{}}})"));
  EXPECT_EQ(r.script,
            "cat <<'KESTERM_KVT_EOF' > a\n{\"provider\":{\"a\":{}}}\nKESTERM_KVT_EOF\n"
            "  {\"provider\":{\"a\":{}}}\r\n"
            "echo {} | sh\n");
  EXPECT_FALSE(r.notice);

  // Without authorization the outcome is ignored, so the "x" must not show up, and the token
  // inside the echo command has to go as well.
  auto off = substitute_kvt_config(script, false, std::string("x"));
  EXPECT_EQ(off.script.find("__KESTERM"), std::string::npos);
  EXPECT_EQ(off.notice, "Kestrune authorization is off for this session - skipping credential refresh");
  // The token is the entire script here, with no newline after it, and still counts as standing
  // alone. The failure text "why" stays out of the notice, which has a fixed wording.
  auto failed = substitute_kvt_config("__KESTERM_KVT_OPENCODE_CONFIG__", true, std::unexpected(std::string("why")));
  EXPECT_EQ(failed.script, "{}");
  EXPECT_EQ(failed.notice,
            "Kestrune credentials unavailable - opencode starts without them (sign in and reconnect to fix)");

  // The pi substitution fills its own two tokens and leaves the opencode one in place;
  // blank_other_kind with true then turns that leftover into {}.
  const std::string pi = "__KESTERM_KVT_PI_MODELS__\n__KESTERM_KVT_PI_SETTINGS__\n__KESTERM_KVT_OPENCODE_CONFIG__";
  auto files = substitute_kvt_pi_config(pi, true, std::pair{std::string("{\"m\":1}"), std::string("{\"s\":1}")});
  EXPECT_EQ(blank_other_kind(files.script, true), "{\"m\":1}\n{\"s\":1}\n{}");
  auto none = substitute_kvt_pi_config(pi, true, std::nullopt);
  EXPECT_EQ(none.script, "{}\n{}\n__KESTERM_KVT_OPENCODE_CONFIG__");
  EXPECT_EQ(none.notice, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)");
  // With false the roles swap: both pi tokens are blanked and the opencode token survives for its
  // own substitution.
  EXPECT_EQ(blank_other_kind(pi, false), "{}\n{}\n__KESTERM_KVT_OPENCODE_CONFIG__");
}

TEST(KvtSubstitution, ReadScriptsAndShortIds) {
  const auto [pm, ps] = pi_read_scripts(false);
  // Exit code 3 is kept for a file that does not exist, so a caller can tell "nothing there yet"
  // from a cat that failed on an existing file.
  EXPECT_EQ(pm, R"(f="$HOME/.pi/agent/models.json"; [ -e "$f" ] || exit 3; cat "$f" 2>/dev/null)");
  EXPECT_EQ(pm.size(), 76u);
  // The settings script is the models script with another file name: "settings" is two letters
  // longer than "models", hence 78 against 76 here and 251 against 249 for Windows.
  EXPECT_EQ(ps.size(), 78u);
  const auto [wm, ws] = pi_read_scripts(true);
  EXPECT_EQ(wm.size(), 249u);
  EXPECT_EQ(ws.size(), 251u);
  EXPECT_TRUE(wm.starts_with("$f = Join-Path $env:USERPROFILE '.pi\\agent\\models.json'\n"));
  EXPECT_EQ(short_id("abcdefghij"), "abcdefgh");
  EXPECT_EQ(short_id("abc"), "abc");
  // Each é takes two bytes in UTF-8, so the limit counts characters: nine letters (18 bytes)
  // shrink to eight (16 bytes), where a cut at eight bytes would leave four.
  EXPECT_EQ(short_id("ééééééééé"), "éééééééé");
}

// The whole resolution with the account stand-in, the kvt stand-in in the runtime and the
// consent rows in a real database.
class Bootstrap : public testing::AuthFixture {
 protected:
  // The base fixture goes first because state, clk and app_data are used below. The archive is
  // written before the service that is pointed at its directory is built, and boot shares that
  // service and the same auth object, so a token minted during resolve() is visible to the tests.
  void SetUp() override {
    AuthFixture::SetUp();
    testing::write_runtime_archive(res / "bundled-resources.tar.gz", "1");
    OpencodeDeps d;
    d.auth = state->auth;
    d.paths = state->paths;
    d.clock = clk;
    d.runtime.resource_dir = [p = res.path()]() -> Result<fs::path> { return p; };
    d.runtime.app_data_dir = [p = app_data.path()]() -> Result<fs::path> { return p; };
    svc = std::make_shared<OpencodeService>(std::move(d));
    boot = std::make_unique<KvtBootstrap>(state->auth, db, svc);
  }
  // Gives svc up to 20 s to finish refreshing before the base fixture is torn down, since svc
  // holds the auth and paths objects taken from it.
  void TearDown() override {
    svc->wait_refresh_idle(20s);
    AuthFixture::TearDown();
  }
  // The flag is spliced in as a JSON key, so "launch_pi" ends the row with "launch_pi":true. A
  // second call replaces the setting, which is how a test switches agents midway. A failed ASSERT
  // leaves only this helper, not the calling test.
  void consent(const std::string& flag) {
    ASSERT_TRUE(
        db->set_setting("tmux_sessions_v1", R"([{"id":"rec","host_id":"h1","kvt_auth":true,")" + flag + R"(":true}])"));
  }
  void sign_in_scoped() {
    sign_in();
    ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  }
  // The default record "rec" and host "h1" match the row that consent() writes; passing nullopt
  // stands for a session without a record. The session id is shortened to its first eight
  // characters in logs, hence the "sess-123" in the expected lines.
  ResolvedBootstrap resolve(const std::string& script, const std::optional<std::string>& record = "rec") {
    return boot->resolve_kvt_config_placeholder(script, PiConfigSource::local_home(), "sess-123456789", record,
                                                std::string("h1"));
  }

  testing::TempDir res{"kt-res"};
  testing::TempDir home{"kt-home"};
  // Must follow home, because members are initialised in declaration order and this one takes its
  // path. It keeps local pi reads inside the temporary directory instead of the home of whoever
  // runs the tests.
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  dbtest::DbDir dbdir;
  // Opened inside dbdir, so it is declared after it; destruction runs in reverse, and boot, svc
  // and db are gone before the directory object is.
  std::shared_ptr<DatabaseService> db = dbtest::open_db(dbdir / "data.db");
  std::shared_ptr<OpencodeService> svc;
  std::unique_ptr<KvtBootstrap> boot;
};

TEST_F(Bootstrap, AScriptWithoutTokensIsLeftAloneWithoutAnyWork) {
  const auto r = resolve("echo hi\n");
  EXPECT_EQ(r.script, "echo hi\n");
  EXPECT_FALSE(r.notice);
  // An empty log shows that the call returned before the consent check, which would have logged a
  // skipped delivery since no row is stored here.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(routes.kvt_minted(), 0u);
}

// The account is signed in, so the missing record alone explains the skipped delivery. Tokens of
// both kinds are blanked, and the mint counter proves that consent is settled before a credential
// is requested.
TEST_F(Bootstrap, WithoutConsentEveryTokenIsBlankedAndNoTokenIsMinted) {
  sign_in_scoped();
  const auto r = resolve("__KESTERM_KVT_OPENCODE_CONFIG__\n__KESTERM_KVT_PI_SETTINGS__\n", std::nullopt);
  EXPECT_EQ(r.script, "{}\n{}\n");
  EXPECT_EQ(r.notice, "Kestrune authorization is off for this session - skipping credential refresh");
  EXPECT_TRUE(
      logs.contains("INFO [KvtBootstrap] [sess-123] kvt config delivery skipped reason:consent_absent record:none"));
  EXPECT_EQ(routes.kvt_minted(), 0u);
}

TEST_F(Bootstrap, OpencodeConsentDeliversTheProviderBlockInEveryPlace) {
  sign_in_scoped();
  consent("launch_opencode");
  const auto r =
      resolve("A\n__KESTERM_KVT_OPENCODE_CONFIG__\nB\n__KESTERM_KVT_OPENCODE_CONFIG__\n__KESTERM_KVT_PI_MODELS__\n");
  const std::string token = *auth().get_kvt_token();
  // Only the provider block of the generated configuration is delivered. The keys appear in sorted
  // order because nlohmann::json stores objects sorted, so the comparison can be made on exact
  // text.
  const std::string payload = R"({"provider":{"kestrune-llm-proxy":{"options":{"apiKey":")" + token +
                              R"(","baseURL":")" + auth().api_base() +
                              R"(/api/llm_proxy/v1"}},"other":{"options":{"x":1}}}})";
  EXPECT_EQ(r.script, "A\n" + payload + "\nB\n" + payload + "\n{}\n");
  EXPECT_FALSE(r.notice);
  // The spliced token is reported back in secrets so that a caller can redact it, and the loop
  // below checks that the bootstrap's own log lines do not contain it either.
  EXPECT_EQ(r.secrets.back(), token);
  EXPECT_TRUE(logs.contains("INFO [KvtBootstrap] [sess-123] kvt config substituted record:rec agent:Opencode"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

TEST_F(Bootstrap, ARejectedTokenIsReMintedOnceAndTheRunRepeated) {
  sign_in_scoped();
  consent("launch_opencode");
  // Minted ahead of the call so that its value is known and can be named as the one to reject. The
  // run inside resolve() then starts with a key that fails, and only a new one can succeed.
  const std::string first = *auth().ensure_kvt_token();
  testing::ScopedEnv reject{"KVT_FAKE_REJECT", first};
  const auto r = resolve("__KESTERM_KVT_OPENCODE_CONFIG__");
  EXPECT_TRUE(logs.contains("INFO [KvtBootstrap] [sess-123] kvt key rejected, re-minting once"));
  const std::string second = *auth().get_kvt_token();
  EXPECT_NE(first, second);
  // No notice means the repeated run succeeded; the script must then carry the second token.
  ASSERT_FALSE(r.notice) << ::testing::PrintToString(logs.lines());
  EXPECT_NE(r.script.find(second), std::string::npos);
}

TEST_F(Bootstrap, NoTokenMeansTheOpencodeNotice) {
  // Consent is given but nobody signs in, so the failure comes from the token step. Kescode
  // consent ends in the opencode notice, as both agents share that placeholder.
  consent("launch_kescode");
  const auto r = resolve("__KESTERM_KVT_OPENCODE_CONFIG__");
  EXPECT_EQ(r.script, "{}");
  EXPECT_EQ(r.notice, "Kestrune credentials unavailable - opencode starts without them (sign in and reconnect to fix)");
  EXPECT_TRUE(
      logs.contains("WARN [KvtBootstrap] [sess-123] kvt token unavailable for bootstrap error:Not authenticated"));
}

// What the kvt command line writes is another program's file: nested past the reader's depth,
// it is no configuration, and the agent starts without one instead of the app following it down.
TEST_F(Bootstrap, AGeneratedConfigurationNestedPastTheReadersDepthIsNotDelivered) {
  sign_in_scoped();
  testing::ScopedEnv mode{"KVT_FAKE_MODE", "deep"};
  consent("launch_opencode");
  const auto opencode = resolve("__KESTERM_KVT_OPENCODE_CONFIG__\n");
  EXPECT_EQ(opencode.script, "{}\n");
  EXPECT_EQ(opencode.notice,
            "Kestrune credentials unavailable - opencode starts without them (sign in and reconnect to fix)");
  EXPECT_TRUE(logs.contains(
      "WARN [Opencode] session_id:sess-123 kvt init-opencode output unparsable: recursion limit exceeded"))
      << ::testing::PrintToString(logs.lines());
  consent("launch_pi");
  const auto pi = resolve("__KESTERM_KVT_PI_MODELS__\n__KESTERM_KVT_PI_SETTINGS__\n");
  EXPECT_EQ(pi.script, "{}\n{}\n");
  EXPECT_EQ(pi.notice, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)");
  // The pi road reads generated files from disk through a reader that returns nothing on a parse
  // failure, so this line names the file but not the recursion limit.
  EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:sess-123 kvt init-pi wrote no readable models.json"))
      << ::testing::PrintToString(logs.lines());
}

// Files the kvt command line writes past their bound are not read, and the log says why.
TEST_F(Bootstrap, AGeneratedConfigurationPastItsSizeIsNotDelivered) {
  sign_in_scoped();
  testing::ScopedEnv mode{"KVT_FAKE_MODE", "huge"};
  consent("launch_opencode");
  const auto opencode = resolve("__KESTERM_KVT_OPENCODE_CONFIG__\n");
  EXPECT_EQ(opencode.script, "{}\n");
  EXPECT_TRUE(logs.contains(
      "WARN [Opencode] session_id:sess-123 kvt init-opencode output is larger than 1048576 bytes — ignoring"))
      << ::testing::PrintToString(logs.lines());
  consent("launch_pi");
  const auto pi = resolve("__KESTERM_KVT_PI_MODELS__\n__KESTERM_KVT_PI_SETTINGS__\n");
  EXPECT_EQ(pi.script, "{}\n{}\n");
  EXPECT_EQ(pi.notice, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)");
  // The directory is temporary, so the match starts at the file name. A count of one also shows
  // that the oversized file is not tried a second time.
  EXPECT_EQ(logs.count("/models.json is larger than 1048576 bytes — not read"), 1u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:sess-123 kvt init-pi wrote no readable models.json"));
}

// Under their size bound, empty objects whose tree would take some 32 MiB: refused in words,
// never built, and the agent starts without the configuration.
TEST_F(Bootstrap, AGeneratedConfigurationOfEmptyObjectsIsNotBuilt) {
  sign_in_scoped();
  testing::ScopedEnv mode{"KVT_FAKE_MODE", "objects"};
  consent("launch_opencode");
  const auto opencode = resolve("__KESTERM_KVT_OPENCODE_CONFIG__\n");
  EXPECT_EQ(opencode.script, "{}\n");
  EXPECT_TRUE(
      logs.contains("WARN [Opencode] session_id:sess-123 kvt init-opencode output unparsable: the document "
                    "would take more than 16 MiB of memory to read"))
      << ::testing::PrintToString(logs.lines());
  consent("launch_pi");
  const auto pi = resolve("__KESTERM_KVT_PI_MODELS__\n__KESTERM_KVT_PI_SETTINGS__\n");
  EXPECT_EQ(pi.script, "{}\n{}\n");
  EXPECT_TRUE(logs.contains("WARN [Opencode] session_id:sess-123 kvt init-pi wrote no readable models.json"));
}

TEST_F(Bootstrap, PiConsentMergesTheBundleIntoTheLocalFiles) {
  sign_in_scoped();
  consent("launch_pi");
  // Only models.json exists on the target. Its "mine" provider and its "own" key must survive
  // beside the added "kestrune" provider, while the absent settings.json counts as empty and
  // yields just the generated key.
  testing::write_file(home / ".pi/agent/models.json", R"({"providers":{"mine":{"k":1}},"own":2})");
  const auto r = resolve("__KESTERM_KVT_PI_MODELS__\n__KESTERM_KVT_PI_SETTINGS__\n__KESTERM_KVT_OPENCODE_CONFIG__\n");
  const std::string token = *auth().get_kvt_token();
  EXPECT_EQ(r.script, R"({"own":2,"providers":{"kestrune":{"apiKey":")" + token +
                          R"("},"mine":{"k":1}}})"
                          "\n"
                          R"({"defaultProvider":"kestrune"})"
                          "\n{}\n");
  EXPECT_FALSE(r.notice);
  EXPECT_TRUE(logs.contains("INFO [KvtBootstrap] [sess-123] kvt pi config substituted record:rec"));

  testing::write_file(home / ".pi/agent/settings.json", "[");
  // The script asks for the models file alone, yet the broken settings.json still blocks delivery:
  // both files are read first, and an error in either one drops the whole pi configuration.
  const auto bad = resolve("__KESTERM_KVT_PI_MODELS__\n");
  EXPECT_EQ(bad.script, "{}\n");
  EXPECT_EQ(bad.notice, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)");
  EXPECT_EQ(logs.count("WARN [KvtBootstrap] [sess-123] kvt pi config read failed record:rec error:existing pi config "
                       "unparsable: "),
            1u);

  // A file nested past the reader's depth is refused the same way, not followed down.
  testing::write_file(home / ".pi/agent/settings.json", std::string(100000, '[') + std::string(100000, ']'));
  const auto deep = resolve("__KESTERM_KVT_PI_SETTINGS__\n");
  EXPECT_EQ(deep.script, "{}\n");
  EXPECT_EQ(deep.notice, "Kestrune credentials unavailable - pi starts without them (sign in and reconnect to fix)");
  EXPECT_TRUE(
      logs.contains("WARN [KvtBootstrap] [sess-123] kvt pi config read failed record:rec error:existing pi "
                    "config unparsable: recursion limit exceeded"));

  // Under the bound, empty objects whose tree would take some 16 MiB: refused in words, unbuilt.
  std::string objects = R"({"pad":[{})";
  while (objects.size() < 524288 - 8) objects += ",{}";
  // The text starts at 10 bytes and grows by 3 until it reaches 524281; the closing two bytes make
  // 524283. That is inside the 524288 limit, so the refusal must come from the memory budget and
  // not from the file size.
  testing::write_file(home / ".pi/agent/settings.json", objects + "]}");
  const auto flood = resolve("__KESTERM_KVT_PI_SETTINGS__\n");
  EXPECT_EQ(flood.script, "{}\n");
  EXPECT_TRUE(
      logs.contains("WARN [KvtBootstrap] [sess-123] kvt pi config read failed record:rec error:existing pi "
                    "config unparsable: the document would take more than 8 MiB of memory to read"));

  // A local file of the bound is read; one byte more counts as unreadable, in words.
  std::string at_bound = R"({"providers":{},"pad":")";
  // The 2 reserves room for the closing quote and brace: 23 bytes of opening, 524263 of padding
  // and 2 of closing make exactly 524288.
  at_bound += std::string(524288 - at_bound.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_bound.size(), 524288u);
  // The previous step left a settings.json that is refused, which would fail this read too, so it
  // is replaced first.
  testing::write_file(home / ".pi/agent/settings.json", "{}");
  testing::write_file(home / ".pi/agent/models.json", at_bound);
  EXPECT_FALSE(resolve("__KESTERM_KVT_PI_MODELS__\n").notice);
  // A trailing space is still valid JSON, so the extra byte can be refused for size alone.
  testing::write_file(home / ".pi/agent/models.json", at_bound + " ");
  const auto big = resolve("__KESTERM_KVT_PI_MODELS__\n");
  EXPECT_EQ(big.script, "{}\n");
  EXPECT_TRUE(
      logs.contains("WARN [KvtBootstrap] [sess-123] kvt pi config read failed record:rec error:read "
                    ".pi/agent/models.json failed: the file is larger than 524288 bytes"));
}

}  // namespace
}  // namespace kt
