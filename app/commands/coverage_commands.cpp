// The coverage group: status, flush, migration, restore of last good values and conflict
// resolution, each one call into the coverage service.
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/coverage/coverage_service.hpp"

namespace kt {
namespace {

constexpr std::string_view kNoCoverage = "Sync engine is not available";

// Registers a body that needs the coverage service. The wrapper looks the service up in the state
// on each call and not at registration, so the service may be set after the group has been
// registered.
void add(Dispatcher& d, CommandSpec spec, std::function<CommandReply(CoverageService&, const Args&)> body) {
  d.add(std::move(spec), [body = std::move(body)](CallContext& c, const Args& a) -> CommandReply {
    // Without a service every command of this group answers with this error, and the bodies can
    // take a reference without checking for null.
    if (!c.state.coverage) return reply_error(std::string(kNoCoverage));
    return body(*c.state.coverage, a);
  });
}

}  // namespace

void register_coverage_commands(Dispatcher& d) {
  add(d, {"vault_coverage_flush", ReplyMode::Task, {}},
      [](CoverageService& c, const Args&) { return to_reply(c.flush()); });
  add(d, {"vault_coverage_migrate", ReplyMode::Task, {{"action", ArgType::Text}, {"confirmScalar", ArgType::Bool}}},
      [](CoverageService& c, const Args& a) {
        return to_reply(c.migrate(a.get<std::string>("action"), a.get<bool>("confirmScalar")));
      });
  add(d, {"vault_coverage_resolve", ReplyMode::Task, {{"keepMine", ArgType::Bool}, {"keepBoth", ArgType::Bool, true}}},
      [](CoverageService& c, const Args& a) {
        // keepBoth wins over keepMine: with both true the call is resolve_choice(false, true), and
        // keepMine is not read. The page must still send keepMine, because the spec does not mark
        // it optional. A missing keepBoth counts as false, so keepMine then decides alone.
        if (a.opt<bool>("keepBoth").value_or(false)) return to_reply(c.resolve_choice(false, true));
        return to_reply(c.resolve_choice(a.get<bool>("keepMine"), false));
      });
  add(d, {"vault_coverage_restore", ReplyMode::Task, {{"store", ArgType::Text}, {"id", ArgType::Text}}},
      [](CoverageService& c, const Args& a) {
        return to_reply(c.restore_last_good(a.get<std::string>("store"), a.get<std::string>("id")));
      });
  add(d, {"vault_coverage_status", ReplyMode::Task, {}},
      [](CoverageService& c, const Args&) { return to_reply(c.status()); });
}

}  // namespace kt
