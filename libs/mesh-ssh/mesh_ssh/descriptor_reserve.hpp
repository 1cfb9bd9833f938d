// The process's descriptors that the mesh SSH server's peers may make it take: all but a reserve
// kept for the rest of the program (its database, new terminals, the web view). Past that the
// peer is refused (a channel open failure, an SFTP failure, a closed connection) instead of the
// process meeting EMFILE somewhere else.
#pragma once

#include <cstddef>

namespace mesh_ssh {

// Descriptors open in the process now.
std::size_t open_descriptor_count();
// The reserve under the current soft limit: a quarter of it, at least 128.
std::size_t descriptor_reserve();
// Whether `n` more descriptors taken for a peer leave the reserve whole.
bool peer_may_take_descriptors(std::size_t n);

}  // namespace mesh_ssh
