#pragma once
// A project's call and its anchor timed in turns, so that a change in the machine's load
// falls on both alike: `rounds` rounds (NUBELIA_BENCH_ROUNDS, at least 5 unless given), each
// preparing and timing the project, then preparing and timing the anchor (the preparations
// untimed). The benchmark reports both medians in milliseconds (project_ms, anchor_ms),
// their ratio beside the aim (ratio_aim; 0 when there is none) and the one-minute load
// average before and after (/proc/loadavg).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

namespace nubelia::bench {

// A benchmark program's main: runs what the command line asks for, then `close` (a rig made on
// first use and kept for the run: its store or bridge object ends before the process's own
// teardown, where the loggers and their sinks go, whichever benchmarks a filter ran).
inline int run_benchmarks_then(int argc, char** argv, const std::function<void()>& close) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  close();
  benchmark::Shutdown();
  return 0;
}

inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

inline int interleaved_rounds(int fallback = 5) {
  const char* given = std::getenv("NUBELIA_BENCH_ROUNDS");
  const int n = given && *given ? std::atoi(given) : fallback;
  return std::max(1, n);
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

template <typename F>
double elapsed_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Interleaved {
  std::function<void()> prepare_project = [] {};
  std::function<void()> project;
  std::function<void()> after_project = [] {};  // untimed, right after each project run
  std::function<void()> prepare_anchor = [] {};
  std::function<void()> anchor;
  double ratio_aim = 0;
};

// Runs the rounds inside the benchmark's loop (register it with ->Iterations(1)).
inline void run_interleaved(benchmark::State& state, const Interleaved& work, int rounds = interleaved_rounds()) {
  std::vector<double> project, anchor;
  const double load_before = load_average();
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      work.prepare_project();
      project.push_back(elapsed_ms(work.project));
      work.after_project();
      work.prepare_anchor();
      anchor.push_back(elapsed_ms(work.anchor));
    }
  }
  const double p = median_of(project), a = median_of(anchor);
  state.counters["project_ms"] = p;
  state.counters["anchor_ms"] = a;
  state.counters["ratio"] = a > 0 ? p / a : 0;
  state.counters["ratio_aim"] = work.ratio_aim;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average();
}

}  // namespace nubelia::bench
