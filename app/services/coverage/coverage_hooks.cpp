/*
 * Runs the local side of coverage around backend requests, with the floor file, its marker file
 * and the settings table as shared state. Adoption records an offered policy and, once the vault
 * is open, parks queued host edits before it raises the floor. The marker carries that duty from a
 * locked adoption to a later unlocked one, and readiness stays empty while it exists. The body
 * step reads the recovery plan and the stored snapshots to complete documents about to be
 * uploaded. The remaining functions judge a stored operation record and turn a failed reply into
 * an error text.
 */
#include "app/services/coverage/coverage_hooks.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "app/models/wire/wire_host.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/utils/private_file.hpp"
#include "logger_qm.hpp"

namespace kt::coverage {
namespace {

// Presence of a file; a failing test counts as absent.
bool exists_quietly(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// Keeps what a later three-way choice needs: the last snapshot as base (null if there is none),
// whether the edit was a deletion, and the local host in wire form.
Result<Json> parked_record(DatabaseService& db, const Host& h) {
  Json rec = Json::object();
  rec["base"] = TRY(db.coverage_snapshot("hosts", h.id)).value_or(Json(nullptr));
  rec["deleted"] = h.sync_status == 2;
  rec["mine"] = wire::to_json(host_to_wire(h));
  return rec;
}

}  // namespace

Status adopt(DatabaseService& db, const std::string& floor_path, const CoveragePolicy& offered, bool unlocked) {
  const std::string marker = unadopted_marker_path(floor_path);
  auto floor = TRY(read_floor(floor_path));
  const bool pending = offered.revision > floor.revision || exists_quietly(marker);
  if (pending && !unlocked) {
    // The marker goes first. If the floor rose and the marker were then not written, the next call
    // would see neither a higher revision nor a marker, and the queued edits would not be parked.
    TRY(private_file::write(marker, "1"));
    TRY(accept_policy(floor_path, offered));
    return ok();
  }
  if (pending) {
    auto hosts = TRY(db.get_pending_hosts());
    auto snippets = TRY(db.coverage_pending_snippets());
    if (!hosts.empty() || !snippets.empty()) {
      // Pending snippets alone also raise the recovery flag, though only hosts get a parked
      // record.
      TRY(db.set_setting(kRecoveryRequiredKey, "true"));
      for (const auto& h : hosts) {
        auto rec = TRY(parked_record(db, h));
        TRY(db.set_setting(std::string(kParkedHostPrefix) + h.id, rec.dump()));
      }
    }
  }
  // The floor rises after parking and the marker goes last, so a failure on the way leaves the
  // adoption pending and the next call repeats it. The parked records are keyed by host id, so a
  // repeat addresses the same settings.
  const bool rose = TRY(accept_policy(floor_path, offered));
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  if (ec) return fail(ec.message());
  if (rose) LOG_INFO("[Coverage] Coverage floor raised revision:{}", offered.revision);
  return ok();
}

Result<Json> body_step(DatabaseService& db, const CoveragePolicy& policy, Json body, bool include) {
  if (!include || !policy.active() || !body.is_object()) return body;
  body["coverage_revision"] = policy.revision;
  auto actions = body.find("actions");
  if (actions == body.end() || !actions->is_array()) return body;
  for (auto& a : *actions) {
    if (!a.is_object() || a.value("action", Json()) != "upsert") continue;
    const Json type = a.value("type", Json());
    const char* store = type == "host" ? "hosts" : type == "snippet" ? "snippets" : nullptr;
    auto data = a.find("data");
    if (store && data != a.end() && data->is_object() && data->contains("id") && (*data)["id"].is_string()) {
      const std::string id = (*data)["id"].get<std::string>();
      std::optional<Json> from_plan;
      // A recovery plan takes precedence over the snapshot as the source of foreign fields. For an
      // entry with id "h1" and a fork with id "h2", an upload of "h2" takes the fork and one of
      // "h1" takes the merged document; the first matching entry wins.
      if (auto plan_text = TRY(db.get_setting(kRecoveryPlanKey))) {
        auto plan = json::parse(*plan_text);
        if (!plan || !plan->is_array()) return fail(std::string(kQueueInvalid));
        for (const auto& e : *plan) {
          if (!e.is_object() || e.value("store", Json()) != store) continue;
          const Json fork = e.value("fork", Json());
          const bool fork_match = fork.is_object() && fork.value("id", Json()) == id;
          if (e.value("id", Json()) != id && !fork_match) continue;
          from_plan = fork_match ? fork : e.value("merged", Json());
          break;
        }
      }
      auto base = TRY(db.coverage_snapshot(store, id));
      const std::optional<Json>& source = from_plan ? from_plan : base;
      if (source) command_coverage::preserve_foreign_fields(store, *source, *data);
    }
    if (type == "host" && data != a.end() && data->is_object()) {
      // Looked up after the foreign fields are in place, so the list is judged as it will be sent.
      // A non-empty list replaces the single startup command.
      const Json* list =
          command_coverage::leaf(*data, {PathSegment::member("extra"), PathSegment::member("startup_commands")});
      if (list && list->is_array() && !list->empty()) (*data)["startup_command"] = nullptr;
    }
  }
  return body;
}

Result<std::string> readiness(DatabaseService& db, const std::string& floor_path, bool pending_settings_push) {
  if (pending_settings_push) return std::string();
  auto ready = db.coverage_ready();
  if (!ready || !*ready) return std::string();
  std::error_code ec;
  const bool unadopted = std::filesystem::exists(unadopted_marker_path(floor_path), ec);
  if (ec) return fail(ec.message());
  if (unadopted) return std::string();
  return std::string(kCommandsE2ee);
}

bool operation_committing(std::string_view record) {
  auto rec = json::parse(record);
  // Only an unreadable record counts as committing by default; a readable one whose member is
  // missing or not a boolean counts as not committing.
  if (!rec || !rec->is_object()) return true;
  auto c = rec->find("committing");
  return c != rec->end() && c->is_boolean() && c->get<bool>();
}

std::string coverage_error(const Json& reply, std::uint16_t status) {
  const Json* reason = nullptr;
  if (reply.is_object()) {
    // A "detail" member hides "message" even when it is not a recognised reason; with status 409
    // the result is then "COVERAGE_HTTP_409".
    if (auto d = reply.find("detail"); d != reply.end())
      reason = &*d;
    else if (auto m = reply.find("message"); m != reply.end())
      reason = &*m;
  }
  if (reason && reason->is_string())
    if (is_vault_server_reason(reason->get_ref<const std::string&>())) return reason->get<std::string>();
  return "COVERAGE_HTTP_" + std::to_string(status);
}

}  // namespace kt::coverage
