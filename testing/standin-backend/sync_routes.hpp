// The sync route family of the stand-in: POST /api/terminal/sync over a per-account world of
// records (hosts, identities, groups, snippets by id, each store with its change time), the
// settings document and command notes under a compare-and-swap token. The account is the
// session cookie's (AuthRoutes); an unknown or expired session gets 401 {"status":-5}.
// Tests seed and read the world through the methods below, make hosts fail validation (400),
// ask for a client upgrade (426) or a delay, and script any other reply (409...) on the
// Backend. Request bodies stay in the Backend's log. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

class SyncRoutes {
 public:
  static constexpr const char* kPath = "/api/terminal/sync";
  SyncRoutes(Backend& backend, AuthRoutes& auth);

  // Stores: "hosts", "identities", "groups", "snippets".
  void put_record(const std::string& account, const std::string& store, nlohmann::json record);
  void remove_record(const std::string& account, const std::string& store, const std::string& id);
  std::optional<nlohmann::json> record(const std::string& account, const std::string& store,
                                       const std::string& id) const;
  std::vector<nlohmann::json> records(const std::string& account, const std::string& store) const;
  std::uint64_t mtime(const std::string& account, const std::string& store) const;
  void set_settings(const std::string& account, std::optional<std::string> document);
  std::optional<std::string> settings(const std::string& account) const;
  // Notes: stored as sent, with the server's token in "updated_at" (ms, rising).
  void put_note(const std::string& account, nlohmann::json note);
  std::optional<nlohmann::json> note(const std::string& account, const std::string& id) const;
  void remove_note(const std::string& account, const std::string& id);
  // Off: pulls carry no "command_notes" key.
  void set_notes_supported(bool on);
  void set_note_limit(std::size_t limit);
  // Any request upserting one of these hosts is answered 400.
  void reject_host(const std::string& id);
  // The same for a record of any store ("identities", "groups", "snippets", "hosts").
  void reject_record(const std::string& store, const std::string& id);
  // On: a request with any action other than "pull" is answered 503 and changes nothing.
  void set_refuse_writes(bool on);
  void set_upgrade_required(bool on);
  void set_delay(std::chrono::milliseconds d);
  // Pull results also carry the vault metadata of the settings document (default on).
  void set_publish_vault_meta(bool on);
  // Adds members to each pull result of an account (the rotation family's state). Runs under
  // this family's lock: it must not call back into it.
  void set_pull_extra(std::function<void(const std::string& account, nlohmann::json& pull)> extra);
  // Adds members to every pull result of an account (another route family's state). Runs
  // without this family's lock held.
  using PullDecorator = std::function<void(const std::string& account, nlohmann::json& pull)>;
  void set_pull_decorator(PullDecorator d);

  // The world kept from one run to the next (StateFile): every account's records, change times, settings document and notes.
  nlohmann::json save_state() const;
  void load_state(const nlohmann::json& state);


 private:
  struct World {
    std::map<std::string, std::map<std::string, nlohmann::json>> stores;
    std::map<std::string, std::uint64_t> mtimes;
    std::optional<std::string> settings;
    std::map<std::string, nlohmann::json> notes;
  };
  Reply handle(const Request& req);
  std::function<void(const std::string&, nlohmann::json&)> pull_extra_;
  // A pull result, and the same as its compact text written straight from the stored records
  // (copying a large account into a tree first cost more than the pull it answered).
  nlohmann::json pull_result(World& w) const;
  std::string pull_text(World& w) const;
  nlohmann::json pull_frame(World& w) const;  // the result with its record lists empty
  std::uint64_t next_mtime(World& w, const std::string& store);

  AuthRoutes& auth_;
  mutable std::mutex mu_;
  std::map<std::string, World> worlds_;
  std::set<std::pair<std::string, std::string>> rejected_;
  bool notes_supported_ = true;
  std::size_t note_limit_ = 10000;
  bool upgrade_required_ = false;
  bool refuse_writes_ = false;
  bool publish_meta_ = true;
  std::chrono::milliseconds delay_{0};
  PullDecorator decorate_;
  std::int64_t note_clock_ = 1000;
  std::uint64_t mtime_clock_ = 1700000000;
};

}  // namespace kt::standin
