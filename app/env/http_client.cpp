/*
 * Sends HTTP requests through a libcurl loaded at run time, and handles redirects, cookies and the
 * overall time-out itself. RequestBuilder collects a request and passes it to Client::execute(),
 * which checks it and loops over the hops; each hop is one Impl::transfer() on a fresh curl
 * handle. The header and body callbacks fill a Transfer, from which transfer() makes a response or
 * an error. A client's handles share connections, DNS results and TLS sessions, while the curl
 * function table and the trust stores are shared by the whole process.
 */
#include "app/env/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "app/utils/url.hpp"
#include "kt/ascii.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/utf8.hpp"

namespace kt::http {
namespace {

using ascii::iequals;
using ascii::lower;

// Removes blanks and tabs on both sides, and line ends only at the back. The result is a view into
// the argument, whose storage must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl and its ~30 dependencies are loaded on the first request rather than at exec: most
// launches make none for a while, and the loader's time is start-up time. The header still gives
// the types and constants; every call goes through this table.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// decltype names a function's type without using the function, so this table creates no link-time
// need for libcurl.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_getdate) getdate;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The table may be used only when ok is true; otherwise error holds the text for the user.
struct CurlLoad {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

CurlLoad load_curl() {
  CurlLoad out;
  // Never closed: handles and curl's global state live until exit.
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    out.error =
        fmt::format("HTTP client library {} could not be loaded: {}", kCurlLibrary, why ? why : "unknown error");
    return out;
  }
  bool missing = false;
  auto resolve = [&](auto& fn, const char* name) {
    // After the first missing function the rest are skipped, so the error names the first one.
    if (missing) return;
    // Clears any older error, so that the text read after a failed dlsym() belongs to this lookup.
    dlerror();
    void* sym = dlsym(lib, name);
    if (!sym) {
      const char* why = dlerror();
      out.error = fmt::format("HTTP client library {} lacks the function {}: {}", kCurlLibrary, name,
                              why ? why : "symbol not found");
      missing = true;
      return;
    }
    // The cast takes its type from the table entry; the compiler cannot check that the name passed
    // with it matches, so each pair below must be kept in step.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  CurlApi& a = out.api;
  resolve(a.global_init, "curl_global_init");
  resolve(a.getdate, "curl_getdate");
  resolve(a.easy_init, "curl_easy_init");
  resolve(a.easy_setopt, "curl_easy_setopt");
  resolve(a.easy_getinfo, "curl_easy_getinfo");
  resolve(a.easy_perform, "curl_easy_perform");
  resolve(a.easy_cleanup, "curl_easy_cleanup");
  resolve(a.easy_strerror, "curl_easy_strerror");
  resolve(a.share_init, "curl_share_init");
  resolve(a.share_setopt, "curl_share_setopt");
  resolve(a.share_cleanup, "curl_share_cleanup");
  resolve(a.slist_append, "curl_slist_append");
  resolve(a.slist_free_all, "curl_slist_free_all");
  if (missing) return out;
  // Global initialisation has to come before any handle is made; curl_load() makes sure it runs
  // once.
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = fmt::format("HTTP client library {} failed to initialise: {}", kCurlLibrary, a.easy_strerror(rc));
    return out;
  }
  out.ok = true;
  return out;
}

// Loads and initialises libcurl once per process; every later call returns the same outcome.
const CurlLoad& curl_load() {
  static std::once_flag once;
  static CurlLoad* loaded = nullptr;  // kept for the life of the process
  // A failure is remembered too: a library that could not be loaded is not tried again in this
  // process.
  std::call_once(once, [] { loaded = new CurlLoad(load_curl()); });
  return *loaded;
}

// The table once libcurl has been loaded, else null; never loads it.
std::atomic<const CurlApi*> g_curl{nullptr};

Result<const CurlApi*> curl_api() {
  const CurlLoad& l = curl_load();
  if (!l.ok) return fail(l.error);
  // The release store pairs with the acquire load in CookieJar::store(), so a reader that sees the
  // pointer also sees the filled table.
  g_curl.store(&l.api, std::memory_order_release);
  return &l.api;
}

// ---- cookie store -------------------------------------------------------------------------

struct Cookie {
  std::string name, value, domain, path;
  // True until a Domain attribute is accepted; then subdomains match as well.
  bool host_only = true;
  bool secure = false;
  // Without a value the cookie lasts as long as its jar.
  std::optional<Clock::WallTime> expires;
};

// The dot test keeps suffixes on label borders: for "example.com", "a.example.com" matches, but in
// "badexample.com" the character before the suffix is 'd', so it does not.
bool domain_match(const std::string& host, const Cookie& c) {
  if (c.host_only) return host == c.domain;
  return host == c.domain ||
         (host.size() > c.domain.size() && host.ends_with(c.domain) && host[host.size() - c.domain.size() - 1] == '.');
}

// "/a" covers "/a/b" but not "/ab". The index on the last line is in range, because an equal path
// has already returned and the request path is therefore longer.
bool path_match(const std::string& req, const std::string& cookie) {
  if (req == cookie) return true;
  if (!req.starts_with(cookie)) return false;
  return cookie.ends_with('/') || req[cookie.size()] == '/';
}

// Takes the directory of the request path: "/a/b" gives "/a", and "/login" gives "/".
std::string default_cookie_path(const url::Url& u) {
  std::string p = u.path_string();
  if (p.empty() || p[0] != '/') return "/";
  auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Cookies live in memory only. The mutex lets requests on several threads share the jar.
class CookieJar {
 public:
  // Parses the header into a local cookie without holding the lock, then replaces the stored one
  // under it. Attributes that are not recognised are skipped.
  void store(const url::Url& u, std::string_view set_cookie) {
    if (!u.host) return;
    auto semi = set_cookie.find(';');
    std::string_view pair = trim(set_cookie.substr(0, semi));
    auto eq = pair.find('=');
    // A pair without '=' or with nothing before it has no usable name and is dropped.
    if (eq == std::string_view::npos || eq == 0) return;
    Cookie c;
    c.name = std::string(trim(pair.substr(0, eq)));
    c.value = std::string(trim(pair.substr(eq + 1)));
    c.domain = *u.host;
    c.path = default_cookie_path(u);
    // Max-Age wins over Expires in either order: coming later it overwrites the date, coming first
    // it makes the date be ignored.
    bool max_age_seen = false;
    const auto now = clock().wall_now();
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : set_cookie.substr(semi + 1);
    while (!rest.empty()) {
      auto next = rest.find(';');
      std::string_view attr = trim(rest.substr(0, next));
      // Advances before the attribute is examined, so every path through the loop body moves on.
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      auto aeq = attr.find('=');
      std::string_view key = trim(attr.substr(0, aeq));
      std::string_view val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
      if (iequals(key, "domain") && !val.empty()) {
        std::string d(val.front() == '.' ? val.substr(1) : val);
        std::transform(d.begin(), d.end(), d.begin(), lower);
        c.domain = d;
        // Must be cleared before the check below, which would otherwise demand an exact host. From
        // "api.example.com", the domain "example.com" is accepted and "other.com" discards the
        // cookie.
        c.host_only = false;
        if (!domain_match(*u.host, c)) return;  // a cookie for another site is refused
      } else if (iequals(key, "path") && !val.empty() && val.front() == '/') {
        c.path = std::string(val);
      } else if (iequals(key, "secure")) {
        c.secure = true;
      } else if (iequals(key, "max-age")) {
        char* end = nullptr;
        std::string v(val);
        long long secs = std::strtoll(v.c_str(), &end, 10);
        // The whole value must be a number; "10x" is ignored and leaves Expires in play.
        if (end && *end == 0 && !v.empty()) {
          max_age_seen = true;
          // Zero or a negative age becomes the clock's epoch, which lies in the past, so the
          // cookie is removed below.
          c.expires = secs <= 0 ? Clock::WallTime{} : now + std::chrono::seconds(secs);
        }
      } else if (iequals(key, "expires") && !max_age_seen) {
        std::string v(val);
        // A cookie only arrives with a response, so libcurl is loaded by now.
        const CurlApi* api = g_curl.load(std::memory_order_acquire);
        time_t t = api ? api->getdate(v.c_str(), nullptr) : -1;
        // An unreadable date leaves the expiry as it was.
        if (t != -1) c.expires = std::chrono::system_clock::from_time_t(t);
      }
    }
    std::lock_guard lk(mu_);
    // The old cookie goes before the expiry test: a server deletes a cookie by sending it again
    // already expired, and testing first would keep the old one.
    std::erase_if(cookies_,
                  [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
    if (c.expires && *c.expires <= now) return;
    cookies_.push_back(std::move(c));
  }

  // Drops expired cookies, then joins the matching ones as "a=1; b=2". With no match it returns
  // nothing, so that no empty Cookie header is sent.
  std::optional<std::string> header_for(const url::Url& u) {
    if (!u.host) return std::nullopt;
    const auto now = clock().wall_now();
    const std::string path = u.path_string().empty() ? "/" : u.path_string();
    std::lock_guard lk(mu_);
    std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
    std::string out;
    for (const auto& c : cookies_) {
      if (!domain_match(*u.host, c) || !path_match(path, c.path)) continue;
      // A cookie marked secure is withheld from plain http, even to the host that set it.
      if (c.secure && u.scheme != "https") continue;
      if (!out.empty()) out += "; ";
      out += c.name + "=" + c.value;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Cookie> cookies_;
};

// ---- one transfer ---------------------------------------------------------------------------

struct Transfer {
  Response resp;
  std::optional<std::size_t> limit;
  // Set at the blank line after a non-interim reply; it separates a failed request from a failed
  // body.
  bool final_headers = false;
  bool too_large = false;
  bool http1 = false;    // the reply's status line
  bool chunked = false;  // its Transfer-Encoding ends in chunked
  bool keep_body = true;
  std::optional<std::string> stopped;                                  // the text on_chunk ended the transfer with
  std::function<std::shared_ptr<std::atomic<bool>>()> tls_close_note;  // the connection's, on demand
  std::shared_ptr<std::atomic<bool>> close_notify;
  // Points into the request, which must outlive the transfer.
  const std::function<std::optional<std::string>(std::string_view, const Response&)>* on_chunk = nullptr;
};

// curl calls this once per header line. Returning the full length continues; any other count
// aborts the transfer.
std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line opens a new header block, so what an interim reply such as 100 left behind is
  // cleared and the final reply's headers stand alone.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
    t->resp.content_length.reset();
    t->resp.received = 0;
    t->final_headers = false;
    t->http1 = line.starts_with("HTTP/1.");
    t->chunked = false;
    auto sp = line.find(' ');
    // Needs three characters after the space: in "HTTP/1.1 200 OK" the space is at 8 and the
    // digits at 9 to 11.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) code = code * 10 + (line[i] - '0');
      t->resp.status = static_cast<std::uint16_t>(code);
    }
    return len;
  }
  if (line.empty()) {
    if (t->resp.status >= 100 && t->resp.status < 200) return len;  // interim reply; more follows
    t->final_headers = true;
    // Asked for now, while the handle is attached to its connection. The shared pointer keeps the
    // flag alive after the connection's TLS context is gone.
    if (t->tls_close_note) t->close_notify = t->tls_close_note();
    // A declared length equal to the limit is still accepted.
    if (t->limit && t->resp.content_length && *t->resp.content_length > *t->limit) {
      t->too_large = true;
      return 0;  // stop before any of the body is read
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (iequals(name, "content-length")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    // A value that is not entirely a number counts as no length at all.
    if (end && *end == 0 && !value.empty()) t->resp.content_length = v;
  }
  if (iequals(name, "transfer-encoding")) {
    std::string_view last(value);
    // Only the last coding matters, as it frames the body: "gzip, chunked" counts as chunked.
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last = trim(last.substr(comma + 1));
    t->chunked = iequals(last, "chunked");
  }
  // Has to stay last, because it moves name and value away.
  t->resp.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  // Checked before the piece is used: with a limit of 10 and 8 bytes received, a piece of 3 stops
  // the transfer. The running count makes this work even when the body is not kept.
  if (t->limit && t->resp.received + len > *t->limit) {
    t->too_large = true;
    return 0;
  }
  const bool ok = t->resp.ok();
  // Error replies bypass on_chunk and are collected below regardless of keep_body, so their text
  // remains available to the caller.
  if (t->on_chunk && *t->on_chunk && ok) {
    // Runs before the count is raised, so the callback sees in received the bytes that came before
    // this piece.
    if (auto stop = (*t->on_chunk)(std::string_view(buf, len), t->resp)) {
      t->stopped = std::move(*stop);
      return 0;
    }
  }
  t->resp.received += len;
  if (t->keep_body || !ok) t->resp.body.append(buf, len);
  return len;
}

// Whether a TLS connection's peer sent close_notify: curl reads a close without it as the end
// of the data too, and for a body that only the close ends, that is the one sign of its end.
using CloseNotify = std::shared_ptr<std::atomic<bool>>;

// OpenSSL calls this when a context is freed. The slot may never have been filled, in which case
// the pointer is null and delete does nothing.
void free_close_notify(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CloseNotify*>(ptr); }

// Reserves one slot number for the whole process, on first use. A negative number means failure,
// which on_ssl_ctx() checks for.
int close_notify_index() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_close_notify);
  return idx;
}

void on_tls_info(const SSL* ssl, int where, int ret) {
  // SSL_CB_READ_ALERT consists of two bits, one of them shared with written alerts, so the whole
  // mask is compared. The low byte of ret is the alert's description; the byte above it is the
  // level.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  if (auto* seen = static_cast<CloseNotify*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), close_notify_index())))
    (*seen)->store(true);
}

// The close_notify note of the connection a transfer runs on (none before TLS or without it).
CloseNotify connection_close_notify(const CurlApi& a, CURL* h) {
  curl_tlssessioninfo* info = nullptr;
  // The internals pointer is an SSL* only when curl runs on OpenSSL, so the backend is checked
  // before the cast below.
  if (a.easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL ||
      !info->internals)
    return nullptr;
  auto* ssl = static_cast<SSL*>(info->internals);
  auto* seen = static_cast<CloseNotify*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), close_notify_index()));
  return seen ? *seen : nullptr;
}

// The trust store: the system bundle curl would load, plus the extra PEM file when one is
// given. Parsed once per process (per extra file) instead of on every connection. The extra
// file is read when a client is built (so a bad one fails the build); the bundle, whose path
// comes from libcurl, on the first request.
struct TrustStore {
  X509_STORE* store = nullptr;
  // Guarded by g_trust_mu; it keeps the bundle from being added to the same store twice.
  bool bundle_loaded = false;
};

std::mutex g_trust_mu;

// Asks a short-lived handle for the path. The text belongs to curl, so it is copied before the
// handle is cleaned up.
std::string default_ca_bundle(const CurlApi& api) {
  CURL* h = api.easy_init();
  char* path = nullptr;
  std::string out;
  if (h && api.easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path) out = path;
  if (h) api.easy_cleanup(h);
  return out;
}

// Finds or creates the store for one extra file; clients with the same file get the same store.
// Null means that the store could not be created or the file not loaded.
TrustStore* shared_trust_store(const std::optional<std::string>& extra) {
  // Kept (and reachable) for the life of the process.
  static auto* stores = new std::vector<std::pair<std::string, TrustStore*>>();
  const std::string key = extra.value_or("");
  std::lock_guard lk(g_trust_mu);
  for (const auto& [k, s] : *stores)
    if (k == key) return s;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // A store that fails here is freed and not listed, so a later build tries the file again.
  if (extra && X509_STORE_load_file(store, extra->c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  auto* t = new TrustStore{.store = store};
  stores->emplace_back(key, t);
  return t;
}

X509_STORE* complete_trust_store(TrustStore& t, const CurlApi& api) {
  // Held during the load, so a second client starting at the same time waits and gets the finished
  // store.
  std::lock_guard lk(g_trust_mu);
  if (!t.bundle_loaded) {
    const std::string bundle = default_ca_bundle(api);
    // Where curl names no bundle, OpenSSL's own default locations are used.
    if (!bundle.empty())
      X509_STORE_load_file(t.store, bundle.c_str());
    else
      X509_STORE_set_default_paths(t.store);
    t.bundle_loaded = true;
  }
  return t.store;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // set1 takes its own reference, so freeing a connection's context does not free the shared
  // store.
  if (auto* store = static_cast<X509_STORE*>(ud)) SSL_CTX_set1_cert_store(ctx, store);
  // Each connection has its own context: it notes whether the peer's close_notify arrived.
  if (const int idx = close_notify_index(); idx >= 0) {
    // The context owns this heap copy from here on; free_close_notify() deletes it.
    SSL_CTX_set_ex_data(ctx, idx, new CloseNotify(std::make_shared<std::atomic<bool>>(false)));
    SSL_CTX_set_info_callback(ctx, &on_tls_info);
  }
  return CURLE_OK;
}

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// ---- headers and texts ----------------------------------------------------------------------

std::optional<std::string> header_value(const Headers& h, std::string_view name) {
  // Ignores case and returns the first match when a header is repeated.
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Keeps the order of the reply, which matters for repeated headers such as Set-Cookie.
std::vector<std::string> header_values(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

void remove_header(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return iequals(kv.first, name); });
}

// Replaces every header of that name, whatever its case, with a single one at the end of the list.
void set_header(Headers& h, std::string_view name, std::string value) {
  remove_header(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

// Accepts the token characters of HTTP. A blank, a colon or a line break in a name would change
// how the header line is read.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses control characters except tab, so a CR or LF cannot start another header line. Bytes
    // from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // The empty text tells status_text() to show the number alone.
    default: return "";
  }
}

std::string status_text(std::uint16_t s) {
  auto r = reason_phrase(s);
  // 404 gives "404 Not Found", while 299 gives just "299".
  return r.empty() ? std::to_string(s) : fmt::format("{} {}", s, r);
}

std::string lossy_utf8(std::string_view s) { return utf8::from_lossy(s); }

// Uses a larger unit only when it divides evenly: 2048 gives "2 KiB", 1536 stays "1536 bytes", and
// 10485760 gives "10 MiB".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string too_large_text(std::size_t limit) { return fmt::format("body exceeds the limit of {}", size_text(limit)); }

Error builder_error(std::string_view url, std::string_view why) {
  return Error(std::string(kErrBuilder), fmt::format("builder error for url ({}): {}", url, why));
}

// Splits the variable at commas and skips blank items. The entries go unchanged into curl's
// CONNECT_TO list, which redirects connections without altering the URL.
std::vector<std::string> connect_to_from_env() {
  std::vector<std::string> out;
  const char* v = std::getenv("KESTRUNE_CONNECT_TO");
  if (!v) return out;
  std::string_view s(v);
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = trim(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// ---- client -----------------------------------------------------------------------------

static int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which transfer()
  // reports as cancelled if no final headers had arrived.
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

// Holds what a client's transfers share. curl keeps a pointer to this object for the lock
// callbacks, so it must not move in memory.
struct Client::Impl {
  const CurlApi* api = nullptr;  // set by prepare()
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  TrustStore* trust_store = nullptr;  // shared, lives for the process
  X509_STORE* trust = nullptr;        // trust_store's, once complete
  std::vector<std::string> connect_to_entries;
  curl_slist* connect_to = nullptr;
  std::unique_ptr<CookieJar> jar;
  // Counts the hops started, so one request with two redirects adds three.
  std::atomic<std::size_t> transfers{0};
  std::once_flag prepared;
  std::optional<std::string> prepare_error;

  ~Impl() {
    // A share exists only if api was set, and the list is built after that, so api is valid on
    // both lines. The mutexes are still alive here, which the cleanup needs because it may call
    // the lock callbacks.
    if (share) api->share_cleanup(share);
    if (connect_to) api->slist_free_all(connect_to);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    // One mutex per kind of data. The access mode is ignored, so readers exclude each other too,
    // and unlock_cb needs no mode.
    static_cast<Impl*>(ud)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* ud) {
    static_cast<Impl*>(ud)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // The libcurl side of the client, made on its first request; the error text if that failed.
  const std::optional<std::string>& prepare() {
    // Runs once per client even when first requests race; the others wait. A failure is kept and
    // answers every later request of this client.
    std::call_once(prepared, [this] {
      auto loaded = curl_api();
      if (!loaded) {
        prepare_error = loaded.error().message;
        return;
      }
      const CurlApi& a = **loaded;
      share = a.share_init();
      if (!share) {
        prepare_error = "curl_share_init failed";
        return;
      }
      api = &a;
      // The callbacks are set before the share is used by any handle, as transfers on several
      // threads rely on them.
      a.share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
      a.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
      a.share_setopt(share, CURLSHOPT_USERDATA, this);
      a.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      a.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      a.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      // Left until now because the bundle's path has to be asked of libcurl.
      if (trust_store) trust = complete_trust_store(*trust_store, a);
      for (const auto& entry : connect_to_entries) {
        // On failure curl returns null and leaves the old list alone, so the result is checked
        // before it replaces the pointer that the destructor frees.
        curl_slist* next = a.slist_append(connect_to, entry.c_str());
        if (!next) {
          prepare_error = "out of memory";
          return;
        }
        connect_to = next;
      }
    });
    return prepare_error;
  }

  Result<Response> transfer(const Request& req, const url::Url& target, std::chrono::milliseconds timeout_left,
                            bool limited, const std::optional<std::string>& user_agent,
                            std::optional<std::size_t> body_limit);
};

Client::Client(ClientConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::build(ClientConfig config) {
  // Checked once here, as the value goes out with each request that brings no User-Agent of its
  // own.
  if (config.user_agent && !valid_header_value(*config.user_agent))
    return failf("Failed to create HTTP client: {}", "invalid User-Agent value");
  std::shared_ptr<Client> c(new Client(std::move(config)));
  Impl& im = *c->impl_;
  std::optional<std::string> extra_ca;
  // A variable that is set but empty counts as not set.
  if (const char* ca = std::getenv("KESTRUNE_CA_FILE"); ca && *ca) extra_ca = ca;
  im.trust_store = shared_trust_store(extra_ca);
  // A missing store is fatal only when a CA file was asked for. Otherwise trust stays null and
  // curl uses its own defaults.
  if (!im.trust_store && extra_ca) return failf("Failed to create HTTP client: cannot load CA file {}", *extra_ca);
  im.connect_to_entries = connect_to_from_env();
  if (c->config_.cookie_store) im.jar = std::make_unique<CookieJar>();
  return c;
}

std::size_t Client::transfers() const { return impl_->transfers.load(); }

// Performs a single hop. A failure before the headers are complete gives an error; a later one
// gives the response, with body_state and body_error describing the broken body, so the status and
// headers are not lost.
Result<Response> Client::Impl::transfer(const Request& req, const url::Url& target,
                                        std::chrono::milliseconds timeout_left, bool limited,
                                        const std::optional<std::string>& user_agent,
                                        std::optional<std::size_t> body_limit) {
  const std::string href = target.href();
  // Has to come first, as it sets api, share and trust.
  if (const auto& why = prepare())
    return std::unexpected(
        Error(std::string(kErrRequest), fmt::format("error sending request for url ({}): {}", href, *why)));
  const CurlApi& a = *api;
  CURL* h = a.easy_init();
  if (!h)
    return std::unexpected(Error(std::string(kErrRequest),
                                 fmt::format("error sending request for url ({}): curl_easy_init failed", href)));
  // Frees the handle and the header list on every way out. curl does not copy the list, so it has
  // to last until the transfer is over.
  struct Cleanup {
    const CurlApi& a;
    CURL* h;
    curl_slist* hdrs = nullptr;
    ~Cleanup() {
      a.slist_free_all(hdrs);
      a.easy_cleanup(h);
    }
  } cleanup{a, h};

  Transfer t;
  t.resp.url = href;
  t.limit = body_limit;
  t.on_chunk = &req.on_chunk;
  // Without an on_chunk callback the body is kept whatever the request says, since nobody else
  // would receive it.
  t.keep_body = req.keep_body || !req.on_chunk;
  if (target.scheme == "https") t.tls_close_note = [&a, h] { return connection_close_notify(a, h); };
  char errbuf[CURL_ERROR_SIZE] = {0};

  a.easy_setopt(h, CURLOPT_URL, href.c_str());
  // Stops curl from using signals for time-outs, which does not suit a program with several
  // threads.
  a.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // execute() follows redirects itself, so that the client's rule, the cookie jar and the removal
  // of credentials apply at each hop.
  a.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  a.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  a.easy_setopt(h, CURLOPT_SHARE, share);
  a.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  a.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  a.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  a.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  a.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.cancel.stop_possible()) {
    // curl calls this often (at least once a second, more while data moves); a non-zero
    // answer aborts the transfer.
    a.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    a.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    a.easy_setopt(h, CURLOPT_XFERINFODATA, &req.cancel);
  }
  // At least 1, because curl takes 0 to mean no time-out.
  if (limited) a.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout_left.count())));
  if (connect_to) a.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  if (trust) {
    // Our store replaces the one curl would parse from the bundle for every connection.
    a.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    a.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  a.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  // The store arrives as the user pointer in on_ssl_ctx(); null leaves curl's certificates in
  // place.
  a.easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust);
  // A User-Agent given with the request wins over the client's.
  if (user_agent && !header_value(req.headers, "User-Agent")) a.easy_setopt(h, CURLOPT_USERAGENT, user_agent->c_str());

  const std::string& m = req.method;
  if (m == "HEAD") {
    a.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.body) {
    a.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // These methods send an explicit empty body when none is given, so the server sees a length of
    // 0 and curl does not look for data elsewhere.
    if (req.body || m == "POST" || m == "PUT" || m == "PATCH") {
      static const std::string kNoBody;
      const std::string& b = req.body ? *req.body : kNoBody;
      // The explicit size lets a body contain NUL bytes. curl does not copy the data on the next
      // line, so the request's body must stay unchanged until the transfer ends.
      a.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      a.easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
    }
    // Changes only the method word: DELETE without a body runs as curl's default GET under another
    // name.
    if (m != "POST") a.easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  auto add = [&](const std::string& line) {
    if (curl_slist* n = a.slist_append(cleanup.hdrs, line.c_str())) cleanup.hdrs = n;
  };
  // The form "Name;" is how curl is told to send a header with an empty value; "Name:" would
  // instead suppress it.
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
  // curl's own defaults that a caller did not ask for.
  add("Expect:");
  // curl adds a form content type to posted data by itself; the bare name with a colon removes it.
  if (!header_value(req.headers, "Content-Type")) add("Content-Type:");
  a.easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.hdrs);

  transfers.fetch_add(1);
  CURLcode rc = a.easy_perform(h);
  // The callbacks' own stops are examined before rc, because curl reports them as a write error
  // that would look like a broken connection.
  if (t.too_large) {
    t.resp.body_state = BodyState::TooLarge;
    t.resp.body_error = too_large_text(*t.limit);
    return std::move(t.resp);
  }
  if (t.stopped) {
    t.resp.body_state = BodyState::Failed;
    t.resp.body_error = std::move(*t.stopped);
    return std::move(t.resp);
  }
  // curl may leave the buffer empty, and then the general text for the code is used.
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(a.easy_strerror(rc));
  // HEAD, 204 and 304 carry no body, and HTTP/2 marks the end itself, so they are exempt. Plain
  // http has no close_notify, so a body that only the close ends counts as failed there.
  if (rc == CURLE_OK && t.final_headers && t.http1 && !t.chunked && !t.resp.content_length && m != "HEAD" &&
      t.resp.status != 204 && t.resp.status != 304 && !(t.close_notify && t.close_notify->load())) {
    // An HTTP/1 body without a length or chunks ends where the connection does: whole when TLS
    // ended it with close_notify; a plain close, a cut included, reads the same as the end.
    t.resp.body_state = BodyState::Failed;
    t.resp.body_error =
        "error reading a body from connection: the reply gave neither a length nor chunks, so its end cannot be "
        "told from a cut";
    return std::move(t.resp);
  }
  if (rc == CURLE_OK) return std::move(t.resp);
  if (t.final_headers) {
    t.resp.body_state = BodyState::Failed;
    t.resp.body_error = fmt::format("error reading a body from connection: {}", detail);
    return std::move(t.resp);
  }
  // The stop token is asked as well, so the cancelled code is given only when the caller wanted
  // the stop.
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel.stop_requested())
    return std::unexpected(
        Error(std::string(kErrCancelled), fmt::format("error sending request for url ({}): request cancelled", href)));
  std::string code(kErrRequest);
  // Time-outs and failed connections get their own codes, so callers can tell them apart without
  // reading the text.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    code = kErrTimeout;
  else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
    code = kErrConnect;
  std::string why = rc == CURLE_OPERATION_TIMEDOUT ? "operation timed out" : detail;
  return std::unexpected(Error(code, fmt::format("error sending request for url ({}): {}", href, why)));
}

// Takes the request by value because redirects rewrite its method, body and headers. Each turn of
// the loop is one hop, ending in a response, an error or the next URL.
Result<Response> Client::execute(Request req) {
  auto parsed = url::parse(req.url);
  if (!parsed) return std::unexpected(builder_error(req.url, "relative URL without a base"));
  if (!parsed->host || parsed->host->empty()) return std::unexpected(builder_error(req.url, "URL has no host"));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(builder_error(req.url, "URL scheme is not allowed"));
  // Repeats the builder's checks, since a request can also be passed here directly.
  for (const auto& [k, v] : req.headers) {
    if (!valid_header_name(k)) return std::unexpected(builder_error(req.url, "invalid header name"));
    if (!valid_header_value(v)) return std::unexpected(builder_error(req.url, "invalid header value"));
  }

  // The request's own time-out goes before the client's. It covers the hops together: of 30
  // seconds, a first hop of 12 leaves 18 for the rest.
  const auto limit = req.timeout ? req.timeout : config_.timeout;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> chain{parsed->href()};
  url::Url current = *parsed;

  for (;;) {
    std::chrono::milliseconds left{0};
    if (limit) {
      left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left.count() <= 0)
        return std::unexpected(
            Error(std::string(kErrTimeout),
                  fmt::format("error sending request for url ({}): operation timed out", current.href())));
    }
    if (req.cancel.stop_requested())
      return std::unexpected(
          Error(std::string(kErrCancelled),
                fmt::format("error sending request for url ({}): request cancelled", current.href())));
    // The jar's cookies go into a copy, so each hop gets those that match its own URL. A Cookie
    // header set by the caller turns this off.
    Request hop = req;
    if (impl_->jar && !header_value(hop.headers, "Cookie")) {
      if (auto ck = impl_->jar->header_for(current)) hop.headers.emplace_back("Cookie", *ck);
    }
    auto resp = impl_->transfer(hop, current, left, limit.has_value(), config_.user_agent,
                                req.body_limit ? req.body_limit : config_.body_limit);
    if (!resp) return resp;
    // Cookies set by a redirect reply are stored before the next hop, so that hop can already send
    // them.
    if (impl_->jar)
      for (const auto& sc : header_values(resp->headers, "Set-Cookie")) impl_->jar->store(current, sc);

    auto location = resp->header("Location");
    if (!is_redirect(resp->status) || !location) return resp;
    // Location may be relative and is resolved against the URL of this hop, not the first one.
    auto next = url::parse(*location, &current);
    if (!next || !next->host) return resp;
    // Without a rule the redirect reply itself goes to the caller, as it does when the rule says
    // Stop.
    if (!config_.redirect) return resp;
    const std::string next_href = next->href();
    // The chain holds the URLs requested so far, the first included, and not yet the one being
    // judged.
    auto decision = config_.redirect(chain, next_href);
    if (decision.action == RedirectAction::Stop) return resp;
    if (decision.action == RedirectAction::Error)
      return std::unexpected(Error(std::string(kErrRedirect), fmt::format("error following redirect for url ({}): {}",
                                                                          current.href(), decision.error)));
    if (next->scheme != "http" && next->scheme != "https") return resp;

    // 303 turns everything but HEAD into GET, while 301 and 302 do so for POST alone. 307 and 308
    // repeat the method and body unchanged.
    const bool to_get = (resp->status == 303 && req.method != "HEAD") ||
                        ((resp->status == 301 || resp->status == 302) && req.method == "POST");
    if (to_get) {
      req.method = "GET";
      req.body.reset();
      // Both headers describe the body that was just dropped.
      remove_header(req.headers, "Content-Type");
      remove_header(req.headers, "Content-Length");
    }
    // Going from https to http on one host counts as a change too, because the default ports 443
    // and 80 differ. The credentials leave req itself, so they stay off even if a later hop
    // returns to the first host.
    if (next->host != current.host || next->port_or_default() != current.port_or_default()) {
      for (auto name : {"Authorization", "Cookie", "Proxy-Authorization", "WWW-Authenticate"})
        remove_header(req.headers, name);
    }
    chain.push_back(next_href);
    current = *next;
  }
}

// ---- builder ------------------------------------------------------------------------------

RequestBuilder::RequestBuilder(std::shared_ptr<Client> client, std::string method, std::string url)
    : client_(std::move(client)) {
  request_.method = std::move(method);
  request_.url = std::move(url);
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  // The first error is kept and later headers are ignored; send() reports it, so calls can be
  // chained without checks.
  if (error_) return *this;
  if (!valid_header_name(name))
    error_ = builder_error(request_.url, "invalid header name");
  else if (!valid_header_value(value))
    error_ = builder_error(request_.url, "invalid header value");
  else
    request_.headers.emplace_back(std::string(name), std::string(value));
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  request_.body = std::move(bytes);
  return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds d) {
  request_.timeout = d;
  return *this;
}

RequestBuilder& RequestBuilder::cancel_on(std::stop_token token) {
  request_.cancel = std::move(token);
  return *this;
}

// Takes the place of the client's limit for this request, in either direction.
RequestBuilder& RequestBuilder::body_limit(std::size_t bytes) {
  request_.body_limit = bytes;
  return *this;
}

Result<Response> RequestBuilder::send() {
  if (error_) return std::unexpected(*error_);
  // Moves the request out, so a builder is good for one send.
  return client_->execute(std::move(request_));
}

}  // namespace kt::http
