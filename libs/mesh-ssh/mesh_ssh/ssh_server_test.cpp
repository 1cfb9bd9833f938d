#include "mesh_ssh/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's public allocator interface (the compiler here ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kt/runtime/clock.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"
#include "mesh_ssh/identity.hpp"
#include "testing/support/descriptor_limit.hpp"
#include "testing/support/libssh_peer.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/mesh_ssh_fixture.hpp"
#include "testing/support/silent_flood.hpp"
#include "testing/support/temp_dir.hpp"

namespace mesh_ssh {
namespace {

using kt::testing::listen_loopback;
using kt::testing::LogCapture;
using kt::testing::MeshServerFixture;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::TestProcess;
using namespace std::chrono_literals;

MeshSshServerConfig config_for(const TempDir& dir, std::uint16_t port = 0, std::vector<std::string> keys = {}) {
  auto id = ensure_identity(dir.path());
  EXPECT_TRUE(id);
  MeshSshServerConfig cfg;
  cfg.bind = {"127.0.0.1", port};
  cfg.host_key = std::move(*id->host_key());
  cfg.authorized_pubkeys = std::move(keys);
  cfg.tolven_id = "owner-7";
  return cfg;
}

TEST(MeshSshServer, StartStopAndHealthAnswerInTheirOwnWords) {
  TempDir dir;
  LogCapture logs;
  MeshSshServer s;
  EXPECT_EQ(s.health().state, ListenerHealth::State::Stopped);
  auto stopped = s.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "server is not running");

  auto addr = s.start(config_for(dir, 0, {"ssh-ed25519 AAAA one"}));
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip, "127.0.0.1");
  EXPECT_NE(addr->port, 0);
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO [MeshSSH] listening bind:127.0.0.1:{} tolven_id:owner-7 authorized_pubkeys:1", addr->port)));
  auto h = s.health();
  EXPECT_EQ(h.state, ListenerHealth::State::Serving);
  EXPECT_EQ(h.addr, *addr);

  auto again = s.start(config_for(dir));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), fmt::format("server already running on 127.0.0.1:{}", addr->port));
  EXPECT_EQ(s.health().state, ListenerHealth::State::Serving);

  ASSERT_TRUE(s.stop());
  EXPECT_TRUE(logs.contains(fmt::format("INFO [MeshSSH] stopping listener:127.0.0.1:{}", addr->port)));
  EXPECT_EQ(s.health().state, ListenerHealth::State::Stopped);
}

