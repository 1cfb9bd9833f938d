// This device's side of the mesh SSH server through its commands, with OpenSSH's ssh and
// ssh-keygen as the peers and oracles: the identity fingerprint, arming on loopback, the live
// sessions list and ending one, the on-demand key refresh, and giving up the account.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/database/database.hpp"
#include "app/services/database/database_sql.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "mesh_ssh/identity.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/log_hold.hpp"
#include "testing/support/reply_text.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The result-giving form of run_program (test_process.hpp has a throwing one of the same name).
testing::ProgramResult prog(const std::vector<std::string>& argv) {
  // Naming both argument types picks the overload that returns a result, so a program that fails
  // can be examined by its exit code.
  return testing::run_program(argv, std::string(), std::map<std::string, std::string>());
}

// "256 SHA256:... comment (ED25519)" -> the fingerprint field.
std::string keygen_fingerprint(const std::filesystem::path& file) {
  auto r = prog({"ssh-keygen", "-lf", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The field lies between the first two spaces. In "256 SHA256:abc laptop (ED25519)" they are at
  // 3 and 14, so 14 - 3 - 1 = 10 characters are taken from position 4, giving "SHA256:abc".
  auto first = r.out.find(' ');
  auto second = r.out.find(' ', first + 1);
  return r.out.substr(first + 1, second - first - 1);
}

// Drives the mesh commands through a dispatcher as the app's page would, with real ssh processes
// as peers. The clients' key files have a directory of their own, so wiping the app's state, as
// the identity reset does, leaves them usable.
struct MeshSshCommands : ::testing::Test {
  testing::TempDir dir{"kt-mesh-svc"};
  testing::TempDir keys{"kt-mesh-keys"};
  HeadlessShell shell;
  AppState state;
  // Declared after state and shell because it is built from both: members are constructed in this
  // order and destroyed in reverse.
  Dispatcher d{state, shell};

  MeshSshCommands() {
    state.paths = std::make_shared<AppPaths>(dir.path());
    // The last argument is the database, absent here, so the authorized keys of tests that keep
    // this service come from the mirror file. Tests that need host rows build another service with
    // a database.
    state.mesh = MeshService::new_with_deps(state.paths, nullptr, nullptr);
    register_mesh_commands(d);
  }
  // Acts on whichever service state.mesh holds by then, since some tests replace the one made in
  // the constructor.
  ~MeshSshCommands() override { state.mesh->shutdown_sidecar(); }

  // An ASSERT that fails in here leaves this helper, not the test that called it.
  void sign_in() { ASSERT_TRUE(state.paths->set_user_scoped("u-1", "u-1")); }
  // The server side alone; arming through the mesh needs it running (mesh_enable_test.cpp).
  Result<mesh_ssh::SocketAddr> arm() { return state.mesh->ssh()->start(); }
  bool disarm() {
    state.mesh->ssh()->stop();
    return true;
  }
  std::filesystem::path state_dir() const { return state.paths->mesh_state_dir(); }

  // Returns the private key's path; ssh-keygen puts the public half next to it with .pub added,
  // and the name becomes the key's comment.
  std::filesystem::path make_key(const std::string& name) {
    auto path = keys.path() / name;
    auto r = prog({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }
  // Trailing newlines are cut so that the text is one bare key line, as the mirror and the
  // server's list are given it.
  static std::string public_line(const std::filesystem::path& key) {
    auto r = prog({"cat", key.string() + ".pub"});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::uint16_t port() {
    auto s = d.call_sync("mesh_ssh_sessions", json::object());
    EXPECT_TRUE(s.has_value());
    if (!s || !(*s)["listening"].is_string()) return 0;
    auto text = (*s)["listening"].get<std::string>();
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }
  // The options shut out the user's own setup: no config file, no extra keys from an agent, no
  // prompt that could hang the test, no known_hosts entry. The port is element 4, and tests whose
  // server is not the one behind d overwrite it there, so keep that position.
  std::vector<std::string> ssh_argv(const std::filesystem::path& key, const std::string& command) {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port()),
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
            command};
  }
  json sessions() { return (*d.call_sync("mesh_ssh_sessions", json::object()))["sessions"]; }
  // A connection can be listed before it has authenticated, with no fingerprint yet, so the wait
  // is for that field and not for a first entry. After 10 s it returns null; callers test
  // is_object().
  json wait_authenticated() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      for (const auto& s : sessions())
        if (s["fingerprint"].is_string()) return s;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

TEST_F(MeshSshCommands, IdentityFingerprintIsWhatSshKeygenPrints) {
  EXPECT_EQ(d.call_sync("mesh_ssh_identity", json::object()).error(), "Mesh account changed or is not signed in");
  sign_in();
  auto id = d.call_sync("mesh_ssh_identity", json::object());
  ASSERT_TRUE(id) << id.error();
  const auto fp = (*id)["fingerprint"].get<std::string>();
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // same form is used for prefixes throughout.
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  // ssh-keygen works out the fingerprint independently from the files on disk. Asking for both
  // halves also shows that the private and the public file belong to the same pair.
  EXPECT_EQ(fp, keygen_fingerprint(state_dir() / "ssh_id_ed25519.pub"));
  EXPECT_EQ(fp, keygen_fingerprint(state_dir() / "ssh_id_ed25519"));
  // The same pair on the next call, and the same line mesh_self_pubkey gives.
  EXPECT_EQ(*d.call_sync("mesh_ssh_identity", json::object()), *id);
  EXPECT_EQ(*d.call_sync("mesh_self_pubkey", json::object()), (*id)["publicKey"]);
  EXPECT_EQ((*id)["publicKey"].get<std::string>().rfind("ssh-ed25519 ", 0), 0u);
}

// The refusal must leave nothing half done: no listener, and the accepting switch still off.
TEST_F(MeshSshCommands, ArmingRefusesASignedOutDevice) {
  auto r = d.call_sync("mesh_set_accepting_incoming", {{"accept", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mesh account changed or is not signed in");
  auto s = *d.call_sync("mesh_ssh_sessions", json::object());
  EXPECT_EQ(s["listening"], nullptr);
  EXPECT_EQ(s["acceptingIncoming"], false);
}

TEST_F(MeshSshCommands, LiveSessionIsListedWithItsKeyAndEndedOnRequest) {
  testing::LogCapture logs;
  sign_in();
  auto client = make_key("laptop");
  // The mirror has to be in place before arming, because arming an empty server seeds its key list
  // from it. It names its owner, and seeding depends on that matching the signed-in account.
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  // Outside a running mesh the switch refuses; the server itself arms.
  EXPECT_EQ(d.call_sync("mesh_set_accepting_incoming", {{"accept", true}}).error(), "mesh is not enabled");
  ASSERT_TRUE(arm());
  EXPECT_TRUE(logs.contains("INFO [Mesh] seeded authorized_pubkeys source:mirror n:1")) << ::testing::PrintToString(logs.lines());
  auto listing = *d.call_sync("mesh_ssh_sessions", json::object());
  ASSERT_TRUE(listing["listening"].is_string());
  EXPECT_EQ(listing["listening"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(listing["sessions"], json::array());

  // The command sleeps longer than the waits below, so an exit within them can only come from the
  // session being ended.
  auto ssh = testing::TestProcess::start(ssh_argv(client, "sleep 30"));
  auto s = wait_authenticated();
  ASSERT_TRUE(s.is_object()) << sessions().dump();
  EXPECT_EQ(s["fingerprint"], keygen_fingerprint(client.string() + ".pub"));
  EXPECT_EQ(s["user"], "peer");
  EXPECT_EQ(s["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  // The bound tells milliseconds from seconds: a present-day time is above 1.7 trillion in
  // milliseconds but only about 1.7 billion in seconds.
  EXPECT_GT(s["connectedAt"].get<std::int64_t>(), 1'700'000'000'000);

  EXPECT_EQ(*d.call_sync("mesh_ssh_end_session", {{"id", s["id"]}}), nullptr);
  auto code = ssh.wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the client stayed connected";
  EXPECT_NE(*code, 0);
  EXPECT_EQ(sessions(), json::array());
  // Ending the same id again is an error with its own text, not a silent success, so a page
  // holding an old list learns that the session is gone.
  EXPECT_EQ(d.call_sync("mesh_ssh_end_session", {{"id", s["id"]}}).error(), "That session has already ended.");

  // Arming twice keeps the listener; disarming stops it.
  const auto before = port();
  ASSERT_TRUE(arm());
  // An unchanged port shows that the second arming did not open a new listener, which would have
  // broken the address already given out.
  EXPECT_EQ(port(), before);
  disarm();
  EXPECT_EQ((*d.call_sync("mesh_ssh_sessions", json::object()))["listening"], nullptr);
}

// Keys the server holds (a refresh's) are newer than the mirror: arming again keeps them, so the
// device they admit gets in at once however empty or stale the mirror is.
TEST_F(MeshSshCommands, ArmingKeepsTheKeysTheServerHolds) {
  sign_in();
  auto client = make_key("laptop");
  const std::string stale = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMc2Fkz6jzKKvPgyBpXAu5tvG1Nz3oBs7+Xq8mDEKUOH stale";
  // One mirror without keys and one with a key that is not the client's. Taking over either in
  // place of the server's list would lock the client out.
  const std::vector<std::vector<std::string>> mirrors = {{}, {stale}};
  for (const auto& mirror : mirrors) {
    mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", mirror);
    // The list can be filled while the server is not listening, which is how it comes to hold keys
    // before arm() runs.
    state.mesh->ssh()->server().update_authorized_pubkeys({public_line(client)});
    testing::LogCapture logs;
    ASSERT_TRUE(arm());
    EXPECT_EQ(logs.count("seeded authorized_pubkeys"), 0u) << mirror.size();
    auto in = prog(ssh_argv(client, "echo in"));
    EXPECT_EQ(in.out, "in\n") << mirror.size() << in.err;
    disarm();
  }
}

TEST_F(MeshSshCommands, UnknownKeyRefreshesTheListOnceAndTheRetryGetsIn) {
  testing::LogCapture logs;
  sign_in();
  auto client = make_key("phone");
  // Armed before the mirror is written, so the server starts with no keys. In the other order
  // arming would seed the key and the first attempt would already get in.
  ASSERT_TRUE(arm());
  // The key arrives in the owner's list after the server was armed without it.
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  auto first = prog(ssh_argv(client, "echo in"));
  // The attempt that triggers the refresh is still refused: the login does not wait for the new
  // list.
  EXPECT_EQ(first.exit_code, 255);
  EXPECT_EQ(logs.count("firing on-demand refresh hook"), 1u);
  // The refresh runs apart from the refused login, so the retry must wait until the list is
  // updated or it could be refused as well.
  ASSERT_TRUE(logs.wait_for("[MeshSSH] authorized_pubkeys updated prev:0 now:1", 5s));
  auto second = prog(ssh_argv(client, "echo in"));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "in\n");
}

TEST_F(MeshSshCommands, ShutdownCancelsAPendingRefreshAndItsListIsNeverApplied) {
  testing::LogCapture logs;
  sign_in();
  auto client = make_key("tablet");
  // Declared before the service, so they outlive it: the refresh callback writes to them from
  // another thread.
  std::atomic<bool> asked{false}, cancelled{false};
  // Stands in for a slow key pull. It blocks until it is told to stop and then still returns a
  // list holding the client's key, so the checks below fail if a result that arrives after
  // cancellation is used.
  auto svc = MeshSshService::create(state.paths, [&](const std::string& owner, std::stop_token st) {
    EXPECT_EQ(owner, "u-1");
    asked = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
    cancelled = true;
    return std::optional<std::vector<std::string>>(std::vector<std::string>{public_line(client)});
  });
  auto addr = svc->start();
  ASSERT_TRUE(addr) << addr.error().message;
  auto argv = ssh_argv(client, "true");
  // ssh_argv asks d for the port, but the listener here belongs to svc, so the port is replaced.
  argv[4] = std::to_string(addr->port);
  EXPECT_EQ(prog(argv).exit_code, 255);
  // The refusal can reach the client before the refresh has begun. Shutting down before the
  // callback is entered would test nothing, hence the wait of up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked.load());
  svc->shutdown();
  // Checked straight after shutdown() returns, so shutdown has to wait for the callback to finish
  // and not merely signal it.
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(logs.count("[MeshSSH] on-demand key refresh"), 0u);
  EXPECT_EQ(logs.count("[MeshSSH] authorized_pubkeys updated prev:0 now:1"), 0u);
  EXPECT_EQ(svc->status().listening, std::nullopt);
  // Shutdown is final: unlike after stop(), the same service cannot be started again.
  EXPECT_EQ(svc->start().error().message, "ssh server failure: shutting down");
}

TEST_F(MeshSshCommands, AccountChangeCutsSessionsAndStopsTheServer) {
  sign_in();
  auto client = make_key("desk");
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  ASSERT_TRUE(arm());
  auto ssh = testing::TestProcess::start(ssh_argv(client, "sleep 30"));
  ASSERT_TRUE(wait_authenticated().is_object());
  {
    // The change lasts as long as the guard, and the sessions must be gone while it is still held.
    // The scope ends it before the next account signs in.
    auto guard = state.mesh->begin_account_change();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(ssh.wait_exit(10s).has_value());
    EXPECT_EQ(state.mesh->ssh()->active_connection_count(), 0u);
  }
  auto s = *d.call_sync("mesh_ssh_sessions", json::object());
  EXPECT_EQ(s["listening"], nullptr);
  EXPECT_EQ(s["acceptingIncoming"], false);

  // The next account arms the server with its own list only; a mirror bound to another owner
  // seeds nothing and says nothing.
  ASSERT_TRUE(state.paths->set_user_scoped("u-2", "u-2"));
  auto other = make_key("other");
  testing::LogCapture logs;
  // Written where the current account's mirror is looked for, but naming u-1 as its owner. The
  // owner inside is what counts, so u-1's device must not be let into u-2's server.
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  ASSERT_TRUE(arm());
  EXPECT_EQ(logs.count("seeded authorized_pubkeys"), 0u);
  EXPECT_EQ(prog(ssh_argv(client, "echo in")).exit_code, 255);
  state.mesh->ssh()->stop();
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-2", {public_line(other)});
  ASSERT_TRUE(arm());
  EXPECT_TRUE(logs.contains("INFO [Mesh] seeded authorized_pubkeys source:mirror n:1"));
  // Reading the policy also applies it to the server, so u-2's own policy is in force before its
  // device connects. None is stored for u-2 yet, and the default does not restrict.
  ASSERT_TRUE(d.call_sync("mesh_get_ssh_access_policy", json::object()));
  auto in = prog(ssh_argv(other, "echo in"));
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, "in\n");
  EXPECT_EQ(prog(ssh_argv(client, "echo in")).exit_code, 255);
}

// ---- the SSH access policy: its file, its checks, and what it does to admission ----

std::string file_text(const std::filesystem::path& p) {
  // Reads byte for byte, blanks and newlines included, so the result can be compared with exact
  // file contents. A file that cannot be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
  // so a regular file of mode 0600 compares equal to 0600.
  return st.st_mode & 07777;
}

// Adds builders for the policy's JSON to the command fixture. A save passes the revision its
// editor started from; when accepted, the reply and the file carry that number plus one.
struct MeshSshPolicy : MeshSshCommands {
  // Spelled out by hand and not asked of the app, so a change of the file's place on disk makes
  // these tests fail.
  std::filesystem::path policy_file() const { return dir.path() / "users" / "u-1" / "mesh-ssh-access.json"; }
  json device(const std::string& host, const std::string& fp) {
    return {{"hostId", host}, {"label", "L " + host}, {"address", "100.64.0.9"}, {"fingerprint", fp}};
  }
  json policy(std::uint64_t revision, bool enabled, json devices = json::array(), std::string owner = "u-1") {
    return {{"ownerTolvenId", owner}, {"revision", revision}, {"enabled", enabled}, {"allowedDevices", devices}};
  }
  CommandReply save(const json& p) { return d.call_sync("mesh_set_ssh_access_policy", {{"policy", p}}); }
  // An accepted reply gives an empty string. It expects errors to be JSON strings, and get()
  // throws on any other type.
  static std::string text(const CommandReply& r) { return r ? std::string() : r.error().get<std::string>(); }
};

TEST_F(MeshSshPolicy, SignedOutDeviceHasNoPolicy) {
  for (const char* cmd : {"mesh_get_ssh_access_policy", "mesh_list_ssh_access_devices"})
    EXPECT_EQ(d.call_sync(cmd, json::object()).error(), "Mesh account changed or is not signed in") << cmd;
  EXPECT_EQ(save(policy(0, false)).error(), "Mesh account changed or is not signed in");
}

TEST_F(MeshSshPolicy, SavesCountRevisionsAndAStaleEditorIsRefused) {
  sign_in();
  // The page gets the members in the policy's own order.
  EXPECT_EQ(testing::reply_text_of(d, "mesh_get_ssh_access_policy"),
            R"({"ownerTolvenId":"u-1","revision":0,"enabled":false,"allowedDevices":[]})");
  // Reading gives the default policy at revision 0 without creating the file.
  EXPECT_FALSE(std::filesystem::exists(policy_file()));

  auto key = make_key("laptop");
  const auto fp = keygen_fingerprint(key.string() + ".pub");
  auto saved = save(policy(0, true, json::array({device("h-1", fp)})));
  ASSERT_TRUE(saved) << text(saved);
  EXPECT_EQ(*saved, policy(1, true, json::array({device("h-1", fp)})));
  // The whole text is compared, which fixes the version wrapper and the order of the members as
  // well as the values.
  EXPECT_EQ(file_text(policy_file()),
            R"({"version":1,"policy":{"ownerTolvenId":"u-1","revision":1,"enabled":true,"allowedDevices":[)"
            R"({"hostId":"h-1","label":"L h-1","address":"100.64.0.9","fingerprint":")" +
                fp + R"("}]}})");
  // Access for the owner alone, since the file decides who may log in to this device.
  EXPECT_EQ(file_mode(policy_file()), 0600u);
  EXPECT_EQ(*d.call_sync("mesh_get_ssh_access_policy", json::object()), *saved);
  const std::string saved_text = R"({"ownerTolvenId":"u-1","revision":2,"enabled":true,"allowedDevices":[)"
                                 R"({"hostId":"h-1","label":"L h-1","address":"100.64.0.9","fingerprint":")" +
                                 fp + R"("}]})";
  // The reply's raw text is compared because two json objects are equal whatever the order of
  // their members. Saving with revision 1, the stored one, gives revision 2.
  EXPECT_EQ(testing::reply_text_of(d, "mesh_set_ssh_access_policy",
                                   {{"policy", policy(1, true, json::array({device("h-1", fp)}))}}),
            saved_text);
  EXPECT_EQ(testing::reply_text_of(d, "mesh_get_ssh_access_policy"), saved_text);

  // A second editor that started from revision 0 changes nothing.
  EXPECT_EQ(save(policy(0, false)).error(), "Mesh SSH access policy: Policy changed. Reload before saving.");
  // Another account's policy is refused before anything is written.
  EXPECT_EQ(save(policy(1, false, json::array(), "u-2")).error(), "Mesh account changed or is not signed in");
  // Still 2: neither the stale save nor the one for another owner used up a revision.
  EXPECT_EQ((*d.call_sync("mesh_get_ssh_access_policy", json::object()))["revision"], 2);
  ASSERT_TRUE(save(policy(2, false)));
  EXPECT_EQ((*d.call_sync("mesh_get_ssh_access_policy", json::object()))["revision"], 3);
  // Nothing but the file itself is left in the directory.
  std::size_t entries = 0;
  // Counts by prefix so that a temporary file left over from a save, named after the real one,
  // would show up as a second entry.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(policy_file().parent_path()))
    entries += e.path().filename().string().rfind("mesh-ssh-access", 0) == 0 ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // The last revision that can still be stored.
  std::ofstream(policy_file(), std::ios::trunc)
      << R"({"version":1,"policy":{"ownerTolvenId":"u-1","revision":9007199254740991,"enabled":false,"allowedDevices":[]}})";
  // The save quotes the stored revision, so it is not stale, and the limit alone refuses it.
  // 9007199254740991 is 2^53 - 1, the top of the range in which a double, and so a JavaScript
  // number, counts integers without gaps.
  EXPECT_EQ(save(policy(9007199254740991ull, false)).error(), "Mesh SSH access policy: Policy revision exhausted");
}

