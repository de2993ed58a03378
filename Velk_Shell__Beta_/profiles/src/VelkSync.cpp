#include "VelkProfiles/VelkSync.hpp"

#include "VelkProfiles/AppGroupContainer.hpp"
#include "VelkProfiles/Profile.hpp"
#include "VelkProfiles/ProfileBackup.hpp"
#include "VelkProfiles/ProfileJSON.hpp"
#include "VelkProfiles/ProfileStack.hpp"

#include <Foundation/NotificationCenter.hpp>
#include <Logging/RotatingFileHandler.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <fmt/chrono.h>

namespace velk::profiles
{
namespace
{

namespace dsync = derodata::sync;

// The engine's ensemble behind the SyncEnsemble seam.
class EngineEnsemble final : public SyncEnsemble
{
  public:
    explicit EngineEnsemble(std::shared_ptr<dsync::PersistentStoreEnsemble> ensemble)
        : ensemble_(std::move(ensemble))
    {
    }
    void setDelegate(std::weak_ptr<dsync::EnsembleDelegate> delegate) override
    {
        ensemble_->setDelegate(std::move(delegate));
    }
    bool isLeeched() const override { return ensemble_->isLeeched(); }
    void leechPersistentStore(Completion completion) override
    {
        ensemble_->leechPersistentStore(std::move(completion));
    }
    void merge(Completion completion) override { ensemble_->merge(std::move(completion)); }
    void deleechPersistentStore(Completion completion) override
    {
        ensemble_->deleechPersistentStore(std::move(completion));
    }

  private:
    std::shared_ptr<dsync::PersistentStoreEnsemble> ensemble_;
};

class StandardEngine final : public SyncEngine
{
  public:
    velk::Expected<std::shared_ptr<dsync::CloudFileSystem>> makeICloudFileSystem() override
    {
        return dsync::makeICloudFileSystem(std::nullopt);
    }
    velk::Expected<std::shared_ptr<dsync::CloudFileSystem>> makeLocalFileSystem(
        const std::filesystem::path& root) override
    {
        auto made = dsync::LocalFileSystem::create(root);
        if (!made)
            return velk::fail(made.error());
        return std::shared_ptr<dsync::CloudFileSystem>(*made);
    }
    velk::Expected<std::shared_ptr<SyncEnsemble>> makeEnsemble(
        const std::string& ensembleIdentifier, const std::filesystem::path& storeURL,
        const std::shared_ptr<derodata::PersistentStoreCoordinator>& coordinator,
        const std::filesystem::path& modelURL,
        const std::shared_ptr<dsync::CloudFileSystem>& fileSystem) override
    {
        dsync::PersistentStoreEnsemble::Options options;
        // A tag is known by its name (imports match it so): two installations' tags of one name are one.
        options.identifyingAttributes = {{"Tag", "name"}};
        auto made = dsync::PersistentStoreEnsemble::create(ensembleIdentifier, storeURL, coordinator,
                                                           modelURL, fileSystem, std::move(options));
        if (!made)
            return velk::fail(made.error());
        return std::shared_ptr<SyncEnsemble>(std::make_shared<EngineEnsemble>(*made));
    }
};

// The ensemble's delegate for one start: holds VelkSync weakly and knows which set-up it belongs to.
class Forwarder final : public dsync::EnsembleDelegate
{
  public:
    Forwarder(std::weak_ptr<VelkSync> owner, std::uint64_t generation)
        : owner_(std::move(owner)), generation_(generation)
    {
    }
    std::vector<std::optional<std::string>> globalIdentifiers(
        const std::vector<derodata::ObjectPtr>& objects) override
    {
        auto owner = owner_.lock();
        return owner ? owner->globalIdentifiers(objects)
                     : std::vector<std::optional<std::string>>(objects.size());
    }
    bool shouldSaveMergedChanges(derodata::Context&, derodata::Context&) override
    {
        auto owner = owner_.lock();
        return owner && owner->shouldSaveMergedChanges();
    }
    bool repairFailedMergeSave(const derodata::Error& error, derodata::Context& saving,
                               derodata::Context& reparation) override
    {
        auto owner = owner_.lock();
        return owner && owner->repairFailedMergeSave(error, saving, reparation);
    }
    void didSaveMergedChanges(const derodata::DidSavePtr& changes) override
    {
        if (auto owner = owner_.lock())
            owner->didSaveMergedChanges(changes);
    }
    void didDetachStore(const std::optional<velk::Error>& error) override
    {
        if (auto owner = owner_.lock())
            owner->didDetachStore(error, generation_);
    }

