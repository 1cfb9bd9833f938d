// The name this device registers under with the mesh daemon: the machine's host name folded into
// one valid DNS label, or a fallback when nothing usable is left. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace mesh_hostname {

inline constexpr std::string_view kDefaultFallback = "kesterminal";

std::string sanitize_registration_hostname_with_fallback(std::string_view raw, std::string_view fallback);
std::string sanitize_registration_hostname(std::string_view raw);

}  // namespace mesh_hostname
