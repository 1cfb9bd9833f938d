// The mesh SSH server's channel requests, as an authenticated peer may send them: one libssh
// client stays connected to the running server on loopback, and each input opens a session
// channel and sends the requests its bytes spell (pty-req with any terminal name and size, env
// with any name and value, window-change, exec, shell, subsystem, data, end-of-file) before
// closing it. Whatever a channel asks, the server answers every request and keeps the
// connection. Commands run, so the target runs in the sandbox (see sandbox.hpp).
#include <libssh/libssh.h>

#include <string>

#include "fuzz_check.hpp"
#include "mesh_ssh/mesh_fuzz_peer.hpp"
#include "sandbox.hpp"

namespace {

struct Reader {
  std::string_view b;
  std::uint8_t u8() {
    if (b.empty()) return 0;
    auto v = static_cast<std::uint8_t>(b[0]);
    b.remove_prefix(1);
    return v;
  }
  int u16() { return (u8() << 8) | u8(); }
  // A length byte, then that many bytes (NUL included: the client stops there, as C strings do).
  std::string str() {
    const std::size_t n = std::min<std::size_t>(u8(), b.size());
    std::string s(b.substr(0, n));
    b.remove_prefix(n);
    return s;
  }
};

constexpr const char* kCommands[] = {"true", "echo channel", "cat", "env", "exit 3"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kt::fuzz::enter_sandbox(argc, argv, {.devices = true});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kt::fuzz::MeshPeer& p = kt::fuzz::mesh_peer();
  ssh_channel ch = ssh_channel_new(p.session);
  KT_FUZZ_CHECK(ch != nullptr);
  KT_FUZZ_CHECK(ssh_channel_open_session(ch) == SSH_OK);
  Reader in{kt::fuzz::text(data, size)};
  for (int n = 0; !in.b.empty() && n < 32; ++n) {
    switch (in.u8() % 8) {
      case 0: {
        const std::string term = in.str();
        const int cols = in.u16(), rows = in.u16();
        (void)ssh_channel_request_pty_size(ch, term.c_str(), cols, rows);
        break;
      }
      case 1: {
        const std::string name = in.str(), value = in.str();
        (void)ssh_channel_request_env(ch, name.c_str(), value.c_str());
        break;
      }
      case 2: {
        const int cols = in.u16(), rows = in.u16();
        (void)ssh_channel_change_pty_size(ch, cols, rows);
        break;
      }
      case 3: (void)ssh_channel_request_exec(ch, kCommands[in.u8() % std::size(kCommands)]); break;
      case 4: (void)ssh_channel_request_shell(ch); break;
      case 5: (void)ssh_channel_request_subsystem(ch, in.str().c_str()); break;
      case 6: {
        const std::string bytes = in.str();
        if (ssh_channel_is_open(ch) && !bytes.empty())
          (void)ssh_channel_write(ch, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        break;
      }
      case 7: (void)ssh_channel_send_eof(ch); break;
    }
    // Every request was answered (a request left unanswered times out the client, which then
    // counts the connection as gone).
    KT_FUZZ_CHECK(ssh_is_connected(p.session));
  }
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  KT_FUZZ_CHECK(ssh_is_connected(p.session));
  KT_FUZZ_CHECK(p.server.active_connection_count() == 1);
  return 0;
}
