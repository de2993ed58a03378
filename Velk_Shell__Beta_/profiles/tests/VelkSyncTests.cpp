// VelkSync over a scripted ensemble and the dispatch clock moved by hand; the folder monitor on a real
// folder.

#include <VelkProfiles/DirectoryMonitor.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileJSON.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace velk::profiles
{
namespace
{

namespace fs = std::filesystem;
using Completion = SyncEnsemble::Completion;

class ScriptedEnsemble final : public SyncEnsemble
{
  public:
    void setDelegate(std::weak_ptr<derodata::sync::EnsembleDelegate> d) override { delegate = std::move(d); }
    bool isLeeched() const override { return leeched; }
    void leechPersistentStore(Completion completion) override { leeches.push_back(std::move(completion)); }
    void merge(Completion completion) override { merges.push_back(std::move(completion)); }
    void deleechPersistentStore(Completion completion) override
    {
        deleeches.push_back(std::move(completion));
    }

    // Delivers the oldest pending completion of the list, as the engine does: on the main queue.
    static void finish(std::vector<Completion>& list, std::optional<velk::Error> error = std::nullopt)
    {
        auto completion = std::move(list.front());
        list.erase(list.begin());
        completion(error);
    }

    bool leeched = false;
    std::weak_ptr<derodata::sync::EnsembleDelegate> delegate;
    std::vector<Completion> leeches, merges, deleeches;
};

class ScriptedEngine final : public SyncEngine
{
  public:
    velk::Expected<std::shared_ptr<derodata::sync::CloudFileSystem>> makeICloudFileSystem() override
    {
        return derodata::sync::makeICloudFileSystem(std::nullopt);
    }
    velk::Expected<std::shared_ptr<derodata::sync::CloudFileSystem>> makeLocalFileSystem(
        const fs::path& root) override
    {
        auto made = derodata::sync::LocalFileSystem::create(root);
        if (!made)
            return velk::fail(made.error());
        return std::shared_ptr<derodata::sync::CloudFileSystem>(*made);
    }
    velk::Expected<std::shared_ptr<SyncEnsemble>> makeEnsemble(
        const std::string&, const fs::path&, const std::shared_ptr<derodata::PersistentStoreCoordinator>&,
        const fs::path&, const std::shared_ptr<derodata::sync::CloudFileSystem>&) override
    {
        if (refuseEnsembles)
            return velk::fail(velk::Error::logic("create the ensemble", "refused"));
        ensembles.push_back(std::make_shared<ScriptedEnsemble>());
        return std::shared_ptr<SyncEnsemble>(ensembles.back());
    }
    std::vector<std::shared_ptr<ScriptedEnsemble>> ensembles;
    bool refuseEnsembles = false;
};

class LogRecorder
{
  public:
    std::shared_ptr<logging::Handler> handler()
    {
        return std::make_shared<logging::CallbackHandler>([this](const logging::Record& record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(logging::levelName(record.level)) + " " + record.message);
        });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class VelkSyncTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dispatch::setClock(clock_);
        stack_ = ProfileStack::openOrExit(home_.data() / "io.velkssh.shell-beta" / "VelkSSH.sqlite");
        fs::create_directories(folder_);
        VelkSync::Environment environment;
        environment.container = stack_.get();
        environment.engine = engine_;
        environment.logHandler = log_.handler();
        environment.recoveryFolder = home_.data() / "io.velkssh.shell-beta";
        velk::test::writeFile(home_.path() / "bin" / "Info.plist",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>io.velkssh.shell-beta</string>"
                              "<key>CFBundleVersion</key><string>42</string></dict></plist>\n");
        bundle_ = std::make_unique<foundation::MainBundle>(
            foundation::MainBundle::forExecutableDirectory(home_.path() / "bin"));
        environment.bundle = bundle_.get();
        sync_ = VelkSync::make(environment);
    }
    void TearDown() override
    {
        sync_.reset();
        dispatch::drainMain();
        dispatch::resetClock();
    }
    ScriptedEnsemble& ensemble() { return *engine_->ensembles.back(); }
    // Starts the folder service and finishes the first leech.
    void startLeeched()
    {
        sync_->start(VelkSync::ServiceType::folder, folder_);
        ASSERT_EQ(ensemble().leeches.size(), 1u);
        ensemble().leeched = true;
        ScriptedEnsemble::finish(ensemble().leeches);
    }
    bool has(const std::string& line)
    {
        auto lines = log_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    velk::test::TempHome home_;
    fs::path folder_ = home_.path() / "Sync";
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
    LogRecorder log_;
    std::unique_ptr<foundation::MainBundle> bundle_;
    std::unique_ptr<ProfileStack> stack_;
    std::shared_ptr<VelkSync> sync_;
};

TEST_F(VelkSyncTest, LazySyncWaitsTenSecondsAfterCreationAndAfterEachMerge)
{
    startLeeched();
    sync_->syncStore(nullptr, true); // becoming active at launch
    EXPECT_TRUE(ensemble().merges.empty());
    clock_->advance(std::chrono::seconds(9));
    sync_->syncStore(nullptr, true);
    EXPECT_TRUE(ensemble().merges.empty());
    clock_->advance(std::chrono::seconds(1));
    sync_->syncStore(nullptr, true);
    ASSERT_EQ(ensemble().merges.size(), 1u);
    ScriptedEnsemble::finish(ensemble().merges);

    clock_->advance(std::chrono::seconds(9));
    sync_->syncStore(nullptr, true);
    EXPECT_TRUE(ensemble().merges.empty());
    clock_->advance(std::chrono::seconds(1));
    sync_->syncStore(nullptr, true);
    EXPECT_EQ(ensemble().merges.size(), 1u);
    // A failed merge does not hold the next lazy one back.
    ScriptedEnsemble::finish(ensemble().merges, velk::Error::logic("merge", "boom"));
    EXPECT_TRUE(has("error Error merging: merge: boom"));
    sync_->syncStore(nullptr, true);
    EXPECT_EQ(ensemble().merges.size(), 1u);
}

TEST_F(VelkSyncTest, PausedOrWithoutFolderTheQuitIsAnsweredAtOnce)
{
    startLeeched();
    sync_->paused.set(true);
    bool answered = false;
    sync_->syncStore([&](const std::optional<velk::Error>& e) { answered = !e; }, false);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(ensemble().merges.empty());
    // The engine asks from its own queue whether it may save: no while paused.
    std::atomic<int> answer{-1};
    std::thread engineQueue([&] { answer = sync_->shouldSaveMergedChanges() ? 1 : 0; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return answer.load() != -1; }));
    engineQueue.join();
    EXPECT_EQ(answer.load(), 0);

    auto other = VelkSync::make({stack_.get(), {}, engine_, log_.handler(), {}, nullptr});
    other->start(VelkSync::ServiceType::folder, std::nullopt);
    answered = false;
    other->syncStore([&](const std::optional<velk::Error>&) { answered = true; }, false);
    EXPECT_TRUE(answered);
    EXPECT_EQ(other->activeSyncCount(), 0);
}

TEST_F(VelkSyncTest, TwoMergesKeepIsSyncingTrueUntilBothFinish)
{
    startLeeched();
    std::vector<bool> changes;
    auto token = sync_->isSyncing.observe([&](bool, bool now) { changes.push_back(now); });
    sync_->syncStore(nullptr, false);
    sync_->syncStore(nullptr, false);
    ASSERT_EQ(ensemble().merges.size(), 2u);
    EXPECT_TRUE(sync_->isSyncing.value());
    ScriptedEnsemble::finish(ensemble().merges);
    EXPECT_TRUE(sync_->isSyncing.value());
    ScriptedEnsemble::finish(ensemble().merges);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(VelkSyncTest, FailedLeechIsTriedAgainAndStopWithoutLeechChangesNothing)
{
    sync_->start(VelkSync::ServiceType::folder, folder_);
    ScriptedEnsemble::finish(ensemble().leeches, velk::Error::logic("leech", "no"));
    EXPECT_TRUE(has("critical Could not leech to store: leech: no"));
    EXPECT_EQ(sync_->activeSyncCount(), 0);

    sync_->stop(); // never leeched: nothing happens
    EXPECT_EQ(sync_->currentServiceType(), VelkSync::ServiceType::folder);
    EXPECT_TRUE(ensemble().deleeches.empty());

    sync_->syncStore(nullptr, false);
    EXPECT_EQ(ensemble().leeches.size(), 1u);
    EXPECT_TRUE(ensemble().merges.empty());
}

TEST_F(VelkSyncTest, SelfDetachTearsDownAndALateDeleechLeavesTheNewServiceRunning)
{
    startLeeched();
    ensemble().delegate.lock()->didDetachStore(velk::Error::logic("merge", "registration removed"));
    EXPECT_TRUE(has("critical Failed to deleech store: merge: registration removed"));
    EXPECT_EQ(sync_->currentServiceType(), VelkSync::ServiceType::none);
    EXPECT_FALSE(sync_->folderMonitor());
    EXPECT_FALSE(sync_->isObservingSaves());

    // The pane stops and starts at once; the first deleech completes after the new start.
    startLeeched();
    auto first = engine_->ensembles.back();
    sync_->stop();
    startLeeched();
    ScriptedEnsemble::finish(first->deleeches);
    EXPECT_EQ(sync_->currentServiceType(), VelkSync::ServiceType::folder);
    EXPECT_TRUE(sync_->folderMonitor());
    EXPECT_TRUE(sync_->isObservingSaves());
    // The old ensemble's delegate went with its set-up: its reports reach nothing.
    EXPECT_TRUE(first->delegate.expired());
}

// An installation that leaves a profile editor open still receives: the merge held back by the pause
// runs as soon as the last editor goes.
TEST_F(VelkSyncTest, TheEndOfAPauseStartsAMerge)
{
    startLeeched();
    sync_->paused.set(true);
    sync_->syncStore(nullptr, false); // a folder event while paused
    dispatch::drainMain();
    EXPECT_TRUE(ensemble().merges.empty());
    sync_->paused.set(false);
    dispatch::drainMain();
    EXPECT_EQ(ensemble().merges.size(), 1u);
}

// Other installations write into VelkSyncData/events and baselines, which the chosen folder's own watch
// does not see: those folders get monitors of their own once they exist, and a file arriving there asks
// for a merge one latency later.
TEST_F(VelkSyncTest, FilesArrivingInTheEngineFoldersAskForAMerge)
{
    startLeeched();
    EXPECT_TRUE(sync_->engineFolderMonitors().empty()); // not made yet
    for (auto name : {"events", "baselines"})
        fs::create_directories(folder_ / "VelkSyncData" / name);
    sync_->syncStore(nullptr, false);
    ScriptedEnsemble::finish(ensemble().merges);
    ASSERT_EQ(sync_->engineFolderMonitors().size(), 2u);
    EXPECT_TRUE(sync_->folderMonitor()->isMonitoring());

    for (auto name : {"events", "baselines"})
    {
        auto& monitor = *sync_->engineFolderMonitors()[name == std::string("events") ? 0 : 1];
        ASSERT_TRUE(monitor.isMonitoring());
        velk::test::writeFile(folder_ / "staged", "x");
        fs::rename(folder_ / "staged", folder_ / "VelkSyncData" / name / "7_OTHER-STORE_1.cdeevent");
        // Moving the staged file out of the chosen folder is an event there too: let both waits end.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return monitor.scheduled(); }, std::chrono::seconds(10)));
        clock_->advance(VelkSync::FolderLatency);
        ASSERT_TRUE(
            dispatch::runMainUntil([&] { return !ensemble().merges.empty(); }, std::chrono::seconds(10)))
            << name;
        while (!ensemble().merges.empty())
            ScriptedEnsemble::finish(ensemble().merges);
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] { return !monitor.scheduled() && !sync_->folderMonitor()->scheduled(); },
            std::chrono::seconds(10)));
        dispatch::drainMain();
        while (!ensemble().merges.empty())
            ScriptedEnsemble::finish(ensemble().merges);
    }
    sync_->stop();
    ScriptedEnsemble::finish(ensemble().deleeches);
    EXPECT_TRUE(sync_->engineFolderMonitors().empty());
}

