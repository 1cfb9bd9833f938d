// MeshBroker: the client of the backend's mesh API.
#pragma once

#include "app/services/broker_base.hpp"

namespace kt {

class MeshBroker {
 public:
  explicit MeshBroker(BrokerBase base) : base_(std::move(base)) {}
  const BrokerBase& base() const { return base_; }

 private:
  BrokerBase base_;
};

}  // namespace kt