TEST_F(MeshSshPolicy, PoliciesThatFailTheirChecksAreNotStored) {
  sign_in();
  auto a = make_key("a"), b = make_key("b");
  const auto fa = keygen_fingerprint(a.string() + ".pub"), fb = keygen_fingerprint(b.string() + ".pub");
  // 64 digest bytes make 512 bits, which take 86 base64 characters without padding, so this is a
  // well-formed fingerprint of the wrong kind. That is why it gets a different error from text
  // that cannot be parsed.
  const std::string sha512 = "SHA512:" + std::string(86, 'A');
  json many = json::array();
  // One more than the limit of 256. All entries share one fingerprint, so the expected error also
  // shows that the count is checked before duplicates.
  for (int i = 0; i < 257; ++i) many.push_back(device("h" + std::to_string(i), fa));
  // Each row breaks one rule. The row with a repeated host uses two different keys and the row
  // with a repeated key two different hosts, so that neither can be refused for the other's
  // reason.
  struct Case {
    const char* what;
    json devices;
    std::string error;
  } cases[] = {
      {"257 devices", many, "Invalid policy owner or too many devices"},
      {"empty host id", json::array({device("", fa)}), "Invalid or duplicate device"},
      {"host id of 257 bytes", json::array({device(std::string(257, 'h'), fa)}), "Invalid or duplicate device"},
      {"label of 1025 bytes",
       json::array({json{{"hostId", "h"}, {"label", std::string(1025, 'l')}, {"address", ""}, {"fingerprint", fa}}}),
       "Invalid or duplicate device"},
      {"address of 1025 bytes",
       json::array({json{{"hostId", "h"}, {"label", ""}, {"address", std::string(1025, 'a')}, {"fingerprint", fa}}}),
       "Invalid or duplicate device"},
      {"same host twice", json::array({device("h", fa), device("h", fb)}), "Invalid or duplicate device"},
      {"no fingerprint at all", json::array({device("h", "not a fingerprint")}), "Invalid SSH fingerprint"},
      {"SHA-512", json::array({device("h", sha512)}), "Invalid or duplicate SSH fingerprint"},
      {"padded base64", json::array({device("h", fa + "=")}), "Invalid SSH fingerprint"},
      {"same key twice", json::array({device("h1", fa), device("h2", fa)}), "Invalid or duplicate SSH fingerprint"},
  };
  for (const auto& c : cases) {
    // Revision 0 stays right for every row because no refused save stores anything; the missing
    // file after the loop confirms it.
    auto r = save(policy(0, true, c.devices));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "Mesh SSH access policy: " + c.error) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(policy_file()));

  // The limits themselves are accepted.
  json edge = json::array();
  // One device with each text at its greatest length, then 255 more, making exactly 256.
  edge.push_back({{"hostId", std::string(256, 'h')},
                  {"label", std::string(1024, 'l')},
                  {"address", std::string(1024, 'a')},
                  {"fingerprint", fa}});
  for (int i = 0; i < 255; ++i) {
    auto k = std::string(32, static_cast<char>('a' + i % 26)) + std::to_string(i);
    // A SHA-256 digest is 32 bytes. Filling it with i, from 0 to 254, gives 255 different digests,
    // and so no duplicate fingerprints. They are encoded without padding because a trailing = is
    // refused.
    std::vector<std::uint8_t> digest(32, static_cast<std::uint8_t>(i));
    edge.push_back(device("d" + std::to_string(i), "SHA256:" + mesh_ssh::base64(digest.data(), 32, false)));
  }
  auto r = save(policy(0, true, edge));
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ((*r)["allowedDevices"].size(), 256u);
}