// A sync folder that is not there at start (a share mounted later) keeps the service: it is reported
// unavailable, quitting is answered at once, and sync starts when the folder appears.
TEST_F(VelkSyncTest, AMissingFolderIsAwaitedAndSyncStartsWhenItAppears)
{
    const auto later = home_.path() / "Mounted later";
    sync_->start(VelkSync::ServiceType::folder, later);
    EXPECT_FALSE(sync_->folderAvailable.value());
    EXPECT_EQ(sync_->currentServiceType(), VelkSync::ServiceType::folder);
    EXPECT_TRUE(engine_->ensembles.empty());
    EXPECT_TRUE(
        has("error The sync folder " + later.string() + " is unavailable; sync starts when it appears"));
    bool answered = false;
    sync_->syncStore([&](const std::optional<velk::Error>&) { answered = true; }, false);
    EXPECT_TRUE(answered);

    clock_->advance(VelkSync::FolderLatency);
    dispatch::drainMain();
    EXPECT_TRUE(engine_->ensembles.empty());
    fs::create_directories(later);
    clock_->advance(VelkSync::FolderLatency);
    dispatch::drainMain();
    EXPECT_TRUE(sync_->folderAvailable.value());
    ASSERT_EQ(engine_->ensembles.size(), 1u);
    EXPECT_EQ(ensemble().leeches.size(), 1u);
    EXPECT_TRUE(sync_->folderMonitor()->isMonitoring());
    ensemble().leeched = true;
    ScriptedEnsemble::finish(ensemble().leeches);

    // The folder goes again (unmounted): the next sync finds it gone and waits for it once more.
    fs::remove_all(later);
    sync_->syncStore(nullptr, false);
    ScriptedEnsemble::finish(ensemble().merges, velk::Error::posix("use the sync folder", ENOENT));
    EXPECT_FALSE(sync_->folderAvailable.value());
    EXPECT_FALSE(sync_->folderMonitor());
    fs::create_directories(later);
    clock_->advance(VelkSync::FolderLatency);
    dispatch::drainMain();
    EXPECT_TRUE(sync_->folderAvailable.value());
    EXPECT_EQ(engine_->ensembles.size(), 2u);

    // Choosing no sync meanwhile ends the waiting.
    fs::remove_all(later);
    sync_->start(VelkSync::ServiceType::folder, later);
    sync_->start(VelkSync::ServiceType::none, std::nullopt);
    fs::create_directories(later);
    clock_->advance(VelkSync::FolderLatency);
    dispatch::drainMain();
    EXPECT_EQ(engine_->ensembles.size(), 2u);
}

