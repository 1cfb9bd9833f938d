// The mesh service's plain values: its lifecycle state, the status reply, the error kinds with
// their display texts, the account binding, and the operation lock (one lifecycle operation at
// a time, releasable from another thread so a held lock can travel to a completion task).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kt/json_writer.hpp"
#include "kt/result.hpp"

namespace kt {

struct MeshState {
  enum class Kind { Disabled, Starting, Running, Failed };
  Kind kind = Kind::Disabled;
  std::string tailnet_ip;                // Running
  std::optional<std::string> magic_dns;  // Running
  std::optional<std::string> node_id;    // Running
  std::string reason;                    // Failed

  static MeshState running(std::string ip, std::optional<std::string> dns, std::optional<std::string> node);
  static MeshState failed(std::string reason);
  bool active() const { return kind == Kind::Starting || kind == Kind::Running; }
  void write_json(json::JsonWriter& w) const;
  // Disabled, Starting, Running { tailnet_ip: …, magic_dns: …, node_id: … }, Failed { reason: … }
  std::string debug() const;
  bool operator==(const MeshState&) const = default;
};

struct MeshStatus {
  MeshState state;
  bool accepting_incoming = false;
  bool serving = false;
  bool local_git_missing = false;
  std::string to_json() const;
};

enum class MeshErrorKind {
  AlreadyEnabled,
  NotEnabled,
  SidecarNotFound,
  Spawn,
  LocalApi,
  Registration,
  Ssh,
  Io,
  AccountChanged,
  Policy,
  NotImplemented,
};
// The display text as the error's message, the kind's name as its code.
Error mesh_error(MeshErrorKind kind, std::string_view detail = {});
bool is_mesh_error(const Error& e, MeshErrorKind kind);

struct ExpectedAccount {
  std::string user_id;
  std::uint64_t generation = 0;
  bool operator==(const ExpectedAccount&) const = default;
};

class OpLock {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds d);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A held operation lock that releases when the last copy goes (on whichever thread).
using OpGuard = std::shared_ptr<void>;
OpGuard adopt_op_lock(const std::shared_ptr<OpLock>& lock);

}  // namespace kt
