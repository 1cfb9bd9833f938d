/*
 * Teaches the dispatcher to decode three wire record types, so that arguments declared under these
 * names reach a command body as typed values.
 */
#include "app/commands/register_wire_records.hpp"

#include "app/dispatch/dispatcher.hpp"
#include "app/models/wire/command_note.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire/vault_meta.hpp"

namespace kt::wire {
namespace {

template <typename T>
RecordDecoder decoder_of() {
  return [](const Json& v) -> Result<std::any> {
    auto r = kt::json::decode<T>(v);
    if (!r) return std::unexpected(r.error());
    // The std::any holds exactly T, so a reader has to cast to that same type.
    return std::any(std::move(*r));
  };
}

}  // namespace

void register_wire_records(Dispatcher& d) {
  d.register_record("VaultMeta", decoder_of<VaultMeta>());
  d.register_record("SyncAction", decoder_of<SyncAction>());
  d.register_record("WireCommandNote", decoder_of<WireCommandNote>());
}

}  // namespace kt::wire
