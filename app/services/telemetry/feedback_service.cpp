/*
 * Takes a user's feedback from decoded request to server reply, with an optional upload of the
 * logs on the way. submit checks the text, lets collect_and_upload_logs bundle the logs, obtain an
 * upload address and PUT the zip there, then posts the metadata with submit_metadata. The log step
 * may fail without stopping the feedback: its error travels in log_upload_error next to the
 * outcome. The two backend calls share the envelope reader and each ask request_context for the
 * session afresh, so a sign-out between them shows up as "Not authenticated". The work is
 * blocking, including the pauses between upload attempts.
 */
#include "app/services/telemetry/feedback_service.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/env/api_origin.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/data_dir.hpp"
#include "app/env/http_client.hpp"
#include "app/env/qm_http_client.hpp"
#include "app/env/response_shape.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/telemetry/feedback_bundle.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "pellet_kit.hpp"

namespace kt {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDescriptionChars = 5000;
constexpr std::size_t kMaxUploadReplyBytes = 64 * 1024;

// Counts the bytes that do not continue a UTF-8 sequence: "é" is C3 A9, and A9 masked with C0 is
// 80, so it counts once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The JSON reader's error class, as the messages name it.
std::string parse_category(std::string_view body, const Error& e) {
  if (body.empty() || e.message.starts_with("EOF")) return "Eof";
  if (e.message.find("invalid type") != std::string::npos || e.message.find("missing field") != std::string::npos ||
      e.message.find("duplicate field") != std::string::npos)
    return "Data";
  return "Syntax";
}

// {"status": i32, "message": text|null?, "data": …?}; nothing when the shape is wrong.
struct Envelope {
  std::int32_t status = 0;
  std::optional<std::string> message;
  nlohmann::json data;  // null when absent
};
// On failure the error is a category word, "Eof", "Data" or "Syntax", which the callers put in
// their message; a body refused for its tree size gives the reader's full text instead.
std::expected<Envelope, std::string> read_envelope(std::string_view body) {
  auto doc = json::parse_within(body, {.max_tree_bytes = json::small_reply_tree_limit(kMaxUploadReplyBytes)});
  if (!doc && json::is_tree_refusal(doc.error().message)) return std::unexpected(doc.error().message);
  if (!doc) {
    std::string cat = parse_category(body, doc.error());
    if (doc.error().message.find("EOF") != std::string::npos) cat = "Eof";
    return std::unexpected(cat);
  }
  if (!doc->is_object()) return std::unexpected("Data");
  Envelope env;
  auto st = doc->find("status");
  if (st == doc->end() || !st->is_number_integer()) return std::unexpected("Data");
  const auto v = st->get<std::int64_t>();
  // Read as 64 bits first so that an out-of-range status is refused, not truncated: 2147483648
  // gives "Data".
  if (v < INT32_MIN || v > INT32_MAX) return std::unexpected("Data");
  env.status = static_cast<std::int32_t>(v);
  // A null message counts as absent, but one of another type spoils the whole envelope.
  if (auto m = doc->find("message"); m != doc->end() && !m->is_null()) {
    if (!m->is_string()) return std::unexpected("Data");
    env.message = m->get<std::string>();
  }
  if (auto d = doc->find("data"); d != doc->end()) env.data = *d;
  return env;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

}  // namespace

std::string default_feedback_origin() { return service_origin(); }

// Accepts an object with named fields or a two-element array in the order description, attach_log;
// other object keys are ignored. The first problem found is the one reported, description before
// attach_log. Blank or overlong text passes here, as submit checks that.
Result<FeedbackSubmitRequest> decode_feedback_request(const nlohmann::json& v) {
  FeedbackSubmitRequest r;
  if (v.is_array()) {
    if (v.size() != 2)
      return failf("invalid length {}, expected struct FeedbackSubmitRequest with 2 elements", v.size());
    if (!v[0].is_string()) return fail(json::invalid_type(v[0], "a string"));
    if (!v[1].is_boolean()) return fail(json::invalid_type(v[1], "a boolean"));
    return FeedbackSubmitRequest{v[0].get<std::string>(), v[1].get<bool>()};
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct FeedbackSubmitRequest"));
  auto d = v.find("description");
  if (d == v.end()) return fail("missing field `description`");
  if (!d->is_string()) return fail(json::invalid_type(*d, "a string"));
  auto a = v.find("attach_log");
  if (a == v.end()) return fail("missing field `attach_log`");
  if (!a->is_boolean()) return fail(json::invalid_type(*a, "a boolean"));
  r.description = d->get<std::string>();
  r.attach_log = a->get<bool>();
  return r;
}

// feedback_id and error are present in each result, as null when unset, while log_upload_error
// appears only when the log step failed.
nlohmann::ordered_json to_json(const FeedbackSubmitResult& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  j["feedback_id"] = r.feedback_id ? nlohmann::ordered_json(*r.feedback_id) : nlohmann::ordered_json(nullptr);
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  if (r.log_upload_error) j["log_upload_error"] = *r.log_upload_error;
  j["dump_count"] = r.dump_count;
  return j;
}

// A stage without a percentage leaves the key out: "compressing" sends {"type":"compressing"}, the
// start of the upload {"type":"uploading","percent":0}.
void emit_progress(ShellApi& app, const std::string& stage, std::optional<std::uint32_t> percent) {
  nlohmann::ordered_json p{{"type", stage}};  // "type" first, then "percent" when there is one
  if (percent) p["percent"] = *percent;
  app.events().emit_text("feedback:upload-progress", p.dump());
}

// Only fields left empty get a default, so a caller can point the service at its own origin and
// directories.
FeedbackService::FeedbackService(FeedbackDeps deps) : deps_(std::move(deps)) {
  if (deps_.web_origin.empty()) deps_.web_origin = default_feedback_origin();
  if (deps_.log_dir.empty()) deps_.log_dir = env::get_log_dir();
  if (deps_.temp_dir.empty()) deps_.temp_dir = feedback_bundle::temp_dir();
}

FeedbackSubmitResult FeedbackService::submit(ShellApi& app, const FeedbackSubmitRequest& request) {
  LOG_INFO("[Feedback] submit attach_log:{} description_len:{}", request.attach_log, request.description.size());
  // The trimmed text is what gets sent and bundled, while the length limit counts the text as
  // typed, so surrounding blanks use up some of the 5000 code points.
  const std::string description(utf8::trim(request.description));
  if (description.empty()) return {false, std::nullopt, "Description is required", std::nullopt, 0};
  if (code_points(request.description) > kMaxDescriptionChars)
    return {false, std::nullopt, "Description too long (max 5000 chars)", std::nullopt, 0};

  std::optional<std::string> blob_path, log_error;
  std::uint64_t log_file_count = 0, crash_count = 0;
  if (request.attach_log) {
    emit_progress(app, "preparing", std::nullopt);
    auto up = collect_and_upload_logs(app, description);
    if (up) {
      blob_path = up->blob_path;
      log_file_count = up->log_file_count;
      crash_count = up->dump_count;
      LOG_INFO("[Feedback] logs uploaded blob_path_set:true log_file_count:{} dump_count:{}", log_file_count,
               crash_count);
    } else {
      LOG_WARN("[Feedback] log upload failed (continuing without logs) error:{}", up.error().message);
      // The error is kept for the result and the feedback goes on without blob_path; both counts
      // stay 0.
      log_error = up.error().message;
    }
  }

  nlohmann::ordered_json meta;
  meta["feedback_type"] = "debug_log";
  meta["session_id"] = pellet_kit::id::session::generate_session_id();
  meta["description"] = description;
  if (blob_path) {
    meta["blob_path"] = *blob_path;
    meta["file_format"] = "zip";
  }
  meta["app_id"] = std::string(kAppIdentifier);
  // An unset callback, or one with no value, leaves its key out.
  if (deps_.get_tolven_id)
    if (auto id = deps_.get_tolven_id()) meta["client_id"] = *id;
  meta["app_version"] = get_app_version();
  meta["platform"] = std::string(kBuildOs);
  // A clock set before 1970 leaves created_at out, since a negative count would turn into a huge
  // unsigned number.
  if (const auto now = std::chrono::system_clock::now().time_since_epoch(); now.count() >= 0)
    meta["created_at"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  meta["crash_count"] = crash_count;
  meta["log_file_count"] = log_file_count;
  if (deps_.get_session)
    if (auto s = deps_.get_session()) meta["user_session_id"] = *s;

  auto sent = submit_metadata(meta);
  if (!sent) {
    LOG_ERROR("[Feedback] submit failed error:{}", sent.error().message);
    return {false, std::nullopt, sent.error().message, log_error, crash_count};
  }
  LOG_INFO("[Feedback] submit ok feedback_id:{}", sent->value_or("none"));
  return {true, *sent, std::nullopt, log_error, crash_count};
}

Result<FeedbackService::LogUpload> FeedbackService::collect_and_upload_logs(ShellApi& app,
                                                                            const std::string& description) {
  emit_progress(app, "findingFiles", std::nullopt);
  // Signed out: nothing to upload to, so no bundle is made either.
  if (!deps_.request_context || !deps_.request_context()) return fail("Not authenticated");
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing directory is only logged: the list stays empty, and the empty-list check further
  // down ends the call. symlink_status does not follow a link, so a dangling one counts as
  // present.
  if (!fs::exists(fs::symlink_status(deps_.log_dir, ec))) {
    LOG_WARN("[Feedback] log dir missing path:{}", deps_.log_dir.string());
  } else {
    auto listed = feedback_bundle::collect_log_files(deps_.log_dir);
    if (!listed) return std::unexpected(listed.error());
    files = std::move(*listed);
  }
  LOG_INFO("[Feedback] log_dir:{} file_count:{} dumps_dir_set:{}", deps_.log_dir.string(), files.size(), false);
  emit_progress(app, "compressing", std::nullopt);
  auto zip = feedback_bundle::compress_logs(files, description, deps_.temp_dir);
  if (!zip) return failf("Compress failed: {}", zip.error().message);
  // The bundle goes on every way out from here.
  struct Remove {
    fs::path p;
    // Takes the error code overload so that a failed removal does not throw out of the destructor.
    ~Remove() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove{zip->zip_path};
  // Tested after the zip is made, when the guard already exists, so a bundle holding nothing but
  // system-info.txt is deleted and not uploaded.
  if (files.empty()) return fail("No log files or crash dumps found");
  LOG_INFO("[Feedback] zip_path:{} zip_size:{} dump_count:{}", zip->zip_path.string(), fs::file_size(zip->zip_path, ec),
           zip->dump_count);
  // Progress is two fixed points, 0 here and 100 after the PUT; nothing is sent in between,
  // retries included.
  emit_progress(app, "uploading", 0u);
  auto url = get_upload_url("log");
  if (!url) return std::unexpected(url.error());
  // The whole zip is held in memory, which lets each upload attempt send it from the start.
  auto bytes = read_file(zip->zip_path);
  if (!bytes) return failf("Read zip failed: {}", "the bundle could not be read");
  if (auto up = upload_to_azure(url->upload_url, std::move(*bytes)); !up) return std::unexpected(up.error());
  emit_progress(app, "uploading", 100u);
  // The metadata refers to the stored zip by private_storage_url; upload_url serves for the PUT
  // alone.
  return LogUpload{url->private_storage_url, zip->log_file_count, zip->dump_count};
}

Result<UploadUrlData> FeedbackService::get_upload_url(const std::string& file_type) {
  auto ctx = deps_.request_context ? deps_.request_context() : std::nullopt;
  if (!ctx) return fail("Not authenticated");
  QMHttpClientOptions o;
  o.headers = std::map<std::string, std::string>{{"Cookie", ctx->cookie}, {"KS-Channel", env::get_channel()}};
  o.timeout_ms = deps_.backend_timeout_ms;
  o.retry_delay_ms = deps_.backend_retry_delay_ms;
  o.max_retries = 2;
  QMHttpClient client(o);
  const std::string target =
      fmt::format("{}/api/lumen-desk/feedback/get-upload-url?file_type={}", deps_.web_origin, file_type);
  if (auto r = client.get(target); !r) return failf("get-upload-url request failed: {}", r.error().to_string());
  const std::string body = client.data().value_or("");
  auto env = read_envelope(body);
  if (!env)
    return failf("parse get-upload-url response failed category:{} shape:{}", env.error(),
                 response_shape::describe(body));
  if (env->status != 0)
    return failf("get-upload-url returned status:{} message:{}", env->status, env->message.value_or(""));
  if (env->data.is_null()) return fail("get-upload-url missing data");
  const auto& d = env->data;
  // Both addresses must be strings, since the upload needs one and the metadata the other.
  if (!d.is_object() || !d.contains("upload_url") || !d["upload_url"].is_string() ||
      !d.contains("private_storage_url") || !d["private_storage_url"].is_string())
    return failf("parse get-upload-url response failed category:{} shape:{}", "Data", response_shape::describe(body));
  return UploadUrlData{d["upload_url"].get<std::string>(), d["private_storage_url"].get<std::string>()};
}

// Makes up to three PUTs with a pause after the first and second failure. Only transport errors
// other than a timeout are tried again: an HTTP reply settles the matter, so one that is not ok
// fails at once.
Status FeedbackService::upload_to_azure(const std::string& upload_url, std::string bytes) {
  auto client = http::Client::build({.timeout = deps_.upload_timeout});
  if (!client) return failf("client build failed: {}", client.error().message);
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    http::RequestBuilder b(*client, "PUT", upload_url);
    // Azure's Put Blob operation requires the blob type header.
    b.header("x-ms-blob-type", "BlockBlob").header("Content-Type", "application/zip");
    b.body_limit(kMaxUploadReplyBytes);  // only its shape is ever read
    // Attempts 1 and 2 send a copy because a later one may need the bytes; attempt 3 is the last
    // and can give them away.
    b.body(attempt < 3 ? bytes : std::move(bytes));
    auto resp = b.send();
    if (resp) {
      if (resp->ok()) return ok();
      return failf("Azure upload HTTP {} body:{}", resp->status, response_shape::describe(resp->body));
    }
    last = fmt::format("Azure upload request failed: {}", resp.error().message);
    // A timeout ends the loop even on attempt 1, so the user does not wait through upload_timeout
    // three times.
    if (resp.error().code == http::kErrTimeout) {
      LOG_WARN("[Feedback] azure upload timed out attempt:{} — not retrying error:{}", attempt, resp.error().message);
      return fail(last);
    }
    LOG_WARN("[Feedback] azure upload transport error attempt:{} max:{} error:{}", attempt, 3, resp.error().message);
    if (attempt < 3) std::this_thread::sleep_for(deps_.upload_retry_delay);
  }
  return fail(last);
}

// Success with an empty optional means that the server took the feedback but named no id, which
// differs from an error.
Result<std::optional<std::string>> FeedbackService::submit_metadata(const nlohmann::ordered_json& request) {
  auto ctx = deps_.request_context ? deps_.request_context() : std::nullopt;
  if (!ctx) return fail("Not authenticated");
  std::string body;
  // dump throws on a string that is not valid UTF-8, which turns into an ordinary error here.
  try {
    body = request.dump();
  } catch (const std::exception& e) {
    return failf("serialize submit payload failed: {}", e.what());
  }
  QMHttpClientOptions o;
  o.headers = std::map<std::string, std::string>{{"Cookie", ctx->cookie}, {"KS-Channel", env::get_channel()}};
  o.timeout_ms = deps_.backend_timeout_ms;
  o.retry_delay_ms = deps_.backend_retry_delay_ms;
  o.max_retries = 2;
  QMHttpClient client(o);
  if (auto r = client.post(deps_.web_origin + "/api/lumen-desk/feedback/submit", body, "application/json"); !r)
    return failf("submit request failed: {}", r.error().to_string());
  const std::string reply = client.data().value_or("");
  auto env = read_envelope(reply);
  if (!env)
    return failf("parse submit response failed category:{} shape:{}", env.error(), response_shape::describe(reply));
  if (env->status != 0) return failf("submit returned status:{} message:{}", env->status, env->message.value_or(""));
  // An id that is absent or not a string is let through as none, unlike the upload addresses,
  // whose absence is an error.
  if (env->data.is_object())
    if (auto id = env->data.find("feedback_id"); id != env->data.end() && id->is_string())
      return std::optional<std::string>(id->get<std::string>());
  return std::optional<std::string>();
}

}  // namespace kt
