// The region directory: the list of further regional hosts the backend publishes under each
// environment's canonical origin ("/api/region-directory"), fetched on demand, checked
// strictly and trusted for its ttl (at most 300 s, on the injectable clock). One process-wide
// instance. Lookups take a short read lock and never wait on the network; fetches of one
// environment are single-flight. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/env/api_origin.hpp"
#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

inline constexpr std::size_t kDirectoryMaxBody = 65536;
inline constexpr std::size_t kDirectoryMaxRegions = 64;
inline constexpr std::size_t kDirectoryMaxHosts = 128;

// An accepted document, before it becomes a snapshot.
struct DirectoryDocument {
  std::set<std::string> hosts;
  std::uint64_t revision = 0;
  std::uint64_t ttl_seconds = 0;
};

// Parses and checks a directory body fetched for `env`. Errors: "invalid directory",
// "invalid directory envelope", "invalid directory region", "invalid directory host",
// "invalid directory membership".
Result<DirectoryDocument> check_directory_document(std::string_view body, ApiEnv env);

class RegionDirectory {
 public:
  static RegionDirectory& instance();

  bool contains(std::string_view host, ApiEnv env) const;
  // True when this call fetched and stored a new snapshot.
  bool refresh(ApiEnv env);
  std::optional<std::string> resolve(std::string_view host, ApiEnv env);

  // One fetch with its failure reason (refresh() keeps only success or failure).
  Status fetch(ApiEnv env);
  std::optional<std::uint64_t> revision(ApiEnv env) const;
  // Forgets every snapshot (tests start from an empty directory).
  void reset_for_tests();

 private:
  struct Snapshot {
    std::set<std::string> hosts;
    std::uint64_t revision = 0;
    Clock::TimePoint expires_at;
  };
  Status store(ApiEnv env, DirectoryDocument doc);

  mutable std::shared_mutex mu_;
  std::array<std::optional<Snapshot>, 2> slots_;
  std::array<std::mutex, 2> refresh_locks_;
  bool broken_ = false;
};

}  // namespace kt
