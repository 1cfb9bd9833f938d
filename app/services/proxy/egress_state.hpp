// EgressState: what the status shows of the run's egress (direct, or the SSH exit connected,
// reconnecting with its attempt, failed, or refused for a changed host key), with its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/services/ssh/known_hosts_service.hpp"

namespace kt {

struct EgressState {
  struct Direct {};
  struct Connected {};
  struct Reconnecting {
    std::uint32_t attempt = 0;
  };
  struct Failed {
    std::string error;
  };
  struct HostKeyChanged {
    HostKeyChange change;
  };
  std::variant<Direct, Connected, Reconnecting, Failed, HostKeyChanged> v;

  const char* kind() const;
  nlohmann::ordered_json to_json() const;
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
};

inline const char* EgressState::kind() const {
  static constexpr const char* kKinds[] = {"direct", "connected", "reconnecting", "failed", "hostKeyChanged"};
  return kKinds[v.index()];
}

inline nlohmann::ordered_json EgressState::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind();
  if (auto* r = std::get_if<Reconnecting>(&v)) j["attempt"] = r->attempt;
  if (auto* f = std::get_if<Failed>(&v)) j["error"] = f->error;
  if (auto* h = std::get_if<HostKeyChanged>(&v)) j["change"] = h->change.to_json();
  return j;
}

}  // namespace kt
