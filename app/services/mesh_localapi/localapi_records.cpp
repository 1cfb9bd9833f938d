/*
 * Turns JSON replies into plain value structs and builds the JSON that goes out. The status,
 * region map and ping readers parse with parse_noting, wrap the root in Obj and pull listed keys
 * through its typed getters; the first failure ends the read and becomes its error. Repeated keys
 * are recorded while parsing and judged later, when a getter asks for that key. read_auth_url is
 * looser: it looks at one key and treats a mistyped value as none. Handshake times go through
 * rfc3339_millis, which builds on digits and days_from_civil.
 */
#include "app/services/mesh_localapi/localapi_records.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "kt/json.hpp"
#include "kt/json_budget.hpp"

namespace kt::mesh_localapi {

namespace {

using json::Json;

// One reply object with the keys a record lists: a listed key that repeated, or holds the
// wrong type (null included where the field is not optional), makes the whole reply fail.
class Obj {
 public:
  // Does not check the type, so the caller must already know v is an object, as after opt_object.
  // Both v and reps are borrowed and must outlive the Obj.
  Obj(const Json* v, const json::RepeatedKeys& reps, std::string_view what) : v_(v), reps_(reps), what_(what) {}

  // The checked way in, for values whose type is still unknown: the reply root, a peer, a region,
  // a node. A null fails here too.
  static Result<Obj> open(const Json& v, const json::RepeatedKeys& reps, std::string_view what) {
    if (!v.is_object()) return fail(json::invalid_type(v, fmt::format("struct {}", what)));
    return Obj(&v, reps, what);
  }

  // The value of a listed key, or nullptr when absent.
  Result<const Json*> find(std::string_view key) const {
    // The repeat check runs only for a key that is asked for and present, which is why unlisted
    // keys may repeat freely.
    auto it = v_->find(key);
    if (it == v_->end()) return static_cast<const Json*>(nullptr);
    if (reps_.repeated(*v_, key)) return fail(json::duplicate_field(key));
    return &*it;
  }

