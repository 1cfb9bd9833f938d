/*
 * Carries MCP messages over HTTP, with the session as the meeting point between calls and
 * connections. A request head passes check_head before handle sends it on by method. A POST is
 * parsed and checked, then starts or finds a session; its answer is pushed to a stream of that
 * session, and the response's writer drains that stream as server-sent events. Because calls and
 * connections share only the session, a GET can pick up a stream whose connection was lost. The
 * token and the expected header value change together under auth_mu_.
 */
#include "app/services/mcp/mcp_server.hpp"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "app/services/vault/vault_base64.hpp"
#include "kt/ascii.hpp"
#include "kt/json_budget.hpp"
#include "kt/json_lex.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;
constexpr const char* kSessionHeader = "Mcp-Session-Id";

// The id is null in each of these errors, even when the envelope held a readable one, because the
// message was refused before its id was taken up.
void rpc_failure(McpHttpResponse& res, int status, int code, const std::string& message) {
  res.status = status;
  Json body = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}};
  res.content_type = "application/json";
  res.body = body.dump();
}

bool accepts(const McpHttpRequest& req, std::string_view type) {
  std::string accept = req.value("Accept");
  return accept.find(type) != std::string::npos || accept.find("*/*") != std::string::npos;
}

// Held by shared_ptr in post: the parser is given the address of `repeats`, and a spawned call may
// still read all three members after post has returned.
struct Parsed {
  Json message;
  json::RepeatedKeys repeats;
  std::optional<std::string> raw_id;  // the id's text as it came
};