  private:
    std::weak_ptr<VelkSync> owner_;
    std::uint64_t generation_;
};

void requireMainThread() { dispatch::Queue::main().assertCurrent(); }

} // namespace

std::shared_ptr<SyncEngine> SyncEngine::standard() { return std::make_shared<StandardEngine>(); }

std::optional<VelkSync::ServiceType> VelkSync::serviceType(std::int64_t rawValue)
{
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return static_cast<ServiceType>(rawValue);
}

VelkSync& VelkSync::shared()
{
    // Lives as long as the program (never destroyed while queues may still call it); closures hold it
    // weakly.
    static const std::shared_ptr<VelkSync>* const Instance = [] {
        requireMainThread();
        Environment environment;
        auto& stack = ProfileStack::shared();
        environment.container = &stack;
        const auto& bundle = foundation::MainBundle::shared();
        environment.bundle = &bundle;
        environment.modelURL = bundle.resourceDirectory() / "VelkSSH.momd";
        environment.engine = SyncEngine::standard();
        logging::RotatingFileHandler::Options options;
        options.directory = AppGroupContainer::shared().syncLogDirectoryURL();
        options.identifier = bundle.bundleIdentifier().value_or("io.velkssh.shell-beta");
        environment.logHandler = std::make_shared<logging::RotatingFileHandler>(options);
        environment.recoveryFolder = ProfileStack::storeURL().parent_path();
        return new std::shared_ptr<VelkSync>(make(std::move(environment)));
    }();
    return **Instance;
}

std::shared_ptr<VelkSync> VelkSync::make(Environment environment)
{
    std::shared_ptr<VelkSync> sync(new VelkSync(std::move(environment)));
    // Merges wait while an editor is open; what arrived meanwhile comes in as soon as the last one goes.
    sync->pausedObserver_ = sync->paused.observe([weak = std::weak_ptr(sync)](bool wasPaused, bool isPaused) {
        if (wasPaused && !isPaused)
            if (auto self = weak.lock())
                self->scheduleSync();
    });
    return sync;
}

VelkSync::VelkSync(Environment environment)
    : lastSyncTimestamp(std::chrono::system_clock::now()), isSyncing(false), paused(false),
      folderAvailable(true), environment_(std::move(environment)),
      logger_("io.velkssh.sync",
              environment_.logHandler ? environment_.logHandler : logging::StreamHandler::standardError(),
              logging::Level::Trace),
      lastSyncMark_(dispatch::now())
{
    dsync::setLoggingLevel(dsync::LoggingLevel::Error);
}

VelkSync::~VelkSync()
{
    if (folderMonitor_)
        folderMonitor_->stopMonitoring();
    for (auto& monitor : engineFolderMonitors_)
        monitor->stopMonitoring();
}

void VelkSync::scheduleSync()
{
    dispatch::Queue::main().async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->syncStore(nullptr, false);
    });
}

