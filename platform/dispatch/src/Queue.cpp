#include "Dispatch/Dispatch.hpp"

#include <VelkCore/Fatal.hpp>

#include "Internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

namespace dispatch
{

namespace
{

// The queues the calling thread holds, innermost last (a sync nests one more).
thread_local std::vector<const Queue*> tHeld;

struct HoldGuard
{
    explicit HoldGuard(const Queue* queue) { tHeld.push_back(queue); }
    ~HoldGuard() { tHeld.pop_back(); }
    HoldGuard(const HoldGuard&) = delete;
    HoldGuard& operator=(const HoldGuard&) = delete;
};

bool holds(const Queue* queue) { return std::find(tHeld.begin(), tHeld.end(), queue) != tHeld.end(); }

// Static initialisation runs on the program's main thread.
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

// Worker threads shared by every queue. A job is never left waiting while a worker is blocked: when no
// idle worker can take a new job, the pool starts another thread, so tasks that wait on each other
// (sync, semaphores) cannot starve the pool. Idle workers beyond a few retire after a while.
class WorkerPool
{
  public:
    static WorkerPool& shared()
    {
        // Never destroyed: detached workers may still run while the program exits.
        static auto* pool = new WorkerPool;
        return *pool;
    }

    void submit(Task job)
    {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= waiting_)
        {
            // Woken after the unlock, the worker does not wake only to wait for the mutex.
            lock.unlock();
            cv_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::thread([this] { work(); }).detach();
    }

  private:
    static constexpr std::size_t KeepIdle = 4;

    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;)
        {
            if (!jobs_.empty())
            {
                Task job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                job = nullptr; // release captures outside the lock
                lock.lock();
                continue;
            }
            ++waiting_;
            bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
            --waiting_;
            if (!woke && threads_ > KeepIdle)
            {
                --threads_;
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> jobs_;
    std::size_t waiting_ = 0;
    std::size_t threads_ = 0;
};

void runTask(const Queue* queue, const Task& task)
{
    HoldGuard hold(queue);
    try
    {
        task();
    }
    catch (const std::exception& e)
    {
        velk::fatal("dispatch: exception escaped a task on {}: {}", queue->label(), e.what());
    }
    catch (...)
    {
        velk::fatal("dispatch: exception escaped a task on {}", queue->label());
    }
}

// Hands a serial queue from its drain to a thread waiting in sync().
struct SyncTurn
{
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;

    void give()
    {
        std::lock_guard lock(mutex);
        go = true;
        cv.notify_one();
    }
    void await()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return go; });
    }
};

class SerialQueue final : public Queue
{
  public:
    SerialQueue(std::string label, QoS qos) : Queue(std::move(label), qos) {}

    void async(Task task) override
    {
        std::unique_lock lock(mutex_);
        items_.push_back(Item{std::move(task), nullptr});
        startLocked(lock);
    }

    void sync(const Task& task) override
    {
        if (holds(this))
            velk::fatal("dispatch: sync onto the serial queue {} from itself", label());
        SyncTurn turn;
        {
            std::unique_lock lock(mutex_);
            if (!owned_)
            {
                owned_ = true; // idle: take it at once
                turn.go = true;
            }
            else
            {
                items_.push_back(Item{nullptr, &turn});
            }
        }
        turn.await();
        runTask(this, task);
        release();
    }

    bool runIfIdle(const Task& task) override
    {
        {
            std::lock_guard lock(mutex_);
            if (owned_)
                return false;
            owned_ = true;
        }
        runTask(this, task);
        release();
        return true;
    }

  private:
    struct Item
    {
        Task task;
        SyncTurn* turn; // set for a sync waiting its turn
    };

