#include "app/services/telemetry/feedback_service.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/env/api_origin.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/telemetry/feedback_bundle.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/telemetry_routes.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

// `head`, empty objects, then `tail`: just under the 64 KiB a feedback reply may hold.
std::string empty_objects(const std::string& head, const std::string& tail) {
  // The 4 in the loop condition stands for the three bytes of the next element and the closing
  // bracket, so the finished text stays below 65536 bytes. With a 19-byte head and a 1-byte tail,
  // the loop ends at 21838 objects and the whole comes to 65535 bytes.
  std::string out = head + "[{}";
  while (out.size() + 4 + tail.size() < 64 * 1024) out += ",{}";
  return out + "]" + tail;
}

namespace fs = std::filesystem;
using testing::TempDir;
using Routes = standin::TelemetryRoutes;

// Entry names and contents of a zip, in order.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& bytes,
                                                             std::vector<time_t>* mtimes = nullptr) {
  // libarchive reads from the caller's buffer, which has to stay alive until the reader is freed.
  // Any result but ARCHIVE_OK ends the walk, the end of the archive and a damaged header alike, so
  // a broken zip shows up as missing entries.
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    // Signed on purpose: archive_read_data gives 0 at the end of an entry and a negative code on
    // failure, and both must stop the loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    if (mtimes) mtimes->push_back(archive_entry_mtime(e));
    out.emplace_back(archive_entry_pathname(e), content);
  }
  archive_read_free(a);
  return out;
}

// The order of the members matters: routes is built on backend and shell on sink, so each must be
// declared after what it uses. The service's callbacks capture the fixture itself, hence a service
// must not outlive the test.
struct FeedbackFixture : ::testing::Test {
  standin::Backend backend;
  Routes routes{backend};
  TempDir logs{"kt-logs"}, tmp{"kt-tmp"};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  // Read when the service calls its callbacks, not when it is built, so a test can sign out at any
  // point before submit.
  bool signed_in = true;

  void SetUp() override { backend.export_env(); }
  FeedbackService service() {
    FeedbackDeps d;
    d.request_context = [this]() -> std::optional<SessionRequest> {
      if (!signed_in) return std::nullopt;
      SessionRequest s;
      s.cookie = "session_id=s-1";
      return s;
    };
    d.get_session = [this]() -> std::optional<std::string> {
      return signed_in ? std::optional<std::string>("s-1") : std::nullopt;
    };
    d.get_tolven_id = [] { return std::optional<std::string>("t-42"); };
    d.log_dir = logs.path();
    d.temp_dir = tmp.path();
    // Replaces the 800 ms default, so that a retried upload would not hold the test up.
    d.upload_retry_delay = std::chrono::milliseconds(10);
    return FeedbackService(std::move(d));
  }
  // Flattens each progress event to one string so that a whole run compares as a list: a type of
  // uploading with percent 0 becomes uploading:0, and an event without a percentage is its type
  // alone.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& p : sink->events("feedback:upload-progress"))
      out.push_back(p["type"].get<std::string>() +
                    (p.contains("percent") ? ":" + std::to_string(p["percent"].get<int>()) : ""));
    return out;
  }
  // Body of the newest submission. At least one must have arrived, as back() has nothing to return
  // otherwise.
  nlohmann::json submitted() { return backend.requests("POST", Routes::kSubmitPath).back().json(); }
};

TEST_F(FeedbackFixture, DescriptionRulesAndAPlainSubmission) {
  struct Case {
    std::string description;
    std::optional<std::string> error;
  };
  // Each of these characters takes three bytes in UTF-8, so the text is 15000 bytes long and must
  // still pass: the limit of 5000 counts characters, not bytes.
  std::string cjk;
  for (int i = 0; i < 5000; ++i) cjk += "界";
  for (const auto& c :
       {Case{"   \n", "Description is required"}, Case{std::string(5001, 'a'), "Description too long (max 5000 chars)"},
        Case{std::string(5000, 'a'), std::nullopt}, Case{cjk, std::nullopt}}) {
    // Only the descriptions that must be refused ask for the log, which gives the check on the
    // stages below its meaning.
    auto r = service().submit(shell, {c.description, true && c.error.has_value()});
    EXPECT_EQ(r.error, c.error) << c.description.substr(0, 10);
    EXPECT_EQ(r.success, !c.error.has_value());
  }
  // The two refused requests asked for a log, yet no stage was reported: the description is
  // checked before any collecting starts.
  EXPECT_TRUE(stages().empty());
  auto r = service().submit(shell, {"  it broke \n", false});
  // An unset error is written as null, while an unset log_upload_error is left out of the object
  // altogether.
  EXPECT_EQ(to_json(r).dump(), R"({"success":true,"feedback_id":"fb-0001","error":null,"dump_count":0})");
  auto body = submitted();
  EXPECT_EQ(body["feedback_type"], "debug_log");
  EXPECT_EQ(body["description"], "it broke");
  EXPECT_EQ(body["client_id"], "t-42");
  EXPECT_EQ(body["user_session_id"], "s-1");
  EXPECT_EQ(body["app_version"], "0.4.1412");
  EXPECT_EQ(body["log_file_count"], 0);
  EXPECT_FALSE(body.contains("blob_path"));
  EXPECT_TRUE(body["created_at"].is_number_unsigned());
  auto req = backend.requests("POST", Routes::kSubmitPath).back();
  EXPECT_EQ(req.host, canonical_host(ApiEnv::Prod));
  EXPECT_EQ(req.header("Cookie"), "session_id=s-1");
}

