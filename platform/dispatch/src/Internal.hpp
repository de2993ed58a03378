#pragma once
// Shared between the parts of the dispatch library; not for callers.

#include "Dispatch/Dispatch.hpp"

#include <VelkCore/Fatal.hpp>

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

// The epoll thread behind read, process and vnode sources. Registrations are keyed by an id so a
// late event for a source that is gone finds nothing.
class Reactor
{
  public:
    static Reactor& shared();
    std::uint64_t newId();
    // Registers (or re-registers) `fd` for `events` (epoll bits) on behalf of `source`.
    void watch(std::uint64_t id, int fd, std::uint32_t events, const std::weak_ptr<Source>& source);
    void unwatch(std::uint64_t id, int fd);

  private:
    Reactor();
    void loop();
    static void deliver(const std::shared_ptr<Source>& source, std::uint32_t events);

    int epollFd_;
    struct State;
    State* state_;
};

} // namespace dispatch
