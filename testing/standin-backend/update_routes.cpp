/*
 * One optional release, guarded by the mutex, feeds both routes: the feed renders it as a
 * manifest, and the package route returns its bytes. publish() replaces the release and withdraw()
 * empties it, after which the feed answers 204 and the package 404. The handlers capture this, so
 * the object must outlive any request that can still reach them.
 */
#include "testing/standin-backend/update_routes.hpp"

namespace kt::standin {

UpdateRoutes::UpdateRoutes(Backend& backend) : backend_(backend) {
  backend_.on("GET", kFeedPath, [this](const Request& r) {
    // The feed is asked for the running version; a request that names none is not the table's.
    if (!r.param("version")) return Reply::text(400, "version missing");
    std::lock_guard lk(mu_);
    if (!release_) return Reply::text(204, "");
    return Reply::text(200, manifest(*release_), "text/yaml");
  });
  backend_.on("GET", kPackagePath, [this](const Request&) {
    std::lock_guard lk(mu_);
    if (!release_) return Reply::text(404, "no package");
    Reply r = Reply::text(200, release_->package, "application/octet-stream");
    // Read for each request, so set_chunked() takes effect from the next download without
    // publishing again.
    r.chunked = chunked_;
    return r;
  });
}

void UpdateRoutes::publish(Release r) {
  std::lock_guard lk(mu_);
  release_ = std::move(r);
}

void UpdateRoutes::withdraw() {
  std::lock_guard lk(mu_);
  release_.reset();
}

void UpdateRoutes::set_chunked(bool on) {
  std::lock_guard lk(mu_);
  chunked_ = on;
}

std::string UpdateRoutes::package_url() { return "https://www." + Backend::primary_domain() + kPackagePath; }

std::string UpdateRoutes::manifest(const Release& r) {
  std::string m = "version: " + r.version + "\nurl: " + package_url() + "\nsignature: " + r.signature + "\n";
  // Without notes the line is left out altogether, which keeps absent notes distinct from empty
  // ones.
  if (r.notes) m += "notes: " + *r.notes + "\n";
  return m;
}

}  // namespace kt::standin
