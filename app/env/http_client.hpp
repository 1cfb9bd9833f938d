// The HTTP client every backend and outside request goes through: libcurl for the transfer,
// our own code for redirects (a policy sees each hop), body caps, an optional in-memory cookie
// store and header validation. A RequestBuilder keeps the first build error and reports it
// when sent. Clients are shared (shared_ptr) and thread-safe; each transfer runs on the
// calling thread and blocks it. Two variables let tests reach a local stand-in over real
// https origins: KESTRUNE_CA_FILE (PEM bundle trusted besides the system's) and
// KESTRUNE_CONNECT_TO (comma-separated HOST:PORT:ADDRESS:PORT, as curl's connect-to).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kt/result.hpp"

namespace kt::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookups over an ordered list.
std::optional<std::string> header_value(const Headers& h, std::string_view name);
std::vector<std::string> header_values(const Headers& h, std::string_view name);
void remove_header(Headers& h, std::string_view name);
// Replaces every header of that name with one (appended at the end).
void set_header(Headers& h, std::string_view name, std::string value);

bool valid_header_name(std::string_view name);
// No control byte other than tab, and not 127.
bool valid_header_value(std::string_view value);

// The canonical reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found"
std::string status_text(std::uint16_t status);

// Replaces invalid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

enum class RedirectAction { Follow, Stop, Error };
struct RedirectDecision {
  RedirectAction action = RedirectAction::Follow;
  std::string error;
  static RedirectDecision follow() { return {}; }
  static RedirectDecision stop() { return {RedirectAction::Stop, {}}; }
  static RedirectDecision fail(std::string e) { return {RedirectAction::Error, std::move(e)}; }
};
// chain: the URLs so far, the initial request's first and the one that answered last; next:
// the target of the redirect.
using RedirectPolicy = std::function<RedirectDecision(const std::vector<std::string>& chain, const std::string& next)>;

struct ClientConfig {
  std::optional<std::string> user_agent = {};
  // Total time of one request, redirects and body included. Absent: no limit.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Absent: redirects are not followed (the 3xx reply is the result).
  RedirectPolicy redirect = {};
  bool cookie_store = false;
  // The most any reply body of this client may hold, as a request's body_limit does; a
  // request's own limit takes its place.
  std::optional<std::size_t> body_limit = {};
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Overrides the client's time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Refuses a body above this many bytes: a declared Content-Length above it ends the
  // transfer before the body; a body that grows past it stops being read.
  std::optional<std::size_t> body_limit;
  // A stop request ends the transfer in flight (error code kErrCancelled).
  std::stop_token cancel;
  // Sees each piece of a 2xx body as it arrives (the reply so far: status, headers, declared
  // length), before it is appended to the body. Runs on the sending thread. A text returned
  // ends the transfer there: the body is Failed with that text.
  std::function<std::optional<std::string>(std::string_view chunk, const Response& so_far)> on_chunk;
  // False: the pieces of a 2xx body go to on_chunk only and `body` stays empty, so a body
  // written elsewhere as it arrives is never held here.
  bool keep_body = true;
};

enum class BodyState { Complete, TooLarge, Failed };

struct Response {
  std::uint16_t status = 0;
  std::string url;  // of the final reply
  Headers headers;
  std::optional<std::uint64_t> content_length;  // as declared
  std::string body;                             // raw bytes read
  BodyState body_state = BodyState::Complete;
  std::string body_error;   // for Failed / TooLarge
  std::uint64_t received = 0;  // body bytes read, kept or not

  bool ok() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
  std::string text() const { return lossy_utf8(body); }
};

// Error codes of kt::Error from a send.
inline constexpr std::string_view kErrBuilder = "builder";
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::string_view kErrConnect = "connect";
inline constexpr std::string_view kErrRedirect = "redirect";
inline constexpr std::string_view kErrRequest = "request";
inline constexpr std::string_view kErrCancelled = "cancelled";

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with "Failed to create HTTP client: {}".
  static Result<std::shared_ptr<Client>> build(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following redirects as the policy says; the reply of the last hop
  // whatever its status. Blocking.
  Result<Response> execute(Request request);

  const ClientConfig& config() const { return config_; }
  // Number of transfers (connections attempted or reused) this client made; for tests.
  std::size_t transfers() const;

 private:
  struct Impl;
  explicit Client(ClientConfig config);
  ClientConfig config_;
  std::unique_ptr<Impl> impl_;
};

// A request being built on a client. Invalid names or values do not fail at once: the first
// problem is kept and returned when the request is sent.
class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<Client> client, std::string method, std::string url);

  RequestBuilder& header(std::string_view name, std::string_view value);
  RequestBuilder& body(std::string bytes);
  RequestBuilder& timeout(std::chrono::milliseconds d);
  RequestBuilder& body_limit(std::size_t bytes);
  RequestBuilder& cancel_on(std::stop_token token);

  const std::shared_ptr<Client>& client() const { return client_; }
  const Request& request() const { return request_; }
  Request& mutable_request() { return request_; }
  const std::optional<Error>& error() const { return error_; }

  // The plain send, without the backend guard. Consumes the request.
  Result<Response> send();

 private:
  std::shared_ptr<Client> client_;
  Request request_;
  std::optional<Error> error_;
};

// "body exceeds the limit of 64 KiB": the body_error of a TooLarge reply.
std::string too_large_text(std::size_t limit);
// "64 KiB", "2 MiB", "1000 bytes": a size as the limits are set.
std::string size_text(std::uint64_t bytes);

// The error a builder reports for a URL that cannot be requested.
Error builder_error(std::string_view url, std::string_view why);

// The environment's test hooks, parsed (exposed for tests).
std::vector<std::string> connect_to_from_env();

}  // namespace kt::http
