// CoveragePolicy: the account's policy on sealing command text, as this device keeps it in the
// coverage floor file beside the database (`<db>.vault-coverage`). Only `active()` decides on
// sealing. Pure record plus a blocking reader of the floor file; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kCommandsE2ee = "commands-e2ee-1";

struct CoveragePolicy {
  std::uint64_t revision = 0;
  std::vector<std::string> enabled;
  std::string state = "disabled";

  bool active() const;
  Status validate() const;  // "COVERAGE_UNSUPPORTED" outside the two admitted policies
  bool operator==(const CoveragePolicy&) const = default;
};

// The policy in the floor file: the default one when the file is missing,
// "COVERAGE_FLOOR_INVALID" when it does not read as a policy, the system's text otherwise.
Result<CoveragePolicy> read_floor(const std::string& path);
// The floor file of a database file: `<db>.vault-coverage`.
std::string coverage_floor_path(const std::string& db_path);

}  // namespace kt
