/*
 * Exercises NotificationCenter. An observer is added with a name (an empty name matches every
 * notification), an optional object filter, an optional dispatch queue and a handler. The returned
 * ObserverToken ends the observation when it is reset or destroyed. The tests cover delivery
 * order, typed lookups of the object and the info, and removal from inside a handler, after the
 * center is gone and across threads. They also cover per-queue ordering and dropping, and posting
 * from many threads. Several tests set a shared flag false after reset() and watch for any call
 * that still sees it.
 */
#include "Foundation/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using foundation::Notification;
using foundation::NotificationCenter;
using foundation::ObserverToken;

namespace
{

// A postable object whose number shows in the log which instance arrived.
struct Window
{
    int number = 0;
};

TEST(NotificationCenter, DeliversByNameAndObjectInTheOrderObserversWereAdded)
{
    NotificationCenter center;
    Window first{1}, second{2};
    std::vector<std::string> log;
    // record returns a handler that captures the tag by value and the log by reference; it logs
    // "-" when no Window is attached.
    auto record = [&](std::string who) {
        return [&log, who](const Notification& n) {
            const Window* w = n.object.get<Window>();
            log.push_back(who + " " + n.name + " " + (w ? std::to_string(w->number) : "-"));
        };
    };
    // The order of registration matters: for each post, the expected log lists the matching
    // observers in this order.
    auto anyKey = center.addObserver("KeyNotificationName", nullptr, nullptr, record("anyKey"));
    auto firstKey = center.addObserver("KeyNotificationName", &first, nullptr, record("firstKey"));
    auto everything = center.addObserver("", nullptr, nullptr, record("all"));

    center.post("KeyNotificationName", &first);
    center.post("KeyNotificationName", &second);
    center.post("OtherNotificationName");

    // The post with &second skips firstKey because its filter is &first; the post named
    // OtherNotificationName reaches only the empty-name observer.
    EXPECT_EQ(log, (std::vector<std::string>{"anyKey KeyNotificationName 1", "firstKey KeyNotificationName 1",
                                             "all KeyNotificationName 1", "anyKey KeyNotificationName 2",
                                             "all KeyNotificationName 2", "all OtherNotificationName -"}));
}

TEST(NotificationCenter, ObjectAndUserInfoAreTyped)
{
    NotificationCenter center;
    auto window = std::make_shared<Window>(Window{7});
    std::optional<int> number, count;
    bool wrongTypeIsNull = false;
    auto token = center.addObserver("Changed", window.get(), nullptr, [&](const Notification& n) {
        // The handler runs only for this window, so the object is expected to be a Window here.
        number = n.object.get<Window>()->number;
        // Lookups by the wrong type return null rather than converting: the object is not an int,
        // and "count" holds an int, not a string.
        wrongTypeIsNull = n.object.get<int>() == nullptr && n.info<std::string>("count") == nullptr;
        if (const int* c = n.info<int>("count"))
            count = *c;
    });
    // The filter was registered with the raw pointer, yet it matches this post, which carries the
    // shared_ptr to the same Window.
    center.post("Changed", window, {{"count", 3}});
    EXPECT_EQ(number, 7);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(wrongTypeIsNull);
}

TEST(NotificationCenter, RemovedObserversHearNothing)
{
    NotificationCenter center;
    int calls = 0;
    ObserverToken token = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++calls; });
    center.post("N");
    token.reset();
    center.post("N");
    EXPECT_EQ(calls, 1);

    // An owner's field: the observation ends with the owner.
    struct Owner
    {
        ObserverToken token;
    };
    auto owner = std::make_unique<Owner>();
    owner->token = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++calls; });
    center.post("N");
    // Destroying the owner destroys its token, which has the same effect as reset().
    owner.reset();
    center.post("N");
    EXPECT_EQ(calls, 2);
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndPostWhileBeingCalled)
{
    NotificationCenter center;
    std::vector<std::string> log;
    ObserverToken once;
    once = center.addObserver("First", nullptr, nullptr, [&](const Notification&) {
        log.push_back("first");
        // Once its own token is reset, the second post("First") reaches nobody. The nested
        // post("Second") is delivered before this call returns, so "second" follows "first" in the
        // log.
        once.reset();
        center.post("Second");
    });
    auto second =
        center.addObserver("Second", nullptr, nullptr, [&](const Notification&) { log.push_back("second"); });
    center.post("First");
    center.post("First");
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

TEST(NotificationCenter, TokenMayOutliveTheCenter)
{
    ObserverToken token;
    {
        NotificationCenter center;
        token = center.addObserver("N", nullptr, nullptr, [](const Notification&) {});
    }
    // Resetting after the center is destroyed must not touch the center; the test passes if
    // nothing crashes.
    token.reset();
    SUCCEED();
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueue)
{
    NotificationCenter center;
    auto queue = dispatch::Queue::serial("io.velkssh.test.observer");
    std::atomic<int> onQueue{0};
    std::atomic<bool> onMain{false};
    // The vector is only touched on the serial queue, so it needs no lock; the final check also
    // runs there through sync.
    std::vector<int> order; // touched only on `queue`
    auto serial = center.addObserver("N", nullptr, queue, [&](const Notification& n) {
        // Counts only the deliveries that actually ran on the queue.
        if (queue->isCurrent())
            onQueue.fetch_add(1);
        order.push_back(*n.info<int>("i"));
    });
    // Deliveries for this observer wait on the main queue, so the test has to pump it with
    // runMainUntil.
    auto main = center.addObserver("N", nullptr, dispatch::Queue::mainPtr(),
                                   [&](const Notification&) { onMain = dispatch::isMainThread(); });

    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            center.post("N", nullptr, {{"i", i}});
    });
    poster.join();
    // Waits up to 10s for all 100 queued deliveries and at least one main-thread delivery.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return onQueue.load() == 100 && onMain.load(); }, 10s));
    // The serial queue keeps the post order, so the items must read 0 to 99.
    queue->sync([&] {
        ASSERT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    });
}

