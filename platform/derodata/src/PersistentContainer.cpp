/*
 * Sets up persistence around a single SQLite store. PersistentContainer derives a default store
 * path from its name and owns a coordinator. It hands out one shared main-queue view context and
 * fresh private-queue background contexts, all wired to that coordinator. loadPersistentStores
 * must succeed before any context touches the store, because store() ends the process while no
 * store is open. When a context saves, the coordinator notifies did-save observers and then queues
 * a merge on other live top-level contexts that opted in.
 */
#include "SqliteStore.hpp"

#include <VelkCore/Fatal.hpp>

#include <DeroData/PersistentContainer.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace derodata
{

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const Model> model)
    : model_(std::move(model))
{
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

// Accepts exactly one SQLite store per coordinator. A second call, another store type or an empty
// path fails before any file is touched. Only a successful open sets store_ and records the
// description.
Expected<void> PersistentStoreCoordinator::addPersistentStore(const StoreDescription& description)
{
    if (store_)
        return fail(Error::logic("add store " + description.url, "the coordinator already has a store"));
    if (description.type != StoreDescription::SQLiteType)
        return fail(Error::logic("add store " + description.url,
                                 "unsupported store type \"" + description.type + "\""));
    if (description.url.empty())
        return fail(Error::logic("add store", "no store path"));
    if (description.createsParentFolder)
    {
        // For a URL such as /data/app/Model.sqlite the folder is /data/app. A bare file name has
        // an empty parent and is skipped.
        auto folder = std::filesystem::path(description.url).parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::exists(folder, ec))
        {
            // Only newly created folders are restricted to the owner (mode 0700); existing folders
            // keep their permissions.
            std::filesystem::create_directories(folder, ec);
            if (ec)
                return fail(velk::Error::posix("create folder " + folder.string(), ec.value()));
            ::chmod(folder.c_str(), 0700);
        }
    }
    auto store = SqliteStore::open(description.url, model_);
    if (!store)
        return fail(store.error());
    store_ = std::move(*store);
    stores_.push_back(description);
    return {};
}

// Every store operation goes through here, so using the coordinator before a store has loaded is
// fatal rather than an error result.
SqliteStore& PersistentStoreCoordinator::store()
{
    if (!store_)
    {
        velk::fatal("a context used a coordinator without a loaded store");
    }
    return *store_;
}

Expected<void> PersistentStoreCoordinator::clearChangeMarks(const std::vector<RecordedEdits>& edits)
{
    return store().clearChangeMarks(edits);
}

Subscription PersistentStoreCoordinator::observeDidSave(std::function<void(const DidSavePtr&)> observer)
{
    return didSave_.add(std::move(observer));
}

void PersistentStoreCoordinator::registerContext(const std::shared_ptr<Context>& context)
{
    std::lock_guard lock(contextsMutex_);
    std::erase_if(contexts_, [](auto& weak) { return weak.expired(); });
    contexts_.push_back(context);
}

// Observers run synchronously on the saver's thread before any merge is queued. The saver and
// child contexts are skipped, and contexts are collected under the lock but asked to perform only
// after it is released.
void PersistentStoreCoordinator::contextDidSave(const Context& saver, const DidSavePtr& changes)
{
    didSave_.notify(changes);
    std::vector<std::shared_ptr<Context>> targets;
    {
        std::lock_guard lock(contextsMutex_);
        for (auto& weak : contexts_)
            if (auto context = weak.lock())
                if (context.get() != &saver && !context->parent())
                    targets.push_back(std::move(context));
    }
    for (auto& context : targets)
    {
        if (!context->automaticallyMergesChangesFromParent())
            continue;
        // The weak capture means a queued merge neither keeps its context alive nor runs after it
        // is gone.
        context->perform([weak = std::weak_ptr<Context>(context), changes] {
            if (auto target = weak.lock())
                target->mergeChanges(*changes);
        });
    }
}

PersistentContainer::PersistentContainer(std::string name, std::shared_ptr<const Model> model)
    : name_(std::move(name)), model_(std::move(model)),
      coordinator_(std::make_shared<PersistentStoreCoordinator>(model_))
{
    StoreDescription description;
    // With name "Notes", HOME=/home/u and no XDG_DATA_HOME, the store path is
    // /home/u/.local/share/Notes.sqlite.
    description.url = (std::filesystem::path(defaultDirectoryURL()) / (name_ + ".sqlite")).string();
    descriptions_.push_back(std::move(description));
}

std::string PersistentContainer::defaultDirectoryURL()
{
    // XDG_DATA_HOME counts only when it is absolute. Otherwise the base is HOME/.local/share, or
    // /tmp/.local/share when HOME is unset or empty.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return data;
    const char* home = std::getenv("HOME");
    return (std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share").string();
}

// Each description gets its own completion call, with nullopt on success. Because the coordinator
// takes one store, a second description reports the already-has-a-store error.
void PersistentContainer::loadPersistentStores(
    const std::function<void(const StoreDescription&, const std::optional<Error>&)>& completion)
{
    for (auto& description : descriptions_)
    {
        auto loaded = coordinator_->addPersistentStore(description);
        completion(description, loaded ? std::nullopt : std::optional<Error>(loaded.error()));
    }
}

std::shared_ptr<Context> PersistentContainer::viewContext()
{
    std::lock_guard lock(viewContextMutex_);
    if (!viewContext_)
    {
        viewContext_ = Context::make(ConcurrencyType::MainQueue, "viewContext");
        viewContext_->setPersistentStoreCoordinator(coordinator_);
    }
    return viewContext_;
}

std::shared_ptr<Context> PersistentContainer::newBackgroundContext()
{
    auto context = Context::make(ConcurrencyType::PrivateQueue, name_ + ".background");
    context->setPersistentStoreCoordinator(coordinator_);
    return context;
}

void PersistentContainer::performBackgroundTask(std::function<void(Context&)> block)
{
    auto context = newBackgroundContext();
    context->perform([context, block = std::move(block)] { block(*context); });
}

} // namespace derodata
