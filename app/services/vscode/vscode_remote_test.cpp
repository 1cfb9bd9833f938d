/*
 * Tests the prepare and stop scripts together with the parsers of their output, the key pair
 * handling and the tunnel probe. The scripts are compared as text and not run, while the parsers
 * get hand-written replies. The key pair test runs the real ssh-keygen in a temporary directory
 * and therefore needs one on the PATH. The probe is tried against small servers on loopback ports,
 * with a thread playing the far end.
 */
#include "app/services/vscode/vscode_remote.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/support/temp_dir.hpp"

namespace kt::vscode {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(VscodePrepare, MarkerLinesAreReadByTheirRules) {
  struct Case {
    std::string output;
    // The three outputs cover CRLF line ends, a noise line with a repeated marker whose last value
    // wins, and an IPv6 address with a numeric scope. The second one also ends without a line
    // feed, and its prepared marker must still count.
    nlohmann::json want;
  } cases[] = {
      {"KT_VSCODE_USER:ada\r\nKT_VSCODE_PREPARED:1\r\n",
       {{"user", "ada"},
        {"home", nullptr},
        {"memTotalKb", nullptr},
        {"sshdAddr", nullptr},
        {"sshdPort", nullptr},
        {"osName", nullptr},
        {"prepared", true}}},
      {"noise\nKT_VSCODE_SSHD:10.0.0.5 51022 10.0.0.9 22\nKT_VSCODE_OS:Linux\nKT_VSCODE_MEM_KB:+2048\n"
       "KT_VSCODE_HOME:/a\nKT_VSCODE_HOME:/home/ada\nKT_VSCODE_PREPARED:1",
       {{"user", nullptr},
        {"home", "/home/ada"},
        {"memTotalKb", 2048},
        {"sshdAddr", "10.0.0.9"},
        {"sshdPort", 22},
        {"osName", "Linux"},
        {"prepared", true}}},
      {"KT_VSCODE_SSHD:fe80::1%2 5 fe80::2%2 2222\n",
       {{"user", nullptr},
        {"home", nullptr},
        {"memTotalKb", nullptr},
        {"sshdAddr", "fe80::2%2"},
        {"sshdPort", 2222},
        {"osName", nullptr},
        {"prepared", false}}},
  };
  // Goes through the plain json type, which does not keep insertion order, so values alone are
  // compared here. The dump below is what fixes the order of the keys.
  for (const auto& c : cases) EXPECT_EQ(nlohmann::json(parse_prepare_output(c.output).to_json()), c.want) << c.output;
  // The reply as written, in wire order.
  EXPECT_EQ(parse_prepare_output("KT_VSCODE_USER:ada\nKT_VSCODE_HOME:/home/ada\nKT_VSCODE_SSHD:10.0.0.5 51022 "
                                 "10.0.0.9 22\nKT_VSCODE_OS:Linux\nKT_VSCODE_MEM_KB:2048\nKT_VSCODE_PREPARED:1\n")
                .to_json()
                .dump(),
            R"({"user":"ada","home":"/home/ada","memTotalKb":2048,"sshdAddr":"10.0.0.9","sshdPort":22,)"
            R"("osName":"Linux","prepared":true})");

