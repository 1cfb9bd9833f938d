// The outbox of enrolment cancellations and the enrolment counter. A cancellation is made
// durable (one locked record file per enrolment, flushed with its directory) before it is
// sent, listed again until the backend accepts it, then retired. The counter that each signed
// heartbeat uses is reserved under a lock file and flushed before use. File work only; the
// process-wide gate orders persists before listings. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kt/result.hpp"
#include "kt/runtime/rw_lock.hpp"

namespace enrollment_outbox {

inline constexpr std::string_view kInvalidId = "Invalid cancellation id";
inline constexpr std::string_view kAccountMismatch = "Enrollment account mismatch";
inline constexpr std::string_view kMissingId = "Missing enrollment id";
inline constexpr std::string_view kInvalidCounter = "Invalid enrollment counter";
// The error code of the module's own refusals (an I/O error of the invalid-input kind).
inline constexpr std::string_view kInvalidInput = "InvalidInput";

struct Cancellation {
  std::string id;
  std::string account;
  std::string signature;
  std::string origin;
  bool operator==(const Cancellation&) const = default;
};

// A pending record held by this process: the open record file keeps an exclusive advisory
// lock; dropping it releases the lock and leaves the record pending.
class PendingCancellation {
 public:
  static kt::Result<PendingCancellation> create(const std::filesystem::path& dir, const Cancellation& c);
  PendingCancellation(PendingCancellation&& o) noexcept
      : path_(std::move(o.path_)), cancellation_(std::move(o.cancellation_)), fd_(std::exchange(o.fd_, -1)) {}
  PendingCancellation& operator=(PendingCancellation&&) = delete;
  ~PendingCancellation();

  const std::filesystem::path& path() const { return path_; }
  const Cancellation& cancellation() const { return cancellation_; }
  // Retires the record once the backend accepted it.
  static kt::Status acknowledge(PendingCancellation record);

 private:
  PendingCancellation(std::filesystem::path p, Cancellation c, int fd)
      : path_(std::move(p)), cancellation_(std::move(c)), fd_(fd) {}
  friend kt::Result<std::vector<PendingCancellation>> pending(const std::filesystem::path& dir);

  std::filesystem::path path_;
  Cancellation cancellation_;
  int fd_ = -1;
};

bool valid_id(std::string_view id);
std::string_view default_origin();
kt::FairRwLock& persistence_gate();

using Create = std::function<kt::Result<PendingCancellation>(const std::filesystem::path&, const Cancellation&)>;
// Blocking; callers run them off the main thread.
kt::Result<PendingCancellation> persist(const std::filesystem::path& dir, const Cancellation& c);
kt::Result<PendingCancellation> persist_with(const std::filesystem::path& dir, const Cancellation& c,
                                             const Create& create);
kt::Result<std::vector<PendingCancellation>> pending(const std::filesystem::path& dir);
kt::Result<std::vector<PendingCancellation>> pending_after_persistence(const std::filesystem::path& dir);

// The next heartbeat counter of the saved enrolment: (device id, new counter).
kt::Result<std::pair<std::string, std::uint64_t>> reserve_counter(const std::filesystem::path& state_dir,
                                                                  std::string_view account);

}  // namespace enrollment_outbox