TEST(MeshSshServer, BindFailureNamesTheSystemError) {
  TempDir dir;
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(taken, 1);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  MeshSshServer s;
  auto r = s.start(config_for(dir, ntohs(a.sin_port), {"ssh-ed25519 AAAA seeded"}));
  ::close(taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bind failed: Address already in use (os error 98)");
  EXPECT_EQ(s.health().state, ListenerHealth::State::Stopped);
}

TEST(MeshSshServer, PolicyChangesAreLoggedWithWhatTheyRevoked) {
  LogCapture logs;
  MeshSshServer s;
  EXPECT_EQ(s.set_allowed_fingerprints(std::nullopt), 0u);
  EXPECT_TRUE(logs.contains("INFO [MeshSSH] SSH access policy applied restricted:false allowed:0 revoked_sessions:0"));
  auto fp = KeyFingerprint::parse("SHA256:" + std::string(43, 'A'));
  ASSERT_TRUE(fp);
  EXPECT_EQ(s.set_allowed_fingerprints(std::vector{*fp, *fp}), 0u);
  EXPECT_TRUE(logs.contains("INFO [MeshSSH] SSH access policy applied restricted:true allowed:1 revoked_sessions:0"));
  s.update_authorized_pubkeys({"not a key", "ssh-ed25519 AAAA"});
  s.update_authorized_pubkeys({});
  EXPECT_TRUE(logs.contains("INFO [MeshSSH] authorized_pubkeys updated prev:2 now:0"));
}

TEST(KeyFingerprint, TextFormsRoundTripAndOrderByKindThenDigest) {
  auto a = KeyFingerprint::parse("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_FALSE(KeyFingerprint::parse("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
  EXPECT_FALSE(KeyFingerprint::parse("SHA256:AAAA"));
  EXPECT_FALSE(KeyFingerprint::parse("MD5:00"));
  auto b = KeyFingerprint::parse("SHA512:" + std::string(86, 'A'));
  ASSERT_TRUE(b);
  EXPECT_LT(*a, *b);
}

// ---- against OpenSSH's clients on loopback ----

TEST(MeshSshExec, AChildThatLeavesItsInputUnreadEndsOnlyThatInput) {
  // More than a pipe holds, to a command that never reads it: when the child exits, the write
  // into its input fails, and the server goes on.
  MeshServerFixture f;
  TempDir logdir;
  {
    // The test helpers ignore SIGPIPE for the whole process; the server must not lean on that.
    struct DefaultSigpipe {
      DefaultSigpipe() { ::signal(SIGPIPE, SIG_DFL); }
      ~DefaultSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
    } default_sigpipe;
    std::string ssh;
    for (const auto& a : f.ssh_argv({"peer@127.0.0.1", "sleep 1"})) ssh += " '" + a + "'";
    for (int round = 0; round < 3; ++round) {
      auto p = TestProcess::start({"/bin/sh", "-c", "head -c 4000000 /dev/zero |" + ssh}, logdir / "ssh.log");
      EXPECT_EQ(p.wait_exit(30s), 0) << read_file(logdir / "ssh.log");
    }
  }
  auto after = f.ssh({"peer@127.0.0.1", "echo still here"});
  EXPECT_EQ(after.out, "still here\n");
}

TEST(MeshSshExec, OutputCountsAsActivityAndSilenceEndsTheSession) {
  MeshServerFixture f;
  f.restart([](MeshSshServerConfig& c) { c.inactivity_timeout = 2s; });
  LogCapture logs;
  // Four seconds of output with no input at all: never idle.
  auto streaming = f.ssh({"peer@127.0.0.1", "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.5; done"});
  EXPECT_EQ(streaming.out, "1\n2\n3\n4\n5\n6\n7\n8\n");
  EXPECT_EQ(streaming.exit_code, 0);
  EXPECT_EQ(logs.count("inactivity timeout"), 0u);
  // Nothing either way: the session is cut before the command would end.
  auto silent = f.ssh({"peer@127.0.0.1", "sleep 8; echo finished"});
  EXPECT_EQ(silent.out, "");
  EXPECT_NE(silent.exit_code, 0);
  EXPECT_TRUE(logs.wait_for("SSH session ended error:inactivity timeout"));
}

// Raw TCP clients that send their version line and then nothing.
struct StalledClients {
  std::vector<int> fds;
  StalledClients(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        (void)!::write(fd, "SSH-2.0-Stalled_1.0\r\n", 21);
      fds.push_back(fd);
    }
  }
  ~StalledClients() {
    for (int fd : fds) ::close(fd);
  }
  // Those the server has closed (end of file or reset after whatever it sent).
  std::size_t closed() {
    std::size_t n = 0;
    for (int fd : fds) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) continue;
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
        break;
      }
    }
    return n;
  }
  bool wait_closed(std::size_t want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (closed() < want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

// A flood holds the places: the sweep cuts stalled handshakes early, or newcomers take the
// places of the quietest ones, whichever the flood's pace brings first.
bool flood_holds_places(const LogCapture& logs, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
    if (logs.count("stalled handshakes are cut early") + logs.count("the oldest stalled make room for newcomers") > 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(MeshSshAdmission, ClientsThatNeverAuthenticateAreCappedAndTimedOut) {
  MeshServerFixture f;
  f.restart([](MeshSshServerConfig& c) {
    c.login_grace_time = 2s;
    c.max_unauthenticated = 8;
    c.stalled_after = 100ms;
  });
  LogCapture logs;
  {
    StalledClients one(f.port(), 1);
    EXPECT_EQ(one.closed(), 0u);
    EXPECT_TRUE(one.wait_closed(1, 10s)) << "a client stuck before its key exchange is cut";
    EXPECT_TRUE(logs.wait_for("[MeshSSH] login grace time over"));
  }
  ASSERT_TRUE(f.wait_no_connections());
  {
    StalledClients many(f.port(), 200);
    // The places are taken: a newcomer takes the place of the quietest handshake still short of
    // its key exchange, and the sweep cuts the stalled ones early.
    EXPECT_TRUE(logs.wait_for("connections not yet authenticated — the oldest stalled make room for newcomers"));
    EXPECT_TRUE(logs.wait_for("connections not yet authenticated — stalled handshakes are cut early"));
    EXPECT_LE(f.server().active_connection_count(), 8u);
    EXPECT_TRUE(many.wait_closed(200, 15s)) << many.closed();
  }
  // A peer with a key gets in once the stalled ones are gone.
  auto r = f.ssh({"peer@127.0.0.1", "echo in"});
  EXPECT_EQ(r.out, "in\n") << r.err;
}

// Every device reaches the server from 127.0.0.1, through the mesh daemon's forward: a fan-out
// of one of them (xargs -P, ansible) comes all at once from the address a flood may share.
TEST(MeshSshAdmission, FortyClientsAtOnceGetInBesideASilentFlood) {
  MeshServerFixture f;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    LogCapture logs;
    kt::testing::SilentFlood flood(f.port(), source, 200);
    for (int i = 0; i < 200 && f.server().active_connection_count() < 200; ++i) std::this_thread::sleep_for(10ms);
    std::vector<kt::testing::ProgramResult> results(40);
    std::vector<std::thread> clients;
    for (auto& r : results) clients.emplace_back([&f, &r] { r = f.ssh({"peer@127.0.0.1", "echo in"}); });
    for (auto& t : clients) t.join();
    int got_in = 0;
    for (const auto& r : results) {
      got_in += r.out == "in\n" ? 1 : 0;
      EXPECT_EQ(r.err, "") << source;
    }
    EXPECT_EQ(got_in, 40) << source;
    // The silent ones are cut once they have stalled, and the flood opens them again.
    EXPECT_TRUE(flood_holds_places(logs));
    for (int i = 0; i < 200 && flood.renewed() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(flood.renewed(), 0u) << source;
  }
}

TEST(MeshSshAdmission, ARealClientGetsInEveryTimeBesideHandshakesStalledFromAHundredAddresses) {
  MeshServerFixture f;
  LogCapture logs;
  std::vector<std::string> sources;
  for (int i = 2; i <= 101; ++i) sources.push_back("127.0.0." + std::to_string(i));
  kt::testing::SilentFlood flood(f.port(), sources, 400, kt::testing::stalled_handshake_greeting());
  // More than the places: the rest of the flood waits in the listen queue while the stalled
  // ones are cut and opened again.
  ASSERT_TRUE(flood_holds_places(logs));
  for (int i = 0; i < 8; ++i) {
    auto r = f.ssh({"peer@127.0.0.1", "echo in"});
    EXPECT_EQ(r.out, "in\n") << "attempt " << i << ": " << r.err;
  }
  EXPECT_GT(flood.renewed(), 400u) << "the stalled handshakes were cut and opened again";
  EXPECT_LE(f.server().active_connection_count(), 256u + 1u);
}

// OpenSSH's clients asking their user through an askpass program that answers after a while:
// the host-key question with "yes", a passphrase with the key's own. With KT_ASKPASS_GATE set,
// it answers only once that file exists, and says it was asked by creating KT_ASKPASS_ASKED.
struct SlowPerson {
  TempDir dir{"kt-askpass"};
  std::filesystem::path askpass = dir / "askpass";
  std::string passphrase = "a long passphrase typed slowly";
  SlowPerson() {
    kt::testing::write_file(askpass,
                            "#!/bin/sh\n"
                            "[ -n \"$KT_ASKPASS_ASKED\" ] && : > \"$KT_ASKPASS_ASKED\"\n"
                            "if [ -n \"$KT_ASKPASS_GATE\" ]; then\n"
                            "  while [ ! -e \"$KT_ASKPASS_GATE\" ]; do sleep 0.05; done\n"
                            "else\n"
                            "  sleep \"$KT_ASKPASS_DELAY\"\n"
                            "fi\n"
                            "case \"$1\" in\n"
                            "  *passphrase*) printf '%s\\n' \"$KT_ASKPASS_SECRET\" ;;\n"
                            "  *) echo yes ;;\n"
                            "esac\n");
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
  }
  // A key of the fixture's list, encrypted with the passphrase.
  kt::testing::OpenSshKey locked_key(MeshServerFixture& f, const std::string& name) {
    auto k = f.make_key(name);
    auto r = kt::testing::run_program(
        {"ssh-keygen", "-q", "-p", "-P", "", "-N", passphrase, "-f", k.private_path.string()}, {}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return k;
  }
  // ssh as a person runs it: prompts allowed; with `ask_host_key`, the host is not yet known.
  std::vector<std::string> argv(const MeshServerFixture& f, const kt::testing::OpenSshKey& key, bool ask_host_key,
                                const std::string& name) const {
    auto a = f.ssh_argv({"peer@127.0.0.1", "echo in"}, &key);
    std::replace(a.begin(), a.end(), std::string("BatchMode=yes"), std::string("BatchMode=no"));
    if (ask_host_key) {
      std::replace(a.begin(), a.end(), std::string("StrictHostKeyChecking=no"),
                   std::string("StrictHostKeyChecking=ask"));
      std::replace(a.begin(), a.end(), std::string("UserKnownHostsFile=/dev/null"),
                   "UserKnownHostsFile=" + (dir / (name + ".known")).string());
    }
    return a;
  }
  std::map<std::string, std::string> env(std::chrono::seconds delay, const std::string& gate = {},
                                         const std::string& asked = {}) const {
    return {{"SSH_ASKPASS", askpass.string()},
            {"SSH_ASKPASS_REQUIRE", "force"},
            {"DISPLAY", ":0"},
            {"KT_ASKPASS_SECRET", passphrase},
            {"KT_ASKPASS_DELAY", std::to_string(delay.count())},
            {"KT_ASKPASS_GATE", gate},
            {"KT_ASKPASS_ASKED", asked}};
  }
};

// A person slow at a prompt after the key exchange (the host-key question, a passphrase, or
// both) is never a stalled handshake, however many stalled ones a flood keeps open beside them.
TEST(MeshSshAdmission, APersonSlowAtAPromptGetsInBesideAFloodOfStalledHandshakes) {
  MeshServerFixture f;
  SlowPerson person;
  struct Case {
    const char* what;
    bool locked, ask_host_key;
    std::chrono::seconds delay;
  };
  const Case cases[] = {{"passphrase 3 s", true, false, 3s},
                        {"passphrase 5 s", true, false, 5s},
                        {"host key 3 s", false, true, 3s},
                        {"host key 5 s", false, true, 5s},
                        {"host key and passphrase", true, true, 3s}};
  std::vector<std::string> lines{f.client().public_line};
  std::vector<kt::testing::OpenSshKey> keys;
  for (const auto& c : cases) {
    keys.push_back(c.locked ? person.locked_key(f, "slow" + std::to_string(keys.size())) : f.client());
    lines.push_back(keys.back().public_line);
  }
  f.server().update_authorized_pubkeys(lines);
  LogCapture logs;
  // More than the places: the bound itself is reached too, and makes room from the stalled.
  kt::testing::SilentFlood flood(f.port(), std::vector<std::string>{"127.0.0.1"}, 300,
                                 kt::testing::stalled_handshake_greeting());
  ASSERT_TRUE(flood_holds_places(logs));
  std::vector<kt::testing::ProgramResult> results(std::size(cases));
  std::vector<std::thread> people;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    people.emplace_back([&, i] {
      const auto& c = cases[i];
      results[i] =
          kt::testing::run_program(person.argv(f, keys[i], c.ask_host_key, std::to_string(i)), {}, person.env(c.delay));
    });
  for (auto& t : people) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].out, "in\n") << cases[i].what << ": " << results[i].err;
    EXPECT_EQ(results[i].exit_code, 0) << cases[i].what;
  }
  EXPECT_GT(flood.renewed(), 0u) << "the stalled handshakes were cut meanwhile";
}

// The login grace is sshd's two minutes, on the injectable clock: a person still at the prompt
// after 119 s gets in; one past 120 s is cut.
TEST(MeshSshAdmission, ThePersonAtAPromptHasTwoMinutes) {
  MeshServerFixture f;
  SlowPerson person;
  auto key = person.locked_key(f, "slow");
  f.server().update_authorized_pubkeys({f.client().public_line, key.public_line});
  auto clock = std::make_shared<kt::ManualClock>();
  kt::set_clock(clock);
  struct Case {
    std::chrono::seconds waited;
    bool gets_in;
  };
  for (const Case c : {Case{119s, true}, Case{121s, false}}) {
    LogCapture logs;
    const auto gate = person.dir / ("gate" + std::to_string(c.waited.count()));
    const auto asked = person.dir / ("asked" + std::to_string(c.waited.count()));
    kt::testing::ProgramResult r;
    std::thread client([&] {
      r = kt::testing::run_program(person.argv(f, key, false, "k"), {}, person.env(0s, gate.string(), asked.string()));
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(asked); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(asked)) << "the passphrase was never asked";
    clock->advance(c.waited);
    std::this_thread::sleep_for(700ms);  // the listener looks every quarter second
    EXPECT_EQ(f.server().active_connection_count(), c.gets_in ? 1u : 0u) << c.waited.count();
    kt::testing::write_file(gate, "");
    client.join();
    if (c.gets_in) {
      EXPECT_EQ(r.out, "in\n") << r.err;
      EXPECT_EQ(logs.count("login grace time over"), 0u);
    } else {
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_TRUE(logs.wait_for("[MeshSSH] login grace time over — closing connection:"));
    }
    ASSERT_TRUE(f.wait_no_connections());
  }
  kt::set_clock(std::make_shared<kt::SystemClock>());
}

// Handshakes that all finish their key exchange and then wait cannot hold every place either:
// at the bound, with no stalled handshake to cut, the oldest of them makes room.
TEST(MeshSshAdmission, ConnectionsWaitingAfterTheirKeyExchangeDoNotHoldEveryPlace) {
  MeshServerFixture f;
  SlowPerson person;
  auto key = person.locked_key(f, "slow");
  f.server().update_authorized_pubkeys({f.client().public_line, key.public_line});
  f.restart([](MeshSshServerConfig& c) { c.max_unauthenticated = 4; });
  const auto gate = person.dir / "never";
  std::vector<TestProcess> waiting;
  for (int i = 0; i < 4; ++i) {
    const auto asked = person.dir / ("asked" + std::to_string(i));
    auto argv = person.argv(f, key, false, "w");
    argv[0] = "/usr/bin/env";
    std::vector<std::string> with_env = {"/usr/bin/env"};
    for (const auto& [k, v] : person.env(0s, gate.string(), asked.string())) with_env.push_back(k + "=" + v);
    with_env.push_back("/usr/bin/ssh");
    with_env.insert(with_env.end(), argv.begin() + 1, argv.end());
    waiting.push_back(TestProcess::start(with_env));
    for (int t = 0; t < 500 && !std::filesystem::exists(asked); ++t) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(asked)) << i;
  }
  const auto held = f.server().sessions();
  ASSERT_EQ(held.size(), 4u);
  LogCapture logs;
  auto r = f.ssh({"peer@127.0.0.1", "echo in"});
  EXPECT_EQ(r.out, "in\n") << r.err;
  EXPECT_TRUE(logs.wait_for("the oldest stalled make room for newcomers"));
  // The oldest of the four made room (each ssh itself still waits on its prompt).
  std::vector<MeshSessionInfo> left;
  for (const auto& c : f.server().sessions())
    if (!c.fingerprint) left.push_back(c);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].id, held[1].id);
}