void VelkSync::start(ServiceType type, const std::optional<std::filesystem::path>& location)
{
    requireMainThread();
    currentServiceType_ = type;
    folderAvailable.set(true);
    lastMergeTimestamp.set(std::nullopt);
    if (type == ServiceType::none)
        return;
    ++generation_;
    // A start that ends early leaves no earlier ensemble behind.
    ensemble_.reset();
    delegate_.reset();
    velk::Expected<std::shared_ptr<dsync::CloudFileSystem>> fileSystem =
        velk::fail(velk::Error::logic("no file system"));
    if (type == ServiceType::iCloud)
    {
        fileSystem = environment_.engine->makeICloudFileSystem();
        if (!fileSystem)
        {
            logger_.error("iCloud Drive is not available: {}", fileSystem.error().description());
            return;
        }
        iCloudObserver_.reset();
        iCloudObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
            dsync::ICloudFileSystemDidUpdateFilesNotification, nullptr, nullptr,
            [weak = weak_from_this()](const foundation::Notification&) {
                if (auto self = weak.lock())
                    self->scheduleSync();
            });
    }
    else
    {
        if (!location)
            return;
        fileSystem = environment_.engine->makeLocalFileSystem(*location);
        if (!fileSystem)
        {
            logger_.error("Could not use the sync folder: {}", fileSystem.error().description());
            return;
        }
        folderMonitor_.reset();
        engineFolderMonitors_.clear();
        folderLocation_.reset();
        std::error_code ec;
        if (!std::filesystem::is_directory(*location, ec))
        {
            logger_.error("The sync folder {} is unavailable; sync starts when it appears",
                          location->string());
            folderAvailable.set(false);
            waitForFolder(*location);
            return;
        }
        folderLocation_ = *location;
        watchFolders(*location);
    }

    std::optional<std::filesystem::path> storeURL;
    for (auto& description : environment_.container->persistentStoreDescriptions())
        if (description.type == derodata::StoreDescription::SQLiteType)
            storeURL = description.url;
    if (!storeURL)
    {
        logger_.critical("Could not find proper persistent store!");
        return;
    }
    auto ensemble = environment_.engine->makeEnsemble(EnsembleIdentifier, *storeURL,
                                                      environment_.container->persistentStoreCoordinator(),
                                                      environment_.modelURL, *fileSystem);
    if (!ensemble)
    {
        logger_.error("Could not create the sync ensemble: {}", ensemble.error().description());
        return;
    }
    ensemble_ = *ensemble;
    delegate_ = std::make_shared<Forwarder>(weak_from_this(), generation_);
    ensemble_->setDelegate(delegate_);

    didSaveObserver_.reset();
    didSaveObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        dsync::EnsembleDidSaveStoreNotification, nullptr, nullptr,
        [weak = weak_from_this()](const foundation::Notification&) {
            if (auto self = weak.lock())
                self->scheduleSync();
        });
    syncStore(nullptr, false);
}

void VelkSync::watchFolders(const std::filesystem::path& location)
{
    auto handler = [weak = weak_from_this()](DirectoryMonitor&) {
        dispatch::Queue::main().async([weak] {
            if (auto self = weak.lock())
                self->syncStore(nullptr, false);
        });
    };
    if (!folderMonitor_)
    {
        folderMonitor_ = DirectoryMonitor::create(location, FolderLatency);
        folderMonitor_->startMonitoring(handler);
    }
    // Other installations write their changes into the engine's folders, which the chosen folder's own
    // watch does not see.
    const auto ensemble = location / EnsembleIdentifier;
    for (auto name : {"events", "baselines"})
    {
        auto folder = ensemble / name;
        if (std::any_of(engineFolderMonitors_.begin(), engineFolderMonitors_.end(),
                        [&](const auto& monitor) { return monitor->url() == folder; }))
            continue;
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
            continue;
        auto monitor = DirectoryMonitor::create(folder, FolderLatency);
        monitor->startMonitoring(handler);
        engineFolderMonitors_.push_back(std::move(monitor));
    }
}

void VelkSync::waitForFolder(const std::filesystem::path& location)
{
    dispatch::Queue::main().asyncAfter(
        std::chrono::duration_cast<dispatch::Duration>(FolderLatency),
        [weak = weak_from_this(), generation = generation_, location] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || self->currentServiceType_ != ServiceType::folder)
                return;
            std::error_code ec;
            if (!std::filesystem::is_directory(location, ec))
                return self->waitForFolder(location);
            self->logger_.info("The sync folder {} is available again", location.string());
            self->start(ServiceType::folder, location);
        });
}

