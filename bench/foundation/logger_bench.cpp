// Logger throughput: a caller's cost per line while the writer keeps up, and with the queue
// full (lines dropped), against formatting the same line alone.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/support/ratio_reporter.hpp"
#include "logger_qm.hpp"

namespace {

// Every benchmark here logs into this one directory. Creating it again does nothing when it
// exists, and its files stay after the run.
std::filesystem::path bench_dir() {
  auto d = std::filesystem::temp_directory_path() / "kt-logger-bench";
  std::filesystem::create_directories(d);
  return d;
}

void BM_FormatOnly(benchmark::State& st) {
  auto l = logger_qm::Logger::create({.directory = bench_dir()});
  for (auto _ : st) {
    // Same level and text as BM_LogLine, so the ratio between them compares equal lines.
    auto line = l->format_line(logger_qm::Level::Info, "[Bench] key:value n:42");
    benchmark::DoNotOptimize(line);
  }
  l->shutdown();
}
BENCHMARK(BM_FormatOnly);

void BM_LogLine(benchmark::State& st) {
  auto l = logger_qm::Logger::create({.directory = bench_dir()});
  for (auto _ : st) l->log(logger_qm::Level::Info, "[Bench] key:value n:42");
  // A count above zero means the queue overflowed during the run, so the time no longer describes
  // a writer that keeps up.
  st.counters["dropped"] = static_cast<double>(l->dropped());
  l->shutdown();
}
BENCHMARK(BM_LogLine);

void BM_LogLineQueueFull(benchmark::State& st) {
  auto l = logger_qm::Logger::create({.directory = bench_dir()});
  // Filling happens before the timed loop and is not measured. The library may call this function
  // several times with growing iteration counts, and each call fills a new logger.
  for (int i = 0; i < 200000; ++i) l->log(logger_qm::Level::Info, "[Bench] filling the queue");
  for (auto _ : st) l->log(logger_qm::Level::Info, "[Bench] key:value n:42");
  // Lines dropped while filling are counted here too, not just those from the timed loop.
  st.counters["dropped"] = static_cast<double>(l->dropped());
  l->shutdown();
}
BENCHMARK(BM_LogLineQueueFull);

void BM_FilteredOut(benchmark::State& st) {
  auto l = logger_qm::Logger::create({.directory = bench_dir()});
  // Only the directory is configured, so the logger's default level decides whether Debug is
  // filtered.
  for (auto _ : st) l->log(logger_qm::Level::Debug, "[Bench] not written");
  l->shutdown();
}
BENCHMARK(BM_FilteredOut);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kt::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("log call, writer keeping up", "BM_LogLine", "BM_FormatOnly");
  reporter.print_ratio("log call, queue full", "BM_LogLineQueueFull", "BM_FormatOnly");
  benchmark::Shutdown();
  return 0;
}