    // Called with the lock held when work was added.
    void startLocked(std::unique_lock<std::mutex>& lock)
    {
        if (owned_)
            return;
        owned_ = true;
        lock.unlock();
        WorkerPool::shared().submit(
            [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
    }

    void drain()
    {
        for (;;)
        {
            Item item;
            {
                std::unique_lock lock(mutex_);
                // A queue that runs dry gives its thread back at once: its producer is the slower side
                // of the stream, so waking a thread for the next item costs no throughput, while
                // spinning for it cost more CPU than the wake-up.
                if (items_.empty())
                {
                    owned_ = false;
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            if (item.turn)
            {
                item.turn->give(); // the sync caller owns the queue now and calls release()
                return;
            }
            runTask(this, item.task);
        }
    }

    // A sync caller is done: go on with what queued up meanwhile.
    void release()
    {
        std::unique_lock lock(mutex_);
        if (items_.empty())
        {
            owned_ = false;
            return;
        }
        lock.unlock();
        WorkerPool::shared().submit(
            [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
    }

    std::mutex mutex_;
    std::deque<Item> items_;
    bool owned_ = false; // a drain or a sync caller holds the queue
};

class ConcurrentQueue final : public Queue
{
  public:
    ConcurrentQueue(std::string label, QoS qos) : Queue(std::move(label), qos) {}

    void async(Task task) override
    {
        WorkerPool::shared().submit([this, task = std::move(task)] { runTask(this, task); });
    }
    void sync(const Task& task) override { runTask(this, task); }
};

class MainQueue final : public Queue
{
  public:
    MainQueue() : Queue("main", QoS::UserInteractive) {}

    void async(Task task) override { add(std::move(task), items_); }
    void asyncDeferred(Task task) { add(std::move(task), deferred_); }

    void sync(const Task& task) override
    {
        if (isMainThread())
            velk::fatal("dispatch: sync onto the main queue from the main thread");
        SyncTurn done;
        async([&] {
            task();
            done.give();
        });
        done.await();
    }

    [[nodiscard]] bool isCurrent() const override { return isMainThread(); }

    void setDriver(std::function<void()> driver)
    {
        std::function<void()> wake; // work already waiting is announced to the new driver
        {
            std::lock_guard lock(mutex_);
            driver_ = std::move(driver);
            if (driver_ && (!items_.empty() || !deferred_.empty()))
                wake = driver_;
        }
        if (wake)
            wake();
    }

    // Until the queue is empty or `deadline` passes; answers whether work is left. Deferred work that
    // ran makes later passes leave deferred work alone for `deferredRest`.
    std::size_t drain(
        bool* left = nullptr,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
        std::chrono::steady_clock::time_point deferredDeadline = std::chrono::steady_clock::time_point::max(),
        std::chrono::steady_clock::duration deferredRest = std::chrono::steady_clock::duration::zero())
    {
        if (!isMainThread())
            velk::fatal("dispatch: the main queue drained off the main thread");
        if (draining_)
            return 0;
        draining_ = true;
        {
            std::lock_guard lock(mutex_);
            deferredRest_ = deferredRest;
        }
        const bool budgeted = deadline != std::chrono::steady_clock::time_point::max();
        std::size_t count = 0;
        bool ranDeferred = false;
        bool ranItems = false;
        for (;;)
        {
            Task task;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty() && deferred_.empty())
                    break;
                const auto now = std::chrono::steady_clock::now();
                const bool spent = count > 0 && now >= deadline;
                const bool resting = budgeted && now < lastDeferred_ + deferredRest;
                std::deque<Task>* from = &items_;
                if (items_.empty())
                {
                    // What the queue's own tasks changed is drawn before deferred work goes on.
                    if (spent || resting || (count > 0 && now >= deferredDeadline) || (budgeted && ranItems))
                    {
                        if (left)
                            *left = true;
                        break;
                    }
                    from = &deferred_;
                }
                else if (spent)
                {
                    // A pass that ran only the queue's own tasks ends with one deferred task: a queue
                    // that never runs dry does not starve them.
                    if (ranDeferred || resting || deferred_.empty())
                    {
                        if (left)
                            *left = true;
                        break;
                    }
                    from = &deferred_;
                }
                (from == &items_ ? ranItems : ranDeferred) = true;
                task = std::move(from->front());
                from->pop_front();
            }
            runTask(this, task);
            ++count;
        }
        if (ranDeferred)
        {
            std::lock_guard lock(mutex_);
            lastDeferred_ = std::chrono::steady_clock::now();
        }
        draining_ = false;
        return count;
    }

    // When a drain would next find work it may start: none when the queue is empty.
    std::optional<std::chrono::steady_clock::time_point> due()
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (!items_.empty())
            return now;
        if (!deferred_.empty())
            return std::max(now, lastDeferred_ + deferredRest_);
        return std::nullopt;
    }

    // Waits (on the main thread) until work arrives or `deadline` passes.
    void waitForWork(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [this] { return !items_.empty() || !deferred_.empty(); });
    }

  private:
    void add(Task task, std::deque<Task>& lane)
    {
        std::function<void()> driver;
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex_);
            // The queue's own first task wakes the driver even while deferred work waits out its rest.
            const bool wake = lane.empty() && items_.empty();
            wasEmpty = items_.empty() && deferred_.empty();
            lane.push_back(std::move(task));
            if (wake)
                driver = driver_;
        }
        // Only a queue that was empty can have the main thread waiting on it (waitForWork), and woken
        // after the unlock it does not wake only to wait for the mutex.
        if (wasEmpty)
            cv_.notify_all();
        if (driver)
            driver();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> items_;
    // Tasks that give way to items_ (asyncMainDeferred).
    std::deque<Task> deferred_;
    std::function<void()> driver_;
    // When the last pass that ran deferred work ended, and the rest after it that the last drain asked
    // for (drainMainFor).
    std::chrono::steady_clock::time_point lastDeferred_ = std::chrono::steady_clock::time_point::min();
    std::chrono::steady_clock::duration deferredRest_{};
    bool draining_ = false; // only touched on the main thread
};

MainQueue& mainQueue()
{
    static auto* queue = new MainQueue; // never destroyed: other threads may post while the program exits
    return *queue;
}

} // namespace

