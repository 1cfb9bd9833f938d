/*
 * Turns a feed's reply into an update offer and then fetches the offered package. check() sends
 * the request, passes a complete reply to parse_manifest, and lets the request's comparator decide
 * whether the version counts as an update. The resulting UpdateObject carries the URL, signature
 * and headers that download() needs. download() streams the body into a sink while a watcher
 * thread looks for stalls, reads the bytes back and returns them once the signature has been
 * verified. Failures travel as returned values whose texts are built here or passed on from the
 * client and the verifier.
 */
#include "app/services/update/update_feed.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/services/update/minisign.hpp"
#include "app/utils/url.hpp"
#include "kt/ascii.hpp"
#include "kt/utf8.hpp"

namespace kt::update_feed {

namespace {

// Empty text is not a number. The length is not limited, so a true result does not mean that the
// value fits in 64 bits.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refusing empty text is what makes parse_semver reject "1.0.0-a..b" and a trailing "-" or "+".
bool valid_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A lone "0" passes but "01" does not, as a version's core numbers have no leading zeros. A value
// above 64 bits makes from_chars report an error and gives nothing instead of a wrapped number.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept for the callers to refuse: "a..b" gives "a", "" and "b", and empty text
// gives one empty piece, so the result has at least one element.
std::vector<std::string> split_idents(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    auto dot = s.find('.', pos);
    out.emplace_back(s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

// Compares instead of subtracting, since an unsigned difference would wrap.
int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Identifier lists as pre-release parts compare: numeric below alphanumeric, numbers by value,
// text by ASCII, a shorter list below a longer one that it prefixes.
int compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    int c = 0;
    if (an && bn) {
      // Comparing lengths first avoids converting to an integer, so long digit runs cannot
      // overflow. Pre-release numbers have no leading zeros, so the longer one is larger: "9" is
      // below "10" by length, and "12" is below "15" by text.
      c = a[i].size() != b[i].size() ? cmp_u64(a[i].size(), b[i].size()) : a[i].compare(b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
    }
    // string::compare promises just a sign, so the result is brought down to -1 or 1.
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // The shared identifiers are all equal here, so "alpha" comes out below "alpha.1".
  return cmp_u64(a.size(), b.size());
}

// Returns a view into the caller's text. Dropping "\r" here is what lets manifests with CRLF line
// ends parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Text a manifest can be: UTF-8 without control bytes other than tab and line ends.
bool manifest_text(std::string_view body) {
  // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative and be
  // taken for a control byte. Such bytes pass this loop and are judged by the UTF-8 check below.
  for (char c : body) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f) return false;
  }
  return utf8::is_valid(body);
}

bool https_url(const std::string& text) {
  // The text itself must begin with the scheme: the URL reader forgives leading blanks, and the
  // text is what gets fetched.
  if (text.size() < 6 || !ascii::iequals(std::string_view(text).substr(0, 6), "https:")) return false;
  auto u = url::parse(text);
  return u && u->scheme == "https" && u->host && !u->host->empty();
}

// Strips one matching pair and handles no escapes. The length check keeps a lone quote from
// serving as both its opening and its closing mark.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

// The build part is cut off first because it may contain a dash, then the pre-release part at the
// first remaining dash. "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc" and "1", and the core
// 1, 2, 3. Cutting at the dash first would misread "1.2.3+b-7".
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = split_idents(text.substr(plus + 1));
    for (auto& b : v.build)
      if (!valid_ident(b)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split_idents(text.substr(dash + 1));
    // Leading zeros are refused in numeric pre-release identifiers but were accepted in the build
    // part above: "1.0.0-01" fails and "1.0.0+01" parses.
    for (auto& p : v.pre)
      if (!valid_ident(p) || (all_digits(p) && p.size() > 1 && p[0] == '0')) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_idents(text);
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (int c = cmp_u64(a.major, b.major)) return c;
  if (int c = cmp_u64(a.minor, b.minor)) return c;
  if (int c = cmp_u64(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases, so 1.0.0 is above 1.0.0-rc. This needs its own
  // step because compare_idents would put the empty list lowest.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_idents(a.pre, b.pre)) return c;
  // For build metadata the empty side is the lower one, the reverse of the pre-release rule.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_idents(a.build, b.build);
}

bool newer_only(const std::string& current, const std::string& offered) {
  auto c = parse_semver(current), o = parse_semver(offered);
  if (!c || !o) return false;
  // Build metadata does not make a release newer.
  o->build.clear(), c->build.clear();
  return compare(*o, *c) > 0;
}

// Build metadata stays in this comparison: with 1.0.0+2 running, 1.0.0+1 is refused and 1.0.0+2
// accepted. A version that does not parse is refused, as in newer_only.
bool same_or_newer(const std::string& current, const std::string& offered) {
  auto c = parse_semver(current), o = parse_semver(offered);
  return c && o && compare(*o, *c) >= 0;
}

std::expected<Manifest, ManifestFailure> parse_manifest(std::string_view body) {
  if (trim(body).empty()) return std::unexpected(ManifestFailure{ManifestError::NoManifest, "the response was empty"});
  // Bytes that are not text are a broken reply, not a feed without a release.
  if (!manifest_text(body))
    return std::unexpected(
        ManifestFailure{ManifestError::Invalid, "The update server's reply is not a text manifest."});
  // The transparent comparator allows lookups by character pointer or view without building a
  // string.
  std::map<std::string, std::string, std::less<>> fields;
  bool structured = true;
  std::size_t pos = 0;
  // Moving pos to one past the size ends the loop. A body that ends in a newline gives one last
  // empty line, which is skipped.
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    auto line = trim(body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line == "---") continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      structured = false;
      break;
    }
    std::string key(trim(line.substr(0, colon)));
    // Refusing a repeat leaves no doubt about which URL or signature applies. It returns at once,
    // so a repeat is reported even if a later line is malformed.
    if (fields.contains(key))
      return std::unexpected(
          ManifestFailure{ManifestError::Invalid, fmt::format("manifest field `{}` is repeated", key)});
    // Trimming comes before unquoting, so blanks inside the quotes are kept.
    fields.emplace(std::move(key), unquote(trim(line.substr(colon + 1))));
  }
  // Only an empty reply says the feed has nothing to offer; a body that is not a manifest (a
  // JSON object, a gateway's page) is a broken reply.
  if (!structured || !fields.contains("version"))
    return std::unexpected(ManifestFailure{ManifestError::Invalid, std::string(kNotAManifestText)});
  Manifest m;
  m.version = fields["version"];
  for (const char* key : {"url", "signature"}) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty())
      return std::unexpected(
          ManifestFailure{ManifestError::Invalid, fmt::format("manifest field `{}` is missing", key)});
  }
  m.url = fields["url"];
  if (!https_url(m.url))
    return std::unexpected(
        ManifestFailure{ManifestError::Invalid, fmt::format("manifest package URL `{}` is not an https URL", m.url)});
  m.signature = fields["signature"];
  // Notes are optional, and fields with other names are ignored.
  if (auto it = fields.find("notes"); it != fields.end()) m.notes = it->second;
  if (!parse_semver(m.version))
    return std::unexpected(ManifestFailure{ManifestError::Invalid,
                                           fmt::format("manifest version `{}` is not a valid version", m.version)});
  return m;
}

std::expected<CheckAnswer, CheckError> check(const CheckRequest& req) {
  // Redirects are not followed: the request may carry the session cookie.
  auto client = http::Client::build({});
  if (!client) return std::unexpected(CheckError{client.error().message});
  http::RequestBuilder b(*client, "GET", req.url);
  for (const auto& [k, v] : req.headers) b.header(k, v);
  b.cancel_on(req.cancel);
  b.timeout(req.timeout);
  b.body_limit(kMaxManifestBytes);
  auto resp = b.send();
  // The timeout is picked out before the general failure so that the message can name the limit.
  if (!resp && resp.error().code == http::kErrTimeout)
    return std::unexpected(CheckError{check_timeout_text(req.timeout)});
  if (!resp) return std::unexpected(CheckError{resp.error().message});
  // No content: the channel offers no version at all, which a reinstall must tell apart from an
  // older one.
  if (resp->status == 204) return CheckAnswer{CheckOutcome::NoContent, std::nullopt};
  if (!resp->ok())
    return std::unexpected(
        CheckError{fmt::format("Update check failed with status: {}", http::status_text(resp->status))});
  // Only a whole reply is a manifest: the lines that arrived before a reset or an early close
  // would read as one.
  if (resp->body_state == http::BodyState::TooLarge)
    return std::unexpected(CheckError{fmt::format(
        "The update server's reply is larger than {} KiB, which no manifest is.", kMaxManifestBytes / 1024)});
  if (resp->body_state != http::BodyState::Complete)
    return std::unexpected(CheckError{fmt::format("The update server's reply was cut short: {}", resp->body_error)});
  auto manifest = parse_manifest(resp->body);
  if (!manifest)
    return std::unexpected(CheckError{manifest.error().text, manifest.error().kind == ManifestError::NoManifest});
  // A refused version gives the default answer: NoUpdate and no update object. The comparator must
  // hold a callable, as calling an empty std::function throws.
  if (!req.accept(req.current_version, manifest->version)) return CheckAnswer{};
  UpdateObject u;
  u.version = manifest->version;
  u.current_version = req.current_version;
  u.package_url = manifest->url;
  u.signature = manifest->signature;
  u.notes = manifest->notes;
  u.headers = req.headers;
  // The headers were copied whole and go on to the package's host, which may differ from the
  // feed's, so the cookie is taken out of the copy.
  http::remove_header(u.headers, "Cookie");
  return CheckAnswer{CheckOutcome::Update, std::move(u)};
}

namespace {
// Rounds up, so a short limit does not read as zero: 1 ms gives "1 second" and 1500 ms gives (1500
// + 999) / 1000 = "2 seconds".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto s = (limit.count() + 999) / 1000;
  return s == 1 ? "1 second" : fmt::format("{} seconds", s);
}
}  // namespace

std::string check_timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("The update server did not answer within {}.", seconds_text(limit));
}

std::string download_stalled_text(std::chrono::milliseconds limit) {
  return fmt::format("The update download received nothing for {} and was stopped.", seconds_text(limit));
}

namespace {

// Ends a transfer that receives nothing for the limit; each chunk moves the deadline on.
class StallGuard {
 public:
  // If the outer token is already stopped, the callback runs during this initialisation, so src_
  // has to be declared before outer_. The thread starts in the body, once the members it uses
  // exist.
  StallGuard(std::chrono::milliseconds limit, std::stop_token outer)
      : limit_(limit), outer_(std::move(outer), [this] { src_.request_stop(); }) {
    thread_ = std::jthread([this](std::stop_token st) { watch(st); });
  }
  ~StallGuard() {
    // The join follows when thread_ is destroyed. As the last member it goes first, while the
    // mutex and the condition variable still exist.
    thread_.request_stop();
    cv_.notify_all();
  }
  std::stop_token token() const { return src_.get_token(); }
  // Just records the time and does not wake the watcher, which keeps the cost of a chunk low.
  void fed() {
    std::lock_guard lk(mu_);
    last_ = std::chrono::steady_clock::now();
  }
  bool stalled() const { return stalled_.load(); }

 private:
  void watch(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      // Recomputed on each pass. With a limit of 60 s and a chunk at 50 s, the watcher wakes at 60
      // s, finds the deadline moved to 110 s and waits again.
      const auto deadline = last_ + limit_;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Set before the stop is requested, so that download() finds the flag once the cancelled
        // request returns.
        stalled_ = true;
        src_.request_stop();
        return;
      }
      // The predicate is constantly false, so the wait ends at the deadline or on a stop request,
      // not on a stray wake-up. The mutex is released meanwhile, which lets fed() in.
      cv_.wait_until(lk, st, deadline, [] { return false; });
    }
  }

  std::chrono::milliseconds limit_;
  std::stop_source src_;
  std::stop_callback<std::function<void()>> outer_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::atomic<bool> stalled_{false};
  std::jthread thread_;
};

}  // namespace

