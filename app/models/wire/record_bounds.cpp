/*
 * Decides whether a record is small enough to store and words the first reason why it is not. Each
 * out_of_bounds overload passes its fields through one Check, which keeps the first fault and
 * ignores what follows, so the order of the calls decides which fault is reported. `extra` and
 * then the whole record come last because they may have to be serialised to be measured, and that
 * must not happen before the nesting depth has been checked.
 */
#include "app/models/wire/record_bounds.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kt/debug_text.hpp"
#include "kt/utf8.hpp"

namespace kt::wire {
namespace {

using B = RecordBounds;

// Collects the first bound a record is past.
class Check {
 public:
  // Sizes are bytes, not characters, and the bound itself is allowed: a label of 1024 bytes
  // passes, one of 1025 does not.
  Check& text(std::string_view name, const std::string& v, std::size_t max) {
    if (!fault_ && v.size() > max) fault_ = fmt::format("{} is {} bytes, at most {}", name, v.size(), max);
    return *this;
  }
  // An absent value is within any bound.
  Check& text(std::string_view name, const std::optional<std::string>& v, std::size_t max) {
    return v ? text(name, *v, max) : *this;
  }
  Check& texts(std::string_view name, const std::vector<std::string>& v, std::size_t count, std::size_t each) {
    if (!fault_ && v.size() > count) fault_ = fmt::format("{} has {} entries, at most {}", name, v.size(), count);
    for (const auto& t : v)
      if (!fault_ && t.size() > each)
        fault_ = fmt::format("an entry of {} is {} bytes, at most {}", name, t.size(), each);
    return *this;
  }
  // Both ends are allowed, so by default 1 and 65535 pass while 0, -1 and 65536 are refused.
  Check& port(std::string_view name, std::int64_t v, std::int64_t lowest = 1) {
    if (!fault_ && (v < lowest || v > 65535)) fault_ = fmt::format("{} {} is not a port ({}-65535)", name, v, lowest);
    return *this;
  }
  Check& extra(const ExtraMap& m) {
    if (fault_ || m.empty()) return *this;
    // Depth first: what is measured below is written out whole.
    for (const auto& [key, v] : m)
      if (nested_deeper_than(v, B::kExtraDepth - 1)) {
        // The object of `extra` is itself the first of the 64 levels, so a value inside it may use
        // 63: 63 nested arrays pass, 64 do not.
        fault_ = fmt::format("extra is nested deeper than {} levels", B::kExtraDepth);
        return *this;
      }
    return text("extra", dump(to_ordered(m)), B::kExtra);
  }
  template <typename R>
  Check& record(const R& r, std::optional<std::size_t> bytes) {
    // Also keeps a record refused for its depth from being written out whole below.
    if (fault_) return *this;
    // A size given by the caller is used as it is, even 0, and spares the serialisation.
    const std::size_t n = bytes ? *bytes : dump(to_ordered_json(r)).size();
    if (n > B::kRecord) fault_ = fmt::format("the record is {} bytes, at most {}", n, B::kRecord);
    return *this;
  }
  // Moves the fault out, so it is callable only on an expiring Check; hence the std::move around
  // each chain that ends in it.
  std::optional<std::string> fault() && { return std::move(fault_); }

 private:
  std::optional<std::string> fault_;
};

}  // namespace

std::optional<std::string> out_of_bounds(const WireHost& h, std::optional<std::size_t> record_bytes) {
  Check c;
  c.text("id", h.id, B::kId).text("label", h.label, B::kLabel).text("address", h.address, B::kAddress);
  // The configuration's own port is stored nowhere; 0 there reads as "the host's port".
  c.port("port", h.port).port("ssh_config.port", h.ssh_config.port, 0);
  c.text("group_id", h.group_id, B::kId).text("identity_id", h.identity_id, B::kId);
  c.texts("tags", h.tags, B::kTags, B::kShortText).text("notes", h.notes, B::kNotes).text("os", h.os, B::kShortText);
  c.text("startup_snippet_id", h.startup_snippet_id, B::kId);
  c.text("startup_command", h.startup_command, B::kStartupCommand);
  c.text("ssh_config.username", h.ssh_config.username, B::kUsername);
  c.text("ssh_config.password", h.ssh_config.password, B::kPassword);
  c.text("ssh_config.private_key", h.ssh_config.private_key, B::kPrivateKey);
  c.text("ssh_config.passphrase", h.ssh_config.passphrase, B::kPassword);
  // `extra` has to precede `record` in this chain, as its depth check guards the serialisation.
  return std::move(c.extra(h.extra).record(h, record_bytes)).fault();
}

std::optional<std::string> out_of_bounds(const WireIdentity& i, std::optional<std::size_t> record_bytes) {
  Check c;
  c.text("id", i.id, B::kId).text("label", i.label, B::kLabel).text("username", i.username, B::kUsername);
  c.text("password", i.password, B::kPassword).text("private_key", i.private_key, B::kPrivateKey);
  c.text("passphrase", i.passphrase, B::kPassword);
  return std::move(c.extra(i.extra).record(i, record_bytes)).fault();
}

std::optional<std::string> out_of_bounds(const WireGroup& g, std::optional<std::size_t> record_bytes) {
  Check c;
  c.text("id", g.id, B::kId).text("label", g.label, B::kLabel).text("parent_id", g.parent_id, B::kId);
  c.text("color", g.color, B::kShortText).text("icon", g.icon, B::kShortText);
  return std::move(c.extra(g.extra).record(g, record_bytes)).fault();
}

// Fields that each pass can still add up to too much, because escapes count in the record's text.
// A command of 262144 bytes of U+0001 is written as six bytes each, 1572864 in all, which leaves
// little of the 1800000 for a long host list.
std::optional<std::string> out_of_bounds(const WireSnippet& s, std::optional<std::size_t> record_bytes) {
  Check c;
  c.text("id", s.id, B::kId).text("label", s.label, B::kLabel).text("command", s.command, B::kSnippetCommand);
  c.text("description", s.description, B::kNotes).text("group_id", s.group_id, B::kId);
  c.text("package_id", s.package_id, B::kId).texts("target_host_ids", s.target_host_ids, B::kTargetHosts, B::kId);
  return std::move(c.extra(s.extra).record(s, record_bytes)).fault();
}

// Each entry pairs a value with the number of containers around it. For [[1]] and one level, the
// outer array gives 0 + 1, which is allowed, and the inner one 1 + 1, which returns true.
bool nested_deeper_than(const Json& v, std::size_t levels) {
  // Walked with a list of its own, never by recursion: the value may be as deep as its sender
  // made it.
  std::vector<std::pair<const Json*, std::size_t>> open{{&v, 0}};
  while (!open.empty()) {
    // Copies the entry, since pop_back destroys the original.
    auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    if (depth + 1 > levels) return true;
    for (const auto& child : *at) open.emplace_back(&child, depth + 1);
  }
  return false;
}

// An id of up to 128 bytes is shown whole. A longer one keeps at most its first 32 bytes and
// states its full size. The cut comes before the quoting, so it cannot split an escape sequence.
std::string shown_id(std::string_view id) {
  if (id.size() <= B::kId) return debug_quoted(id);
  return fmt::format("{}… ({} bytes)", debug_quoted(utf8::cut_at_boundary(id, 32)), id.size());
}

}  // namespace kt::wire
