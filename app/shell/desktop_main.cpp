#include "app/shell/desktop_main.hpp"

#include <malloc.h>

#include <string>
#include <utility>
#include <vector>

#include "app/main/web_assets.hpp"
#include "app/shell/gtk_shell.hpp"

namespace kt::shell {

int run_desktop_program(int argc, char** argv, StartupObserver observe) {
  // Page messages and pushes of a few hundred KiB come and go many times a second; with the
  // default limits each one mapped fresh pages or shrank the heap, only to grow it again.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  ShellOptions options;
  options.argv.assign(argv, argv + argc);
  for (std::size_t i = 1; i < options.argv.size(); ++i)
    if (options.argv[i] == "--automation") options.automation = true;

  GtkShell shell(std::move(options));
  if (auto forwarded = shell.forward_to_primary()) return *forwarded;
  return run_app(argc, argv, shell, embedded_asset_set(), std::move(observe));
}

}  // namespace kt::shell
