// A slow link on loopback for the benchmarks: a TCP relay from a local port to a target port that
// lets each direction through at a fixed rate and adds a fixed one-way delay, with a bounded
// queue so the sender's TCP window, not the relay's memory, absorbs the difference. Each
// connection gets two threads per direction (reader, paced writer); stop() ends them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt::bench {

// Relays loopback TCP connections at a set speed and delay, so a client can be measured as if over
// a slow network. The constructor opens the listener and starts the accept thread, which pairs
// each client with a fresh connection to the target. Each way then runs through a Pipe: its reader
// stamps chunks with a delivery time, its writer sleeps until that time and sends them on. A
// Pipe's own mutex covers its queue, while mu_ covers the lists that accepting fills and stop()
// empties.
class SlowLink {
 public:
  using Clock = std::chrono::steady_clock;

  SlowLink(std::uint16_t target_port, double bytes_per_second, std::chrono::microseconds one_way_delay)
      : target_(target_port), rate_(bytes_per_second), delay_(one_way_delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    // Port 0 let the kernel pick a free port, so the real number has to be read back for port().
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the loop uses the listener and members declared after acceptor_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowLink() { stop(); }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  std::uint16_t port() const { return port_; }

  void stop() {
    // The exchange lets one caller do the teardown; a second call, such as the destructor's after
    // an explicit stop(), returns at once.
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor has ended no pipe or thread can be added, so the lists taken below are
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& p : pipes_) p->close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    // Descriptors are closed only after the joins, so no relay thread can touch a number the
    // system has already reused.
    for (int fd : fds_) ::close(fd);
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // One direction: chunks with the time they may be delivered, at most kQueueBytes waiting.
  struct Pipe {
    static constexpr std::size_t kQueueBytes = 1 << 20;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    // Bytes stay counted until written out, so a chunk waiting out its delay still takes up room.
    std::size_t queued = 0;
    bool closed = false;
    Clock::time_point line_free = Clock::now();

    void close() {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
  };

  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(s);
      direction(c, s);
      direction(s, c);
    }
  }

  void direction(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    pipes_.push_back(pipe);
    threads_.emplace_back([this, from, pipe] {
      char buf[16384];
      for (;;) {
        pollfd p{from, POLLIN, 0};
        // The 100 ms timeout lets a reader on a silent connection notice stopping_; a blocking
        // read alone would hold up the join in stop().
        if (::poll(&p, 1, 100) == 0) {
          if (stopping_) break;
          continue;
        }
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        std::unique_lock lk(pipe->mu);
        // The limit is tested before adding, so one last read may pass it: 1,048,575 queued plus
        // 16,384 gives 1,064,959. While this waits nothing is read, and the sender's window fills.
        pipe->cv.wait(lk, [&] { return pipe->closed || pipe->queued < Pipe::kQueueBytes; });
        if (pipe->closed) return;
        // The chunk occupies the line for its size at the rate, then travels for the delay.
        auto now = Clock::now();
        auto start = std::max(now, pipe->line_free);
        // At 1,000,000 bytes/s and 10 ms delay, a 16,384-byte chunk read at 0 holds the line until
        // 16.384 ms and is due at 26.384 ms. One read right behind it is due at 42.768 ms: the
        // delay shifts chunks without slowing the rate.
        pipe->line_free = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(n) / rate_));
        pipe->chunks.emplace_back(pipe->line_free + delay_, std::string(buf, static_cast<std::size_t>(n)));
        pipe->queued += static_cast<std::size_t>(n);
        pipe->cv.notify_all();
      }
      pipe->close();
    });
    threads_.emplace_back([to, pipe] {
      for (;;) {
        std::unique_lock lk(pipe->mu);
        pipe->cv.wait(lk, [&] { return pipe->closed || !pipe->chunks.empty(); });
        // Empty here means closed as well, so queued data is delivered before the end of stream is
        // passed on. The other direction keeps running.
        if (pipe->chunks.empty()) break;
        auto [at, data] = std::move(pipe->chunks.front());
        pipe->chunks.pop_front();
        // Released so the reader can go on queueing during the sleep and the write.
        lk.unlock();
        std::this_thread::sleep_until(at);
        for (std::size_t off = 0; off < data.size();) {
          ssize_t w = ::write(to, data.data() + off, data.size() - off);
          if (w <= 0) return;
          off += static_cast<std::size_t>(w);
        }
        lk.lock();
        pipe->queued -= data.size();
        pipe->cv.notify_all();
      }
      ::shutdown(to, SHUT_WR);
    });
  }

  std::uint16_t target_;
  double rate_;
  std::chrono::microseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

}  // namespace kt::bench
