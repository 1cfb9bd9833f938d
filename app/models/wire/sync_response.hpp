// The reply of the sync endpoint: SyncResponse with one SyncActionResult per action of the
// request. A pull result carries the whole cloud state (the four registry stores, settings,
// command notes, vault metadata, retired vault ids, rotation and coverage status, store
// modification times). Only read, never written; one malformed part fails the whole reply.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/models/wire/command_note.hpp"
#include "app/models/wire/pulled_hosts.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire/vault_meta.hpp"
#include "app/models/wire/vault_status.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/models/wire/wire_records.hpp"

namespace kt::wire {

// Modification times are seconds since the Unix epoch; 0 means none.
struct StoreMtimeDetail {
  std::uint64_t mtime = 0;
  bool operator==(const StoreMtimeDetail&) const = default;
};

struct PullMtimeDetails {
  StoreMtimeDetail hosts;
  StoreMtimeDetail identities;
  StoreMtimeDetail groups;
  StoreMtimeDetail snippets;
  StoreMtimeDetail settings;
  StoreMtimeDetail command_notes;
  bool operator==(const PullMtimeDetails&) const = default;
};

struct ActionMtimeData {
  std::uint64_t mtime = 0;
  bool operator==(const ActionMtimeData&) const = default;
};

struct NoteUpdatedAtData {
  std::int64_t updated_at = 0;  // the unit of WireCommandNote::updated_at
  bool operator==(const NoteUpdatedAtData&) const = default;
};

struct SyncActionResult {
  struct Pull {
    std::optional<CoveragePolicy> vault_coverage;
    std::optional<VaultMeta> vault_meta;
    std::vector<std::string> retired_vault_ids;
    std::optional<CloudRotation> vault_rotation;
    PulledHosts hosts;
    std::vector<WireIdentity> identities;
    std::vector<WireGroup> groups;
    std::vector<WireSnippet> snippets;
    std::optional<std::string> settings;  // the cloud settings document, as JSON text
    // Present (even empty): the server keeps notes for the account; absent says nothing.
    std::optional<std::vector<WireCommandNote>> command_notes;
    std::optional<PullMtimeDetails> details;
    bool operator==(const Pull&) const = default;
  };
  struct RecordResult {
    EntityType type = EntityType::Host;
    std::string id;
    bool ok = false;
    std::optional<ActionMtimeData> data;
    bool operator==(const RecordResult&) const = default;
  };
  struct Upsert : RecordResult {};
  struct Delete : RecordResult {};
  struct SetSettings {
    bool ok = false;
    std::optional<ActionMtimeData> data;
    bool operator==(const SetSettings&) const = default;
  };
  struct NoteResult {
    std::string id;
    bool ok = false;
    std::optional<std::string> code;         // why a refused action was refused
    std::optional<WireCommandNote> current;  // the server's copy
    std::optional<std::string> message;
    bool operator==(const NoteResult&) const = default;
  };
  struct UpsertNote : NoteResult {
    std::optional<NoteUpdatedAtData> data;
    bool operator==(const UpsertNote&) const = default;
  };
  struct DeleteNote : NoteResult {};

  std::variant<Pull, Upsert, Delete, SetSettings, UpsertNote, DeleteNote> value;

  std::string_view name() const;  // the `action` value
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  bool operator==(const SyncActionResult&) const = default;
};

// Codes of refused note actions.
inline constexpr std::string_view kNoteCasConflict = "cas_conflict";
inline constexpr std::string_view kNoteGone = "gone";
inline constexpr std::string_view kNoteLimitExceeded = "limit_exceeded";
inline constexpr std::string_view kNoteIdConflict = "id_conflict";

// The text of each record of a pull result's host and snippet lists as the reply held it, in
// list order: views into the reply's text.
struct PullRecordTexts {
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> snippets;
  bool operator==(const PullRecordTexts&) const = default;
};

struct SyncResponse {
  std::uint16_t status = 0;  // 0 when the server processed the request
  std::optional<std::string> message;
  std::vector<SyncActionResult> data;
  // Not read from any key: the transport fills it with the raw `pull` elements of `data`.
  std::vector<Json> raw_pull_results;
  // Not read from any key either: the reply's text and, for each pull result in order, the
  // texts of its records (read_pull_reply).
  std::shared_ptr<const std::string> text;
  std::vector<PullRecordTexts> pull_texts;

  bool operator==(const SyncResponse&) const = default;
};

// A reply body that does not read as a SyncResponse, with where reading stopped.
struct ResponseParseError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;
  // Not read at all: its tree would take more memory than a reply of its size may.
  bool too_large = false;
};

// Parses a whole reply body. Leaves raw_pull_results empty.
std::expected<SyncResponse, ResponseParseError> parse_sync_response(std::string_view body);

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::StoreMtimeDetail> {
  static kt::Result<kt::wire::StoreMtimeDetail> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::PullMtimeDetails> {
  static kt::Result<kt::wire::PullMtimeDetails> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::ActionMtimeData> {
  static kt::Result<kt::wire::ActionMtimeData> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::NoteUpdatedAtData> {
  static kt::Result<kt::wire::NoteUpdatedAtData> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::SyncActionResult> {
  static kt::Result<kt::wire::SyncActionResult> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::SyncResponse> {
  static kt::Result<kt::wire::SyncResponse> decode(const Json& v);
};

namespace kt::wire {

// The result a reply holds for each action sent with it, in the order sent: the first result not
// yet claimed of the same action, record type and id (a settings write: the first settings
// result). None when the reply names none: a write no result acknowledges was not taken, even
// when the reply's list is empty or names another record. Pull actions get none.
std::vector<const SyncActionResult*> results_of_writes(const std::vector<SyncAction>& sent, const SyncResponse& reply);
// The record a write names, as "host h1", "snippet s1", "note n1" or "settings".
std::string write_subject(const SyncAction& action);

}  // namespace kt::wire
