// kestrune-app with one command more, for the window tests and the events bench:
// "test_native_push" {event, payloads, count} emits the list of payloads (each one JSON text,
// sent on as it is) `count` times, in order, through the shell's event sink from a command
// worker, as a service does; the page sees what native pushes arriving faster than it takes
// them look like. Everything else is the program users run.
#include <cstdint>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/ports/event_sink.hpp"
#include "app/ports/shell_api.hpp"
#include "app/shell/desktop_main.hpp"
#include "kt/json_writer.hpp"

int main(int argc, char** argv) {
  return kt::shell::run_desktop_program(argc, argv, [](kt::Core& core) {
    core.dispatcher->add(
        {"test_native_push",
         kt::ReplyMode::Task,
         {{"event", kt::ArgType::Text}, {"payloads", kt::ArgType::TextList}, {"count", kt::ArgType::U32}}},
        [](kt::CallContext& ctx, const kt::Args& a) -> kt::CommandReply {
          const auto& texts = a.get<std::vector<std::string>>("payloads");
          for (const auto& t : texts)
            if (!kt::json::accepts(t)) return kt::reply_error("each payload must be one JSON text");
          const std::string& event = a.get<std::string>("event");
          // Each emit gets its own text, as a service's payload is its own.
          for (std::uint32_t i = 0, n = a.get<std::uint32_t>("count"); i < n; ++i)
            for (const auto& t : texts) ctx.app.events().emit_text(event, t);
          return kt::Json(nullptr);
        });
  });
}
