#include "app/models/wire/sync_pull_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/models/wire/reply_budget.hpp"
#include "app/models/wire/wire_json.hpp"
#include "kt/json_build.hpp"
#include "kt/json_events.hpp"
#include "kt/json_lex.hpp"

namespace kt::wire {
namespace {

// The host fields in declaration order, as the host's decoder reads them.
enum Field : std::uint8_t {
  kId,
  kLabel,
  kAddress,
  kPort,
  kGroupId,
  kIdentityId,
  kTags,
  kNotes,
  kOs,
  kStartupSnippetId,
  kStartupCommand,
  kSshConfig,
  kExtra,
  kUpdatedAt,
  kFields,
  kUnknown = kFields,
};
static_assert(std::size(kWireHostFields) == kFields);
constexpr std::uint32_t kRequired = 1u << kId | 1u << kLabel | 1u << kAddress | 1u << kPort | 1u << kUpdatedAt;

enum SshField : std::uint8_t {
  kSshPort,
  kSshUsername,
  kSshPassword,
  kSshPrivateKey,
  kSshPassphrase,
  kSshKeepalive,
  kSshUnknown
};
static_assert(std::size(kWireSshConfigFields) == kSshUnknown);

template <std::size_t N>
std::uint8_t field_of(const std::string& k, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == k) return static_cast<std::uint8_t>(i);
  return static_cast<std::uint8_t>(N);
}

bool fits_i32(std::uint64_t u) { return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()); }
bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// One host record from its events, from just inside its opening brace to its closing one.
// Every method answers false when the record is not sure to read as its decoder reads it.
class HostBuilder {
 public:
  // The record is built in place in `into`, a fresh host at the end of its list.
  void begin(WireHost& into) {
    h_ = &into;
    seen_ = 0;
    state_ = Top;
    pending_ = kUnknown;
    skip_ = 0;
    extra_stack_.clear();
    done_ = false;
  }
  bool done() const { return done_; }

  bool key(std::string& k) {
    switch (state_) {
      case Top: {
        pending_ = field_of(k, kWireHostFields);
        if (pending_ == kUnknown) return true;
        const std::uint32_t bit = 1u << pending_;
        if (seen_ & bit) return false;  // the decoder refuses a repeated field
        seen_ |= bit;
        return true;
      }
      case Ssh: ssh_pending_ = field_of(k, kWireSshConfigFields); return true;  // the last of a repeat counts
      case Extra: extra_stack_.back().pending_key = std::move(k); return true;
      case Skip: return true;
      case Tags: return false;
    }
    return false;
  }

  bool string(std::string& v) {
    switch (state_) {
      case Top:
        switch (pending_) {
          case kId: h_->id = std::move(v); return true;
          case kLabel: h_->label = std::move(v); return true;
          case kAddress: h_->address = std::move(v); return true;
          case kGroupId: h_->group_id = std::move(v); return true;
          case kIdentityId: h_->identity_id = std::move(v); return true;
          case kNotes: h_->notes = std::move(v); return true;
          case kOs: h_->os = std::move(v); return true;
          case kStartupSnippetId: h_->startup_snippet_id = std::move(v); return true;
          case kStartupCommand: h_->startup_command = std::move(v); return true;
          case kExtra: h_->extra.clear(); return true;  // not an object: an empty map
          case kUnknown: return true;
          default: return false;
        }
      case Ssh:
        switch (ssh_pending_) {
          case kSshUsername: h_->ssh_config.username = std::move(v); return true;
          case kSshPassword: h_->ssh_config.password = std::move(v); return true;
          case kSshPrivateKey: h_->ssh_config.private_key = std::move(v); return true;
          case kSshPassphrase: h_->ssh_config.passphrase = std::move(v); return true;
          case kSshUnknown: return true;
          default: return false;
        }
      case Tags: h_->tags.push_back(std::move(v)); return true;
      case Extra: return put(Json(std::move(v)));
      case Skip: return true;
    }
    return false;
  }