TEST_F(VelkSyncTest, ICloudIsUnavailableAndLeavesNoEnsemble)
{
    startLeeched();
    sync_->start(VelkSync::ServiceType::iCloud, std::nullopt);
    EXPECT_FALSE(sync_->ensemble());
    auto lines = log_.lines();
    EXPECT_NE(lines.back().find("iCloud Drive is not available"), std::string::npos);
    bool answered = false;
    sync_->syncStore([&](const std::optional<velk::Error>&) { answered = true; }, false);
    EXPECT_TRUE(answered);
}

// A start that ends early, or whose ensemble the engine refuses, leaves no earlier ensemble to sync.
TEST_F(VelkSyncTest, StartThatEndsEarlyDropsTheEarlierEnsemble)
{
    startLeeched();
    sync_->start(VelkSync::ServiceType::folder, std::nullopt);
    EXPECT_FALSE(sync_->ensemble());
    bool answered = false;
    sync_->syncStore([&](const std::optional<velk::Error>&) { answered = true; }, false);
    EXPECT_TRUE(answered);

    startLeeched();
    engine_->refuseEnsembles = true;
    sync_->start(VelkSync::ServiceType::folder, folder_);
    EXPECT_FALSE(sync_->ensemble());
    EXPECT_TRUE(has("error Could not create the sync ensemble: create the ensemble: refused"));
    EXPECT_EQ(sync_->activeSyncCount(), 0);
}

