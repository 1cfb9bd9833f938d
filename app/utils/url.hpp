// URL parsing after the WHATWG URL standard, for the subset the backend origin rules need:
// special and non-special schemes, userinfo, domain / IPv4 / IPv6 / opaque hosts, default-port
// removal, dot-segment and percent-encoding normalisation, relative references against a base.
// Domains must be ASCII (no IDNA mapping); a non-ASCII domain does not parse. Also the
// application/x-www-form-urlencoded codec and RFC 3986 unreserved percent-encoding.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: "example.com", "1.2.3.4", "[::1]"
  std::optional<std::uint16_t> port;  // absent when none was given or it was the default
  std::vector<std::string> path;      // segments (for URLs with a hierarchical path)
  bool has_opaque_path = false;
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The port given, else the scheme's default (absent for schemes without one).
  std::optional<std::uint16_t> port_or_default() const;
  // ASCII serialisation of the origin: "https://host[:port]"; "null" for an opaque origin.
  std::string origin() const;
  // The path as serialised: "/a/b", or the opaque path.
  std::string path_string() const;
  // Replaces the path with the one parsed from `path` (e.g. "/api/x").
  void set_path(std::string_view path);
  // From the start of the path to the end: path, "?" query, "#" fragment.
  std::string path_query_fragment() const;
  std::string href() const;
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: parse splits at "&" and the first "=", turns "+" into a
// space and percent-decodes (invalid UTF-8 is replaced). serialize encodes every byte other
// than ASCII alphanumerics and "*-._" (space becomes "+").
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The link with the value of each query parameter named in `names` replaced by "REDACTED".
// A name is compared as a reader of the link sees it: without tab, CR and LF (which a URL
// parser drops) and form-decoded, so "c%6Fde", "session%5Fid" or a name split by a tab count
// as what they decode to; it is written as it came. The query ends at "#"; with
// `fragment_too` the fragment's parameters are redacted as well.
std::string redact_query(std::string_view link, std::span<const std::string_view> names, bool fragment_too = false);

// Every byte other than ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);
// Decodes "%XX" escapes (malformed escapes stay as they are); the result is raw bytes.
std::string percent_decode(std::string_view text);

}  // namespace kt::url
