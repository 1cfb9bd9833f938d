// The request of the sync endpoint: SyncRequest with its list of SyncAction (pull the cloud
// state, upsert or delete one registry record, store the settings document, upsert or delete
// one command note), the record-kind EntityType, the untyped record union WireEntity, and the
// splitting of long action lists into batches. Plain values; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/models/wire/command_note.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/models/wire/wire_json.hpp"
#include "app/models/wire/wire_records.hpp"

namespace kt::wire {

enum class EntityType { Host, Identity, Group, Snippet };

std::string_view to_string(EntityType t);

// One of the four registry records, travelling without a marker of its kind (the action's
// `type` names it). Read by trying host, identity, group, snippet in this order.
using WireEntity = std::variant<WireHost, WireIdentity, WireGroup, WireSnippet>;

// The kind that pairs with a record.
EntityType entity_type_of(const WireEntity& e);
Json to_json(const WireEntity& e);
OrderedJson to_ordered_json(const WireEntity& e);

struct SyncAction {
  struct Pull {
    bool operator==(const Pull&) const = default;
  };
  struct Upsert {
    EntityType type;
    WireEntity data;
    bool operator==(const Upsert&) const = default;
  };
  struct Delete {
    EntityType type;
    std::string id;
    bool operator==(const Delete&) const = default;
  };
  struct SetSettings {
    std::string data;  // the whole settings document as JSON text
    bool operator==(const SetSettings&) const = default;
  };
  struct UpsertNote {
    WireCommandNoteUpsert data;
    bool operator==(const UpsertNote&) const = default;
  };
  struct DeleteNote {
    WireCommandNoteDelete data;
    bool operator==(const DeleteNote&) const = default;
  };

  std::variant<Pull, Upsert, Delete, SetSettings, UpsertNote, DeleteNote> value;

  static SyncAction pull() { return {Pull{}}; }
  // Pairs the record with its own kind.
  static SyncAction upsert(WireEntity record) {
    EntityType t = entity_type_of(record);
    return {Upsert{t, std::move(record)}};
  }
  static SyncAction remove(EntityType type, std::string id) { return {Delete{type, std::move(id)}}; }
  static SyncAction set_settings(std::string document) { return {SetSettings{std::move(document)}}; }
  static SyncAction upsert_note(WireCommandNoteUpsert u) { return {UpsertNote{std::move(u)}}; }
  static SyncAction delete_note(WireCommandNoteDelete d) { return {DeleteNote{std::move(d)}}; }

  // The `action` value: "pull", "upsert", "delete", "set_settings", "upsert_note", "delete_note".
  std::string_view name() const;
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  template <typename V>
  V* as() {
    return std::get_if<V>(&value);
  }

  bool operator==(const SyncAction&) const = default;
};

// The value-tree form (objects print with keys in byte order): what request bodies are built from.
Json to_json(const SyncAction& a);
// The direct-text form: `action` first, then the variant's fields in declaration order, a
// record inside in its own declaration order. Equal actions give byte-identical text (the
// coverage queue stores and matches on it).
std::string to_text(const SyncAction& a);

// Reads an action from its JSON text (a queued entry).
Result<SyncAction> parse_sync_action(std::string_view text);

struct SyncRequest {
  std::vector<SyncAction> actions;
  std::optional<std::string> vault_id;

  // Exactly one pull action and no vault id.
  static SyncRequest pull() { return {{SyncAction::pull()}, std::nullopt}; }

  bool operator==(const SyncRequest&) const = default;
};

// The value-tree form: {"actions":[...],"vault_id":...}, `vault_id` only when present.
Json to_json(const SyncRequest& r);
// The compact text of the value-tree form (what dump(to_json(r)) prints), written without the tree.
std::string request_text(const SyncRequest& r);

inline constexpr std::size_t kMaxBatchActions = 100;

// Consecutive batches of at most 100 actions, in order; none for an empty list.
std::vector<std::vector<SyncAction>> chunk_actions(std::vector<SyncAction> actions);

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::EntityType> {
  static kt::Result<kt::wire::EntityType> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::WireEntity> {
  static kt::Result<kt::wire::WireEntity> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::SyncAction> {
  static kt::Result<kt::wire::SyncAction> decode(const Json& v);
};
