#pragma once
// Profile sync: keeps the profile store in step with other installations through the sync engine. Chooses
// the shared file system (a folder the user chose; iCloud Drive does not exist on Linux), creates the
// ensemble "VelkSyncData", decides when a sync runs, answers the engine's questions, keeps the state the
// sync pane and the tag pane show, and writes the sync log ("io.velkssh.sync", Logs/Sync).
//
// Main thread only, except the engine's calls (see each).

#include <VelkProfiles/DirectoryMonitor.hpp>

#include <DeroData/PersistentContainer.hpp>
#include <DeroDataSync/Ensemble.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/MainBundle.hpp>
#include <Foundation/Observable.hpp>
#include <Foundation/ObserverToken.hpp>
#include <Logging/Logging.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velk::profiles
{

// What VelkSync asks of an ensemble; the engine's ensemble answers, tests script one.
class SyncEnsemble
{
  public:
    using Completion = std::function<void(const std::optional<velk::Error>&)>;
    virtual ~SyncEnsemble() = default;
    virtual void setDelegate(std::weak_ptr<derodata::sync::EnsembleDelegate> delegate) = 0;
    [[nodiscard]] virtual bool isLeeched() const = 0;
    // Completions on the main thread.
    virtual void leechPersistentStore(Completion completion) = 0;
    virtual void merge(Completion completion) = 0;
    virtual void deleechPersistentStore(Completion completion) = 0;
};

// Makes the file systems and ensembles.
class SyncEngine
{
  public:
    virtual ~SyncEngine() = default;
    virtual velk::Expected<std::shared_ptr<derodata::sync::CloudFileSystem>> makeICloudFileSystem() = 0;
    virtual velk::Expected<std::shared_ptr<derodata::sync::CloudFileSystem>> makeLocalFileSystem(
        const std::filesystem::path& root) = 0;
    virtual velk::Expected<std::shared_ptr<SyncEnsemble>> makeEnsemble(
        const std::string& ensembleIdentifier, const std::filesystem::path& storeURL,
        const std::shared_ptr<derodata::PersistentStoreCoordinator>& coordinator,
        const std::filesystem::path& modelURL,
        const std::shared_ptr<derodata::sync::CloudFileSystem>& fileSystem) = 0;
    // The engine of this platform (DeroDataSync).
    static std::shared_ptr<SyncEngine> standard();
};

class VelkSync : public std::enable_shared_from_this<VelkSync>
{
  public:
    enum class ServiceType : int
    {
        none = 0,
        iCloud = 1,
        folder = 2,
    };
    // None for a raw value outside 0-2.
    static std::optional<ServiceType> serviceType(std::int64_t rawValue);

    static constexpr const char* EnsembleIdentifier = "VelkSyncData";
    static constexpr std::chrono::seconds LazyInterval{10};
    static constexpr std::chrono::seconds FolderLatency{10};

    struct Environment
    {
        derodata::PersistentContainer* container = nullptr; // the profile store
        std::filesystem::path modelURL;
        std::shared_ptr<SyncEngine> engine;
        // Where the sync log goes (the handler; the rotating log files in Logs/Sync by default).
        std::shared_ptr<logging::Handler> logHandler;
        // Recovery files of profiles a failed merge save had to delete.
        std::filesystem::path recoveryFolder;
        const foundation::MainBundle* bundle = nullptr;
    };

    // The shared instance over the profile store, created on first use on the main thread.
    static VelkSync& shared();
    static std::shared_ptr<VelkSync> make(Environment environment);
    ~VelkSync();
    VelkSync(const VelkSync&) = delete;
    VelkSync& operator=(const VelkSync&) = delete;

    void start(ServiceType type, const std::optional<std::filesystem::path>& location);
    void stop();
    // The completion runs on the main thread: at once when no sync starts, else when it has finished.
    void syncStore(std::function<void(const std::optional<velk::Error>&)> completion, bool lazy);
    void tearDown();

    [[nodiscard]] ServiceType currentServiceType() const { return currentServiceType_; }
    [[nodiscard]] std::int64_t activeSyncCount() const { return activeSyncCount_; }
    [[nodiscard]] const std::shared_ptr<SyncEnsemble>& ensemble() const { return ensemble_; }
    [[nodiscard]] const std::shared_ptr<DirectoryMonitor>& folderMonitor() const { return folderMonitor_; }
    // The monitors of the folders the engine writes into ("VelkSyncData/events", "baselines"), made once
    // they exist.
    [[nodiscard]] const std::vector<std::shared_ptr<DirectoryMonitor>>& engineFolderMonitors() const
    {
        return engineFolderMonitors_;
    }
    [[nodiscard]] bool isObservingSaves() const { return static_cast<bool>(didSaveObserver_); }
    [[nodiscard]] const std::optional<std::string>& iCloudContainerIdentifier() const
    {
        return iCloudContainerIdentifier_;
    }

    foundation::Observable<std::chrono::system_clock::time_point> lastSyncTimestamp;
    // The last successful merge of the service started last; none from each start until its first merge
    // (a leech is no merge), so the Sync pane never shows a sync that has not happened. Main thread.
    foundation::Observable<std::optional<std::chrono::system_clock::time_point>> lastMergeTimestamp;
    foundation::Observable<bool> isSyncing;
    foundation::Observable<bool> paused;
    // False while the folder service's folder is missing (a share not mounted yet): the service waits for
    // it, looking every FolderLatency, and starts when it appears. Main thread.
    foundation::Observable<bool> folderAvailable;

    // --- The engine's questions (the delegate) -----------------------------------------------------

    // From the engine's queue: reads `paused` on the main thread.
    bool shouldSaveMergedChanges();
    // From the engine's queue: notes the invalid objects, writes the profiles among them into a recovery
    // file, deletes them in the reparation context. Answers true.
    bool repairFailedMergeSave(const derodata::Error& error, derodata::Context& savingContext,
                               derodata::Context& reparationContext);
    void didSaveMergedChanges(const derodata::DidSavePtr& changes);
    // On the main thread; tears down only the service whose ensemble detached.
    void didDetachStore(const std::optional<velk::Error>& error, std::uint64_t generation);
    std::vector<std::optional<std::string>> globalIdentifiers(
        const std::vector<derodata::ObjectPtr>& objects);

  private:
    explicit VelkSync(Environment environment);
    void changeActiveSyncCount(int delta);
    void scheduleSync();
    // Watches the chosen folder and the engine's folders below it that exist and are not watched yet.
    void watchFolders(const std::filesystem::path& location);
    // After a sync of this start: watches engine folders that appeared, or waits for a folder that went.
    void followFolder(std::uint64_t generation);
    // Looks for the missing folder every FolderLatency while this start's service is current.
    void waitForFolder(const std::filesystem::path& location);

    Environment environment_;
    ServiceType currentServiceType_ = ServiceType::none;
    std::int64_t activeSyncCount_ = 0;
    std::optional<std::string> iCloudContainerIdentifier_;
    logging::Logger logger_;
    foundation::ObserverToken didSaveObserver_;
    foundation::ObserverToken iCloudObserver_;
    std::shared_ptr<SyncEnsemble> ensemble_;
    std::shared_ptr<derodata::sync::EnsembleDelegate> delegate_;
    std::shared_ptr<DirectoryMonitor> folderMonitor_;
    std::vector<std::shared_ptr<DirectoryMonitor>> engineFolderMonitors_;
    std::optional<std::filesystem::path> folderLocation_;
    foundation::ObserverToken pausedObserver_;
    // Each start's set-up; a tear-down that belongs to an earlier one leaves a newer service alone.
    std::uint64_t generation_ = 0;
    // The last successful merge (or the creation) on the dispatch clock, for the lazy rule.
    dispatch::TimePoint lastSyncMark_;
};

} // namespace velk::profiles
