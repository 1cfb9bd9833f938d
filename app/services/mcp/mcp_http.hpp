// The MCP server's HTTP/1.1 front. One Asio loop thread accepts connections and reads every
// request head and body itself, so a connection that has sent nothing, or only part of a head,
// holds a descriptor and a small buffer but no thread. A head is judged before any body is read:
// a refusal is written at once and the connection closed after reading at most a small bound
// of what follows. Connections still waiting for their head have a deadline and a budget of
// their own (the oldest is let go when a new one finds the budget full), as have admitted
// clients' idle keep-alive connections; a body has a deadline too. Only an admitted request
// with its whole body is handed to a worker thread, which writes the answer (plain, or a
// chunked stream for event streams) and hands the connection back for its next head.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kt/result.hpp"

namespace kt {

struct McpHttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before any '?'
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name (compared without regard to case), or nothing.
  std::optional<std::string_view> first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The first header's value, or "".
  std::string value(std::string_view name) const;
};

struct McpHttpResponse {
  using Write = std::function<bool(std::string_view)>;

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // none when empty
  std::string body;
  // When set, the body is this stream, written in chunks until it returns; `write` answers
  // false once the client has gone.
  std::function<void(const Write& write)> stream;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void plain(int code, std::string text) {
    status = code;
    content_type = "text/plain; charset=utf-8";
    body = std::move(text);
  }
};

struct McpHttpOptions {
  std::chrono::milliseconds head_timeout{10000};   // a new connection's first request head
  std::chrono::milliseconds idle_timeout{5000};    // an admitted client's keep-alive connection
  std::chrono::milliseconds body_timeout{10000};   // the whole body of an admitted request
  std::chrono::milliseconds write_timeout{30000};  // a client that stops reading its answer
  std::size_t max_waiting = 512;                   // connections whose head is not yet admitted
  std::size_t max_idle = 128;                      // admitted clients' idle keep-alive connections
  std::size_t max_head = 64 * 1024;
  std::size_t max_body = 8 * 1024 * 1024;
  std::size_t threads = 160;  // workers at most, started as admitted requests need them
  int backlog = 4096;
};

// Decides on the head alone: nothing admits the request (its body is read, then it is
// handled); a response refuses it at once.
using McpHeadCheck = std::function<std::optional<McpHttpResponse>(const McpHttpRequest&)>;
using McpHttpHandler = std::function<void(const McpHttpRequest&, McpHttpResponse&)>;

class McpHttpFront {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts the loop.
  static Result<std::unique_ptr<McpHttpFront>> start(McpHttpOptions options, McpHeadCheck check,
                                                     McpHttpHandler handler);
  ~McpHttpFront();
  McpHttpFront(const McpHttpFront&) = delete;
  McpHttpFront& operator=(const McpHttpFront&) = delete;

  std::uint16_t port() const;
  // Connections open now, and those of them waiting for an admitted head.
  std::size_t connections() const;
  std::size_t waiting() const;
  // Closes every connection, stops the loop and joins every thread.
  void stop();

  struct Impl;

 private:
  explicit McpHttpFront(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt
