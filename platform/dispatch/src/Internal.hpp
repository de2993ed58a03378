#pragma once
// Shared between the parts of the dispatch library; not for callers.

#include "Dispatch/Dispatch.hpp"

#include <VelkCore/Fatal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace dispatch
{

class Source;

// Runs `fire` (on the timer thread, or inside ManualClock::advance) once the dispatch clock reaches
// `when`. Firing only hands work to a queue; it never runs user code.
void scheduleAt(TimePoint when, Task fire);

// The epoll threads behind read, process and vnode sources. Registrations are keyed by an id so a
// late event for a source that is gone finds nothing. Two threads wait on one epoll set; one-shot
// registrations give each event to one of them. A thread may run a handler in place only while the
// other waits, so one thread is always free to watch.
class Reactor
{
  public:
    static Reactor& shared();
    std::uint64_t newId();
    // Registers (or re-registers) `fd` for `events` (epoll bits) on behalf of `source`.
    void watch(std::uint64_t id, int fd, std::uint32_t events, const std::weak_ptr<Source>& source);
    void unwatch(std::uint64_t id, int fd);
    // On a reactor thread, during a reactor event: whether its handler may run here.
    [[nodiscard]] static bool mayRunHere();

  private:
    Reactor();
    void loop();
    static void deliver(const std::shared_ptr<Source>& source, std::uint32_t events);

    static constexpr int Threads = 2;

    int epollFd_;
    std::atomic<int> waiting_{0}; // threads inside epoll_wait
    struct State;
    State* state_;
};

} // namespace dispatch