  bool null() {
    switch (state_) {
      case Top:
        switch (pending_) {
          case kGroupId: h_->group_id.reset(); return true;
          case kIdentityId: h_->identity_id.reset(); return true;
          case kStartupSnippetId: h_->startup_snippet_id.reset(); return true;
          case kStartupCommand: h_->startup_command.reset(); return true;
          case kSshConfig: h_->ssh_config = WireSshConfig{}; return true;
          case kExtra: h_->extra.clear(); return true;
          case kUnknown: return true;
          default: return false;
        }
      case Ssh:
        switch (ssh_pending_) {
          case kSshPassword: h_->ssh_config.password.reset(); return true;
          case kSshPrivateKey: h_->ssh_config.private_key.reset(); return true;
          case kSshPassphrase: h_->ssh_config.passphrase.reset(); return true;
          case kSshKeepalive: h_->ssh_config.keepalive_interval.reset(); return true;
          case kSshUnknown: return true;
          default: return false;
        }
      case Extra: return put(Json(nullptr));
      case Skip: return true;
      case Tags: return false;
    }
    return false;
  }

  // A boolean or a float: a value no typed field takes.
  bool other(Json v) {
    switch (state_) {
      case Top:
        if (pending_ == kExtra) h_->extra.clear();
        return pending_ == kUnknown || pending_ == kExtra;
      case Ssh: return ssh_pending_ == kSshUnknown;
      case Extra: return put(std::move(v));
      case Skip: return true;
      case Tags: return false;
    }
    return false;
  }

  // An integer: non-negative ones arrive unsigned, negative ones signed.
  template <typename N>
  bool integer(N v) {
    constexpr bool is_unsigned = std::is_unsigned_v<N>;
    auto i32 = [&](std::int32_t& field) {
      if (!fits_i32(v)) return false;
      field = static_cast<std::int32_t>(v);
      return true;
    };
    auto opt_i32 = [&](std::optional<std::int32_t>& field) {
      std::int32_t x = 0;
      if (!i32(x)) return false;
      field = x;
      return true;
    };
    switch (state_) {
      case Top:
        switch (pending_) {
          case kPort: return i32(h_->port);
          case kUpdatedAt:
            if constexpr (is_unsigned) {
              h_->updated_at = v;
              return true;
            } else {
              return false;
            }
          case kExtra: h_->extra.clear(); return true;
          case kUnknown: return true;
          default: return false;
        }
      case Ssh:
        switch (ssh_pending_) {
          case kSshPort: return i32(h_->ssh_config.port);
          case kSshKeepalive: return opt_i32(h_->ssh_config.keepalive_interval);
          case kSshUnknown: return true;
          default: return false;
        }
      case Extra: return put(Json(v));
      case Skip: return true;
      case Tags: return false;
    }
    return false;
  }

  bool start_object() {
    switch (state_) {
      case Top:
        switch (pending_) {
          case kSshConfig:
            h_->ssh_config = WireSshConfig{};
            state_ = Ssh;
            return true;
          case kExtra:
            h_->extra.clear();
            extra_root_ = Json::object();
            extra_stack_.push_back({&extra_root_, {}});
            state_ = Extra;
            return true;
          case kUnknown: return skip(Top);
          default: return false;
        }
      case Ssh: return ssh_pending_ == kSshUnknown && skip(Ssh);
      case Extra: {
        Json* o = place(Json::object());
        extra_stack_.push_back({o, {}});
        return true;
      }
      case Skip: ++skip_; return true;
      case Tags: return false;
    }
    return false;
  }

  bool start_array() {
    switch (state_) {
      case Top:
        switch (pending_) {
          case kTags: state_ = Tags; return true;
          case kExtra: h_->extra.clear(); return skip(Top);  // not an object: an empty map
          case kUnknown: return skip(Top);
          default: return false;  // a positional configuration is left to the full reader
        }
      case Ssh: return ssh_pending_ == kSshUnknown && skip(Ssh);
      case Extra: {
        Json* a = place(Json::array());
        extra_stack_.push_back({a, {}});
        return true;
      }
      case Skip: ++skip_; return true;
      case Tags: return false;
    }
    return false;
  }

