// A connection turned away before libssh has it, told why all the same: the server's
// identification line and an unencrypted disconnect (before the key exchange a packet carries no
// MAC), whose description OpenSSH's client prints at its own log level. The socket then lingers a
// moment with its peer's bytes read and dropped: closed with them unread, it would answer with a
// reset that can overtake the words. Lingering takes no descriptor beyond the accepted socket, a
// few of them at most; past those a refused socket is closed as soon as the words are written.
// Only the accept thread uses it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh_ssh {

// What a peer reads when its connection could not be set up for another reason than the
// descriptors.
inline constexpr std::string_view kConnectionSetupFailed =
    "This computer could not set up the connection; try again later.";

// The identification line and the disconnect packet that say `words`.
std::string refusal_bytes(std::string_view words);

class EarlyRefusals {
 public:
  EarlyRefusals(std::size_t most, std::chrono::milliseconds linger) : most_(most), linger_(linger) {}
  ~EarlyRefusals();
  EarlyRefusals(const EarlyRefusals&) = delete;
  EarlyRefusals& operator=(const EarlyRefusals&) = delete;

  // Writes `words` on the accepted socket `fd` without waiting, and takes it.
  void refuse(int fd, std::string_view words);
  // The lingering sockets to wait on, after the caller's own entries.
  void add_to_poll(std::vector<pollfd>& fds) const;
  // How long until the next lingering socket's time is up; none when none lingers.
  std::optional<std::chrono::milliseconds> next_due() const;
  // Drops what the lingering sockets received; closes those whose peer ended or whose time is up.
  void drain();
  std::size_t lingering() const { return held_.size(); }

 private:
  struct Held {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  const std::size_t most_;
  const std::chrono::milliseconds linger_;
  std::vector<Held> held_;
};

}  // namespace mesh_ssh