TEST(MeshSshExec, KeepalivesAloneKeepASession) {
  MeshServerFixture f;
  f.restart([](MeshSshServerConfig& c) { c.inactivity_timeout = 2s; });
  LogCapture logs;
  auto r = f.ssh({"-o", "ServerAliveInterval=1", "peer@127.0.0.1", "sleep 5; echo kept"});
  EXPECT_EQ(r.out, "kept\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(logs.count("inactivity timeout"), 0u);
}

// Heap in use in this process, where the server runs (the sanitizer's own count when it has one:
// its quarantine of freed blocks is not what the server holds).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(MeshSshMemory, InputNobodyTakesIsHeldToItsBound) {
  // A command that reads nothing, a target that reads nothing, and a target that never answers
  // the connection: the peer sends as fast as it can for four seconds.
  std::uint16_t deaf_port = 0, stuck_port = 0;
  int deaf = listen_loopback(deaf_port);
  int stuck = listen_loopback(stuck_port, 0);
  // One connection waiting in its accept queue: later ones are never answered.
  kt::testing::Client filler(stuck_port, 1000);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"exec stdin", {"peer@127.0.0.1", "sleep 6"}},
      {"relay to a target that reads nothing", {"-W", "127.0.0.1:" + std::to_string(deaf_port), "peer@127.0.0.1"}},
      {"relay while its target connects", {"-W", "127.0.0.1:" + std::to_string(stuck_port), "peer@127.0.0.1"}},
  };
  for (const auto& c : cases) {
    MeshServerFixture f;
    TempDir logdir;
    std::string ssh;
    for (const auto& a : f.ssh_argv(c.args)) ssh += " '" + a + "'";
    const std::size_t before = heap_in_use();
    auto p = TestProcess::start({"/bin/sh", "-c", "exec cat /dev/zero |" + ssh}, logdir / "ssh.log");
    std::size_t peak = before;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, heap_in_use());
    }
    p.stop(0ms);
    EXPECT_LT(peak - before, std::size_t(48) << 20) << c.what << ": grew by " << ((peak - before) >> 20) << " MiB";
  }
  ::close(stuck);
  ::close(deaf);
}

