#include "app_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kt::e2e {

namespace {

// The expression is spliced into the script, since the page's policy may refuse eval.
std::string wait_script(const std::string& expr) {
  return R"JS(
  const [ms, done] = arguments;
  const t0 = Date.now();
  (function poll() {
    let v = null;
    try { v = ()JS" +
         expr + R"JS(); } catch (e) { v = null; }
    if (v || Date.now() - t0 > ms) return done(v || null);
    setTimeout(poll, 25);
  })();
)JS";
}

constexpr const char* kKey = R"JS(
  const [key, ctrl, shift] = arguments;
  document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: ctrl, shiftKey: shift, bubbles: true, cancelable: true }));
  return document.querySelectorAll(".kt-tab").length;
)JS";

}  // namespace

Display* AppWindow::display_ = nullptr;

void AppWindow::SetUpTestSuite() { display_ = new Display(); }

void AppWindow::TearDownTestSuite() {
  delete display_;
  display_ = nullptr;
}

void AppWindow::SetUp() {
  session_ = std::make_unique<Session>(*display_, extra_env());
  ASSERT_EQ(session_->wait_ready(), "1");
}

void AppWindow::TearDown() {
  if (HasFailure() && session_) {
    std::cerr << session_->log_tails();
    try {
      auto shown = session_->execute(R"JS(
        return Array.from(document.querySelectorAll('.kt-status-list li')).map((e) => e.textContent).join('\n');
      )JS");
      std::cerr << "---- status messages ----\n" << shown.get<std::string>() << "\n";
      auto term = session_->execute(
          "const t = window.__KT_APP__ && window.__KT_APP__.activeTerminal(); return t ? t.bufferText().trimEnd() : "
          "'';");
      std::cerr << "---- active terminal ----\n" << term.get<std::string>() << "\n";
    } catch (const std::exception&) {
    }
  }
  session_.reset();
}

nlohmann::json AppWindow::invoke(const std::string& cmd, const nlohmann::json& args) {
  return session_->execute_async(R"JS(
    const [cmd, args, done] = arguments;
    window.__KT__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: e }));
  )JS",
                                 {cmd, args});
}

nlohmann::json AppWindow::wait_for(const std::string& expr, int ms) {
  // Under load the driver now and then fails an async script with an empty "unknown error", and
  // a poll that was running when the page reloaded ends with "before the unload event"; a poll
  // has no side effects, so it is asked again.
  for (int attempt = 0;; ++attempt) {
    try {
      return session_->execute_async(wait_script(expr), {ms});
    } catch (const std::runtime_error& e) {
      std::string_view what = e.what();
      bool transient = what.find("\"unknown error\"") != std::string_view::npos ||
                       what.find("before the unload event") != std::string_view::npos;
      if (attempt > 1 || !transient) throw;
      std::cerr << "wait_for: retrying after " << what << "\n";
    }
  }
}

int AppWindow::key(const std::string& k, bool ctrl, bool shift) {
  return session_->execute(kKey, {k, ctrl, shift}).get<int>();
}

void AppWindow::shot(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = output_dir() / (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::create_directories(dir);
  // A snapshot can fail while the view is still compositing a frame.
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      auto png = session_->screenshot();
      std::ofstream(dir / (name + ".png"), std::ios::binary) << png;
      return;
    } catch (const std::exception& e) {
      std::cerr << "screenshot " << name << " attempt " << attempt << ": " << e.what() << "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
}

}  // namespace kt::e2e
