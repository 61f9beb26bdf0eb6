// Helpers of the Google Benchmark programs that measure a speed-up over threads: the thread
// counts to run, a reporter that adds the "speedup" counter, and a main that uses it.
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace kovadb::bench {

// Registers 1, 2 and 4 threads (those below the machine's cores) and all of the cores.
inline void thread_counts(benchmark::internal::Benchmark* b) {
  const auto cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t : {1, 2, 4})
    if (t < cores) b->Arg(t);
  b->Arg(cores);
}

// Adds "speedup" to each run that carries a "threads" counter: its rate over that of the last
// one-thread run. Benchmarks registered in thread order (thread_counts) have their one-thread
// run first.
class SpeedupReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (Run& run : copy) {
      if (run.counters.find("threads") == run.counters.end()) continue;
      const double seconds = run.GetAdjustedRealTime();
      if (seconds <= 0.0) continue;
      const double rate = 1.0 / seconds;
      if (run.counters["threads"].value == 1.0) one_thread_rate_ = rate;
      if (one_thread_rate_ > 0.0) run.counters["speedup"] = rate / one_thread_rate_;
    }
    ConsoleReporter::ReportRuns(copy);
  }

 private:
  double one_thread_rate_ = 0.0;
};

// The body of main for a program whose runs report their speed-up.
inline int run_with_speedup(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SpeedupReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kovadb::bench