  // Values that are not accepted leave their fields absent.
  for (const char* line :
       {"KT_VSCODE_SSHD:10.0.0.5 51022 10.0.0.9", "KT_VSCODE_SSHD:1.1.1.1 1 2.2.2.2 0", "KT_VSCODE_SSHD:1 1 2 70000",
        "KT_VSCODE_SSHD:1 1 10.0.0.g 22", "KT_VSCODE_SSHD:1 1 2 -22", "KT_VSCODE_SSHD:1 1 fe80::2%eth0 22",
        "KT_VSCODE_MEM_KB:0", "KT_VSCODE_MEM_KB:-5", "KT_VSCODE_MEM_KB:99999999999999999999", "KT_VSCODE_OS:unknown",
        "KT_VSCODE_USER:", "KT_VSCODE_PREPARED:11"}) {
    // Among the refused lines, one has three fields instead of four, one has port 70000, beyond 16
    // bits, one has a scope with letters outside hex, and one has a memory size past 64 bits.
    auto info = parse_prepare_output(line).to_json();
    for (const char* key : {"user", "memTotalKb", "sshdAddr", "sshdPort", "osName"})
      EXPECT_TRUE(info[key].is_null()) << line << " " << key;
    EXPECT_EQ(info["prepared"], false) << line;
  }
  // The length limit for the system name is inclusive: 32 characters are kept, 33 leave the field
  // absent.
  EXPECT_FALSE(parse_prepare_output("KT_VSCODE_OS:" + std::string(33, 'x')).os_name);
  EXPECT_EQ(parse_prepare_output("KT_VSCODE_OS:" + std::string(32, 'x')).os_name, std::string(32, 'x'));
}

TEST(VscodePrepare, ScriptCarriesOnlyACheckedKey) {
  // Holds a plus, a slash and an equals sign, the base64 characters that a too narrow character
  // check would refuse.
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB+/= kesterminal-vscode";
  auto script = build_prepare_script(key);
  ASSERT_TRUE(script);
  EXPECT_TRUE(
      script->starts_with("set -u\nKT_PUBKEY='" + key + "'\nmkdir -p \"$HOME/.ssh\" && chmod 700 \"$HOME/.ssh\"\n"));
  EXPECT_TRUE(
      script->ends_with("  if [ -n \"$kt_bytes\" ]; then kt_mem_kb=$((kt_bytes / 1024)); fi\nfi\n"
                        "echo \"KT_VSCODE_MEM_KB:${kt_mem_kb:-0}\"\necho \"KT_VSCODE_PREPARED:1\"\n"));
  // The key adds no line of its own, so a changed count means that the script itself was edited.
  EXPECT_EQ(std::count(script->begin(), script->end(), '\n'), 18);
  EXPECT_NE(script->find("\ngrep -qF \"$KT_PUBKEY\" \"$HOME/.ssh/authorized_keys\" 2>/dev/null || printf '%s\\n' "
                         "\"$KT_PUBKEY\" >> \"$HOME/.ssh/authorized_keys\"\n"),
            std::string::npos);

  // A quote would end the shell literal early and a line feed would start a new command; the
  // dollar sign is simply outside the accepted set. The last one is a byte over the limit, and the
  // 1024 below is the longest accepted.
  for (std::string bad : {std::string("ssh-ed25519 AAAA' ; rm -rf ~ ; '"), std::string("a\nb"), std::string("$x"),
                          std::string(), std::string(1025, 'a')}) {
    EXPECT_EQ(build_prepare_script(bad), Result<std::string>(fail("generated public key has unexpected characters")));
  }
  EXPECT_TRUE(validate_pubkey_line(std::string(1024, 'a')));
}

TEST(VscodePrepare, CollapseAndCut) {
  EXPECT_EQ(collapse("  a\n\tb   c \r\n"), "a b c");
  EXPECT_EQ(collapse(std::string(500, 'x')).size(), 400u);
  // 399 letters and a two-byte ü make 401 bytes. Cutting at 400 would split the ü, so it goes as a
  // whole and 399 bytes stay. The next case does the same at 8 bytes, leaving 7.
  EXPECT_EQ(collapse(std::string(399, 'x') + "\xC3\xBC"), std::string(399, 'x')) << "never inside a character";
  EXPECT_EQ(cut("abcdefg\xC3\xBC", 8), "abcdefg");
  EXPECT_EQ(exit_text(0u), "Some(0)");
  EXPECT_EQ(exit_text(std::nullopt), "None");
}

TEST(VscodeKeypair, MadeOnceReusedAndRemadeFromAHalfPair) {
  TempDir data{"kt-vscode-keys"};
  auto dir = data / "vscode-remote";
  // The directory does not exist yet, so this call has to create it as well. The name at the end
  // of the line is the comment given to ssh-keygen.
  auto first = ensure_keypair(dir, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->starts_with("ssh-ed25519 "));
  EXPECT_TRUE(first->ends_with(" kesterminal-vscode"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "id_ed25519"));

  // Present pair: read back (trailing feed trimmed), never regenerated even without ssh-keygen.
  EXPECT_EQ(ensure_keypair(dir, KeygenOptions{"/nonexistent"}), first);

  // With one half gone the pair does not count as present, although the private key is still
  // there.
  std::filesystem::remove(dir / "id_ed25519.pub");
  auto remade = ensure_keypair(dir, {});
  ASSERT_TRUE(remade);
  EXPECT_NE(*remade, *first) << "a lone private key is discarded and a new pair made";

  // Both files exist here, so the damaged line is read and refused; generating again would hide
  // the damage and change the key.
  write_file(dir / "id_ed25519.pub", "ssh-ed25519 AAAA'x\n");
  EXPECT_EQ(ensure_keypair(dir, {}), Result<std::string>(fail("generated public key has unexpected characters")));
  EXPECT_EQ(read_file(dir / "id_ed25519.pub"), "ssh-ed25519 AAAA'x\n") << "not replaced";

  // A fresh directory forces generation, and a search path without ssh-keygen makes that fail.
  TempDir other{"kt-vscode-nokeygen"};
  auto missing = ensure_keypair(other / "d", KeygenOptions{"/nonexistent"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "ssh-keygen not found — an OpenSSH client is required for VS Code Remote-SSH");
}

// A loopback server that accepts one connection and does `act` with it.
struct OneShotServer {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread th;
  // No port is set, so the system picks a free one and tests do not collide. The thread starts
  // after listen, so a probe can connect before accept is reached and waits in the backlog.
  explicit OneShotServer(std::function<void(int)> act) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 4);
    // Reads back the chosen port, which the test needs before it can connect.
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Captures this, so the object must stay where it was built until the thread has been joined.
    // The action owns the accepted descriptor and has to close it.
    th = std::thread([this, act] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) act(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above wakes an accept still waiting on Linux, so the join ends even when nobody
    // connected. The listener is closed after the join, as the thread uses it until then.
    th.join();
    ::close(listener);
  }
};

TEST(VscodeProbe, BannersAndTheFailuresAroundThem) {
  auto sends = [](std::string text) {
    return [text](int c) {
      (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      char buf[16];
      (void)::recv(c, buf, sizeof buf, 0);  // until the probe closes
      ::close(c);
    };
  };
  // Short limits keep the silent case quick; the read limit also shows up in its message as
  // "within 1s".
  ProbeTimeouts t{1s, 1s};
  {
    OneShotServer s(sends("SSH-2.0-OpenSSH_9.6\r\n"));
    EXPECT_EQ(probe_tunnel_ssh_banner(s.port, t), Result<std::string>("SSH-2.0-OpenSSH_9.6"));
  }
  {
    OneShotServer s(sends("HTTP/1.1 400 Bad Request\r\nServer: x\r\n\r\n"));
    EXPECT_EQ(probe_tunnel_ssh_banner(s.port, t),
              Result<std::string>(fail("tunnel endpoint is not an SSH server (got: HTTP/1.1 400 Bad Request)")));
  }
  {
    // Of the 70 characters, 64 may appear in the message.
    OneShotServer s(sends(std::string(70, 'x') + "\n"));
    EXPECT_EQ(probe_tunnel_ssh_banner(s.port, t),
              Result<std::string>(fail("tunnel endpoint is not an SSH server (got: " + std::string(64, 'x') + ")")));
  }
  {
    // Closing without sending gives the probe an end of stream, a different failure from the
    // silent server below.
    OneShotServer s([](int c) { ::close(c); });
    EXPECT_EQ(probe_tunnel_ssh_banner(s.port, t),
              Result<std::string>(fail("tunnel closed before any data — the host could not reach the SSH endpoint")));
  }
  {
    // Stays connected without sending. Its receive returns when the probe gives up and closes,
    // which lets the thread finish.
    OneShotServer s([](int c) {
      char buf[16];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    });
    EXPECT_EQ(probe_tunnel_ssh_banner(s.port, t), Result<std::string>(fail("no data through the tunnel within 1s")));
  }
  // Needs a port that nothing listens on. A server takes one, the test's own connection satisfies
  // its single accept, and leaving the block closes the listener, so the probe is refused at once.
  // Error 111 is the Linux number for that.
  std::uint16_t closed_port;
  {
    OneShotServer s([](int c) { ::close(c); });
    closed_port = s.port;
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(c);
  }
  EXPECT_EQ(probe_tunnel_ssh_banner(closed_port, t),
            Result<std::string>(
                fail(fmt::format("connect to 127.0.0.1:{} failed: Connection refused (os error 111)", closed_port))));
}

TEST(VscodeStop, ScriptAndCountMarker) {
  EXPECT_EQ(build_stop_script(),
            "set -u\n"
            "kt_user=$(id -un)\n"
            "kt_n=$(pgrep -u \"$kt_user\" -f '[.]vscode-server' 2>/dev/null | wc -l | tr -d '[:space:]')\n"
            "pkill -u \"$kt_user\" -f '[.]vscode-server' 2>/dev/null || true\n"
            "echo \"KT_VSCODE_KILLED:${kt_n:-0}\"\n");
  // A bad count below a good one is skipped, so 2 followed by x gives 2. 4294967296 is one more
  // than 32 bits hold and gives nothing, as does output without the marker, which is not the same
  // as a count of 0.
  struct Case {
    std::string out;
    std::optional<std::uint32_t> n;
  } cases[] = {{"KT_VSCODE_KILLED:3\n", 3u},
               {"KT_VSCODE_KILLED:0", 0u},
               {"KT_VSCODE_KILLED:2\nKT_VSCODE_KILLED:x\n", 2u},
               {"  KT_VSCODE_KILLED:+4 \r\n", 4u},
               {"KT_VSCODE_KILLED:", std::nullopt},
               {"KT_VSCODE_KILLED:-1", std::nullopt},
               {"KT_VSCODE_KILLED:4294967296", std::nullopt},
               {"sh: not found\n", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_stop_output(c.out), c.n) << c.out;
}

}  // namespace
}  // namespace kt::vscode
