// Decoders of the wire records that travel as command arguments ("VaultMeta", "SyncAction",
// "WireCommandNote"), registered into the dispatcher. A command body then receives the
// decoded value (Args::get<VaultMeta>, Args::get<std::vector<std::any>> of SyncAction, ...).
#pragma once

namespace kt {
class Dispatcher;
}

namespace kt::wire {

void register_wire_records(Dispatcher& d);

}  // namespace kt::wire
