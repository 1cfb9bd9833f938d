/*
 * Drives the shell hooks without a desktop: a fake window records what is done to it, and a fake
 * host hands out that window and collects emitted events in a recording sink. Tests fill in just
 * the service hooks they need, build the hooks or the main-window handler over the fake host, and
 * call them directly, since the fake event loop returns at once. Results are then read from the
 * fakes' fields or from variables the hook lambdas capture by reference, so those variables must
 * outlive the hooks. The delayed auto-open runs on a manual clock, which its test moves by hand.
 */
#include "app/main/shell_hooks.hpp"

#include <gtest/gtest.h>

#include "app/dispatch/app_state.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "testing/support/recording_sink.hpp"

namespace kt {
namespace {

class FakeWindow final : public MainWindow {
 public:
  std::vector<Rect> mons{Rect{0, 0, 1920, 1080}};
  // Lies right of the single 1920-wide monitor, so set-up finds the window off screen and has to
  // move it.
  Point pos{5000, 100};
  // Empty until set_always_on_top is called, which tells "never touched" apart from "set to
  // false"; moved works the same way.
  std::optional<bool> on_top;
  std::optional<Point> moved;
  int hidden = 0, saved = 0;
  std::vector<std::string> scripts;
  // Kept so that a test can see that set-up attached a handler; the fake never calls it.
  std::function<WindowEventResult(const WindowEvent&)> handler;