TEST(MeshSshMemory, HeldInputArrivesWholeInOrderAndBeforeItsEnd) {
  // Far more than the channel's input holds, to a command that reads none of it for two
  // seconds: what the server kept back reaches it in order, and the end of file only after it.
  MeshServerFixture f;
  std::string input;
  std::uint32_t x = 12345;
  input.reserve(12 << 20);
  for (std::size_t i = 0; i < (12u << 20); ++i) {
    x = x * 1103515245u + 12345u;
    input += static_cast<char>(x >> 24);
  }
  const std::map<std::string, std::string> no_env;
  auto local = kt::testing::run_program({"sha256sum"}, input, no_env);
  ASSERT_EQ(local.exit_code, 0);
  auto r = f.ssh({"peer@127.0.0.1", "sleep 2; sha256sum"}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, local.out);
}

// SFTP request bodies (type byte first), field by field.
struct SftpBody {
  std::string b;
  SftpBody(std::uint8_t type, std::uint32_t id) {
    b += static_cast<char>(type);
    u32(id);
  }
  SftpBody& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
    return *this;
  }
  SftpBody& str(std::string_view v) {
    u32(static_cast<std::uint32_t>(v.size()));
    b += v;
    return *this;
  }
  SftpBody& raw(std::string_view v) {
    b += v;
    return *this;
  }
};

std::uint32_t be32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Through libssh's client, the channel's packet assembly and the SFTP server on `port`, whose
// home folder `home` is empty: the malformed rmdir that once removed it, whole and in pieces.
void expect_malformed_requests_act_on_nothing(std::uint16_t port, const kt::testing::OpenSshKey& key,
                                              const std::filesystem::path& home) {
  kt::testing::LibsshPeer peer(port, key.private_path);
  ssh_channel ch = peer.open_sftp();
  ASSERT_NE(ch, nullptr);
  struct Case {
    const char* what;
    std::string body;
    std::size_t split;  // sent in two channel messages at this offset (0: one)
    std::uint32_t code;
  };
  const Case cases[] = {
      {"rmdir declaring 200 bytes, holding 2", SftpBody(15, 1).u32(200).raw("ab").b, 0, 5},
      {"the same in pieces", SftpBody(15, 2).u32(200).raw("ab").b, 3, 5},
      {"the same cut inside its length", SftpBody(15, 3).u32(200).raw("ab").b, 7, 5},
      {"remove declaring 4 GiB", SftpBody(13, 4).u32(0xffffffffu).b, 0, 5},
      {"rmdir with its length cut", SftpBody(15, 5).raw("\0\0").b, 0, 5},
      {"rename with a cut target", SftpBody(18, 6).str("x").u32(200).raw("ab").b, 0, 5},
      {"rmdir of the empty path", SftpBody(15, 7).str("").b, 0, 2},
      {"rmdir of ~/", SftpBody(15, 8).str("~/").b, 5, 4},
      {"close without a handle", SftpBody(4, 9).b, 0, 5},
  };
  for (const auto& c : cases) {
    std::string framed;
    for (int s = 24; s >= 0; s -= 8) framed += static_cast<char>((c.body.size() >> s) & 0xff);
    framed += c.body;
    if (c.split == 0) {
      ASSERT_TRUE(kt::testing::LibsshPeer::send_raw(ch, framed)) << c.what;
    } else {
      ASSERT_TRUE(kt::testing::LibsshPeer::send_raw(ch, framed.substr(0, 4 + c.split))) << c.what;
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(kt::testing::LibsshPeer::send_raw(ch, framed.substr(4 + c.split))) << c.what;
    }
    auto reply = kt::testing::LibsshPeer::read_packet(ch);
    ASSERT_TRUE(reply) << c.what;
    ASSERT_GE(reply->size(), 9u) << c.what;
    EXPECT_EQ(static_cast<unsigned char>((*reply)[0]), 101) << c.what;
    EXPECT_EQ(be32_at(*reply, 1), be32_at(c.body, 1)) << c.what;
    EXPECT_EQ(be32_at(*reply, 5), c.code) << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(home)) << c.what;
  }
  // A packet longer than what follows it waits for the rest; the channel's end leaves it undone.
  ASSERT_TRUE(
      kt::testing::LibsshPeer::send_raw(ch, std::string("\0\0\0\xd1", 4) + SftpBody(15, 10).u32(200).raw("ab").b));
  ssh_channel_send_eof(ch);
  EXPECT_FALSE(kt::testing::LibsshPeer::read_packet(ch, 3000));
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_TRUE(peer.connected());
}

TEST(MeshSftpWire, MalformedRequestsFromARealClientActOnNothing) {
  MeshServerFixture f;
  TempDir parent{"kt-sftp-wire"};
  const auto home = parent.path() / "home";
  std::filesystem::create_directory(home);
  kt::testing::ScopedEnv empty_home{"HOME", home.string()};
  expect_malformed_requests_act_on_nothing(f.port(), f.client(), home);
}

#ifdef KT_MESH_SSH_LOW_LEVEL_SERVER
TEST(MeshSftpWire, AServerLinkedAtALowerLevelRefusesCutPaths) {
  // The library as the release flavour compiles it, linked at -O1 into a small server: GCC once
  // folded two identical readers of distinct types there, lost the failed read of a cut path and
  // took it for the empty one (see testing/mesh-ssh-levels).
  MeshServerFixture f;  // for its client key
  TempDir parent{"kt-sftp-levels"};
  const auto home = parent.path() / "home";
  std::filesystem::create_directory(home);
  kt::testing::ScopedEnv empty_home{"HOME", home.string()};
  const auto out = parent.path() / "server.out";
  auto server = TestProcess::start(
      {KT_MESH_SSH_LOW_LEVEL_SERVER, (parent.path() / "identity").string(), f.client().public_line}, out);
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto text = read_file(out);
    if (text.find('\n') != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(text));
  }
  ASSERT_NE(port, 0) << "the server did not start: " << read_file(out);
  expect_malformed_requests_act_on_nothing(port, f.client(), home);
}
#endif

