#include "OwnHome.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace bench
{
namespace
{
// Set for the program the wrapper runs: that one stays where it is.
constexpr const char* InOwnHome = "VELK_BENCH_IN_OWN_HOME";
} // namespace

void runInOwnHome(int argc, char** argv)
{
    if (std::getenv(InOwnHome) != nullptr)
        return;
    std::error_code ec;
    // This program by its real path: the wrapper changes nothing else, not even the folder it runs in.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
    {
        std::fprintf(stderr, "%s: cannot find this program's own path: %s\n", argv[0], ec.message().c_str());
        std::exit(1);
    }
    std::string wrapper = VELK_BENCH_HOME_WRAPPER;
    std::vector<char*> arguments{wrapper.data(), const_cast<char*>(self.c_str())};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    ::setenv(InOwnHome, "1", 1);
    ::execv(wrapper.c_str(), arguments.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], wrapper.c_str(), std::strerror(errno));
    std::exit(1);
}

} // namespace bench
