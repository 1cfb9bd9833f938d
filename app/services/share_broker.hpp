// ShareBroker: the client of the backend's share API (live terminal shares).
#pragma once

#include <string>

#include "app/services/broker_base.hpp"
#include "kt/result.hpp"

namespace kt {

class ShareBroker {
 public:
  explicit ShareBroker(BrokerBase base) : base_(std::move(base)) {}
  const BrokerBase& base() const { return base_; }
  // Revokes one share at the backend.
  Status revoke(const std::string&) { return fail("terminal sharing is not available in this build"); }

 private:
  BrokerBase base_;
};

}  // namespace kt
