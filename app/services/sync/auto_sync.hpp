// AutoSyncService: the background driver of the sync engine. One thread wakes on a fixed-rate
// ticker (120 s at start-up, first tick at once) and, while someone is signed in, runs a cycle:
// generation checks, re-push of pending hosts one per request, the note drain, and a pull
// unless changes still wait. Also the one-shot re-push of pending hosts at launch. The thread
// is stopped by stop() or the destructor; sleeps run on the injectable Clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "kt/result.hpp"

namespace kt {

class SyncService;
class AuthService;
class DatabaseService;
class Clock;

// Pushes every pending host on its own and acknowledges the ones the cloud took; the first
// failure's text, if any. `startup` picks the log lines ("[Sync] startup" or "[AutoSync]").
std::optional<std::string> push_pending_hosts(SyncService& sync, DatabaseService& db, const std::string& token,
                                              bool startup);

// "settings:changed" after a pull: every setting except the "coverage_" ones.
void emit_settings_changed(SyncService& sync, DatabaseService& db);

class AutoSyncService {
 public:
  AutoSyncService(std::shared_ptr<SyncService> sync, std::shared_ptr<AuthService> auth,
                  std::shared_ptr<DatabaseService> db, std::chrono::seconds interval, Clock& clock);
  ~AutoSyncService();
  AutoSyncService(const AutoSyncService&) = delete;
  AutoSyncService& operator=(const AutoSyncService&) = delete;

  // Starts the ticker thread; a second call does nothing.
  void start();
  void stop();
  // One cycle, now; an error text when it ended early. The ticker runs it, and so does the
  // Sync screen's "Sync now". Its first failure is recorded in the sync service
  // (SyncService::last_cycle) and "sync:cycleDone" tells the interface.
  Status sync_cycle();

 private:
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<DatabaseService> db_;
  std::chrono::seconds interval_;
  Clock& clock_;
  std::mutex cycle_mu_;
  std::jthread thread_;

  Status cycle_steps(std::optional<std::string>& problem);
};

// The launch re-push: after 5 s (on the clock), pushes the hosts still pending. Detached. A stop
// requested before the push begins (the application is exiting) cancels it.
void spawn_startup_repush(std::shared_ptr<SyncService> sync, std::shared_ptr<DatabaseService> db, Clock& clock,
                          std::stop_token stop = {});

}  // namespace kt
