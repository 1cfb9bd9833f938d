#include "app/services/mcp/mcp_server.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "app/services/mcp/mcp_thread_pool.hpp"
#include "app/services/vault/vault_base64.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;
constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

void plain(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

void rpc_failure(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  Json body = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}};
  res.set_content(body.dump(), "application/json");
}

bool accepts(const httplib::Request& req, std::string_view type) {
  std::string accept = req.get_header_value("Accept");
  return accept.find(type) != std::string::npos || accept.find("*/*") != std::string::npos;
}

struct Parsed {
  Json message;
  json::RepeatedKeys repeats;
};

// "<stream>_<seq>", the id of each event; Last-Event-ID names where a stream resumes.
std::string event_id(const McpEvent& e) { return fmt::format("{}_{}", e.stream, e.seq); }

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
void serve_stream(httplib::Response& res, std::shared_ptr<McpSession> session, std::uint64_t stream,
                  std::uint64_t after, const McpServerOptions& opt) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header(kSessionHeader, session->id());
  auto keep_alive = opt.keep_alive;
  auto retry = opt.retry_hint;
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider("text/event-stream", [session, stream, after, keep_alive, retry, first](
                                                            std::size_t, httplib::DataSink& sink) mutable {
    auto write = [&sink](const std::string& s) { return sink.write(s.data(), s.size()); };
    if (*first) {
      *first = false;
      if (!write(fmt::format("retry: {}\n\n", retry.count()))) return false;
    }
    auto batch = session->next(stream, after, keep_alive);
    for (const auto& e : batch.events) {
      if (!write(fmt::format("id: {}\ndata: {}\n\n", event_id(e), e.data))) return false;
      after = e.seq;
    }
    if (batch.ended) {
      sink.done();
      return true;
    }
    if (batch.events.empty() && !write(": keep-alive\n\n")) return false;
    return true;
  });
}

bool is_request(const Json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }

// What is wrong with a message's JSON-RPC envelope, if anything: its version, and a member of
// the envelope given twice (which of the two would count is anyone's guess).
std::optional<std::string> envelope_fault(const Json& m, const json::RepeatedKeys& repeats) {
  for (const char* key : {"jsonrpc", "method", "id", "params", "result", "error"})
    if (repeats.repeated(m, key)) return fmt::format("repeated member `{}`", key);
  auto v = m.find("jsonrpc");
  if (v == m.end() || *v != "2.0") return std::string(R"(jsonrpc must be "2.0")");
  return std::nullopt;
}

}  // namespace

std::string generate_bearer_token() {
  std::array<std::uint8_t, 32> bytes{};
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
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(provided[i] ^ expected[i]);
  return diff == 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string value = lower(host);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
    if (value == fmt::format("{}:{}", name, port)) return true;
  return false;
}

McpHttpServer::~McpHttpServer() { stop(); }

std::string McpHttpServer::token() const {
  std::lock_guard lk(auth_mu_);
  return token_;
}

std::string McpHttpServer::regenerate_token() {
  std::string fresh = generate_bearer_token();
  {
    std::lock_guard lk(auth_mu_);
    token_ = fresh;
    auth_.expected = "Bearer " + fresh;
  }
  sessions_->close_all_sessions();
  LOG_INFO("[OpencodeMcp] bearer token regenerated; sessions closed");
  return fresh;
}

void McpHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (sessions_) sessions_->close_all_sessions();
  if (http_) http_->stop();
  if (loop_.joinable()) loop_.join();
}

