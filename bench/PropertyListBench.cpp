// Reading property lists from outside, as every reader does on the main thread: the check and the read
// into plain values together. Arrays of shared references (one object referred to from every element),
// the shape once read in time growing with the square of the elements, from a thousand elements to a
// 4 MiB list of 1,048,573; lists just within the node bound and just beyond it, binary and XML; and the
// largest text and data the byte bound lets through, in both forms. `accepted` says whether the list was
// read (1) or refused (0): either must take far less than 100 ms, the longest the main thread may be held.

#include <Foundation/PropertyList.hpp>

#include <CraftedPropertyLists.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using namespace foundation::test::crafted;

void readOnce(benchmark::State& state, const std::string& bytes)
{
    bool accepted = false;
    for (auto _ : state)
    {
        auto parsed = foundation::parsePropertyList(bytes);
        accepted = parsed.has_value();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["accepted"] = accepted ? 1 : 0;
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

// One array of N four-byte references to one `true`.
void BM_SharedReferences(benchmark::State& state)
{
    readOnce(state, referencesToOne("\x09", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_SharedReferences)
    ->Arg(1000)
    ->Arg(foundation::MaxPropertyListNodes - 1)
    ->Arg(foundation::MaxPropertyListNodes)
    ->Arg(100000)
    ->Arg(1048573)
    ->Unit(benchmark::kMillisecond);

// The same with one-byte references: four times the elements in the same bytes.
void BM_SharedOneByteReferences(benchmark::State& state)
{
    const auto count = static_cast<std::uint64_t>(state.range(0));
    std::string bytes = "bplist00" + withCount(0xA0, count) + std::string(count, '\x01');
    const std::uint64_t second = bytes.size();
    bytes += '\x09';
    const std::uint64_t table = bytes.size();
    bytes += bigEndian(8, 8) + bigEndian(second, 8) + std::string(6, '\0') + "\x08\x01" + bigEndian(2, 8) +
             bigEndian(0, 8) + bigEndian(table, 8);
    readOnce(state, bytes);
}
BENCHMARK(BM_SharedOneByteReferences)->Arg(4 << 20)->Arg((8 << 20) - 64)->Unit(benchmark::kMillisecond);

// N distinct integers in one array, as a large list written by a program would be.
void BM_DistinctIntegers(benchmark::State& state)
{
    const auto count = static_cast<std::uint64_t>(state.range(0));
    std::vector<std::string> objects{std::string()};
    std::vector<std::uint64_t> references;
    for (std::uint64_t i = 0; i < count; ++i)
    {
        objects.push_back('\x13' + bigEndian(i, 8));
        references.push_back(i + 1);
    }
    objects[0] = array(references);
    readOnce(state, binaryList(objects));
}
BENCHMARK(BM_DistinctIntegers)
    ->Arg(foundation::MaxPropertyListNodes - 1)
    ->Arg(foundation::MaxPropertyListNodes)
    ->Unit(benchmark::kMillisecond);

void BM_XmlArray(benchmark::State& state)
{
    readOnce(state, xmlArrayOfTrue(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_XmlArray)
    ->Arg(foundation::MaxPropertyListNodes - 1)
    ->Arg(foundation::MaxPropertyListNodes)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// A dictionary of N entries: keys are nodes too.
void BM_XmlDictionary(benchmark::State& state)
{
    std::string xml = R"(<?xml version="1.0"?><plist version="1.0"><dict>)";
    for (std::int64_t i = 0; i < state.range(0); ++i)
        xml += "<key>k" + std::to_string(i) + "</key><true/>";
    readOnce(state, xml + "</dict></plist>");
}
BENCHMARK(BM_XmlDictionary)->Arg(foundation::MaxPropertyListNodes / 2 - 1)->Unit(benchmark::kMillisecond);

// The byte bound's worth of text: plain (0), with a reference every few characters (1), and with as
// many references at its start as the check lets through (2); and of data.
void BM_LargestText(benchmark::State& state)
{
    std::string xml = R"(<?xml version="1.0"?><plist version="1.0"><string>)";
    const std::string tail = "</string></plist>";
    if (state.range(0) == 2)
        xml += repeated("&amp;", 30);
    while (xml.size() + tail.size() + 8 <= foundation::MaxPropertyListSize)
        xml += state.range(0) == 1 ? "ab&amp;cd" : "abcdefgh";
    readOnce(state, xml + tail);
}
BENCHMARK(BM_LargestText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The byte bound's worth of XML data, base64 in lines of 68 as writers make it.
void BM_LargestXmlData(benchmark::State& state)
{
    std::string xml = R"(<?xml version="1.0"?><plist version="1.0"><data>)";
    const std::string tail = "</data></plist>";
    while (xml.size() + tail.size() + 69 <= foundation::MaxPropertyListSize)
        xml += std::string(68, 'Q') + "\n";
    readOnce(state, xml + tail);
}
BENCHMARK(BM_LargestXmlData)->Unit(benchmark::kMillisecond);

void BM_LargestData(benchmark::State& state)
{
    readOnce(state, sharedData(foundation::MaxPropertyListSize - 256, 1));
}
BENCHMARK(BM_LargestData)->Unit(benchmark::kMillisecond);

} // namespace
