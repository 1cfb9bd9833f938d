// ProxyLoop: one Asio event loop on its own thread. The local proxy runs on it, and so do the
// SSH exit's sessions, so that a connection's channel open, its writes and the bytes back never
// wait for another thread to be woken.
#pragma once

// A standard header before Asio: Asio picks its frame allocator by what the standard library
// declares, and every file must pick the same one (else frames are freed by the other one).
#include <cstddef>

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace kt {

class ProxyLoop {
 public:
  static std::shared_ptr<ProxyLoop> start();
  // Lets the loop run out of work (at most 5 s, then stops it) and ends its thread; from a
  // handler on the loop itself, the thread ends once the loop has run out of work.
  ~ProxyLoop();
  ProxyLoop(const ProxyLoop&) = delete;
  ProxyLoop& operator=(const ProxyLoop&) = delete;

  asio::io_context& io() { return *io_; }
  // Shared with whatever must keep the loop object alive while it has work on it.
  const std::shared_ptr<asio::io_context>& io_ptr() const { return io_; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  ProxyLoop();
  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

}  // namespace kt
