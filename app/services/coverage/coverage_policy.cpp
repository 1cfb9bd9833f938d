#include "app/services/coverage/coverage_policy.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kt/json_fields.hpp"
#include "kt/os_error.hpp"

namespace kt {

namespace {

constexpr std::array<std::string_view, 3> kFields{"revision", "enabled", "state"};

}  // namespace

bool CoveragePolicy::active() const {
  for (const auto& e : enabled)
    if (e == kCommandsE2ee) return true;
  return false;
}

Status CoveragePolicy::validate() const {
  bool off = revision == 0 && state == "disabled" && enabled.empty();
  bool on = revision == 1 && state == "active" && enabled == std::vector<std::string>{std::string(kCommandsE2ee)};
  if (off || on) return ok();
  return fail("COVERAGE_UNSUPPORTED");
}

std::string coverage_floor_path(const std::string& db_path) { return db_path + ".vault-coverage"; }

Result<CoveragePolicy> read_floor(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return CoveragePolicy{};
    return fail(os_error(errno));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  auto v = json::parse(ss.str());
  if (!v) return fail("COVERAGE_FLOOR_INVALID");
  CoveragePolicy p;
  auto reader = json::FieldReader::open(*v, "CoveragePolicy", kFields);
  if (!reader) return fail("COVERAGE_FLOOR_INVALID");
  reader->required("revision", p.revision);
  reader->required("enabled", p.enabled);
  reader->required("state", p.state);
  if (!reader->finish()) return fail("COVERAGE_FLOOR_INVALID");
  TRY(p.validate());
  return p;
}

}  // namespace kt