TEST(MeshSftpWire, RequestsHeldBackByAFullInputAreFramedAsSent) {
  // A client that leaves the replies unread fills the channel's output, then its input; what it
  // sends then stays in libssh and is handed on later. The malformed rmdirs among it, in small
  // channel messages and glued to the requests after them, are framed as sent: each answered in
  // order with its own status, and the empty home folder is left alone.
  MeshServerFixture f;
  TempDir parent{"kt-sftp-held"};
  const auto home = parent.path() / "home";
  std::filesystem::create_directory(home);
  const auto big = parent.path() / "big";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(256 << 10, 'x');
  }
  kt::testing::ScopedEnv empty_home{"HOME", home.string()};
  kt::testing::LibsshPeer peer(f.port(), f.client().private_path);
  ssh_channel ch = peer.open_sftp();
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(kt::testing::LibsshPeer::send_packet(ch, SftpBody(3, 1).str(big.string()).u32(0x01).u32(0).b));
  auto opened = kt::testing::LibsshPeer::read_packet(ch);
  ASSERT_TRUE(opened && opened->size() > 9 && static_cast<unsigned char>((*opened)[0]) == 102);
  const std::string handle = opened->substr(9);

  struct Want {
    std::uint32_t id;
    std::uint8_t type;
    std::uint32_t code;  // for a status
  };
  std::vector<Want> want;
  std::string stream;
  auto frame = [&](const std::string& body) {
    for (int s = 24; s >= 0; s -= 8) stream += static_cast<char>((body.size() >> s) & 0xff);
    stream += body;
  };
  std::uint32_t id = 10;
  for (int i = 0; i < 16; ++i) {
    frame(SftpBody(5, ++id).str(handle).u32(0).u32(0).u32(256 << 10).b);
    want.push_back({id, 103, 0});
  }
  for (int i = 0; i < 3; ++i) {
    frame(SftpBody(200, ++id).str("x").raw(std::string(700 << 10, 'p')).b);
    want.push_back({id, 101, 8});
  }
  const std::size_t small_from = stream.size();
  for (int i = 0; i < 4; ++i) {
    frame(SftpBody(15, ++id).u32(200).raw("ab").b);
    want.push_back({id, 101, 5});
    frame(SftpBody(15, ++id).str("").b);
    want.push_back({id, 101, 2});
    frame(SftpBody(16, ++id).str(".").b);
    want.push_back({id, 104, 0});
  }

  // Written as the window allows: large pieces up to the rmdirs, then a few bytes a message;
  // the replies are left unread for the first two seconds.
  ssh_set_blocking(peer.session(), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + 60s;
  std::string replies;
  std::size_t at = 0;
  auto replies_whole = [&] {
    std::size_t n = 0, off = 0;
    while (replies.size() - off >= 4 && replies.size() - off - 4 >= be32_at(replies, off)) {
      off += 4 + be32_at(replies, off);
      ++n;
    }
    return n;
  };
  while (replies_whole() < want.size() && std::chrono::steady_clock::now() < until) {
    bool moved = false;
    if (at < stream.size()) {
      const std::uint32_t win = ssh_channel_window_size(ch);
      const std::size_t piece = at >= small_from ? 5 : 32768;
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({stream.size() - at, piece, win}));
      if (n > 0) {
        const int rc = ssh_channel_write(ch, stream.data() + at, n);
        ASSERT_GE(rc, 0) << ssh_get_error(peer.session());
        at += static_cast<std::size_t>(rc);
        moved = rc > 0;
      }
    }
    if (std::chrono::steady_clock::now() - start > 2s) {
      char buf[65536];
      const int got = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      ASSERT_GE(got, 0);
      replies.append(buf, static_cast<std::size_t>(got));
      moved = moved || got > 0;
    } else {
      ssh_channel_poll(ch, 0);
    }
    if (!moved) std::this_thread::sleep_for(2ms);
  }
  ssh_set_blocking(peer.session(), 1);
  ASSERT_EQ(at, stream.size());
  std::size_t off = 0;
  for (const auto& w : want) {
    ASSERT_GE(replies.size() - off, 4u) << "no reply to request " << w.id;
    const std::uint32_t len = be32_at(replies, off);
    ASSERT_GE(len, 5u);
    const std::string r = replies.substr(off + 4, len);
    off += 4 + len;
    EXPECT_EQ(static_cast<unsigned char>(r[0]), w.type) << "request " << w.id;
    EXPECT_EQ(be32_at(r, 1), w.id);
    if (w.type == 101) {
      EXPECT_EQ(be32_at(r, 5), w.code) << "request " << w.id;
    }
  }
  EXPECT_EQ(off, replies.size());
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_TRUE(peer.connected());
}

// Opens `f` in the home folder on each channel until the server refuses; handles opened, and
// the refusals' status codes (and their messages).
std::size_t open_until_refused(const std::vector<ssh_channel>& channels, std::set<std::uint32_t>& refusals,
                               std::set<std::string>* messages = nullptr) {
  std::size_t opened = 0;
  std::uint32_t id = 100;
  for (ssh_channel ch : channels) {
    for (;;) {
      if (!kt::testing::LibsshPeer::send_packet(ch, SftpBody(3, ++id).str("f").u32(0x01).u32(0).b)) return opened;
      auto reply = kt::testing::LibsshPeer::read_packet(ch);
      if (!reply || reply->empty()) return opened;
      if (static_cast<unsigned char>((*reply)[0]) != 102) {
        refusals.insert(reply->size() >= 9 ? be32_at(*reply, 5) : 0xffffffffu);
        if (messages && reply->size() >= 13 && reply->size() >= 13 + be32_at(*reply, 9))
          messages->insert(reply->substr(13, be32_at(*reply, 9)));
        break;
      }
      ++opened;
    }
  }
  return opened;
}

