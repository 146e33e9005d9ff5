// A console reporter that also keeps each benchmark's time, so a program can
// print its figures as ratios against a baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Plain runs, or the median when repetitions are asked for.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && times_.count(name) == 0) {
        times_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  // "what  a/b x", with the verdict against target when one is given.
  void PrintRatio(const std::string& what, const std::string& a, const std::string& b,
                  double target = 0) const {
    double ta = Time(a), tb = Time(b);
    if (ta == 0 || tb == 0) return;
    double ratio = ta / tb;
    std::printf("%-52s %8.1fx", what.c_str(), ratio);
    if (target > 0) std::printf("   (target %.0fx: %s)", target, ratio <= target ? "met" : "MISSED");
    std::printf("\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench_support