TEST_F(VelkSyncTest, RepairDeletesAProfileMissingARequiredValueAfterWritingItsRecord)
{
    auto saving = stack_->newBackgroundContext();
    derodata::ObjectID id;
    saving->performAndWait([&] {
        auto profile = Profile::insert(*saving);
        profile->setName(std::string("lost host"));
        ASSERT_TRUE(saving->save());
        id = profile->objectID();
    });
    auto reparation = derodata::Context::make(derodata::ConcurrencyType::PrivateQueue);
    reparation->setParent(saving);
    auto error =
        derodata::Error::store(derodata::ValidationMissingMandatoryPropertyError, "save", "name missing");
    error.object = id;
    auto gone = derodata::Error::store(derodata::ValidationMissingMandatoryPropertyError, "save");
    gone.object = derodata::ObjectID(id.entity(), 999999);
    auto several = derodata::Error::store(derodata::ValidationMultipleErrorsError, "save");
    several.details = {error, gone};
    EXPECT_TRUE(sync_->repairFailedMergeSave(several, *saving, *reparation));
    reparation->performAndWait([&] {
        EXPECT_EQ(reparation->deletedObjects().size(), 1u);
        ASSERT_TRUE(reparation->save());
    });
    saving->performAndWait([&] { EXPECT_TRUE(saving->existingObject(id).value()->isDeleted()); });

    auto lines = log_.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.starts_with("error Failed to retrieve invalid object: ");
    })); // The deleted profile's record waits in a backup file that the ordinary import reads.
    std::vector<fs::path> recovered;
    for (auto& entry : fs::directory_iterator(home_.data() / "io.velkssh.shell-beta"))
        if (entry.path().extension() == ".velkssh")
            recovered.push_back(entry.path());
    ASSERT_EQ(recovered.size(), 1u);
    std::ifstream in(recovered.front());
    auto records = profileRecords(nlohmann::json::parse(in));
    ASSERT_TRUE(records && records->size() == 1);
    EXPECT_EQ(records->front().value("name", ""), "lost host");

    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](auto& l) { return l.find("lost host") != std::string::npos; }));
}