// Every device arrives from 127.0.0.1: what one of them holds is bounded by its key, so that
// another still gets in and works while the first is at its budget.
TEST(MeshSshBudget, AKeyAtItsBudgetIsRefusedInWordsAndAnotherKeyGetsInAndWorks) {
  MeshServerFixture f;
  auto other = f.make_key("other");
  f.restart([](MeshSshServerConfig& c) { c.descriptors_per_key = 64; });
  f.server().update_authorized_pubkeys({f.client().public_line, other.public_line});
  kt::testing::write_file(f.home() / "f", "x");
  LogCapture logs;
  auto greedy = std::make_unique<kt::testing::LibsshPeer>(f.port(), f.client().private_path);
  std::vector<ssh_channel> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(greedy->open_sftp());
  ASSERT_EQ(std::count(channels.begin(), channels.end(), nullptr), 0);
  std::set<std::uint32_t> refusals;
  std::set<std::string> messages;
  const std::size_t opened = open_until_refused(channels, refusals, &messages);
  EXPECT_GT(opened, 0u);
  EXPECT_LT(opened, 64u);
  EXPECT_EQ(refusals, std::set<std::uint32_t>{4});
  EXPECT_EQ(messages, std::set<std::string>{"This device's key holds all it may on this computer (its connections, "
                                            "channels and open files); close some of them and try again."});
  EXPECT_TRUE(logs.wait_for("[MeshSFTP] the peer key is at its budget of 64 descriptors — refusing another handle"));

  // The same key again: refused, and told why (its banner shows at ssh's own log level).
  auto argv = f.ssh_argv({"peer@127.0.0.1", "echo in"});
  std::replace(argv.begin(), argv.end(), std::string("LogLevel=ERROR"), std::string("LogLevel=INFO"));
  auto refused = kt::testing::run_program(argv, {}, {});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_NE(refused.err.find("This device's key holds all it may on this computer (its connections, channels and "
                             "open files); close some of them and try again."),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(logs.wait_for("descriptors — refusing another connection peer:127.0.0.1:"));

  // Another key: in, with a command and a file of its own.
  auto in = f.ssh({"peer@127.0.0.1", "echo in"}, {}, &other);
  EXPECT_EQ(in.out, "in\n") << in.err;
  kt::testing::LibsshPeer second(f.port(), other.private_path);
  ssh_channel ch = second.open_sftp();
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(kt::testing::LibsshPeer::send_packet(ch, SftpBody(3, 7).str("f").u32(0x01).u32(0).b));
  auto reply = kt::testing::LibsshPeer::read_packet(ch);
  ASSERT_TRUE(reply && !reply->empty());
  EXPECT_EQ(static_cast<unsigned char>((*reply)[0]), 102) << "a handle for the second key";
  ssh_channel_free(ch);

  // What the first key held is given back when it goes.
  for (ssh_channel c : channels) ssh_channel_free(c);
  greedy.reset();
  auto again = f.ssh({"peer@127.0.0.1", "echo in"});
  for (int i = 0; i < 50 && again.out != "in\n"; ++i) {
    std::this_thread::sleep_for(100ms);
    again = f.ssh({"peer@127.0.0.1", "echo in"});
  }
  EXPECT_EQ(again.out, "in\n") << again.err;
}

// Command sessions of one key, each its own ssh with its own connection, opened one after the
// other until one is refused or `most` are up; those up, still running.
struct HeldSessions {
  TempDir logs{"kt-mesh-held"};
  std::vector<TestProcess> up;
  bool refused = false;
  std::string refusal;
  HeldSessions(const MeshServerFixture& f, bool pty, int most, const kt::testing::OpenSshKey* key = nullptr) {
    for (int i = 0; i < most; ++i) {
      const auto log = logs / ("ssh" + std::to_string(i));
      std::vector<std::string> extra;
      if (pty) extra.push_back("-tt");
      extra.insert(extra.end(), {"peer@127.0.0.1", "echo up; exec sleep 120"});
      auto argv = f.ssh_argv(extra, key);
      argv[0] = "/usr/bin/ssh";
      // A refused connection's banner shows at ssh's own log level.
      std::replace(argv.begin(), argv.end(), std::string("LogLevel=ERROR"), std::string("LogLevel=INFO"));
      auto p = TestProcess::start(argv, log);
      bool started = false;
      for (int t = 0; t < 1000 && !started; ++t) {
        started = read_file(log).find("up") != std::string::npos;
        if (!started && !p.running()) break;
        if (!started) std::this_thread::sleep_for(10ms);
      }
      if (!started) {
        refused = true;
        refusal = read_file(log);
        break;
      }
      up.push_back(std::move(p));
    }
  }
};

// A key is charged what its sessions really hold in descriptors: at its budget, what they hold
// is within the budget and not far under it, for commands on pipes and on a terminal alike.
TEST(MeshSshBudget, AKeyIsChargedWhatItsCommandSessionsHold) {
  for (bool pty : {false, true}) {
    MeshServerFixture f;
    f.restart([](MeshSshServerConfig& c) { c.descriptors_per_key = 240; });
    const std::size_t before = open_descriptor_count();
    HeldSessions held(f, pty, 80);
    ASSERT_TRUE(held.refused) << "80 sessions fit in 240 descriptors";
    EXPECT_NE(held.refusal.find("This device's key holds all it may on this computer"), std::string::npos)
        << held.refusal;
    std::this_thread::sleep_for(200ms);  // the refused one's connection goes
    const std::size_t holding = open_descriptor_count() - before;
    std::cout << (pty ? "terminal" : "pipes") << ": " << held.up.size() << " sessions hold " << holding
              << " descriptors\n";
    EXPECT_LE(holding, 240u) << pty << " sessions " << held.up.size();
    EXPECT_GE(holding, 240u * 3 / 4) << pty << " sessions " << held.up.size();
  }
}

// At the desktop's descriptor limit one device runs a hundred commands at once (each its own
// ssh, as xargs -P 100 or an ansible run with 100 forks does), and another device still gets in.
TEST(MeshSshBudget, OneDeviceRunsAHundredCommandsAtOnceAndAnotherStillGetsIn) {
  kt::testing::DescriptorLimit desktop(8192);
  ASSERT_TRUE(desktop.ok());
  ASSERT_EQ(desktop.limit(), 8192u);
  MeshServerFixture f;
  auto other = f.make_key("other");
  f.server().update_authorized_pubkeys({f.client().public_line, other.public_line});
  std::vector<kt::testing::ProgramResult> results(100);
  std::vector<std::thread> fan;
  std::atomic<int> started{0};
  const auto gate = f.home() / "go";
  for (auto& r : results)
    fan.emplace_back([&] {
      r = f.ssh({"peer@127.0.0.1",
                 "echo up >> started; while [ ! -e " + gate.string() + " ]; do sleep 0.1; done; echo done"});
    });
  // All hundred at once, then the other device beside them.
  for (int i = 0; i < 3000; ++i) {
    const auto text = read_file(f.home() / "started");
    if (std::count(text.begin(), text.end(), '\n') >= 100) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto text = read_file(f.home() / "started");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
  auto in = f.ssh({"peer@127.0.0.1", "echo in"}, {}, &other);
  EXPECT_EQ(in.out, "in\n") << in.err;
  kt::testing::write_file(gate, "");
  for (auto& t : fan) t.join();
  int done = 0;
  for (const auto& r : results) {
    done += r.out == "done\n" ? 1 : 0;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(done, 100);
}

// Past its key's budget a command, a shell, a terminal and the SFTP subsystem are each refused
// in words that OpenSSH's client prints every time, before it exits with 255.
TEST(MeshSshBudget, ARequestPastTheBudgetIsRefusedInWordsEveryTime) {
  MeshServerFixture f;
  // Room for the connection alone.
  f.restart([](MeshSshServerConfig& c) { c.descriptors_per_key = 5; });
  const std::string words =
      "This device's key holds all it may on this computer (its connections, channels and open files); close some "
      "of them and try again.\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int times;
  };
  const Case cases[] = {{"command", {"peer@127.0.0.1", "echo in"}, 9},
                        {"command on a terminal", {"-tt", "peer@127.0.0.1", "echo in"}, 3},
                        {"shell", {"-T", "peer@127.0.0.1"}, 3},
                        {"sftp subsystem", {"-s", "peer@127.0.0.1", "sftp"}, 3}};
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      auto r = f.ssh(c.args, "echo in\n");
      EXPECT_EQ(r.err, words) << c.what << " " << i;
      EXPECT_EQ(r.out, "") << c.what << " " << i;
      EXPECT_EQ(r.exit_code, 255) << c.what << " " << i;
    }
  }
  // sftp shows them too, through its ssh.
  auto sftp = f.sftp("pwd\n");
  EXPECT_NE(sftp.err.find(words), std::string::npos) << sftp.err;
  EXPECT_NE(sftp.exit_code, 0);
}

