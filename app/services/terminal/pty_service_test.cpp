/*
 * Runs small shell scripts under a real PtyService and judges the service by the pty_data and
 * pty_exit events that reach a recording sink. The fixture builds a fresh service, stream, flow
 * and HOME for each test, and sessions share the one sink, so the helpers tell them apart by
 * sessionId. Events arrive from reader threads, which is why the tests poll with a time limit
 * instead of reading the sink once. Unless a test supplies its own clock, the service gets a
 * manual one, and the startup and bootstrap timeout tests move it forward by hand.
 */
#include "app/services/terminal/pty_service.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/services/terminal/output_budget.hpp"
#include "app/services/terminal/pty_service_bootstrap.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "testing/support/log_hold.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::Recorded;

// Counts matches that do not overlap, since the search resumes behind the last hit: "aa" occurs
// once in "aaa". The needle must not be empty, because the search position would then never move
// on.
std::size_t count_of(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Is the process gone (or a zombie nobody reaps in this container)?
bool process_gone(pid_t pid) {
  auto s = testing::read_proc_stat(pid);
  // A zombie has already ended and only keeps its process table entry until its parent waits for
  // it, so it counts as killed.
  return !s || s->state == 'Z';
}

// Polls the predicate about every 5 ms and returns as soon as it holds, so a passing test does not
// spend the whole limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a zero limit still evaluates the predicate once.
  return pred();
}