TEST_F(MeshSshPolicy, ThePolicyArgumentIsReadStrictly) {
  sign_in();
  auto p = policy(0, false);
  auto extra = p;
  extra["note"] = "x";
  auto no_revision = p;
  no_revision.erase("revision");
  // The device lacks its fingerprint, so strict reading has to reach into the nested entries and
  // not stop at the policy itself.
  auto three_keys = policy(0, true, json::array({json{{"hostId", "h"}, {"label", ""}, {"address", ""}}}));
  auto negative = p;
  negative["revision"] = -1;
  struct Case {
    const char* what;
    json arg;
    std::string fragment;
  } cases[] = {
      {"unknown key", extra, "unknown field `note`"},
      {"no revision", no_revision, "missing field `revision`"},
      {"device with three keys", three_keys, "missing field `fingerprint`"},
      {"negative revision", negative, "-1"},
  };
  for (const auto& c : cases) {
    auto r = save(c.arg);
    ASSERT_FALSE(r) << c.what;
    // The prefix shows that the argument was refused while being decoded, before the policy's own
    // checks, whose errors begin with "Mesh SSH access policy".
    EXPECT_EQ(text(r).rfind("invalid args `policy` for command `mesh_set_ssh_access_policy`: ", 0), 0u) << text(r);
    EXPECT_NE(text(r).find(c.fragment), std::string::npos) << c.what << ": " << text(r);
  }
  // The positional form of the same policy is accepted.
  auto r = save(json::array({"u-1", 0, false, json::array()}));
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(*r, policy(1, false));
}

