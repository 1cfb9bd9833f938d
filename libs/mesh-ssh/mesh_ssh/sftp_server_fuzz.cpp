// The mesh SSH server's SFTP subsystem on what a peer writes into the channel: the channel's
// bytes (in pieces whose size the first byte picks) go through the server's framing and file
// server against a small home in a private file system (see sandbox.hpp). Each whole request
// gets exactly one reply, in order, echoing its id and of a type its request may have; the
// channel ends at a length that breaks the framing; unsupported requests say so; and a run in
// which no request that changes files succeeded leaves every file as it was.
#include <poll.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fuzz_check.hpp"
#include "mesh_ssh/server_internal.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kChannel = 7;

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Path, type and permissions, size and first bytes of everything under the home.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kt::fuzz::kSandboxHome, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      char buf[256];
      in.read(buf, sizeof buf);
      v.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    out[it->path().string()] = v;
  }
  return out;
}

void fresh_home() {
  const fs::path home = kt::fuzz::kSandboxHome;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(home / "docs" / "empty", ec);
  std::ofstream(home / "docs" / "a.txt") << "hello mesh\n";
  std::ofstream(home / "b.bin", std::ios::binary) << std::string("\0\1\2\3", 4);
  fs::create_symlink("docs/a.txt", home / "link", ec);
  fs::permissions(home / "docs" / "empty", fs::perms::owner_read | fs::perms::owner_exec, ec);
}

bool changes_files(std::uint8_t type, std::string_view body) {
  switch (type) {
    case 3: {  // OPEN: pflags after the path
      if (body.size() < 8) return false;
      const std::uint32_t n = be32(body, 4);
      if (body.size() - 8 < n + 4ull) return false;
      return (be32(body, 8 + n) & (0x02 | 0x08 | 0x10)) != 0;
    }
    case 6: case 13: case 14: case 15: case 18: return true;
    default: return false;
  }
}

// The reply types a request may get besides STATUS.
bool reply_fits(std::uint8_t request, std::uint8_t reply) {
  if (reply == 101) return true;
  switch (request) {
    case 1: return reply == 2;
    case 3: case 11: return reply == 102;
    case 5: return reply == 103;
    case 7: case 8: case 17: return reply == 105;
    case 12: case 16: case 19: return reply == 104;
    default: return false;
  }
}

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
    eof_ = closed_ = false;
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
        KT_FUZZ_CHECK(op.kind != mesh_ssh::OutOp::Kind::Stderr && op.kind != mesh_ssh::OutOp::Kind::ExitStatus);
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
  bool eof_ = false, closed_ = false;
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
  fresh_home();
  const auto before = snapshot();

  // The requests as the framing should see them: whole packets up to a length it refuses.
  struct Request {
    std::uint8_t type;
    std::string_view body;
  };
  std::vector<Request> requests;
  for (std::size_t at = 0; stream.size() - at >= 4;) {
    const std::uint32_t len = be32(stream, at);
    if (len == 0 || len > (1u << 20)) break;
    if (stream.size() - at - 4 < len) break;
    requests.push_back({static_cast<std::uint8_t>(stream[at + 4]), stream.substr(at + 5, len - 1)});
    at += 4 + len;
  }

  auto inbound = std::make_shared<mesh_ssh::ChunkQueue>();
  for (std::size_t at = 0; at < stream.size(); at += piece) inbound->push(std::string(stream.substr(at, piece)));
  inbound->close();
  auto outbox = std::make_shared<mesh_ssh::Outbox>();
  // Never destroyed: its thread waits on it until the process ends.
  static auto* connection = new Connection();
  connection->attach(outbox);
  mesh_ssh::run_sftp(kChannel, inbound, outbox);
  const std::string replies = connection->wait_closed();

  bool changed_something = false;
  std::size_t at = 0;
  for (const auto& r : requests) {
    KT_FUZZ_CHECK(replies.size() - at >= 5);
    const std::uint32_t len = be32(replies, at);
    KT_FUZZ_CHECK(len >= 1 && replies.size() - at - 4 >= len);
    const std::string_view reply(replies.data() + at + 4, len);
    at += 4 + len;
    const auto type = static_cast<std::uint8_t>(reply[0]);
    KT_FUZZ_CHECK(reply_fits(r.type, type));
    if (r.type == 1) continue;
    KT_FUZZ_CHECK(reply.size() >= 5);
    if (r.body.size() >= 4) KT_FUZZ_CHECK(be32(reply, 1) == be32(r.body, 0));
    if (type == 101) {
      KT_FUZZ_CHECK(reply.size() >= 9);
      const std::uint32_t code = be32(reply, 5);
      KT_FUZZ_CHECK(code <= 8);
      // Unsupported; setstat and symlink name no file by an empty path.
      if (r.type == 10 || r.type == 200) KT_FUZZ_CHECK(code == 8 || code == 5);
      if (r.type == 9 || r.type == 20) KT_FUZZ_CHECK(code == 8 || code == 5 || code == 2);
      if (code == 0 && changes_files(r.type, r.body)) changed_something = true;
    } else if (type == 102 && changes_files(r.type, r.body)) {
      changed_something = true;
    }
  }
  KT_FUZZ_CHECK(at == replies.size());
  if (!changed_something) KT_FUZZ_CHECK(snapshot() == before);
  return 0;
}
