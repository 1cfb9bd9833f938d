// The shared update status that every updater operation reads and writes, and the answer of a
// check, with their JSON forms (members in declared order, no spaces). Plain data.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kt {

struct UpdateStatus {
  bool checking = false;
  bool available = false;
  bool downloading = false;
  bool downloaded = false;
  bool installing = false;
  std::optional<std::string> version;
  double progress = 0.0;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const UpdateStatus& s);
std::string to_json_text(const UpdateStatus& s);

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  bool skipped_in_flight = false;
  bool no_manifest = false;
};

// False flags are left out.
nlohmann::ordered_json to_json(const UpdateCheckResult& r);
std::string to_json_text(const UpdateCheckResult& r);

// {:?} of an optional text: None, or Some("text").
std::string debug_text(const std::optional<std::string>& v);

}  // namespace kt
