/*
 * Four handlers are registered on the backend at construction. A client asks for an upload URL,
 * PUTs its bundle to blob_url() and then submits the record. The PUT handler alone touches state
 * of this object: it keeps the body under the mutex, and last_blob() returns a copy taken under
 * the same lock. It captures this, so the object must outlive any request that can still reach it.
 */
#include "testing/standin-backend/telemetry_routes.hpp"

namespace kt::standin {

TelemetryRoutes::TelemetryRoutes(Backend& backend) : backend_(backend) {
  backend_.on("POST", kTrackingPath, [](const Request& r) {
    auto j = r.json();
    // A body that is not an object, or whose events field is missing or not an array, counts as 0
    // and is still answered 200.
    const std::size_t n = j.is_object() && j.contains("events") && j["events"].is_array() ? j["events"].size() : 0;
    return Reply::json(200, {{"accepted", n}, {"dropped", 0}});
  });
  backend_.on("GET", kUploadUrlPath, [](const Request& r) {
    if (!r.cookie("session_id")) return Reply::json(401, {{"status", -5}, {"message", "not logged in"}});
    return Reply::json(200,
                       {{"status", 0}, {"data", {{"upload_url", blob_url()}, {"private_storage_url", kStoragePath}}}});
  });
  backend_.on("PUT", kBlobPath, [this](const Request& r) {
    std::lock_guard lk(mu_);
    blob_ = r.body;
    return Reply::text(201, "");
  });
  backend_.on("POST", kSubmitPath, [](const Request& r) {
    if (!r.cookie("session_id")) return Reply::json(401, {{"status", -5}, {"message", "not logged in"}});
    return Reply::json(200, {{"status", 0}, {"data", {{"feedback_id", kFeedbackId}}}});
  });
}

std::string TelemetryRoutes::blob_url() {
  return "https://www." + Backend::primary_domain() + kBlobPath + "?sv=2024&sig=x";
}

std::string TelemetryRoutes::last_blob() const {
  std::lock_guard lk(mu_);
  return blob_;
}

}  // namespace kt::standin
