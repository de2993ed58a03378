#include "VelkProfiles/ProfileStack.hpp"

#include <Foundation/MainBundle.hpp>
#include <VelkAppCore/Globals.hpp>

#include <Foundation/Locations.hpp>

namespace velk::profiles
{
namespace
{

[[noreturn]] void exitUnresolved(const derodata::Error& error, const std::filesystem::path& store)
{
    // The error's description, then what it carries, in the shape of a user-information dictionary.
    app::exitWithError("Unresolved error " + error.description() + ", {code: " + std::to_string(error.code) +
                       ", path: \"" + store.string() + "\"}");
}

} // namespace

ProfileStack::ProfileStack() : derodata::PersistentContainer("VelkSSH", profileModel()) {}

const std::vector<derodata::SortDescriptor>& ProfileStack::defaultSortDescriptors()
{
    static const std::vector<derodata::SortDescriptor> Descriptors = {
        {"priority", false, derodata::SortComparison::Default},
        {"name", true, derodata::SortComparison::LocalizedCaseInsensitive},
    };
    return Descriptors;
}

const std::filesystem::path& ProfileStack::storeURL()
{
    static const std::filesystem::path Url = [] {
        const auto base = foundation::dataHome();
        if (auto made = foundation::createDirectories(base, 0700); !made)
            exitUnresolved(made.error(), base);
        const auto identifier = foundation::MainBundle::shared().bundleIdentifier();
        return base / (identifier && !identifier->empty() ? *identifier : "DeroDataStack") / "VelkSSH.sqlite";
    }();
    return Url;
}

derodata::Expected<std::unique_ptr<ProfileStack>> ProfileStack::open(const std::filesystem::path& storeFile)
{
    std::unique_ptr<ProfileStack> stack(new ProfileStack());
    derodata::StoreDescription description;
    description.url = storeFile.string();
    stack->persistentStoreDescriptions() = {description};
    std::optional<derodata::Error> failure;
    stack->loadPersistentStores(
        [&](const derodata::StoreDescription&, const std::optional<derodata::Error>& error) {
            if (error)
            {
                failure = *error;
                return;
            }
            auto context = stack->viewContext();
            context->setAutomaticallyMergesChangesFromParent(true);
            context->setMergePolicy(derodata::MergePolicy::MergeByPropertyObjectTrump);
        });
    if (failure)
        return derodata::fail(*failure);
    return stack;
}

std::unique_ptr<ProfileStack> ProfileStack::openOrExit(const std::filesystem::path& storeFile)
{
    auto stack = open(storeFile);
    if (!stack)
        exitUnresolved(stack.error(), storeFile);
    return std::move(*stack);
}

ProfileStack& ProfileStack::shared()
{
    // Nothing in the store is taken as allowed when it opens: whatever a profile runs or opens on this
    // computer was allowed in the editor or at a question, and is kept in the user defaults.
    static ProfileStack* const Stack = openOrExit(storeURL()).release();
    return *Stack;
}

void ProfileStack::ensureLocalShellProfile()
{
    auto context = viewContext();
    context->performAndWait([&context] {
        auto request = Profile::fetchRequest();
        request.predicate =
            derodata::Predicate::equal("address", derodata::Value(std::string(Profile::LocalShellAddress)));
        request.sortDescriptors = defaultSortDescriptors();
        request.fetchLimit = 1;
        if (auto found = context->fetch(request); found && !found->empty())
            return;
        Profile::makeDefaultLocalProfile(*context);
        // A failed save is dropped: the profile stays in the context and is saved with the next change.
        if (context->hasChanges())
            (void)context->save();
    });
}

} // namespace velk::profiles
