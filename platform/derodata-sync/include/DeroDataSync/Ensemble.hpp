#pragma once
// The synchronisation engine: records every save of one store as an event, writes the events into a
// folder that every installation shares (the cloud file system) and merges the events of the others
// into the store, property by property. README.md describes the shared files.
//
// Threads: every operation runs on the ensemble's serial queue; completions and didDetachStore arrive on
// the main queue; the delegate's other calls come from the ensemble's queue (or the queue of the context
// they name).

#include <DeroData/Context.hpp>
#include <DeroData/Error.hpp>
#include <DeroData/PersistentContainer.hpp>
#include <DeroDataSync/EventFile.hpp>
#include <Dispatch/Dispatch.hpp>
#include <VelkCore/Expected.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace derodata::sync
{

// Posted (object: the ensemble) after a save of the monitored store has been recorded, on the
// ensemble's queue.
inline constexpr const char* EnsembleDidSaveStoreNotification =
    "DeroDataSyncEnsembleDidSaveStoreNotification";
// Posted when the iCloud file system's files were updated (never on Linux: there is no iCloud Drive).
inline constexpr const char* ICloudFileSystemDidUpdateFilesNotification =
    "DeroDataSyncICloudFileSystemDidUpdateFilesNotification";

// The engine's own diagnostics on standard error.
enum class LoggingLevel
{
    None = 0,
    Error = 1,
    Warning = 2,
    Verbose = 3,
};
void setLoggingLevel(LoggingLevel level);
[[nodiscard]] LoggingLevel loggingLevel();

// Where the shared files live.
class CloudFileSystem
{
  public:
    virtual ~CloudFileSystem() = default;
    [[nodiscard]] virtual const std::filesystem::path& rootDirectory() const = 0;
};

// A folder the user chose (a Syncthing or Nextcloud folder, an NFS mount …). The folder itself is the
// user's: the engine only creates what lies inside it, and a missing folder fails the merge.
class LocalFileSystem final : public CloudFileSystem
{
  public:
    // Refuses a path that is empty or not absolute.
    static velk::Expected<std::shared_ptr<LocalFileSystem>> create(
        const std::filesystem::path& rootDirectory);
    [[nodiscard]] const std::filesystem::path& rootDirectory() const override { return root_; }

  private:
    explicit LocalFileSystem(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

// iCloud Drive does not exist on Linux: always refused, as on a machine without an iCloud account.
velk::Expected<std::shared_ptr<CloudFileSystem>> makeICloudFileSystem(
    const std::optional<std::string>& containerIdentifier);

class EnsembleDelegate
{
  public:
    virtual ~EnsembleDelegate() = default;
    // The global identifiers of objects registered in an engine context, one per object in order; none
    // lets the engine make one up. Called on that context's queue.
    virtual std::vector<std::optional<std::string>> globalIdentifiers(
        const std::vector<ObjectPtr>& objects) = 0;
    // Whether the merged changes may be saved now; no leaves every foreign event for the next merge.
    // On the ensemble's queue.
    virtual bool shouldSaveMergedChanges(Context& /*savingContext*/, Context& /*reparationContext*/)
    {
        return true;
    }
    // Saving merged changes failed. The reparation context is a child of the saving context: changes made
    // there are saved into it and the save is tried again when the answer is true. On the ensemble's
    // queue.
    virtual bool repairFailedMergeSave(const Error& /*error*/, Context& /*savingContext*/,
                                       Context& /*reparationContext*/)
    {
        return false;
    }
    // Merged changes were saved. On the ensemble's queue.
    virtual void didSaveMergedChanges(const DidSavePtr& /*changes*/) {}
    // The engine detached the store by itself (its registration went from the shared folder). On the
    // main queue.
    virtual void didDetachStore(const std::optional<velk::Error>& /*error*/) {}
};

class PersistentStoreEnsemble : public std::enable_shared_from_this<PersistentStoreEnsemble>
{
  public:
    struct Options
    {
        // The engine's own state on this machine; empty: "DeroDataSync/<ensemble>" beside the store.
        std::filesystem::path localDataRoot;
        // Shared event files after which a merge folds the history into a new baseline.
        std::size_t rebaseEventCount = 100;
        // Entity name → the attribute that identifies its objects: after every merge, objects with one
        // value of it are one (the lowest global identifier kept, the others' relationships moved to it
        // and the others deleted), the same way on every installation.
        std::map<std::string, std::string> identifyingAttributes;
    };
    using Completion = std::function<void(const std::optional<velk::Error>&)>;

    // The store is the coordinator's SQLite file: every save through the coordinator is recorded (except
    // the engine's own merge saves). The model is the coordinator's; `modelURL` names its resource and is
    // kept for callers that report it. Refuses an identifier that is not a plain name. Ensembles over one
    // store share their queue, and the newest one owns the store's engine state.
    static velk::Expected<std::shared_ptr<PersistentStoreEnsemble>> create(
        std::string ensembleIdentifier, std::filesystem::path storeURL,
        std::shared_ptr<PersistentStoreCoordinator> coordinator, std::filesystem::path modelURL,
        std::shared_ptr<CloudFileSystem> fileSystem, Options options);
    static velk::Expected<std::shared_ptr<PersistentStoreEnsemble>> create(
        std::string ensembleIdentifier, std::filesystem::path storeURL,
        std::shared_ptr<PersistentStoreCoordinator> coordinator, std::filesystem::path modelURL,
        std::shared_ptr<CloudFileSystem> fileSystem)
    {
        return create(std::move(ensembleIdentifier), std::move(storeURL), std::move(coordinator),
                      std::move(modelURL), std::move(fileSystem), Options{});
    }
    ~PersistentStoreEnsemble();
    PersistentStoreEnsemble(const PersistentStoreEnsemble&) = delete;
    PersistentStoreEnsemble& operator=(const PersistentStoreEnsemble&) = delete;

    void setDelegate(std::weak_ptr<EnsembleDelegate> delegate);

    [[nodiscard]] const std::string& ensembleIdentifier() const;
    [[nodiscard]] const std::shared_ptr<CloudFileSystem>& cloudFileSystem() const;
    // Remembered across launches in the engine's local state. Any thread.
    [[nodiscard]] bool isLeeched() const;
    // This store's identifier in the ensemble; empty while not leeched. Any thread.
    [[nodiscard]] std::string storeIdentifier() const;

    // Attaches the store: writes the registration and the store's whole content as its first event.
    void leechPersistentStore(Completion completion);
    // Imports the other stores' events, saves them into the store, writes this store's events out and
    // removes its own superseded files.
    void merge(Completion completion);
    // Detaches the store: removes the registration and the engine's local state. Never a profile.
    void deleechPersistentStore(Completion completion);

    // Blocks until the work queued so far has run (tests and benchmarks; never on the main thread while
    // a completion is due there).
    void waitUntilIdle();

    class Impl;

  private:
    explicit PersistentStoreEnsemble(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace derodata::sync
