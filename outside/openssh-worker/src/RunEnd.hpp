#pragma once
// How an ssh or sftp run ends, shared by their states: the application's request to end it and the
// run's own end, after its exit report.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace worker
{

struct RunEnd
{
    mutable std::mutex mutex; // the flags below, and what a run's state guards along with them
    std::condition_variable changed;
    bool finished = false;           // reportExit has been sent
    bool terminateRequested = false; // by the application, through terminate()

    [[nodiscard]] bool wasTerminateRequested() const
    {
        std::lock_guard lock(mutex);
        return terminateRequested;
    }

    [[nodiscard]] bool isFinished() const
    {
        std::lock_guard lock(mutex);
        return finished;
    }

    void markFinished()
    {
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }

    bool waitFinished(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return finished; });
    }
};

} // namespace worker
