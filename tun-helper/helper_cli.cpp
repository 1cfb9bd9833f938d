/*
 * Turns the helper's command line into values the program can act on, and fits the process's file
 * descriptor limit to the session count. parse_cli checks option names, repeats and numbers, but
 * keeps the proxy, bypass and DNS values as text; parse_proxy_url and parse_cidr check the first
 * two in a separate step. Errors come back as return values and nothing is printed here, apart
 * from the log lines of raise_fd_limit. That function is also the one that changes process state,
 * trying the targets from fd_limit_targets in order.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <set>

#include "helper.hpp"

namespace kt::tun_helper {

namespace {

// Returned whole for --help. The defaults in this text are written by hand and repeat the
// initializers of Cli, so a changed default has to be changed in both places.
constexpr const char* kUsage =
    "Usage: kt-tun-helper [OPTIONS] --proxy <PROXY>\n"
    "\n"
    "Options:\n"
    "      --proxy <PROXY>                Local SOCKS proxy URL, e.g. socks5://127.0.0.1:41080. Must be loopback\n"
    "      --parent-pid <PARENT_PID>      PID of the KesTerminal process that spawned us. When it goes away we tear\n"
    "                                     the tunnel down. 0 disables the watchdog (foreground debugging)\n"
    "                                     [default: 0]\n"
    "      --stop-file <STOP_FILE>        A sentinel file the app creates before launching us. Because we run\n"
    "                                     elevated and detached, the (non-elevated) app cannot signal or kill us\n"
    "                                     directly; instead it DELETES this file to ask us to stop. We poll for its\n"
    "                                     disappearance and tear down \u2014 this is the \"user toggled VPN off while\n"
    "                                     the app keeps running\" path (no second elevation prompt)\n"
    "      --ready-file <READY_FILE>      A file we create the moment the engine is about to start. The app polls\n"
    "                                     for it to confirm we actually launched + elevated + parsed args OK\n"
    "                                     (elevation cancel / missing binary / bad args \u2192 we never write it), so\n"
    "                                     \"VPN running\" in the UI reflects a real helper, not just a fired-off\n"
    "                                     elevation request\n"
    "      --bypass <BYPASS>              CIDRs that must bypass the tunnel and keep the real gateway. Repeatable.\n"
    "                                     The exit SSH server's /32 goes here (else the tunnel loops through\n"
    "                                     itself); for a mesh exit, tailscaled's DERP/control/peer IPs\n"
    "      --dns <DNS>                    DNS handling: `virtual` (fake-IP pool, resolved remotely at the exit \u2014\n"
    "                                     the default, no upstream-DNS reachability dependency) or `over-tcp`\n"
    "                                     (resolve via TCP to --dns-addr through the proxy). Other UDP is dropped,\n"
    "                                     so QUIC falls back to TCP [default: virtual]\n"
    "      --dns-addr <DNS_ADDR>          Upstream DNS server for `over-tcp` mode. The engine rewrites the\n"
    "                                     destination of every intercepted DNS query to this address and resolves\n"
    "                                     it over TCP through the proxy, so it must be reachable from the exit\n"
    "                                     (8.8.8.8, for example, is TCP-blocked from mainland-China exits; use a\n"
    "                                     regionally reachable resolver there, or `--dns virtual`). `virtual` mode\n"
    "                                     ignores it: it never contacts an upstream server [default: 8.8.8.8]\n"
    "      --log-file <LOG_FILE>          Where our own log lines and the engine's per-session lines go; any\n"
    "                                     previous content is truncated. We run elevated and detached, so stdout\n"
    "                                     and stderr go nowhere the app can read: without this file a TUN failure\n"
    "                                     on a user's machine cannot be diagnosed. The app points it into its own\n"
    "                                     log directory, so the feedback uploader bundles it automatically\n"
    "      --max-sessions <MAX_SESSIONS>  Maximum concurrent proxied sessions (TCP and UDP together) inside the\n"
    "                                     engine. New sessions beyond the cap are dropped, with a warning in the\n"
    "                                     engine's log, until one frees up; the tunnel stays up [default: 2000]\n"
    "      --mtu <MTU>                    [default: 1500]\n"
    "      --ipv6                         Route IPv6 through the tunnel too. Off by default (v1 is IPv4-only)\n"
    "  -h, --help                         Print help\n"
    "  -V, --version                      Print version\n";

// Leaves cli empty, which tells the caller to end, and sets status 2 to tell a bad command line
// from --help and --version, which end with 0.
ParseOutcome usage_error(const std::string& why) {
  ParseOutcome o;
  o.exit_status = 2;
  o.err = fmt::format(
      "error: {}\n\nUsage: kt-tun-helper [OPTIONS] --proxy <PROXY>\n\nFor more information, try '--help'.\n", why);
  return o;
}

// Takes decimal digits alone, so a sign, a space or a hex prefix gives nothing, as does empty
// text. Twenty characters are enough for the largest 64-bit value, and leading zeros count towards
// them.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned long long d = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, because the product itself could wrap. With v at
    // 1844674407370955161, a next digit of 5 still fits and gives the 64-bit maximum, while 6 is
    // refused.
    if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Refuses what the narrower type cannot hold: 65536 for a 16-bit option would otherwise turn
  // into 0.
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// Stops at the maximum instead of wrapping; max - b cannot underflow, so the comparison is exact.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Finds the flag at any position. parse_cli does not know --probe and would refuse it, so this has
// to be asked first.
bool wants_probe(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a == "--probe") return true;
  return false;
}

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  // Options that need a value. A new one needs an entry here and a branch in the chain below:
  // without the entry it is refused as unexpected, without the branch its value is accepted and
  // dropped.
  static const std::set<std::string, std::less<>> kValued = {
      "--proxy", "--parent-pid", "--stop-file", "--ready-file",   "--bypass",
      "--dns",   "--dns-addr",   "--log-file",  "--max-sessions", "--mtu"};
  Cli c;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Ends the parse at once, so --help works without --proxy. Arguments are read from left to
    // right, so an error before it is reported instead.
    if (name == "-h" || name == "--help") {
      ParseOutcome o;
      o.out = kUsage;
      return o;
    }
    if (name == "-V" || name == "--version") {
      ParseOutcome o;
      o.out = fmt::format("kt-tun-helper {}\n", kVersion);
      return o;
    }
    // Splits at the first equals sign, so the value may contain more of them. "--dns=" yields a
    // value that is present but empty, which is different from "--dns" and does not consume the
    // next argument.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--ipv6") {
      if (value) return usage_error("unexpected value '" + *value + "' for '--ipv6' found; no more were expected");
      if (!seen.insert(name).second) return usage_error("the argument '--ipv6' cannot be used multiple times");
      c.ipv6 = true;
      continue;
    }
    if (!kValued.contains(name)) return usage_error("unexpected argument '" + args[i] + "' found");
    if (!value) {
      if (i + 1 >= args.size()) return usage_error("a value is required for '" + name + "' but none was supplied");
      // The next argument is taken as it stands, even if it starts with dashes, and the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // --bypass is tested first and so never enters the set, which lets it be repeated; for the
    // others a failed insert means a second use.
    if (name != "--bypass" && !seen.insert(name).second)
      return usage_error("the argument '" + name + "' cannot be used multiple times");
    const std::string& v = *value;
    auto bad_number = [&] {
      return usage_error("invalid value '" + v + "' for '" + name + "': invalid digit found in string");
    };
    if (name == "--proxy") {
      c.proxy = v;
    } else if (name == "--parent-pid") {
      auto n = parse_unsigned<std::uint32_t>(v);
      if (!n) return bad_number();
      c.parent_pid = *n;
    } else if (name == "--stop-file") {
      c.stop_file = v;
    } else if (name == "--ready-file") {
      c.ready_file = v;
    } else if (name == "--bypass") {
      c.bypass.push_back(v);
    } else if (name == "--dns") {
      c.dns = v;
    } else if (name == "--dns-addr") {
      c.dns_addr = v;
    } else if (name == "--log-file") {
      c.log_file = v;
    } else if (name == "--max-sessions") {
      auto n = parse_unsigned<std::uint64_t>(v);
      if (!n) return bad_number();
      c.max_sessions = *n;
    } else if (name == "--mtu") {
      auto n = parse_unsigned<std::uint16_t>(v);
      if (!n) return bad_number();
      c.mtu = *n;
    }
  }
  // Asks whether the option was given, not whether it has content: "--proxy=" passes here, and
  // parse_proxy_url refuses the empty text.
  if (!seen.contains("--proxy"))
    return usage_error("the following required arguments were not provided:\n  --proxy <PROXY>");
  ParseOutcome o;
  o.cli = std::move(c);
  return o;
}

std::string redact_proxy(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto at = url.find('@', start);
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***@{}", url.substr(0, start), url.substr(at + 1));
}

std::string ProxyUrl::socket_text() const {
  return ipv6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
}

// Tries IPv4, then IPv6, and writes the parsed bytes back as text, so different spellings of one
// address become equal: "0:0:0:0:0:0:0:1" gives "::1". Host names give nothing, which
// parse_proxy_url uses to decide on a lookup.
std::optional<std::string> parse_ip(std::string_view text) {
  std::string t(text);
  in_addr v4{};
  char buf[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  return std::nullopt;
}

// Cuts the URL from the outside in: scheme, path, credentials, then host and port. A host name is
// resolved here, so the call can block on the resolver, and address holds a numeric IP on success.
Result<ProxyUrl> parse_proxy_url(std::string_view url) {
  ProxyUrl p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("not a valid proxy URL");
  p.scheme = std::string(url.substr(0, sep));
  if (p.scheme != "socks5" && p.scheme != "socks5h" && p.scheme != "socks4" && p.scheme != "http")
    return failf("unsupported proxy scheme '{}'", p.scheme);
  std::string_view rest = url.substr(sep + 3);
  // Drops a path or trailing slash, which would otherwise end up in the port and make it invalid.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // The last @ ends the credentials and the first colon inside them ends the user name, so a
  // password may contain both characters. Without a colon the user name is set and the password
  // stays absent.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = cred.find(':');
    p.username = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) p.password = std::string(cred.substr(colon + 1));
  }
  std::string_view host, port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. In
  // "[::1]:1080" the closing bracket is at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("not a valid proxy URL");
    host = rest.substr(1, close - 1);
    // The size is tested first, so that "[::1]" with nothing after the bracket is refused without
    // reading past the end.
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return fail("missing port");
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host");
  auto n = parse_unsigned<std::uint16_t>(port);
  if (!n) return fail("invalid port");
  p.port = *n;
  // An address literal returns here and needs no lookup. Its canonical text contains a colon
  // exactly when it is IPv6.
  if (auto ip = parse_ip(host)) {
    p.address = *ip;
    p.ipv6 = p.address.find(':') != std::string::npos;
    return p;
  }
  // The zeroed hints leave the address family open, so the lookup may return IPv4 or IPv6. Only
  // the first result is used, and its family decides how the socket address is read.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res)
    return fail("does not resolve to a usable IP address");
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
    p.ipv6 = true;
  }
  ::freeaddrinfo(res);
  p.address = buf;
  return p;
}

// For IPv4 only the first 4 bytes of addr are read, which is where parse_cidr puts them.
std::string IpNet::text() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return fmt::format("{}/{}", buf, prefix);
}

std::optional<IpNet> parse_cidr(std::string_view text) {
  IpNet n;
  std::string_view a = text, pfx;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    a = text.substr(0, slash);
    pfx = text.substr(slash + 1);
  }
  const std::string as(a);
  if (::inet_pton(AF_INET, as.c_str(), n.addr) == 1) {
    n.v6 = false;
  } else if (::inet_pton(AF_INET6, as.c_str(), n.addr) == 1) {
    n.v6 = true;
  } else {
    return std::nullopt;
  }
  const unsigned bits = n.v6 ? 128 : 32;
  if (pfx.empty() && text.find('/') != std::string_view::npos) return std::nullopt;
  if (pfx.empty()) {
    n.prefix = bits;
  } else {
    auto p = parse_unsigned<std::uint8_t>(pfx);
    if (!p || *p > bits) return std::nullopt;
    n.prefix = *p;
  }
  // Host bits beyond the prefix are refused.
  for (unsigned bit = n.prefix; bit < bits; ++bit)
    if (n.addr[bit / 8] & (0x80u >> (bit % 8))) return std::nullopt;
  return n;
}

// Limits to try, largest first, and never an empty list: two descriptors per session plus 512,
// then fixed steps below that. 2000 sessions give 4512 alone; 5000 give 10512, 10240 and 8192.
std::vector<std::uint64_t> fd_limit_targets(std::uint64_t max_sessions) {
  // Compares with half the maximum before doubling, so that a huge session count saturates and
  // does not wrap to a small budget.
  const std::uint64_t doubled = max_sessions > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : max_sessions * 2;
  const std::uint64_t budget = sat_add(doubled, 512);
  std::vector<std::uint64_t> t{budget};
  if (budget > 10240) t.push_back(10240);
  if (budget > 8192) t.push_back(8192);
  return t;
}

// Raises the soft limit as far as the system allows. Failure is not returned, only logged, so the
// caller carries on with whatever limit is in place.
void raise_fd_limit(std::uint64_t max_sessions) {
  rlimit cur{};
  if (::getrlimit(RLIMIT_NOFILE, &cur) != 0) {
    log(Level::Warn, "kt_tun_helper", fmt::format("[kt-tun-helper] getrlimit failed: {}", std::strerror(errno)));
    return;
  }
  const auto targets = fd_limit_targets(max_sessions);
  const std::uint64_t budget = targets.front();
  if (cur.rlim_cur >= budget) return;
  std::uint64_t final_soft = cur.rlim_cur;
  for (std::uint64_t t : targets) {
    // The targets descend, so once the present limit covers one it covers the rest too, and going
    // on could only lower it.
    if (cur.rlim_cur >= t) break;
    // First asks for the full target, lifting the hard limit if it is lower, which needs
    // privilege. The maximum keeps a higher hard limit from being reduced, since an unprivileged
    // process could not raise it again.
    rlimit want{static_cast<rlim_t>(t), std::max<rlim_t>(static_cast<rlim_t>(t), cur.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      log(Level::Info, "kt_tun_helper",
          fmt::format("[kt-tun-helper] raised RLIMIT_NOFILE from:{} to:{} hard:{}", cur.rlim_cur, want.rlim_cur,
                      want.rlim_max));
      final_soft = want.rlim_cur;
      break;
    }
    // Second try, within the present hard limit, which needs no privilege. With soft 1024, hard
    // 4096 and a target of 4512 this asks for 4096.
    const rlim_t s = std::min<rlim_t>(static_cast<rlim_t>(t), cur.rlim_max);
    if (s > cur.rlim_cur) {
      rlimit second{s, cur.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &second) == 0) {
        log(Level::Info, "kt_tun_helper",
            fmt::format("[kt-tun-helper] raised RLIMIT_NOFILE from:{} to:{} hard:{}", cur.rlim_cur, second.rlim_cur,
                        second.rlim_max));
        final_soft = second.rlim_cur;
        break;
      }
    }
  }
  // Also reached when a smaller target was set with success, so a raise and this warning can both
  // appear in the log.
  if (final_soft < budget)
    log(Level::Warn, "kt_tun_helper",
        fmt::format("[kt-tun-helper] RLIMIT_NOFILE soft:{} is below the session budget:{} \u2014 sessions may hit "
                    "EMFILE before max_sessions:{}",
                    final_soft, budget, max_sessions));
}

}  // namespace kt::tun_helper
