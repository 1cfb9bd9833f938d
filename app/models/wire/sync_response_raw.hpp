// The transport's reading of a sync reply: the records, and beside them the raw `pull`
// elements of `data` as the server sent them (its unknown keys included), taken from the one
// parse of the body.
#pragma once

#include "app/models/wire/sync_response.hpp"

namespace kt::wire {

// As parse_sync_response, and fills raw_pull_results with each object-form element of `data`
// whose "action" is "pull", in order.
std::expected<SyncResponse, ResponseParseError> parse_sync_response_with_raw_pulls(std::string_view body);

}  // namespace kt::wire
