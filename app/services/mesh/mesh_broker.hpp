// MeshBroker: the client of the backend's mesh API.
#pragma once

#include "app/services/mesh/broker_base.hpp"
#include "logger_qm.hpp"

namespace kt {

class MeshBroker {
 public:
  // Logs the client id it sends (the device id).
  explicit MeshBroker(BrokerBase base) : base_(std::move(base)) {
    LOG_INFO("[MeshBroker] init client_id:{}", base_.client_id);
  }
  const BrokerBase& base() const { return base_; }

 private:
  BrokerBase base_;
};

}  // namespace kt
