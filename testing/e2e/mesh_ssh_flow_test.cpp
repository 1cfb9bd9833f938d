// Incoming SSH in the real window: a signed-in device shows its key fingerprint (as ssh-keygen
// prints it), accepts connections, lists OpenSSH's ssh connected into it with the client's key,
// ends that session from its row, and words an error when a session has already gone; refuses
// platform keys from its box and resets the device's key after asking.
#include <filesystem>
#include <fstream>
#include <thread>

#include "mesh_window.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The result-giving form of run_program (test_process.hpp has a throwing one of the same name).
testing::ProgramResult prog(const std::vector<std::string>& argv) {
  // The two empty arguments are written with their types, so the call resolves to the form that
  // returns a ProgramResult. Callers can then read the exit code and stderr of a program that
  // failed.
  return testing::run_program(argv, std::string(), std::map<std::string, std::string>());
}

// Takes the second space-separated field of ssh-keygen's line. For "256 SHA256:abc laptop
// (ED25519)" the spaces are at 3 and 14, so substr(4, 10) gives "SHA256:abc". Output without any
// space comes back whole, so a failed run gives an empty string.
std::string keygen_fingerprint(const fs::path& file) {
  auto r = prog({"ssh-keygen", "-lf", file.string()});
  auto first = r.out.find(' ');
  return r.out.substr(first + 1, r.out.find(' ', first + 1) - first - 1);
}

// The fixture plays both ends: the app is the device being connected to, and the system's ssh with
// a key of its own is the laptop connecting in. key_ is only a path at first; a test that connects
// must generate the key there.
class MeshSshFlow : public MeshWindow {
 protected:
  // The per-user mesh-state directory, found by the identity file the app created.
  fs::path state_dir() {
    // The error_code forms keep a directory that changes or cannot be read from throwing. An error
    // ends the walk and gives an empty path, as does finding no identity file, so callers check
    // for empty.
    std::error_code ec;
    fs::recursive_directory_iterator it(app_home_.path(), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "ssh_id_ed25519.pub") return it->path().parent_path();
    return {};
  }
  // The options cut ssh off from the machine it runs on: no user configuration, no agent keys, no
  // known_hosts kept between runs. BatchMode forbids prompts, so a refused key ends with ssh's own
  // status 255 instead of waiting for a password.
  std::vector<std::string> ssh_argv(std::uint16_t port, const std::string& command) {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port),
            "-i",
            key_.string(),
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
            "ada@127.0.0.1",
            command};
  }

  // Must stay declared before key_, whose initializer reads it; members are initialized in
  // declaration order.
  testing::TempDir keys_{"kt-e2e-meshkey"};
  fs::path key_ = keys_ / "laptop";
};

