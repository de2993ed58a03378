#include "VelkCore/Fatal.hpp"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace velk
{

namespace
{

void writeStandardError(std::string_view message)
{
    // Plain write(2): the standard streams may be what broke.
    auto put = [](std::string_view text) {
        while (!text.empty())
        {
            const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
            if (n <= 0)
                return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    put("fatal: ");
    put(message);
    put("\n");
}

std::atomic<FatalHook> installedHook{nullptr};

// A hook that fails fatally itself must not loop.
thread_local bool inFatal = false;

} // namespace

FatalHook setFatalHook(FatalHook hook) noexcept { return installedHook.exchange(hook); }

void fatal(std::string_view message) noexcept
{
    if (!inFatal)
    {
        inFatal = true;
        const FatalHook hook = installedHook.load();
        (hook ? hook : writeStandardError)(message);
    }
    else
    {
        writeStandardError(message);
    }
    std::abort();
}

} // namespace velk
