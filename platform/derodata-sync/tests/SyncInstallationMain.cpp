// One installation as a process of its own: `sync-installation DATA SHARED NAME COUNT` leeches (unless
// it is already attached), saves COUNT profiles named NAME-i one save each, merging after every few, and
// merges once more at the end. Exits 0 when every step succeeded.

#include <SyncFixture.hpp>

#include <cstdio>
#include <string>

using namespace derodata;
using namespace derodata::sync::testing;

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: sync-installation DATA SHARED NAME COUNT\n");
        return 2;
    }
    Installation installation(argv[1], argv[2]);
    if (!installation.ensemble->isLeeched())
        if (auto error = installation.leech())
        {
            std::fprintf(stderr, "leech: %s\n", error->description().c_str());
            return 1;
        }
    const std::string name = argv[3];
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i)
    {
        installation.change([&](Context& c) { insertProfile(c, name + "-" + std::to_string(i), 22 + i); });
        if (i % 5 == 4)
            if (auto error = installation.merge())
            {
                std::fprintf(stderr, "merge: %s\n", error->description().c_str());
                return 1;
            }
    }
    if (auto error = installation.merge())
    {
        std::fprintf(stderr, "merge: %s\n", error->description().c_str());
        return 1;
    }
    return 0;
}
