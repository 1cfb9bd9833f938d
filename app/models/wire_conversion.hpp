// Conversion of the registry records into the snake_case sync wire records. Fields are copied
// as they are, sealed values included; nothing is checked, trimmed, sealed or opened.
#pragma once

#include "app/models/host.hpp"
#include "app/models/registry_records.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/models/wire/wire_records.hpp"

namespace kt {

wire::WireHost host_to_wire(const Host& h);
wire::WireGroup group_to_wire(const Group& g);
wire::WireIdentity identity_to_wire(const Identity& i);
wire::WireSnippet snippet_to_wire(const Snippet& s);

// The JSON value of a host's wire record as the coverage functions take it: `extra` is always
// there (an empty object when the host has none), as the wire form of a host defines it.
json::Json host_document(const Host& h);

}  // namespace kt