// Two installations with the real engine over one folder: a save on one reaches the other's view
// context, and the default local-shell profile is one object everywhere.
TEST(VelkSyncEndToEnd, ASaveReachesTheOtherInstallation)
{
    velk::test::TempHome home;
    auto folder = home.path() / "Sync";
    fs::create_directories(folder);
    struct Side
    {
        std::unique_ptr<ProfileStack> stack;
        std::shared_ptr<VelkSync> sync;
    };
    auto open = [&](const std::string& name) {
        Side side;
        side.stack = ProfileStack::openOrExit(home.path() / name / "VelkSSH.sqlite");
        side.stack->ensureLocalShellProfile();
        VelkSync::Environment environment;
        environment.container = side.stack.get();
        environment.engine = SyncEngine::standard();
        environment.logHandler = std::make_shared<logging::CallbackHandler>([](const logging::Record&) {});
        environment.recoveryFolder = home.path() / name;
        side.sync = VelkSync::make(environment);
        return side;
    };
    auto sync = [](Side& side) {
        bool done = false;
        std::optional<velk::Error> result;
        side.sync->syncStore(
            [&](const std::optional<velk::Error>& error) {
                result = error;
                done = true;
            },
            false);
        EXPECT_TRUE(dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(60)));
        EXPECT_FALSE(result) << result->description();
    };
    auto a = open("a");
    auto b = open("b");
    a.sync->start(VelkSync::ServiceType::folder, folder);
    b.sync->start(VelkSync::ServiceType::folder, folder);
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return !a.sync->isSyncing.value() && !b.sync->isSyncing.value(); }, std::chrono::seconds(60)));

    auto view = a.stack->viewContext();
    auto profile = Profile::insert(*view);
    profile->setName(std::string("shared host"));
    ASSERT_TRUE(view->save());
    sync(a);
    sync(b);
    sync(a);

    auto other = b.stack->viewContext();
    auto named = [&](const std::string& name) {
        auto request = Profile::fetchRequest();
        request.predicate = derodata::Predicate::equal("name", derodata::Value(name));
        return other->fetch(request).value().size();
    };
    ASSERT_TRUE(dispatch::runMainUntil([&] { return named("shared host") == 1; }, std::chrono::seconds(30)));
    auto locals = Profile::fetchRequest();
    locals.predicate =
        derodata::Predicate::equal("address", derodata::Value(std::string(Profile::LocalShellAddress)));
    EXPECT_EQ(other->fetch(locals).value().size(), 1u);

    // Quitting waits for one last merge.
    bool quit = false;
    a.sync->syncStore([&](const std::optional<velk::Error>&) { quit = true; }, false);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return quit; }, std::chrono::seconds(60)));
    a.sync->tearDown();
    b.sync->tearDown();
}

