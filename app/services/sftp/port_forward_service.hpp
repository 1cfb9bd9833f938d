// PortForwardService: local port forwards (-L) over live SSH terminal sessions. Each forward is a
// listener on 127.0.0.1 whose accepted connections are bridged to direct-tcpip channels of the
// session's connection, with half-close carried both ways. Listeners and sockets run on one Asio
// event loop owned by the service (its own thread); channels run on their connection's owner
// thread and the two hand data to each other with bounded buffers (back-pressure both ways).
// Forwards ride on the SSH service's connections and never close them.
//
// Thread-safety: every method may be called from any thread except the service's loop thread.
// The table is guarded by a reader-writer lock held only for short edits, never while waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"

namespace kt {

class SshService;

namespace pf_text {
inline constexpr const char* kRemoteUnsupported = "Remote port forwarding (-R) is not supported yet";
}  // namespace pf_text

// The public record of one forward; its JSON keys are the field names.
struct PortForward {
  std::string id;
  std::string ssh_id;
  std::string forward_type = "local";
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  std::string status = "active";  // "active", "error", "disconnected" or "stopped"

  nlohmann::ordered_json to_json() const;  // members in declaration order
  bool operator==(const PortForward&) const = default;
};

class PortForwardService {
 public:
  explicit PortForwardService(std::shared_ptr<SshService> ssh);
  ~PortForwardService();
  PortForwardService(const PortForwardService&) = delete;
  PortForwardService& operator=(const PortForwardService&) = delete;

  // Binds 127.0.0.1:local_port (0: any free port) and starts forwarding to remote_host:remote_port
  // through the session; the bound port. A forward already under forward_id is replaced (and
  // awaited) only once the new listener is up.
  Result<std::uint16_t> start_local_forward(const std::string& forward_id, const std::string& ssh_id,
                                            std::uint16_t local_port, const std::string& remote_host,
                                            std::uint16_t remote_port);
  // Ends every "active" or "error" forward of the session and marks it "disconnected"; the number.
  std::size_t stop_forwards_for_session(const std::string& session_id);
  // Ends and forgets every forward.
  std::size_t stop_all();

  // Marks the record "stopped" and ends its task; nothing for an unknown id.
  void stop_forward(const std::string& forward_id);
  // Forgets the record and ends its task.
  void remove_forward(const std::string& forward_id);
  std::optional<PortForward> get_forward(const std::string& forward_id) const;
  // Why the newest connection through an "active" forward could not reach its target (the
  // record still reads "active": the listener runs); none when it got through or none came yet.
  std::optional<std::string> connection_failure(const std::string& forward_id) const;
  // Copies of every record, in no defined order.
  std::vector<PortForward> list_forwards() const;
  // Remote forwards are not offered: always kRemoteUnsupported.
  Status start_remote_forward(const std::string& forward_id, const std::string& ssh_id, std::uint16_t remote_port,
                              const std::string& local_host, std::uint16_t local_port);

  // How long a shutdown waits for a forward's loop (tests shorten nothing else).
  static constexpr std::chrono::seconds kShutdownWait{3};

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt
