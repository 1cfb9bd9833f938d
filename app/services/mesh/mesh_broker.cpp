/*
 * Sends requests to the mesh endpoints and turns each reply into a typed value or a
 * MeshBrokerError. Calls made for the signed-in account take a session in send, then pass through
 * send_with, exchange and handle_response, where map_http_error picks the error kind from status
 * and body. The read_ functions decode the data, and their failures become Serialization errors.
 * Heartbeats first reserve a counter and sign with the identity in the state directory.
 * Cancellations need no session: they go to an origin given with them, and the error kind decides
 * whether a queued one is kept or retired.
 */
#include "app/services/mesh/mesh_broker.hpp"

#include <openssl/sha.h>

#include <stdexcept>

#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/session_request.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/utils/url.hpp"
#include "kt/json_discarded.hpp"
#include "kt/json_events.hpp"
#include "logger_qm.hpp"
#include "mesh_ssh/enrollment_outbox.hpp"
#include "mesh_ssh/identity.hpp"
#include "pellet_kit.hpp"

namespace kt {

namespace {

using E = MeshBrokerError;
using K = MeshBrokerError::Kind;

// Sets kind and text only; callers fill value or invalid_input afterwards for the kinds that use
// them.
MeshBrokerError err(K kind, std::string text = {}) { return MeshBrokerError{kind, std::move(text)}; }

// A value that is no object, a missing key and a member of another type all give an empty string,
// so error codes can be compared without looking at the shape first.
std::string string_member(const json::Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes two lowercase digits per byte, high half first: 0x1f gives 1 from the shift and f from
// the mask, so "1f". The result is 64 characters long.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The methods below put such an id into a URL path without encoding it, so this check has to come
// before the URL is built.
bool valid_enrollment_id(std::string_view id) { return enrollment_outbox::valid_id(id); }

// MESH_BASE_URL wins over SYNC_BASE_URL. A variable that is set but empty still ends the search,
// since only an unset one is skipped.
std::optional<std::string> base_from_env() {
  for (const char* name : {"MESH_BASE_URL", "SYNC_BASE_URL"})
    if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::string MeshBrokerError::to_string() const {
  switch (kind) {
    case K::NotAuthenticated: return "not authenticated";
    case K::FeatureDisabled: return "mesh feature disabled for this account";
    case K::QuotaExceeded: return fmt::format("device quota exceeded (limit {})", value);
    case K::RateLimited: return fmt::format("rate limited \u2014 retry in {}s", value);
    case K::Unavailable: return "headscale unavailable";
    case K::NotFound: return "not found";
    case K::Server: return "server error: " + text;
    case K::Rejected: return "authority rejected: " + text;
    case K::DeviceRevoked: return "mesh device revoked";
    case K::Io: return "local I/O error: " + text;
    case K::Network: return "network error: " + text;
    case K::Serialization: return "serialization error: " + text;
  }
  // Reached only by a kind without a case above. Leaving out a default lets the compiler warn when
  // a new kind is not handled.
  return {};
}

MeshBroker::MeshBroker(BrokerBase base) : base_(std::move(base)) {
  // An explicit base wins; the environment only fills one the caller left empty.
  if (base_.base_url.empty())
    if (auto env = base_from_env()) base_.base_url = *env;
  auto client = create_http_client_with_timeout(15);
  if (!client) {
    // A client that can't be created doesn't stop construction: the message is kept and http_
    // stays as it was.
    init_error_ = client.error().message;
    return;
  }
  http_ = std::move(*client);
  LOG_INFO("[MeshBroker] init client_id:{}", base_.client_id);
}

// The status decides first, and the body only where one status has several meanings. Single
// statuses must be tested before the ranges: a 409 without the quota code falls through to
// Rejected with "HTTP 409", and a 503 ends as Unavailable.
MeshBrokerError MeshBroker::map_http_error(std::uint16_t status, std::string_view body) {
  // A body that can't be read within the limit becomes a discarded value instead of an error, so
  // the status still yields a kind.
  auto read = json::parse_within(body, {.max_tree_bytes = kMaxBrokerReplyTree});
  auto parsed = read ? std::move(*read) : json::Json(json::Json::value_t::discarded);
  const bool is_json = !parsed.is_discarded();
  const std::string code = is_json ? string_member(parsed, "error") : std::string();
  if (status == 401) return err(K::NotAuthenticated);
  if (status == 403) {
    // The revocation is named in detail, not in error, and is looked at first, so it wins if the
    // body also says feature_disabled. validate_device depends on this kind.
    if (is_json && string_member(parsed, "detail") == "device_revoked") return err(K::DeviceRevoked);
    if (code == "feature_disabled") return err(K::FeatureDisabled);
    return err(K::Rejected, "HTTP 403");
  }
  if (status == 404) return err(K::NotFound);
  if (status == 409 && code == "node_quota_exceeded") {
    E e = err(K::QuotaExceeded);
    // Falls back to 25 when the reply gives no usable limit, so the message always has a number.
    e.value = parsed.is_object() ? low32_member(parsed, "limit").value_or(25) : 25;
    return e;
  }
  if (status == 429) {
    E e = err(K::RateLimited);
    // A missing or unreadable retry_after counts as 60, which to_string shows as "retry in 60s".
    e.value = is_json && parsed.is_object() ? low32_member(parsed, "retry_after").value_or(60) : 60;
    return e;
  }
  if (status >= 500 && status <= 599) return err(K::Unavailable);
  // cancellation_refused_for_good compares this text with "HTTP 408", so the two have to change
  // together.
  if (status >= 400 && status <= 499) return err(K::Rejected, fmt::format("HTTP {}", status));
  // Only statuses below 400 or above 599 are left here, for example a 302.
  return err(K::Server, fmt::format("HTTP {}: {}", status, body_shape(parsed)));
}

// Splits errors into refusals, which repeating the same request is not expected to change, and
// passing trouble. Rate limits, an unavailable service, network failures, Server and Serialization
// errors reach the default and count as transient.
mesh_ssh::RefreshError MeshBroker::authority_refresh_error(const MeshBrokerError& e) {
  switch (e.kind) {
    case K::NotAuthenticated:
    case K::FeatureDisabled:
    case K::QuotaExceeded:
    case K::NotFound:
    case K::Rejected:
    case K::DeviceRevoked: return mesh_ssh::RefreshError::Rejected;
    // The flag is set by build_signed_heartbeat when reserving the counter reports invalid input.
    // Other local I/O failures may pass, so they stay transient.
    case K::Io: return e.invalid_input ? mesh_ssh::RefreshError::Rejected : mesh_ssh::RefreshError::Transient;
    default: return mesh_ssh::RefreshError::Transient;
  }
}

// Tells retry_cancellations whether it may drop a queued entry. A wrong true loses a cancellation
// that could still have gone through; a wrong false keeps the entry queued. Network failures, rate
// limits and an unavailable service therefore give false.
bool MeshBroker::cancellation_refused_for_good(const MeshBrokerError& e) {
  switch (e.kind) {
    case K::NotAuthenticated:
    case K::FeatureDisabled:
    case K::QuotaExceeded:
    case K::NotFound:
    case K::DeviceRevoked: return true;
    // 408 is a request timeout, so another try may succeed. Any other rejection, such as "HTTP
    // 400", is final.
    case K::Rejected: return e.text != "HTTP 408";
    case K::Server:
      // These are the texts cancel_enrollment_at gives before it sends anything. The same entry
      // would fail in the same way each time, so a change of wording there must be made here too.
      // Other Server errors keep the entry.
      return e.text == "Invalid enrollment id" || e.text == "Invalid cancellation origin" ||
             e.text == "Untrusted cancellation origin";
    default: return false;
  }
}

// Empty when there is no auth service or no current session; origin() then falls back to the base
// URL.
std::optional<std::string> MeshBroker::regional_origin() const {
  auto ctx = base_.auth ? base_.auth->request_context() : std::nullopt;
  if (!ctx) return std::nullopt;
  return ctx->api_origin;
}

std::string MeshBroker::origin() const { return regional_origin().value_or(base_.base_url); }

// The session is null for a cancellation, which is sent without one. On failure envelope_error
// gets two ways to build the broker's error: from a kind and a detail, or from an HTTP status and
// body.
BrokerResult<json::Json> MeshBroker::handle_response(const http::Response& resp, const SessionRequest* session) {
  auto data = read_envelope<std::uint16_t>(resp, session, false);
  if (data) return std::move(*data);
  return std::unexpected(envelope_error<K>(
      std::move(data.error()), resp, [](K k, std::string detail) { return err(k, std::move(detail)); },
      &MeshBroker::map_http_error));
}

// Takes the current session once for the whole call. Without one it ends with NotAuthenticated and
// no request goes out.
BrokerResult<json::Json> MeshBroker::send(const std::string& method, const std::string& url,
                                          const std::optional<json::Json>& body, std::stop_token stop) const {
  auto ctx = base_.auth ? base_.auth->request_context() : std::nullopt;
  if (!ctx) return std::unexpected(err(K::NotAuthenticated));
  return send_with(*ctx, method, url, body, std::move(stop));
}

// The same session serves to send the request and to read the reply, so a change of account in
// between can't mix the two.
BrokerResult<json::Json> MeshBroker::send_with(const SessionRequest& session, const std::string& method,
                                               const std::string& url, const std::optional<json::Json>& body,
                                               std::stop_token stop) const {
  auto sent = exchange(session, method, url, body, std::move(stop));
  if (!sent) return std::unexpected(sent.error());
  return handle_response(*sent, &session);
}

// Gives back the response itself. Only a failed send becomes an error here, of kind Network;
// judging status and envelope is left to handle_response.
BrokerResult<http::Response> MeshBroker::exchange(const SessionRequest& session, const std::string& method,
                                                  const std::string& url, const std::optional<json::Json>& body,
                                                  std::stop_token stop) const {
  auto b = broker_request(http_, session, base_.client_id, method, url,
                          body ? std::optional<std::string>(body->dump()) : std::nullopt);
  // A default-built token can never be stopped, so such a request is sent without a cancel hook.
  if (stop.stop_possible()) b.cancel_on(std::move(stop));
  auto sent = send_native(std::move(b));
  if (!sent) return std::unexpected(err(K::Network, sent.error().message));
  return std::move(*sent);
}

BrokerResult<json::Json> MeshBroker::get(const std::string& url) const { return send("GET", url, std::nullopt); }

BrokerResult<json::Json> MeshBroker::post(const std::string& url, const json::Json& body) const {
  return send("POST", url, body);
}

// Builds the request body and signs a text that binds the counter to the account, the device and
// the state. The counter is reserved before the identity is loaded, so a failure after that leaves
// a reservation for which no heartbeat is sent.
BrokerResult<json::Json> MeshBroker::build_signed_heartbeat(const std::filesystem::path& state_dir,
                                                            const std::string& account, bool platform_opt_out,
                                                            bool serving) {
  auto reserved = enrollment_outbox::reserve_counter(state_dir, account);
  if (!reserved) {
    E e = err(K::Io, reserved.error().message);
    e.invalid_input = reserved.error().code == enrollment_outbox::kInvalidInput;
    return std::unexpected(e);
  }
  const auto& [device_id, counter] = *reserved;
  // Written by hand because its exact bytes are hashed into the signature: the order of members
  // and the lack of spaces matter. Doubled braces are literal ones for fmt, so opt-out false and
  // serving true give {"platform_opt_out":false,"serving":true}.
  const std::string state = fmt::format(R"({{"platform_opt_out":{},"serving":{}}})",
                                        platform_opt_out ? "true" : "false", serving ? "true" : "false");
  auto id = mesh_ssh::ensure_identity(state_dir);
  if (!id) {
    // The kinds are kept apart for authority_refresh_error: a file problem stays transient, while
    // any other identity error becomes Rejected.
    if (id.error().kind == mesh_ssh::MeshIdentityError::Kind::Io) return std::unexpected(err(K::Io, id.error().text));
    return std::unexpected(err(K::Rejected, id.error().to_string()));
  }
  // Fields are separated by newlines, with none at the end, and the state enters only as its
  // 64-digit hash. Any change of order or separator changes what is signed.
  const std::string text = fmt::format("{}\n{}\n{}\n{}\nheartbeat:{}", kDeviceHeartbeatLabel, account, device_id,
                                       counter, sha256_hex(state));
  auto sig = id->enrollment_signature(text);
  if (!sig) return std::unexpected(err(K::Rejected, sig.error().to_string()));
  // The account is part of the signed text but not of this body. The state goes out as plain
  // members, not as the hashed string.
  json::Json body = json::Json::object();
  body["counter"] = counter;
  body["device_id"] = device_id;
  body["platform_opt_out"] = platform_opt_out;
  body["serving"] = serving;
  body["signature"] = *sig;
  return body;
}

BrokerResult<void> MeshBroker::heartbeat(const std::filesystem::path& state_dir, const std::string& account,
                                         bool serving, bool platform_opt_out, std::stop_token stop) const {
  // The session is taken once: a heartbeat signed for one account never goes out with the
  // session of the next one.
  auto ctx = base_.auth ? base_.auth->request_context() : std::nullopt;
  if (!ctx) return std::unexpected(err(K::NotAuthenticated));
  // Tested before the body is built, so a call that is already cancelled reserves no counter.
  if (stop.stop_requested()) return std::unexpected(err(K::Network, "request cancelled"));
  auto body = build_signed_heartbeat(state_dir, account, platform_opt_out, serving);
  if (!body) return std::unexpected(body.error());
  auto r = send_with(*ctx, "POST", base_.base_url + "/api/terminal/mesh/enrollment/heartbeat", *body, std::move(stop));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns the device keys first and then, if asked for, the platform keys, with duplicates kept. A
// missing list counts as empty and an entry without a text mesh_pubkey is skipped, so an odd reply
// can give fewer keys without an error.
BrokerResult<std::vector<std::string>> MeshBroker::authorized_keys(bool include_platform, std::stop_token stop) const {
  auto data = send("GET", base_.base_url + "/api/terminal/mesh/pubkeys", std::nullopt, std::move(stop));
  if (!data) return std::unexpected(data.error());
  std::vector<std::string> out;
  auto take = [&](const char* member) {
    if (!data->is_object()) return;
    auto it = data->find(member);
    if (it == data->end() || !it->is_array()) return;
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto k = e.find("mesh_pubkey");
      if (k != e.end() && k->is_string()) out.push_back(k->get<std::string>());
    }
  };
  take("pubkeys");
  if (include_platform) take("platform_pubkeys");
  return out;
}

// Sends a cancellation to the given origin without a session; the account and the signature in the
// body stand for it. The origin and the id are checked before a request is built, and the error
// texts used here are known to cancellation_refused_for_good.
BrokerResult<json::Json> MeshBroker::cancel_enrollment_at(const std::string& origin, const std::string& id,
                                                          const std::string& account,
                                                          const std::string& signature) const {
  auto u = url::parse(origin);
  if (!u) return std::unexpected(err(K::Server, "Invalid cancellation origin"));
  const bool loopback = u->host && (*u->host == "127.0.0.1" || *u->host == "localhost" || *u->host == "[::1]");
  const bool root = u->path.empty() || (u->path.size() == 1 && u->path[0].empty());
  if (!(u->scheme == "https" || (u->scheme == "http" && loopback)) || !u->username.empty() || !u->password.empty() ||
      u->query || u->fragment || !root || !u->host)
    return std::unexpected(err(K::Server, "Untrusted cancellation origin"));
  if (!valid_enrollment_id(id)) return std::unexpected(err(K::Server, "Invalid enrollment id"));
  std::string base = origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::RequestBuilder b(http_, "POST", base + "/api/terminal/mesh/enrollment/requests/" + id + "/cancel");
  b.header("KS-AppId", kAppIdentifier).header("KS-Client-Id", base_.client_id);
  b.header("Content-Type", "application/json");
  json::Json body = {{"account", account}, {"signature", signature}};
  b.body(body.dump());
  auto sent = send_native(std::move(b));
  if (!sent) return std::unexpected(err(K::Network, sent.error().message));
  return handle_response(*sent, nullptr);
}

// Uses exchange instead of send because the response is needed twice: handle_response checks it,
// and then the text of its data member is cut from the same body. The caller gets JSON text, not a
// parsed value.
BrokerResult<std::string> MeshBroker::security_events(std::uint64_t cursor, const std::string& account) const {
  const std::string query = url::form_encode({{"cursor", std::to_string(cursor)}, {"expected_account", account}});
  auto ctx = base_.auth ? base_.auth->request_context() : std::nullopt;
  if (!ctx) return std::unexpected(err(K::NotAuthenticated));
  auto resp = exchange(*ctx, "GET", base_.base_url + "/api/terminal/mesh/enrollment/security-events?" + query,
                       std::nullopt, {});
  if (!resp) return std::unexpected(resp.error());
  // Read and checked whole as every reply is; then the member goes on as the service wrote it.
  if (auto data = handle_response(*resp, &*ctx); !data) return std::unexpected(data.error());
  auto text = json::member_text(resp->body, "data");
  if (!text) return std::unexpected(err(K::Server, "envelope.data missing"));
  return std::string(*text);
}

BrokerResult<void> MeshBroker::acknowledge_security_events(const std::string& account, std::uint64_t cursor) const {
  json::Json body = {{"account", account}, {"cursor", cursor}, {"receiver", base_.client_id}};
  auto r = post(base_.base_url + "/api/terminal/mesh/enrollment/security-events/ack", body);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Tries each queued cancellation once, and one failure doesn't hold up the next. The result is an
// error only when the queue can't be read, so success doesn't mean that the queue is empty.
BrokerResult<void> MeshBroker::retry_cancellations(const std::filesystem::path& queue_dir) const {
  auto queued = enrollment_outbox::pending_after_persistence(queue_dir);
  if (!queued) return std::unexpected(err(K::Server, queued.error().message));
  for (auto& p : *queued) {
    const auto& c = p.cancellation();
    auto r = cancel_enrollment_at(c.origin, c.id, c.account, c.signature);
    // There are three outcomes: a failure that may pass leaves the entry queued, while success and
    // a final refusal both go on to the acknowledgment.
    if (!r && !cancellation_refused_for_good(r.error())) {
      LOG_WARN("[MeshBroker] Cancellation remains queued error:{}", r.error().to_string());
      continue;
    }
    // Kept, it would block every later enrolment on this machine for ever.
    if (!r) LOG_WARN("[MeshBroker] Cancellation retired, refused for good id:{} error:{}", c.id, r.error().to_string());
    // The entry is moved from here and c may refer into it, so c must not be used after this line.
    // A failed acknowledgment is only logged.
    if (auto a = enrollment_outbox::PendingCancellation::acknowledge(std::move(p)); !a)
      LOG_WARN("[MeshBroker] Cancellation acknowledgment failed error:{}", a.error().message);
  }
  return {};
}

}  // namespace kt

namespace kt {

namespace {

// A record object of the mesh API: listed keys only, required ones reported missing by name.
class Fields {
 public:
  // The way to get a Fields, as the constructor is private: the getters search v_ without testing
  // its type, so it has to be an object. Keys that nobody asks for are ignored.
  static Result<Fields> open(const json::Json& v, std::string_view what) {
    if (!v.is_object()) return fail(json::invalid_type(v, fmt::format("struct {}", what)));
    return Fields(v);
  }
  // The field is required, and an explicit null is a type error, not a missing field.
  Result<std::string> text(const char* key) const {
    auto it = v_->find(key);
    if (it == v_->end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return it->get<std::string>();
  }
  // Only an absent key gives the empty string; a null still fails as in text().
  Result<std::string> text_or_empty(const char* key) const {
    if (!v_->contains(key)) return std::string();
    return text(key);
  }
  // An absent key and a null mean the same here, while any other type than a string is an error.
  Result<std::optional<std::string>> opt_text(const char* key) const {
    auto it = v_->find(key);
    if (it == v_->end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
  }
  // Without a default the field is required. A default covers only an absent key, so a null fails
  // either way.
  Result<bool> boolean(const char* key, std::optional<bool> dflt) const {
    auto it = v_->find(key);
    if (it == v_->end()) {
      if (dflt) return *dflt;
      return fail(fmt::format("missing field `{}`", key));
    }
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    return it->get<bool>();
  }
  // An absent key reads as 0, so a caller can't tell it from a 0 that was sent.
  Result<std::int64_t> integer(const char* key) const {
    auto it = v_->find(key);
    if (it == v_->end()) return std::int64_t{0};
    auto r = json::decode<std::int64_t>(*it);
    if (!r) return fail(r.error());
    return *r;
  }
  // Null only when the key is absent; a JSON null gives a pointer to that value. The pointer goes
  // into the document and is valid only as long as that is.
  const json::Json* raw(const char* key) const {
    auto it = v_->find(key);
    return it == v_->end() ? nullptr : &*it;
  }

 private:
  explicit Fields(const json::Json& v) : v_(&v) {}
  // Not owned: the value given to open() has to outlive this object.
  const json::Json* v_;
};

// Moves a decoding failure into the broker's errors, so a reply that arrived well but has the
// wrong shape is told apart from an HTTP failure.
template <typename T>
BrokerResult<T> serialization(Result<T> r) {
  if (!r) return std::unexpected(MeshBrokerError{MeshBrokerError::Kind::Serialization, r.error().message});
  return std::move(*r);
}

// For ids that don't go through valid_enrollment_id, such as the node id in revoke_device, where a
// slash would otherwise start a new path segment.
std::string path_segment(std::string_view s) { return url::percent_encode_unreserved(s); }

const std::string kEnrollmentRequests = "/api/terminal/mesh/enrollment/requests/";

}  // namespace

// The keys are the ones read_pending_enrollment requires, so the output can be read back by it. A
// field added there as required must be written here too.
json::Json PendingEnrollment::to_json() const {
  return json::Json{{"id", id},
                    {"account", account},
                    {"challenge", challenge},
                    {"pairing_code", pairing_code},
                    {"fingerprint", fingerprint},
                    {"approval_url", approval_url},
                    {"network", network},
                    {"network_challenge", network_challenge},
                    {"auth_id", auth_id}};
}

void MeshDevice::write_json(json::JsonWriter& w) const {
  w.begin_object()
      .member("id", id)
      .member("name", name)
      .member("tailnet_ip", tailnet_ip)
      .member("tailnet_ip_v6", tailnet_ip_v6)
      .member("platform", platform)
      .member("client_version", client_version)
      .member("registered_at", registered_at)
      .member("last_seen", last_seen)
      .member("online", online)
      .member("pubkey_sha256", pubkey_sha256)
      .end_object();
}

std::string MeshBrokerStatus::to_json() const {
  json::JsonWriter w;
  w.begin_object()
      .member("healthy", healthy)
      .member("login_server", login_server)
      .member("feature_enabled", feature_enabled)
      .member("headscale_error", headscale_error)
      .end_object();
  return w.take();
}

// TRY leaves at the first failure, so a reply lacking both challenge and auth_id is reported as
// missing challenge.
Result<PendingEnrollment> read_pending_enrollment(const json::Json& v) {
  auto f = TRY(Fields::open(v, "PendingEnrollment"));
  PendingEnrollment p;
  p.id = TRY(f.text("id"));
  p.account = TRY(f.text("account"));
  p.challenge = TRY(f.text("challenge"));
  p.pairing_code = TRY(f.text("pairing_code"));
  p.fingerprint = TRY(f.text("fingerprint"));
  p.approval_url = TRY(f.text("approval_url"));
  const json::Json* network = f.raw("network");
  if (!network) return fail(std::string("missing field `network`"));
  // Kept as it came, with no check of its type: only its presence is required, so even a null is
  // taken.
  p.network = *network;
  p.network_challenge = TRY(f.text("network_challenge"));
  p.auth_id = TRY(f.text("auth_id"));
  return p;
}

// One bad device fails the whole list, unlike authorized_keys, which skips bad entries.
Result<std::vector<MeshDevice>> read_device_list(const json::Json& v) {
  auto f = TRY(Fields::open(v, "ListDevicesResponse"));
  const json::Json* list = f.raw("devices");
  if (!list) return fail(std::string("missing field `devices`"));
  if (!list->is_array()) return fail(json::invalid_type(*list, "a sequence"));
  std::vector<MeshDevice> out;
  for (const auto& e : *list) {
    auto d = TRY(Fields::open(e, "MeshDevice"));
    MeshDevice m;
    m.id = TRY(d.text("id"));
    m.name = TRY(d.text("name"));
    m.tailnet_ip = TRY(d.text("tailnet_ip"));
    m.tailnet_ip_v6 = TRY(d.opt_text("tailnet_ip_v6"));
    m.platform = TRY(d.text("platform"));
    // From here on fields may be absent: the version becomes empty, the times 0, online false and
    // the key digest unset.
    m.client_version = TRY(d.text_or_empty("client_version"));
    m.registered_at = TRY(d.integer("registered_at"));
    m.last_seen = TRY(d.integer("last_seen"));
    m.online = TRY(d.boolean("online", false));
    m.pubkey_sha256 = TRY(d.opt_text("pubkey_sha256"));
    out.push_back(std::move(m));
  }
  return out;
}

// Only healthy must be there. A reply that doesn't mention feature_enabled counts as having the
// feature off.
Result<MeshBrokerStatus> read_broker_status(const json::Json& v) {
  auto f = TRY(Fields::open(v, "StatusResponse"));
  MeshBrokerStatus s;
  s.healthy = TRY(f.boolean("healthy", std::nullopt));
  s.login_server = TRY(f.opt_text("login_server"));
  s.feature_enabled = TRY(f.boolean("feature_enabled", false));
  s.headscale_error = TRY(f.opt_text("headscale_error"));
  return s;
}

// The account comes first and the login server second. Both are strings, so the compiler won't
// notice if a caller swaps them.
Result<std::pair<std::string, std::string>> read_enrollment_configuration(const json::Json& v) {
  auto f = TRY(Fields::open(v, "EnrollmentConfiguration"));
  auto account = TRY(f.text("account"));
  auto login = TRY(f.text("login_server"));
  return std::pair{std::move(account), std::move(login)};
}

BrokerResult<MeshBrokerStatus> MeshBroker::status() const {
  auto data = get(base_.base_url + "/api/terminal/mesh/status");
  if (!data) return std::unexpected(data.error());
  return serialization(read_broker_status(*data));
}

BrokerResult<std::vector<MeshDevice>> MeshBroker::list_devices() const {
  auto data = get(base_.base_url + "/api/terminal/mesh/devices");
  if (!data) return std::unexpected(data.error());
  auto list = serialization(read_device_list(*data));
  if (list) LOG_INFO("[MeshBroker] list_devices count:{}", list->size());
  return list;
}

BrokerResult<void> MeshBroker::revoke_device(const std::string& node_id) const {
  LOG_INFO("[MeshBroker] revoke_device node_id:{}", node_id);
  auto r =
      post(base_.base_url + "/api/terminal/mesh/devices/" + path_segment(node_id) + "/revoke", json::Json::object());
  if (!r) return std::unexpected(r.error());
  return {};
}

BrokerResult<std::pair<std::string, std::string>> MeshBroker::enrollment_configuration() const {
  auto data = get(base_.base_url + "/api/terminal/mesh/enrollment/configuration");
  if (!data) return std::unexpected(data.error());
  return serialization(read_enrollment_configuration(*data));
}

BrokerResult<PendingEnrollment> MeshBroker::create_enrollment(const json::Json& body) const {
  auto data = post(base_.base_url + "/api/terminal/mesh/enrollment/requests", body);
  if (!data) return std::unexpected(data.error());
  return serialization(read_pending_enrollment(*data));
}

BrokerResult<std::string> MeshBroker::enrollment_state(const std::string& id, const std::string& signature) const {
  if (!valid_enrollment_id(id)) return std::unexpected(err(K::Server, "Invalid enrollment id"));
  auto data = post(base_.base_url + kEnrollmentRequests + id + "/status", json::Json{{"signature", signature}});
  if (!data) return std::unexpected(data.error());
  // A reply that is no object gets the same end() that the next line tests, so it is reported just
  // like a missing state.
  auto st = data->is_object() ? data->find("state") : data->end();
  if (st == data->end() || !st->is_string()) return std::unexpected(err(K::Server, "Invalid enrollment state"));
  return st->get<std::string>();
}

// Posts to the path that enrollment_proof uses for "proof", but with network_proof added to the
// body.
BrokerResult<void> MeshBroker::network_enrollment_proof(const std::string& id, const std::string& proof,
                                                        const std::string& signature) const {
  if (!valid_enrollment_id(id)) return std::unexpected(err(K::Server, "Invalid enrollment id"));
  auto r = post(base_.base_url + kEnrollmentRequests + id + "/proof",
                json::Json{{"network_proof", proof}, {"signature", signature}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The operation becomes the last part of the URL as it is, so only the three known words are let
// through.
BrokerResult<void> MeshBroker::enrollment_proof(const std::string& id, const std::string& op,
                                                const std::string& signature) const {
  if (!valid_enrollment_id(id)) return std::unexpected(err(K::Server, "Invalid enrollment id"));
  if (op != "proof" && op != "redeem" && op != "cancel")
    return std::unexpected(err(K::Server, "Invalid enrollment operation"));
  auto r = post(base_.base_url + kEnrollmentRequests + id + "/" + op, json::Json{{"signature", signature}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// False means one thing only, that the service reported the device as revoked. A 404 or a lost
// connection stays an error, so a caller doesn't take it for a revocation.
BrokerResult<bool> MeshBroker::validate_device(const std::string& device_id, const std::string& signature) const {
  if (!valid_enrollment_id(device_id)) return std::unexpected(err(K::Rejected, "Invalid device id"));
  auto r = post(base_.base_url + "/api/terminal/mesh/enrollment/devices/" + device_id + "/validate",
                json::Json{{"signature", signature}});
  if (r) return true;
  if (r.error().kind == K::DeviceRevoked) return false;
  return std::unexpected(r.error());
}

// Goes to the session's own API origin or, when signed out, to the base URL. No session is needed,
// so an enrolment can still be cancelled after signing out.
BrokerResult<json::Json> MeshBroker::cancel_enrollment(const std::string& id, const std::string& account,
                                                       const std::string& signature) const {
  return cancel_enrollment_at(origin(), id, account, signature);
}

}  // namespace kt