Result<std::shared_ptr<McpHttpServer>> McpHttpServer::start(std::shared_ptr<McpToolState> tools,
                                                            McpServerOptions options) {
  std::shared_ptr<McpHttpServer> s(new McpHttpServer());
  s->options_ = options;
  s->token_ = options.token.empty() ? generate_bearer_token() : options.token;
  auto store = std::make_shared<McpSessionStore>(
      [tools]() -> std::unique_ptr<McpSessionHandler> { return std::make_unique<TerminalToolServer>(tools); });
  s->sessions_ = std::make_shared<CappedSessionManager>(store, options.session_cap);
  s->auth_.expected = "Bearer " + s->token_;
  s->http_ = std::make_unique<httplib::Server>();
  const std::size_t threads = options.threads;
  s->http_->new_task_queue = [threads] { return new OnDemandThreadPool(threads); };
  s->http_->set_payload_max_length(kMaxBody);
  // An idle keep-alive connection holds a pool thread; let it go after a few seconds.
  s->http_->set_keep_alive_max_count(1000);
  s->http_->set_keep_alive_timeout(5);
  s->install_routes();
  int port = s->http_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail(fmt::format("bind 127.0.0.1: {}", std::strerror(errno)));
  s->port_ = static_cast<std::uint16_t>(port);
  s->url_ = fmt::format("http://127.0.0.1:{}{}", port, kMcpPath);
  LOG_INFO("[OpencodeMcp] listening url:{}", s->url_);
  McpHttpServer* raw = s.get();
  s->loop_ = std::thread([raw] {
    bool ok = raw->http_->listen_after_bind();
    if (!ok && !raw->stopping_.load()) LOG_WARN("[OpencodeMcp] HTTP server loop exited with error: listen failed");
  });
  // A stop before the loop runs would be lost (httplib only stops a running loop).
  for (int i = 0; i < 500 && !s->http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return s;
}

void McpHttpServer::install_routes() {
  // The access check runs first for every request, then the transport's Host guard.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string_view> first;
    // Equal keys keep their order, so the lower bound is the first header sent.
    auto [lo, hi] = req.headers.equal_range("Authorization");
    if (lo != hi) first = lo->second;
    bool allowed = false;
    {
      std::lock_guard lk(auth_mu_);
      allowed = require_bearer(auth_, first);
    }
    if (!allowed) {
      res.status = 401;
      res.set_content("", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // One Host header, naming this server whole: a page that rebinds its own name to loopback,
    // or one served by another local port, is not a client of this server.
    if (req.get_header_value_count("Host") != 1 || !host_allowed(req.get_header_value("Host"), port_)) {
      plain(res, 403, "Forbidden: Host header is not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string path(kMcpPath);
  http_->Post(path, [this](const httplib::Request& req, httplib::Response& res) {
    if (!accepts(req, "application/json") || !accepts(req, "text/event-stream")) {
      plain(res, 406, "Not Acceptable: Client must accept both application/json and text/event-stream");
      return;
    }
    if (req.get_header_value("Content-Type").find("application/json") == std::string::npos) {
      plain(res, 415, "Unsupported Media Type: Content-Type must be application/json");
      return;
    }
    auto parsed = std::make_shared<Parsed>();
    json::ParseOptions po;
    po.note_repeats = &parsed->repeats;
    auto msg = json::parse(req.body, po);
    if (!msg) {
      rpc_failure(res, 400, -32700, "Parse error: " + msg.error().message);
      return;
    }
    parsed->message = std::move(*msg);
    if (!parsed->message.is_object()) {
      rpc_failure(res, 400, -32600, "Invalid Request: expected one JSON-RPC message object");
      return;
    }
    if (auto bad = envelope_fault(parsed->message, parsed->repeats)) {
      rpc_failure(res, 400, -32600, "Invalid Request: " + *bad);
      return;
    }
    const std::string sid = req.get_header_value(kSessionHeader);
    if (sid.empty()) {
      // A message without a session starts one; its first message initializes it.
      auto session = sessions_->create_session();
      if (!session) {
        plain(res, 500, "Internal Server Error: " + session.error().message);
        return;
      }
      auto answer = sessions_->initialize_session((*session)->id(), parsed->message, &parsed->repeats);
      if (!answer) {
        (void)sessions_->close_session((*session)->id());
        plain(res, 500, "Internal Server Error: " + answer.error().message);
        return;
      }
      if (!*answer) {
        res.status = 202;
        res.set_header(kSessionHeader, (*session)->id());
        return;
      }
      auto stream = (*session)->open_stream();
      (*session)->push(stream, (*answer)->dump(), true);
      serve_stream(res, *session, stream, 0, options_);
      return;
    }
    auto session = sessions_->find(sid);
    if (!session) {
      plain(res, 404, "Not Found: Session not found");
      return;
    }
    if (!is_request(parsed->message)) {
      (void)session->handler().handle(parsed->message, &parsed->repeats);
      res.status = 202;
      return;
    }
    auto stream = session->open_stream();
    // The call runs apart from the connection, so an answer that arrives after the client
    // dropped the stream is kept for a resume with Last-Event-ID.
    executor().spawn([session, stream, parsed] {
      std::optional<Json> answer;
      try {
        answer = session->handler().handle(parsed->message, &parsed->repeats);
      } catch (const std::exception& e) {
        answer = Json{{"jsonrpc", "2.0"},
                      {"id", parsed->message.value("id", Json())},
                      {"error", {{"code", -32603}, {"message", e.what()}}}};
      }
      session->push(stream, answer ? answer->dump(-1, ' ', false, Json::error_handler_t::replace) : "", true);
    });
    serve_stream(res, session, stream, 0, options_);
  });

  http_->Get(path, [this](const httplib::Request& req, httplib::Response& res) {
    if (!accepts(req, "text/event-stream")) {
      plain(res, 406, "Not Acceptable: Client must accept text/event-stream");
      return;
    }
    const std::string sid = req.get_header_value(kSessionHeader);
    if (sid.empty()) {
      plain(res, 400, "Bad Request: Session ID is required");
      return;
    }
    auto session = sessions_->find(sid);
    if (!session) {
      plain(res, 404, "Not Found: Session not found");
      return;
    }
    std::uint64_t stream = 0, after = 0;
    if (req.has_header("Last-Event-ID")) {
      if (auto at = parse_event_id(req.get_header_value("Last-Event-ID"))) std::tie(stream, after) = *at;
    }
    serve_stream(res, session, stream, after, options_);
  });

  http_->Delete(path, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string sid = req.get_header_value(kSessionHeader);
    if (sid.empty()) {
      plain(res, 400, "Bad Request: Session ID is required");
      return;
    }
    if (!sessions_->close_session(sid)) {
      plain(res, 404, "Not Found: Session not found");
      return;
    }
    res.status = 200;
  });
}

Result<McpServerHandle> start_mcp_server(std::shared_ptr<McpToolState> tools, McpServerOptions options) {
  auto server = McpHttpServer::start(std::move(tools), std::move(options));
  if (!server) return std::unexpected(server.error());
  McpServerHandle h;
  h.url = (*server)->url();
  h.port = (*server)->port();
  h.token = (*server)->token();
  h.sessions = (*server)->sessions();
  h.server = *server;
  return h;
}

}  // namespace kt
