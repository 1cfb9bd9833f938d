// fonts_list_monospace (answered at once, bounded by the lister's time limit) and log_frontend.
#include "app/commands/desktop_groups.hpp"
#include "app/services/desktop/fonts.hpp"
#include "app/services/desktop/frontend_log.hpp"

namespace kt {

void register_fonts_and_log_commands(Dispatcher& d) {
  d.add({"fonts_list_monospace", ReplyMode::AtOnce, {}},
        [](CallContext&, const Args&) -> CommandReply { return Json(fonts::list_monospace()); });

  d.add({"log_frontend", ReplyMode::Task, {{"level", ArgType::Text}, {"message", ArgType::Text}}},
        [](CallContext&, const Args& a) -> CommandReply {
          frontend_log::write(a.get<std::string>("level"), a.get<std::string>("message"));
          return Json(nullptr);
        });
}

}  // namespace kt
