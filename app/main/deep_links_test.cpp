/*
 * Checks what deep links and second launches leave in the log and what they pass to the login. The
 * first tests cover redaction, the byte cuts and the argument list notation, using a log capture
 * where whole messages matter. The router tests use Recorder, whose callbacks store each
 * handed-over link and count events. The last test sends router messages through a real log writer
 * and reads the file back, to show that line breaks inside a link cannot start a new log line.
 */
#include "app/main/deep_links.hpp"

#include <gtest/gtest.h>

#include "app/services/account/auth_login.hpp"
#include "logger_qm.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

TEST(DeepLinks, RedactsCredentialParameters) {
  struct Case {
    std::string_view in, out;
  };
  // Redaction covers the query only: a code after '#' stays, even when a '?' follows the '#'. A
  // second '?' is part of the value, so "c?x=1" is replaced whole, and an empty value is replaced
  // too. The name must match in full, which leaves xcode alone.
  for (auto c : {
           Case{"kestruneterminal://auth/callback?code=abc&state=s1",
                "kestruneterminal://auth/callback?code=REDACTED&state=s1"},
           Case{"kestruneterminal://cb?session_id=S&token=T#frag",
                "kestruneterminal://cb?session_id=REDACTED&token=REDACTED#frag"},
           Case{"kestruneterminal://cb?token=T#x&code=c", "kestruneterminal://cb?token=REDACTED#x&code=c"},
           Case{"kestruneterminal://cb?xcode=1&code=", "kestruneterminal://cb?xcode=1&code=REDACTED"},
           Case{"kestruneterminal://cb", "kestruneterminal://cb"},
           Case{"kestruneterminal://cb#a?code=c", "kestruneterminal://cb#a?code=c"},
           Case{"kestruneterminal://cb?code=c?x=1#f", "kestruneterminal://cb?code=REDACTED#f"},
           Case{"--flag", "--flag"},
       })
    EXPECT_EQ(redact_deep_link(c.in), c.out) << c.in;
}

TEST(DeepLinks, LogCutNeverSplitsACharacter) {
  // 78 ASCII bytes, then a 3-byte character across bytes 79..81: the cut keeps 78 bytes.
  std::string url = "kestruneterminal://x/" + std::string(57, 'a') + "\xE2\x82\xAC" + "tail";
  ASSERT_EQ(url.size(), 78u + 3 + 4);
  auto logged = deep_link_for_log(url);
  EXPECT_EQ(logged.size(), 78u);
  EXPECT_EQ(logged, url.substr(0, 78));
  // Exactly 80 bytes stays whole; redaction comes before the cut.
  std::string exact = std::string(80, 'b');
  EXPECT_EQ(deep_link_for_log(exact), exact);
  std::string secret = "kestruneterminal://cb?token=" + std::string(100, 's');
  // The redacted link is 36 bytes, well under the limit. Cutting first would have left part of the
  // secret in the text.
  EXPECT_EQ(deep_link_for_log(secret), "kestruneterminal://cb?token=REDACTED");
}

TEST(DeepLinks, RefusedNavigationIsLoggedRedactedAndCut) {
  testing::LogCapture logs;
  log_refused_navigation("https://login.example/cb?code=SECRET1&state=s&token=SECRET2");
  // Redaction first: a long secret must not push the rest past the cut, nor survive it.
  log_refused_navigation("https://x.example/?session_id=" + std::string(200, 'S'));
  log_refused_navigation("https://x.example/" + std::string(130, 'p'));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "WARN [Shell] navigation refused uri:https://login.example/cb?code=REDACTED&state=s&token=REDACTED",
                "WARN [Shell] navigation refused uri:https://x.example/?session_id=REDACTED",
                "WARN [Shell] navigation refused uri:https://x.example/" + std::string(102, 'p'),
            }));
}

TEST(DeepLinks, EveryLoggedLinkHidesACredentialTheLoginWouldRead) {
  // Names the login reads as a credential once tabs and line breaks are dropped and the name
  // is decoded; each place that logs a link hides the value.
  const std::string variants[] = {"c%6Fde=SECRET",  "session%5Fid=SECRET", "co\tde=SECRET", "sess\nion_id=SECRET",
                                  "to%6Ben=SECRET", "%63%6f%64%65=SECRET", "code\r=SECRET"};
  for (const auto& v : variants) {
    const std::string link = "kestruneterminal://auth/callback?state=s&" + v + "&provider=google";
    auto read = CallbackParams::parse(link);
    ASSERT_TRUE(read);
    // Confirms that the login's own parser reads the value as a credential; without this, a
    // variant the login ignores would prove nothing about the log.
    EXPECT_TRUE(read->code == "SECRET" || read->session_id == "SECRET" || read->token == "SECRET") << v;
    testing::LogCapture logs;
    log_refused_navigation(link);
    // One message carries all three logged forms of the link, so the search below for the secret
    // covers them together.
    LOG_INFO("{} {} {}", deep_link_for_log(link), argv_for_log({"app", link}), redact_link(link));
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_NE(line.find("=REDACTED"), std::string::npos) << line;
    }
    // One line from the refused navigation and one from the message above; a missing line would
    // let the loop pass without checking it.
    EXPECT_EQ(logs.lines().size(), 2u);
  }
  // A name that only looks alike stays readable.
  EXPECT_EQ(redact_deep_link("x://cb?xcode=1&code%20=2&+code=3"), "x://cb?xcode=1&code%20=2&+code=3");
}

