// Contexts on their queues: private contexts saving side by side, the view context merging their saves
// on the main queue, and the wrong-queue check.

#include "TestModel.hpp"

#include <DeroData/Context.hpp>
#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace derodata;
using namespace derodata::testing;

TEST(ContextQueues, PrivateContextsSaveConcurrentlyAndTheViewContextMergesThem)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto view = container->viewContext();
    view->setAutomaticallyMergesChangesFromParent(true);
    view->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    std::size_t merged = 0;
    auto observer = view->observeObjectsDidChange([&](const ObjectsDidChange& change) {
        EXPECT_TRUE(dispatch::isMainThread());
        merged += change.inserted.size();
    });

    constexpr int ContextCount = 4, PerContext = 25;
    std::atomic<int> saved{0}, failed{0};
    std::vector<std::shared_ptr<Context>> workers;
    for (int c = 0; c < ContextCount; ++c)
    {
        auto worker = container->newBackgroundContext();
        worker->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
        workers.push_back(worker);
        worker->perform([worker, c, &saved, &failed] {
            EXPECT_TRUE(worker->isOnQueue());
            EXPECT_FALSE(dispatch::isMainThread());
            for (int i = 0; i < PerContext; ++i)
            {
                auto profile = worker->insertNewObject("Profile");
                profile->set("name", "w" + std::to_string(c) + "-" + std::to_string(i));
                if (i % 5 == 4 && !worker->save())
                    ++failed;
            }
            ++saved;
        });
    }
    ASSERT_TRUE(
        dispatch::runMainUntil([&] { return saved == ContextCount && merged == ContextCount * PerContext; },
                               std::chrono::seconds(30)));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(*view->count(FetchRequest("Profile")), static_cast<std::size_t>(ContextCount * PerContext));

    // performAndWait from the main thread runs on the private queue and returns its result.
    std::size_t seen = 0;
    workers.front()->performAndWait([&] {
        EXPECT_TRUE(workers.front()->isOnQueue());
        seen = *workers.front()->count(FetchRequest("Profile"));
    });
    EXPECT_EQ(seen, static_cast<std::size_t>(ContextCount * PerContext));
    EXPECT_FALSE(workers.front()->isOnQueue());
}

TEST(ContextQueues, UsingAContextOffItsQueueStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying child runs this test again and cannot remove its folders: they go inside this one,
    // which the child's environment names as its temporary folder.
    TempDir scratch;
    velk::test::ScopedEnv environment{{"TMPDIR", scratch.path().c_str()}};
    EXPECT_DEATH(
        {
            TempDir dir;
            auto container = openContainer(dir);
            auto worker = container->newBackgroundContext();
            worker->insertNewObject("Profile");
        },
        "used off its queue");
    EXPECT_DEATH(
        {
            TempDir dir;
            auto container = openContainer(dir);
            auto view = container->viewContext();
            std::thread([&] { (void)view->fetch(FetchRequest("Profile")); }).join();
        },
        "used off its queue");
}
