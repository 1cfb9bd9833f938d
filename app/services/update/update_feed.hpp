// The updater's own framework: the release manifest of the feed, version precedence, the check
// request and the streamed package download with its signature check. The feed answers
// GET <feed URL> with a manifest (format in update_manifest.md), 204 for "no update", or an
// error. Blocking calls on the caller's thread; pure apart from the requests; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/env/http_client.hpp"
#include "kt/result.hpp"

namespace kt::update_feed {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // after "+"
};

// Semantic Versioning 2.0.0 text; nothing for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence, then build metadata as the last tie-break: -1, 0 or 1.
int compare(const SemVer& a, const SemVer& b);

// A release as the feed's manifest names it.
struct Manifest {
  std::string version;
  std::string url;        // the package
  std::string signature;  // base64 of the package's .minisig file
  std::optional<std::string> notes;
};

// NoManifest: the reply was empty. Invalid: anything else the reader cannot take.
enum class ManifestError { NoManifest, Invalid };
inline constexpr std::string_view kNotAManifestText = "The update server's reply is not a release manifest.";
struct ManifestFailure {
  ManifestError kind;
  std::string text;
};
std::expected<Manifest, ManifestFailure> parse_manifest(std::string_view body);

// What a check hands to the download and the install: the offered release and the headers the
// download sends again (the check's, without its cookie: that never leaves the feed's origin).
struct UpdateObject {
  std::string version;
  std::string current_version;
  std::string package_url;
  std::string signature;
  std::optional<std::string> notes;
  http::Headers headers;
};

// Decides whether the offered version is an update over the running one.
using VersionComparator = std::function<bool(const std::string& current, const std::string& offered)>;
// The default: strictly higher. Versions that cannot be ordered are no update.
bool newer_only(const std::string& current, const std::string& offered);
// Force mode: equal or higher.
bool same_or_newer(const std::string& current, const std::string& offered);

// NoContent: the feed answered 204, no release at all (a reinstall tells it from an older one).
enum class CheckOutcome { Update, NoUpdate, NoContent };
struct CheckAnswer {
  CheckOutcome outcome = CheckOutcome::NoUpdate;
  std::optional<UpdateObject> update;
};
// A failed check: its display text, and whether the reply's structure showed that the feed had
// no manifest to offer (an empty body).
struct CheckError {
  std::string text;
  bool no_manifest = false;
};

// A feed's reply above this is refused before it is read whole.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

struct CheckRequest {
  std::string url;
  http::Headers headers;  // in order; a Cookie among them travels to the feed only
  std::string current_version;
  VersionComparator accept = newer_only;
  std::stop_token cancel = {};
  // The whole request, reply included: a feed that accepts and never answers ends the check.
  std::chrono::milliseconds timeout{30000};
};
// "The update server did not answer within 30 seconds." (whole seconds, rounded up)
std::string check_timeout_text(std::chrono::milliseconds limit);
// "The update download received nothing for 60 seconds and was stopped."
std::string download_stalled_text(std::chrono::milliseconds limit);
std::expected<CheckAnswer, CheckError> check(const CheckRequest& req);

// Called for each body chunk: its length and the announced total.
using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// The most an update package may be, declared or streamed.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
// "The update package is larger than 512 MiB, the most an update may be."
std::string package_too_large_text(std::uint64_t limit);

// Where a package's body goes as it arrives; read back whole once the last piece is in.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status write(std::string_view piece) = 0;
  virtual Result<std::string> take() = 0;
};

// GET of the package (https only, redirects followed to https only) with the update's headers
// (and Accept when they have none), the body written to `sink` (kept in memory without one) and
// read to its declared length, at most `max_bytes`; then the minisign check with `pubkey`.
// Returns the bytes. A transfer that receives nothing for `stall_limit` (the reply's start
// included) ends, as does a stop request; a slow one that keeps receiving goes on.
Result<std::string> download(const UpdateObject& update, std::string_view pubkey, const ChunkFn& on_chunk,
                             const std::function<void()>& on_end, std::stop_token cancel = {},
                             std::chrono::milliseconds stall_limit = std::chrono::seconds(60), BodySink* sink = nullptr,
                             std::uint64_t max_bytes = kMaxPackageBytes);

}  // namespace kt::update_feed