TEST_F(MeshSshPolicy, StoredFilesThatCannotBeTrustedCloseInboundAccess) {
  sign_in();
  auto client = make_key("laptop");
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  ASSERT_TRUE(arm());
  ASSERT_TRUE(d.call_sync("mesh_get_ssh_access_policy", json::object()));
  // The client gets in before any file is damaged, so the refusals in the loop can be put down to
  // the stored policy and not to the key.
  ASSERT_EQ(prog(ssh_argv(client, "true")).exit_code, 0);

  const std::string good =
      R"({"version":1,"policy":{"ownerTolvenId":"u-1","revision":3,"enabled":false,"allowedDevices":[]}})";
  // Blanks after the JSON are harmless, so this is a valid policy of exactly 1048576 bytes (1
  // MiB). The last row adds one byte, which leaves size as its only fault.
  std::string padded = good + std::string(1048576 - good.size(), ' ');
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"version 2",
       R"({"version":2,"policy":{"ownerTolvenId":"u-1","revision":3,"enabled":false,"allowedDevices":[]}})",
       "Unsupported policy version or wrong account"},
      {"another owner",
       R"({"version":1,"policy":{"ownerTolvenId":"u-2","revision":3,"enabled":false,"allowedDevices":[]}})",
       "Unsupported policy version or wrong account"},
      {"extra top-level key",
       R"({"version":1,"x":0,"policy":{"ownerTolvenId":"u-1","revision":3,"enabled":false,"allowedDevices":[]}})",
       "unknown field `x`"},
      {"one byte too many", padded + " ", "Policy file too large"},
  };
  for (const auto& c : cases) {
    std::ofstream(policy_file(), std::ios::trunc | std::ios::binary) << c.text;
    // The read is what makes the server notice the changed file. When it fails, the server shuts
    // everybody out; it does not go on with the policy it had.
    auto r = d.call_sync("mesh_get_ssh_access_policy", json::object());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(text(r).rfind("Mesh SSH access policy: ", 0), 0u) << text(r);
    EXPECT_NE(text(r).find(c.error), std::string::npos) << c.what << ": " << text(r);
    // Nobody gets in while the file is unusable, and it blocks saving too.
    EXPECT_EQ(prog(ssh_argv(client, "true")).exit_code, 255) << c.what;
    // Saving fails with the same error the read gave. Overwriting an unreadable file would lose
    // whatever restriction it held, so its bytes must stay as they were.
    EXPECT_EQ(save(policy(3, false)).error(), r.error()) << c.what;
    EXPECT_EQ(file_text(policy_file()), c.text) << c.what;
  }
  // A file of exactly the limit is read, and access opens again.
  std::ofstream(policy_file(), std::ios::trunc | std::ios::binary) << padded;
  auto r = d.call_sync("mesh_get_ssh_access_policy", json::object());
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ((*r)["revision"], 3);
  // Access opens after one successful read, on the same listener; no new arming is needed.
  EXPECT_EQ(prog(ssh_argv(client, "true")).exit_code, 0);
}