std::string package_too_large_text(std::uint64_t limit) {
  return fmt::format("The update package is larger than {}, the most an update may be.", http::size_text(limit));
}

namespace {
class MemorySink final : public BodySink {
 public:
  Status write(std::string_view piece) override {
    bytes_.append(piece);
    return ok();
  }
  // Moves the bytes out, so it is meant to be called once, after the last write.
  Result<std::string> take() override { return std::move(bytes_); }

 private:
  std::string bytes_;
};
}  // namespace

Result<std::string> download(const UpdateObject& update, std::string_view pubkey, const ChunkFn& on_chunk,
                             const std::function<void()>& on_end, std::stop_token cancel,
                             std::chrono::milliseconds stall_limit, BodySink* sink, std::uint64_t max_bytes) {
  if (!https_url(update.package_url))
    return failf("The update package URL `{}` is not an https URL.", update.package_url);
  http::ClientConfig cfg;
  cfg.redirect = [](const std::vector<std::string>& chain, const std::string& next) {
    // The redirect rule runs for each hop, so an https package URL cannot lead on to a plain http
    // one, and a loop ends by the count.
    if (chain.size() > 10) return http::RedirectDecision::fail("too many redirects");
    if (!https_url(next)) return http::RedirectDecision::fail("the package was redirected to a URL that is not https");
    return http::RedirectDecision::follow();
  };
  auto client = http::Client::build(std::move(cfg));
  if (!client) return std::unexpected(client.error());
  http::RequestBuilder b(*client, "GET", update.package_url);
  for (const auto& [k, v] : update.headers) b.header(k, v);
  if (!http::header_value(update.headers, "Accept")) b.header("Accept", "application/octet-stream");
  // The clock starts here, before the request is sent, so a server that never begins its reply
  // also counts as stalled. The caller's stop request reaches the transfer through the guard's
  // token.
  StallGuard guard(stall_limit, std::move(cancel));
  b.cancel_on(guard.token());
  // Capped at SIZE_MAX so that a large limit does not wrap where size_t is narrower than 64 bits.
  b.body_limit(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX)));
  MemorySink memory;
  BodySink& out = sink ? *sink : memory;
  // The body goes to the sink only, piece by piece: never held whole while it streams.
  b.mutable_request().keep_body = false;
  b.mutable_request().on_chunk = [&](std::string_view chunk,
                                     const http::Response& so_far) -> std::optional<std::string> {
    // The deadline moves before the progress call and the write. Progress therefore counts bytes
    // received, including a piece whose write then fails.
    guard.fed();
    if (on_chunk) on_chunk(chunk.size(), so_far.content_length);
    if (auto w = out.write(chunk); !w) return fmt::format("cannot store the update package: {}", w.error().message);
    return std::nullopt;
  };
  auto resp = b.send();
  // A stall and a caller's cancel both end the request through the same token; the flag tells them
  // apart. A cancel gets the client's own error on the next line.
  if (!resp && guard.stalled()) return fail(download_stalled_text(stall_limit));
  if (!resp) return std::unexpected(resp.error());
  if (!resp->ok()) return failf("`Download request failed with status: {}`", http::status_text(resp->status));
  if (resp->body_state == http::BodyState::TooLarge) return fail(package_too_large_text(max_bytes));
  if (resp->body_state != http::BodyState::Complete)
    return failf("error reading the package body: {}", resp->body_error);
  // Signals that the body has arrived in full, not that the package is accepted: reading it back
  // and checking the signature can still fail.
  if (on_end) on_end();
  auto bytes = out.take();
  if (!bytes) return failf("cannot read the update package back: {}", bytes.error().message);
  // The check runs on what the sink gave back, so damage in storage is caught as well as damage in
  // transit. On failure no bytes are returned.
  if (auto v = minisign::verify_text(pubkey, update.signature, *bytes); !v) return std::unexpected(v.error());
  return std::move(*bytes);
}

}  // namespace kt::update_feed
