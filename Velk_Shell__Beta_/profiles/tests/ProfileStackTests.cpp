#include <VelkProfiles/ProfileStack.hpp>

#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velk::profiles;
using velk::test::fileMode;
using velk::test::TempHome;
namespace fs = std::filesystem;

namespace
{

std::size_t profileCount(ProfileStack& stack)
{
    auto count = stack.viewContext()->count(Profile::fetchRequest());
    EXPECT_TRUE(count);
    return count ? *count : 0;
}

} // namespace

TEST(ProfileStack, FirstStartInAnEmptyHome)
{
    TempHome home;
    // What the application does first: the group folder, then the store and its local shell. (The
    // shared objects are made once per process: only this test may touch them.)
    auto& group = AppGroupContainer::shared();
    EXPECT_EQ(group.groupFolderURL(), home.data() / "Q7RM2XZK4P.io.velkssh.ssh");
    auto& stack = ProfileStack::shared();
    stack.ensureLocalShellProfile();

    EXPECT_EQ(fileMode(group.groupFolderURL()), 0700u);
    for (const auto& folder : group.createDirectories())
        EXPECT_EQ(fileMode(folder), 0700u) << folder;
    EXPECT_TRUE(fs::is_regular_file(group.userConfigURL()));

    const auto store = home.data() / "io.velkssh.shell-beta" / "VelkSSH.sqlite";
    EXPECT_EQ(ProfileStack::storeURL(), store);
    EXPECT_TRUE(fs::is_regular_file(store));
    EXPECT_EQ(stack.persistentStoreCoordinator()->persistentStores().size(), 1u);

    auto context = stack.viewContext();
    auto profiles = context->fetchAs<Profile>(Profile::fetchRequest());
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->size(), 1u);
    const auto& profile = profiles->front();
    EXPECT_EQ(profile->uuid(), Profile::defaultLocalProfileUUID());
    EXPECT_TRUE(profile->isLocalShell());
    EXPECT_TRUE(profile->isDefaultProfile());
    EXPECT_FALSE(context->hasChanges()) << "saved";

    // A second start (and a call from another thread) adds none.
    stack.ensureLocalShellProfile();
    std::atomic<bool> done{false};
    std::thread other([&] {
        stack.ensureLocalShellProfile();
        done = true;
    });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return done.load(); }));
    other.join();
    EXPECT_EQ(profileCount(stack), 1u);
}

TEST(ProfileStack, ReopeningTheStoreAddsNoSecondLocalShell)
{
    TempHome home;
    const auto store = home.data() / "app" / "VelkSSH.sqlite";
    {
        auto stack = ProfileStack::openOrExit(store);
        stack->ensureLocalShellProfile();
        EXPECT_EQ(profileCount(*stack), 1u);
    }
    auto stack = ProfileStack::openOrExit(store);
    stack->ensureLocalShellProfile();
    EXPECT_EQ(profileCount(*stack), 1u);
}

TEST(ProfileStack, AnyLocalShellProfileIsEnough)
{
    TempHome home;
    auto stack = ProfileStack::openOrExit(home.data() / "app" / "VelkSSH.sqlite");
    auto context = stack->viewContext();
    auto mine = Profile::insert(*context);
    mine->setAddress("/dev/tty");
    mine->setName("My shell");
    ASSERT_TRUE(context->save());

    stack->ensureLocalShellProfile();
    auto profiles = context->fetchAs<Profile>(Profile::fetchRequest());
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->size(), 1u);
    EXPECT_EQ(profiles->front()->name(), "My shell");
}

TEST(ProfileStackDeathTest, AStoreThatCannotLoadEndsTheProgram)
{
    TempHome home;
    velk::test::writeFile(home.path() / "not-a-folder", "x");
    EXPECT_EXIT(ProfileStack::openOrExit(home.path() / "not-a-folder" / "VelkSSH.sqlite"),
                testing::ExitedWithCode(1), "^Unresolved error ");
    velk::test::writeFile(home.path() / "garbage.sqlite", std::string(4096, 'x'));
    EXPECT_EXIT(ProfileStack::openOrExit(home.path() / "garbage.sqlite"), testing::ExitedWithCode(1),
                "^Unresolved error ");
}
