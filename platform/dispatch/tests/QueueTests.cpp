#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using dispatch::Queue;

namespace
{

// Waits (without sleeping) for work that other queues finish.
bool waitFor(const std::function<bool()>& done) { return dispatch::runMainUntil(done, 10s); }

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrderPerProducer)
{
    auto queue = Queue::serial("test.order");
    constexpr int Producers = 4;
    constexpr int PerProducer = 2000;
    std::vector<int> seen[Producers];
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> finished{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i)
                queue->async([&, p, i] {
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    seen[p].push_back(i); // only the queue touches it
                    inside.fetch_sub(1);
                    finished.fetch_add(1);
                });
        });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(waitFor([&] { return finished.load() == Producers * PerProducer; }));
    queue->sync([] {});
    EXPECT_FALSE(overlapped.load());
    for (auto& list : seen)
    {
        ASSERT_EQ(list.size(), std::size_t(PerProducer));
        for (int i = 0; i < PerProducer; ++i)
            ASSERT_EQ(list[std::size_t(i)], i);
    }
}

TEST(SerialQueue, AStreamThatKeepsRunningDryLosesNothing)
{
    // Posts arrive just after the queue ran dry, so its thread is often still waiting for them; asyncs
    // and syncs alike must run, in order, once each.
    auto queue = Queue::serial("test.stream");
    int ran = 0; // only the queue touches it
    for (int i = 0; i < 3000; ++i)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 7 * 10);
        while (std::chrono::steady_clock::now() < until)
        {
        }
        if (i % 5 == 0)
        {
            int seen = -1;
            queue->sync([&] { seen = ran++; });
            ASSERT_EQ(seen, i);
        }
        else
        {
            queue->async([&ran] { ++ran; });
        }
    }
    int total = 0;
    queue->sync([&] { total = ran; });
    EXPECT_EQ(total, 3000);
}

TEST(SerialQueue, SyncRunsAfterEarlierWorkAndHoldsBothQueues)
{
    auto outer = Queue::serial("test.outer");
    auto inner = Queue::serial("test.inner");
    std::vector<std::string> log;
    dispatch::Semaphore gate;
    inner->async([&] {
        gate.wait();
        log.push_back("async");
    });
    bool outerHeld = false;
    bool innerHeld = false;
    outer->async([&] {
        gate.signal();
        inner->sync([&] {
            log.push_back("sync");
            outerHeld = outer->isCurrent();
            innerHeld = inner->isCurrent();
        });
        log.push_back("after");
    });
    outer->sync([] {});
    EXPECT_EQ(log, (std::vector<std::string>{"async", "sync", "after"}));
    EXPECT_TRUE(outerHeld);
    EXPECT_TRUE(innerHeld);
    EXPECT_FALSE(inner->isCurrent());
}

TEST(SerialQueue, SyncResultReturnsTheValue)
{
    auto queue = Queue::serial("test.result");
    int state = 41;
    EXPECT_EQ(queue->syncResult([&] { return ++state; }), 42);
}

TEST(SerialQueue, ManyBlockedQueuesDoNotStarveThePool)
{
    // Every task waits for the last one: only works if the pool grows past the blocked workers.
    constexpr int Count = 40;
    std::vector<dispatch::QueuePtr> queues;
    dispatch::Semaphore release;
    std::atomic<int> done{0};
    for (int i = 0; i < Count; ++i)
        queues.push_back(Queue::serial("test.blocked." + std::to_string(i)));
    for (int i = 0; i < Count - 1; ++i)
        queues[std::size_t(i)]->async([&] {
            release.wait();
            done.fetch_add(1);
        });
    queues.back()->async([&] {
        for (int i = 0; i < Count - 1; ++i)
            release.signal();
    });
    EXPECT_TRUE(waitFor([&] { return done.load() == Count - 1; }));
}

TEST(SerialQueue, RunIfIdleRunsOnTheCallerOnlyWhenNothingRunsOrWaits)
{
    auto queue = Queue::serial("test.idle");
    // Idle: at once, on this thread, with the queue held.
    bool held = false;
    std::thread::id ranOn;
    EXPECT_TRUE(queue->runIfIdle([&] {
        held = queue->isCurrent();
        ranOn = std::this_thread::get_id();
    }));
    EXPECT_TRUE(held);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // Busy, then with work waiting behind the busy task: refused without waiting, and not run.
    dispatch::Semaphore started, release;
    queue->async([&] {
        started.signal();
        release.wait();
    });
    started.wait();
    bool ran = false;
    EXPECT_FALSE(queue->runIfIdle([&] { ran = true; }));
    queue->async([] {});
    EXPECT_FALSE(queue->runIfIdle([&] { ran = true; }));
    release.signal();
    queue->sync([] {});
    EXPECT_FALSE(ran);

    // From inside its own task, and on the queues that never run anything here.
    queue->sync([&] { EXPECT_FALSE(queue->runIfIdle([] {})); });
    EXPECT_FALSE(Queue::main().runIfIdle([] {}));
    EXPECT_FALSE(Queue::global()->runIfIdle([] {}));
}

