#pragma once
// Installations for engine tests and benchmarks: a store of profiles, tags and forwardings in a data
// folder of its own, an ensemble over a shared folder, and a delegate that answers by uuid.

#include <DeroData/PersistentContainer.hpp>
#include <DeroDataSync/Ensemble.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace derodata::sync::testing
{

// Profile (uuid, name, port, note, options; tags, forwardings cascading), Tag (uuid, name; profiles),
// Forwarding (uuid, bindPort; profile).
std::shared_ptr<const Model> syncModel();

class UuidDelegate : public EnsembleDelegate
{
  public:
    std::vector<std::optional<std::string>> globalIdentifiers(const std::vector<ObjectPtr>& objects) override;
    bool shouldSaveMergedChanges(Context&, Context&) override { return !paused.load(); }
    void didDetachStore(const std::optional<velk::Error>&) override { ++detached; }
    std::atomic<bool> paused{false};
    std::atomic<int> detached{0};
};

class Installation
{
  public:
    Installation(const std::filesystem::path& dataFolder, const std::filesystem::path& sharedRoot,
                 PersistentStoreEnsemble::Options options = {});
    ~Installation();

    // A new ensemble over the same store and another shared folder, as the sync pane makes after a
    // detach: attach it next.
    void useFolder(const std::filesystem::path& sharedRoot);
    // Removes the engine's state of this store (detached first): the next attach knows nothing of any
    // folder.
    void forgetEngineState();

    // Run the operation and pump the main queue until its completion.
    std::optional<velk::Error> leech();
    std::optional<velk::Error> merge();
    std::optional<velk::Error> deleech();

    // Changes the store in a private context and saves; waits until the save is recorded.
    void change(const std::function<void(Context&)>& edit);
    // The object with that uuid in the context, or none.
    static ObjectPtr find(Context& context, std::string_view entity, const std::string& uuid);
    // Every object, one sorted line each ("Profile <uuid> name=… port=… tags=[…]"): equal dumps mean
    // equal stores.
    std::string dump();
    std::size_t count(std::string_view entity);

    std::filesystem::path dataFolder;
    PersistentStoreEnsemble::Options options;
    std::unique_ptr<PersistentContainer> container;
    std::shared_ptr<UuidDelegate> delegate;
    std::shared_ptr<PersistentStoreEnsemble> ensemble;

  private:
    std::optional<velk::Error> run(
        void (PersistentStoreEnsemble::*operation)(PersistentStoreEnsemble::Completion));
};

// A new profile with the given uuid text (random when empty), name and port.
ObjectPtr insertProfile(Context& context, const std::string& name, std::int64_t port,
                        const std::string& uuid = {});
ObjectPtr insertTag(Context& context, const std::string& name);
ObjectPtr insertForwarding(Context& context, const ObjectPtr& profile, std::int64_t bindPort);

} // namespace derodata::sync::testing