// Member order matters here. home_env reads home and sink binds to *sink_ptr, so both must follow
// what they use, and pty comes last so that it is destroyed first, while the objects handed to it
// still exist.
struct PtyFixture : ::testing::Test {
  testing::TempDir dir{"kt-pty"};
  testing::TempDir home{"kt-pty-home"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  std::shared_ptr<testing::RecordingSink> sink_ptr = std::make_shared<testing::RecordingSink>();
  testing::RecordingSink& sink = *sink_ptr;
  std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
  std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<PtyService> pty;

  void SetUp() override { make_service({}); }
  // Killing comes first because many scripts sleep for 30 s and their readers would otherwise
  // still be waiting. The wait then gives the readers time to finish before the fixture's members
  // go away.
  void TearDown() override {
    if (pty) {
      pty->kill_all();
      pty->wait_readers_done(5000ms);
    }
  }

  // Replaces the current service; the old one is destroyed only after the new one has been
  // constructed. A clock set by the test wins, otherwise the service shares the fixture's manual
  // clock and the test can advance it.
  void make_service(PtyServiceOptions o) {
    if (!o.clock) o.clock = clock;
    pty = std::make_unique<PtyService>(std::move(o));
  }

  TerminalIo io() { return TerminalIo{.out = TerminalSender{.stream = stream, .sink = sink_ptr}, .flow = flow}; }

  // An executable script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    // The file name is part of the test input, since the service judges a shell by its name. Using
    // a name twice in one test overwrites the earlier script.
    auto p = dir / name;
    testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  Status spawn(PtySpawnRequest r) { return pty->spawn(io(), std::move(r)); }

  std::vector<nlohmann::json> messages(const std::string& kind, const std::string& sid) const {
    std::vector<nlohmann::json> out;
    // The default "" makes a payload without a sessionId count as foreign instead of throwing.
    for (const auto& p : sink.events(kind))
      if (p.value("sessionId", "") == sid) out.push_back(p);
    return out;
  }
  // Joins the data in order of arrival, so a text that was split over two messages is still found
  // whole.
  std::string output(const std::string& sid) const {
    std::string s;
    for (const auto& m : messages("pty_data", sid)) s += m["data"].get<std::string>();
    return s;
  }
  // Searches everything recorded so far, so an exit that came before the call counts too. For an
  // id that is spawned twice, the first shell's exit would already satisfy it.
  bool wait_exit(const std::string& sid, std::chrono::milliseconds limit = 10000ms) {
    return sink.wait_for(
        [&](const std::vector<Recorded>& all) {
          for (const auto& r : all)
            if (r.event == "pty_exit" && r.payload.value("sessionId", "") == sid) return true;
          return false;
        },
        limit);
  }
  bool wait_output(const std::string& sid, std::string_view needle, std::size_t times = 1,
                   std::chrono::milliseconds limit = 5000ms) {
    return eventually([&] { return count_of(output(sid), needle) >= times; }, limit);
  }
};

// Both scripts print the same report and differ only in name. "my-bash" counts as a known shell,
// so its requested arguments give way to --login, while "agent" receives "--resume x" unchanged.
// LANG is set to C to show that a locale without UTF-8 is replaced.
TEST_F(PtyFixture, KnownShellGetsLoginAndNoArgsOthersGetArgsAndEnvironmentRules) {
  testing::ScopedEnv lang("LANG", "C");
  const std::string report =
      R"(printf 'ARGV0=%s ARGS=[%s]\n' "$0" "$*"; printf 'TERM=%s COLORTERM=%s TP=%s TPV=%s\n' "$TERM" "$COLORTERM" "$TERM_PROGRAM" "$TERM_PROGRAM_VERSION"; printf 'LANG=%s LC_CTYPE=%s X=%s\n' "$LANG" "$LC_CTYPE" "$KT_X")";
  std::string bash_like = script("my-bash", report);
  std::string agent = script("agent", report);

  ASSERT_TRUE(spawn({.session_id = "s1", .shell = bash_like, .args = std::vector<std::string>{"--resume", "x"}}));
  ASSERT_TRUE(spawn({.session_id = "s2",
                     .shell = agent,
                     .extra_env = std::map<std::string, std::string>{{"TERM", "dumb"}, {"KT_X", "1"}},
                     .args = std::vector<std::string>{"--resume", "x"}}));
  ASSERT_TRUE(wait_exit("s1"));
  ASSERT_TRUE(wait_exit("s2"));

  std::string s1 = output("s1"), s2 = output("s2");
  EXPECT_NE(s1.find("ARGS=[--login]"), std::string::npos) << s1;
  EXPECT_NE(s1.find("TERM=xterm-256color COLORTERM=truecolor TP=KesTerminal TPV=0.4.1412"), std::string::npos) << s1;
  // The line end directly after "X=" proves that KT_X is empty for this session. It reads \r\n
  // because the terminal turns the script's \n into that pair.
  EXPECT_NE(s1.find("LANG=en_US.UTF-8 LC_CTYPE=en_US.UTF-8 X=\r\n"), std::string::npos) << s1;
  EXPECT_NE(s2.find("ARGS=[--resume x]"), std::string::npos) << s2;
  EXPECT_NE(s2.find("TERM=dumb "), std::string::npos) << s2;  // extraEnv wins
  EXPECT_NE(s2.find("X=1"), std::string::npos) << s2;
  // Comparing the whole list checks three things at once: there is one exit, its code is 0, and
  // the payload has no further fields.
  EXPECT_EQ(messages("pty_exit", "s1"),
            (std::vector<nlohmann::json>{{{"event", "pty_exit"}, {"sessionId", "s1"}, {"code", 0}}}));
}

// The table pins the edges of the name check: case matters ("/bin/Bash" is unknown), a leading
// dash is accepted, and no shell at all counts as known while an empty string does not. A locale
// that already names UTF-8 is kept in its own spelling; "C" and null become en_US.UTF-8.
TEST(PtyRules, KnownShellNamesAndLocale) {
  struct Case {
    std::optional<std::string> shell;
    bool known;
  } cases[] = {
      {std::nullopt, true}, {"/usr/bin/fish", true}, {"/bin/-zsh", true}, {"/x/my-bash", true},  {"-bash", true},
      {"/bin/Bash", false}, {"/opt/kescode", false}, {"zsh", true},       {"C:/pwsh.exe", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_known_shell(c.shell), c.known) << c.shell.value_or("<none>");
  EXPECT_EQ(pty_locale("de_DE.utf8"), "de_DE.utf8");
  EXPECT_EQ(pty_locale("C"), "en_US.UTF-8");
  EXPECT_EQ(pty_locale(nullptr), "en_US.UTF-8");
}

TEST_F(PtyFixture, MissingShellFallsBackToLoginShellButMissingProgramFails) {
  ASSERT_TRUE(spawn({.session_id = "f", .shell = "/nonexistent/zsh"}));
  // The terminal may echo the typed line, which holds the text $((1+1)). "FALL2BACK" can therefore
  // only come from a shell that evaluated it, not from the echo.
  ASSERT_TRUE(pty->write("f", "echo FALL$((1+1))BACK; exit\r"));
  EXPECT_TRUE(wait_output("f", "FALL2BACK")) << output("f");
  EXPECT_TRUE(wait_exit("f"));

  // "agent" is no known shell name, so there is no fallback and the caller gets the error.
  auto r = spawn({.session_id = "g", .shell = "/nonexistent/agent"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Failed to spawn shell: Unable to spawn /nonexistent/agent because it doesn't exist on the filesystem and "
            "was not found in PATH");
  // Session f still counts although its shell has exited, because an entry stays until it is
  // killed; the failed g added none.
  EXPECT_EQ(pty->live_session_count(), 1u);
}

TEST_F(PtyFixture, ShBecomesAWorkingLoginShell) {
  ASSERT_TRUE(spawn({.session_id = "sh", .shell = "/bin/sh"}));
  // Same trick as in the fallback test: the echo shows $((2+3)), and only a running shell prints
  // SH5OK.
  ASSERT_TRUE(pty->write("sh", "echo SH$((2+3))OK; exit\r"));
  EXPECT_TRUE(wait_output("sh", "SH5OK"));
}

TEST_F(PtyFixture, MegabyteArrivesExactInBoundedMessagesDirectAndPumped) {
  std::string content;
  // A line takes 37 bytes in UTF-8 and the loop stops 64 bytes or less before 1 MiB. Between 28
  // and 64 bytes then remain, so the filler length below cannot go negative and the file is
  // exactly 1048576 bytes. The accented letters give batch cuts a chance to fall inside a
  // character.
  for (int i = 0; content.size() + 64 < (1u << 20); ++i) content += fmt::format("line {:06} é ünïcode ✓ padding\n", i);
  content += std::string((1u << 20) - content.size() - 1, 'x') + "\n";
  testing::write_file(dir / "mega.txt", content);
  // The terminal sends \r\n for each \n the program writes, so the expected text has one extra
  // byte per line.
  std::string expected;
  for (char c : content) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  std::string prog = script("cat-mega", "stty -echo; exec cat " + (dir / "mega.txt").string());

  // Runs the same transfer with and without the forced pump. The sink is kept across both rounds,
  // so each needs its own session id.
  for (bool pumped : {false, true}) {
    make_service({.force_pump = pumped});
    std::string sid = pumped ? "pumped" : "direct";
    ASSERT_TRUE(spawn({.session_id = sid, .shell = prog}));
    ASSERT_TRUE(wait_exit(sid, 20000ms));
    auto msgs = messages("pty_data", sid);
    for (const auto& m : msgs) EXPECT_LE(m["data"].get<std::string>().size(), kPtyBatchLimit);
    // With no message above the limit, a complete transfer needs at least this many of them.
    EXPECT_GE(msgs.size(), expected.size() / kPtyBatchLimit) << sid;
    std::string got = output(sid);
    ASSERT_EQ(got.size(), expected.size()) << sid;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two megabyte strings; the size
    // check before it gives the readable numbers.
    EXPECT_TRUE(got == expected) << sid;
  }
}

// Each program's messages in order, its exit always last with code 0 (the terminal's EIO is
// the end of output, whatever the program's exit status).
TEST_F(PtyFixture, BatchesEndAtPausesKeepCharactersWholeAndEndWithTheExit) {
  // A pause of 0.3 s ends a batch. In "split", \303 is the first byte of é (C3 A9), so it is held
  // back and comes out with \251 in the second message. In "cut" the output ends inside a
  // character, and the two leftover bytes become one U+FFFD. In "bad", \377 can never begin a
  // character, so it is replaced at once without waiting for more.
  struct Case {
    const char* sid;
    const char* body;
    std::vector<std::string> data;
  } cases[] = {
      {"pause", "printf one; sleep 0.3; printf two", {"one", "two"}},
      {"split", "printf 'ab\\303'; sleep 0.3; printf '\\251z'", {"ab", "\xC3\xA9z"}},
      {"cut", "printf 'ab\\342\\202'; exit 3", {"ab", "\xEF\xBF\xBD"}},
      {"bad",
       "printf 'a\\377b'; sleep 0.3; printf c; exit 1",
       {"a\xEF\xBF\xBD"
        "b",
        "c"}},
  };
  // All cases run at the same time, so their events may interleave in the sink and have to be
  // filtered by id below.
  for (const auto& c : cases)
    ASSERT_TRUE(spawn({.session_id = c.sid, .shell = script(c.sid, std::string("stty raw -echo; ") + c.body)}));
  for (const auto& c : cases) {
    ASSERT_TRUE(wait_exit(c.sid)) << c.sid;
    std::vector<std::string> data;
    std::vector<std::string> kinds;
    // Walks all events instead of using messages(), because the order between data and exit events
    // is what is being checked.
    for (const auto& r : sink.all()) {
      if (r.payload.is_object() && r.payload.value("sessionId", "") == c.sid) {
        kinds.push_back(r.event);
        if (r.event == "pty_data") data.push_back(r.payload["data"].get<std::string>());
      }
    }
    EXPECT_EQ(data, c.data) << c.sid;
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "pty_exit") << c.sid;
    EXPECT_EQ(messages("pty_exit", c.sid),
              (std::vector<nlohmann::json>{{{"event", "pty_exit"}, {"sessionId", c.sid}, {"code", 0}}}));
  }
}

TEST_F(PtyFixture, LoneKeystrokeEchoComesInAMessageOfItsOwn) {
  // READY is printed after stty has switched the terminal's own echo off. Waiting for it means
  // that a key comes back once, from cat, and not a second time from the terminal.
  ASSERT_TRUE(spawn({.session_id = "e", .shell = script("rawcat", "stty raw -echo; printf READY; exec cat")}));
  ASSERT_TRUE(wait_output("e", "READY"));
  // One plain byte, one character of two bytes and a lone escape, which must not be held back as
  // the start of a longer sequence.
  for (const char* key : {"x", "\xC3\xA9", "\x1b"}) {
    std::size_t before = messages("pty_data", "e").size();
    ASSERT_TRUE(pty->write("e", key));
    ASSERT_TRUE(eventually([&] { return messages("pty_data", "e").size() > before; }));
    EXPECT_EQ(messages("pty_data", "e").back()["data"], key);
  }
}

TEST_F(PtyFixture, PausedGateStopsOutputUntilResumedOrSafetyLimit) {
  make_service({.pause_limit = 3000ms});
  // The flood is large enough to be still running when the pause comes, and the sleep keeps the
  // session open after it.
  std::string prog = script("flood", "stty -echo; yes | head -c 4000000; sleep 30");
  ASSERT_TRUE(spawn({.session_id = "y", .shell = prog}));
  ASSERT_TRUE(wait_output("y", "y\r\n"));
  // Once paused, a batch already being read may still land; after that nothing may.
  auto settle = [&] {
    // Takes the size as settled once two readings 150 ms apart agree, and gives up after 40
    // rounds, about 6 s.
    std::size_t last = output("y").size();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(150ms);
      std::size_t now = output("y").size();
      if (now == last) return now;
      last = now;
    }
    return last;
  };
  flow->set_paused("y", true);
  std::size_t before = settle();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output("y").size(), before);
  flow->set_paused("y", false);
  EXPECT_TRUE(eventually([&] { return output("y").size() > before; }));

