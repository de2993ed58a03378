#include "Dispatch/Dispatch.hpp"

#include "Internal.hpp"

#include <map>
#include <thread>

namespace dispatch
{

namespace
{

class SteadyClock final : public Clock
{
  public:
    [[nodiscard]] TimePoint now() const override
    {
        return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    }
    [[nodiscard]] bool isReal() const override { return true; }
};

// Keeps every pending deadline. Under a real clock its thread sleeps until the earliest one; under a
// manual clock nothing fires until ManualClock::advance() says time has moved.
class TimerScheduler
{
  public:
    static TimerScheduler& shared()
    {
        static auto* scheduler = new TimerScheduler; // never destroyed: see WorkerPool
        return *scheduler;
    }

    [[nodiscard]] TimePoint now()
    {
        std::lock_guard lock(mutex_);
        return clock_->now();
    }

    void add(TimePoint when, Task fire)
    {
        {
            std::lock_guard lock(mutex_);
            // A manual clock never moves by itself: what is due already goes at once.
            if (clock_->isReal() || when > clock_->now())
            {
                timers_.emplace(when, std::move(fire));
                cv_.notify_all();
                return;
            }
        }
        fire();
    }

    void setClock(std::shared_ptr<Clock> clock)
    {
        std::lock_guard lock(mutex_);
        TimePoint oldNow = clock_->now();
        TimePoint newNow = clock->now();
        std::multimap<TimePoint, Task> moved;
        for (auto& [when, fire] : timers_)
            moved.emplace(newNow + (when - oldNow), std::move(fire));
        timers_ = std::move(moved);
        clock_ = std::move(clock);
        cv_.notify_all();
    }

    // Hands every due timer to its queue, in deadline order, on the calling thread.
    void fireDue()
    {
        for (;;)
        {
            Task fire;
            {
                std::lock_guard lock(mutex_);
                if (timers_.empty() || timers_.begin()->first > clock_->now())
                    return;
                fire = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
            }
            fire();
        }
    }

  private:
    TimerScheduler() : clock_(std::make_shared<SteadyClock>())
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;)
        {
            if (timers_.empty() || !clock_->isReal())
            {
                cv_.wait(lock);
                continue;
            }
            TimePoint next = timers_.begin()->first;
            if (next > clock_->now())
            {
                cv_.wait_until(lock, std::chrono::steady_clock::time_point(next.time_since_epoch()));
                continue;
            }
            lock.unlock();
            fireDue();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<Clock> clock_;
    std::multimap<TimePoint, Task> timers_;
};

} // namespace

void scheduleAt(TimePoint when, Task fire) { TimerScheduler::shared().add(when, std::move(fire)); }

TimePoint now() { return TimerScheduler::shared().now(); }

void setClock(std::shared_ptr<Clock> clock) { TimerScheduler::shared().setClock(std::move(clock)); }

void resetClock() { TimerScheduler::shared().setClock(std::make_shared<SteadyClock>()); }

TimePoint ManualClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(Duration by)
{
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    TimerScheduler::shared().fireDue();
}

// --- Semaphore and Group -----------------------------------------------------------------------------

void Semaphore::signal()
{
    std::lock_guard lock(mutex_);
    ++value_;
    cv_.notify_one();
}

void Semaphore::wait()
{
    // Sleeps without spinning first: a waiter here is a producer whose consumers hold every slot (a
    // terminal's scan slots) and have work queued, so waking it a little later costs no throughput,
    // while spinning for the signal cost the process more CPU than the wake-up it saved.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return value_ > 0; });
    --value_;
}

bool Semaphore::waitFor(Duration timeout)
{
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return value_ > 0; }))
        return false;
    --value_;
    return true;
}

void Group::enter()
{
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave()
{
    std::vector<std::pair<QueuePtr, Task>> ready;
    {
        std::lock_guard lock(mutex_);
        if (count_ <= 0)
            velk::fatal("dispatch: Group::leave without a matching enter");
        if (--count_ > 0)
            return;
        ready.swap(waiters_);
        cv_.notify_all();
    }
    for (auto& [queue, task] : ready)
        queue->async(std::move(task));
}

void Group::async(Queue& queue, Task task)
{
    enter();
    queue.async([this, task = std::move(task)] {
        task();
        leave();
    });
}

void Group::wait()
{
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

bool Group::waitFor(Duration timeout)
{
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void Group::notify(QueuePtr queue, Task task)
{
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0)
        {
            waiters_.emplace_back(std::move(queue), std::move(task));
            return;
        }
    }
    queue->async(std::move(task));
}

} // namespace dispatch
