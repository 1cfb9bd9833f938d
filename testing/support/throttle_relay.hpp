// ThrottleRelay: a TCP relay on 127.0.0.1 that forwards each accepted connection to a target
// port on loopback, every direction paced to a fixed rate: a slow link between a client under
// test and a local server. Stops (closing every relayed connection) when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kt::testing {

class ThrottleRelay {
 public:
  ThrottleRelay(std::uint16_t target_port, std::size_t bytes_per_second);
  ~ThrottleRelay();
  ThrottleRelay(const ThrottleRelay&) = delete;
  ThrottleRelay& operator=(const ThrottleRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();

  std::uint16_t target_port_;
  std::size_t rate_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace kt::testing