TEST_F(FeedbackFixture, LogsAreSelectedBundledUploadedAndTheBundleRemoved) {
  // Four of the seven names are expected in the bundle. App.LOG fails on its case, app.log-old on
  // what follows .log, and core has no extension at all.
  for (const char* n : {"app.log", "app.log.2026121416", "native.log.3", "notes.txt", "App.LOG", "app.log-old", "core"})
    testing::write_file(logs / n, std::string("content of ") + n);
  // Two entries whose names would match but which are not regular files: a link leading out of the
  // log directory, and a directory. Following the link would put a foreign file into the upload.
  TempDir outside;
  testing::write_file(outside / "secret.log", "not a log of ours");
  fs::create_symlink(outside / "secret.log", logs / "linked.log");
  fs::create_directory(logs / "old.log");
  auto r = service().submit(shell, {"with logs", true});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_FALSE(r.log_upload_error) << *r.log_upload_error;
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"preparing", "findingFiles", "compressing", "uploading:0", "uploading:100"}));
  // As written for the page: the stage, then the percentage.
  std::vector<std::string> texts;
  for (const auto& rec : sink->all())
    if (rec.event == "feedback:upload-progress" && rec.text.find("percent") != std::string::npos)
      texts.push_back(rec.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{R"({"type":"uploading","percent":0})", R"({"type":"uploading","percent":100})"}));
  std::vector<time_t> mtimes;
  auto entries = zip_entries(routes.last_blob(), &mtimes);
  // The order of the log files is not checked, so the names compare as a set; only system-info.txt
  // has a fixed place, at the end.
  std::set<std::string> names;
  for (const auto& [n, c] : entries) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"logs/app.log", "logs/app.log.2026121416", "logs/native.log.3",
                                          "logs/notes.txt", "system-info.txt"}));
  EXPECT_EQ(entries.back().first, "system-info.txt");
  EXPECT_NE(entries.back().second.find("=== System Information ===\n"), std::string::npos);
  EXPECT_NE(entries.back().second.find("\n=========================\n\n# user description\nwith logs\n"),
            std::string::npos);
  // tm_year counts from 1900, so 80 means 1980, the first year a zip's DOS timestamp can hold: the
  // logs' real file times are not passed on. Those timestamps carry no zone, hence the conversion
  // back through local time.
  std::tm tm{};
  const time_t t = mtimes.front();
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year, 80);
  auto put = backend.requests("PUT", Routes::kBlobPath).at(0);
  EXPECT_EQ(put.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(put.header("Content-Type"), "application/zip");
  auto body = submitted();
  EXPECT_EQ(body["blob_path"], Routes::kStoragePath);
  EXPECT_EQ(body["file_format"], "zip");
  // The zip has five entries, but system-info.txt is generated and does not count as a log file.
  EXPECT_EQ(body["log_file_count"], 4);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(FeedbackFixture, LogFailuresTravelBesideASentRecordAndLeaveNoBundle) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string log_error;
    bool success;
  };
  auto write_log = [this] { testing::write_file(logs / "app.log", "line"); };
  // The order of the cases matters: files written to the log directory stay there for the later
  // ones, so the case without logs has to run first.
  for (const auto& c : std::vector<Case>{
           {"no logs", [] {}, "No log files or crash dumps found", true},
           {"signed out", [&] { write_log(), signed_in = false; }, "Not authenticated", false},
           {"storage refuses",
            [&] {
              write_log();
              backend.script("PUT", Routes::kBlobPath,
                             {standin::Reply::text(403, "<Error>denied</Error>", "application/xml")});
            },
            "Azure upload HTTP 403 body:non_json", true},
           {"no data",
            [&] {
              write_log();
              // A status of 0 does not suffice: with null data there is no URL to upload to, and
              // the reply counts as a failure.
              backend.script("GET", Routes::kUploadUrlPath,
                             {standin::Reply::json(200, {{"status", 0}, {"data", nullptr}})});
            },
            "get-upload-url missing data", true},
           {"status",
            [&] {
              write_log();
              backend.script("GET", Routes::kUploadUrlPath,
                             {standin::Reply::json(200, {{"status", 3}, {"message", "x"}})});
            },
            "get-upload-url returned status:3 message:x", true},
           {"upload URL past its bound",
            [&] {
              write_log();
              // The URL alone is 71680 bytes, so the reply breaks the bound of 65536 while its
              // body is being read, before any JSON is parsed.
              backend.script(
                  "GET", Routes::kUploadUrlPath,
                  {standin::Reply::json(
                      200, {{"status", 0},
                            {"data", {{"upload_url", std::string(70 * 1024, 'u')}, {"private_storage_url", "x"}}}})});
            },
            "get-upload-url request failed: QMHttpError: Read body failed: body exceeds the limit of "
            "64 KiB (code: READ_BODY_FAILED)",
            true},
           {"upload URL reply of empty objects under its bound",
            [&] {
              write_log();
              // This reply fits the byte bound, so only the parser's memory budget can stop it.
              // The error names the category and the outer shape and quotes nothing from the
              // reply.
              backend.script(
                  "GET", Routes::kUploadUrlPath,
                  {standin::Reply::text(200, empty_objects(R"({"status":0,"data":)", "}"), "application/json")});
            },
            "parse get-upload-url response failed category:the document would take more than 1 MiB of "
            "memory to read shape:json_object",
            true}}) {
    // Undoes the signed-out case, which would otherwise make every case after it fail for the
    // wrong reason.
    signed_in = true;
    c.arrange();
    auto r = service().submit(shell, {"report", true});
    EXPECT_EQ(r.log_upload_error, c.log_error) << c.name;
    EXPECT_EQ(r.success, c.success) << c.name;
    // Being signed out is the one case that also fails the submission, which needs a session just
    // as the upload does. The others lose only the log.
    if (!c.success) {
      EXPECT_EQ(r.error, "Not authenticated") << c.name;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name;
  }
  // Only the 403 case gets as far as the PUT, as the others stop before they have a usable upload
  // URL; a second PUT could therefore only be a retry.
  EXPECT_EQ(backend.count("PUT", Routes::kBlobPath), 1u);  // a refusal is not retried

  // The submit's own reply past its bound: the report is not taken as sent.
  backend.script(
      "POST", Routes::kSubmitPath,
      {standin::Reply::json(200, {{"status", 0}, {"data", {{"feedback_id", std::string(70 * 1024, 'f')}}}})});
  // No log is attached, so the error can only come from the submission's own reply.
  auto big = service().submit(shell, {"report", false});
  EXPECT_FALSE(big.success);
  EXPECT_EQ(big.error,
            "submit request failed: QMHttpError: Read body failed: body exceeds the limit of 64 KiB (code: "
            "READ_BODY_FAILED)");
  // Under its bound, empty objects whose tree would take 2 MiB: refused in words, never built.
  backend.script("POST", Routes::kSubmitPath,
                 {standin::Reply::text(200, empty_objects(R"({"status":0,"data":)", "}"), "application/json")});
  auto flood = service().submit(shell, {"report", false});
  EXPECT_FALSE(flood.success);
  EXPECT_EQ(flood.error,
            "parse submit response failed category:the document would take more than 1 MiB of memory to read "
            "shape:json_object");
}