TEST_F(MeshSshPolicy, SavingCutsLiveSessionsOutsideTheAllowListAndArmingAppliesTheStoredOne) {
  testing::LogCapture logs;
  sign_in();
  auto laptop = make_key("laptop"), phone = make_key("phone");
  const auto phone_fp = keygen_fingerprint(phone.string() + ".pub");
  // Both keys are authorized throughout, so each difference in admission below comes from the
  // policy.
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(laptop), public_line(phone)});
  ASSERT_TRUE(arm());

  auto live = testing::TestProcess::start(ssh_argv(laptop, "sleep 30"));
  ASSERT_TRUE(wait_authenticated().is_object());
  auto saved = save(policy(0, true, json::array({device("phone", phone_fp)})));
  ASSERT_TRUE(saved) << text(saved);
  EXPECT_TRUE(live.wait_exit(10s).has_value()) << "the laptop's session outlived the policy";
  // The one revoked session is the laptop's, cut by the save itself and not at its next login.
  EXPECT_EQ(logs.count("[MeshSSH] SSH access policy applied restricted:true allowed:1 revoked_sessions:1"), 1u);
  EXPECT_EQ(prog(ssh_argv(laptop, "true")).exit_code, 255);
  auto in = prog(ssh_argv(phone, "echo in"));
  EXPECT_EQ(in.exit_code, 0) << in.err;

  // The stored policy holds across a stop and a new arming, and across an account change.
  disarm();
  { ASSERT_TRUE(state.mesh->begin_account_change()); }
  sign_in();
  ASSERT_TRUE(arm());
  ASSERT_TRUE(d.call_sync("mesh_get_ssh_access_policy", json::object()));
  EXPECT_EQ(prog(ssh_argv(laptop, "true")).exit_code, 255);
  EXPECT_EQ(prog(ssh_argv(phone, "true")).exit_code, 0);

  // Switching it off lets the laptop back in.
  ASSERT_TRUE(save(policy(1, false, json::array({device("phone", phone_fp)}))));
  EXPECT_EQ(prog(ssh_argv(laptop, "true")).exit_code, 0);
  // Enabled with an empty list admits nobody.
  ASSERT_TRUE(save(policy(2, true)));
  EXPECT_EQ(prog(ssh_argv(phone, "true")).exit_code, 255);
}