TEST(SerialQueue, HandOffsThatRunIfIdleOrElseQueueKeepTheirOrder)
{
    // A producer hands each item over at once when it can, as the readers and writers do, while
    // another thread also queues work and the queue's tasks take varying time: nothing is reordered.
    constexpr int Count = 20000;
    auto queue = Queue::serial("test.handoff");
    std::vector<int> seen;
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load())
            queue->async([] { std::this_thread::yield(); });
    });
    for (int i = 0; i < Count; ++i)
    {
        auto item = [&seen, i] {
            if (i % 97 == 0)
                std::this_thread::yield();
            seen.push_back(i);
        };
        if (!queue->runIfIdle(item))
            queue->async(item);
    }
    done = true;
    other.join();
    queue->sync([] {});
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueDeathTest, SyncOntoItselfAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = Queue::serial("test.self");
    EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }),
                 "sync onto the serial queue test.self from itself");
}

TEST(MainQueue, RunsPostedWorkOnlyWhenPumpedOnTheMainThread)
{
    ASSERT_TRUE(dispatch::isMainThread());
    std::atomic<bool> ran{false};
    bool onMain = false;
    std::thread([&] {
        Queue::main().async([&] {
            onMain = dispatch::isMainThread() && Queue::main().isCurrent();
            ran = true;
        });
    }).join();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
    EXPECT_TRUE(onMain);
}

TEST(MainQueue, NestedDrainDoesNotRunMainWorkInsideMainWork)
{
    std::vector<std::string> log;
    Queue::main().async([&] {
        log.push_back("first begins");
        Queue::main().async([&] { log.push_back("second"); });
        EXPECT_EQ(dispatch::drainMain(), 0u); // a nested event loop asks to drain
        log.push_back("first ends");
    });
    EXPECT_TRUE(waitFor([&] { return log.size() == 3; }));
    EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

// A budget bounds how much work one drain starts (one task at least), and says what is left; work that
// tasks add waits for a later drain like the rest.
TEST(MainQueue, DrainForStopsAtItsBudgetAndSaysWhatIsLeft)
{
    std::vector<int> log;
    for (int i = 0; i < 3; ++i)
        Queue::main().async([&log, i] {
            log.push_back(i);
            if (i == 0)
                Queue::main().async([&log] { log.push_back(3); });
        });
    EXPECT_TRUE(dispatch::drainMainFor(std::chrono::nanoseconds(0)));
    EXPECT_EQ(log, (std::vector<int>{0}));
    EXPECT_FALSE(dispatch::drainMainFor(std::chrono::hours(1)));
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(dispatch::drainMainFor(std::chrono::nanoseconds(0))); // nothing to do
}

// Deferred work waits for the queue's own, keeps its order, and is not starved by a queue that never runs
// dry: a pass that spends its budget on the queue's own tasks ends with one deferred task. After a task of
// the queue's own, a budgeted pass ends before deferred work, so what it changed is drawn first.
TEST(MainQueue, DeferredWorkGivesWayButIsNeverStarved)
{
    std::vector<std::string> log;
    dispatch::asyncMainDeferred([&] { log.push_back("d1"); });
    dispatch::asyncMainDeferred([&] { log.push_back("d2"); });
    Queue::main().async([&] { log.push_back("m1"); });
    Queue::main().async([&] { log.push_back("m2"); });
    EXPECT_TRUE(dispatch::drainMainFor(std::chrono::nanoseconds(0)));
    EXPECT_EQ(log, (std::vector<std::string>{"m1", "d1"}));
    EXPECT_TRUE(dispatch::drainMainFor(std::chrono::hours(1)));
    EXPECT_EQ(log, (std::vector<std::string>{"m1", "d1", "m2"}));
    EXPECT_FALSE(dispatch::drainMainFor(std::chrono::hours(1)));
    EXPECT_EQ(log, (std::vector<std::string>{"m1", "d1", "m2", "d2"}));

    log.clear();
    for (const char* name : {"d1", "d2", "d3"})
        dispatch::asyncMainDeferred([&log, name] { log.push_back(name); });
    EXPECT_TRUE(dispatch::drainMainFor(std::chrono::hours(1), std::chrono::nanoseconds(0)));
    EXPECT_EQ(log, (std::vector<std::string>{"d1"}));
    Queue::main().async([&] { log.push_back("m"); });
    EXPECT_EQ(dispatch::drainMain(), 3u); // without a budget, everything
    EXPECT_EQ(log, (std::vector<std::string>{"d1", "m", "d2", "d3"}));
}

// A pass that ran deferred work makes the budgeted passes after it leave deferred work alone for the rest
// asked for, and says when it is due, while the queue's own tasks run (and wake the driver) at once.
TEST(MainQueue, DeferredWorkRestsAfterAPassThatRanSome)
{
    constexpr auto Rest = 1h;
    std::vector<std::string> log;
    std::atomic<int> wakes{0};
    dispatch::setMainDriver([&] { wakes.fetch_add(1); });
    dispatch::asyncMainDeferred([&] { log.push_back("d1"); });
    EXPECT_FALSE(dispatch::drainMainFor(1h, 1h));
    EXPECT_EQ(dispatch::mainQueueDue(), std::nullopt);

    dispatch::asyncMainDeferred([&] { log.push_back("d2"); });
    EXPECT_TRUE(dispatch::drainMainFor(1h, 1h, Rest));
    EXPECT_EQ(log, (std::vector<std::string>{"d1"}));
    const auto due = dispatch::mainQueueDue();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, std::chrono::steady_clock::now() + Rest / 2);

    const int wakesBefore = wakes.load();
    Queue::main().async([&] { log.push_back("m"); });
    EXPECT_EQ(wakes.load(), wakesBefore + 1);
    const auto now = dispatch::mainQueueDue();
    ASSERT_TRUE(now.has_value());
    EXPECT_LE(*now, std::chrono::steady_clock::now());
    EXPECT_TRUE(dispatch::drainMainFor(1h, 1h, Rest));
    EXPECT_EQ(log, (std::vector<std::string>{"d1", "m"}));
    // Without the rest (or without a budget), deferred work runs.
    EXPECT_FALSE(dispatch::drainMainFor(1h, 1h));
    EXPECT_EQ(log, (std::vector<std::string>{"d1", "m", "d2"}));
    dispatch::setMainDriver(nullptr);
}

