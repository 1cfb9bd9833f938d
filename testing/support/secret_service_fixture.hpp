// SecretServiceFixture: a real freedesktop Secret Service for tests. On first use it starts a
// private session bus (dbus-run-session) running gnome-keyring-daemon --unlock
// --components=secrets with a temporary HOME, and points this process's
// DBUS_SESSION_BUS_ADDRESS at it. One per test process; it goes away at exit, and also when
// the process dies: the helper script exits as soon as its stdin (our pipe) closes.
// `secret-tool` runs against the same bus as the oracle.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/run_program.hpp"

namespace kt::testing {

class SecretServiceFixture {
 public:
  // The process's fixture, started on first call; nullptr (with `why` filled) when it cannot
  // start, so that tests can skip with a reason.
  static SecretServiceFixture* get(std::string* why = nullptr);

  ~SecretServiceFixture();
  const std::string& bus_address() const { return address_; }

  ProgramResult secret_tool(const std::vector<std::string>& args, const std::string& input = {}) const;
  // The secret stored under these attributes, or nothing.
  std::optional<std::string> lookup(const std::map<std::string, std::string>& attributes) const;
  bool store(const std::string& label, const std::map<std::string, std::string>& attributes,
             const std::string& secret) const;

 private:
  SecretServiceFixture() = default;
  bool start(std::string* why);
  void stop();

  std::string home_;
  std::string address_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// True in CI (the variable CI set, "true" there, and not "0" or "false"): CI machines have
// gnome-keyring, so a Secret Service that does not start there is a fault, not a reason to skip.
bool secret_service_required();

}  // namespace kt::testing

// Sets `ss` to the process's Secret Service fixture, or ends the calling test (or SetUp) when it
// cannot start: skipped on a machine without one, failed in CI.
#define KT_SECRET_SERVICE_OR_SKIP(ss)                                                                    \
  do {                                                                                                   \
    std::string kt_ss_why_;                                                                              \
    (ss) = ::kt::testing::SecretServiceFixture::get(&kt_ss_why_);                                        \
    if (!(ss)) {                                                                                         \
      if (::kt::testing::secret_service_required()) FAIL() << "no Secret Service in CI: " << kt_ss_why_; \
      GTEST_SKIP() << kt_ss_why_;                                                                        \
    }                                                                                                    \
  } while (0)