  bool end_object() {
    switch (state_) {
      case Top:
        if ((seen_ & kRequired) != kRequired) return false;
        done_ = true;
        return true;
      case Ssh: state_ = Top; return true;
      case Extra:
        extra_stack_.pop_back();
        if (extra_stack_.empty()) {
          for (auto it = extra_root_.begin(); it != extra_root_.end(); ++it)
            h_->extra.emplace(it.key(), std::move(it.value()));
          state_ = Top;
        }
        return true;
      case Skip: return close_skip();
      case Tags: return false;
    }
    return false;
  }

  bool end_array() {
    switch (state_) {
      case Tags: state_ = Top; return true;
      case Extra: extra_stack_.pop_back(); return true;
      case Skip: return close_skip();
      default: return false;
    }
  }

 private:
  enum State : std::uint8_t { Top, Ssh, Tags, Extra, Skip };

  bool skip(State back) {
    skip_back_ = back;
    skip_ = 1;
    state_ = Skip;
    return true;
  }
  bool close_skip() {
    if (--skip_ == 0) state_ = skip_back_;
    return true;
  }
  // Into the open container of `extra`; a repeated key keeps its last value, as the tree does.
  Json* place(Json v) {
    return kt::json::put_value(extra_root_, extra_stack_, std::move(v), [](Json&) {});
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  WireHost* h_ = nullptr;
  std::uint32_t seen_ = 0;
  State state_ = Top;
  State skip_back_ = Top;
  std::uint8_t pending_ = kUnknown;
  std::uint8_t ssh_pending_ = kSshUnknown;
  int skip_ = 0;
  Json extra_root_;
  std::vector<kt::json::BuildFrame<Json>> extra_stack_;
  bool done_ = false;
};

// The fewest bytes a host record's text can take: its braces and the required members, each
// with the shortest value of its type, apart by commas.
constexpr std::size_t shortest_host_text() {
  std::size_t bytes = 2, members = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (!(kRequired & (1u << i))) continue;
    const bool text = i == kId || i == kLabel || i == kAddress;
    bytes += kWireHostFields[i].size() + 3 + (text ? 2 : 1);  // "key":"" or "key":0
    ++members;
  }
  return bytes + members - 1;
}

// How many records the list whose bracket opens just before `from` holds, counted without
// reading them, so the list is made once at its size instead of doubling toward it: a doubling
// holds the old block and the new one together, and the allocator keeps the blocks it outgrew.
// Counting stops at the first element too short to be a record, which the reading refuses.
std::size_t records_ahead(std::string_view t, std::size_t from, std::size_t shortest) {
  std::size_t count = 0, depth = 0, start = 0;
  for (std::size_t i = from; i < t.size(); ++i) {
    switch (t[i]) {
      case '"': {
        const std::size_t end = kt::json::lex::string_end(t, i);
        if (end == kt::json::lex::kBad) return count;  // the reading refuses it
        i = end - 1;                                   // the loop steps past the closing quote
        break;
      }
      case '{':
      case '[':
        if (depth++ == 0) start = i;
        break;
      case '}':
      case ']':
        if (depth == 0) return count;  // the list's own bracket
        if (--depth == 0) {
          if (i + 1 - start < shortest) return count;
          ++count;
        }
        break;
      default: break;
    }
  }
  return count;
}

// The lists of one element of `data` that the reader keeps apart from the tree.
struct ElementLists {
  bool hosts_seen = false, identities_seen = false, groups_seen = false, snippets_seen = false, notes_seen = false;
  std::vector<std::string> host_ids;  // each host is kept as its text, read again when asked
  std::vector<WireIdentity> identities;
  std::vector<WireGroup> groups;
  std::vector<WireSnippet> snippets;
  std::vector<WireCommandNote> notes;
  PullRecordTexts texts;
};

// The record lists that are built one record at a time: each record's tree is decoded as soon
// as it closes and goes, so the tree never holds more than one of them.
enum class List : std::uint8_t { None, Identities, Groups, Snippets, Notes };

List list_named(const std::string& name) {
  if (name == "identities") return List::Identities;
  if (name == "groups") return List::Groups;
  if (name == "snippets") return List::Snippets;
  if (name == "command_notes") return List::Notes;
  return List::None;
}

