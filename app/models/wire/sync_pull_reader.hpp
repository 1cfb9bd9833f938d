// The reading of a pull reply for applying it. The reply is read as parse_sync_response reads
// it, except that the hosts of its pull results go straight from the text into records (no
// value tree is built for them, the most numerous records by far), and that the text of each
// host and snippet record is kept beside the records (SyncResponse::pull_texts, views into the
// reply's text, which the reply then owns): the coverage snapshot of a record is its raw form,
// and the text is that form. The reader vouches only for bodies it is sure of: for a fault, or
// a form it leaves to the full reader (a record or a result in positional form, a key repeated
// anywhere the records' reader could mind it), it answers nothing and the caller reads the body
// whole, which reports the fault as it always has. Pure; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/models/wire/sync_response.hpp"

namespace kt::wire {

std::optional<SyncResponse> read_pull_reply(std::shared_ptr<const std::string> body);

}  // namespace kt::wire