// Two installations with the real engine and the real folder monitors: what one saves appears in the
// other with nothing done there, a deletion likewise, and an edit made while sync was off survives
// turning it on again, on both sides.
TEST(VelkSyncEndToEnd, ChangesArriveWithNoActionThereAndSurviveSyncOffAndOn)
{
    velk::test::TempHome home;
    auto folder = home.path() / "Sync";
    fs::create_directories(folder);
    struct Side
    {
        std::unique_ptr<ProfileStack> stack;
        std::shared_ptr<VelkSync> sync;
    };
    auto open = [&](const std::string& name) {
        Side side;
        side.stack = ProfileStack::openOrExit(home.path() / name / "VelkSSH.sqlite");
        side.stack->ensureLocalShellProfile();
        VelkSync::Environment environment;
        environment.container = side.stack.get();
        environment.engine = SyncEngine::standard();
        environment.logHandler = std::make_shared<logging::CallbackHandler>([](const logging::Record&) {});
        environment.recoveryFolder = home.path() / name;
        side.sync = VelkSync::make(environment);
        side.sync->start(VelkSync::ServiceType::folder, folder);
        return side;
    };
    auto a = open("a");
    auto b = open("b");
    auto named = [](Side& side, const std::string& name) {
        auto request = Profile::fetchRequest();
        request.predicate = derodata::Predicate::equal("name", derodata::Value(name));
        auto found = side.stack->viewContext()->fetch(request).value();
        return found.empty() ? nullptr : std::dynamic_pointer_cast<Profile>(found.front());
    };
    // The folder latency is 10 s: an arrival within a minute, or the run hangs.
    auto arrives = [](const std::function<bool()>& condition) {
        return dispatch::runMainUntil(condition, std::chrono::seconds(60));
    };

    auto view = a.stack->viewContext();
    auto profile = Profile::insert(*view);
    profile->setName(std::string("web"));
    ASSERT_TRUE(view->save());
    ASSERT_TRUE(arrives([&] { return named(b, "web") != nullptr; }));

    auto doomed = Profile::insert(*view);
    doomed->setName(std::string("short-lived"));
    ASSERT_TRUE(view->save());
    ASSERT_TRUE(arrives([&] { return named(b, "short-lived") != nullptr; }));
    view->deleteObject(named(a, "short-lived"));
    ASSERT_TRUE(view->save());
    ASSERT_TRUE(arrives([&] { return named(b, "short-lived") == nullptr; }));

    // Off, edit, on: the edit is newer than everything the folder holds.
    a.sync->stop();
    ASSERT_TRUE(arrives([&] { return a.sync->currentServiceType() == VelkSync::ServiceType::none; }));
    named(a, "web")->setName(std::string("edited while off"));
    ASSERT_TRUE(view->save());
    a.sync->start(VelkSync::ServiceType::folder, folder);
    ASSERT_TRUE(arrives([&] { return named(b, "edited while off") != nullptr; }));
    ASSERT_TRUE(arrives([&] { return !a.sync->isSyncing.value() && !b.sync->isSyncing.value(); }));
    EXPECT_TRUE(named(a, "edited while off"));
    EXPECT_FALSE(named(b, "web"));
    a.sync->tearDown();
    b.sync->tearDown();
}

// A fresh installation joins the folder of one whose user had made the default local profile their own
// and deleted a profile; the new one had imported that profile from a backup made before. Joining undoes
// neither, on either side, and the new installation's own profile reaches the other.
TEST(VelkSyncEndToEnd, AFreshInstallationJoiningUndoesNothing)
{
    velk::test::TempHome home;
    auto folder = home.path() / "Sync";
    fs::create_directories(folder);
    struct Side
    {
        std::unique_ptr<ProfileStack> stack;
        std::shared_ptr<VelkSync> sync;
    };
    auto open = [&](const std::string& name) {
        Side side;
        side.stack = ProfileStack::openOrExit(home.path() / name / "VelkSSH.sqlite");
        side.stack->ensureLocalShellProfile();
        VelkSync::Environment environment;
        environment.container = side.stack.get();
        environment.engine = SyncEngine::standard();
        environment.logHandler = std::make_shared<logging::CallbackHandler>([](const logging::Record&) {});
        environment.recoveryFolder = home.path() / name;
        side.sync = VelkSync::make(environment);
        return side;
    };
    auto sync = [](Side& side) {
        bool done = false;
        std::optional<velk::Error> result;
        side.sync->syncStore(
            [&](const std::optional<velk::Error>& error) {
                result = error;
                done = true;
            },
            false);
        ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(60)));
        EXPECT_FALSE(result) << result->description();
    };
    auto profile = [](Side& side, const std::optional<Uuid>& uuid,
                      const std::string& name = {}) -> ProfilePtr {
        auto request = Profile::fetchRequest();
        request.predicate = uuid ? derodata::Predicate::equal("uuid", derodata::Value(*uuid))
                                 : derodata::Predicate::equal("name", derodata::Value(name));
        auto found = side.stack->viewContext()->fetch(request).value();
        return found.empty() ? nullptr : std::dynamic_pointer_cast<Profile>(found.front());
    };
    auto settled = [](Side& side) {
        ASSERT_TRUE(
            dispatch::runMainUntil([&] { return !side.sync->isSyncing.value(); }, std::chrono::seconds(60)));
    };
    const auto shell = Profile::defaultLocalProfileUUID();

    auto a = open("a");
    auto view = a.stack->viewContext();
    auto doomed = Profile::insert(*view);
    doomed->setName(std::string("old host"));
    doomed->setAddress(std::string("old.example.com"));
    ASSERT_TRUE(view->save());
    const auto doomedUUID = *doomed->uuid();
    const auto backup = exportJSON(*doomed);
    auto own = profile(a, shell);
    ASSERT_TRUE(own);
    own->setName(std::string("My shell"));
    own->setColorScheme("Dracula");
    own->setWorkingDirectory(std::string("~/src"));
    ASSERT_TRUE(view->save());
    a.sync->start(VelkSync::ServiceType::folder, folder);
    settled(a);
    sync(a);
    view->deleteObject(profile(a, doomedUUID));
    ASSERT_TRUE(view->save());
    sync(a);

    auto b = open("b");
    ASSERT_TRUE(BackupModule::shared().importRecords({backup}, *b.stack->viewContext(), nullptr));
    ASSERT_TRUE(profile(b, doomedUUID));
    auto mine = Profile::insert(*b.stack->viewContext());
    mine->setName(std::string("b's own"));
    ASSERT_TRUE(b.stack->viewContext()->save());
    b.sync->start(VelkSync::ServiceType::folder, folder);
    settled(b);
    for (auto* side : {&b, &a, &b, &a})
        sync(*side);

    for (auto* side : {&a, &b})
    {
        auto local = profile(*side, shell);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->name(), "My shell");
        EXPECT_EQ(local->colorScheme(), "Dracula");
        EXPECT_EQ(local->workingDirectory(), "~/src");
        EXPECT_FALSE(profile(*side, doomedUUID)) << "a deleted profile came back";
        EXPECT_TRUE(profile(*side, std::nullopt, "b's own"));
    }
    a.sync->tearDown();
    b.sync->tearDown();
}

