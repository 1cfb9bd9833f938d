// ShareBroker: the client of the backend's share API (live terminal shares).
#pragma once

#include <string>

#include "app/services/mesh/broker_base.hpp"
#include "kt/result.hpp"
#include "logger_qm.hpp"

namespace kt {

class ShareBroker {
 public:
  // Logs the client id it sends (the device id).
  explicit ShareBroker(BrokerBase base) : base_(std::move(base)) {
    LOG_INFO("[ShareBroker] init client_id:{}", base_.client_id);
  }
  const BrokerBase& base() const { return base_; }
  // Revokes one share at the backend.
  Status revoke(const std::string&) { return fail("terminal sharing is not available in this build"); }

 private:
  BrokerBase base_;
};

}  // namespace kt