TEST_F(MeshSshPolicy, SelectableDevicesComeFromTheHostTableWithoutThisDevice) {
  EXPECT_EQ(d.call_sync("mesh_list_ssh_access_devices", json::object()).error(),
            "Mesh account changed or is not signed in");
  sign_in();
  // Without a database this is an error and not an empty list, so the page can tell "unknown" from
  // "no devices".
  EXPECT_EQ(d.call_sync("mesh_list_ssh_access_devices", json::object()).error(),
            "Mesh SSH access policy: Device list unavailable");

  auto db = DatabaseService::create(state.paths->db_path().string());
  ASSERT_TRUE(db) << db.error().message;
  auto other = make_key("other"), self = make_key("self");
  // The row added for self below takes this id, which is how the listing knows the device it runs
  // on and leaves it out.
  auto host_id = mesh_ssh::ensure_host_id(state_dir());
  ASSERT_TRUE(host_id);
  auto add = [&](const std::string& id, const std::filesystem::path& key) {
    // The public key lives in the row's extra JSON together with the account that owns it; the
    // listing works out the fingerprint from that key line.
    json extra = {{"host_type", "kestrune-mesh"}, {"mesh_pubkey", public_line(key)}, {"mesh_owner_tolven", "u-1"}};
    ASSERT_TRUE((*db)->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c,
                                      "INSERT INTO hosts(id,label,address,created_at,updated_at,host_type,sync_status,"
                                      "extra) VALUES(?1,?2,'100.64.0.1',1,1,'kestrune-mesh',0,?3)"));
      st.bind(1, id).bind(2, "Label " + id).bind(3, extra.dump());
      return st.run();
    }));
  };
  add("h-other", other);
  add(*host_id, self);
  // The fixture's service has no database, so a second one is made with it, and a second
  // dispatcher gets the commands for it.
  auto mesh = MeshService::new_with_deps(state.paths, nullptr, *db);
  Dispatcher d2{state, shell};
  state.mesh = mesh;
  register_mesh_commands(d2);
  auto list = d2.call_sync("mesh_list_ssh_access_devices", json::object());
  ASSERT_TRUE(list) << list.error().dump();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  EXPECT_EQ((*list)[0]["hostId"], "h-other");
  EXPECT_EQ((*list)[0]["fingerprint"], keygen_fingerprint(other.string() + ".pub"));
  // Compared as raw text as well, because the members' order in the reply would not show in a
  // comparison of json values.
  EXPECT_EQ(testing::reply_text_of(d2, "mesh_list_ssh_access_devices"),
            R"([{"hostId":"h-other","label":"Label h-other","address":"100.64.0.1","fingerprint":")" +
                keygen_fingerprint(other.string() + ".pub") + R"("}])");
}