// The end of the JSON value that starts at t[i] (the text has already been read as JSON).
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return json::lex::kBad;
  const char c = t[i];
  if (c == '"') return json::lex::string_end(t, i);
  if (c == '-' || (c >= '0' && c <= '9')) return json::lex::number_end(t, i);
  if (c == 't') return json::lex::word_end(t, i, "true");
  if (c == 'f') return json::lex::word_end(t, i, "false");
  if (c == 'n') return json::lex::word_end(t, i, "null");
  if (c != '{' && c != '[') return json::lex::kBad;
  // One counter serves both bracket kinds, since the text is known to be well formed. Strings are
  // skipped whole so that brackets inside them do not count: in {"a":"}"} the brace at index 6 is
  // passed over and the result is 9, just past the closing one.
  int depth = 0;
  while (i < t.size()) {
    const char d = t[i];
    if (d == '"') {
      i = json::lex::string_end(t, i);
      if (i == json::lex::kBad) return i;
      continue;
    }
    if (d == '{' || d == '[') ++depth;
    if ((d == '}' || d == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return json::lex::kBad;
}

// The text of the top-level member `name` of a JSON object (the last, as the reader keeps it).
std::optional<std::string> raw_member(std::string_view t, std::string_view name) {
  std::size_t i = json::lex::skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = json::lex::skip_space(t, i + 1);
  std::optional<std::string> found;
  while (i < t.size() && t[i] == '"') {
    std::string key;
    const std::size_t at = json::lex::key_end(t, i, &key);
    if (at == json::lex::kBad) return std::nullopt;
    // Each value is skipped as a whole, nested ones included, so an "id" inside "params" is never
    // taken for the message's own.
    const std::size_t end = value_end(t, at);
    if (end == json::lex::kBad) return std::nullopt;
    if (key == name) found = std::string(t.substr(at, end - at));
    i = json::lex::skip_space(t, end);
    if (i < t.size() && t[i] == ',') i = json::lex::skip_space(t, i + 1);
  }
  return found;
}

// An answer's text with its id written exactly as the request's came: a number past what a
// double holds exactly (2^70, say) goes back digit for digit.
std::string answer_text(const Json& answer, const std::optional<std::string>& raw_id) {
  // Invalid UTF-8 in a tool's output is replaced, where the default handler would throw and lose
  // the answer. Without indentation the text is a single line, as the one "data:" line of an event
  // requires.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (!raw_id || !answer.is_object() || !answer.contains("id")) return dump(answer);
  Json rest = answer;
  // The id is cut out and its raw text put in front. With raw id 7 and a rest of
  // {"jsonrpc":"2.0"}, dropping the rest's opening brace gives {"id":7,"jsonrpc":"2.0"}. A rest of
  // "{}" has size 2 and needs only the closing brace, without a comma.
  rest.erase("id");
  const std::string tail = dump(rest);
  return "{\"id\":" + *raw_id + (tail.size() > 2 ? "," + tail.substr(1) : std::string("}"));
}

// "<stream>_<seq>", the id of each event; Last-Event-ID names where a stream resumes.
std::string event_id(const McpEvent& e) { return fmt::format("{}_{}", e.stream, e.seq); }

// Both halves must be used up entirely: "12_5" gives stream 12 and sequence 5, while "12x_5" and
// "12_5_1" give nothing. An empty half or a number too large makes stoull throw, which also counts
// as no id.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_event_id(const std::string& id) {
  auto sep = id.find('_');
  if (sep == std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    auto stream = std::stoull(id.substr(0, sep), &used);
    if (used != sep) return std::nullopt;
    auto seq = std::stoull(id.substr(sep + 1), &used);
    if (used != id.size() - sep - 1) return std::nullopt;
    return std::pair{stream, seq};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Streams the events of one stream until it ends, the session closes or the client goes away;
// a comment line keeps an idle stream alive.
void serve_stream(McpHttpResponse& res, std::shared_ptr<McpSession> session, std::uint64_t stream, std::uint64_t after,
                  const McpServerOptions& opt) {
  res.status = 200;
  res.content_type = "text/event-stream";
  res.set_header("Cache-Control", "no-cache");
  res.set_header(kSessionHeader, session->id());
  // The writer owns what it needs: a share of the session and copies of the two durations, so it
  // does not depend on the caller's references. It is mutable because `after` moves forward as
  // events go out.
  res.stream = [session, stream, after, keep_alive = opt.keep_alive,
                retry = opt.retry_hint](const McpHttpResponse::Write& write) mutable {
    // The "retry" field tells an event-stream client how many milliseconds to wait before
    // reconnecting.
    if (!write(fmt::format("retry: {}\n\n", retry.count()))) return;
    for (;;) {
      auto batch = session->next(stream, after, keep_alive);
      for (const auto& e : batch.events) {
        if (!write(fmt::format("id: {}\ndata: {}\n\n", event_id(e), e.data))) return;
        // Advanced only after a successful write, so the next batch starts behind the last event
        // handed over.
        after = e.seq;
      }
      // Tested after the batch is written, since the closing batch may itself carry the answer.
      if (batch.ended) return;
      if (batch.events.empty() && !write(": keep-alive\n\n")) return;
    }
  };
}

// A notification lacks the id and a client's response lacks the method, so neither counts as a
// request. An id of null still does, as only its presence is tested.
bool is_request(const Json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }

// What is wrong with a message's JSON-RPC envelope, if anything: its version, and a member of
// the envelope given twice (which of the two would count is anyone's guess).
std::optional<std::string> envelope_fault(const Json& m, const json::RepeatedKeys& repeats) {
  for (const char* key : {"jsonrpc", "method", "id", "params", "result", "error"})
    if (repeats.repeated(m, key)) return fmt::format("repeated member `{}`", key);
  // The version must be the string "2.0"; the number 2.0 compares unequal and is refused like a
  // missing member.
  auto v = m.find("jsonrpc");
  if (v == m.end() || *v != "2.0") return std::string(R"(jsonrpc must be "2.0")");
  return std::nullopt;
}

}  // namespace

std::string generate_bearer_token() {
  std::array<std::uint8_t, 32> bytes{};
  // The array starts as zeros, so going on after a failure could yield a predictable token;
  // throwing leaves the caller without one.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return vault_base64::encode_url(bytes);
}

bool require_bearer(const AuthState& auth, std::optional<std::string_view> first_authorization) {
  std::string_view provided = first_authorization.value_or(std::string_view());
  for (unsigned char c : provided) {
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) {
      provided = {};
      break;
    }
  }
  const std::string& expected = auth.expected;
  if (provided.size() != expected.size()) return false;
  // Differences are gathered over the full length with no early exit, so the time taken does not
  // tell how many leading characters were right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(provided[i] ^ expected[i]);
  return diff == 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  // With port 5000, "LOCALHOST" and "localhost:5000" pass, while "localhost:5001" and
  // "localhost.example" do not, because the whole value is compared.
  const std::string value = ascii::lowered(host);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
    if (value == name || value == fmt::format("{}:{}", name, port)) return true;
  return false;
}

McpHttpServer::~McpHttpServer() { stop(); }

std::string McpHttpServer::token() const {
  std::lock_guard lk(auth_mu_);
  return token_;
}

std::string McpHttpServer::regenerate_token() {
  // Made before the lock is taken and before anything changes: if it throws, the old token and the
  // sessions stay as they were.
  std::string fresh = generate_bearer_token();
  {
    std::lock_guard lk(auth_mu_);
    token_ = fresh;
    auth_.expected = "Bearer " + fresh;
  }
  // Sessions end after the swap. In the reverse order, a client with the old token could open a
  // new session between the two steps.
  sessions_->close_all_sessions();
  LOG_INFO("[OpencodeMcp] bearer token regenerated; sessions closed");
  return fresh;
}

void McpHttpServer::stop() {
  // Only the first call does the work, so an explicit stop followed by the destructor is fine. The
  // null checks below cover a server whose start failed before the front existed.
  if (stopping_.exchange(true)) return;
  if (sessions_) sessions_->close_all_sessions();
  if (http_) http_->stop();
}

Result<std::shared_ptr<McpHttpServer>> McpHttpServer::start(std::shared_ptr<McpToolState> tools,
                                                            McpServerOptions options) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<McpHttpServer> s(new McpHttpServer());
  s->options_ = options;
  s->token_ = options.token.empty() ? generate_bearer_token() : options.token;
  auto store = std::make_shared<McpSessionStore>(
      [tools]() -> std::unique_ptr<McpSessionHandler> { return std::make_unique<TerminalToolServer>(tools); });
  s->sessions_ = std::make_shared<CappedSessionManager>(store, options.session_cap);
  // Must be set before the front starts, which may judge a head at once: an empty expected value
  // would equal a missing header.
  s->auth_.expected = "Bearer " + s->token_;
  // The callbacks hold a plain pointer because the server owns the front; a shared_ptr here would
  // make a cycle and the server would never be destroyed.
  McpHttpServer* raw = s.get();
  auto front = McpHttpFront::start(
      options.http, [raw](const McpHttpRequest& req) { return raw->check_head(req); },
      [raw](const McpHttpRequest& req, McpHttpResponse& res) { raw->handle(req, res); });
  if (!front) return std::unexpected(front.error());
  s->http_ = std::move(*front);
  s->port_ = s->http_->port();
  s->url_ = fmt::format("http://127.0.0.1:{}{}", s->port(), kMcpPath);
  LOG_INFO("[OpencodeMcp] listening url:{}", s->url_);
  return s;
}

