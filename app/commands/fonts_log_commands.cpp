// fonts_list_monospace (answered at once, bounded by the lister's time limit) and log_frontend.
#include "app/commands/desktop_groups.hpp"
#include "app/services/fonts.hpp"
#include "app/services/frontend_log.hpp"

namespace kt {

void register_fonts_and_log_commands(Dispatcher& d) {
  d.bind("fonts_list_monospace", [](CallContext&, const Args&) -> CommandReply {
    return Json(fonts::list_monospace());
  });

  d.bind("log_frontend", [](CallContext&, const Args& a) -> CommandReply {
    frontend_log::write(a.get<std::string>("level"), a.get<std::string>("message"));
    return Json(nullptr);
  });
}

}  // namespace kt