TEST(FeedbackBundle, ArchiveIsPrivateAndSystemInfoEndsAsWritten) {
  TempDir tmp;
  auto a = feedback_bundle::compress_logs({}, std::nullopt, tmp.path());
  ASSERT_TRUE(a) << a.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(a->zip_path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone,
  // since the logs lie in a temporary directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(a->zip_path.filename().string().starts_with("kestrune-app-logs-"));
  // The same input in the same directory must give a new name, or two submissions at once would
  // overwrite each other's bundle.
  auto b = feedback_bundle::compress_logs({}, std::nullopt, tmp.path());
  ASSERT_TRUE(b);
  EXPECT_NE(a->zip_path, b->zip_path);
  // A description of blanks alone adds no user description section, so the text ends at the
  // closing rule.
  const std::string info = feedback_bundle::system_info("   ");
  EXPECT_TRUE(info.ends_with("App ID: {7C3F9B52-E8D1-4A06-B7E4-5D2C91F0A3B8}\n=========================\n"));
  EXPECT_NE(info.find("\nPlatform: linux\nArchitecture: x86_64\n"), std::string::npos);
  // A missing log directory is an error, not an empty list. Calling rfind with position 0 makes
  // this a prefix test, as the rest of the message comes from the system.
  EXPECT_EQ(feedback_bundle::collect_log_files(tmp / "missing").error().message.rfind("read_dir failed: ", 0), 0u);
}

}  // namespace
}  // namespace kt
