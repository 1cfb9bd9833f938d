// SftpClient: our SFTP version 3 client on one session channel of an SSH connection. The
// channel lives on the connection's owner thread; requests are written there in order and
// replies are matched to them by request id, so any number of threads may have requests in
// flight at once (transfers pipeline many reads or writes). Every request has its own time
// limit (10 s unless set otherwise), counted from when it becomes the oldest request still
// unanswered (the server answers in order, so from the reply before it), and fails with
// "Timeout" when it passes: a deep pipeline on a slow link is not a stalled server.
//
// Error texts follow one form: a server status is "<status name>: <message>"; a lost channel
// "I/O: <cause>"; a reply of the wrong type "Unexpected packet"; a broken reply its description.
//
// Thread-safety: every method may be called from any thread except the connection's owner
// thread. The last share of a client releases its channel (and, for a client that owns its
// connection, the connection once nothing else uses it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ssh/ssh_service_channel.hpp"
#include "app/services/sftp/sftp_replies.hpp"
#include "kt/result.hpp"

namespace kt::sftp {

class Client;

struct Outcome;
struct ClientCore;

// A request on its way: wait() gives the reply, or the request's error, once (it hands the
// reply over).
class Pending {
 public:
  Pending() = default;
  Res<Reply> wait() &&;
  bool valid() const { return outcome_ != nullptr; }

 private:
  friend class Client;
  std::shared_ptr<ClientCore> core_;  // its table of requests (not the session itself)
  std::shared_ptr<Outcome> outcome_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Options {
    std::chrono::milliseconds request_timeout{10000};
    std::string log_id;
  };

  // Opens a session channel on the connection with the client's own sink, within limit. The
  // error is the library's text or "timed out". keep_alive, when given, is the SSH client handle
  // the session owns (a dial of its own): it goes with the last share of the session.
  static Result<std::shared_ptr<Client>> open_channel(const SshClient& via, std::chrono::milliseconds limit,
                                                      Options options, std::shared_ptr<SshClient> keep_alive = {});
  // Queues the "sftp" subsystem request (want-reply) without waiting for its answer; a refusal
  // breaks the session, which the version exchange then reports.
  Status request_subsystem();
  // The version exchange (INIT/VERSION), with the request time limit.
  Status init();

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request (type, then the id, then payload) and returns at once.
  Pending send(std::uint8_t type, std::string payload);

  // ---- one-request operations (each waits for its reply) ----
  Res<std::string> open(std::string_view path, std::uint32_t flags);
  Res<void> close(std::string_view handle);
  Res<Attrs> stat(std::string_view path);
  Res<std::string> opendir(std::string_view path);
  // One READDIR: the entries, or nothing at the end of the directory.
  Res<std::optional<std::vector<NameEntry>>> readdir(std::string_view handle);
  Res<void> mkdir(std::string_view path);
  Res<void> remove(std::string_view path);
  Res<void> rmdir(std::string_view path);
  Res<void> rename(std::string_view from, std::string_view to);
  Res<std::string> realpath(std::string_view path);

  // Request builders and reply readers for pipelined transfers.
  Pending send_read(std::string_view handle, std::uint64_t offset, std::uint32_t len);
  Pending send_write(std::string_view handle, std::uint64_t offset, std::string_view data);
  // DATA -> its bytes, a view into `r` (a reply longer than `asked`, or with bytes after its
  // string, is malformed); STATUS EOF -> empty with eof set.
  static Res<std::string_view> read_reply(const Res<Reply>& r, std::uint32_t asked, bool& eof);
  static Res<std::string_view> read_reply(Res<Reply>&& r, std::uint32_t asked, bool& eof) = delete;
  static Res<void> status_reply(Res<Reply> r);

  // Largest read and write payloads the server takes (its announced limits, else 32 KiB).
  std::uint32_t max_read() const { return max_read_; }
  std::uint32_t max_write() const { return max_write_; }
  // Set once the channel is unusable: the cause text.
  std::optional<std::string> broken() const;

  using Core = ClientCore;

 private:
  Client() = default;
  // `packet` begins with room for the length, type and request id, then the payload.
  Pending send_packet(std::uint8_t type, std::string packet);

  std::shared_ptr<Core> core_;
  std::shared_ptr<SshClient> keep_alive_;
  std::uint32_t max_read_ = 32768;
  std::uint32_t max_write_ = 32768;
  friend class Pending;
};

}  // namespace kt::sftp
