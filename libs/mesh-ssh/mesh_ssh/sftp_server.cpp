// The SFTP framing on one channel: length-prefixed packets in, one reply per request out.
#include <cstdint>
#include <string>

#include "mesh_ssh/server_internal.hpp"
#include "mesh_ssh/sftp_handler.hpp"

namespace mesh_ssh {

void run_sftp(std::uint32_t channel, std::shared_ptr<ChunkQueue> inbound, std::shared_ptr<Outbox> outbox,
              std::shared_ptr<SftpHandleBudget> budget) {
  constexpr std::size_t kMaxPacket = 1 << 20;  // beyond the largest write a client sends (OpenSSH: 256 KiB)
  block_sigpipe();                             // a peer may write into a FIFO whose reader goes away
  MeshSftpHandler handler(std::move(budget));
  std::string buf;
  std::size_t pos = 0;
  bool alive = true;
  while (alive) {
    auto chunk = inbound->pop();
    if (!chunk) break;
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    buf += *chunk;
    while (buf.size() - pos >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
      std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
      if (len == 0 || len > kMaxPacket) {
        alive = false;
        break;
      }
      if (buf.size() - pos - 4 < len) break;
      std::string reply = handler.handle(std::string_view(buf).substr(pos + 4, len));
      pos += 4 + len;
      std::string framed;
      framed.reserve(reply.size() + 4);
      for (int s = 24; s >= 0; s -= 8) framed += static_cast<char>((reply.size() >> s) & 0xff);
      framed += reply;
      if (!outbox->send_data(channel, std::move(framed))) {
        alive = false;
        break;
      }
    }
    if (pos > (1u << 20)) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
  inbound->receiver_gone();
  // As sshd ends its subsystem: clients such as scp take a missing status for a failure.
  outbox->send_exit_status(channel, 0);
  outbox->send_eof(channel);
  outbox->close_channel(channel);
}

}  // namespace mesh_ssh
