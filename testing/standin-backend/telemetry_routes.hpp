// The telemetry route family of the stand-in: the tracking endpoint (POST /api/tracking/events,
// answered {"accepted":n,"dropped":0}) on any host, the feedback service's upload URL and record
// (/api/lumen-desk/feedback/...) and the blob storage PUT (/blob/feedback-upload) that keeps the
// last bundle. Tests read bodies from the Backend's log and script other replies. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

class TelemetryRoutes {
 public:
  static constexpr const char* kTrackingPath = "/api/tracking/events";
  static constexpr const char* kUploadUrlPath = "/api/lumen-desk/feedback/get-upload-url";
  static constexpr const char* kSubmitPath = "/api/lumen-desk/feedback/submit";
  static constexpr const char* kBlobPath = "/blob/feedback-upload";
  static constexpr const char* kStoragePath = "feedback/logs/upload-1.zip";
  static constexpr const char* kFeedbackId = "fb-0001";
  explicit TelemetryRoutes(Backend& backend);

  static std::string blob_url();
  // The last bundle stored by a PUT.
  std::string last_blob() const;

 private:
  Backend& backend_;
  mutable std::mutex mu_;
  std::string blob_;
};

}  // namespace kt::standin
