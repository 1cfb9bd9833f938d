// kvt_track: the telemetry client. A tracker queues usage events in memory and posts them in
// batches of at most 50 to the tracking endpoint: when batch_size have gathered, on a timer, on
// flush(), and once more when the last handle goes. Events never touch the disk. The HTTP side
// is the user's Poster (it owns the client, its time-out and TLS). One flush thread per
// tracker owns the posting; track() never blocks. Handles are cheap copies of one tracker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvt_track {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct PostReply {
  std::uint16_t status = 0;
  std::string status_text;  // "500 Internal Server Error"
  std::string body;
};
// Sends one POST of a JSON body; the error text when no reply arrived. A stop request on
// `cancel` ends the transfer in flight.
using Poster = std::function<std::expected<PostReply, std::string>(const std::string& url, const Headers& headers,
                                                                   const std::string& body, std::stop_token cancel)>;

// The maker's main web origin followed by "/api/tracking/events".
std::string endpoint();

enum class Product { KesTerminal, KesVoice, KesDesk, KesNote };
enum class Platform { Web, Ios, Android, Desktop, Extension, Client };
const char* to_string(Product p);
const char* to_string(Platform p);

struct TrackEvent {
  Product product = Product::KesTerminal;
  std::string event_name;
  std::optional<std::string> event_time;
  std::optional<Platform> platform;
  std::optional<nlohmann::json> properties;
};
nlohmann::ordered_json to_json(const TrackEvent& e);
// {"events":[…]} without spaces.
std::string request_body(const std::vector<TrackEvent>& events);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

struct KvtTrackerOptions {
  Headers default_headers;
  std::string endpoint = kvt_track::endpoint();
  std::size_t batch_size = 20;
  std::uint64_t flush_interval_ms = 10000;
  std::size_t max_buffer_size = 500;
  Poster poster;  // required for anything to be sent
};

class KvtTracker {
 public:
  explicit KvtTracker(KvtTrackerOptions options);
  void track(Product product, const std::string& event_name, std::optional<nlohmann::json> properties);
  // Wakes the flush thread; does not wait for the send.
  void flush();
  // Drops this handle; when it was the last, the flush thread sends what it holds and ends.
  // Waits 100 ms to give it that chance.
  void destroy();

  struct State;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

// The buffer a tracker's handles and its flush thread share, behind its mutex.
struct KvtTracker::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TrackEvent> channel;  // sent, not yet taken by the flush thread
  std::vector<TrackEvent> buffer;
  std::size_t max_buffer_size = 500;
  std::size_t batch_size = 20;
  bool flush_signal = false;
  bool closed = false;
  bool ended = false;
  std::stop_source cancel;  // ends the post in flight when the process stops the flush threads
};

// Closes every tracker of the process and ends its flush thread: each sends what it holds
// within `grace`; past it the post in flight is cancelled. Returns once every thread is joined,
// so nothing of a tracker runs while the process exits (its clean-up frees what a post uses).
void stop_all(std::chrono::milliseconds grace);

// Sends the whole buffer of `state` in groups of 50 (exposed for tests).
void flush_buffer(const KvtTrackerOptions& options, KvtTracker::State& state);

}  // namespace kvt_track
