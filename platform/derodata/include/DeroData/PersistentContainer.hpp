#pragma once
// The persistent store coordinator over one SQLite file, and the container that sets up the stack:
// model, store descriptions, the main-queue view context and background contexts.

#include <DeroData/Context.hpp>
#include <DeroData/Error.hpp>
#include <DeroData/Model.hpp>
#include <DeroData/Observers.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace derodata
{

class SqliteStore;

struct StoreDescription
{
    static constexpr const char* SQLiteType = "SQLite";

    std::string url; // path of the store file
    std::string type = SQLiteType;
    // Create the folder that holds the file when it is missing (mode 0700).
    bool createsParentFolder = true;
};

class PersistentStoreCoordinator : public std::enable_shared_from_this<PersistentStoreCoordinator>
{
  public:
    explicit PersistentStoreCoordinator(std::shared_ptr<const Model> model);
    ~PersistentStoreCoordinator();

    [[nodiscard]] const std::shared_ptr<const Model>& model() const { return model_; }
    // Opens (or creates) the store. One store per coordinator.
    [[nodiscard]] Expected<void> addPersistentStore(const StoreDescription& description);
    [[nodiscard]] const std::vector<StoreDescription>& persistentStores() const { return stores_; }

    // Every save of every context of this coordinator, on the saving context's queue.
    [[nodiscard]] Subscription observeDidSave(std::function<void(const DidSavePtr&)> observer);

    // The user's edits a sync engine has recorded are no longer marked as the user's (see RecordedEdits).
    [[nodiscard]] Expected<void> clearChangeMarks(const std::vector<RecordedEdits>& edits);

    // For contexts; not for general use.
    SqliteStore& store();
    void registerContext(const std::shared_ptr<Context>& context);
    void contextDidSave(const Context& saver, const DidSavePtr& changes);

  private:
    std::shared_ptr<const Model> model_;
    std::vector<StoreDescription> stores_;
    std::unique_ptr<SqliteStore> store_;
    ObserverList<DidSavePtr> didSave_;
    std::mutex contextsMutex_;
    std::vector<std::weak_ptr<Context>> contexts_;
};

class PersistentContainer
{
  public:
    PersistentContainer(std::string name, std::shared_ptr<const Model> model);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const std::shared_ptr<const Model>& managedObjectModel() const { return model_; }
    [[nodiscard]] const std::shared_ptr<PersistentStoreCoordinator>& persistentStoreCoordinator() const
    {
        return coordinator_;
    }

    // Initially one SQLite description: <defaultDirectoryURL>/<name>.sqlite.
    std::vector<StoreDescription>& persistentStoreDescriptions() { return descriptions_; }
    // $XDG_DATA_HOME, else ~/.local/share.
    [[nodiscard]] static std::string defaultDirectoryURL();

    // Loads every description; the handler runs once per description, with the error when it failed.
    void loadPersistentStores(
        const std::function<void(const StoreDescription&, const std::optional<Error>&)>& completion);

    // The main-queue context attached to the coordinator; created on first use.
    [[nodiscard]] std::shared_ptr<Context> viewContext();
    // A new private-queue context attached to the coordinator.
    [[nodiscard]] std::shared_ptr<Context> newBackgroundContext();
    // Runs the block on a new private context's queue.
    void performBackgroundTask(std::function<void(Context&)> block);

  private:
    std::string name_;
    std::shared_ptr<const Model> model_;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    std::vector<StoreDescription> descriptions_;
    std::mutex viewContextMutex_;
    std::shared_ptr<Context> viewContext_;
};

} // namespace derodata
