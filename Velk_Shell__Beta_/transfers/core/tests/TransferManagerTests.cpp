// The transfer list: its coalescing on a manual clock, its aggregate, its file, the responder's reports
// applied to a task, and the list's per-row decisions.

#include <VelkTransfersCore/SFTPResponder.hpp>
#include <VelkTransfersCore/TransferActivity.hpp>
#include <VelkTransfersCore/TransferListDecisions.hpp>
#include <VelkTransfersCore/TransferManager.hpp>

#include <CraftedPropertyLists.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/FileURL.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/VelkNotifications.hpp>
#include <VelkCore/CarefulIo.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkTestSupport/HostileFiles.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace
{

using namespace velk::transfers;

// A task whose worker is the test: launch records, terminate ends the run as a stopped one.
class FakeTask : public TransferTask
{
  public:
    // Keeping fin holds the read end of the worker's stdin open, so writes to the task's end do
    // not fail with EPIPE.
    FakeTask(TransferModel model, const std::filesystem::path& logs) : TransferTask(std::move(model), logs) {}

    void launchWorker(LaunchRequest request) override
    {
        launches++;
        responder = request.responder;
        stdinRead = std::move(request.fin);
    }
    // Only counts calls: the run keeps going until the test calls processDidEnd, and no stop
    // deadline is armed.
    void terminate() override { terminated++; }

    int launches = 0;
    int terminated = 0;
    std::shared_ptr<SFTPResponder> responder;
    velk::UniqueFd stdinRead;
};

// A profile with just a name, an ssh URL and one stored argument. The name is what the
// notification subtitle check expects after the separator.
TransferProfileFields someProfile()
{
    TransferProfileFields fields;
    fields.name = "Box";
    fields.sshURL = "ssh://box";
    fields.xpcParams = {"box:"};
    return fields;
}

class TransferManagerTest : public ::testing::Test
{
  protected:
    // The manual clock makes timers fire only when advance moves it. The observers count list
    // updates and record the index sets of each insertion and removal.
    void SetUp() override
    {
        setProfileLookup(nullptr);
        clock = std::make_shared<dispatch::ManualClock>();
        dispatch::setClock(clock);
        manager = makeManager();
        updates = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string(TransferManagerProgressDidChangeNotificationName), nullptr, nullptr,
            [this](const foundation::Notification&) { progressPosts++; });
        inserts = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string(TransferManagerDidInsertTaskNotificationName), nullptr, nullptr,
            [this](const foundation::Notification& n) {
                insertedSets.push_back(*n.info<IndexSet>("indexSet"));
            });
        removals = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string(TransferManagerDidRemoveTaskNotificationName), nullptr, nullptr,
            [this](const foundation::Notification& n) {
                removedSets.push_back(*n.info<IndexSet>("indexSet"));
            });
    }
    // The manager goes first. The main queue is then drained so its pending blocks run before the
    // real clock returns.
    void TearDown() override
    {
        manager.reset();
        dispatch::drainMain();
        dispatch::resetClock();
    }

    std::shared_ptr<TransferManager> makeManager()
    {
        return TransferManager::create(home.data() / "Transfers.plist", [this](TransferModel model) {
            return std::make_shared<FakeTask>(std::move(model), home.path() / "logs");
        });
    }
    // Rows are newest first: every insert lands at index 0.
    FakeTask& fake(std::size_t i) { return static_cast<FakeTask&>(*manager->tasks()[i]); }
    // Moves the clock forward, then runs whatever became due on the main queue.
    void advance(std::chrono::milliseconds by)
    {
        clock->advance(by);
        dispatch::drainMain();
    }

    velk::test::TempHome home;
    std::shared_ptr<dispatch::ManualClock> clock;
    std::shared_ptr<TransferManager> manager;
    foundation::ObserverToken updates, inserts, removals;
    int progressPosts = 0;
    std::vector<IndexSet> insertedSets, removedSets;
};

TEST_F(TransferManagerTest, FiftyNoticesGiveOneUpdateAndOneSaveTwoSecondsLater)
{
    manager->addTask(someProfile(), home.path(), "file", true);
    for (int i = 0; i < 50; ++i)
        foundation::NotificationCenter::defaultCenter().post(
            std::string(TransferTaskProgressDidChangeNotificationName));
    // Draining alone posts nothing: the list update waits for its timer.
    dispatch::drainMain();
    EXPECT_EQ(progressPosts, 0);
    // Worked timing: one update at 200 ms. At 200 + 1799 = 1999 ms there is still no file, and at
    // 2000 ms the list is saved without a second update.
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(progressPosts, 1);
    advance(std::chrono::milliseconds(1799));
    EXPECT_FALSE(std::filesystem::exists(home.data() / "Transfers.plist"));
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(progressPosts, 1);
    EXPECT_TRUE(std::filesystem::exists(home.data() / "Transfers.plist"));
    // A later notice starts a new cycle.
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferTaskProgressDidChangeNotificationName));
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(progressPosts, 2);
}

TEST_F(TransferManagerTest, TheAggregateCountsRunningTasksOnly)
{
    // An empty list is inactive and indeterminate, with a fraction of 0.
    manager->updateProgress();
    EXPECT_FALSE(manager->isActive.value());
    EXPECT_TRUE(manager->isIndeterminate.value());
    EXPECT_EQ(manager->fractionCompleted.value(), 0);

    for (int i = 0; i < 3; ++i)
        manager->addTask(someProfile(), home.path(), "f" + std::to_string(i), true);
    fake(0).state.set(TransferState::transferring);
    fake(0).fractionCompleted.set(0.2);
    fake(0).isIndeterminate.set(false);
    fake(1).state.set(TransferState::started);
    fake(1).fractionCompleted.set(0.6);
    fake(2).fractionCompleted.set(0.9); // idle: not counted
    manager->updateProgress();
    EXPECT_TRUE(manager->isActive.value());
    EXPECT_FALSE(manager->isIndeterminate.value());
    // The mean over the two running rows is (0.2 + 0.6) / 2 = 0.4; the idle row's 0.9 is left out.
    EXPECT_DOUBLE_EQ(manager->fractionCompleted.value(), 0.4);
}

