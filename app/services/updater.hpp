// UpdaterService: the periodic update check and idle install. PendingUpdate holds a downloaded
// update; both are managed state of the shell.
#pragma once

#include <string>

namespace kt {

class ShellApi;

class UpdaterService {
 public:
  explicit UpdaterService(std::string base_url) : base_url_(std::move(base_url)) {}
  const std::string& base_url() const { return base_url_; }
  void start_periodic_check(ShellApi&) {}
  void start_idle_install_watch(ShellApi&) {}

 private:
  std::string base_url_;
};

struct PendingUpdate {};

}  // namespace kt