// Sessions past the cap of one connection (OpenSSH's multiplexing puts every session of its
// clients on one) are refused in words to the client that asked, and the others go on.
TEST(MeshSshBudget, ASessionPastTheConnectionsCapIsRefusedInWords) {
  MeshServerFixture f;
  TempDir run{"kt-mux"};
  const auto socket = run / "ctl";
  auto master_argv = f.ssh_argv({"-M", "-S", socket.string(), "-N", "peer@127.0.0.1"});
  master_argv[0] = "/usr/bin/ssh";
  auto master = TestProcess::start(master_argv, run / "master.log");
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(socket)) << read_file(run / "master.log");
  const auto gate = f.home() / "go";
  std::vector<kt::testing::ProgramResult> held(10);
  std::vector<std::thread> clients;
  for (auto& r : held)
    clients.emplace_back([&] {
      r = f.ssh({"-S", socket.string(), "-o", "ControlMaster=no", "peer@127.0.0.1",
                 "echo up >> started; while [ ! -e " + gate.string() + " ]; do sleep 0.1; done; echo done"});
    });
  for (int i = 0; i < 1000; ++i) {
    const auto text = read_file(f.home() / "started");
    if (std::count(text.begin(), text.end(), '\n') >= 10) break;
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = f.ssh({"-S", socket.string(), "-o", "ControlMaster=no", "peer@127.0.0.1", "echo in"});
    EXPECT_EQ(r.err,
              "This connection has 10 sessions open, the most one connection may have; close one of them or open "
              "another connection.\n")
        << i;
    EXPECT_EQ(r.out, "") << i;
    EXPECT_EQ(r.exit_code, 255) << i;
  }
  kt::testing::write_file(gate, "");
  for (auto& t : clients) t.join();
  for (const auto& r : held) EXPECT_EQ(r.out, "done\n") << r.err;
  // With room again, the same connection serves the next one.
  auto again = f.ssh({"-S", socket.string(), "-o", "ControlMaster=no", "peer@127.0.0.1", "echo in"});
  EXPECT_EQ(again.out, "in\n") << again.err;
}

TEST(MeshSshForwarding, SixtyFourForwardsAtOnceOnOneConnection) {
  MeshServerFixture f;
  kt::testing::EchoServer echo;
  kt::testing::LibsshPeer peer(f.port(), f.client().private_path);
  std::vector<ssh_channel> channels;
  for (int i = 0; i < 64; ++i) {
    ssh_channel ch = ssh_channel_new(peer.session());
    ASSERT_EQ(ssh_channel_open_forward(ch, "127.0.0.1", echo.port(), "127.0.0.1", 40000 + i), SSH_OK) << i;
    channels.push_back(ch);
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string ping = "ping " + std::to_string(i);
    ASSERT_EQ(ssh_channel_write(channels[i], ping.data(), static_cast<std::uint32_t>(ping.size())),
              static_cast<int>(ping.size()));
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string ping = "ping " + std::to_string(i);
    std::string got(ping.size(), '\0');
    std::size_t at = 0;
    while (at < got.size()) {
      const int n =
          ssh_channel_read_timeout(channels[i], got.data() + at, static_cast<std::uint32_t>(got.size() - at), 0, 5000);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, ping) << i;
  }
  for (ssh_channel ch : channels) ssh_channel_free(ch);
}

TEST(MeshSshDescriptors, PeersNeverTakeTheDescriptorsKeptForTheProgram) {
  kt::testing::DescriptorLimit lowered(1024);
  ASSERT_TRUE(lowered.ok());
  const std::size_t limit = lowered.limit(), reserve = descriptor_reserve();
  EXPECT_EQ(reserve, std::max<std::size_t>(128, limit / 4));

  MeshServerFixture f;
  kt::testing::write_file(f.home() / "f", "x");
  // A key each: one key alone stops at its own budget, well under the peers' share.
  std::vector<kt::testing::OpenSshKey> keys;
  std::vector<std::string> lines;
  for (int p = 0; p < 4; ++p) {
    keys.push_back(f.make_key("peer" + std::to_string(p)));
    lines.push_back(keys.back().public_line);
  }
  f.server().update_authorized_pubkeys(lines);
  std::vector<std::unique_ptr<kt::testing::LibsshPeer>> peers;
  std::vector<std::vector<ssh_channel>> channels;
  std::set<std::uint32_t> refusals;
  std::set<std::string> messages;
  std::size_t opened = 0;
  bool turned_away = false;
  for (int p = 0; p < 4; ++p) {
    try {
      peers.push_back(std::make_unique<kt::testing::LibsshPeer>(f.port(), keys[p].private_path));
    } catch (const std::exception&) {
      turned_away = true;  // closed on accept while the peers' share is taken
      break;
    }
    auto& mine = channels.emplace_back();
    for (int i = 0; i < 40; ++i) {
      ssh_channel ch = peers.back()->open_sftp();
      if (!ch) break;
      mine.push_back(ch);
    }
    // Session channels are capped per connection, and the connection stays.
    EXPECT_LE(mine.size(), 10u) << p;
    EXPECT_TRUE(peers.back()->connected()) << p;
    const std::size_t here = open_until_refused(mine, refusals, &messages);
    // One handle budget for all the connection's channels.
    EXPECT_LE(here, 256u) << p;
    opened += here;
    EXPECT_LE(open_descriptor_count(), limit - reserve + 16) << p;
  }
  EXPECT_EQ(refusals, std::set<std::uint32_t>{4}) << "refused with SSH_FX_FAILURE";
  // Each refusal in words: the key's budget, the connection's cap or the peers' share.
  const std::set<std::string> words = {
      "This device's key holds all it may on this computer (its connections, channels and open files); close some "
      "of them and try again.",
      "This connection has 256 files and folders open, the most it may; close some of them and try again.",
      "This computer holds all the connections, channels and open files it gives its devices; try again once some "
      "of them have closed."};
  EXPECT_FALSE(messages.empty());
  for (const auto& m : messages) EXPECT_TRUE(words.count(m)) << m;
  EXPECT_GE(peers.size(), 2u);
  EXPECT_GT(opened, 256u);
  EXPECT_TRUE(turned_away || peers.size() == 4u);
  // The program's share is still there.
  std::vector<int> mine;
  for (std::size_t i = 0; i < reserve - 32; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << i;
    if (fd < 0) break;
    mine.push_back(fd);
  }
  for (int fd : mine) ::close(fd);
  for (std::size_t p = 0; p < peers.size(); ++p)
    for (ssh_channel ch : channels[p]) ssh_channel_free(ch);
  peers.clear();
  ASSERT_TRUE(f.wait_no_connections());
  auto r = f.ssh({"peer@127.0.0.1", "echo in"}, {}, &keys[0]);
  EXPECT_EQ(r.out, "in\n") << r.err;
}