TEST_F(TransferManagerTest, AddingFindingAndRemoving)
{
    struct Case
    {
        std::string given, stored;
    };
    // A leading "~/" is stripped: "~/a/b" becomes "a/b" and "~/" becomes empty. A bare "~", and a
    // "~" inside a path, are kept as given.
    for (const auto& c : std::vector<Case>{{"~/a/b", "a/b"}, {"~/", ""}, {"~", "~"}, {"x/~/y", "x/~/y"}})
        EXPECT_EQ(manager->addTask(someProfile(), home.path(), c.given, true)->model().remotePath, c.stored);
    // Each of the four insertions is announced at index 0, so the last one added, "x/~/y", is row
    // 0.
    EXPECT_EQ(insertedSets, std::vector<IndexSet>(4, IndexSet{0}));
    EXPECT_EQ(manager->tasks()[0]->model().remotePath, "x/~/y");

    // Row 2 is the second added, whose path was stored empty. The lookup finds it although the
    // asked model's path differs, and the listed model is left unchanged.
    auto listed = manager->tasks()[2];
    TransferModel again = listed->model();
    again.remotePath = "changed";
    EXPECT_EQ(manager->taskForModel(again), listed);
    EXPECT_EQ(listed->model().remotePath, "");
    EXPECT_EQ(insertedSets.size(), 4u);

    // Rows are now x/~/y, ~, "", a/b. With rows 1 and 3 running, the idle rows 0 and 2 go. A
    // second call finds nothing idle and announces an empty set.
    fake(1).state.set(TransferState::transferring);
    fake(3).state.set(TransferState::started);
    manager->removeIdleTasks();
    EXPECT_EQ(removedSets.back(), (IndexSet{0, 2}));
    ASSERT_EQ(manager->tasks().size(), 2u);
    manager->removeIdleTasks();
    EXPECT_EQ(removedSets.back(), IndexSet{});

    for (int i = 0; i < 3; ++i)
        manager->addTask(someProfile(), home.path(), "n" + std::to_string(i), true);
    std::vector<std::string> before;
    for (const auto& t : manager->tasks())
        before.push_back(t->model().remotePath);
    // Of five rows, 1 and 3 are removed and the rest keep their order.
    manager->removeTasks({1, 3});
    std::vector<std::string> after;
    for (const auto& t : manager->tasks())
        after.push_back(t->model().remotePath);
    EXPECT_EQ(after, (std::vector<std::string>{before[0], before[2], before[4]}));
}

TEST_F(TransferManagerTest, ASavedListIsReadBackInOrderAndIdle)
{
    for (const char* path : {"one", "two", "three"})
        manager->addTask(someProfile(), home.path(), path, true);
    fake(0).state.set(TransferState::transferring);
    // The list is read back in the saved order, newest first, and a row that was running comes
    // back idle.
    ASSERT_TRUE(manager->save(false));
    auto again = makeManager();
    ASSERT_EQ(again->tasks().size(), 3u);
    std::vector<std::string> paths;
    for (const auto& t : again->tasks())
    {
        paths.push_back(t->model().remotePath);
        EXPECT_EQ(t->state.value(), TransferState::notRunning);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"three", "two", "one"}));
    fake(0).state.set(TransferState::notRunning);

    // A file that is not a list starts an empty one.
    velk::test::writeFile(home.data() / "Transfers.plist", "not a list");
    EXPECT_TRUE(makeManager()->tasks().empty());
}

// The list is read at start: a crafted list or a file that would hold the reader starts an empty list,
// and what could not be read is kept beside it, never overwritten by the next save.
TEST_F(TransferManagerTest, AHostileListStartsEmpty)
{
    const auto list = home.data() / "Transfers.plist";
    std::vector<std::filesystem::path> kept;
    for (const auto& crafted : foundation::test::craftedPropertyLists())
    {
        velk::test::writeFile(list, crafted.bytes);
        // The factory is empty; no row is ever made from these files.
        auto started = TransferManager::create(list, {});
        EXPECT_TRUE(started->tasks().empty()) << crafted.name;
        auto aside = started->takeKeptAside();
        ASSERT_TRUE(aside) << crafted.name;
        // The set-aside file is reported only once.
        EXPECT_FALSE(started->takeKeptAside()) << "told once: " << crafted.name;
        // A save after starting empty must not overwrite the file that was set aside.
        ASSERT_TRUE(started->save(false)) << crafted.name;
        kept.push_back(aside->path);
    }
    // Each list stays as it was under a name of its own: the first ".unreadable", then "-2", "-3" …
    const auto crafted = foundation::test::craftedPropertyLists();
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        auto expected = list;
        // Worked names: index 0 keeps ".unreadable", and index 1 gets ".unreadable-2".
        expected += i == 0 ? std::string(".unreadable") : ".unreadable-" + std::to_string(i + 1);
        EXPECT_EQ(kept[i], expected);
        std::ifstream in(kept[i], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, crafted[i].bytes) << crafted[i].name;
    }
    // Each hostile file kind from the support library also starts an empty list.
    for (const auto& kind : velk::test::hostileFiles())
    {
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, list));
        EXPECT_TRUE(TransferManager::create(list, {})->tasks().empty()) << kind.name;
    }
}

