// The bounds of a registry record (host, identity, group, snippet) that this device stores,
// wherever it comes from: a pull, the page, an agent's tool call. Each text field has a size
// in bytes, lists a length, the host's port lies in 1-65535, `extra` has a depth, and the record's
// whole text has a size. A record past any of them is refused whole. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/wire/wire_host.hpp"
#include "app/models/wire/wire_records.hpp"

namespace kt::wire {

struct RecordBounds {
  static constexpr std::size_t kId = 128;  // the rotation protocol's bound of an entity id
  static constexpr std::size_t kLabel = 1024;
  static constexpr std::size_t kAddress = 1024;
  static constexpr std::size_t kUsername = 1024;
  static constexpr std::size_t kPassword = 16 * 1024;  // also a passphrase
  static constexpr std::size_t kPrivateKey = 64 * 1024;
  static constexpr std::size_t kNotes = 64 * 1024;  // also a snippet's description
  static constexpr std::size_t kShortText = 256;    // os, colour, icon, a tag
  static constexpr std::size_t kTags = 256;
  static constexpr std::size_t kStartupCommand = 64 * 1024;
  static constexpr std::size_t kSnippetCommand = 256 * 1024;
  static constexpr std::size_t kTargetHosts = 10000;
  // As the coverage holds a sealed document: its `extra` and its whole compact text.
  static constexpr std::size_t kExtra = 65536;
  // Levels of nesting in `extra`, its own object the first: what a device stores there is a
  // few flat attributes, and every reader and writer of the record can follow this far.
  static constexpr std::size_t kExtraDepth = 64;
  static constexpr std::size_t kRecord = 1800000;
};

// What keeps the record out, in words ("label is 2000 bytes, at most 1024"), or nothing when
// it is within every bound. `record_bytes` is the size of the record's text as it came; without
// it the record's own compact text is measured.
std::optional<std::string> out_of_bounds(const WireHost& h, std::optional<std::size_t> record_bytes = {});
std::optional<std::string> out_of_bounds(const WireIdentity& i, std::optional<std::size_t> record_bytes = {});
std::optional<std::string> out_of_bounds(const WireGroup& g, std::optional<std::size_t> record_bytes = {});
std::optional<std::string> out_of_bounds(const WireSnippet& s, std::optional<std::size_t> record_bytes = {});

// Whether a value holds containers nested more than `levels` deep (a scalar is 0 deep, [] is 1).
bool nested_deeper_than(const Json& v, std::size_t levels);

// An id as it may appear in a message or a log line: cut to the id bound, control characters
// escaped.
std::string shown_id(std::string_view id);

}  // namespace kt::wire
