#pragma once
// Serial queues, the main queue, timers under an injectable clock, semaphores and groups.
//
// Every mutable object belongs to one serial queue; work crosses queues as closures. Serial queues
// share a pool of worker threads that grows when every worker is blocked, so a task that waits (sync,
// semaphore) never starves the others. The main queue runs only on the main thread, when its driver
// drains it: Qt's event loop in the application, runMainUntil() in the helper and in tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace dispatch
{

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;
// Time on the dispatch clock (steady unless a test installs a manual clock).
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

enum class QoS
{
    Background,
    Utility,
    Default,
    UserInitiated,
    UserInteractive,
};

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

class Queue : public std::enable_shared_from_this<Queue>
{
  public:
    // A new serial queue: tasks run one at a time, in the order they were submitted.
    static QueuePtr serial(std::string label, QoS qos = QoS::Default);
    // A concurrent queue: tasks start in order but may run side by side.
    static QueuePtr global(QoS qos = QoS::Default);
    // The main queue; its tasks run on the main thread when the main driver drains it.
    static Queue& main();
    static QueuePtr mainPtr();

    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] QoS qos() const { return qos_; }

    // Callable from any thread.
    virtual void async(Task task) = 0;
    // Runs the task with the queue held and returns when it is done. Calling it for a serial queue the
    // calling thread already holds is a deadlock and aborts.
    virtual void sync(const Task& task) = 0;
    // Runs the task at once on the calling thread, with the queue held, when nothing of the queue is
    // running or waiting, and answers whether it ran; never waits. A hand-off that finds its queue idle
    // saves a thread wake-up this way and keeps its order: everything submitted before has finished.
    // Only serial queues run anything here; the others always answer false.
    virtual bool runIfIdle(const Task& task);
    void asyncAfter(Duration delay, Task task);
    void asyncAt(TimePoint when, Task task);

    template <class F>
    auto syncResult(F&& f) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>)
        {
            sync([&] { f(); });
        }
        else
        {
            std::optional<R> result;
            sync([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // True while the calling thread runs a task of this queue (also inside a nested sync). For the
    // main queue: true on the main thread.
    [[nodiscard]] virtual bool isCurrent() const;
    // Aborts with the queue's label when the caller is not on this queue: a programming error.
    void assertCurrent() const;
    void assertNotCurrent() const;

  protected:
    Queue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}

  private:
    std::string label_;
    QoS qos_;
};

// --- The main thread and the main queue --------------------------------------------------------------

// The main thread is the thread that first touched this library during static initialisation
// (the program's main thread) unless adoptMainThread() named another one (a test fixture may).
[[nodiscard]] bool isMainThread();
void adoptMainThread();

// Called (from any thread) whenever the main queue gains work while it was empty. The application
// posts a drain into Qt's event loop here. Without a driver, runMainUntil() waits for the work.
void setMainDriver(std::function<void()> wakeUp);

// Main-queue work that gives way (any thread): it runs on the main thread when the main queue has no
// other task waiting, and at least one such task ends every drainMainFor() pass that ran out of budget,
// so that it is never starved. Deferred tasks keep their own order; drainMain() runs them all.
void asyncMainDeferred(Task task);

// Runs the main queue's pending tasks (and those they add) on the main thread. Does nothing when
// called inside a main-queue task: a nested event loop never runs main work inside main work.
// Returns the number of tasks run.
std::size_t drainMain();
// The same, but starts no task once `budget` has passed on the steady clock (a task running then
// finishes). Answers whether work is left, which the caller drains later: the main thread of a
// program with an event loop takes its input and paints between batches however busy the queue is.
bool drainMainFor(std::chrono::steady_clock::duration budget);
// The same, but starts no deferred task once `deferredBudget` has passed, and none after a task of the
// queue's own in the same pass (its changes are drawn first), but for the one that ends a pass which
// ran only the queue's own tasks.
bool drainMainFor(std::chrono::steady_clock::duration budget,
                  std::chrono::steady_clock::duration deferredBudget);
// The same, and a pass that ran deferred work makes the passes after it start none for `deferredRest`:
// deferred work then takes at most about `deferredBudget` of every `deferredRest` of the main thread,
// which sleeps in between instead of competing for a core with everything else.
bool drainMainFor(std::chrono::steady_clock::duration budget,
                  std::chrono::steady_clock::duration deferredBudget,
                  std::chrono::steady_clock::duration deferredRest);
// When a drain would next find work it may start (any thread): now when the queue's own tasks wait
// or deferred work is due, the end of its rest when only that waits and rests, none when the queue is
// empty.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> mainQueueDue();

// Pumps the main queue on the main thread until `done` answers true or `timeout` passes on the
// steady clock (tests and the helper). Returns the last answer of `done`.
bool runMainUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Pumps the main queue for as long as the program lives (the helper's main loop).
[[noreturn]] void runMainForever();

// Runs the closure at once on the main thread, otherwise synchronously on the main queue.
void runOnMainThreadSync(const Task& task);

// --- Clock -------------------------------------------------------------------------------------------

class Clock
{
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    // True when waits must follow the wall: the timer thread sleeps until deadlines itself.
    [[nodiscard]] virtual bool isReal() const = 0;
};

// Time moves only when the test says so; due timers are handed to their queues by advance().
class ManualClock final : public Clock
{
  public:
    [[nodiscard]] TimePoint now() const override;
    [[nodiscard]] bool isReal() const override { return false; }
    void advance(Duration by);

  private:
    mutable std::mutex mutex_;
    TimePoint now_{};
};

// The clock every timer and asyncAfter reads. Installing a clock moves pending timers to it.
[[nodiscard]] TimePoint now();
void setClock(std::shared_ptr<Clock> clock);
// Back to the steady clock.
void resetClock();

// --- Semaphores and groups ---------------------------------------------------------------------------

class Semaphore
{
  public:
    explicit Semaphore(long value = 0) : value_(value) {}
    void signal();
    void wait();
    // Waits up to `timeout` on the steady clock; false when it ran out.
    bool waitFor(Duration timeout);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_; // guarded by mutex_
};

class Group
{
  public:
    void enter();
    void leave();
    void async(Queue& queue, Task task);
    void wait();
    bool waitFor(Duration timeout);
    // Runs `task` on `queue` once the group is empty (at once if it already is).
    void notify(QueuePtr queue, Task task);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;
    std::vector<std::pair<QueuePtr, Task>> waiters_;
};

} // namespace dispatch
