/*
 * Keeps each benchmark's figures, keyed by function name, as runs are reported, then passes every
 * run on to the console report unchanged. time() and counter() read those figures afterwards and
 * give nothing for a name that was never kept.
 */
#include "MedianReporter.hpp"

#include <charconv>

namespace bench
{

void MedianReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const auto& run : runs)
    {
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // Iterations of a repeated benchmark, and aggregates other than the median such as the
        // mean, are skipped; a later kept run with the same function name replaces the figures.
        if ((!single && !median) || run.error_occurred)
            continue;
        Figures kept{run.GetAdjustedRealTime(), {}};
        for (const auto& [name, value] : run.counters)
            kept.counters[name] = value.value;
        figures_[run.run_name.function_name] = std::move(kept);
    }
    ConsoleReporter::ReportRuns(runs);
}

std::optional<double> MedianReporter::time(const std::string& benchmark) const
{
    const auto found = figures_.find(benchmark);
    if (found == figures_.end())
        return std::nullopt;
    return found->second.time;
}

std::optional<double> MedianReporter::counter(const std::string& benchmark, const std::string& name) const
{
    const auto found = figures_.find(benchmark);
    if (found == figures_.end())
        return std::nullopt;
    const auto value = found->second.counters.find(name);
    if (value == found->second.counters.end())
        return std::nullopt;
    return value->second;
}

std::string decimal(double value, int decimals)
{
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    // A value too long for 64 characters in fixed form, such as 1e300, gives "?"; decimal(3.14159,
    // 2) gives "3.14".
    if (written.ec != std::errc{})
        return "?";
    return {text, written.ptr};
}

} // namespace bench
