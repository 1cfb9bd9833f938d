// LocalApiClient: the mesh daemon's local HTTP API over its Unix socket. One connection per
// request, HTTP/1.1 written here, the reply read to the end of the stream and parsed by our own
// head parser and chunked decoder. Every request is bounded in time and in reply size, and the
// socket is used only when this user owns it. Holds only the socket path: any number of calls
// may run at once from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/mesh_localapi/localapi_records.hpp"

namespace kt::mesh_localapi {

struct LocalApiError {
  enum class Kind { Io, HttpStatus, Malformed, Json, SocketMissing };
  Kind kind = Kind::Io;
  std::string text;         // Io, Malformed, Json: the detail; SocketMissing: the path
  std::uint16_t code = 0;   // HttpStatus
  std::string shape;        // HttpStatus: the body's shape word

  std::string to_string() const;
  static LocalApiError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static LocalApiError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }
  static LocalApiError json(std::string t) { return {Kind::Json, std::move(t)}; }
};

template <typename T>
using ApiResult = std::expected<T, LocalApiError>;

// The reply's body, or the parse failure; statuses of 400 and above fail with their shape.
ApiResult<std::string> parse_http_response(std::string_view reply);
ApiResult<std::string> decode_chunked(std::string_view body);
// The request head, byte for byte; a body (even an empty one) adds its type and length.
std::string request_head(std::string_view method, std::string_view path, std::optional<std::size_t> body_len);
// A query value: every byte but letters, digits and "-._~:" as %XX.
std::string query_escape(std::string_view v);

struct LocalApiLimits {
  // Longer than the daemon's slowest ordinary reply (start and interactive login).
  std::chrono::milliseconds request_timeout{20000};
  std::size_t max_reply_bytes = 8u << 20;
};

class LocalApiClient {
 public:
  explicit LocalApiClient(std::filesystem::path socket_path, LocalApiLimits limits = {})
      : socket_path_(std::move(socket_path)), limits_(limits) {}
  const std::filesystem::path& socket_path() const { return socket_path_; }

  ApiResult<std::string> request(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body = std::nullopt) const;
  ApiResult<StatusSnapshot> status() const;
  ApiResult<void> start(std::string_view control_url, std::string_view hostname, bool login_if_needed) const;
  ApiResult<void> logout() const;
  ApiResult<void> stop_without_logout() const;
  ApiResult<void> set_tcp_forward(std::uint16_t port, const std::string& target) const;
  ApiResult<void> clear_serve_config() const;
  ApiResult<std::vector<DerpRegionInfo>> derp_map() const;
  ApiResult<PingOutcome> ping(std::string_view ip, std::string_view ping_type) const;
  ApiResult<std::optional<std::string>> enrollment_auth_url() const;
  // Polls every 250 ms; running out of time returns the last snapshot (the caller judges it).
  ApiResult<StatusSnapshot> wait_until_running(std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path socket_path_;
  LocalApiLimits limits_;
};

}  // namespace kt::mesh_localapi
