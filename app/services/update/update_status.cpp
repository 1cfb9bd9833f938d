#include "app/services/update/update_status.hpp"

#include <cmath>

#include "kt/debug_text.hpp"

namespace kt {

namespace {
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["checking"] = s.checking;
  j["available"] = s.available;
  j["downloading"] = s.downloading;
  j["downloaded"] = s.downloaded;
  j["installing"] = s.installing;
  j["version"] = opt_text(s.version);
  j["progress"] = std::isfinite(s.progress) ? nlohmann::ordered_json(s.progress) : nlohmann::ordered_json(nullptr);
  j["error"] = opt_text(s.error);
  return j;
}

std::string to_json_text(const UpdateStatus& s) { return to_json(s).dump(); }

nlohmann::ordered_json to_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json j;
  j["available"] = r.available;
  j["version"] = opt_text(r.version);
  if (r.skipped_in_flight) j["skipped_in_flight"] = true;
  if (r.no_manifest) j["no_manifest"] = true;
  return j;
}

std::string to_json_text(const UpdateCheckResult& r) { return to_json(r).dump(); }

std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + debug_quoted(*v) + ")";
}

}  // namespace kt