void VelkSync::followFolder(std::uint64_t generation)
{
    if (generation != generation_ || currentServiceType_ != ServiceType::folder || !folderLocation_ ||
        !folderMonitor_)
        return;
    std::error_code ec;
    if (std::filesystem::is_directory(*folderLocation_, ec))
        return watchFolders(*folderLocation_);
    // The folder went (a share unmounted): wait for it as at start-up.
    logger_.error("The sync folder {} is unavailable; sync starts when it appears",
                  folderLocation_->string());
    folderAvailable.set(false);
    folderMonitor_->stopMonitoring();
    folderMonitor_.reset();
    for (auto& monitor : engineFolderMonitors_)
        monitor->stopMonitoring();
    engineFolderMonitors_.clear();
    waitForFolder(*folderLocation_);
}

void VelkSync::changeActiveSyncCount(int delta)
{
    requireMainThread();
    activeSyncCount_ += delta;
    if (delta > 0 && activeSyncCount_ == 1)
        isSyncing.set(true);
    else if (activeSyncCount_ == 0)
        isSyncing.set(false);
}

void VelkSync::syncStore(std::function<void(const std::optional<velk::Error>&)> completion, bool lazy)
{
    requireMainThread();
    auto complete = [&](const std::optional<velk::Error>& error) {
        if (completion)
            completion(error);
    };
    if (currentServiceType_ == ServiceType::none || paused.value())
        return complete(std::nullopt);
    if (lazy && dispatch::now() - lastSyncMark_ < LazyInterval)
        return complete(std::nullopt);
    if (!ensemble_)
        return complete(std::nullopt);
    changeActiveSyncCount(1);
    std::weak_ptr<VelkSync> weak = weak_from_this();
    auto logger = logger_;
    if (!ensemble_->isLeeched())
    {
        ensemble_->leechPersistentStore(
            [weak, logger, generation = generation_,
             completion = std::move(completion)](const std::optional<velk::Error>& error) {
                if (error)
                    logger.critical("Could not leech to store: {}", error->description());
                if (auto self = weak.lock())
                {
                    self->changeActiveSyncCount(-1);
                    self->followFolder(generation);
                }
                if (completion)
                    completion(error);
            });
        return;
    }
    ensemble_->merge([weak, logger, generation = generation_,
                      completion = std::move(completion)](const std::optional<velk::Error>& error) {
        auto self = weak.lock();
        if (error)
            logger.error("Error merging: {}", error->description());
        else if (self)
        {
            self->lastSyncTimestamp.set(std::chrono::system_clock::now());
            self->lastSyncMark_ = dispatch::now();
            if (generation == self->generation_)
                self->lastMergeTimestamp.set(self->lastSyncTimestamp.value());
        }
        if (self)
        {
            self->changeActiveSyncCount(-1);
            self->followFolder(generation);
        }
        if (completion)
            completion(error);
    });
}

void VelkSync::stop()
{
    requireMainThread();
    if (!ensemble_ || !ensemble_->isLeeched())
        return;
    auto generation = generation_;
    auto logger = logger_;
    ensemble_->deleechPersistentStore(
        [weak = weak_from_this(), logger, generation](const std::optional<velk::Error>& error) {
            if (error)
                logger.critical("Failed to deleech store: {}", error->description());
            // Only the service this stop belonged to: the pane may have started another meanwhile.
            if (auto self = weak.lock(); self && self->generation_ == generation)
                self->tearDown();
        });
}

void VelkSync::tearDown()
{
    requireMainThread();
    currentServiceType_ = ServiceType::none;
    if (folderMonitor_)
    {
        folderMonitor_->stopMonitoring();
        folderMonitor_.reset();
    }
    for (auto& monitor : engineFolderMonitors_)
        monitor->stopMonitoring();
    engineFolderMonitors_.clear();
    folderLocation_.reset();
    didSaveObserver_.reset();
    iCloudObserver_.reset();
}

bool VelkSync::shouldSaveMergedChanges()
{
    bool answer = false;
    dispatch::runOnMainThreadSync([&] { answer = !paused.value(); });
    return answer;
}