// Descriptors of the test's own, taken until the peers' share is used up; given back when dropped.
struct PeersShareTaken {
  std::vector<int> fds;
  PeersShareTaken() {
    while (peer_may_take_descriptors(1)) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds.push_back(fd);
    }
  }
  ~PeersShareTaken() {
    for (int fd : fds) ::close(fd);
  }
};

// A line into a command session's shell and the line it answers.
std::string shell_answer(ssh_channel ch, const std::string& line, const std::string& want) {
  if (!kt::testing::LibsshPeer::send_raw(ch, line)) return "<write failed>";
  std::string got;
  char buf[256];
  while (got.find(want) == std::string::npos) {
    const int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 5000);
    if (n <= 0) return got + "<no more>";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return want;
}

// With the peers' share of descriptors used up, a connection is turned away at accept and its
// client is told why every time, a few at once included; a flood of such connections holds no
// more than a few descriptors, and not for long; a device already in goes on working, and once
// descriptors are back a new login works.
TEST(MeshSshDescriptors, AConnectionPastThePeersShareIsToldWhyAtAccept) {
  kt::testing::DescriptorLimit lowered(1024);
  ASSERT_TRUE(lowered.ok());
  MeshServerFixture f;
  LogCapture logs;
  kt::testing::LibsshPeer device(f.port(), f.client().private_path);
  ssh_channel shell = device.open_session();
  ASSERT_NE(shell, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(shell, "sh"), SSH_OK);
  ASSERT_EQ(shell_answer(shell, "echo alive\n", "alive\n"), "alive\n");

  const std::string told = "Received disconnect from 127.0.0.1 port " + std::to_string(f.port()) +
                           ":12: This computer holds all the connections, channels and open files it gives its "
                           "devices; try again once some of them have closed.";
  auto argv = f.ssh_argv({"peer@127.0.0.1", "echo in"});
  std::replace(argv.begin(), argv.end(), std::string("LogLevel=ERROR"), std::string("LogLevel=INFO"));
  auto refused_clients = [&](int at_once) {
    std::vector<kt::testing::ProgramResult> results(static_cast<std::size_t>(at_once));
    std::vector<std::thread> clients;
    for (auto& r : results) clients.emplace_back([&] { r = kt::testing::run_program(argv, {}, {}); });
    for (auto& t : clients) t.join();
    return results;
  };
  {
    PeersShareTaken taken;
    ASSERT_FALSE(taken.fds.empty());
    for (int at_once : {1, 1, 1, 6}) {
      for (const auto& r : refused_clients(at_once)) {
        EXPECT_EQ(r.exit_code, 255) << at_once;
        EXPECT_EQ(r.out, "") << at_once;
        EXPECT_NE(r.err.find(told), std::string::npos) << at_once << ": " << r.err;
      }
    }
    EXPECT_TRUE(logs.wait_for("[MeshSSH] descriptors at the peers' share — refusing new connections"));
    EXPECT_EQ(shell_answer(shell, "echo still here\n", "still here\n"), "still here\n");

    // Forty that never read nor close: the server keeps a few of them for a moment, no more.
    std::this_thread::sleep_for(300ms);  // the refused clients' sockets are gone
    const std::size_t base = open_descriptor_count();
    std::vector<std::unique_ptr<kt::testing::Client>> flood;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<kt::testing::Client>(f.port()));
      flood.back()->send("SSH-2.0-Flood_1.0\r\n");
    }
    std::size_t held = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      const std::size_t now = open_descriptor_count();
      held = std::max(held, now > base + flood.size() ? now - base - flood.size() : 0);
    }
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 16u + 2u) << "refused connections held";
    EXPECT_EQ(shell_answer(shell, "echo beside the flood\n", "beside the flood\n"), "beside the flood\n");
    bool let_go = false;
    for (int i = 0; i < 100 && !let_go; ++i) {
      std::this_thread::sleep_for(50ms);
      let_go = open_descriptor_count() <= base + flood.size() + 1;
    }
    EXPECT_TRUE(let_go) << "refused connections are let go after a moment";
    flood.clear();
    for (const auto& r : refused_clients(1)) EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
  }
  auto in = f.ssh({"peer@127.0.0.1", "echo in"});
  EXPECT_EQ(in.out, "in\n") << in.err;
  EXPECT_EQ(in.exit_code, 0);
  EXPECT_EQ(shell_answer(shell, "echo done\n", "done\n"), "done\n");
  ssh_channel_free(shell);
}

TEST(MeshSshForwarding, ARelayToASilentTargetEndsWithItsSession) {
  // A target that accepts and never speaks: the relay must not wait on it once the session ends.
  std::uint16_t port = 0;
  int target = listen_loopback(port);
  const std::string dest = "127.0.0.1:" + std::to_string(port);
  for (const char* ending : {"end_session", "client gone", "server stop"}) {
    MeshServerFixture f;
    LogCapture logs;
    TempDir logdir;
    auto ssh = f.ssh_background({"-W", dest, "peer@127.0.0.1"}, logdir / "ssh.log");
    auto id = f.wait_authenticated();
    ASSERT_TRUE(id) << ending;
    int held = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0) << ending;
    ASSERT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip open target:" + dest)) << ending;
    if (std::string_view(ending) == "end_session")
      EXPECT_TRUE(f.server().end_session(*id));
    else if (std::string_view(ending) == "client gone")
      ssh.stop(0ms);
    else
      EXPECT_TRUE(f.server().stop());
    EXPECT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip bridge ended target:" + dest + " error:session ended")) << ending;
    // The relay let go of the target: it reads the end of the stream, and a write then fails.
    pollfd p{held, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << ending;
    char c;
    EXPECT_EQ(::recv(held, &c, 1, 0), 0) << ending;
    ::close(held);
  }
  ::close(target);
}

TEST(MeshSshForwarding, ARelayStillReachingItsTargetEndsWithItsSession) {
  // A target whose accept queue is full never answers the connection: the session ends while
  // the relay still waits for it, and the relay says so as it does once relaying.
  std::uint16_t port = 0;
  int stuck = listen_loopback(port, 0);
  kt::testing::Client filler(port, 1000);
  const std::string dest = "127.0.0.1:" + std::to_string(port);
  MeshServerFixture f;
  LogCapture logs;
  TempDir logdir;
  auto ssh = f.ssh_background({"-W", dest, "peer@127.0.0.1"}, logdir / "ssh.log");
  auto id = f.wait_authenticated();
  ASSERT_TRUE(id);
  ASSERT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip open target:" + dest));
  EXPECT_TRUE(f.server().end_session(*id));
  EXPECT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip bridge ended target:" + dest + " error:session ended"));
  EXPECT_EQ(logs.count("direct-tcpip connect timed out"), 0u);
  ::close(stuck);
}

}  // namespace
}  // namespace mesh_ssh
