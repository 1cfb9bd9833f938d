// The mesh SSH server's whole channel path for SFTP: a libssh client stays connected to the
// running server on loopback; each input opens a session channel, asks for "sftp", exchanges the
// versions and writes the input's bytes (in pieces whose size the first byte picks, each one
// channel message) before its end of file. So the bytes pass the key exchange's encryption,
// libssh's packet assembly, the connection's channel input and its bound, the framing and the
// file server, in a small home in a private file system (see sandbox.hpp). The replies must be
// what the file server alone answers (sftp_fuzz_checks.hpp), and a run in which no request that
// changes files succeeded leaves every file as it was.
#include <libssh/libssh.h>

#include <string>

#include "fuzz_check.hpp"
#include "mesh_ssh/mesh_fuzz_peer.hpp"
#include "mesh_ssh/sftp_fuzz_checks.hpp"
#include "sandbox.hpp"

namespace {

// Takes what the server has sent so far (all of it until the channel's end when `to_end`).
void take_replies(ssh_channel ch, std::string& into, bool to_end) {
  char buf[65536];
  for (;;) {
    const int n = to_end ? ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 10000)
                         : ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 || !to_end || ssh_channel_is_eof(ch)) return;
    KT_FUZZ_CHECK(false && "the server stopped answering");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kt::fuzz::enter_sandbox(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  kt::fuzz::MeshPeer& pr = kt::fuzz::mesh_peer();
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = kt::fuzz::text(data + 1, size - 1);
  kt::fuzz::sftp::fresh_home();
  const auto before = kt::fuzz::sftp::snapshot();

  ssh_channel ch = ssh_channel_new(pr.session);
  KT_FUZZ_CHECK(ch != nullptr);
  KT_FUZZ_CHECK(ssh_channel_open_session(ch) == SSH_OK);
  KT_FUZZ_CHECK(ssh_channel_request_subsystem(ch, "sftp") == SSH_OK);
  const std::string init("\0\0\0\5\1\0\0\0\3", 9);
  KT_FUZZ_CHECK(ssh_channel_write(ch, init.data(), static_cast<std::uint32_t>(init.size())) == 9);
  std::string replies;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.substr(at, piece);
    // The server ends the channel at a length its framing refuses; later writes may fail.
    if (ssh_channel_write(ch, part.data(), static_cast<std::uint32_t>(part.size())) < 0) break;
    take_replies(ch, replies, false);
  }
  ssh_channel_send_eof(ch);
  take_replies(ch, replies, true);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  KT_FUZZ_CHECK(ssh_is_connected(pr.session));

  // The version reply first, then one reply per whole request.
  KT_FUZZ_CHECK(replies.size() >= 9 && kt::fuzz::sftp::be32(replies, 0) == 5 && replies[4] == 2);
  const auto requests = kt::fuzz::sftp::whole_requests(stream);
  if (!kt::fuzz::sftp::check_replies(requests, std::string_view(replies).substr(9)))
    KT_FUZZ_CHECK(kt::fuzz::sftp::snapshot() == before);
  return 0;
}