TEST_F(TransferManagerTest, ARunningTaskRemovedFromTheListStillFinishes)
{
    auto task = manager->addTask(someProfile(), home.path() / "dest", "file.bin", true);
    std::weak_ptr<TransferTask> weak = task;
    task->start(false);
    ASSERT_EQ(task->state.value(), TransferState::started);
    auto responder = fake(0).responder;
    // The only strong owners left are the manager's and the run's own.
    task.reset();
    manager->removeTasks({0});
    ASSERT_FALSE(weak.expired()) << "the manager keeps it until its run ends";

    // The worker's reports, from another thread as the connection's queue would send them.
    std::thread([&] {
        responder->reportInitializeWithFilePath("file.bin", 0);
        responder->reportIncreaseWithTotalSize(10);
        responder->reportStartProgressWithFilePath("file.bin", 10, 0);
        responder->reportUpdateProgressWithTransferred(10, 100);
    }).join();
    // The reports are applied on the main queue, so they take effect only when it is drained.
    dispatch::drainMain();
    auto live = weak.lock();
    ASSERT_TRUE(live);
    // The downloaded bytes are written where the model says the local file is, before the finalize
    // report.
    velk::test::writeFile(live->model().localURL, "0123456789");
    responder->reportFinalizeWithCommand(6, true);
    dispatch::drainMain();
    // After the finalize report the file is at its destination and the package is gone.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "dest" / "file.bin"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "dest" / "file.bin.velkdown"));
    // The exit report waits for the main queue, as it does on the connection's queue.
    std::thread exit([&] { responder->reportExit(0); });
    // reportExit blocks its thread until the main queue runs its block. The queue is drained until
    // the status arrives, and only then is the thread joined.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return live->exitStatus.has_value(); }));
    exit.join();
    // FakeTask has no connection to end the run, so the end is called directly.
    live->processDidEnd();
    EXPECT_EQ(live->progressMessage.value(), live->model().completionMessage());
    live.reset();
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferTaskProgressDidChangeNotificationName));
    // After the notice nothing holds the task: the removed row was released once its run ended.
    EXPECT_TRUE(weak.expired()) << "released once its run ended";
}

TEST_F(TransferManagerTest, AContinuedRunAddsUpToTheTotal)
{
    auto task = manager->addTask(someProfile(), home.path(), "big", true);
    task->model().progressTotalToLoad = 1000;
    task->model().progressBytesSoFar = 300;
    // 300 of 1000 bytes with resume gives a continued run.
    task->start(true);
    auto responder = fake(0).responder;
    ASSERT_TRUE(responder->isResume());
    responder->reportInitializeWithFilePath("big", 0);
    // Worked numbers: the start report's offset of 400 replaces the recorded 300. Adding the 600
    // transferred gives 1000 of 1000 bytes and a fraction of 1.0.
    responder->reportStartProgressWithFilePath("big", 1000, 400); // the partial file is longer than recorded
    responder->reportUpdateProgressWithTransferred(600, 0);
    dispatch::drainMain();
    EXPECT_EQ(task->model().progressTotalToLoad, 1000);
    EXPECT_EQ(task->model().progressBytesSoFar, 1000);
    EXPECT_DOUBLE_EQ(task->fractionCompleted.value(), 1.0);
    EXPECT_FALSE(task->isIndeterminate.value());
}

TEST_F(TransferManagerTest, TheRowIconFollowsWhatTheWorkerReports)
{
    auto task = manager->addTask(someProfile(), home.path(), "/srv/site", true);
    // The icon stays empty until the worker reports on the item.
    EXPECT_EQ(task->representedImage.value(), TransferIcon{}) << "nothing known before the worker says";
    std::vector<TransferIcon> seen;
    auto token = task->representedImage.observe(
        [&](const TransferIcon&, const TransferIcon& icon) { seen.push_back(icon); });
    task->start(false);
    fake(0).responder->reportInitializeWithFilePath("/srv/site", 1);
    dispatch::drainMain();
    // Exactly one icon change is observed, the one from the report after the start.
    EXPECT_EQ(seen, (std::vector<TransferIcon>{TransferIcon{TransferIcon::Kind::folder, ""}}));
}

TEST_F(TransferManagerTest, RunsEndByTheirExitAndTheirTexts)
{
    struct Case
    {
        std::optional<std::int64_t> exit;
        std::vector<std::pair<std::int64_t, std::string>> logs;
        std::string expectedReason; // empty: not failed
    };
    // The second case fails despite exit 0: its text became the run's fatal reason, with the
    // trailing newline trimmed. In the third, the last error text is the reason and the later text
    // is ignored. Without an exit report, the unexpected-exit text is used.
    const std::vector<Case> cases{
        {0, {{2, "warned"}}, ""},
        {0, {{1, "the end\n"}}, "the end"},
        {1, {{2, "last error"}, {5, "debug"}}, "last error"},
        {std::nullopt, {}, "The OpenSSH process terminated unexpectedly."},
    };
    auto notices = std::make_shared<velk::app::RecordingNotificationBackend>();
    velk::app::VelkNotifications::shared().setBackend(notices);
    for (const auto& c : cases)
    {
        auto task = manager->addTask(someProfile(), home.path(), "f", true);
        task->start(false);
        auto responder = fake(0).responder;
        for (const auto& [level, text] : c.logs)
            responder->reportLogWithLevel(level, text);
        if (c.exit)
            responder->reportExit(*c.exit);
        dispatch::drainMain();
        task->processDidEnd();
        EXPECT_EQ(task->state.value(), TransferState::notRunning);
        if (c.expectedReason.empty())
            EXPECT_EQ(task->progressMessage.value(), velk::app::LocalizedStrings::transferProgressStopped());
        else
            EXPECT_EQ(task->progressMessage.value(),
                      velk::app::formatString(velk::app::LocalizedStrings::transferProgressError(),
                                              {c.expectedReason}));
    }
    // Three of the four cases fail. The first notice belongs to the second case's task, which is
    // row 2 of four rows listed newest first.
    ASSERT_EQ(notices->deliveries().size(), 3u);
    const auto first = notices->deliveries()[0];
    EXPECT_EQ(first.requestIdentifier, manager->tasks()[2]->model().identifier.uuidString());
    EXPECT_EQ(first.content.categoryIdentifier, "io.velkssh.user-notification.transfer");
    EXPECT_EQ(first.content.title, velk::app::LocalizedStrings::commonNotificationDownloadFailed());
    EXPECT_EQ(first.content.subtitle,
              manager->tasks()[2]->model().localURL.filename().string() + "\uFF5CBox");
    // A notice has a title and a subtitle but no body.
    EXPECT_FALSE(first.content.body);

    // With the preference off, a failed run changes only its status line and state.
    velk::profiles::VelkPreferences::shared().setSendTransferNotification(false);
    auto quiet = manager->addTask(someProfile(), home.path(), "q", true);
    quiet->start(false);
    fake(0).responder->reportExit(1);
    quiet->processDidEnd();
    velk::profiles::VelkPreferences::shared().setSendTransferNotification(true);
    velk::app::VelkNotifications::shared().setBackend(nullptr);
    EXPECT_EQ(notices->deliveries().size(), 3u);
    // A failure with neither a fatal text nor an error text reads as the unknown error.
    EXPECT_EQ(quiet->progressMessage.value(),
              velk::app::formatString(velk::app::LocalizedStrings::transferProgressError(),
                                      {velk::app::LocalizedStrings::transferProgressUnknownError()}));
}

