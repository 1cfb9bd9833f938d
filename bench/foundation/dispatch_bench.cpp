// Dispatch overhead of a trivial command (name match, argument decode, body, reply) against
// calling the same body directly; and the task path through the executor.
#include <benchmark/benchmark.h>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/ports/shell_api.hpp"
#include "bench/support/ratio_reporter.hpp"

namespace {

// Both arguments feed the reply: "session-1" has 9 characters and paused adds 1, so the
// benchmarks' payload gives 10.
kt::CommandReply body(kt::CallContext&, const kt::Args& a) {
  return kt::Json(a.get<std::string>("sessionId").size() + (a.get<bool>("paused") ? 1u : 0u));
}

struct Fixture {
  kt::AppState state;
  kt::HeadlessShell shell;
  // Declared after state and shell because members are built in order and the dispatcher is
  // constructed from both.
  kt::Dispatcher d{state, shell};
  Fixture() {
    d.add({"terminal_flow_set_paused",
           kt::ReplyMode::AtOnce,
           {{"sessionId", kt::ArgType::Text}, {"paused", kt::ArgType::Bool}}},
          body);
    // Takes no arguments and returns a fixed reply, so the time measured is nearly all hand-over
    // and waiting.
    d.add({"vault_status", kt::ReplyMode::Task, {}},
          [](kt::CallContext&, const kt::Args&) -> kt::CommandReply { return kt::Json("locked"); });
  }
};

void BM_DirectBody(benchmark::State& st) {
  Fixture f;
  kt::CallContext ctx{.state = f.state, .app = f.shell};
  kt::Args args;
  kt::Json payload = {{"sessionId", "session-1"}, {"paused", true}};
  for (auto _ : st) {
    // The baseline decodes by hand what the dispatcher decodes from its table.
    kt::Args a;
    // The key and stored type must match what body asks for: std::string here, bool for paused.
    a.set("sessionId", std::any(payload["sessionId"].get<std::string>()));
    a.set("paused", std::any(payload["paused"].get<bool>()));
    auto r = body(ctx, a);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectBody);

void BM_DispatchAtOnce(benchmark::State& st) {
  Fixture f;
  kt::Json payload = {{"sessionId", "session-1"}, {"paused", true}};
  for (auto _ : st) {
    kt::CommandReply out;
    // The callback writes through a reference to out, which lives for one iteration, so this
    // relies on the AtOnce reply arriving before the iteration ends.
    f.d.call("terminal_flow_set_paused", payload, [&](kt::CommandReply r) { out = std::move(r); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchAtOnce);

void BM_DispatchTaskRoundTrip(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    // The empty payload is built inside the timed loop, so its small cost counts too.
    auto r = f.d.call_sync("vault_status", kt::Json::object());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DispatchTaskRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kt::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Results are looked up by name, so the strings must follow the registered functions, and the
  // run must come first.
  reporter.print_ratio("dispatch overhead", "BM_DispatchAtOnce", "BM_DirectBody");
  // Dividing by 1000 turns nanoseconds into microseconds, so 2500 prints as 2.50. The target is
  // only printed: the exit code stays 0 when it is missed.
  std::printf("dispatch cost per call: %.2f us (target < 10 us)\n", reporter.time_of("BM_DispatchAtOnce") / 1000.0);
  benchmark::Shutdown();
  return 0;
}
