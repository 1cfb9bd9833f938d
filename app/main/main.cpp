// Entry point of kestrune-app. A later launch hands its arguments to the running instance and
// ends; the first one builds the application state headlessly, then hands over to the window.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/dispatcher.hpp"
#include "app/commands/commands.hpp"
#include "app/env/data_dir.hpp"
#include "app/main/app_config.hpp"
#include "app/main/shell_hooks.hpp"
#include "app/main/web_assets.hpp"
#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"
#include "app/shell/gtk_shell.hpp"
#include "logger_qm.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kt::shell::ShellOptions options;
  options.argv = args;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") options.automation = true;

  kt::shell::GtkShell shell(std::move(options));
  if (auto forwarded = shell.forward_to_primary()) return *forwarded;

  logger_qm::Config log;
  log.directory = kt::env::get_log_dir();
  if (auto r = logger_qm::init(log); !r) {
    std::fprintf(stderr, "Failed to initialize logger: %s\n", r.error().message.c_str());
    return 101;
  }

  auto context = kt::build_app_context_on_thread(kt::embedded_asset_set());
  if (!context) {
    std::fprintf(stderr, "building the application context failed during creation: %s\n",
                 context.error().message.c_str());
    return 101;
  }

  kt::AppState state;
  kt::Dispatcher dispatcher(state, shell.api());
  kt::register_all_commands(dispatcher);
  auto stream = std::make_shared<kt::TerminalStream>();
  auto flow = std::make_shared<kt::TerminalFlow>();
  dispatcher.set_managed(stream, flow, nullptr);

  kt::DesktopHooks hooks;
  hooks.clear_terminal_stream = [stream] { stream->clear(); };
  hooks.resume_paused_flows = [flow] { return flow->resume_all(); };
  hooks.set_update_channel = [](const std::string& ch) { kt::env::set_channel(ch); };
  int rc = shell.run_event_loop(state, dispatcher, *context, kt::make_shell_hooks(state, shell, std::move(hooks)));
  logger_qm::shutdown();
  return rc;
}
