#pragma once
// Generated host output for the throughput and memory benchmarks: each corpus is made here, the same
// bytes on every run, so the engine and libvterm are measured on identical input.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench
{

struct Corpus
{
    std::string name;
    std::string bytes;
};

// Every throughput corpus, about `size` bytes each.
[[nodiscard]] std::vector<Corpus> throughputCorpora(std::size_t size);

// The screen-shaped corpora among them drawn for 120x40 instead of 80x24 (named "<corpus>_120x40"): the
// shape of the benchmarks' terminal. The others carry no screen shape (scrolling, CJK and emoji text,
// wide-character scrolling are the same bytes at any size), so they have no second form.
[[nodiscard]] std::vector<Corpus> wideScreenCorpora(std::size_t size);

// `count` lines of coloured 120-column output, handed to `sink` in pieces of about `piece` bytes so the
// whole text never has to sit in memory.
void colouredLines(int count, std::size_t piece, const std::function<void(std::string_view)>& sink);

} // namespace bench
