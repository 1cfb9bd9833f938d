// FeedbackService: sends the user's feedback, with the log bundle uploaded to blob storage when
// asked. Built per call; every step blocks the command's task. The log bundle never stops the
// feedback itself: its failure travels in log_upload_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/env/session_request.hpp"
#include "kt/result.hpp"

namespace kt {

class ShellApi;

struct FeedbackSubmitRequest {
  std::string description;
  bool attach_log = false;
};
// An object with "description" and "attach_log", or the array [description, attach_log].
Result<FeedbackSubmitRequest> decode_feedback_request(const nlohmann::json& v);

struct FeedbackSubmitResult {
  bool success = false;
  std::optional<std::string> feedback_id;
  std::optional<std::string> error;
  std::optional<std::string> log_upload_error;
  std::uint64_t dump_count = 0;
};
nlohmann::ordered_json to_json(const FeedbackSubmitResult& r);

struct UploadUrlData {
  std::string upload_url;
  std::string private_storage_url;
};

struct FeedbackDeps {
  std::function<std::optional<SessionRequest>()> request_context;
  std::function<std::optional<std::string>()> get_session;
  std::function<std::optional<std::string>()> get_tolven_id;
  // The maker's main web origin; the two backend URLs live on it and are never rebased.
  std::string web_origin;
  std::filesystem::path log_dir;
  std::filesystem::path temp_dir;
  std::chrono::milliseconds upload_timeout{900000};
  std::chrono::milliseconds upload_retry_delay{800};
  std::uint64_t backend_timeout_ms = 15000;
  std::uint64_t backend_retry_delay_ms = 800;
};

// The canonical service origin (a build setting through the domain).
std::string default_feedback_origin();

class FeedbackService {
 public:
  explicit FeedbackService(FeedbackDeps deps);
  FeedbackSubmitResult submit(ShellApi& app, const FeedbackSubmitRequest& request);

  struct LogUpload {
    std::string blob_path;
    std::uint64_t log_file_count = 0;
    std::uint64_t dump_count = 0;
  };
  Result<LogUpload> collect_and_upload_logs(ShellApi& app, const std::string& description);
  Result<UploadUrlData> get_upload_url(const std::string& file_type);
  Result<std::optional<std::string>> submit_metadata(const nlohmann::ordered_json& request);
  Status upload_to_azure(const std::string& upload_url, std::string bytes);

 private:
  FeedbackDeps deps_;
};

void emit_progress(ShellApi& app, const std::string& stage, std::optional<std::uint32_t> percent);

}  // namespace kt
