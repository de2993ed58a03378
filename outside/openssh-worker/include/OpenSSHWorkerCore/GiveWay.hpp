#pragma once
// Lets work that nobody waits for yet step aside for a process that matters more.
//
// Lowering the thread's own priority is not enough: with the kernel's automatic session groups
// (sched_autogroup_enabled), processor time is first shared fairly between sessions, and a priority
// counts only inside its own. ssh runs in a session of its own, so an idle-priority search in the
// worker still took half of the processor ssh was on, in whole scheduler ticks, while ssh logged in.

#include <VelkCore/UniqueFd.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>

namespace worker
{

class GiveWay
{
  public:
    // `rival` is read through /proc; a process that is gone or cannot be read is never waited for.
    explicit GiveWay(pid_t rival);

    // Called often by the working thread: returns at once unless the rival waits for the processor this
    // thread is on; then sleeps in short naps until it no longer does or `stop` is set. Looks at most
    // once per check interval. Only the rival's main thread is looked at (ssh has no other).
    void yieldToRival(const std::atomic<bool>& stop);

    // Before a stretch of work that cannot stop to look (loading a library): sleeps in naps until the
    // rival has not wanted this processor at two looks a nap apart, as when it waits for a server, or
    // until `stop` is set. A moment's wait of the rival (a file read) is not taken for one.
    void waitUntilRivalWaits(const std::atomic<bool>& stop) const;

    // Whether the rival is runnable on the processor the calling thread runs on now.
    [[nodiscard]] bool rivalWantsThisProcessor() const;

    // How long the working thread goes on between two looks, and how long each nap lasts.
    static constexpr std::chrono::microseconds CheckInterval{250};
    static constexpr std::chrono::milliseconds Nap{1};

  private:
    velk::UniqueFd stat_;
    std::chrono::steady_clock::time_point nextCheck_{};
};

} // namespace worker
