// A quick reading of a sync reply for callers that use none of the record lists of its pull
// results (the generation probe). The body is held to every rule of the full reading, but the
// hosts, identities, groups, snippets and command notes are checked as they stream by instead
// of being built. The scan vouches only for bodies it is sure of: for a fault, or a form it
// leaves to the full reader (a record in positional form, a key repeated in an object), it
// answers nothing and the caller reads the body whole, which reports the fault as it always
// has. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "app/models/wire/sync_response.hpp"

namespace kt::wire {

// The reply as parse_sync_response gives it, except that the record lists of its pull results
// are empty (a `command_notes` list in the body gives an empty list); nothing when the body
// must be read whole.
std::optional<SyncResponse> scan_sync_response(std::string_view body);

// A full reading with its record lists emptied as the scan leaves them: what the scan gives
// for the same body when it vouches for it.
SyncResponse without_record_lists(SyncResponse reply);

}  // namespace kt::wire