TEST(DeepLinks, ArgvListNotation) {
  // The program path at index 0 is listed as well. Quotes, backslashes and line breaks are
  // escaped, so each argument stays within its own quotes.
  EXPECT_EQ(argv_for_log({"/usr/bin/kestrune-app", "a\"b\\c\n", "kestruneterminal://cb?code=1"}),
            "[\"/usr/bin/kestrune-app\", \"a\\\"b\\\\c\\n\", \"kestruneterminal://cb?code=REDACTED\"]");
  EXPECT_EQ(argv_for_log({}), "[]");
}

// Collects what a router passes on. The callbacks capture this, so the recorder must outlive any
// router it makes; routers made by separate calls add to the same lists.
struct Recorder {
  std::vector<std::string> handed;
  int events = 0;
  DeepLinkRouter router() {
    return DeepLinkRouter{.scheme = "kestruneterminal",
                          .handle_deep_link = [this](const std::string& u) { handed.push_back(u); },
                          .emit_deep_link_event = [this] { ++events; }};
  }
};

TEST(DeepLinks, EventUrlsAreHandedOverInOrderWithOneEventEach) {
  Recorder r;
  r.router().on_urls({"kestruneterminal://a?code=1", "kestruneterminal://b?token=2"});
  // The login gets the links with code and token intact, since redaction applies to the logged
  // text only.
  EXPECT_EQ(r.handed, (std::vector<std::string>{"kestruneterminal://a?code=1", "kestruneterminal://b?token=2"}));
  EXPECT_EQ(r.events, 2);
}

TEST(DeepLinks, SecondLaunchForwardsOnlyOurScheme) {
  Recorder r;
  // Each argument tests one rule: index 0 is skipped, the option contains "://" but starts with
  // "--", the https and file URLs have other schemes, and the mixed-case link counts as ours
  // because schemes compare without regard to case.
  r.router().on_second_instance({"/usr/bin/kestrune-app", "--opt=kestruneterminal://x",
                                 "https://evil.example/cb?code=1", "file:///etc/passwd",
                                 "KestruneTerminal://auth/cb?code=c"});
  // Through the deep-link facility (normalised scheme, with the event) and through the direct
  // forward (as typed); nothing else.
  EXPECT_EQ(r.handed,
            (std::vector<std::string>{"kestruneterminal://auth/cb?code=c", "KestruneTerminal://auth/cb?code=c"}));
  // The link is handed over twice, but only the pass through on_urls raises the event.
  EXPECT_EQ(r.events, 1);

  Recorder none;
  none.router().on_second_instance({"/usr/bin/kestrune-app"});
  EXPECT_TRUE(none.handed.empty());
  EXPECT_EQ(none.events, 0);
}

TEST(DeepLinks, ALinkCarryingRawLineBreaksStaysOneLineOfTheLogFile) {
  // The program's log writer, fed every message the facade is given.
  testing::TempDir dir;
  auto writer = logger_qm::Logger::create({.level = logger_qm::Level::Info, .directory = dir.path()});
  // Counts the messages at the levels the writer is set to keep, for comparison with the number of
  // lines in the file.
  std::size_t logged = 0;
  logger_qm::set_tap([&](logger_qm::Level level, std::string_view message) {
    if (level <= logger_qm::Level::Info) ++logged;
    writer->log(level, message);
  });
  // Has the shape of a complete log line, so a raw line break in front of it would yield a
  // believable false entry.
  const std::string forged = "[2026-01-01 00:00:00.000] [INFO] terminal - [Auth] Logout complete";
  Recorder r;
  r.router().on_urls({"kestruneterminal://cb?a=1\r\n" + forged, "kestruneterminal://cb?b=\n" + forged + "\x1b[2J"});
  // Adds four messages to the two above: the deep link, the argument list, the forwarded link and
  // the ignored https URL.
  r.router().on_second_instance(
      {"/usr/bin/kestrune-app", "kestruneterminal://cb?c=\r" + forged, "https://x.example/\r\n" + forged});
  // Removed before the test ends, because the tap refers to the local writer and counter.
  logger_qm::set_tap({});
  // Shut the writer down before the file is read back below.
  writer->shutdown();

  const std::string text = testing::read_file(dir.path() / "app.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  // One line for each message: a raw line break that reached the file would raise the count.
  ASSERT_EQ(lines.size(), logged);
  for (const auto& line : lines) {
    // The messages logged here begin with [Main], so a line without that tag after the header did
    // not come from the router.
    EXPECT_TRUE(line.find(" [INFO] terminal - [Main] ") != std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("[2026-01-01 00:00:00.000]")) << line;
  }
  EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos);
  // The control characters are still visible as the escaped texts \r and \n, followed by the
  // forged header as plain text on the same line. This part of the link fits within the 80 bytes
  // kept.
  EXPECT_NE(text.find("[Main] Deep link: kestruneterminal://cb?a=1\\r\\n[2026-01-01 00:00:00.000] [INFO] terminal"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kt