TEST(NotificationCenter, AQueuedDeliveryThatHasNotStartedIsDroppedWithItsToken)
{
    NotificationCenter center;
    auto queue = dispatch::Queue::serial("io.velkssh.test.dropped");
    dispatch::Semaphore gate;
    std::atomic<int> calls{0};
    ObserverToken token =
        center.addObserver("N", nullptr, queue, [&](const Notification&) { calls.fetch_add(1); });

    // Holding the serial queue keeps the delivery from post() queued but unstarted. A reset before
    // signal() must drop it, and sync drains the queue before calls is read.
    queue->async([&] { gate.wait(); }); // holds the queue
    center.post("N");
    token.reset();
    gate.signal();
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

// Removal from one thread while another posts: once reset() has returned, no call is running and none
// starts, so the handler's state can be destroyed right after.
TEST(NotificationCenter, RemovalWaitsForACallRunningOnAnotherThread)
{
    NotificationCenter center;
    auto queue = dispatch::Queue::serial("io.velkssh.test.racing");
    for (int round = 0; round < 200; ++round)
    {
        // The flag is set false only after both resets return, so a handler that sees false ran,
        // or kept running, after removal.
        auto state = std::make_shared<std::atomic<bool>>(true); // "alive" for the observer's owner
        std::atomic<bool> violated{false};
        std::atomic<int> calls{0};
        auto handler = [state, &violated, &calls](const Notification&) {
            if (!state->load())
                violated = true;
            calls.fetch_add(1);
            // Yielding between the two checks widens the window in which reset() could overlap a
            // running call.
            std::this_thread::yield();
            if (!state->load())
                violated = true;
        };
        ObserverToken direct = center.addObserver("N", nullptr, nullptr, handler);
        ObserverToken queued = center.addObserver("N", nullptr, queue, handler);

        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop.load())
                center.post("N");
        });
        // Waits for several calls so that both observers are live when they are removed.
        while (calls.load() < 4)
            std::this_thread::yield();
        direct.reset();
        queued.reset();
        state->store(false); // the owner goes
        stop = true;
        poster.join();
        // Drains the queue before reading violated and before the loop's locals go out of scope.
        queue->sync([] {});
        ASSERT_FALSE(violated.load()) << "round " << round;
    }
}

TEST(NotificationCenter, PostsFromManyThreadsReachEveryObserver)
{
    // The shared default center may hold other observers, hence the distinctive name; the tokens
    // remove these observers when the test ends.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    constexpr int Threads = 4, Posts = 500;
    std::atomic<int> a{0}, b{0};
    auto ta = center.addObserver("io.velkssh.test.Many", nullptr, nullptr,
                                 [&](const Notification&) { a.fetch_add(1); });
    auto tb = center.addObserver("io.velkssh.test.Many", nullptr, nullptr,
                                 [&](const Notification&) { b.fetch_add(1); });
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < Posts; ++i)
                center.post("io.velkssh.test.Many");
        });
    for (auto& t : posters)
        t.join();
    // 4 threads × 500 posts = 2000 calls per observer, with none lost or doubled.
    EXPECT_EQ(a.load(), Threads * Posts);
    EXPECT_EQ(b.load(), Threads * Posts);
}

} // namespace