  // Absent gives an empty string, but null fails because it is not a string. Use opt_text where
  // null is allowed.
  Result<std::string> text(std::string_view key) const {
    const Json* j = TRY(find(key));
    if (!j) return std::string();
    if (!j->is_string()) return fail(type_error(*j, "a string"));
    return j->get<std::string>();
  }
  Result<std::optional<std::string>> opt_text(std::string_view key) const {
    const Json* j = TRY(find(key));
    if (!j || j->is_null()) return std::optional<std::string>();
    if (!j->is_string()) return fail(type_error(*j, "a string"));
    return std::optional<std::string>(j->get<std::string>());
  }
  Result<bool> boolean(std::string_view key) const {
    const Json* j = TRY(find(key));
    if (!j) return false;
    if (!j->is_boolean()) return fail(type_error(*j, "a boolean"));
    return j->get<bool>();
  }
  // Absent and null both give an empty list. One element that is not a string, null included,
  // fails the whole list.
  Result<std::vector<std::string>> opt_texts(std::string_view key) const {
    const Json* j = TRY(find(key));
    std::vector<std::string> out;
    if (!j || j->is_null()) return out;
    if (!j->is_array()) return fail(type_error(*j, "a sequence"));
    for (const auto& e : *j) {
      if (!e.is_string()) return fail(type_error(e, "a string"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // An optional nested object or map: null and absent give nullptr.
  Result<const Json*> opt_object(std::string_view key) const {
    const Json* j = TRY(find(key));
    if (!j || j->is_null()) return static_cast<const Json*>(nullptr);
    if (!j->is_object()) return fail(type_error(*j, "a map"));
    return j;
  }

 private:
  static std::string type_error(const Json& v, std::string_view expected) { return json::invalid_type(v, expected); }
  const Json* v_;
  const json::RepeatedKeys& reps_;
  std::string_view what_;
};

// Keeps the noted repeats beside the tree they describe. It lives on the heap so that the pointer
// to reps given to the parser stays valid when the owner is returned.
struct Parsed {
  json::RepeatedKeys reps;
  Json value;
};

// Parses noting repeats instead of failing on them: a repeat inside a map keeps the later value,
// a repeat of a listed record key is refused by Obj.
Result<std::unique_ptr<Parsed>> parse_noting(std::string_view body) {
  auto p = std::make_unique<Parsed>();
  json::ParseOptions opts;
  opts.note_repeats = &p->reps;
  auto v = json::parse_within(body, {.max_tree_bytes = json::reply_tree_limit(body.size())}, opts);
  if (!v) return fail(v.error());
  p->value = std::move(*v);
  return p;
}

Result<MeshPeer> read_peer(const Json& v, const json::RepeatedKeys& reps) {
  Obj o = TRY(Obj::open(v, reps, "WirePeer"));
  MeshPeer p;
  auto ips = TRY(o.opt_texts("TailscaleIPs"));
  // Only the first address is kept; an empty list leaves tailnet_ip unset.
  if (!ips.empty()) p.tailnet_ip = ips.front();
  p.hostname = TRY(o.opt_text("HostName"));
  p.online = TRY(o.boolean("Online"));
  auto relay = TRY(o.opt_text("Relay"));
  auto cur = TRY(o.opt_text("CurAddr"));
  auto hs = TRY(o.opt_text("LastHandshake"));
  const std::string addr = cur.value_or("");
  // An empty relay counts as no relay, so a peer without an address then keeps method unset
  // instead of "derp" with an empty region.
  if (relay && relay->empty()) relay.reset();
  // A current address wins over a relay: with both present the method is "direct" and relay_region
  // stays unset.
  if (!addr.empty()) {
    p.method = "direct";
    // The family is read from the text's shape. A leading bracket means v6 and exactly one colon,
    // as in host:port, means v4. A bare v6 address has several colons and no bracket, so its
    // family stays unset.
    if (addr.starts_with('['))
      p.direct_address_family = "v6";
    else if (std::count(addr.begin(), addr.end(), ':') == 1)
      p.direct_address_family = "v4";
  } else if (relay) {
    p.method = "derp";
    p.relay_region = *relay;
  }
  if (hs)
    if (auto ms = rfc3339_millis(*hs)) p.last_handshake_ms = std::max<std::int64_t>(*ms, 0);
  return p;
}

// Reads exactly n decimal digits starting at index at, refusing signs and spaces. The bounds check
// comes first, so callers may pass positions past the end. On failure out must not be used, since
// it may be unset or half built.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. April 1 gives (153 * 1 + 2) / 5 = 31, the length of
  // March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01, so
  // that 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// The match is exact and case-sensitive. Known kinds leave text empty, so two equal kinds compare
// equal; other input is kept in text. The names here must agree with those in printed().
BackendState BackendState::from_str(std::string_view s) {
  using K = Kind;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"NoState", K::NoState},   {"NeedsLogin", K::NeedsLogin}, {"NeedsMachineAuth", K::NeedsMachineAuth},
      {"Starting", K::Starting}, {"Running", K::Running},       {"Stopped", K::Stopped}};
  for (const auto& [name, kind] : kNames)
    if (s == name) return {kind, {}};
  return {K::Other, std::string(s)};
}

std::string BackendState::printed() const {
  switch (kind) {
    case Kind::NoState: return "NoState";
    case Kind::NeedsLogin: return "NeedsLogin";
    case Kind::NeedsMachineAuth: return "NeedsMachineAuth";
    case Kind::Starting: return "Starting";
    case Kind::Running: return "Running";
    case Kind::Stopped: return "Stopped";
    case Kind::Other: break;
  }
  // dump() adds the quotes and escapes, so a"b prints as Other("a\"b").
  return "Other(" + Json(text).dump() + ")";
}

std::optional<std::int64_t> rfc3339_millis(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must come before the first direct index, because s[4] to s[16] are read
  // without further checks. The order of the || terms matters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February is allowed 29 days here and the leap-year test below narrows it. Second 60 is
  // accepted for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // Each digit is worth a tenth of the one before, and after the third the scale is 0, so
    // further digits are dropped without rounding: .5 gives 500 and .1239 gives 123.
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_s = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // Steps over the sign, two hour digits, the colon and two minute digits.
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole time unreadable.
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Second 60 counts as 59, so a leap second does not spill into the next minute. The offset is
  // subtracted to reach UTC: 02:00 at +02:00 is 7200 - 7200 = 0 seconds into the day.
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + std::min(sec, 59) - offset_s;
  return secs * 1000 + frac_ms;
}

Result<StatusSnapshot> read_status(std::string_view body) {
  // p owns the tree that every Obj and Json pointer below points into, so it must live until the
  // strings are copied into s.
  auto p = TRY(parse_noting(body));
  Obj o = TRY(Obj::open(p->value, p->reps, "WireStatus"));
  StatusSnapshot s;
  s.backend_state = BackendState::from_str(TRY(o.text("BackendState")));
  s.tailscale_ips = TRY(o.opt_texts("TailscaleIPs"));
  if (const Json* self = TRY(o.opt_object("Self"))) {
    // opt_object has already proved this an object, so the unchecked constructor is enough.
    Obj so(self, p->reps, "WireSelf");
    s.self_hostname = TRY(so.opt_text("HostName"));
    s.self_node_id = TRY(so.opt_text("ID"));
    s.self_relay = TRY(so.opt_text("Relay"));
    if (s.self_relay && s.self_relay->empty()) s.self_relay.reset();
  }
  std::optional<std::string> tailnet_url;
  bool tailnet_has = false;
  if (const Json* ct = TRY(o.opt_object("CurrentTailnet"))) {
    Obj co(ct, p->reps, "WireCurrentTailnet");
    tailnet_url = TRY(co.opt_text("ControlURL"));
    tailnet_has = tailnet_url.has_value();
  }
  auto top_url = TRY(o.opt_text("ControlURL"));
  // A CurrentTailnet URL that is present wins even when empty; only absent or null falls back to
  // the top-level one. Both are read first, so a wrong type in either fails the reply.
  s.control_url = tailnet_has ? tailnet_url : top_url;
  if (const Json* peers = TRY(o.opt_object("Peer"))) {
    // nlohmann keeps object keys sorted byte-wise, which is the order the list follows.
    for (const auto& [key, value] : peers->items()) {
      (void)key;
      s.peers.push_back(TRY(read_peer(value, p->reps)));
    }
  }
  s.health = TRY(o.opt_texts("Health"));
  return s;
}

Result<std::vector<DerpRegionInfo>> read_derp_map(std::string_view body) {
  auto p = TRY(parse_noting(body));
  Obj o = TRY(Obj::open(p->value, p->reps, "WireDerpMap"));
  std::vector<DerpRegionInfo> out;
  if (const Json* regions = TRY(o.opt_object("Regions"))) {
    for (const auto& [key, value] : regions->items()) {
      (void)key;
      Obj r = TRY(Obj::open(value, p->reps, "WireDerpRegion"));
      DerpRegionInfo info;
      // The id comes from the region's own RegionID, not from its map key. An absent one leaves 0.
      if (const Json* id = TRY(r.find("RegionID"))) {
        auto v = json::decode<std::int32_t>(*id);
        if (!v) return fail(v.error());
        info.region_id = *v;
      }
      info.region_code = TRY(r.text("RegionCode"));
      info.region_name = TRY(r.text("RegionName"));
      const Json* nodes = TRY(r.find("Nodes"));
      if (nodes && !nodes->is_null()) {
        if (!nodes->is_array()) return fail(json::invalid_type(*nodes, "a sequence"));
        // Every node is checked though only the first one's host is kept, so a malformed later
        // node still fails the reply.
        for (std::size_t i = 0; i < nodes->size(); ++i) {
          Obj n = TRY(Obj::open((*nodes)[i], p->reps, "WireDerpNode"));
          auto host = TRY(n.opt_text("HostName"));
          if (i == 0) info.host_name = std::move(host);
        }
      }
      out.push_back(std::move(info));
    }
  }
  // Map keys arrive in byte order, where "10" precedes "2", so a numeric sort is needed. Being
  // stable, it keeps key order for equal ids.
  std::stable_sort(out.begin(), out.end(),
                   [](const DerpRegionInfo& a, const DerpRegionInfo& b) { return a.region_id < b.region_id; });
  return out;
}

Result<PingOutcome> read_ping(std::string_view body) {
  auto p = TRY(parse_noting(body));
  Obj o = TRY(Obj::open(p->value, p->reps, "WirePingResult"));
  PingOutcome out;
  out.message = TRY(o.text("Err"));
  double seconds = 0.0;
  if (const Json* l = TRY(o.find("LatencySeconds"))) {
    if (!l->is_number()) return fail(json::invalid_type(*l, "f64"));
    seconds = l->get<double>();
  }
  // A non-empty Err alone decides failure. The latency's type is still checked, but its value is
  // then dropped and latency_ms stays 0.
  out.failed = !out.message.empty();
  if (!out.failed) out.latency_ms = seconds * 1000.0;
  return out;
}

// Only a body that does not parse is an error. A root that is not an object, or a missing,
// mistyped or empty AuthURL, gives none, and a repeated key is not refused.
Result<std::optional<std::string>> read_auth_url(std::string_view body) {
  static constexpr std::string_view kAuthUrl[] = {"AuthURL"};
  auto v = json::parse_within(body, {.max_tree_bytes = json::reply_tree_limit(body.size()), .top_members = kAuthUrl},
                              {.refuse_duplicates = false});
  if (!v) return fail(v.error());
  if (!v->is_object()) return std::optional<std::string>();
  auto it = v->find("AuthURL");
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

// Each preference is followed by its Set twin, which tells the daemon to apply that value. A
// preference added here needs its twin as well.
std::string start_body(std::string_view control_url, std::string_view hostname) {
  json::JsonWriter w;
  w.begin_object().member("AuthKey", "").key("UpdatePrefs").begin_object();
  w.member("ControlURL", control_url).member("ControlURLSet", true);
  w.member("Hostname", hostname).member("HostnameSet", true);
  w.member("WantRunning", true).member("WantRunningSet", true);
  w.member("ForceDaemon", true).member("ForceDaemonSet", true);
  w.end_object().end_object();
  return w.take();
}

// Port 443 with target t gives {"TCP":{"443":{"TCPForward":"t"}}}, and none gives {"TCP":{}}. The
// port becomes text because JSON keys are strings.
std::string serve_config_body(std::optional<std::pair<std::uint16_t, std::string>> forward) {
  json::JsonWriter w;
  w.begin_object().key("TCP").begin_object();
  if (forward) w.key(std::to_string(forward->first)).begin_object().member("TCPForward", forward->second).end_object();
  w.end_object().end_object();
  return w.take();
}

void write_json(json::JsonWriter& w, const DerpRegionInfo& r) {
  w.begin_object()
      .member("regionId", r.region_id)
      .member("regionCode", r.region_code)
      .member("regionName", r.region_name)
      .member("hostName", r.host_name)
      .end_object();
}

// Unset optionals are written as null, not left out, so the set of keys is the same for each peer.
void write_json(json::JsonWriter& w, const MeshPeer& p) {
  w.begin_object()
      .member("tailnetIp", p.tailnet_ip)
      .member("hostname", p.hostname)
      .member("online", p.online)
      .member("method", p.method)
      .member("directAddressFamily", p.direct_address_family)
      .member("relayRegion", p.relay_region)
      .member("lastHandshakeMs", p.last_handshake_ms)
      .end_object();
}

}  // namespace kt::mesh_localapi
