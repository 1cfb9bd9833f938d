// Records as another device of the account left them in the cloud, for the tests that pull them
// (unit and window tests alike). Header-only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kt::testing {

// A host another device of the account added: "From laptop".
inline nlohmann::json laptop_host() {
  return {{"id", "h-laptop"},
          {"label", "From laptop"},
          {"address", "10.0.0.9"},
          {"port", 22},
          {"created_at", 1},
          {"updated_at", 1},
          {"ssh_config", {{"username", "ada"}}}};
}

// Host "h1" from before commands were sealed: its command list in plain text, and `scalar`, the
// older single startup command, where it still has one.
inline nlohmann::json plain_commands_host(std::optional<std::string> scalar = std::nullopt) {
  nlohmann::json h = {
      {"id", "h1"},
      {"label", "Web"},
      {"address", "web"},
      {"port", 22},
      {"updated_at", 5},
      {"extra",
       {{"startup_commands", nlohmann::json::array({nlohmann::json{{"id", "a"}, {"name", ""}, {"command", "df"}}})}}}};
  if (scalar) h["startup_command"] = *scalar;
  return h;
}

}  // namespace kt::testing
