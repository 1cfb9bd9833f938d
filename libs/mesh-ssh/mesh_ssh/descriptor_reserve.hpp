// The process's descriptors that the mesh SSH server's peers may make it take: all but a reserve
// kept for the rest of the program (its database, new terminals, the web view). Past that the
// peer is refused (in words where the protocol carries them through libssh: a connection's
// disconnect, a command's error output, an SFTP status; a forwarded channel's open failure goes
// without) instead of the process meeting EMFILE somewhere else.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace mesh_ssh {

// What each thing a peer makes the server hold costs in descriptors (with their wake-ups), as
// measured: a connection its socket, the duplicate and two wake-ups; a command or shell its
// three pipe ends or terminal ends, its input's wake-up, its end signal and the child's pidfd.
// A session channel before its process holds none (its number is capped per connection).
inline constexpr std::size_t kConnectionDescriptors = 4;
inline constexpr std::size_t kProcessDescriptors = 6;
inline constexpr std::size_t kSftpDescriptors = 2;
inline constexpr std::size_t kForwardDescriptors = 4;
inline constexpr std::size_t kHandleDescriptors = 1;

// What a refused peer reads, wherever the refusal reaches it (a banner, a disconnect, a command's
// error output, an SFTP status message).
inline constexpr std::string_view kKeyAtBudget =
    "This device's key holds all it may on this computer (its connections, channels and open files); "
    "close some of them and try again.";
inline constexpr std::string_view kPeersShareTaken =
    "This computer holds all the connections, channels and open files it gives its devices; "
    "try again once some of them have closed.";

// Descriptors open in the process now.
std::size_t open_descriptor_count();
// The reserve under the current soft limit: a quarter of it, at least 128.
std::size_t descriptor_reserve();
// Whether `n` more descriptors taken for a peer leave the reserve whole.
bool peer_may_take_descriptors(std::size_t n);

// What one peer key may hold over all its connections, channels, processes and SFTP handles,
// counted in descriptors: a quarter of the peers' share, so that a device at its budget leaves
// the others theirs. Thread-safe.
std::size_t default_key_budget();

class KeyBudget {
 public:
  explicit KeyBudget(std::size_t limit) : limit_(limit) {}
  // False when `n` more would pass the budget; nothing is taken then.
  bool take(std::size_t n) {
    auto held = held_.load();
    do {
      if (held + n > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n); }
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }
  // Whether this refusal is the first since the budget last had room: it is logged once.
  bool first_refusal() { return !refusing_.exchange(true); }
  void had_room() { refusing_.store(false); }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
  std::atomic<bool> refusing_{false};
};

}  // namespace mesh_ssh
