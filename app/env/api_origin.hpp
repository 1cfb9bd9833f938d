// Which hosts and origins of the backend are trusted. Two environments (Prod on the primary
// domain, Dev on the sibling domain) each have one canonical origin and regional hosts: four
// built in, more vouched for by the region directory (region_directory.hpp). All checks are
// exact byte comparisons and never touch the network. Pure functions apart from the
// directory's read lock; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

enum class ApiEnv { Prod = 0, Dev = 1, Unsupported = 2 };

// Compiled-in settings (CMake cache: KT_PRIMARY_DOMAIN, KT_SIBLING_DOMAIN, KT_CANONICAL_LABEL,
// KT_BUILTIN_REGION_LABELS).
const std::string& primary_domain();
const std::string& sibling_domain();
const std::string& canonical_label();
const std::vector<std::string>& builtin_region_labels();

// The environment's domain; empty for Unsupported.
std::string env_domain(ApiEnv env);
// "prod" / "dev" as the directory document names them; empty for Unsupported.
std::string env_name(ApiEnv env);
// CANONICAL_LABEL "." domain; empty for Unsupported.
std::string canonical_host(ApiEnv env);
// "https://" + canonical_host, no port, path or slash; empty for Unsupported.
std::string canonical_origin(ApiEnv env);
// The canonical origin of Prod: the service origin that login and the account service use.
std::string service_origin();
// The four built-in regional hosts of the environment (none for Unsupported).
std::vector<std::string> builtin_regional_hosts(ApiEnv env);

// The part after "https://", when there is one.
std::optional<std::string> region_host(std::string_view origin);
// Exactly one DNS label (a-z, 0-9, "-", not at either end, at most 63 bytes, not the
// canonical label) in front of the environment's domain.
bool valid_host(std::string_view host, ApiEnv env);
// A regional-looking origin of either domain that is not a built-in host.
bool dynamic_origin(std::string_view origin);
// "https://" + host when the host is built in or listed by a fresh directory snapshot.
std::optional<std::string> regional_origin(std::string_view host, ApiEnv env);
bool is_regional_origin(std::string_view origin, ApiEnv env);
// Checks a regional login URL handed out by the backend; gives its regional origin.
std::optional<std::string> regional_login_origin(std::string_view url, ApiEnv env, std::string_view login_path);
// The origin followed by the URL's path, query and fragment; the URL unchanged when it does
// not parse.
std::string rebase(std::string_view url, std::string_view origin);

}  // namespace kt