// Everything a head alone decides, answered before any body is read: first the access check,
// then the transport's Host guard, then the path and the method.
std::optional<McpHttpResponse> McpHttpServer::check_head(const McpHttpRequest& req) const {
  McpHttpResponse res;
  bool allowed = false;
  {
    std::lock_guard lk(auth_mu_);
    allowed = require_bearer(auth_, req.first("Authorization"));
  }
  if (!allowed) {
    // Comes before the other checks, so a client without the token learns nothing about which
    // paths or methods exist.
    res.status = 401;
    res.content_type = "text/plain";
    return res;
  }
  // One Host header, naming this server whole: a page that rebinds its own name to loopback,
  // or one served by another local port, is not a client of this server.
  if (req.count("Host") != 1 || !host_allowed(*req.first("Host"), port())) {
    res.plain(403, "Forbidden: Host header is not allowed");
    return res;
  }
  if (req.path != kMcpPath) {
    res.plain(404, "Not Found");
    return res;
  }
  if (req.method != "POST" && req.method != "GET" && req.method != "DELETE") {
    res.plain(405, "Method Not Allowed");
    res.set_header("Allow", "GET, POST, DELETE");
    return res;
  }
  // Nothing returned means the request is admitted. handle relies on the method check above:
  // whatever is neither POST nor GET goes to del.
  return std::nullopt;
}

void McpHttpServer::handle(const McpHttpRequest& req, McpHttpResponse& res) {
  if (req.method == "POST") return post(req, res);
  if (req.method == "GET") return get(req, res);
  del(req, res);
}

