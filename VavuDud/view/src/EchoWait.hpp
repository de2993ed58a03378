#pragma once
// The main thread's wait for the echo of a typed key. Main thread only.
//
// The echo comes back from the program within a fraction of a millisecond, read and applied on other
// threads, which then wake the main thread to draw it. Asleep, the main thread takes tens of
// microseconds to wake (far more in a virtual machine than the rest of its work on the echo); so for a
// little while after a key went out it polls its event sources without sleeping, yielding the processor
// to any thread that wants it. Anything ready (the echo's hand-over, input, a timer that falls due) ends
// the wait at once, so nothing waits longer than it would have. An echo that did not come within the
// patience (a remote host's) turns the wait off until an echo comes that quickly again.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace vavudud::view
{

class EchoWait
{
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    static constexpr std::chrono::microseconds Patience{1000};

    explicit EchoWait(std::chrono::microseconds patience = Patience, Now now = &Clock::now)
        : patience_(patience), now_(std::move(now))
    {
    }

    // Typed bytes went to a program: its echo is awaited from now.
    void expect();
    // Main-queue work arrived (the echo's, as a rule): nothing is awaited any more.
    void arrived();
    // The event loop's poll for at most `timeoutMs` (-1: no limit); while an echo is awaited, without
    // sleeping until the patience or the timeout runs out. `poll(ms)` polls the loop's descriptors for at
    // most that long and answers as poll(2) does.
    template <class Poll>
    int poll(int timeoutMs, Poll&& poll);

  private:
    std::chrono::microseconds patience_;
    Now now_;
    // When the awaited bytes went out.
    std::optional<Clock::time_point> sent_;
    // Whether the last echo came within the patience: only then is the next one waited for awake.
    bool quick_ = true;
};

template <class Poll>
int EchoWait::poll(int timeoutMs, Poll&& poll)
{
    if (!sent_ || !quick_ || timeoutMs == 0)
        return poll(timeoutMs);
    const auto start = now_();
    const auto patienceEnd = *sent_ + patience_;
    const auto timeoutEnd = start + std::chrono::milliseconds(timeoutMs);
    const auto end = timeoutMs > 0 ? std::min(patienceEnd, timeoutEnd) : patienceEnd;
    auto now = start;
    while (now < end)
    {
        if (const int ready = poll(0); ready != 0)
            return ready;
        // A thread that shares this processor (the program echoing, the thread reading its output) goes
        // first.
        std::this_thread::yield();
        now = now_();
    }
    if (now >= patienceEnd)
        quick_ = false;
    if (timeoutMs < 0)
        return poll(-1);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timeoutEnd - now).count();
    return poll(static_cast<int>(std::max<decltype(left)>(left, 0)));
}

} // namespace vavudud::view
