/*
 * Collects tracking events and posts them as JSON in batches from a background thread, one per
 * tracker. track() puts an event into the channel; the thread moves it to the buffer and calls
 * flush_buffer() when the batch is full, the interval has passed, flush() was called or the
 * channel is closed. State's mutex guards what both sides share, and it is released while a
 * request runs. Closing, by the last Sender or by stop_all(), leads to a last flush, after which
 * the thread marks itself ended and can be joined.
 */
#include "kvt_track.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "logger_qm.hpp"

#ifndef KT_PRIMARY_DOMAIN
#define KT_PRIMARY_DOMAIN "kestrune.example"
#endif

namespace kvt_track {

namespace {
// Limits both the configured batch size and the number of events in one request.
constexpr std::size_t kMaxBatch = 50;
}

std::string endpoint() { return fmt::format("https://www.{}/api/tracking/events", KT_PRIMARY_DOMAIN); }

const char* to_string(Product p) {
  switch (p) {
    case Product::KesTerminal: return "kes_terminal";
    case Product::KesVoice: return "kes_voice";
    case Product::KesDesk: return "kes_desk";
    case Product::KesNote: return "kes_note";
  }
  return "kes_terminal";
}

const char* to_string(Platform p) {
  switch (p) {
    case Platform::Web: return "web";
    case Platform::Ios: return "ios";
    case Platform::Android: return "android";
    case Platform::Desktop: return "desktop";
    case Platform::Extension: return "extension";
    case Platform::Client: return "client";
  }
  return "client";
}

// Optional fields that are unset are left out, not written as null. The ordered type keeps the
// members in the order they are added here.
nlohmann::ordered_json to_json(const TrackEvent& e) {
  nlohmann::ordered_json j;
  j["product"] = to_string(e.product);
  j["event_name"] = e.event_name;
  if (e.event_time) j["event_time"] = *e.event_time;
  if (e.platform) j["platform"] = to_string(*e.platform);
  if (e.properties) j["properties"] = nlohmann::ordered_json::parse(e.properties->dump());
  return j;
}

std::string request_body(const std::vector<TrackEvent>& events) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : events) arr.push_back(to_json(e));
  nlohmann::ordered_json body;
  body["events"] = std::move(arr);
  return body.dump();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds down before 1970 too, so the fraction is never negative:
  // half a second before the epoch gives 23:59:59.500.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction takes the shortest of three, six or nine digits that loses nothing: 1500000 ns is
  // no whole number of milliseconds and becomes .001500.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

namespace {

// Every flush thread of the process with its state, so that exit can end them all.
struct FlushThreads {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<KvtTracker::State>, std::thread>> list;
};

FlushThreads& flush_threads() {
  static auto* threads = new FlushThreads;  // outlives static destruction on purpose
  return *threads;
}

// Takes the state's mutex itself, so the caller must not hold it.
bool ended(KvtTracker::State& st) {
  std::lock_guard lk(st.mu);
  return st.ended;
}

}  // namespace

// Closes every channel first and only then waits, so the threads do their last flushes side by
// side and share one grace period. A thread that has not ended by the deadline has its request
// asked to stop. The joins have no limit of their own: they last until the poster returns.
void stop_all(std::chrono::milliseconds grace) {
  std::vector<std::pair<std::shared_ptr<KvtTracker::State>, std::thread>> taken;
  {
    std::lock_guard lk(flush_threads().mu);
    // Taking the list out keeps its mutex free during the waits and makes this call the only one
    // to join these threads.
    taken.swap(flush_threads().list);
  }
  for (auto& [state, thread] : taken) {
    {
      std::lock_guard lk(state->mu);
      state->closed = true;
    }
    state->cv.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& [state, thread] : taken) {
    std::unique_lock lk(state->mu);
    if (!state->cv.wait_until(lk, deadline, [&] { return state->ended; })) state->cancel.request_stop();
  }
  for (auto& [state, thread] : taken) thread.join();
}

// The sending side: the last handle to go closes the channel.
struct KvtTracker::Sender {
  std::shared_ptr<State> state;
  ~Sender() {
    if (!state) return;
    {
      std::lock_guard lk(state->mu);
      state->closed = true;
    }
    state->cv.notify_all();
  }
};