void McpHttpServer::post(const McpHttpRequest& req, McpHttpResponse& res) {
  // Both types are demanded of every POST, even one that will end in a bare 202.
  if (!accepts(req, "application/json") || !accepts(req, "text/event-stream")) {
    res.plain(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  if (req.value("Content-Type").find("application/json") == std::string::npos) {
    res.plain(415, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  auto parsed = std::make_shared<Parsed>();
  // The parse below may build a tree of at most twice the body plus 4 MiB, so a 1 MiB body gets 6
  // MiB. The fixed part leaves room for small messages, whose tree can be many times their text.
  json::ParseOptions po;
  po.note_repeats = &parsed->repeats;
  // A message is a few small members: a body of empty objects never gets to build its tree.
  auto msg = json::parse_within(req.body, {.max_tree_bytes = 2 * req.body.size() + (std::size_t{4} << 20)}, po);
  if (!msg) {
    rpc_failure(res, 400, -32700, "Parse error: " + msg.error().message);
    return;
  }
  parsed->message = std::move(*msg);
  // An array is refused too, so batches of messages are not taken.
  if (!parsed->message.is_object()) {
    rpc_failure(res, 400, -32600, "Invalid Request: expected one JSON-RPC message object");
    return;
  }
  // Has to precede the handling of the id: once repeats are refused, the parsed id and the raw
  // text found by raw_member belong to the same member.
  if (auto bad = envelope_fault(parsed->message, parsed->repeats)) {
    rpc_failure(res, 400, -32600, "Invalid Request: " + *bad);
    return;
  }
  parsed->raw_id = raw_member(req.body, "id");
  const std::string sid = req.value(kSessionHeader);
  if (sid.empty()) {
    // A message without a session starts one; its first message initializes it.
    auto session = sessions_->create_session();
    if (!session) {
      res.plain(500, "Internal Server Error: " + session.error().message);
      return;
    }
    auto answer = sessions_->initialize_session((*session)->id(), parsed->message, &parsed->repeats);
    // The session already exists here, so a failed initialization closes it again instead of
    // leaving it among the open ones.
    if (!answer) {
      (void)sessions_->close_session((*session)->id());
      res.plain(500, "Internal Server Error: " + answer.error().message);
      return;
    }
    // No answer means there is nothing to stream, but the client still needs the new session's id
    // for its next request.
    if (!*answer) {
      res.status = 202;
      res.set_header(kSessionHeader, (*session)->id());
      return;
    }
    // The answer is pushed before anyone reads the stream; serving from sequence 0 then delivers
    // it from the start. The `true` marks it as the stream's last event, so the response ends
    // after it.
    auto stream = (*session)->open_stream();
    (*session)->push(stream, answer_text(**answer, parsed->raw_id), true);
    serve_stream(res, *session, stream, 0, options_);
    return;
  }
  auto session = sessions_->find(sid);
  if (!session) {
    res.plain(404, "Not Found: Session not found");
    return;
  }
  // Notifications and responses are handled on this thread and their result dropped, as the client
  // expects no answer to them.
  if (!is_request(parsed->message)) {
    (void)session->handler().handle(parsed->message, &parsed->repeats);
    res.status = 202;
    return;
  }
  // Opened before the call is spawned, so the call and the response below agree on the stream
  // whichever of them runs first.
  auto stream = session->open_stream();
  // The call runs apart from the connection, so an answer that arrives after the client
  // dropped the stream is kept for a resume with Last-Event-ID.
  executor().spawn([session, stream, parsed] {
    std::optional<Json> answer;
    // An exception must still become an answer. If it escaped, the final push would be skipped and
    // the client would get keep-alives with no end in sight.
    try {
      answer = session->handler().handle(parsed->message, &parsed->repeats);
    } catch (const std::exception& e) {
      answer = Json{{"jsonrpc", "2.0"},
                    {"id", parsed->message.value("id", Json())},
                    {"error", {{"code", -32603}, {"message", e.what()}}}};
    }
    // The push happens even without an answer: an empty last event is what closes the stream.
    session->push(stream, answer ? answer_text(*answer, parsed->raw_id) : "", true);
  });
  serve_stream(res, session, stream, 0, options_);
}

void McpHttpServer::get(const McpHttpRequest& req, McpHttpResponse& res) {
  if (!accepts(req, "text/event-stream")) {
    res.plain(406, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  const std::string sid = req.value(kSessionHeader);
  if (sid.empty()) {
    res.plain(400, "Bad Request: Session ID is required");
    return;
  }
  auto session = sessions_->find(sid);
  if (!session) {
    res.plain(404, "Not Found: Session not found");
    return;
  }
  // Stream 0 from its beginning is the default, kept also when Last-Event-ID cannot be parsed.
  // "12_5" resumes stream 12 after its event 5.
  std::uint64_t stream = 0, after = 0;
  if (auto last = req.first("Last-Event-ID")) {
    if (auto at = parse_event_id(std::string(*last))) std::tie(stream, after) = *at;
  }
  serve_stream(res, session, stream, after, options_);
}

void McpHttpServer::del(const McpHttpRequest& req, McpHttpResponse& res) {
  const std::string sid = req.value(kSessionHeader);
  if (sid.empty()) {
    res.plain(400, "Bad Request: Session ID is required");
    return;
  }
  // A session that is not found, for instance one already ended, gives 404 and not a repeated
  // success.
  if (!sessions_->close_session(sid)) {
    res.plain(404, "Not Found: Session not found");
    return;
  }
  res.status = 200;
}

Result<McpServerHandle> start_mcp_server(std::shared_ptr<McpToolState> tools, McpServerOptions options) {
  auto server = McpHttpServer::start(std::move(tools), std::move(options));
  if (!server) return std::unexpected(server.error());
  McpServerHandle h;
  h.url = (*server)->url();
  h.port = (*server)->port();
  // A copy taken at this moment: after regenerate_token the current value has to be asked of the
  // server.
  h.token = (*server)->token();
  h.sessions = (*server)->sessions();
  h.server = *server;
  return h;
}

}  // namespace kt
