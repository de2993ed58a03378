#pragma once
// The console report every bench prints, plus each benchmark's figures kept for the summary a bench
// prints at the end: those of its median run when it is repeated, of its only run otherwise.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench
{

class MedianReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // The run's adjusted real time, in the benchmark's own unit.
    [[nodiscard]] std::optional<double> time(const std::string& benchmark) const;
    // A user counter as reported ("bytes_per_second" already divided by the time).
    [[nodiscard]] std::optional<double> counter(const std::string& benchmark, const std::string& name) const;

  private:
    struct Figures
    {
        double time = 0;
        std::map<std::string, double> counters;
    };
    // By function name; a run that failed leaves no figures.
    std::map<std::string, Figures> figures_;
};

// `value` with `decimals` places and a decimal point whatever the locale, for figures printed or logged.
[[nodiscard]] std::string decimal(double value, int decimals);

} // namespace bench