QueuePtr Queue::serial(std::string label, QoS qos)
{
    return std::make_shared<SerialQueue>(std::move(label), qos);
}

QueuePtr Queue::global(QoS qos)
{
    static const char* labels[] = {"global.background", "global.utility", "global.default",
                                   "global.user-initiated", "global.user-interactive"};
    static auto* queues = [] {
        auto* list = new std::vector<QueuePtr>;
        for (int i = 0; i < 5; ++i)
            list->push_back(std::make_shared<ConcurrentQueue>(labels[i], static_cast<QoS>(i)));
        return list;
    }();
    return (*queues)[static_cast<std::size_t>(qos)];
}

Queue& Queue::main() { return mainQueue(); }

QueuePtr Queue::mainPtr()
{
    static QueuePtr ptr(&mainQueue(), [](Queue*) {});
    return ptr;
}

bool Queue::isCurrent() const { return holds(this); }

bool Queue::runIfIdle(const Task&) { return false; }

void Queue::assertCurrent() const
{
    if (!isCurrent())
        velk::fatal("dispatch: expected to run on queue {}", label());
}

void Queue::assertNotCurrent() const
{
    if (isCurrent())
        velk::fatal("dispatch: expected not to run on queue {}", label());
}

void Queue::asyncAfter(Duration delay, Task task) { asyncAt(now() + delay, std::move(task)); }

void Queue::asyncAt(TimePoint when, Task task)
{
    QueuePtr self = this == &mainQueue() ? mainPtr() : shared_from_this();
    scheduleAt(when,
               [self = std::move(self), task = std::move(task)]() mutable { self->async(std::move(task)); });
}

bool isMainThread() { return std::this_thread::get_id() == gMainThread.load(); }

void adoptMainThread() { gMainThread.store(std::this_thread::get_id()); }

void setMainDriver(std::function<void()> wakeUp) { mainQueue().setDriver(std::move(wakeUp)); }

void asyncMainDeferred(Task task) { mainQueue().asyncDeferred(std::move(task)); }

std::size_t drainMain() { return mainQueue().drain(); }

bool drainMainFor(std::chrono::steady_clock::duration budget,
                  std::chrono::steady_clock::duration deferredBudget)
{
    bool left = false;
    const auto now = std::chrono::steady_clock::now();
    mainQueue().drain(&left, now + budget, now + std::min(budget, deferredBudget));
    return left;
}

bool drainMainFor(std::chrono::steady_clock::duration budget,
                  std::chrono::steady_clock::duration deferredBudget,
                  std::chrono::steady_clock::duration deferredRest)
{
    bool left = false;
    const auto now = std::chrono::steady_clock::now();
    mainQueue().drain(&left, now + budget, now + std::min(budget, deferredBudget), deferredRest);
    return left;
}

bool drainMainFor(std::chrono::steady_clock::duration budget) { return drainMainFor(budget, budget); }

std::optional<std::chrono::steady_clock::time_point> mainQueueDue() { return mainQueue().due(); }

bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        drainMain();
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Conditions may also turn true off the main queue: look again at least every few milliseconds.
        mainQueue().waitForWork(std::min(deadline, now + std::chrono::milliseconds(5)));
    }
}

void runMainForever()
{
    for (;;)
    {
        drainMain();
        mainQueue().waitForWork(std::chrono::steady_clock::now() + std::chrono::hours(1));
    }
}

void runOnMainThreadSync(const Task& task)
{
    if (isMainThread())
        task();
    else
        mainQueue().sync(task);
}

} // namespace dispatch