TEST_F(TransferManagerTest, StartingTwiceDoesNothingAndStopEndsTheWorker)
{
    auto task = manager->addTask(someProfile(), home.path(), "f", true);
    task->start(false);
    // The second start is ignored while the first run is under way: one launch, and one package
    // with no "(1)" variant.
    task->start(false);
    EXPECT_EQ(fake(0).launches, 1);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "f.velkdown"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "f (1).velkdown")) << "one run, one package";
    ASSERT_TRUE(task->progress());
    // Pausing through the progress object reaches terminate on the main queue.
    task->progress()->pause();
    dispatch::drainMain();
    EXPECT_EQ(fake(0).terminated, 1);
    // Saving for the quit stops the running download again, through pause(true).
    ASSERT_TRUE(manager->save(true));
    EXPECT_EQ(fake(0).terminated, 2);
}

} // namespace

namespace
{

TEST_F(TransferManagerTest, CancelTrashesADownloadsPackageAndOnlyStopsAnUpload)
{
    auto download = manager->addTask(someProfile(), home.path(), "d", true);
    // A resume with no recorded total starts over, so the responder does not continue a partial
    // file.
    download->start(true); // nothing known yet: a resume starts from the beginning
    ASSERT_FALSE(fake(0).responder->isResume());
    const auto package = download->model().packageURL();
    download->progress()->cancel();
    dispatch::drainMain();
    EXPECT_EQ(fake(0).terminated, 1);
    // The package leaves its place and lands in the Trash together with its information record.
    EXPECT_FALSE(std::filesystem::exists(package));
    EXPECT_TRUE(std::filesystem::is_directory(home.data() / "Trash" / "files" / "d.velkdown"));
    EXPECT_TRUE(std::filesystem::exists(home.data() / "Trash" / "info" / "d.velkdown.trashinfo"));

    velk::test::writeFile(home.path() / "up.txt", "keep");
    auto upload = manager->addTask(someProfile(), home.path() / "up.txt", "r", false);
    upload->start(false);
    // fake(0) is now the upload, with its own counter. Cancelling it stops the run once and leaves
    // the local file in place.
    upload->progress()->cancel();
    dispatch::drainMain();
    EXPECT_EQ(fake(0).terminated, 1);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "up.txt"));
}

} // namespace

