// Test support: a host or group save made while the backend holds one request of an operation.
// The gate runs the save from inside the stand-in's handling of the first request that matches,
// so the operation is still waiting for that reply; the save either returns within the limit or
// the operation holds what the save needs across its request. The save's push goes out behind
// it, as a registry's does, unless the process is taken to have died with it (`pushes_die`).
// Header-only, for *_test.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "app/models/host.hpp"
#include "app/models/registry_records.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/sync/sync_service.hpp"
#include "kt/result.hpp"
#include "testing/standin-backend/backend.hpp"

namespace kt::testing {

class SaveDuringRequest {
 public:
  // Saves go through a registry whose edits take the engine's edit guard, as start-up wires them.
  SaveDuringRequest(standin::Backend& backend, std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
                    std::shared_ptr<SyncService> sync)
      : backend_(backend), hooks_(std::make_shared<RegistryHooks>()) {
    hooks_->local_transition_guard = [sync] { return sync->local_edit_guard(); };
    hooks_->push = [sync, dead = dead_](std::vector<wire::SyncAction> a, std::string cookie) -> Status {
      if (dead->load()) return fail("the process ended before this push");
      return push_every_record(*sync, std::move(a), cookie);
    };
    registry_ = std::make_shared<RegistryService>(std::move(db), std::move(vault), nullptr, hooks_);
  }
  ~SaveDuringRequest() {
    backend_.set_gate(nullptr);
    if (done_.valid()) done_.wait();
    registry_->settle_pushes();
  }
  SaveDuringRequest(const SaveDuringRequest&) = delete;
  SaveDuringRequest& operator=(const SaveDuringRequest&) = delete;

  // Arms the gate: the first request that `matches` saves `host` before it is answered.
  void arm(std::function<bool(const standin::Request&)> matches, Host host) {
    arm(std::move(matches), [host = std::move(host)](RegistryService& r) { return r.hosts_create(host); });
  }
  void arm(std::function<bool(const standin::Request&)> matches, Group group) {
    arm(std::move(matches), [group = std::move(group)](RegistryService& r) { return r.groups_create(group); });
  }
  // With `pushes_die`, the saves' pushes that have not started are never sent: the process that
  // made them ends while the request is held, and only what the save wrote stays.
  void arm(std::function<bool(const standin::Request&)> matches, std::function<Status(RegistryService&)> save,
           bool pushes_die = false) {
    backend_.set_gate(nullptr);
    if (done_.valid()) done_.wait();
    done_ = {};
    fired_ = false;
    in_time_ = false;
    backend_.set_gate(
        [this, matches = std::move(matches), save = std::move(save), pushes_die](const standin::Request& r) {
          if (!matches(r) || fired_.exchange(true)) return;
          if (pushes_die) dead_->store(true);
          // The save may wait for the operation, which waits for this reply: only the wait is bounded.
          done_ = std::async(std::launch::async, [this, save] { return save(*registry_); });
          in_time_ = done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        });
  }
  bool fired() const { return fired_; }
  // Waits for the pushes of the saves made so far.
  void settle() { registry_->settle_pushes(); }
  // The save returned while the request was held.
  bool in_time() const { return in_time_; }
  // The save's outcome; once the operation has returned.
  Status result() {
    backend_.set_gate(nullptr);
    if (!done_.valid()) return fail("no save was made");
    return done_.get();
  }

 private:
  standin::Backend& backend_;
  std::shared_ptr<RegistryHooks> hooks_;
  std::shared_ptr<RegistryService> registry_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> in_time_{false};
  std::future<Status> done_;
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kt::testing
