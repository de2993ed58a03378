#include <OpenSSHWorkerCore/GiveWay.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>

namespace worker
{
namespace
{
// Fields of /proc/PID/stat counted from the state, the first after the command's closing parenthesis:
// the processor the process last ran on, or is queued on, is field 39 of the whole line.
constexpr int ProcessorAfterState = 36;
} // namespace

GiveWay::GiveWay(pid_t rival)
    : stat_(rival > 0 ? ::open(("/proc/" + std::to_string(rival) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)
                      : -1)
{
}

bool GiveWay::rivalWantsThisProcessor() const
{
    if (!stat_)
        return false;
    std::array<char, 1024> buffer{};
    const ssize_t n = ::pread(stat_.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0)
        return false; // gone
    std::string_view line(buffer.data(), static_cast<std::size_t>(n));
    // The command may hold blanks and parentheses: the fields start after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 2] != 'R')
        return false;
    std::string_view rest = line.substr(close + 2);
    for (int field = 0; field < ProcessorAfterState; ++field)
    {
        const std::size_t blank = rest.find(' ');
        if (blank == std::string_view::npos)
            return false;
        rest.remove_prefix(blank + 1);
    }
    int processor = -1;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), processor).ec != std::errc())
        return false;
    return processor == ::sched_getcpu();
}

void GiveWay::yieldToRival(const std::atomic<bool>& stop)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck_)
        return;
    while (!stop.load() && rivalWantsThisProcessor())
        std::this_thread::sleep_for(Nap);
    nextCheck_ = std::chrono::steady_clock::now() + CheckInterval;
}

void GiveWay::waitUntilRivalWaits(const std::atomic<bool>& stop) const
{
    for (int quiet = 0; !stop.load();)
    {
        quiet = rivalWantsThisProcessor() ? 0 : quiet + 1;
        if (quiet == 2)
            return;
        std::this_thread::sleep_for(Nap);
    }
}

} // namespace worker
