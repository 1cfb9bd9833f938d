// SftpService: the application's open SFTP connections, keyed by SFTP id, and the cancel flags of
// running transfers. A connection is either a dial of its own (it then owns its SSH connection)
// or SFTP started on an extra channel of a live terminal connection (which the SSH service
// owns). File operations and transfers look a connection up and then work on its session
// without any lock of the service, so many of them run side by side on one connection.
//
// Thread-safety: every method may be called from any thread (not a connection's owner thread).
// The connection table and the transfer registry have a lock each, held only for lookups and
// edits, never across network or disk work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/sftp/sftp_client.hpp"
#include "kt/result.hpp"

namespace kt {

class KnownHostsService;
class SshService;
class SshClient;
class EventSink;
struct SshConnectParams;

namespace sftp_text {
inline constexpr const char* kConnectTimedOut = "SFTP connection timed out";
inline constexpr const char* kSubsystemTimedOut = "SFTP subsystem timed out";
inline constexpr const char* kNoCredentials = "SFTP: no auth credentials available";
inline constexpr const char* kSessionNotFound = "SSH session not found";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kProgressEvent = "sftp:transferProgress";
}  // namespace sftp_text

// One row of a directory listing.
struct FileEntry {
  std::string filename;
  sftp::Attrs attrs;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;

  static FileEntry from(const sftp::NameEntry& e);
  nlohmann::ordered_json to_json() const;  // members in declaration order
};

// Directories first, then by name as bytes; stable.
void sort_listing(std::vector<FileEntry>& entries);
// "C:\" from "c:", " C:\ " ...; nothing for anything else.
std::optional<std::string> windows_drive_root(std::string_view name);
// "~" and "~/..." under HOME (or USERPROFILE); every other path unchanged.
std::string expand_local_path(const std::string& path);

// Time limits, replaceable by tests.
struct SftpLimits {
  std::chrono::milliseconds dial{30000};
  std::chrono::milliseconds adopt{30000};
  std::chrono::milliseconds probe{5000};
  std::chrono::milliseconds request{10000};
  std::chrono::milliseconds drives_root{8000};
  std::chrono::milliseconds drives_probe{5000};
  std::chrono::milliseconds progress_interval{100};
};

class SftpService {
 public:
  using Session = std::shared_ptr<sftp::Client>;

  SftpService();
  ~SftpService();
  SftpService(const SftpService&) = delete;
  SftpService& operator=(const SftpService&) = delete;

  SftpService& with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts);
  void set_limits(const SftpLimits& limits);
  SftpLimits limits() const;

  // ---- connections ---------------------------------------------------------------------------
  // The session stored under id, or "SFTP session {id} not found".
  Result<Session> session(const std::string& sftp_id) const;
  bool contains(const std::string& sftp_id) const;
  // A dial of its own within limits().dial; stores the connection under sftp_id only on success.
  Status connect_with_params(const std::string& sftp_id, const SshConnectParams& params);
  // SFTP on a new channel of the live terminal session's connection (which stays the SSH
  // service's), within limits().adopt once the channel is open. The channel-open failure comes
  // back unchanged in `channel_error` so the caller can fall back to a dial.
  Status adopt_live_session(SshService& ssh, const std::string& session_id, std::string* channel_error = nullptr);
  // Reuses a connection that still answers, else adopts the terminal's connection, else dials
  // with the terminal's parameters. The SFTP id (the session id) or the error text.
  Result<std::string> connect_if_needed(SshService& ssh, const std::string& session_id);
  void disconnect(const std::string& sftp_id);
  // Cancels every transfer and drops every connection; the number of connections dropped.
  std::size_t disconnect_all();

  // ---- transfers -----------------------------------------------------------------------------
  std::shared_ptr<std::atomic<bool>> register_transfer(const std::string& task_id);
  void unregister_transfer(const std::string& task_id);
  void cancel_transfer(const std::string& task_id);
  // Both report progress as "sftp:transferProgress" on events; "cancelled" when cancelled.
  Status upload(EventSink& events, const std::string& task_id, const std::string& sftp_id,
                const std::string& local_path, const std::string& remote_path);
  Status download(EventSink& events, const std::string& task_id, const std::string& sftp_id,
                  const std::string& remote_path, const std::string& local_path);

  // ---- file operations -----------------------------------------------------------------------
  Result<std::vector<FileEntry>> list(const std::string& sftp_id, const std::string& path);
  Status mkdir(const std::string& sftp_id, const std::string& path);
  Status remove(const std::string& sftp_id, const std::string& path);
  Status rename(const std::string& sftp_id, const std::string& old_path, const std::string& new_path);
  Result<std::string> home(const std::string& sftp_id);
  Result<std::vector<std::string>> drives(const std::string& sftp_id);

  // Transfer sizes: one piece between cancel checks and progress steps.
  static constexpr std::size_t kChunk = 262144;

 private:
  struct Connection {
    Session session;
    std::shared_ptr<SshClient> ssh;  // a dial of its own; absent on a terminal's connection
  };
  Status connect_inner(const std::string& sftp_id, const SshConnectParams& params, std::stop_token stop);
  void store(const std::string& sftp_id, Connection c);
  sftp::Client::Options client_options(const std::string& sftp_id) const;

  mutable std::mutex table_mu_;
  std::map<std::string, Connection, std::less<>> table_;
  std::mutex transfers_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> transfers_;
  std::shared_ptr<KnownHostsService> known_hosts_;
  mutable std::mutex limits_mu_;
  SftpLimits limits_;
};

}  // namespace kt
