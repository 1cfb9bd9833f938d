// Process plumbing of the local shells: the login shell, the child's environment, the
// pseudo-terminal pair, fork and exec on its slave side, and reaping. Internal to PtyService.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/unique_fd.hpp"

namespace kt::pty_process {

// The user's login shell from the password database; its home directory into *home.
std::optional<std::string> passwd_shell_and_home(std::string* home);

// Environment as exec takes it: the app's own, with entries set or replaced by name in order.
class EnvBuilder {
 public:
  // The app's own environment.
  EnvBuilder();
  void set(const std::string& k, const std::string& v) {
    auto it = index_.find(k);
    if (it != index_.end()) {
      entries_[it->second].second = v;
      return;
    }
    index_.emplace(k, entries_.size());
    entries_.emplace_back(k, v);
  }
  std::string get(const std::string& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? std::string() : entries_[it->second].second;
  }
  std::vector<std::string> build() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [k, v] : entries_) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::map<std::string, std::size_t> index_;
};

struct OpenedPty {
  UniqueFd master;
  UniqueFd slave;
};

// A pseudo-terminal pair whose descriptors are close-on-exec from the start, so that no child
// started by another thread meanwhile keeps the slave open (its shell would never see EOF).
std::expected<OpenedPty, int> open_pty(std::uint16_t rows, std::uint16_t cols);

struct ChildSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;  // empty: stay
};

// Forks and execs on the slave side. Only async-signal-safe calls happen in the child; an exec
// failure comes back through a close-on-exec pipe.
std::expected<pid_t, int> start_child(const ChildSpec& spec, int slave);
// dash (Debian's sh) refuses "--login" and exits at once; every shell takes "-l".
std::string_view login_flag(std::string_view program);
void kill_and_reap(pid_t pid);
std::string describe_wait_status(int status);

}  // namespace kt::pty_process
