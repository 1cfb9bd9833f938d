// Entry point of kestrune-app. A later launch hands its arguments to the running instance and
// ends; the first one runs start-up, which hands over to the window.
#include <malloc.h>

#include <string>
#include <vector>

#include "app/main/startup.hpp"
#include "app/main/web_assets.hpp"
#include "app/shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  // Page messages and pushes of a few hundred KiB come and go many times a second; with the
  // default limits each one mapped fresh pages or shrank the heap, only to grow it again.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  kt::shell::ShellOptions options;
  options.argv.assign(argv, argv + argc);
  for (std::size_t i = 1; i < options.argv.size(); ++i)
    if (options.argv[i] == "--automation") options.automation = true;

  kt::shell::GtkShell shell(std::move(options));
  if (auto forwarded = shell.forward_to_primary()) return *forwarded;
  return kt::run_app(argc, argv, shell, kt::embedded_asset_set());
}
