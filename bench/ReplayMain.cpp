// vavudud-replay FILE [--chunk BYTES] [--size COLUMNSxROWS] [--no-output-text]: feeds a recorded byte
// stream through a view-less Terminal and prints the final screen, so that a recording can be checked by
// eye or in tests. --no-output-text skips the printed text, as a tab without a readable log does.

#include "Replay.hpp"

#include <Misc/GridSize.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{

int usage()
{
    std::cerr << "usage: vavudud-replay FILE [--chunk BYTES] [--size COLUMNSxROWS] [--no-output-text]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path;
    std::size_t chunk = 4096;
    long columns = 80;
    long rows = 24;
    bool outputsText = true;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--chunk" && i + 1 < argc)
        {
            chunk = std::strtoul(argv[++i], nullptr, 10);
            if (chunk == 0)
                return usage();
        }
        else if (arg == "--size" && i + 1 < argc)
        {
            if (std::sscanf(argv[++i], "%ldx%ld", &columns, &rows) != 2 || columns < 2 || rows < 1 ||
                columns > 4096 || rows > 4096)
                return usage();
        }
        else if (arg == "--no-output-text")
        {
            outputsText = false;
        }
        else if (path.empty() && arg.rfind("--", 0) != 0)
        {
            path = arg;
        }
        else
        {
            return usage();
        }
    }
    if (path.empty())
        return usage();
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        std::cerr << "vavudud-replay: cannot read " << path << "\n";
        return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const auto screen = vavudud::replay::run(bytes.str(), chunk, misc::gridSize(columns, rows), outputsText);
    std::cout << vavudud::replay::format(screen);
    return 0;
}