bool VelkSync::repairFailedMergeSave(const derodata::Error& error, derodata::Context& savingContext,
                                     derodata::Context& reparationContext)
{
    logger_.error("Failed to merge changes: {}", error.description());
    std::vector<std::pair<derodata::ObjectID, derodata::Error>> invalid;
    savingContext.performAndWait([&] {
        std::vector<derodata::Error> errors =
            error.code == derodata::ValidationMultipleErrorsError ? error.details : std::vector{error};
        for (auto& each : errors)
            if (each.object)
                invalid.emplace_back(*each.object, each);
    });
    reparationContext.performAndWait([&] {
        std::vector<derodata::ObjectPtr> doomed;
        std::vector<std::shared_ptr<Profile>> profiles;
        for (auto& [id, each] : invalid)
        {
            auto object = reparationContext.existingObject(id);
            if (!object)
            {
                logger_.error("Failed to retrieve invalid object: {}", object.error().description());
                continue;
            }
            if (each.code != derodata::ValidationMissingMandatoryPropertyError &&
                each.code != derodata::ManagedObjectValidationError &&
                each.code != derodata::ValidationRelationshipLacksMinimumCountError)
                continue;
            doomed.push_back(*object);
            if (auto profile = std::dynamic_pointer_cast<Profile>(*object))
                profiles.push_back(profile);
            else
                logger_.error("Removed an invalid {} while merging: {}", (*object)->entity().name(),
                              each.description());
        }
        // The deletion reaches every installation: keep each profile's record where the import finds it.
        if (!profiles.empty())
        {
            auto stamp = fmt::format("{:%Y-%m-%d %H-%M-%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(
                                                                 std::chrono::system_clock::now())));
            auto file = environment_.recoveryFolder /
                        ("Recovered Profiles " + stamp + "." + std::string(BackupFileExtension));
            std::optional<std::string> document;
            if (environment_.bundle)
                if (auto data = BackupModule(*environment_.bundle).backupData(profiles); data && *data)
                    document = **data;
            std::error_code ec;
            std::filesystem::create_directories(environment_.recoveryFolder, ec);
            auto written =
                document ? velk::writeFileAtomically(file, *document, 0600)
                         : velk::Expected<void>(velk::fail(velk::Error::logic("make the recovery file")));
            for (auto& profile : profiles)
            {
                auto name = profile->name().value_or("");
                if (written)
                    logger_.error("Removed invalid profile \"{}\" while merging; its record is in {}", name,
                                  file.string());
                else
                    logger_.error("Removed invalid profile \"{}\" while merging; its record: {}", name,
                                  exportJSON(*profile).dump());
            }
        }
        for (auto& object : doomed)
            reparationContext.deleteObject(object);
    });
    return true;
}

void VelkSync::didSaveMergedChanges(const derodata::DidSavePtr& changes)
{
    auto view = environment_.container->viewContext();
    view->perform([view, changes] { view->mergeChanges(*changes); });
}

void VelkSync::didDetachStore(const std::optional<velk::Error>& error, std::uint64_t generation)
{
    requireMainThread();
    if (error)
        logger_.critical("Failed to deleech store: {}", error->description());
    if (generation == generation_)
        tearDown();
}

std::vector<std::optional<std::string>> VelkSync::globalIdentifiers(
    const std::vector<derodata::ObjectPtr>& objects)
{
    std::vector<std::optional<std::string>> identifiers;
    identifiers.reserve(objects.size());
    for (auto& object : objects)
    {
        if (auto* profile = dynamic_cast<Profile*>(object.get()))
            identifiers.push_back(profile->globalIdentifier());
        else if (auto* tag = dynamic_cast<Tag*>(object.get()))
            identifiers.push_back(tag->globalIdentifier());
        else if (auto* forwarding = dynamic_cast<Forwarding*>(object.get()))
            identifiers.push_back(forwarding->globalIdentifier());
        else
            identifiers.emplace_back();
    }
    return identifiers;
}

} // namespace velk::profiles