namespace
{

TEST_F(TransferManagerTest, AnUploadRunningAtQuitComesBackWithAStoppedStatus)
{
    velk::test::writeFile(home.path() / "up.bin", std::string(1000, 'x'));
    auto upload = manager->addTask(someProfile(), home.path() / "up.bin", "r", false);
    upload->start(false);
    auto responder = fake(0).responder;
    std::thread([&] {
        responder->reportInitializeWithFilePath("up.bin", 0);
        responder->reportIncreaseWithTotalSize(1000);
        responder->reportStartProgressWithFilePath("up.bin", 1000, 0);
        responder->reportUpdateProgressWithTransferred(400, 100);
    }).join();
    dispatch::drainMain();
    const std::string running = upload->progressMessage.value();
    // While running, the status shows a rate.
    ASSERT_NE(running.find("/s"), std::string::npos) << running;

    // pause returns early for uploads, so the quit neither stops this run nor changes its status.
    ASSERT_TRUE(manager->save(true));
    EXPECT_EQ(fake(0).terminated, 0) << "quitting leaves an upload running";
    EXPECT_EQ(upload->progressMessage.value(), running);
    auto again = makeManager();
    ASSERT_EQ(again->tasks().size(), 1u);
    const std::string reloaded = again->tasks()[0]->progressMessage.value();
    EXPECT_EQ(again->tasks()[0]->state.value(), TransferState::notRunning);
    // Read back, the row is idle and its status is the stopped form, with no rate and no time
    // left.
    EXPECT_EQ(reloaded.find("/s"), std::string::npos) << "no rate once stopped: " << reloaded;
    EXPECT_EQ(reloaded.find("left"), std::string::npos) << reloaded;
    EXPECT_TRUE(reloaded.ends_with("stopped")) << reloaded;
    // The row is set idle so no run is left going when the test ends.
    upload->state.set(TransferState::notRunning);
}

TEST_F(TransferManagerTest, ATrashedPackageIsRecordedUnderItsEscapedPath)
{
    auto download = manager->addTask(someProfile(), home.path(), "my 100% file", true);
    download->start(false);
    const auto package = download->model().packageURL();
    ASSERT_NE(package.filename().string().find("100% file"), std::string::npos);
    download->progress()->cancel();
    dispatch::drainMain();
    const auto info = home.data() / "Trash" / "info" / (package.filename().string() + ".trashinfo");
    std::ifstream in(info);
    const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The record holds the package path in escaped form: a space becomes %20 and a percent sign
    // becomes %25.
    EXPECT_NE(record.find("\nPath=" + foundation::trashInfoPath(package) + "\n"), std::string::npos)
        << record;
    EXPECT_NE(record.find("my%20100%25%20file"), std::string::npos) << record;
    EXPECT_TRUE(foundation::isInTrash(package));
}

TEST_F(TransferManagerTest, TheListsMenuAndDoubleClickFollowTheState)
{
    using A = TransferListAction;
    struct Case
    {
        const char* name;
        TransferState state;
        std::int64_t total, done;
        std::vector<A> menu;
        A doubleClick;
    };
    // Resume is offered only on a stopped row with part of its bytes. A complete row opens on
    // double-click, and a started or transferring row offers stop.
    const std::vector<Case> cases{
        {"never run",
         TransferState::notRunning,
         0,
         0,
         {A::reveal, A::restart, A::revealLogs, A::copyAddress, A::remove},
         A::resume},
        {"stopped midway",
         TransferState::notRunning,
         100,
         40,
         {A::reveal, A::resume, A::restart, A::revealLogs, A::copyAddress, A::remove},
         A::resume},
        {"running",
         TransferState::transferring,
         100,
         40,
         {A::reveal, A::stop, A::revealLogs, A::copyAddress, A::remove},
         A::stop},
        {"starting",
         TransferState::started,
         0,
         0,
         {A::reveal, A::stop, A::revealLogs, A::copyAddress, A::remove},
         A::stop},
        {"complete",
         TransferState::notRunning,
         100,
         100,
         {A::open, A::reveal, A::restart, A::revealLogs, A::copyAddress, A::remove},
         A::open},
    };
    for (const auto& c : cases)
    {
        auto task = manager->addTask(someProfile(), home.path(), "f", true);
        task->state.set(c.state);
        task->model().progressTotalToLoad = c.total;
        task->model().progressBytesSoFar = c.done;
        EXPECT_EQ(contextMenuActions(*task), c.menu) << c.name;
        EXPECT_EQ(doubleClickAction(*task), c.doubleClick) << c.name;
        task->state.set(TransferState::notRunning);
    }
}

TEST_F(TransferManagerTest, TooltipsNameBothSides)
{
    auto profile = someProfile();
    auto download = manager->addTask(profile, home.path(), "dir/file.txt", true);
    velk::test::writeFile(home.path() / "file.txt", "taken");
    // The target file already exists, so Save As shows the next free name, "file (1).txt". The
    // creation text is passed in as it is shown.
    EXPECT_EQ(toolTipText(*download, "Jan 1, 2027"), "Download\n» ssh://box/dir/file.txt\n\nSave As\n» " +
                                                         (home.path() / "file (1).txt").string() +
                                                         "\n\nCreated\n» Jan 1, 2027");
    auto upload = manager->addTask(profile, home.path() / "file.txt", "up", false);
    EXPECT_EQ(toolTipText(*upload, "now"), "Upload\n» " + (home.path() / "file.txt").string() +
                                               "\n\nTo\n» ssh://box/up\n\nCreated\n» now");
}

// A failed run's whole reason is read in the row's tool tip. A download that failed before its first
// byte leaves no package behind; one that got bytes, or holds what the user put there, keeps it.
TEST_F(TransferManagerTest, AFailedRunIsReadInFullAndAnEmptyDownloadLeavesNoPackage)
{
    namespace fs = std::filesystem;
    const std::string reason =
        "create " + (home.path() / "rodir" / "a-rather-long-file-name.bin").string() + ": Permission denied";
    struct Case
    {
        const char* name;
        std::int64_t bytes;
        const char* extraFile; // put in the package before the run ends
        bool packageStays;
    };
    // The no-byte case has its package removed. With 10 bytes counted, no removal is tried. With a
    // user's 10-byte file and no bytes counted, removal is tried but stopped by that file.
    for (const auto& c : {Case{"no byte", 0, nullptr, false}, Case{"some bytes", 10, "a.bin", true},
                          Case{"the user's file", 0, "notes.txt", true}})
    {
        auto task = manager->addTask(someProfile(), home.path(), "a.bin", true);
        task->start(false);
        const auto package = task->model().packageURL();
        ASSERT_TRUE(fs::is_directory(package)) << c.name;
        if (c.extraFile)
            velk::test::writeFile(package / c.extraFile, "0123456789");
        task->model().progressBytesSoFar = c.bytes;
        // The error text followed by exit 1 makes that text the failure reason.
        fake(0).responder->reportLogWithLevel(2, reason);
        fake(0).responder->reportExit(1);
        dispatch::drainMain();
        task->processDidEnd();
        EXPECT_EQ(fs::exists(package), c.packageStays) << c.name;
        EXPECT_EQ(task->failure(), reason) << c.name;
        const auto tip = toolTipText(*task, "now");
        EXPECT_TRUE(tip.ends_with("\n\nError\n\u00BB " + reason)) << c.name << ": " << tip;
    }

    // A new run of the one that left nothing makes its package again and has no failure while it runs.
    auto& first = *manager->tasks().back();
    first.start(false);
    EXPECT_TRUE(fs::is_directory(first.model().packageURL()));
    EXPECT_EQ(first.failure(), std::nullopt);
    EXPECT_EQ(toolTipText(first, "now").find("Error"), std::string::npos);
}

} // namespace

