// The mesh SSH server's SFTP subsystem on what a peer writes into the channel: the channel's
// bytes (in pieces whose size the first byte picks) go through the server's framing and file
// server against a small home in a private file system (see sandbox.hpp). Each whole request
// gets exactly one reply, in order, echoing its id and of a type its request may have; the
// channel ends at a length that breaks the framing; unsupported requests say so; and a run in
// which no request that changes files succeeded leaves every file as it was.
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fuzz_check.hpp"
#include "mesh_ssh/server_internal.hpp"
#include "mesh_ssh/sftp_fuzz_checks.hpp"
#include "sandbox.hpp"

namespace {

constexpr std::uint32_t kChannel = 7;

// The connection's owner thread, kept for the whole run: takes what the server sends, checks
// its order and credits it, as the owner thread does, so the server never waits on a full
// channel.
class Connection {
 public:
  Connection() : thread_([this] { run(); }) { thread_.detach(); }
  void attach(std::shared_ptr<mesh_ssh::Outbox> outbox) {
    std::lock_guard lk(mu_);
    outbox_ = std::move(outbox);
    replies_.clear();
    eof_ = closed_ = exited_ = false;
    cv_.notify_all();
  }
  std::string wait_closed() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    outbox_.reset();
    return std::move(replies_);
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<mesh_ssh::Outbox> outbox;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return outbox_ && !closed_; });
        outbox = outbox_;
      }
      pollfd p{outbox->fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      std::lock_guard lk(mu_);
      for (auto& op : outbox->take()) {
        KT_FUZZ_CHECK(op.channel == kChannel && !closed_);
        // The subsystem writes no stderr; its end is exit status 0, once, before EOF and close.
        KT_FUZZ_CHECK(op.kind != mesh_ssh::OutOp::Kind::Stderr);
        if (op.kind == mesh_ssh::OutOp::Kind::ExitStatus) {
          KT_FUZZ_CHECK(op.code == 0 && !exited_ && !eof_);
          exited_ = true;
        }
        if (op.kind == mesh_ssh::OutOp::Kind::Data) {
          KT_FUZZ_CHECK(!eof_);
          outbox->credit(kChannel, op.bytes.size());
          replies_ += op.bytes;
        }
        if (op.kind == mesh_ssh::OutOp::Kind::Eof) eof_ = true;
        if (op.kind == mesh_ssh::OutOp::Kind::Close) {
          KT_FUZZ_CHECK(eof_);
          closed_ = true;
          cv_.notify_all();
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<mesh_ssh::Outbox> outbox_;
  std::string replies_;
  bool eof_ = false, closed_ = false, exited_ = false;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kt::fuzz::enter_sandbox(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = kt::fuzz::text(data + 1, size - 1);
  kt::fuzz::sftp::fresh_home();
  const auto before = kt::fuzz::sftp::snapshot();

  const auto requests = kt::fuzz::sftp::whole_requests(stream);

  auto inbound = std::make_shared<mesh_ssh::ChunkQueue>();
  for (std::size_t at = 0; at < stream.size(); at += piece) inbound->push(std::string(stream.substr(at, piece)));
  inbound->close();
  auto outbox = std::make_shared<mesh_ssh::Outbox>();
  // Never destroyed: its thread waits on it until the process ends.
  static auto* connection = new Connection();
  connection->attach(outbox);
  mesh_ssh::run_sftp(kChannel, inbound, outbox);
  const std::string replies = connection->wait_closed();

  if (!kt::fuzz::sftp::check_replies(requests, replies)) KT_FUZZ_CHECK(kt::fuzz::sftp::snapshot() == before);
  return 0;
}