// Works on plain values, with no server or files. Two host rows and one usable platform line give
// three keys, device keys first. Blanks around a key line are trimmed and a line of nothing but
// blanks is dropped, so platform_count is 1 and not 2.
TEST(MeshAdmissionMerge, OwnRowsTakeTheFileOptOutAndTheLogSaysWhatWasAdmitted) {
  using mesh_platform_admission::DeviceEntry;
  const std::vector<DeviceEntry> rows = {{"other", " ssh-ed25519 AAAA other ", true},
                                         {"self", "ssh-ed25519 SSSS self", false}};
  const std::vector<std::string> platform = {"ssh-ed25519 PPPP p", "  "};
  // The last argument is the opt-out read from this device's file. The other device's row carries
  // a true flag, and the platform key is admitted all the same: another device's flag has no say
  // here.
  auto in = resolve_with_file_opt_out(rows, platform, "self", false);
  EXPECT_EQ(in.keys,
            (std::vector<std::string>{"ssh-ed25519 AAAA other", "ssh-ed25519 SSSS self", "ssh-ed25519 PPPP p"}));
  EXPECT_EQ(in.device_count, 2u);
  EXPECT_EQ(in.platform_count, 1u);
  EXPECT_TRUE(in.self_present);
  // The file overrides the row's flag for this device, and only for it.
  auto out = resolve_with_file_opt_out(rows, platform, "self", true);
  EXPECT_EQ(out.keys.size(), 2u);
  // Opted out without an own row: no platform key at all.
  auto lost = resolve_with_file_opt_out({rows[0]}, platform, "self", true);
  EXPECT_EQ(lost.keys, std::vector<std::string>{"ssh-ed25519 AAAA other"});
  EXPECT_FALSE(lost.self_present);
  // The count still tells how many platform keys there were, though none was admitted; the log
  // needs it to say how many were skipped.
  EXPECT_EQ(lost.platform_count, 1u);

  // The arguments are device keys, platform keys, opted out, own row found, and own id. With no
  // platform keys there is nothing to report, even when opted out. Of 3 platform keys with the
  // opt-out set, 0 are admitted and 3 skipped, and a missing own row puts the longer notice in
  // front.
  EXPECT_EQ(platform_admission_log(2, 0, true, false, "self"), std::nullopt);
  EXPECT_EQ(platform_admission_log(2, 1, false, true, "self"), "authorized set: 2 device + 1 platform key(s) admitted");
  EXPECT_EQ(platform_admission_log(1, 3, true, false, "h-9"),
            "own host record (h-9) not found in local sync mirror \u2014 using local opt-out preference; "
            "authorized set: 1 device + 0 platform key(s) admitted, 3 platform key(s) skipped (this device opted out)");
}

TEST_F(MeshSshPolicy, AnUnknownKeyRebuildsTheListFromTheAccountsDeviceRows) {
  testing::LogCapture logs;
  sign_in();
  auto db = DatabaseService::create(state.paths->db_path().string());
  ASSERT_TRUE(db) << db.error().message;
  auto phone = make_key("phone"), granted = make_key("granted");
  // The host type decides how a key counts: a kestrune-mesh row is one of the account's devices, a
  // kestrune-platform row a platform grant that the opt-out can keep out.
  auto add = [&](const std::string& id, const std::string& type, const std::filesystem::path& key) {
    json extra = {{"host_type", type}, {"mesh_pubkey", public_line(key)}, {"mesh_owner_tolven", "u-1"}};
    ASSERT_TRUE((*db)->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c,
                                      "INSERT INTO hosts(id,label,address,created_at,updated_at,host_type,sync_status,"
                                      "extra) VALUES(?1,'L','100.64.0.1',1,1,?2,0,?3)"));
      st.bind(1, id).bind(2, type).bind(3, extra.dump());
      return st.run();
    }));
  };
  add("h-phone", "kestrune-mesh", phone);
  add("h-granted", "kestrune-platform", granted);
  // The service being replaced is shut down first, because the fixture's destructor will reach
  // only the new one.
  state.mesh->shutdown_sidecar();
  state.mesh = MeshService::new_with_deps(state.paths, nullptr, *db);
  Dispatcher d2{state, shell};
  register_mesh_commands(d2);
  // This device opted out: the platform-granted key stays out even after the refresh.
  ASSERT_EQ(*d2.call_sync("mesh_set_platform_opt_out", {{"optOut", true}}), true);
  ASSERT_TRUE(state.mesh->ssh()->start());
  auto listening = (*d2.call_sync("mesh_ssh_sessions", json::object()))["listening"].get<std::string>();
  auto argv = ssh_argv(phone, "echo in");
  // The port comes from d2's reply, since d was set up with the first service.
  argv[4] = listening.substr(listening.rfind(':') + 1);
  EXPECT_EQ(prog(argv).exit_code, 255);
  // prev:0 shows that the rows were not read at arming; the refused attempt is what brought them
  // in. now:1 is the phone alone, with the granted key left out.
  ASSERT_TRUE(logs.wait_for("[MeshSSH] authorized_pubkeys updated prev:0 now:1", 10s));
  EXPECT_EQ(logs.count("[Mesh] unknown peer pubkey \u2014 on-demand sync pull + authorized refresh"), 1u);
  // No row was added under this device's own id, so the choice falls back to the local file and
  // the log says so.
  EXPECT_EQ(logs.count("own host record ("), 1u);
  EXPECT_EQ(logs.count("authorized set: 1 device + 0 platform key(s) admitted, 1 platform key(s) skipped"), 1u);
  auto in = prog(argv);
  EXPECT_EQ(in.exit_code, 0) << in.err;
  auto g = ssh_argv(granted, "true");
  g[4] = argv[4];
  EXPECT_EQ(prog(g).exit_code, 255);
  // Stopped here while the test's own objects still exist; the fixture's destructor runs after
  // they are gone.
  state.mesh->shutdown_sidecar();
}

