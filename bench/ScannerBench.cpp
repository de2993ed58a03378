// Scanner throughput on realistic host output: plain text, SGR-heavy output (coloured listings, compiler
// diagnostics, full-screen programs) and UTF-8 text. Reports bytes per second.

#include <VavuDudEngine/TokenScanner.hpp>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// The corpus builders below append until they reach at least this size (4 MiB), so each one
// overshoots by at most its last piece.
constexpr std::size_t kCorpusSize = 4 << 20;
constexpr std::size_t kChunkSize = 16 << 10; // what a pty read typically hands over

std::string plainText()
{
    // A fixed seed gives the same corpus on every run, so results can be compared between runs.
    std::mt19937 random(1);
    const std::vector<std::string> words = {"the",    "terminal",   "prints", "lines",        "of",
                                            "output", "-rw-r--r--", "1",      "user",         "staff",
                                            "4096",   "Dec",        "12",     "src/main.cpp", "make:"};
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string out;
    std::size_t column = 0;
    while (out.size() < kCorpusSize)
    {
        const auto& word = words[pick(random)];
        out += word;
        // The column counts the word and the separator after it, and a break follows once it
        // passes 70, so lines stay near 70 columns.
        column += word.size() + 1;
        if (column > 70)
        {
            out += "\r\n";
            column = 0;
        }
        else
        {
            out += ' ';
        }
    }
    return out;
}

std::string sgrHeavy()
{
    std::mt19937 random(2);
    std::uniform_int_distribution<int> colour(0, 255);
    // Each step draws one of six kinds, then appends "text ". Kind 5 is a line break, and kind 4
    // moves to column 1 of a row from 1 to 24 and erases that line.
    std::uniform_int_distribution<int> kind(0, 5);
    std::string out;
    while (out.size() < kCorpusSize)
    {
        switch (kind(random))
        {
            case 0: out += "\x1b[0m"; break;
            // The value modulo 8 gives bold with foreground 30 to 37.
            case 1: out += "\x1b[1;3" + std::to_string(colour(random) % 8) + "m"; break;
            case 2: out += "\x1b[38;5;" + std::to_string(colour(random)) + "m"; break;
            case 3:
                out += "\x1b[48;2;" + std::to_string(colour(random)) + ";" + std::to_string(colour(random)) +
                       ";" + std::to_string(colour(random)) + "m";
                break;
            case 4: out += "\x1b[" + std::to_string(colour(random) % 24 + 1) + ";1H\x1b[K"; break;
            default: out += "\r\n"; break;
        }
        out += "text ";
    }
    return out;
}

std::string utf8Text()
{
    // The pieces are cycled in order with no randomness.
    const std::vector<std::string> pieces = {"中文字符 ", "日本語のテキスト ", "Ελληνικά ", "Русский текст ",
                                             "emoji 😀🎉 ", "naïve café ",       "\r\n"};
    std::string out;
    for (std::size_t i = 0; out.size() < kCorpusSize; ++i)
        out += pieces[i % pieces.size()];
    return out;
}

void scanCorpus(benchmark::State& state, const std::string& corpus)
{
    std::vector<std::string> chunks;
    // Chunks are cut at fixed byte offsets before the timed loop, so only scanning is timed, and a
    // sequence can straddle two chunks as it can across pty reads.
    for (std::size_t at = 0; at < corpus.size(); at += kChunkSize)
        chunks.push_back(corpus.substr(at, kChunkSize));
    vavudud::TokenScanner scanner;
    vavudud::TokenList tokens;
    for (auto _ : state)
    {
        for (const auto& chunk : chunks)
        {
            // The list is cleared for each chunk, so it only ever holds one chunk's tokens.
            tokens.clear();
            scanner.scan(chunk, tokens);
            benchmark::DoNotOptimize(tokens.data());
        }
    }
    // Each iteration scans the whole corpus once, so throughput is iterations times corpus size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(corpus.size()));
}

void BM_ScanPlainText(benchmark::State& state)
{
    // The static is built once per process rather than for each run of the benchmark.
    static const std::string corpus = plainText();
    scanCorpus(state, corpus);
}

void BM_ScanSgrHeavy(benchmark::State& state)
{
    static const std::string corpus = sgrHeavy();
    scanCorpus(state, corpus);
}

void BM_ScanUtf8(benchmark::State& state)
{
    static const std::string corpus = utf8Text();
    scanCorpus(state, corpus);
}

void BM_ScanMixed(benchmark::State& state)
{
    static const std::string corpus = [] {
        const auto plain = plainText();
        const auto sgr = sgrHeavy();
        const auto utf8 = utf8Text();
        std::string mixed;
        // Each round adds 1,000 bytes from each source at the same offset, so about 1,399 rounds
        // fill 4 MiB while offsets stay near 1.4 MB, well inside each source; slices can cut
        // escape and UTF-8 sequences.
        for (std::size_t at = 0; mixed.size() < kCorpusSize; at += 1000)
            mixed += plain.substr(at, 1000) + sgr.substr(at, 1000) + utf8.substr(at, 1000);
        return mixed;
    }();
    scanCorpus(state, corpus);
}

} // namespace

BENCHMARK(BM_ScanPlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSgrHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanMixed)->Unit(benchmark::kMillisecond);