TEST(MainQueue, DriverIsWokenWhenWorkArrives)
{
    std::atomic<int> wakes{0};
    dispatch::setMainDriver([&] { wakes.fetch_add(1); });
    std::thread([] { Queue::main().async([] {}); }).join();
    EXPECT_GE(wakes.load(), 1);
    dispatch::drainMain();
    dispatch::setMainDriver(nullptr);
}

TEST(MainQueue, RunOnMainThreadSyncRunsAtOnceOnMainAndWaitsElsewhere)
{
    bool direct = false;
    dispatch::runOnMainThreadSync([&] { direct = true; });
    EXPECT_TRUE(direct); // no pumping needed on the main thread

    std::atomic<bool> returned{false};
    bool ranOnMain = false;
    std::thread worker([&] {
        dispatch::runOnMainThreadSync([&] { ranOnMain = dispatch::isMainThread(); });
        returned = true;
    });
    EXPECT_TRUE(waitFor([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

class ManualClockTest : public ::testing::Test
{
  protected:
    void SetUp() override { dispatch::setClock(clock_); }
    void TearDown() override { dispatch::resetClock(); }
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
};

TEST_F(ManualClockTest, AsyncAfterWaitsForTheClockAndKeepsDeadlineOrder)
{
    std::vector<int> log;
    Queue::main().asyncAfter(3s, [&] { log.push_back(3); });
    Queue::main().asyncAfter(1s, [&] { log.push_back(1); });
    Queue::main().asyncAfter(2s, [&] { log.push_back(2); });
    dispatch::drainMain();
    EXPECT_TRUE(log.empty());

    clock_->advance(1500ms);
    dispatch::drainMain();
    EXPECT_EQ(log, (std::vector<int>{1}));

    clock_->advance(10s);
    dispatch::drainMain();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST_F(ManualClockTest, AsyncAfterOnASerialQueue)
{
    auto queue = Queue::serial("test.after");
    std::atomic<bool> ran{false};
    queue->asyncAfter(200ms, [&] { ran = true; });
    clock_->advance(199ms);
    queue->sync([] {});
    EXPECT_FALSE(ran.load());
    clock_->advance(1ms);
    queue->sync([] {});
    EXPECT_TRUE(ran.load());
}

TEST(Semaphore, WaitForTimesOutAndCountsSignals)
{
    dispatch::Semaphore semaphore;
    EXPECT_FALSE(semaphore.waitFor(1ms));
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitFor(0ms));
    EXPECT_TRUE(semaphore.waitFor(0ms));
    EXPECT_FALSE(semaphore.waitFor(0ms));
}

TEST(Group, NotifiesOnceEveryMemberLeft)
{
    dispatch::Group group;
    auto queue = Queue::serial("test.group");
    std::atomic<int> members{0};
    bool notified = false;
    for (int i = 0; i < 10; ++i)
        group.async(*queue, [&] { members.fetch_add(1); });
    group.notify(Queue::mainPtr(), [&] { notified = members.load() == 10; });
    EXPECT_TRUE(group.waitFor(10s));
    EXPECT_TRUE(waitFor([&] { return notified; }));
}

} // namespace
