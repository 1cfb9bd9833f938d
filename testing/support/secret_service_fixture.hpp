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

}  // namespace kt::testing

// Sets `ss` to the process's Secret Service fixture, or fails the calling test (or SetUp) with
// the reason when it cannot start: scripts/setup installs gnome-keyring, so a Secret Service that
// does not start is a fault of the set-up, never a reason to skip.
#define KT_SECRET_SERVICE_OR_FAIL(ss)                                        \
  do {                                                                       \
    std::string kt_ss_why_;                                                  \
    (ss) = ::kt::testing::SecretServiceFixture::get(&kt_ss_why_);            \
    if (!(ss)) FAIL() << "the Secret Service did not start: " << kt_ss_why_; \
  } while (0)