  // Paused and never resumed: the reader resumes by itself after the limit.
  flow->set_paused("y", true);
  // Settling plus the 200 ms check must fit within the 3 s pause limit, or the reader resumes by
  // itself while the test still expects silence.
  before = settle();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(output("y").size(), before);
  // The test never advances the manual clock, so the limit has to pass in real time; 6 s leaves
  // room for it.
  EXPECT_TRUE(eventually([&] { return output("y").size() > before; }, 6000ms));
  EXPECT_FALSE(flow->find("y")->paused());
}

TEST_F(PtyFixture, StartupCommandIsSentOnceAfterFirstOutputOrByTheTimer) {
  std::string prompt = script("prompt", R"(printf 'ready> '; while IFS= read -r l; do printf 'got:%s\n' "$l"; done)");
  std::string silent = script("silent", R"(while IFS= read -r l; do printf 'got:%s\n' "$l"; done)");

  ASSERT_TRUE(spawn({.session_id = "p", .shell = prompt, .startup_command = "ls -la\n"}));
  ASSERT_TRUE(wait_output("p", "got:ls -la"));
  // The command has two lines and no final line end. The script's read returns only on a complete
  // line, so seeing got:b shows that the service also submitted the last one.
  ASSERT_TRUE(spawn({.session_id = "q", .shell = silent, .startup_command = "a\r\nb"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(output("q"), "");  // nothing printed, nothing sent before the timer
  // The clock may jump only after both sessions have a wait registered on it, so that the advance
  // cannot come before the waits it is meant to end.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() >= 2; }));
  clock->advance(1500ms);
  EXPECT_TRUE(wait_output("q", "got:b"));
  EXPECT_TRUE(wait_output("q", "got:a"));
  std::this_thread::sleep_for(100ms);
  // The jump reached session p as well, whose command had already gone out on its prompt. A count
  // of 1 shows that it was not sent again.
  EXPECT_EQ(count_of(output("p"), "got:ls -la"), 1u);
  EXPECT_EQ(count_of(output("q"), "got:a\r\n"), 1u);
  EXPECT_EQ(count_of(output("q"), "got:b\r\n"), 1u);
}

TEST_F(PtyFixture, SealedBodiesAreRefusedBeforeAnythingStarts) {
  // Blanks or a line break in front of the vault: mark do not hide it, neither in the startup
  // command nor in the bootstrap script.
  auto r = spawn({.session_id = "v", .shell = "/bin/sh", .startup_command = "   vault:abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "COMMAND_BODY_UNAVAILABLE");
  r = spawn({.session_id = "v", .shell = "/bin/sh", .bootstrap_script = "\nvault:x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(pty->live_session_count(), 0u);

  ASSERT_TRUE(spawn({.session_id = "w", .shell = script("cat", "stty -echo; exec cat")}));
  auto w = pty->write("w", "  vault:x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "COMMAND_BODY_UNAVAILABLE");
  EXPECT_TRUE(pty->write("w", "vault:\xff\n"));  // not UTF-8 as a whole: just bytes
  EXPECT_TRUE(wait_output("w", "vault:"));
}

TEST_F(PtyFixture, KillPathsAndUnknownIds) {
  auto w = pty->write("nope", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "No PTY session found session_id:nope");
  EXPECT_EQ(pty->resize("nope", 1, 1).error().message, "No PTY session found session_id:nope");
  EXPECT_EQ(pty->kill("nope").error().message, "No PTY session found session_id:nope");
  EXPECT_FALSE(pty->get_child_pid("nope"));

  // The working directory does not exist, so the shell starts in HOME, which the fixture points at
  // its own temporary directory.
  ASSERT_TRUE(spawn({.session_id = "k", .shell = script("sleeper", "exec sleep 30"), .cwd = "/nonexistent-dir"}));
  auto pid = pty->get_child_pid("k");
  ASSERT_TRUE(pid);
  EXPECT_EQ(resolve_cwd(*pid), std::getenv("HOME"));
  EXPECT_TRUE(pty->resize("k", 100, 40));
  EXPECT_EQ(pty->live_session_count(), 1u);
  ASSERT_TRUE(pty->kill("k"));
  // kill() drops the entry before it returns, so a second call no longer knows the id, even if the
  // exit event is still on its way.
  EXPECT_EQ(pty->kill("k").error().message, "No PTY session found session_id:k");
  EXPECT_TRUE(wait_exit("k"));
  EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(*pid)); }));

  // A shell that exited by itself stays until killed.
  ASSERT_TRUE(spawn({.session_id = "e", .shell = script("quick", "exit 7"), .cwd = dir.path().string()}));
  ASSERT_TRUE(wait_exit("e"));
  // The script ended with 7, but the event carries 0, since the reader reports the end of output
  // and not the program's status.
  EXPECT_EQ(messages("pty_exit", "e")[0]["code"], 0);
  EXPECT_EQ(pty->live_session_count(), 1u);
  EXPECT_TRUE(pty->kill("e"));
  EXPECT_EQ(pty->live_session_count(), 0u);
}

TEST_F(PtyFixture, RespawnUnderLiveIdEndsOldShellAndSilencesItsReader) {
  ASSERT_TRUE(spawn({.session_id = "t", .shell = script("old", "echo OLD; exec sleep 30")}));
  ASSERT_TRUE(wait_output("t", "OLD"));
  auto old_pid = pty->get_child_pid("t");
  ASSERT_TRUE(spawn({.session_id = "t", .shell = script("new", "echo NEW; exec sleep 30")}));
  ASSERT_TRUE(wait_output("t", "NEW"));
  EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(*old_pid)); }));
  std::this_thread::sleep_for(200ms);  // the old reader has seen its EOF by now
  // An exit event carries only the session id, so one from the old reader would make the new shell
  // look ended.
  EXPECT_TRUE(messages("pty_exit", "t").empty());
  EXPECT_EQ(pty->live_session_count(), 1u);
  // The flow entry belongs to the id and must survive the end of the old reader, or the new shell
  // could no longer be paused.
  ASSERT_TRUE(flow->find("t"));
  pty->kill_all();
  EXPECT_TRUE(wait_exit("t"));
  EXPECT_EQ(messages("pty_exit", "t").size(), 1u);
  EXPECT_EQ(pty->live_session_count(), 0u);
}

