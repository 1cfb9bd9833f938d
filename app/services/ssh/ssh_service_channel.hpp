// SshClient and SshChannel: the thread-safe face of a connection and of its channels.
// SshClient is the client handle that registry entries share; when the last handle goes, the
// connection closes. SshChannel is a channel used from any thread: requests and writes are run
// on the connection's owner thread and waited for, incoming messages queue up in arrival order
// (bounded: past 1 MiB the peer's window stays shut until the reader catches up).
// Code that wants the raw libssh channel on the owner thread (an SFTP client of its own) opens
// an OwnerChannel with its own ChannelEvents through open_owner_channel() and works inside
// connection()->post().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/ssh/ssh_service_connection.hpp"
#include "app/services/ssh/ssh_service_dial.hpp"
#include "kt/result.hpp"

namespace kt {

class SshChannel {
 public:
  struct Message {
    enum class Kind { Data, ExtendedData, Eof, ExitStatus, ExitSignal, Close };
    Kind kind = Kind::Data;
    std::string data;  // the bytes; the signal name; for Close after a lost connection, its reason
    std::uint32_t exit_status = 0;
  };

  // Internal state shared with the owner-thread sink.
  struct Shared;

  // shared may be null for a channel whose events go elsewhere (then next() has nothing).
  SshChannel(std::shared_ptr<SshConnection> conn, std::shared_ptr<OwnerChannel> owner, std::shared_ptr<Shared> shared);
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Channel requests, each waiting for the server's answer within the limits. A failure
  // reply gives "refused by server".
  Status request_exec(const std::string& command, const DialLimits& limits);
  Status request_subsystem(const std::string& name, const DialLimits& limits);
  Status request_pty(const std::string& term, std::uint32_t cols, std::uint32_t rows, const DialLimits& limits);
  Status request_env(const std::string& name, const std::string& value, const DialLimits& limits);
  Status request_shell(const DialLimits& limits);
  // "window-change" (no reply is asked for).
  Status window_change(std::uint32_t cols, std::uint32_t rows);
  // Writes every byte, waiting while the peer's window is shut.
  Status write(std::string bytes, const DialLimits& limits);
  Status send_eof(const DialLimits& limits);

  // The next message in arrival order, or absent when the limits pass first. Once Close has
  // been returned, every later call returns Close at once.
  std::optional<Message> next(const DialLimits& limits);
  // Releases the channel (our close is sent if it is still open). Idempotent.
  void close();
  // Lets go of the channel without releasing it (its owner-thread user keeps it).
  void detach();

  const std::shared_ptr<SshConnection>& connection() const { return conn_; }
  // Owner thread only (inside connection()->post()).
  const std::shared_ptr<OwnerChannel>& owner() const { return owner_; }

  // Bytes queued for the reader beyond which the peer is held back.
  static constexpr std::size_t kQueueLimit = 1 << 20;

 private:
  Status run_on_owner(const DialLimits& limits, std::function<void(OwnerChannel&, OwnerChannel::Done)> op);

  std::shared_ptr<SshConnection> conn_;
  std::shared_ptr<OwnerChannel> owner_;
  std::shared_ptr<Shared> shared_;
  bool closed_ = false;
};

class SshClient {
 public:
  // disconnect_on_release: the last handle's release says goodbye to the server
  // (SSH_MSG_DISCONNECT) rather than just closing the connection.
  explicit SshClient(std::shared_ptr<SshConnection> conn, bool disconnect_on_release = false)
      : conn_(std::move(conn)), disconnect_on_release_(disconnect_on_release) {}
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  const std::shared_ptr<SshConnection>& connection() const { return conn_; }

  // Opens a session or direct-tcpip channel within limit; the error is the library's text or
  // "timed out".
  Result<std::shared_ptr<SshChannel>> open_session_channel(std::chrono::milliseconds limit);
  Result<std::shared_ptr<SshChannel>> open_direct_tcpip(const std::string& host, std::uint32_t port,
                                                        const std::string& originator, std::uint32_t originator_port,
                                                        std::chrono::milliseconds limit);
  // Opens a channel whose events go to the caller's sink on the owner thread.
  Result<std::shared_ptr<OwnerChannel>> open_owner_channel(SshConnection::ChannelSpec spec,
                                                           std::shared_ptr<ChannelEvents> events,
                                                           std::chrono::milliseconds limit);

  // Sends the disconnect now and ends the connection.
  void disconnect(std::string reason = "client disconnect");

 private:
  Result<std::shared_ptr<SshChannel>> open(SshConnection::ChannelSpec spec, std::chrono::milliseconds limit);
  std::shared_ptr<SshConnection> conn_;
  bool disconnect_on_release_;
};

}  // namespace kt
