// SftpService: SFTP connections and transfers. Connections and transfers arrive with the SFTP
// subsystem; start-up builds the service with its host-key store.
#pragma once

#include <memory>

namespace kt {

class KnownHostsService;

class SftpService {
 public:
  SftpService& with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
    known_hosts_ = std::move(known_hosts);
    return *this;
  }

 private:
  std::shared_ptr<KnownHostsService> known_hosts_;
};

}  // namespace kt