TEST_F(PtyFixture, OverlappingSpawnsUnderOneIdLeaveOnlyTheLastShellsReaderHeard) {
  ASSERT_TRUE(spawn({.session_id = "o", .shell = script("first", "echo FIRST; exec sleep 30")}));
  ASSERT_TRUE(wait_output("o", "FIRST"));
  {
    // The second spawn is held right after it replaced the first; a third replaces it meanwhile.
    testing::HoldAtLogLine hold({"spawn replaces a live session"});
    std::thread second([&] { EXPECT_TRUE(spawn({.session_id = "o", .shell = script("second", "exec sleep 30")})); });
    // The third spawn may start only once the second has reached the held log line; otherwise the
    // overlap would be left to chance. The hold matches on the text of that line, so rewording it
    // in the service affects this test.
    ASSERT_TRUE(hold.wait_held());
    ASSERT_TRUE(spawn({.session_id = "o", .shell = script("third", "echo THIRD; exec sleep 30")}));
    hold.release();
    second.join();
  }
  ASSERT_TRUE(wait_output("o", "THIRD"));
  EXPECT_EQ(pty->live_session_count(), 1u);
  // Every reader has ended: only the shell the tab shows reported its exit.
  pty->kill_all();
  // Once the readers are done no further exit event can arrive, so the count that follows is
  // final.
  ASSERT_TRUE(pty->wait_readers_done(5000ms));
  EXPECT_EQ(messages("pty_exit", "o").size(), 1u);
}

