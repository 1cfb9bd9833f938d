// The shell's own operations that pages call as "plugin:<area>|<op>" (after the command
// authority admitted them): app facts, events, window title and maximise, the URL opener,
// dialogs and notifications. Main thread only; dialogs reply when the person answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"

namespace kt {
struct AppContext;
}

namespace kt::shell {

class GtkShell;

class ShellOps {
 public:
  ShellOps(GtkShell& shell, const AppContext& context, std::vector<std::string> launch_argv);
  void call(const std::string& name, nlohmann::json args, std::function<void(CommandReply)> respond);

 private:
  GtkShell& shell_;
  const AppContext& context_;
  std::vector<std::string> launch_argv_;
};

}  // namespace kt::shell
