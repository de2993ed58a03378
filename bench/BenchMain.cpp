// main() of the benches that need nothing but their registered benchmarks: Google Benchmark's own, run
// in a home of its own.

#include "OwnHome.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
