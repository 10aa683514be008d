// Wildcard matching: the patterns that made the walk blow up, against a plain match
// of a text of the same size; the ratios to the plain match are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lbtext.h"
#include "lbupper.h"
#include "tempdir.h"
#include "tracer.h"

namespace {

std::string Repeat(const std::string& unit, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += unit;
  return s;
}

void Match(benchmark::State& state, const std::string& text, const std::string& pattern, bool bar) {
  const UTF8* t = reinterpret_cast<const UTF8*>(text.data());
  const UTF8* p = reinterpret_cast<const UTF8*>(pattern.data());
  for (auto _ : state) benchmark::DoNotOptimize(__WildcardMatchRange(t, t + text.size(), p, p + pattern.size(), bar));
  state.counters["cells"] = double(text.size() + 1) * double(pattern.size() + 1);
}

// Baseline: a 2,000-character text against itself.
void BM_Plain_2000(benchmark::State& state) {
  const std::string text = Repeat("abcdefghij", 200);
  Match(state, text, text, false);
}

// Stars everywhere, text 20,000 x pattern 1,002.
void BM_Stars_20000x1002(benchmark::State& state) {
  Match(state, std::string(20000, 'a'), Repeat("*a", 500) + "*b", false);
}

// Stars everywhere, text 2,000 x pattern 2,000.
void BM_Stars_2000x2000(benchmark::State& state) {
  Match(state, std::string(2000, 'a'), Repeat("*a", 999) + "*b", false);
}

// 666 bytes of bad UTF-8 against a bar and star chain.
void BM_BadUtf8Bars_666x666(benchmark::State& state) {
  Match(state, std::string(666, '\x80'), "|*" + Repeat("|", 663) + "x", true);
}

BENCHMARK(BM_Plain_2000);
BENCHMARK(BM_Stars_20000x1002);
BENCHMARK(BM_Stars_2000x2000);
BENCHMARK(BM_BadUtf8Bars_666x666);

// Keeps the real time of every run for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) m_aTimes[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto base = m_aTimes.find("BM_Plain_2000");
    if (base == m_aTimes.end() || base->second <= 0) return;
    std::printf("\nTime against BM_Plain_2000:\n");
    for (const auto& [name, time] : m_aTimes) std::printf("  %-28s %10.1f x\n", name.c_str(), time / base->second);
  }

 private:
  std::map<std::string, double> m_aTimes;
};

}  // namespace

int main(int argc, char** argv) {
  // Assertion reports (the bad UTF-8 case makes one per match) go to a log folder, not the console.
  const CTempDir folder;
  const CLBText f(reinterpret_cast<const UTF8*>(folder.Path().c_str()));
  CTracer::SetDefaultLevelAndPath(1, f.BufferWideConst());
  benchmark::Initialize(&argc, argv);
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  CTracer::SetDefaultLevelAndPath(1, nullptr);
  return 0;
}
