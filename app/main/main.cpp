// Entry point of kestrune-app. Without the window (headless builds) start-up runs and returns.
#include "app/main/startup.hpp"

namespace {
class NoWindow final : public kt::ShellHost {
 public:
  std::expected<void, kt::FatalError> run(kt::Core&) override { return {}; }
};
}  // namespace

int main(int argc, char** argv) {
  NoWindow host;
  return kt::run_app(argc, argv, host);
}