// Two installations each create 500 profiles at once, one save each (as the scripting interface does),
// while their merges run: in the end both hold the same profiles, none lost on either side.
TEST(VelkSyncEndToEnd, FiveHundredProfilesOnEachSideAtOnceEndTheSameOnBoth)
{
    velk::test::TempHome home;
    auto folder = home.path() / "Sync";
    fs::create_directories(folder);
    struct Side
    {
        std::unique_ptr<ProfileStack> stack;
        std::shared_ptr<VelkSync> sync;
    };
    auto open = [&](const std::string& name) {
        Side side;
        side.stack = ProfileStack::openOrExit(home.path() / name / "VelkSSH.sqlite");
        side.stack->ensureLocalShellProfile();
        VelkSync::Environment environment;
        environment.container = side.stack.get();
        environment.engine = SyncEngine::standard();
        environment.logHandler = std::make_shared<logging::CallbackHandler>([](const logging::Record&) {});
        environment.recoveryFolder = home.path() / name;
        side.sync = VelkSync::make(environment);
        side.sync->start(VelkSync::ServiceType::folder, folder);
        return side;
    };
    auto a = open("a");
    auto b = open("b");
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return !a.sync->isSyncing.value() && !b.sync->isSyncing.value(); }, std::chrono::seconds(60)));
    constexpr int PerSide = 500;
    for (int i = 0; i < PerSide; ++i)
        for (auto* side : {&a, &b})
            dispatch::Queue::main().async([side, i, name = side == &a ? "a" : "b"] {
                auto view = side->stack->viewContext();
                auto profile = Profile::insert(*view);
                profile->setName(std::string(name) + "-" + std::to_string(i));
                ASSERT_TRUE(view->save());
            });
    auto uuids = [](Side& side) {
        std::set<std::string> found;
        const auto objects = side.stack->viewContext()->fetch(Profile::fetchRequest()).value();
        for (auto& object : objects)
            found.insert(std::dynamic_pointer_cast<Profile>(object)->globalIdentifier().value_or(""));
        return found;
    };
    const auto start = std::chrono::steady_clock::now();
    // The default local profile is one object on both sides: 1,001 in all.
    const std::size_t all = 2 * PerSide + 1;
    EXPECT_TRUE(dispatch::runMainUntil([&] { return uuids(a).size() == all && uuids(b).size() == all; },
                                       std::chrono::seconds(300)))
        << uuids(a).size() << " in a, " << uuids(b).size() << " in b";
    EXPECT_EQ(uuids(a), uuids(b));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("converged_seconds", std::to_string(took));
    std::printf("1,000 profiles on both sides after %.1f s\n", took);
    a.sync->tearDown();
    b.sync->tearDown();
    dispatch::runMainUntil([&] { return !a.sync->isSyncing.value() && !b.sync->isSyncing.value(); },
                           std::chrono::seconds(60));
}