namespace
{

// Records what the transfers ask of the system's idle hold.
class RecordingInhibitor final : public IdleInhibitor
{
  public:
    // Records each begin with its reason, and each end.
    void begin(const std::string& reason) override { calls.push_back("begin " + reason); }
    void end() override { calls.push_back("end"); }
    std::vector<std::string> calls;
};

TEST_F(TransferManagerTest, TheSystemStaysAwakeFromTheFirstRunningTransferToTheEndOfTheLast)
{
    auto inhibitor = std::make_shared<RecordingInhibitor>();
    setIdleInhibitor(inhibitor);
    auto first = manager->addTask(someProfile(), home.path(), "one", true);
    auto second = manager->addTask(someProfile(), home.path(), "two", true);
    first->start(false);
    second->start(false);
    // Two runs take one hold between them.
    EXPECT_EQ(inhibitor->calls, std::vector<std::string>{"begin SFTP transferring files"});
    EXPECT_EQ(transferActivityCount(), 2u);
    first->processDidEnd();
    EXPECT_EQ(inhibitor->calls.size(), 1u) << "another transfer still runs";
    // The last run's end lets the hold go, and a new run takes it again.
    second->processDidEnd();
    first->start(true);
    // The count goes begin, end, begin, then the next end makes four calls.
    EXPECT_EQ(inhibitor->calls, (std::vector<std::string>{"begin SFTP transferring files", "end",
                                                          "begin SFTP transferring files"}));

    first->processDidEnd();
    EXPECT_EQ(inhibitor->calls.back(), "end");

    // A task released off the main thread mid-run gives its share back on the main queue.
    auto lone = std::make_shared<FakeTask>(TransferModel::download(someProfile(), "three", home.path()),
                                           home.path() / "logs");
    lone->start(false);
    EXPECT_EQ(inhibitor->calls.back(), "begin SFTP transferring files");
    // The lone task belongs to no list, so releasing it on another thread drops its last owner.
    // Its activity is given back only once the main queue runs.
    std::thread([moved = std::move(lone)]() mutable { moved.reset(); }).join();
    EXPECT_EQ(transferActivityCount(), 1u);
    dispatch::drainMain();
    EXPECT_EQ(transferActivityCount(), 0u);
    // Six calls in all: three holds, each with its end.
    EXPECT_EQ(inhibitor->calls.size(), 6u);
    EXPECT_EQ(inhibitor->calls.back(), "end");
    setIdleInhibitor(nullptr);
}

TEST_F(TransferManagerTest, WithoutAnInhibitorTransfersRunAndAnInhibitorInstalledMidRunTakesTheHold)
{
    // Without an inhibitor the run still launches.
    setIdleInhibitor(nullptr);
    auto task = manager->addTask(someProfile(), home.path(), "one", true);
    task->start(false);
    EXPECT_EQ(fake(0).launches, 1);
    auto inhibitor = std::make_shared<RecordingInhibitor>();
    // Installing an inhibitor during a run takes the hold at once, and removing it ends the hold.
    setIdleInhibitor(inhibitor);
    EXPECT_EQ(inhibitor->calls, std::vector<std::string>{"begin SFTP transferring files"});
    setIdleInhibitor(nullptr);
    EXPECT_EQ(inhibitor->calls.back(), "end");
    task->processDidEnd();
    EXPECT_EQ(transferActivityCount(), 0u);
}

} // namespace

