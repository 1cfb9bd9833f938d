// The update route family of the stand-in: the feed (GET /api/terminal/checkupdate/linux-x64/
// last.yml) answering with the manifest of the release a test publishes, or 204 when there is
// none, and the package download (GET /downloads/<file>) serving its bytes. Tests publish a
// release with its signature, switch the package to chunked transfer or any other reply with
// Backend::script, and read what arrived from the Backend's log. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

struct Release {
  std::string version;
  std::string package;    // the bytes served
  std::string signature;  // base64 of the .minisig file, as the manifest carries it
  std::optional<std::string> notes;
};

class UpdateRoutes {
 public:
  static constexpr const char* kFeedPath = "/api/terminal/checkupdate/linux-x64/last.yml";
  static constexpr const char* kPackagePath = "/downloads/kestrune-terminal.pkg";
  explicit UpdateRoutes(Backend& backend);

  void publish(Release r);
  void withdraw();  // the feed answers 204
  // The package URL the manifest names (on the primary domain's www host).
  static std::string package_url();
  // The manifest text for a release.
  static std::string manifest(const Release& r);
  void set_chunked(bool on);

 private:
  Backend& backend_;
  mutable std::mutex mu_;
  std::optional<Release> release_;
  bool chunked_ = false;
};

}  // namespace kt::standin