// The hook's last check and its update of the list are one step under op_lock: an account
// change that comes between them waits, and so empties the list after the update, never before.
TEST_F(MeshSshPolicy, AnAccountChangeDuringTheUnknownKeyRefreshLeavesNoKeyOfTheOldAccount) {
  sign_in();
  auto db = DatabaseService::create(state.paths->db_path().string());
  ASSERT_TRUE(db) << db.error().message;
  auto phone = make_key("phone");
  json extra = {{"host_type", "kestrune-mesh"}, {"mesh_pubkey", public_line(phone)}, {"mesh_owner_tolven", "u-1"}};
  ASSERT_TRUE((*db)->with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c,
                                    "INSERT INTO hosts(id,label,address,created_at,updated_at,host_type,sync_status,"
                                    "extra) VALUES('h-phone','L','100.64.0.1',1,1,'kestrune-mesh',0,?1)"));
    st.bind(1, extra.dump());
    return st.run();
  }));
  state.mesh->shutdown_sidecar();
  state.mesh = MeshService::new_with_deps(state.paths, nullptr, *db);
  Dispatcher d2{state, shell};
  register_mesh_commands(d2);
  ASSERT_TRUE(state.mesh->ssh()->start());
  auto argv = ssh_argv(phone, "echo in");
  argv[4] = std::to_string(state.mesh->ssh()->server().health().addr.port);
  {
    // Held just before the rebuilt list goes in.
    testing::HoldAtLogLine hold({"on-demand key refresh keys:", "on-demand authorized refresh keys:"});
    // The login is refused while the refresh is still held, so the client does not wait for it.
    EXPECT_EQ(prog(argv).exit_code, 255);
    ASSERT_TRUE(hold.wait_held());
    // Runs on another thread because it has to wait for the held refresh, and the release comes
    // only later on this one. The half second that follows gives it time to reach the lock; its
    // result is not checked, as no outcome is needed yet.
    auto change = std::async(std::launch::async, [&] { return state.mesh->begin_account_change().has_value(); });
    (void)change.wait_for(500ms);
    hold.release();
    EXPECT_TRUE(change.get());
  }
  // The next account's listener, with its own (open) policy and the list as the change left it.
  ASSERT_TRUE(state.paths->set_user_scoped("u-2", "u-2"));
  // Applies u-2's policy, which restricts nobody, so that a refusal below can only mean that the
  // phone's key is no longer in the list.
  ASSERT_TRUE(d2.call_sync("mesh_get_ssh_access_policy", json::object()));
  ASSERT_TRUE(state.mesh->ssh()->start(false));
  argv[4] = std::to_string(state.mesh->ssh()->server().health().addr.port);
  auto r = prog(argv);
  EXPECT_EQ(r.exit_code, 255) << "a device of the old account got into the new one's: " << r.out;
  state.mesh->shutdown_sidecar();
}

// ---- platform opt-out, identity reset and the small mesh commands ----

TEST_F(MeshSshCommands, PlatformOptOutIsWrittenConfirmedAndReadBack) {
  sign_in();
  const auto file = state_dir() / "platform_opt_out";
  EXPECT_EQ(*d.call_sync("mesh_platform_opt_out", json::object()), false);
  // Switching off what was never on succeeds and creates no file: the absence of the file is the
  // "off" state.
  EXPECT_EQ(*d.call_sync("mesh_set_platform_opt_out", {{"optOut", false}}), false);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(*d.call_sync("mesh_set_platform_opt_out", {{"optOut", true}}), true);
  EXPECT_EQ(file_text(file), "1\n");
  EXPECT_EQ(*d.call_sync("mesh_platform_opt_out", json::object()), true);
  // Any content but blanks is an opt-out.
  std::ofstream(file, std::ios::trunc) << "0";
  EXPECT_EQ(*d.call_sync("mesh_platform_opt_out", json::object()), true);
  EXPECT_EQ(*d.call_sync("mesh_set_platform_opt_out", {{"optOut", false}}), false);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(*d.call_sync("mesh_platform_opt_out", json::object()), false);
  // Without the argument the call fails; it is not taken as either choice.
  EXPECT_FALSE(d.call_sync("mesh_set_platform_opt_out", json::object()));

  // A choice that does not land on disk is reported, not claimed.
  std::filesystem::create_directories(file);  // a directory where the file goes
  // The entry inside keeps the directory from being removed like a plain file, so the opt-out
  // cannot be cleared and the command has to say so.
  std::ofstream(file / "x") << "x";
  auto r = d.call_sync("mesh_set_platform_opt_out", {{"optOut", false}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(MeshSshCommands, GitInstallAndSecurityAccount) {
  EXPECT_EQ(d.call_sync("mesh_install_git", json::object()).error(), "no guided git install on this platform");
  // A signed-out device gets null here, where the identity and policy commands give an error.
  EXPECT_EQ(*d.call_sync("mesh_security_account", json::object()), nullptr);
  sign_in();
  EXPECT_EQ(*d.call_sync("mesh_security_account", json::object()), "u-1");
  { ASSERT_TRUE(state.mesh->begin_account_change()); }
  // The account change alone ends the sign-in; nothing else in the test signs the device out.
  EXPECT_EQ(*d.call_sync("mesh_security_account", json::object()), nullptr);
}

TEST_F(MeshSshCommands, ResetIdentityCutsSessionsAndTheNextUseHasANewKey) {
  sign_in();
  auto client = make_key("laptop");
  mesh_ssh::write_authorized_pubkeys_mirror(state_dir(), "u-1", {public_line(client)});
  // This first call creates the key pair, so there is an old fingerprint to compare with after the
  // reset.
  const auto before = (*d.call_sync("mesh_ssh_identity", json::object()))["fingerprint"];
  ASSERT_TRUE(arm());
  auto live = testing::TestProcess::start(ssh_argv(client, "sleep 30"));
  ASSERT_TRUE(wait_authenticated().is_object());

  EXPECT_EQ(*d.call_sync("mesh_reset_identity", json::object()), nullptr);
  EXPECT_TRUE(live.wait_exit(10s).has_value()) << "the session outlived the identity";
  // The whole state directory goes, the mirror of authorized keys included, and not only the key
  // pair.
  EXPECT_FALSE(std::filesystem::exists(state_dir()));
  auto s = *d.call_sync("mesh_ssh_sessions", json::object());
  EXPECT_EQ(s["listening"], nullptr);
  EXPECT_EQ(s["acceptingIncoming"], false);
  // Reset with nothing left is still fine.
  EXPECT_EQ(*d.call_sync("mesh_reset_identity", json::object()), nullptr);

  auto after = d.call_sync("mesh_ssh_identity", json::object());
  ASSERT_TRUE(after) << after.error().dump();
  // The next call builds the directory and a new pair on demand. A changed fingerprint means that
  // clients which remembered the old host key will see a different one.
  EXPECT_NE((*after)["fingerprint"], before);
  EXPECT_EQ((*after)["fingerprint"], keygen_fingerprint(state_dir() / "ssh_id_ed25519.pub"));
}

}  // namespace
}  // namespace kt
