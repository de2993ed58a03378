/*
 * Builds a small three-entity test model and opens a persistent container over it in a temporary
 * folder. openContainer uses makeModel() as its default, so each call gets its own model and store
 * file.
 */
#include "TestModel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace derodata::testing
{

std::shared_ptr<const Model> makeModel()
{
    Model model("VelkSSH");
    // Passing Profile as the type means inserted profiles get its awakeFromInsert defaults.
    auto& profile = model.addEntity<Profile>("Profile");
    profile.addAttribute({"uuid", AttributeType::UUID, false, {}})
        .addAttribute({"name", AttributeType::String, true, {}})
        .addAttribute({"port", AttributeType::Integer32, true, {}})
        .addAttribute({"priority", AttributeType::Integer16, true, Value(std::int64_t{0})})
        .addAttribute({"autoConnect", AttributeType::Boolean, true, Value(false)})
        .addAttribute({"options", AttributeType::Dictionary, true, {}})
        .addAttribute({"created", AttributeType::DateTime, true, {}})
        .addAttribute({"blob", AttributeType::BinaryData, true, {}})
        .addAttribute({"weight", AttributeType::Double, true, {}})
        .addAttribute({"serial", AttributeType::Integer64, true, {}})
        .addRelationship({"tags", "Tag", "profiles", true, true, DeleteRule::Nullify})
        .addRelationship({"forwardings", "Forwarding", "profile", true, true, DeleteRule::Cascade})
        .addComputedProperty({"pinned", [](const ManagedObject& o) {
                                  // The fourth attribute added above is priority; pinned answers
                                  // true only when that slot equals 32767, the Integer16 maximum.
                                  return Value(o.state().attributes[3] == Value(std::int64_t{32767}));
                              }});
    // Each relationship names its inverse, and each pair names the other: tags/profiles,
    // forwardings/profile, parent/children.
    model.addEntity("Tag")
        .addAttribute({"uuid", AttributeType::UUID, true, {}})
        .addAttribute({"name", AttributeType::String, true, {}})
        .addRelationship({"profiles", "Profile", "tags", true, true, DeleteRule::Nullify})
        .addRelationship({"parent", "Tag", "children", false, true, DeleteRule::Nullify})
        .addRelationship({"children", "Tag", "parent", true, true, DeleteRule::Deny});
    model.addEntity("Forwarding")
        .addAttribute({"bindPort", AttributeType::Integer32, true, {}})
        .addRelationship({"profile", "Profile", "forwardings", false, false, DeleteRule::Nullify});
    // finish() takes the model as an rvalue, so the local model must not be used after this line.
    return std::move(model).finish();
}

std::unique_ptr<PersistentContainer> openContainer(const TempDir& dir, std::shared_ptr<const Model> model)
{
    auto container = std::make_unique<PersistentContainer>("VelkSSH", std::move(model));
    // The store URL must be set before loadPersistentStores opens it.
    container->persistentStoreDescriptions().front().url = (dir / "VelkSSH.sqlite").string();
    bool loaded = false;
    container->loadPersistentStores([&](const StoreDescription&, const std::optional<Error>& error) {
        EXPECT_FALSE(error) << (error ? error->description() : "");
        loaded = !error;
    });
    // EXPECT_FALSE only records a failure, so the test is aborted here rather than running on a
    // store that did not load.
    if (!loaded)
        std::abort();
    return container;
}

} // namespace derodata::testing
