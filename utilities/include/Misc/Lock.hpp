#pragma once

#include <Dispatch/Dispatch.hpp>

namespace misc
{

// A lock over a semaphore of value 1. Not re-entrant: locking twice on one thread waits forever.
// Any thread may unlock.
class DispatchMutexLock
{
  public:
    void lock() { semaphore_.wait(); }
    void unlock() { semaphore_.signal(); }

  private:
    dispatch::Semaphore semaphore_{1};
};

} // namespace misc
