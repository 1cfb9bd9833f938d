// Entry point of kestrune-app. A later launch hands its arguments to the running instance and
// ends; the first one runs start-up, which hands over to the window.
#include <string>
#include <vector>

#include "app/main/startup.hpp"
#include "app/main/web_assets.hpp"
#include "app/shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  kt::shell::ShellOptions options;
  options.argv.assign(argv, argv + argc);
  for (std::size_t i = 1; i < options.argv.size(); ++i)
    if (options.argv[i] == "--automation") options.automation = true;

  kt::shell::GtkShell shell(std::move(options));
  if (auto forwarded = shell.forward_to_primary()) return *forwarded;
  return kt::run_app(argc, argv, shell, kt::embedded_asset_set());
}