// Must be called without the state's mutex, which it takes only to swap the buffer out. A group
// that fails is logged and not put back, and the next group is still sent.
void flush_buffer(const KvtTrackerOptions& options, KvtTracker::State& state) {
  std::vector<TrackEvent> taken;
  {
    std::lock_guard lk(state.mu);
    if (state.buffer.empty()) return;
    taken.swap(state.buffer);
  }
  for (std::size_t i = 0; i < taken.size(); i += kMaxBatch) {
    // 120 taken events would go as 50, 50 and 20; the min ends the last range at the end of the
    // list.
    std::vector<TrackEvent> group(taken.begin() + static_cast<std::ptrdiff_t>(i),
                                  taken.begin() + static_cast<std::ptrdiff_t>(std::min(taken.size(), i + kMaxBatch)));
    if (!options.poster) continue;
    Headers headers = options.default_headers;
    headers.emplace_back("Content-Type", "application/json");
    // The token lets stop_all() cut short a request that outlasts the grace period.
    auto reply = options.poster(options.endpoint, headers, request_body(group), state.cancel.get_token());
    if (!reply) {
      LOG_WARN("tracking flush error: {}", reply.error());
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      LOG_WARN("tracking flush failed status:{}", reply->status_text);
      continue;
    }
    // The poster reads a reply to 64 KiB; only the two counts are built.
    static constexpr std::string_view kCounts[] = {"accepted", "dropped"};
    auto doc = kt::json::parse_within(
        reply->body, {.max_tree_bytes = kt::json::small_reply_tree_limit(64 * 1024), .top_members = kCounts});
    // A negative number, a fraction or a missing key fails here, so the get calls below meet only
    // values they can convert.
    const auto u32 = [](const nlohmann::json& j, const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xffffffffu;
    };
    if (!doc) {
      LOG_WARN("failed to parse tracking response: {}", doc.error().message);
    } else if (!doc->is_object() || !u32(*doc, "accepted") || !u32(*doc, "dropped")) {
      LOG_WARN("failed to parse tracking response: {}", "expected `accepted` and `dropped` as unsigned 32-bit numbers");
    } else {
      LOG_DEBUG("flush ok accepted:{} dropped:{}", (*doc)["accepted"].get<std::uint64_t>(),
                (*doc)["dropped"].get<std::uint64_t>());
    }
  }
}

KvtTracker::KvtTracker(KvtTrackerOptions options) {
  auto state = std::make_shared<State>();
  state->max_buffer_size = options.max_buffer_size;
  // The options are moved into the thread below, so what the state needs of them is copied first.
  state->batch_size = std::min(options.batch_size, kMaxBatch);
  state->buffer.reserve(state->batch_size);
  sender_ = std::make_shared<Sender>();
  sender_->state = state;
  // The flush thread owns the options (and the poster) and keeps the state alive.
  std::thread thread([state, opts = std::move(options)] {
    const auto period = std::chrono::milliseconds(opts.flush_interval_ms);
    auto next_tick = std::chrono::steady_clock::now() + period;
    std::unique_lock lk(state->mu);
    while (true) {
      state->cv.wait_until(lk, next_tick,
                           [&] { return !state->channel.empty() || state->flush_signal || state->closed; });
      // The channel is emptied before closing, signals and ticks are looked at, so events tracked
      // before flush() or the close are in the buffer when it is sent.
      if (!state->channel.empty()) {
        state->buffer.push_back(std::move(state->channel.front()));
        state->channel.pop_front();
        // Over the limit the oldest events go first: with a limit of 3, a fourth event pushes out
        // the first.
        if (state->buffer.size() > state->max_buffer_size)
          state->buffer.erase(
              state->buffer.begin(),
              state->buffer.begin() + static_cast<std::ptrdiff_t>(state->buffer.size() - state->max_buffer_size));
        if (state->buffer.size() >= state->batch_size) {
          // track() and flush() need this mutex, so holding it during the request would block
          // their callers.
          lk.unlock();
          flush_buffer(opts, *state);
          lk.lock();
        }
        continue;
      }
      if (state->closed) {
        lk.unlock();
        flush_buffer(opts, *state);
        lk.lock();
        // Set only after the last flush, so that the wait in stop_all() covers the sending too.
        state->ended = true;
        state->cv.notify_all();
        return;
      }
      // The flag is cleared before the flush, so a flush() that arrives while one is running
      // causes another.
      const bool signalled = std::exchange(state->flush_signal, false);
      const bool ticked = std::chrono::steady_clock::now() >= next_tick;
      // Counting from the planned time, not from now, keeps the interval from drifting by the
      // length of each request.
      if (ticked) next_tick += period;
      if (signalled || ticked) {
        lk.unlock();
        flush_buffer(opts, *state);
        lk.lock();
      }
    }
  });
  auto& threads = flush_threads();
  std::lock_guard lk(threads.mu);
  // Threads of trackers closed earlier (a session change replaces the tracker) are reaped here.
  std::erase_if(threads.list, [](auto& entry) {
    if (!ended(*entry.first)) return false;
    // Joining under the list's mutex cannot deadlock, since the flush thread never takes that
    // mutex, and ended is the last thing it sets before it returns.
    entry.second.join();
    return true;
  });
  // The list owns the thread until it is joined; destroying a joinable std::thread would terminate
  // the process.
  threads.list.emplace_back(state, std::move(thread));
}

void KvtTracker::track(Product product, const std::string& event_name, std::optional<nlohmann::json> properties) {
  if (!sender_) return;
  // The time is taken at the call, so a wait in the buffer does not shift it.
  TrackEvent e{product, event_name, rfc3339_utc(std::chrono::system_clock::now()), std::nullopt, std::move(properties)};
  auto& st = *sender_->state;
  {
    std::lock_guard lk(st.mu);
    // stop_all() may have closed the channel while this handle still exists; the event is then
    // dropped.
    if (st.closed) return;
    st.channel.push_back(std::move(e));
  }
  st.cv.notify_all();
}

// Only raises the flag and wakes the thread; it returns without waiting for the events to be sent.
void KvtTracker::flush() {
  if (!sender_) return;
  {
    std::lock_guard lk(sender_->state->mu);
    sender_->state->flush_signal = true;
  }
  sender_->state->cv.notify_all();
  std::this_thread::yield();
}

// Gives up this tracker's handle, after which track() and flush() do nothing. The pause blocks the
// caller and gives the last flush some time, but does not wait for its end.
void KvtTracker::destroy() {
  sender_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace kvt_track
