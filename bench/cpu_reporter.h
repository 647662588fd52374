#pragma once
// Google Benchmark's console table, with each run's CPU time per iteration
// kept by name for the ratios a benchmark prints after the table.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zrsbench {

class CpuTimeReporter : public benchmark::ConsoleReporter {
 public:
  // aggregate: the aggregate ("mean", "median") that stands for the runs
  // when --benchmark_repetitions asks for several. Plain text: colour codes
  // would clutter a saved run.
  explicit CpuTimeReporter(std::string aggregate) : ConsoleReporter(OO_Tabular), aggregate_(std::move(aggregate)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if ((r.run_type == Run::RT_Iteration && r.iterations > 0) ||
          (r.run_type == Run::RT_Aggregate && r.aggregate_name == aggregate_))
        ns_[r.run_name.str()] = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  // CPU nanoseconds per iteration of the named run; 0 when it did not run.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::string aggregate_;
  std::map<std::string, double> ns_;
};

// Runs the benchmarks the command line selects into reporter; false when the
// command line holds an argument Google Benchmark does not know.
inline bool runBenchmarks(int argc, char** argv, CpuTimeReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace zrsbench