// The shared instance over the application's own store writes its log into the group folder's Logs/Sync.
TEST(VelkSyncShared, LogsIntoTheGroupFoldersSyncLogs)
{
    velk::test::TempHome home;
    auto& sync = VelkSync::shared();
    sync.start(VelkSync::ServiceType::folder, home.path() / "not mounted");
    const auto logs = home.data() / "Q7RM2XZK4P.io.velkssh.ssh" / "Logs" / "Sync";
    auto logged = [&] {
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(logs, ec))
        {
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find("/not mounted is unavailable; sync starts when it appears") != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(dispatch::runMainUntil([&] { return sync.activeSyncCount() == 0 && logged(); }));
    sync.tearDown();
}

// --- DirectoryMonitor ------------------------------------------------------------------------------

bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 10000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

class DirectoryMonitorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dispatch::setClock(clock_);
        fs::create_directories(watched() / "sub");
        fs::create_directories(dir_.path() / "staging");
    }
    void TearDown() override { dispatch::resetClock(); }
    fs::path watched() const { return dir_.path() / "watched"; }
    // One change of the folder's entries, as one event: a finished file moved in.
    void moveIn(const std::string& name, const fs::path& into = {})
    {
        auto staged = dir_.path() / "staging" / name;
        std::ofstream(staged) << "x";
        fs::rename(staged, (into.empty() ? watched() : into) / name);
    }
    std::shared_ptr<DirectoryMonitor> start()
    {
        auto monitor = DirectoryMonitor::create(watched(), std::chrono::seconds(10));
        monitor->startMonitoring([this](DirectoryMonitor&) { ++calls_; });
        return monitor;
    }

    velk::test::TempDir dir_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    std::atomic<int> calls_{0};
};

TEST_F(DirectoryMonitorTest, TwentyChangesInThreeSecondsMakeOneCallTenSecondsAfterTheFirst)
{
    auto monitor = start();
    ASSERT_TRUE(monitor->isMonitoring());
    // Starting again keeps the first watch and handler.
    monitor->startMonitoring([&](DirectoryMonitor&) { calls_ += 100; });

    moveIn("first");
    ASSERT_TRUE(waitFor([&] { return monitor->scheduled(); }));
    for (int i = 0; i < 19; ++i)
    {
        moveIn("f" + std::to_string(i));
        clock_->advance(std::chrono::milliseconds(150));
    }
    clock_->advance(std::chrono::milliseconds(10000 - 19 * 150 - 1));
    EXPECT_EQ(calls_.load(), 0);
    clock_->advance(std::chrono::milliseconds(1));
    // Changes that reach the monitor late start a new wait, so a second call needs another 10 s.
    ASSERT_TRUE(waitFor([&] { return calls_.load() >= 1; }));
    EXPECT_EQ(calls_.load(), 1);
}

TEST_F(DirectoryMonitorTest, AChangeAfterTheCallStartsANewWait)
{
    auto monitor = start();
    moveIn("first");
    ASSERT_TRUE(waitFor([&] { return monitor->scheduled(); }));
    clock_->advance(std::chrono::seconds(10));
    ASSERT_TRUE(waitFor([&] { return calls_.load() == 1 && !monitor->scheduled(); }));

    clock_->advance(std::chrono::seconds(2));
    moveIn("later");
    ASSERT_TRUE(waitFor([&] { return monitor->scheduled(); }));
    clock_->advance(std::chrono::seconds(9));
    EXPECT_EQ(calls_.load(), 1);
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return calls_.load() == 2; }));
}

TEST_F(DirectoryMonitorTest, ChangesInASubfolderAreNotSeen)
{
    auto monitor = start();
    moveIn("deep", watched() / "sub");
    std::ofstream(watched() / "sub" / "deep", std::ios::app) << "more";
    clock_->advance(std::chrono::seconds(20));
    EXPECT_FALSE(monitor->scheduled());
    EXPECT_EQ(calls_.load(), 0);
}

TEST_F(DirectoryMonitorTest, DroppedMonitorCallsNothingAndClosesItsWatch)
{
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openDescriptors();
    auto monitor = start();
    moveIn("x");
    ASSERT_TRUE(waitFor([&] { return monitor->scheduled(); }));
    monitor.reset();
    // Other tests' queues may still be closing descriptors of their own, so the count may fall below
    // where it started; a watch left open keeps it above.
    ASSERT_TRUE(waitFor([&] { return openDescriptors() <= before; }));
    clock_->advance(std::chrono::seconds(10));
    dispatch::Queue::serial("probe")->sync([] {});
    EXPECT_EQ(calls_.load(), 0);

    // A folder that cannot be opened is watched by nothing.
    auto missing = DirectoryMonitor::create(dir_.path() / "missing", std::chrono::seconds(10));
    missing->startMonitoring([&](DirectoryMonitor&) { ++calls_; });
    EXPECT_FALSE(missing->isMonitoring());
}

} // namespace
} // namespace velk::profiles