TEST_F(MeshSshFlow, FingerprintSessionsAndEndingOne) {
  // The identity is there once start-up has scoped the data directory.
  json id;
  // Asks up to 150 times with 100 ms between, so about 15 s plus the calls themselves, and stops
  // at the first answer holding "ok".
  for (int i = 0; i < 150 && !id.contains("ok"); ++i) {
    id = invoke("mesh_ssh_identity");
    if (!id.contains("ok")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(id.contains("ok")) << id.dump();
  run("document.querySelector(`.kt-nav [data-section='meshssh']`).click(); return null;");
  ASSERT_TRUE(holds("text('.kt-meshssh-fp').startsWith('SHA256:')")) << run("return text('.kt-meshssh-id-error');");
  const fs::path dir = state_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(run("return text('.kt-meshssh-fp');"), keygen_fingerprint(dir / "ssh_id_ed25519.pub"));
  EXPECT_TRUE(holds("text('.kt-meshssh-state') === 'Not accepting connections from your other devices.'"));

  // The laptop's key is one the account's authority confirms; the mesh runs.
  auto gen = prog({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f", key_.string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // The .pub file ends in a newline; it is stripped below so that the backend lists the bare key
  // line.
  std::string pub = prog({"cat", key_.string() + ".pub"}).out;
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  mesh_routes_.set_pubkeys("u-100", {pub});
  enable_mesh();
  run("$('.kt-meshssh-toggle').click(); return null;");
  ASSERT_TRUE(holds("text('.kt-meshssh-state').startsWith('Accepting connections')"))
      << run("return text('.kt-meshssh-error');");
  EXPECT_TRUE(holds("text('.kt-meshssh-toggle') === 'Stop accepting connections'"));
  const auto listing = invoke("mesh_ssh_sessions");
  const auto addr = listing["ok"]["listening"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  shot("accepting");

  // The long sleep holds the session open while the screen is checked.
  auto first = testing::TestProcess::start(ssh_argv(port, "sleep 60"));
  const std::string fp = keygen_fingerprint(key_.string() + ".pub");
  // Matching on the fingerprint ties the row to the laptop's key, not merely to some connection.
  ASSERT_TRUE(holds("$$('.kt-meshssh-session').some((r) => r.textContent.includes('" + fp + "'))"))
      << run("return text('.kt-meshssh-sessions');");
  EXPECT_TRUE(holds("text('.kt-meshssh-session strong').startsWith('ada from 127.0.0.1:')"));
  shot("session-listed");
  run("$('.kt-meshssh-session .kt-danger').click(); return null;");
  ASSERT_TRUE(holds("text('.kt-meshssh-sessions') === 'No one is connected to this device.'"));
  // Ten seconds is far less than the 60 the remote command would run, so an exit here comes from
  // ending the session.
  EXPECT_TRUE(first.wait_exit(std::chrono::seconds(10)).has_value()) << "the ended session's client stayed";

  // A session that ended behind the screen's back: its End answers in words.
  auto second = testing::TestProcess::start(ssh_argv(port, "sleep 60"));
  ASSERT_TRUE(holds("$$('.kt-meshssh-session').length === 1"));
  // The row is taken before the session is ended, and its button is clicked as soon as the command
  // succeeds, so the click still carries the old id. Success comes back as null; a rejected
  // command comes back as its error text and fails the check below.
  auto stale = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const row = document.querySelector('.kt-meshssh-session');
    window.__KT__.invoke('mesh_ssh_end_session', { id: Number(row.dataset.id) }).then(() => {
      row.querySelector('.kt-danger').click();
      done(null);
    }, (e) => done(String(e)));
  )JS");
  EXPECT_EQ(stale, nullptr);
  EXPECT_TRUE(holds("text('.kt-meshssh-error') === 'Ending the session: That session has already ended.'"))
      << run("return text('.kt-meshssh-error');");
  shot("already-ended");

  run("$('.kt-meshssh-toggle').click(); return null;");
  EXPECT_TRUE(holds("text('.kt-meshssh-state') === 'Not accepting connections from your other devices.'"));
}

// The same key is tried at three points: let in with no restriction, refused once restricted, and
// still refused after a save that was turned down.
TEST_F(MeshSshFlow, OnlyTickedDevicesMayConnect) {
  json id;
  for (int i = 0; i < 150 && !id.contains("ok"); ++i) {
    id = invoke("mesh_ssh_identity");
    if (!id.contains("ok")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(id.contains("ok")) << id.dump();
  run("document.querySelector(`.kt-nav [data-section='meshssh']`).click(); return null;");
  ASSERT_TRUE(holds("text('.kt-meshssh-fp').startsWith('SHA256:')"));
  const fs::path dir = state_dir();
  auto gen = prog({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f", key_.string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  std::string pub = prog({"cat", key_.string() + ".pub"}).out;
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  mesh_routes_.set_pubkeys("u-100", {pub});
  enable_mesh();
  run("$('.kt-meshssh-toggle').click(); return null;");
  ASSERT_TRUE(holds("text('.kt-meshssh-state').startsWith('Accepting connections')"));
  const auto addr = invoke("mesh_ssh_sessions")["ok"]["listening"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Retried because the screen can say it accepts before a login succeeds. The success is needed
  // as a baseline: without it, the 255 expected later would prove nothing about the policy.
  int code = 255;
  for (int i = 0; i < 100 && (code = prog(ssh_argv(port, "true")).exit_code) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(code, 0);

  // No other device is known, so restricting admits nobody.
  EXPECT_TRUE(holds("text('.kt-meshssh-devices') === 'No other devices of yours to choose from.'"))
      << run("return text('.kt-meshssh-policy-error');");
  run("$('.kt-meshssh-restrict').click(); $('.kt-meshssh-policy-save').click(); return null;");
  json policy;
  // The click returns before the save is done, so the stored policy is polled until its first
  // revision appears. If it never does, the last answer fails the comparison below.
  for (int i = 0; i < 100; ++i) {
    policy = invoke("mesh_get_ssh_access_policy");
    if (policy["ok"]["revision"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(policy["ok"],
            (json{{"allowedDevices", json::array()}, {"enabled", true}, {"ownerTolvenId", "u-100"}, {"revision", 1}}));
  // ssh passes on the remote command's status, and "true" gives 0, so 255 means that the
  // connection itself was refused.
  EXPECT_EQ(prog(ssh_argv(port, "true")).exit_code, 255);
  shot("restricted");

  // Another editor saved meanwhile: this screen's copy is stale and says so.
  auto other = invoke("mesh_set_ssh_access_policy", {{"policy", policy["ok"]}});
  ASSERT_TRUE(other.contains("ok")) << other.dump();
  run("$('.kt-meshssh-restrict').click(); $('.kt-meshssh-policy-save').click(); return null;");
  EXPECT_TRUE(
      holds("text('.kt-meshssh-policy-error') === "
            "'Saving who may connect: Mesh SSH access policy: Policy changed. Reload before saving.'"))
      << run("return text('.kt-meshssh-policy-error');");
  // The refused save would have lifted the restriction, so the laptop must still be kept out.
  EXPECT_EQ(prog(ssh_argv(port, "true")).exit_code, 255);
}

TEST_F(MeshSshFlow, RefusingPlatformKeysAndResettingTheKey) {
  json id;
  for (int i = 0; i < 150 && !id.contains("ok"); ++i) {
    id = invoke("mesh_ssh_identity");
    if (!id.contains("ok")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(id.contains("ok")) << id.dump();
  const std::string before = id["ok"]["fingerprint"];
  run("document.querySelector(`.kt-nav [data-section='meshssh']`).click(); return null;");
  ASSERT_TRUE(holds("text('.kt-meshssh-fp') === '" + before + "'"));
  const fs::path dir = state_dir();
  ASSERT_FALSE(dir.empty());

  // The box shows the stored choice and writes the new one.
  EXPECT_TRUE(holds("$('.kt-meshssh-optout') && $('.kt-meshssh-optout').checked === false"));
  run("$('.kt-meshssh-optout').click(); return null;");
  // Waiting for the box to be enabled again as well keeps the next click from landing on a
  // disabled control.
  ASSERT_TRUE(holds("$('.kt-meshssh-optout').checked && !$('.kt-meshssh-optout').disabled"));
  for (int i = 0; i < 100 && !fs::exists(dir / "platform_opt_out"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(dir / "platform_opt_out");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "1\n");
  EXPECT_EQ(invoke("mesh_platform_opt_out")["ok"], true);
  shot("platform-keys-refused");

  // A failing write is shown in words and the box goes back to what is stored.
  fs::remove(dir / "platform_opt_out");
  // A non-empty directory in the file's place makes the write fail, whatever the user's
  // permissions.
  fs::create_directories(dir / "platform_opt_out" / "blocked");
  run("$('.kt-meshssh-optout').click(); return null;");
  EXPECT_TRUE(holds("text('.kt-meshssh-optout-error').startsWith('Changing the platform key setting: ')"))
      << run("return text('.kt-meshssh-optout-error');");
  EXPECT_TRUE(holds("$('.kt-meshssh-optout').checked === true"));
  // The blocking directory has a child, so plain remove would not do.
  fs::remove_all(dir / "platform_opt_out");

  // Reset asks first, then gives the device a new key.
  EXPECT_TRUE(holds("$('.kt-meshssh-reset-confirm').hidden"));
  run("$('.kt-meshssh-reset').click(); return null;");
  ASSERT_TRUE(holds("!$('.kt-meshssh-reset-confirm').hidden"));
  shot("reset-asked");
  run("$('.kt-meshssh-reset-confirm').click(); return null;");
  // The prefix is checked too, so that an empty or placeholder text does not pass as a changed
  // fingerprint.
  ASSERT_TRUE(holds("text('.kt-meshssh-fp').startsWith('SHA256:') && text('.kt-meshssh-fp') !== '" + before + "'"))
      << run("return text('.kt-meshssh-reset-error');");
  EXPECT_TRUE(holds("$('.kt-meshssh-reset-confirm').hidden"));
  EXPECT_EQ(run("return text('.kt-meshssh-reset-error');"), "");
  // Read from disk again, to show that the page's new fingerprint belongs to the stored key and
  // not just to the screen.
  EXPECT_EQ(run("return text('.kt-meshssh-fp');"), keygen_fingerprint(state_dir() / "ssh_id_ed25519.pub"));
  // This test never switched accepting on, and the reset must not do so either.
  EXPECT_TRUE(holds("text('.kt-meshssh-state') === 'Not accepting connections from your other devices.'"));
  shot("reset-done");
}

}  // namespace
}  // namespace kt::e2e
