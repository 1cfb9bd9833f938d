#include "app/services/proxy/proxy_loop.hpp"

#include <chrono>

#include "logger_qm.hpp"

namespace kt {

ProxyLoop::ProxyLoop()
    : io_(std::make_shared<asio::io_context>(1)),
      work_(std::in_place, io_->get_executor()),
      done_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<ProxyLoop> ProxyLoop::start() {
  std::shared_ptr<ProxyLoop> loop(new ProxyLoop());
  // The thread holds the loop object itself: it is destroyed by whoever lets go of it last,
  // never while run() is still on the stack.
  loop->thread_ = std::thread([io = loop->io_, done = loop->done_] {
    io->run();
    done->store(true);
  });
  return loop;
}

ProxyLoop::~ProxyLoop() {
  work_.reset();
  if (on_loop_thread()) {
    thread_.detach();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done_->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done_->load()) {
    LOG_WARN("{} proxy loop still busy after 5s at stop", "[VPN]");
    io_->stop();
  }
  thread_.join();
}

}  // namespace kt
