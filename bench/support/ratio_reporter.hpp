// A console reporter that also remembers each benchmark's real and CPU time per iteration, so
// a benchmark program can print our figure beside its baseline as a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace kt::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu_times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<label>: ours/baseline = x.xx" when both ran.
  void print_ratio(const std::string& label, const std::string& ours, const std::string& baseline) const {
    auto a = times_.find(ours), b = times_.find(baseline);
    if (a == times_.end() || b == times_.end() || b->second == 0) return;
    std::printf("%s: %s / %s = %.2f\n", label.c_str(), ours.c_str(), baseline.c_str(), a->second / b->second);
  }
  // The same with the CPU time of the benchmark's own thread on both sides.
  void print_cpu_ratio(const std::string& label, const std::string& ours, const std::string& baseline) const {
    auto a = cpu_times_.find(ours), b = cpu_times_.find(baseline);
    if (a == cpu_times_.end() || b == cpu_times_.end() || b->second == 0) return;
    std::printf("%s: %s / %s (CPU) = %.2f\n", label.c_str(), ours.c_str(), baseline.c_str(), a->second / b->second);
  }
  double time_of(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

}  // namespace kt::bench
