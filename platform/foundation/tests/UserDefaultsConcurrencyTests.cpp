/*
 * Stress-tests UserDefaults across threads. Four writers each set their own key 25 times while
 * also reading key0 and taking snapshots. An observer on key0 must be told of each change, and a
 * second instance on the same file must see every key's final value. The second test removes an
 * observer while another thread keeps changing its key, and expects no call after reset() returns.
 */
#include "Foundation/UserDefaults.hpp"

#include "support/TestSupport.hpp"

#include <atomic>
#include <thread>
#include <vector>

using foundation::UserDefaults;
using foundation::test::TempDir;

namespace
{

TEST(UserDefaultsConcurrency, WritersOnManyThreadsLeaveTheNewestValuesOnDisk)
{
    TempDir dir;
    const auto file = dir / "prefs.json";
    auto defaults = UserDefaults::atPath(file);
    constexpr int Threads = 4, Writes = 25;
    std::atomic<int> heard{0};
    // Only thread 0 writes key0, with the distinct values 1 to 25, so exactly Writes changes are
    // expected.
    auto token = defaults->observe("key0", [&](const UserDefaults::Change&) { heard.fetch_add(1); });

    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&, t] {
            const std::string key = "key" + std::to_string(t);
            for (int i = 1; i <= Writes; ++i)
            {
                defaults->setInteger(key, i);
                (void)defaults->integerForKey("key0", 0);
                (void)defaults->dictionaryRepresentation();
            }
        });
    for (auto& t : writers)
        t.join();

    EXPECT_EQ(heard.load(), Writes);
    EXPECT_FALSE(defaults->lastError());
    // A fresh instance reading the same file must find 25 for every key, so each thread's last
    // write reached the disk.
    auto reopened = UserDefaults::atPath(file);
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(reopened->integerForKey("key" + std::to_string(t), 0), Writes);
}

TEST(UserDefaultsConcurrency, RemovingAnObserverWhileAnotherThreadChangesTheKey)
{
    auto defaults = UserDefaults::inMemory();
    for (int round = 0; round < 100; ++round)
    {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::atomic<bool> violated{false};
        std::atomic<int> calls{0};
        // alive is captured by shared_ptr; after reset() returns, no call may observe it false.
        auto token = defaults->observe("k", [alive, &violated, &calls](const UserDefaults::Change&) {
            calls.fetch_add(1);
            std::this_thread::yield();
            if (!alive->load())
                violated = true;
        });
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (std::int64_t i = 0; !stop.load(); ++i)
                defaults->setInteger("k", i);
        });
        // Waits for two calls so that the removal races a writer that is actively notifying.
        while (calls.load() < 2)
            std::this_thread::yield();
        token.reset();
        // Cleared only after reset() returns, so any call that sees false ran after the observer
        // was removed.
        alive->store(false);
        stop = true;
        writer.join();
        ASSERT_FALSE(violated.load()) << "round " << round;
    }
}

} // namespace