namespace
{

// A task whose worker is the test, with the real stop: its deadline runs on the manual clock, and the
// run ends when the test ends it, as the worker's connection would.
class WorkerlessTask : public TransferTask
{
  public:
    // terminate is not overridden, so the real stop runs. Its deadline lives on the manual clock,
    // which this test never advances.
    WorkerlessTask(TransferModel model, const std::filesystem::path& logs)
        : TransferTask(std::move(model), logs)
    {
    }
    void launchWorker(LaunchRequest request) override { responder = request.responder; }
    std::shared_ptr<SFTPResponder> responder;
};

// A run the worker refuses (its local item gone, its remote path refused) fails with the worker's text
// and a notice; only a stop asked before any refusal, by the user or by the quit, ends it as stopped.
TEST_F(TransferManagerTest, ARefusedRunFailsAndOnlyAStopBeforeItEndsAsStopped)
{
    enum class Step
    {
        refuse,
        stop,
        quit,
    };
    struct Case
    {
        const char* name;
        TransferKind kind;
        std::vector<Step> steps;
        bool failed;
    };
    const std::string refusal = (home.path() / "up.bin").string() + ": No such file or directory";
    // A stop counts only if it comes before the refusal. After a refusal, the fatal text makes the
    // stop part of the failure.
    const std::vector<Case> cases{
        {"an upload whose file is gone", TransferKind::uploading, {Step::refuse}, true},
        {"a download the worker refuses", TransferKind::downloading, {Step::refuse}, true},
        {"a stop after the refusal", TransferKind::downloading, {Step::refuse, Step::stop}, true},
        {"the user's stop", TransferKind::downloading, {Step::stop}, false},
        {"a refusal after the stop", TransferKind::uploading, {Step::stop, Step::refuse}, false},
        {"the quit's stop", TransferKind::downloading, {Step::quit}, false},
    };
    auto notices = std::make_shared<velk::app::RecordingNotificationBackend>();
    velk::app::VelkNotifications::shared().setBackend(notices);
    for (const auto& c : cases)
    {
        auto model = c.kind == TransferKind::uploading
                         ? TransferModel::upload(someProfile(), home.path() / "up.bin", "r")
                         : TransferModel::download(someProfile(), "d.bin", home.path());
        auto task = std::make_shared<WorkerlessTask>(std::move(model), home.path() / "logs");
        task->start(false);
        ASSERT_TRUE(task->responder) << c.name;
        const auto before = notices->deliveries().size();
        for (Step step : c.steps)
        {
            if (step == Step::refuse)
            {
                // The responder's hold-bookmark callback answers with the refusal text, and the
                // connected report sets it off.
                task->responder->setHoldBookmark(
                    [refusal](auto, auto reply) { reply(std::optional<std::string>(refusal)); });
                task->responder->reportConnected();
            }
            else if (step == Step::stop)
                task->progress()->pause();
            else
                ASSERT_TRUE(task->pause(true)) << c.name;
            dispatch::drainMain();
        }
        // The run ends with no exit status. A failed run still shows the refusal, since the fatal
        // text outranks the unexpected-exit text; a stopped run shows the stopped text.
        task->processDidEnd();
        EXPECT_EQ(task->state.value(), TransferState::notRunning) << c.name;
        if (c.failed)
        {
            EXPECT_EQ(
                task->progressMessage.value(),
                velk::app::formatString(velk::app::LocalizedStrings::transferProgressError(), {refusal}))
                << c.name;
            EXPECT_EQ(task->failure(), refusal) << c.name;
            ASSERT_EQ(notices->deliveries().size(), before + 1) << c.name;
            EXPECT_EQ(notices->deliveries().back().content.title,
                      c.kind == TransferKind::uploading
                          ? velk::app::LocalizedStrings::commonNotificationUploadFailed()
                          : velk::app::LocalizedStrings::commonNotificationDownloadFailed())
                << c.name;
        }
        else
        {
            EXPECT_EQ(task->progressMessage.value(), velk::app::LocalizedStrings::transferProgressStopped())
                << c.name;
            EXPECT_EQ(task->failure(), std::nullopt) << c.name;
            // A run that ended as stopped delivers no notice.
            EXPECT_EQ(notices->deliveries().size(), before) << c.name;
        }
    }
    velk::app::VelkNotifications::shared().setBackend(nullptr);
}

// A download whose run finished is done whatever its size: it reads "Downloaded", shows and opens the
// file where it is and offers no Resume, also once read back. A restart begins from nothing, and one
// that fails before its first byte leaves no package and no row that reads as finished.
TEST_F(TransferManagerTest, AFinishedDownloadIsDoneAtAnySizeAndARestartBeginsFromNothing)
{
    namespace fs = std::filesystem;
    using A = TransferListAction;
    // One empty file and one 10-byte file: a finished run is complete at either size.
    for (const std::string& bytes : {std::string(), std::string("0123456789")})
    {
        const std::string name = bytes.empty() ? "empty.txt" : "ten.bin";
        auto task = manager->addTask(someProfile(), home.path(), "/srv/" + name, true);
        task->start(false);
        auto responder = fake(0).responder;
        responder->reportInitializeWithFilePath(name, 0);
        responder->reportIncreaseWithTotalSize(bytes.size());
        responder->reportStartProgressWithFilePath(name, static_cast<std::int64_t>(bytes.size()), 0);
        responder->reportUpdateProgressWithTransferred(static_cast<std::int64_t>(bytes.size()), 0);
        dispatch::drainMain();
        velk::test::writeFile(task->model().localURL, bytes);
        // The finalize report moves the file out of its package.
        responder->reportFinalizeWithCommand(6, true);
        responder->reportExit(0);
        dispatch::drainMain();
        task->processDidEnd();
        const auto file = home.path() / name;
        EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage()) << name;
        EXPECT_TRUE(task->progressMessage.value().starts_with("Downloaded")) << task->progressMessage.value();
        EXPECT_EQ(task->model().revealURL(), file) << name;
        EXPECT_FALSE(fs::exists(home.path() / (name + ".velkdown"))) << name;
        EXPECT_EQ(contextMenuActions(*task),
                  (std::vector<A>{A::open, A::reveal, A::restart, A::revealLogs, A::copyAddress, A::remove}))
            << name;
        EXPECT_EQ(doubleClickAction(*task), A::open) << name;
        ASSERT_TRUE(manager->save(false));
        auto reread = makeManager();
        // The complete state survives a save and a reread.
        EXPECT_TRUE(reread->tasks()[0]->model().isCompleteDownload()) << name;
        EXPECT_EQ(reread->tasks()[0]->model().revealURL(), file) << name;

        // Restart: the file is gone on the host, and the run fails at once.
        task->start(false);
        EXPECT_EQ(task->model().progressTotalToLoad, 0) << name;
        EXPECT_EQ(task->model().progressBytesSoFar, 0) << name;
        EXPECT_EQ(task->model().downloadPath, std::nullopt) << name;
        const auto package = task->model().packageURL();
        EXPECT_EQ(package, home.path() / (name + ".velkdown")) << name;
        // The host's error and exit 1 fail the restart before its first byte, so its new package
        // is removed.
        fake(0).responder->reportLogWithLevel(2, "/srv/" + name + ": No such file or directory");
        fake(0).responder->reportExit(1);
        dispatch::drainMain();
        task->processDidEnd();
        EXPECT_FALSE(fs::exists(package)) << name;
        EXPECT_FALSE(task->model().isCompleteDownload()) << name;
        EXPECT_EQ(task->failure(), "/srv/" + name + ": No such file or directory") << name;
        // The earlier download in the destination folder is untouched.
        EXPECT_EQ(fs::file_size(file), bytes.size()) << "the earlier file stays: " << name;
    }
}

} // namespace

namespace
{

// A task whose worker is the test, ended by the test; Stop and the quit go through the task's own ending.
class CountedTask : public TransferTask
{
  public:
    CountedTask(TransferModel model, const std::filesystem::path& logs, std::vector<std::string>& launched)
        : TransferTask(std::move(model), logs), launched_(launched)
    {
    }
    // Records launches by remote path. terminate is not overridden, so a waiting row leaves the
    // line.
    void launchWorker(LaunchRequest) override { launched_.push_back(model().remotePath); }
    // Fakes a clean worker exit, then ends the run as the connection would.
    void endRun()
    {
        exitStatus = 0;
        processDidEnd();
    }

  private:
    std::vector<std::string>& launched_;
};

// Counts this process's open descriptors, read from /proc/self/fd, whose targets lie under the
// folder.
std::size_t openDescriptorsUnder(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(folder.string()))
            ++count;
    }
    return count;
}

} // namespace