TEST_F(PtyFixture, FailingBootstrapShowsNotesThenClearsLineAndSendsStartup) {
  // Uses the system clock so that the 20 ms polls pass by themselves.
  make_service({.clock = std::make_shared<SystemClock>(), .bootstrap_poll = 20ms});
  std::string reader = script("reader", R"(while IFS= read -r l; do printf 'got:%s\n' "$l"; done)");
  ASSERT_TRUE(spawn({.session_id = "b",
                     .shell = reader,
                     .startup_command = "after",
                     .bootstrap_script = "echo from-boot\necho to-stderr >&2\nexit 3\n"}));
  ASSERT_TRUE(wait_output("b", "got:after"));
  std::string out = output("b");
  auto preparing = out.find(terminal_note(kBootstrapPreparingNote));
  auto failed = out.find(terminal_note(kBootstrapFailedNote));
  auto after = out.find("got:after");
  ASSERT_NE(preparing, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  // The order is the point: the preparing note, then the failure note, and the startup command
  // only after both.
  EXPECT_LT(preparing, failed);
  EXPECT_LT(failed, after);
  EXPECT_TRUE(wait_output("b", "from-boot\r\n"));
  EXPECT_TRUE(wait_output("b", "to-stderr\r\n"));
  std::this_thread::sleep_for(100ms);
  // The script prints "got:" for each line it reads, so a leftover that had been submitted would
  // show up as a second one. The short sleep gives it time to appear.
  EXPECT_EQ(count_of(output("b"), "got:"), 1u);  // the erase byte left no stray line
}

TEST_F(PtyFixture, BootstrapOutputIsBudgetedAndTimeoutKillsItsWholeGroup) {
  std::string idle = script("idle", "exec sleep 30");
  auto pidfile = dir / "bg.pid";
  // The script prints 300000 letters, more than the budget, then leaves a background sleep and
  // records its pid. The final wait keeps the script running until the timeout ends it.
  ASSERT_TRUE(spawn({.session_id = "h",
                     .shell = idle,
                     .bootstrap_script = "head -c 300000 /dev/zero | tr '\\0' a\nsleep 300 &\necho $! > " +
                                         pidfile.string() + "\nwait\n"}));
  // The shell creates the file before it writes the pid: wait for the whole line.
  ASSERT_TRUE(eventually([&] { return testing::read_file(pidfile).ends_with('\n') && clock->sleepers() >= 1; }));
  ASSERT_TRUE(eventually([&] { return output("h").find(kOutputTruncatedNotice) != std::string::npos; }));
  pid_t bg = std::stoi(testing::read_file(pidfile));
  EXPECT_FALSE(process_gone(bg));
  // Moves past the bootstrap timeout. The sleepers() check above made sure that a wait had already
  // begun on the clock.
  clock->advance(241s);
  ASSERT_TRUE(wait_output("h", terminal_note(kBootstrapTimedOutNote)));
  // The background sleep is a child of the bootstrap shell, so killing that shell alone would
  // leave it running.
  EXPECT_TRUE(eventually([&] { return process_gone(bg); }));
  std::string out = output("h");
  // The notes may contain the letter a themselves, so they are cut out before the letters are
  // counted. The idle shell prints nothing, which leaves only bootstrap output.
  for (auto note : {terminal_note(kBootstrapPreparingNote), terminal_note(kBootstrapTimedOutNote),
                    std::string(kOutputTruncatedNotice)})
    for (auto p = out.find(note); p != std::string::npos; p = out.find(note)) out.erase(p, note.size());
  EXPECT_EQ(std::count(out.begin(), out.end(), 'a'), static_cast<long>(kOutputBudgetBytes));
  // Reads the output afresh, because the notices were erased from the local copy.
  EXPECT_EQ(count_of(output("h"), kOutputTruncatedNotice), 1u);
}

}  // namespace
}  // namespace kt