  std::vector<Rect> monitors() override { return mons; }
  // No primary monitor, so a fitting position has to come from the monitors() list.
  std::optional<Rect> primary_monitor() override { return std::nullopt; }
  std::optional<Point> outer_position() override { return pos; }
  std::optional<Rect> outer_size() override { return Rect{0, 0, 1000, 700}; }
  void set_always_on_top(bool on) override { on_top = on; }
  void move_to(Point p) override { moved = p; }
  void hide() override { ++hidden; }
  void save_window_state() override { ++saved; }
  void evaluate_script(std::string s) override { scripts.push_back(std::move(s)); }
  void set_event_handler(std::function<WindowEventResult(const WindowEvent&)> h) override { handler = std::move(h); }
};

class FakeHost final : public DesktopShell {
 public:
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  // Built from sink, so sink must stay declared above it: members are initialised in declaration
  // order.
  HeadlessShell headless{sink};
  FakeWindow window;
  bool has_window = true;
  bool tray = true;
  EventSink& events() override { return headless.events(); }
  void post(std::function<void()> fn) override { headless.post(std::move(fn)); }
  bool has_main_window() const override { return has_window; }
  std::filesystem::path app_data_dir() const override { return {}; }
  Status open_url(const std::string& url) override { return headless.open_url(url); }
  void request_exit(int) override {}
  // Follows has_window, so the pointer and has_main_window() cannot disagree.
  MainWindow* main_window() override { return has_window ? &window : nullptr; }
  bool has_tray_icon() const override { return tray; }
  int run_event_loop(Dispatcher&, const AppContext&, ShellHooks) override { return 0; }
};

// Hooks whose only filled entry is get_setting. The lambda holds its own copy of the map, and a
// key that is not in it gives nothing, as for a setting that was never stored.
DesktopHooks with_settings(std::map<std::string, std::string> settings) {
  DesktopHooks h;
  h.get_setting = [settings](const std::string& k) -> std::optional<std::string> {
    auto it = settings.find(k);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };
  return h;
}

// The stored " true\n" still turns always-on-top on, so surrounding white space must not matter.
// The window is centred on the monitor: (1920 - 1000) / 2 = 460 and (1080 - 700) / 2 = 190.
TEST(ShellHooks, SetupAppliesSettingsAndFitsTheWindow) {
  AppState state;
  FakeHost host;
  std::vector<std::string> channels;
  auto h = with_settings({{"always_on_top", " true\n"}, {"update_channel", "beta"}});
  h.set_update_channel = [&](const std::string& c) { channels.push_back(c); };
  auto hooks = make_shell_hooks(state, host, std::move(h));
  hooks.setup(host, &host.window);
  EXPECT_EQ(host.window.on_top, true);
  EXPECT_EQ(channels, std::vector<std::string>{"beta"});
  EXPECT_EQ(host.window.moved, (Point{460, 190}));
  EXPECT_TRUE(host.window.handler);
}

// With a null window, set-up leaves the update channel alone even though "beta" is stored, yet it
// must still run the after_window steps, which start work that needs no window.
TEST(ShellHooks, SetupWithoutWindowSkipsTheWindowSteps) {
  AppState state;
  FakeHost host;
  int later = 0;
  auto h = with_settings({{"update_channel", "beta"}});
  bool channel_set = false;
  h.set_update_channel = [&](const std::string&) { channel_set = true; };
  h.after_window.push_back([&] { ++later; });
  auto hooks = make_shell_hooks(state, host, std::move(h));
  hooks.setup(host, nullptr);
  EXPECT_FALSE(channel_set);
  EXPECT_FALSE(host.window.on_top.has_value());
  EXPECT_EQ(later, 1);
}

// White space around the value is ignored but case is not: " true " hides the window, "True" lets
// it close. Hiding goes with prevent_close and one save of the window state; a close that goes
// through does neither here.
TEST(ShellHooks, CloseToTrayOnlyForExactlyTrueAndWhileTheTrayIconExists) {
  struct Case {
    std::optional<std::string> stored;
    bool tray;
    bool hides;
  };
  // Without a tray icon a hidden window could never come back: the close goes through.
  for (const auto& c :
       {Case{"true", true, true}, Case{" true ", true, true}, Case{"True", true, false}, Case{"false", true, false},
        Case{std::nullopt, true, false}, Case{"true", false, false}, Case{std::nullopt, false, false}}) {
    FakeHost host;
    host.tray = c.tray;
    std::map<std::string, std::string> s;
    if (c.stored) s["close_to_tray"] = *c.stored;
    // The settings hooks are a temporary that is gone after this statement, so the handler has to
    // keep copies of what it uses. The false flag keeps the first-focus auto-open out of this
    // test.
    auto handler = make_main_window_handler(host, with_settings(s), std::make_shared<std::atomic<bool>>(false));
    auto r = handler(WindowEvent{WindowEventKind::CloseRequested});
    EXPECT_EQ(r.prevent_close, c.hides) << c.stored.value_or("(none)") << " tray:" << c.tray;
    EXPECT_EQ(host.window.hidden, c.hides ? 1 : 0);
    EXPECT_EQ(host.window.saved, c.hides ? 1 : 0);
  }
}

// Two Focused events give two probes and two window:focused events; the Unfocused one adds to
// neither count.
TEST(ShellHooks, FocusProbesAndEmitsEveryTime) {
  FakeHost host;
  int probes = 0;
  DesktopHooks h;
  h.probe_on_focus = [&](MainWindow&) { ++probes; };
  auto handler = make_main_window_handler(host, h, std::make_shared<std::atomic<bool>>(false));
  handler(WindowEvent{WindowEventKind::Focused});
  handler(WindowEvent{WindowEventKind::Focused});
  handler(WindowEvent{WindowEventKind::Unfocused});
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(host.sink->events("window:focused").size(), 2u);
}

// The shared flag arms the auto-open, and the first focus clears it, so the second focus finds
// nothing left to start.
TEST(ShellHooks, FirstFocusAutoOpenRunsOnce) {
  FakeHost host;
  ManualClock clock;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto handler = make_main_window_handler(host, DesktopHooks{}, flag, HookLimits{}, &clock);
  handler(WindowEvent{WindowEventKind::Focused});
  handler(WindowEvent{WindowEventKind::Focused});
  EXPECT_FALSE(flag->load());
  // Waits for the delayed task to be asleep on the manual clock. Advancing earlier would be lost
  // on it, as its three seconds would then count from the already advanced time.
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock.sleepers(), 1);
  // Matches the default dev_auto_open_delay of 3000 ms, just enough to wake the sleeper.
  clock.advance(std::chrono::seconds(3));
  for (int i = 0; i < 2000 && host.window.scripts.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Leaves a moment for a second script to turn up, so that the exact comparison below can catch a
  // double run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(host.window.scripts, std::vector<std::string>{kDevAutoOpenScript});
}

TEST(ShellHooks, PageLoadClearsTheStreamAndResumesPausedGates) {
  auto stream = std::make_shared<TerminalStream>();
  auto flow = std::make_shared<TerminalFlow>();
  stream->register_channel(ChannelRef{.id = 7});
  std::vector<FlowGate> gates;
  // Four gates but three pauses: "d" shows that resuming leaves a gate that was not paused as it
  // was.
  for (auto id : {"a", "b", "c", "d"}) gates.push_back(flow->register_gate(id));
  for (auto id : {"a", "b", "c"}) flow->set_paused(id, true);
  DesktopHooks h;
  h.clear_terminal_stream = [stream] { stream->clear(); };
  h.resume_paused_flows = [flow] { return flow->resume_all(); };

  // Finished goes first, while the channel and the pauses are still there to lose: it must change
  // nothing, and only Started resets them.
  on_page_load(PageLoadEvent::Finished, h);
  EXPECT_TRUE(stream->has_channel());
  EXPECT_TRUE(gates[0].paused());

  on_page_load(PageLoadEvent::Started, h);
  EXPECT_FALSE(stream->has_channel());
  for (const auto& g : gates) EXPECT_FALSE(g.paused());
  // Nothing managed: the hook skips both.
  on_page_load(PageLoadEvent::Started, DesktopHooks{});
}

// Of the three arguments, only the one with the program's own scheme counts; the program name and
// the https link are passed over. The login hook is expected to get that link twice, while the
// window is told of it once.
TEST(ShellHooks, SecondLaunchReachesTheLoginAndAnnounces) {
  AppState state;
  FakeHost host;
  std::vector<std::string> handed;
  DesktopHooks h;
  h.handle_deep_link = [&](const std::string& u) { handed.push_back(u); };
  auto hooks = make_shell_hooks(state, host, std::move(h));
  hooks.second_instance({"kestrune-app", "kestruneterminal://auth/cb?code=1", "https://x.example/?code=2"}, "/");
  EXPECT_EQ(handed.size(), 2u);
  for (const auto& u : handed) EXPECT_EQ(u, "kestruneterminal://auth/cb?code=1");
  EXPECT_EQ(host.sink->events("auth:deepLink").size(), 1u);
}

}  // namespace
}  // namespace kt