// Many starts at once: a few workers run, the others wait in their rows, visibly, and begin in the order
// they were started as runs end. Stop takes a waiting row out of the line, and so does removing it.
TEST_F(TransferManagerTest, AtMostAFewRunsGoAndTheOthersWaitInTheirRows)
{
    std::vector<std::string> launched;
    auto list = TransferManager::create(home.data() / "Many.plist", [&](TransferModel model) {
        return std::make_shared<CountedTask>(std::move(model), home.path() / "logs", launched);
    });
    constexpr std::size_t Count = 10;
    for (std::size_t i = 0; i < Count; ++i)
    {
        velk::test::writeFile(home.path() / ("f" + std::to_string(i)), "x");
        list->addTask(someProfile(), home.path() / ("f" + std::to_string(i)), "r" + std::to_string(i), false)
            ->start(false);
    }
    // Newest first: the first started is the last row.
    std::vector<std::shared_ptr<CountedTask>> byStart;
    for (std::size_t i = 0; i < Count; ++i)
        byStart.push_back(std::static_pointer_cast<CountedTask>(list->tasks()[Count - 1 - i]));
    auto task = [&](std::size_t started) { return byStart[started]; };
    // Only the first four started are launched; the test asserts this against MaxConcurrentRuns.
    ASSERT_EQ(launched, (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
    for (std::size_t i = 0; i < Count; ++i)
    {
        EXPECT_NE(task(i)->state.value(), TransferState::notRunning) << i;
        EXPECT_EQ(task(i)->isWaiting(), i >= TransferTask::MaxConcurrentRuns) << i;
        if (task(i)->isWaiting())
        {
            EXPECT_EQ(task(i)->progressMessage.value(),
                      velk::app::LocalizedStrings::transferProgressWaiting());
        }
    }
    // Stop on a waiting row (it has no run to pause), and a waiting row removed.
    task(4)->terminate();
    EXPECT_EQ(task(4)->state.value(), TransferState::notRunning);
    EXPECT_EQ(task(4)->progressMessage.value(), velk::app::LocalizedStrings::transferProgressStopped());
    // The row of the sixth started is at index Count - 1 - 5 = 4.
    list->removeTasks({Count - 1 - 5});
    task(1)->endRun();
    // Ending one run skips the stopped and removed tasks and launches the oldest still waiting,
    // r6.
    EXPECT_EQ(launched.back(), "r6") << "the next still waiting, in order";
    EXPECT_EQ(launched.size(), 5u);
    task(0)->endRun();
    task(2)->endRun();
    task(3)->endRun();
    EXPECT_EQ(launched, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r6", "r7", "r8", "r9"}));
    for (const auto* name : {"r4", "r5"})
        EXPECT_EQ(std::count(launched.begin(), launched.end(), name), 0) << name;
    // The quit stops what still waits; a stopped row is saved as stopped, never as waiting.
    for (std::size_t i = 0; i < list->tasks().size(); ++i)
        if (list->tasks()[i]->isWaiting())
            ADD_FAILURE() << "row " << i << " still waits with four slots free";
    // The run slots are process-wide, so every run is ended here to leave none held for the next
    // test.
    for (const auto& t : list->tasks())
        if (t->state.value() != TransferState::notRunning)
            static_cast<CountedTask&>(*t).endRun();
}

// Out of descriptors, a run cannot make its pipes: that row fails and says why, the application goes
// on, and the run's place goes to the next. An idle task holds no log file open.
TEST_F(TransferManagerTest, ARunWithoutDescriptorsFailsItsRowAndIdleTasksHoldNoLog)
{
    std::vector<std::string> launched;
    const auto logs = home.path() / "logs";
    velk::test::writeFile(home.path() / "up.bin", "x");
    auto task = std::make_shared<CountedTask>(
        TransferModel::upload(someProfile(), home.path() / "up.bin", "r"), logs, launched);
    task->start(false);
    ASSERT_EQ(launched.size(), 1u);
    task->log(logging::Level::Info, "a line while it runs");
    // While the run goes, a logged line keeps exactly one file open under the logs folder.
    EXPECT_EQ(openDescriptorsUnder(logs), 1u) << "the log is open while the run goes";
    task->endRun();
    EXPECT_EQ(openDescriptorsUnder(logs), 0u) << "and closed at its end";
    // A line between runs opens the file and closes it again.
    task->log(logging::Level::Info, "a line between runs");
    EXPECT_EQ(openDescriptorsUnder(logs), 0u);

    // No descriptor left: every one below a tight bound is taken.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit tight = old;
    // The limit is set 8 above the highest open descriptor, and every free number below it is then
    // taken with /dev/null until open fails.
    tight.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<velk::UniqueFd> taken;
    for (velk::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd;
         fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC)))
        taken.push_back(std::move(fd));
    // pipe2 finds no free descriptor and fails with EMFILE; the limit is restored right after.
    task->start(false);
    taken.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(launched.size(), 1u) << "no worker without its pipes";
    EXPECT_EQ(task->state.value(), TransferState::notRunning);
    ASSERT_TRUE(task->failure());
    EXPECT_EQ(*task->failure(), std::string("Cannot make the worker's pipes: ") + std::strerror(EMFILE));
    EXPECT_TRUE(task->progressMessage.value().starts_with("Error — Cannot make the worker's pipes"));
    // The slot went back: a start now runs at once.
    task->start(false);
    EXPECT_EQ(launched.size(), 2u);
    EXPECT_FALSE(task->isWaiting());
    task->endRun();
}

// The list of a heavy user: ten thousand rows, far more nodes than a list from outside may hold, are
// saved and read back whole, in order.
TEST_F(TransferManagerTest, AListOfTenThousandRowsIsReadBackWhole)
{
    constexpr std::size_t Rows = 10000;
    for (std::size_t i = 0; i < Rows; ++i)
        manager->addTask(someProfile(), home.path(), "/srv/files/item-" + std::to_string(i) + ".bin", true);
    ASSERT_TRUE(manager->save(false));
    auto bytes = velk::readRegularFile(home.data() / "Transfers.plist", TransferListLimits.maxSize);
    ASSERT_TRUE(bytes);
    auto read = foundation::parsePropertyList(*bytes, TransferListLimits);
    ASSERT_TRUE(read);
    // The saved list has more nodes than the default parse limit allows, yet it reads back whole
    // under the list's own limits.
    EXPECT_GT(foundation::propertyListNodeCount(*read), foundation::MaxPropertyListNodes);
    auto again = makeManager();
    EXPECT_FALSE(again->takeKeptAside());
    ASSERT_EQ(again->tasks().size(), Rows);
    // Read back newest first: the last row added is row 0.
    EXPECT_EQ(again->tasks().front()->model().remotePath, "/srv/files/item-9999.bin");
    EXPECT_EQ(again->tasks().back()->model().remotePath, "/srv/files/item-0.bin");
}