// Builds the reply's tree, with each record list of an element of `data` left empty in it:
// hosts are read by a HostBuilder, the other records built and decoded one by one, and the
// text of every host and snippet record noted. Members nothing reads (beside the reply's own
// and each result's) are passed over unbuilt, and the tree is held to its budget. Stops at any
// repeated key of the tree and at any form it leaves to the full reader.
class Reader : public kt::json::EventTypes<Json> {
 public:
  Reader(const char* begin, const char* const* at, std::size_t body_bytes)
      : begin_(begin),
        end_(begin + body_bytes),
        at_(at),
        cost_(reply_budget::quick_limit(body_bytes)),
        records_(reply_budget::records_limit(body_bytes)) {}

  Json& root() { return root_; }
  std::map<std::size_t, ElementLists>& lists() { return lists_; }

  bool null() {
    return scalar([&] { return host_.null(); }, [] { return Json(nullptr); });
  }
  bool boolean(bool v) {
    return scalar([&] { return host_.other(Json(v)); }, [&] { return Json(v); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([&] { return host_.integer(v); }, [&] { return Json(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([&] { return host_.integer(v); }, [&] { return Json(v); });
  }
  bool number_float(number_float_t v, const string_t&) {
    return scalar([&] { return host_.other(Json(v)); }, [&] { return Json(v); });
  }
  bool string(string_t& v) {
    const bool built = !passover_.pending() && !in_host_ && !in_hosts_ && !at_list_level();
    if (built && !cost_.string(v.size())) return false;
    return scalar([&] { return host_.string(v); }, [&] { return Json(std::move(v)); });
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (!descend()) return false;
    if (passover_.open()) return true;
    if (in_host_) return host_.start_object();
    if (in_hosts_) {
      host_record_ = WireHost{};
      host_.begin(host_record_);
      in_host_ = true;
      record_start_ = offset() - 1;
      return true;
    }
    if (at_list_level()) {
      // A record of a list built one at a time: its own tree, beside the reply's.
      record_start_ = offset() - 1;
      record_cost_ = cost_.used();
      record_root_ = Json::object();
      stack_.push_back({&record_root_, {}});
      record_level_ = stack_.size();
      return cost_.object();
    }
    if (!cost_.slot(stack_) || !cost_.object()) return false;
    stack_.push_back({put_container(Json::object()), {}});
    return true;
  }
  bool key(string_t& k) {
    if (passover_.inside()) return true;
    if (in_host_) return host_.key(k);
    auto& top = stack_.back();
    // Members no reading uses are passed over unbuilt, however large.
    if (reply_budget::unread_member(stack_.size(), reply_budget::in_result(stack_), k)) {
      passover_.arm();
      return true;
    }
    if (top.container->contains(k)) return false;
    top.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    --depth_;
    if (passover_.close()) return true;
    if (in_host_) {
      if (!host_.end_object()) return false;
      if (host_.done()) {
        in_host_ = false;
        auto& lists = lists_[element_];
        lists.texts.hosts.push_back(text_from(record_start_));
        lists.host_ids.push_back(std::move(host_record_.id));
      }
      return true;
    }
    const bool record_closes = list_ != List::None && stack_.size() == record_level_;
    stack_.pop_back();
    return record_closes ? finish_record() : true;
  }
  bool start_array(std::size_t) {
    if (!descend()) return false;
    if (passover_.open()) return true;
    if (in_host_) return host_.start_array();
    if (in_hosts_) return false;                        // a host in positional form
    if (stack_.size() == 2 && is_data()) return false;  // a result in positional form
    if (at_list_level()) return false;                  // a record in positional form
    if (reply_budget::in_result(stack_)) {
      const auto& name = stack_[2].pending_key;
      if (name == "hosts") {
        put_container(Json::array());
        element_ = stack_[1].container->size() - 1;
        auto& lists = lists_[element_];
        lists.hosts_seen = true;
        const std::size_t ahead = records_ahead(std::string_view(begin_, end_), offset(), kShortestHost);
        lists.host_ids.reserve(lists.host_ids.size() + ahead);
        lists.texts.hosts.reserve(lists.texts.hosts.size() + ahead);
        in_hosts_ = true;
        return true;
      }
      if (const List l = list_named(name); l != List::None) {
        put_container(Json::array());
        element_ = stack_[1].container->size() - 1;
        auto& lists = lists_[element_];
        (l == List::Identities ? lists.identities_seen
         : l == List::Groups   ? lists.groups_seen
         : l == List::Snippets ? lists.snippets_seen
                               : lists.notes_seen) = true;
        switch (l) {
          case List::Identities: reserve_ahead(lists.identities); break;
          case List::Groups: reserve_ahead(lists.groups); break;
          case List::Snippets: lists.texts.snippets.reserve(reserve_ahead(lists.snippets)); break;
          case List::Notes: reserve_ahead(lists.notes); break;
          case List::None: break;
        }
        list_ = l;
        return true;
      }
    }
    if (!cost_.slot(stack_) || !cost_.array()) return false;
    stack_.push_back({put_container(Json::array()), {}});
    return true;
  }
  bool end_array() {
    --depth_;
    if (passover_.close()) return true;
    if (in_host_) return host_.end_array();
    if (in_hosts_) {
      in_hosts_ = false;
      return true;
    }
    if (at_list_level()) {
      list_ = List::None;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

 private:
  bool descend() { return depth_++ < kMaxDepth; }
  std::size_t offset() const { return static_cast<std::size_t>(*at_ - begin_); }
  std::string_view text_from(std::size_t start) const { return std::string_view(begin_ + start, offset() - start); }
  bool is_data() const {
    return stack_[0].container->is_object() && stack_[0].pending_key == "data" && stack_[1].container->is_array();
  }
  // Just inside a list built one record at a time, between its records.
  bool at_list_level() const { return list_ != List::None && stack_.size() == 3; }

  // A scalar: for the host being read, for a member passed over, or for the tree.
  template <typename ForHost, typename Value>
  bool scalar(ForHost&& for_host, Value&& value) {
    if (passover_.scalar()) return true;
    if (in_host_) return for_host();
    if (in_hosts_ || at_list_level()) return false;  // a record is an object
    if (!cost_.slot(stack_)) return false;
    put_container(value());
    return true;
  }
  template <typename T>
  bool decode_into(std::vector<T>& out, const Json& record) {
    auto r = kt::json::Decoder<T>::decode(record);
    // Past its budget the reply is left to the full reading, which refuses it in words; the
    // record is not kept first, so the list never grows past the room it was made with.
    if (!r || !records_.block(sizeof(T))) return false;
    out.push_back(std::move(*r));
    return true;
  }
  // Makes a list once at the size of the records ahead in it, as far as the records' budget
  // goes: a doubling holds the old block and the new one together. Answers the new capacity.
  template <typename T>
  std::size_t reserve_ahead(std::vector<T>& list) {
    const std::size_t room = records_.over() ? 0 : (records_.limit() - records_.used()) / sizeof(T);
    list.reserve(list.size() + std::min(records_ahead(std::string_view(begin_, end_), offset(), 2), room));
    return list.capacity();
  }
  // The record's tree goes once its record is made; the text of a snippet is noted.
  bool finish_record() {
    auto& lists = lists_[element_];
    bool ok = false;
    switch (list_) {
      case List::Identities: ok = decode_into(lists.identities, record_root_); break;
      case List::Groups: ok = decode_into(lists.groups, record_root_); break;
      case List::Snippets:
        ok = decode_into(lists.snippets, record_root_);
        if (ok) lists.texts.snippets.push_back(text_from(record_start_));
        break;
      case List::Notes: ok = decode_into(lists.notes, record_root_); break;
      case List::None: break;
    }
    record_root_ = Json();
    cost_.rewind(record_cost_);
    return ok;
  }
  Json* put_container(Json v) {
    return kt::json::put_value(root_, stack_, std::move(v), [](Json&) {});
  }

  static constexpr std::size_t kShortestHost = shortest_host_text();

  const char* begin_;
  const char* end_;
  const char* const* at_;
  Json root_;
  std::vector<kt::json::BuildFrame<Json>> stack_;
  std::size_t depth_ = 0;
  std::map<std::size_t, ElementLists> lists_;
  std::size_t element_ = 0;
  bool in_hosts_ = false;
  bool in_host_ = false;
  List list_ = List::None;
  Json record_root_;
  std::size_t record_level_ = 0;
  std::size_t record_cost_ = 0;
  std::size_t record_start_ = 0;
  reply_budget::Passover passover_;
  reply_budget::TreeCost cost_;
  reply_budget::TreeCost records_;
  HostBuilder host_;
  WireHost host_record_;  // the host being read, to check that it reads
};

// One host record's events, from its own text, into a HostBuilder: what the Reader does for
// each host of a list, so that a record kept as its text reads again as it read there.
class HostText : public kt::json::EventTypes<Json> {
 public:
  explicit HostText(WireHost& into) { host_.begin(into); }
  bool done() const { return host_.done() && depth_ == 0; }

  bool null() { return inside() && host_.null(); }
  bool boolean(bool v) { return inside() && host_.other(Json(v)); }
  bool number_integer(number_integer_t v) { return inside() && host_.integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inside() && host_.integer(v); }
  bool number_float(number_float_t v, const string_t&) { return inside() && host_.other(Json(v)); }
  bool string(string_t& v) { return inside() && host_.string(v); }
  bool binary(binary_t&) { return false; }
  bool key(string_t& k) { return inside() && host_.key(k); }
  bool start_object(std::size_t) {
    if (host_.done() || depth_ >= kMaxDepth) return false;
    return depth_++ == 0 || host_.start_object();
  }
  bool end_object() { return inside() && (--depth_, host_.end_object()); }
  bool start_array(std::size_t) {
    if (!inside() || depth_ >= kMaxDepth) return false;
    ++depth_;
    return host_.start_array();
  }
  bool end_array() { return inside() && (--depth_, host_.end_array()); }
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

 private:
  bool inside() const { return depth_ > 0 && !host_.done(); }

  HostBuilder host_;
  std::size_t depth_ = 0;
};

}  // namespace

bool read_host_text(std::string_view text, WireHost& into) {
  into = WireHost{};
  HostText h(into);
  return kt::json::read_events(text, h) && h.done();
}

std::optional<SyncResponse> read_pull_reply(std::shared_ptr<const std::string> text) {
  // What the full reader treats specially (a NUL ends nlohmann's input, a byte-order mark is
  // refused with a position of its own) the event reader refuses, which leaves it to the full one.
  if (!text) return std::nullopt;
  const char* begin = text->data();
  const char* at = begin;
  Reader r(begin, &at, text->size());
  if (!kt::json::read_events(*text, r, &at)) return std::nullopt;
  auto reply = kt::json::decode<SyncResponse>(r.root());
  if (!reply) return std::nullopt;
  for (auto& [index, lists] : r.lists()) {
    if (index >= reply->data.size()) return std::nullopt;
    auto* p = std::get_if<SyncActionResult::Pull>(&reply->data[index].value);
    if (!p) continue;
    if (lists.hosts_seen) p->hosts = PulledHosts::of_texts(text, lists.texts.hosts, std::move(lists.host_ids));
    if (lists.identities_seen) p->identities = std::move(lists.identities);
    if (lists.groups_seen) p->groups = std::move(lists.groups);
    if (lists.snippets_seen) p->snippets = std::move(lists.snippets);
    if (lists.notes_seen && p->command_notes) *p->command_notes = std::move(lists.notes);
  }
  for (std::size_t i = 0; i < reply->data.size(); ++i) {
    const auto* p = reply->data[i].as<SyncActionResult::Pull>();
    if (!p) continue;
    auto it = r.lists().find(i);
    PullRecordTexts texts = it == r.lists().end() ? PullRecordTexts{} : std::move(it->second.texts);
    if (texts.hosts.size() != p->hosts.size() || texts.snippets.size() != p->snippets.size()) return std::nullopt;
    reply->pull_texts.push_back(std::move(texts));
  }
  reply->text = std::move(text);
  return std::move(*reply);
}

}  // namespace kt::wire
