#include <VelkWindowCore/HostRowObject.hpp>
#include <VelkWindowCore/TouchBarValidation.hpp>

#include <VelkProfiles/ProfileStack.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Misc/Account.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

namespace
{

using namespace velk;
using namespace std::chrono_literals;
using profiles::Profile;
using window::HostRowObject;

class HostRowObjectTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        auto store = profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(store) << store.error().description();
        stack = std::move(*store);
        context = stack->viewContext();
    }

    velk::test::TempHome home;
    std::unique_ptr<profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
};

TEST_F(HostRowObjectTest, NotationsOfHostsAndLocalShells)
{
    auto local = Profile::makeDefaultLocalProfile(*context);
    local->setRunCommand(std::nullopt);
    local->setWorkingDirectory(std::nullopt);
    auto web = Profile::insert(*context);
    web->setName("web");
    web->setAddress("fe80::1");
    web->setPort(22);
    auto tag = profiles::Tag::insert(*context);
    tag->setName("prod");
    web->addToMany("tags", tag);
    ASSERT_TRUE(context->save());

    HostRowObject localRow(local, context);
    EXPECT_EQ(localRow.localShellNotation(), "Default\u2506" + misc::loginShellURL().string() + "\u2506~");
    EXPECT_EQ(localRow.iconName(), "favicon/local-shell");
    EXPECT_FALSE(localRow.hasTag());
    EXPECT_EQ(localRow.tags(), "");

    HostRowObject webRow(web, context);
    EXPECT_EQ(webRow.hostNotation(), "[fe80::1] : 22");
    EXPECT_EQ(webRow.localShellNotation(), std::nullopt);
    EXPECT_TRUE(webRow.hasTag());
    EXPECT_EQ(webRow.tags(), "prod");

    local->setIsDefaultProfile(false);
    local->setRunCommand("/usr/bin/top");
    local->setWorkingDirectory((misc::homeDirectoryURL() / "src").string());
    EXPECT_EQ(localRow.localShellNotation(), "/usr/bin/top\u2506~/src");
}

TEST_F(HostRowObjectTest, RenameValidatesAgainstOtherProfiles)
{
    auto web = Profile::insert(*context);
    web->setName("web");
    auto db = Profile::insert(*context);
    db->setName("db");
    ASSERT_TRUE(context->save());
    HostRowObject row(web, context);
    EXPECT_EQ(row.validateName("web"), std::nullopt); // its own name
    EXPECT_EQ(row.validateName("   "), std::nullopt); // not trimmed
    auto conflict = row.validateName("db");
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->code, 1550);
    EXPECT_EQ(conflict->description, "Descriptive name conflicts");
    auto blank = row.validateName("");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->code, 1570);
    EXPECT_EQ(blank->description, "Descriptive names can't be blank.");
    EXPECT_EQ(blank->recoverySuggestion, "Please choose a different name.");
    row.setName("www");
    EXPECT_EQ(web->name(), "www");
    EXPECT_FALSE(context->hasChanges());
}

TEST(TouchBarValidation, DelaysByEventType)
{
    for (int quiet : {5, 6, 7, 8, 9, 10, 17, 22, 27})
        EXPECT_EQ(window::touchBarValidationDelay(quiet), std::nullopt) << quiet;
    EXPECT_EQ(window::touchBarValidationDelay(11), dispatch::Duration(850ms));
    EXPECT_EQ(window::touchBarValidationDelay(12), dispatch::Duration(850ms));
    EXPECT_EQ(window::touchBarValidationDelay(1), dispatch::Duration(100ms));
}

TEST(TouchBarValidation, SchedulesOnTheDispatchClock)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    int passes = 0;
    {
        window::TouchBarValidator validator([&] { ++passes; });
        validator.applicationDidUpdate(11);
        EXPECT_FALSE(validator.hasPendingTimer()); // not enabled
        validator.isEnabled = true;
        validator.applicationDidUpdate(std::nullopt); // no current event
        validator.applicationDidUpdate(5);
        EXPECT_FALSE(validator.hasPendingTimer());

        const auto start = dispatch::now();
        validator.applicationDidUpdate(11); // key up
        ASSERT_TRUE(validator.hasPendingTimer());
        EXPECT_EQ(*validator.fireDate(), start + dispatch::Duration(850ms));
        EXPECT_EQ(validator.tolerance(), dispatch::Duration(85ms));

        clock->advance(500ms);
        validator.applicationDidUpdate(11); // pending: moved to 0.1 s from now
        EXPECT_EQ(*validator.fireDate(), start + dispatch::Duration(600ms));
        clock->advance(99ms);
        dispatch::drainMain();
        EXPECT_EQ(passes, 0);
        clock->advance(1ms);
        EXPECT_TRUE(dispatch::runMainUntil([&] { return passes == 1; }));
        EXPECT_FALSE(validator.hasPendingTimer());
        // Nothing more fires afterwards.
        clock->advance(2s);
        dispatch::drainMain();
        EXPECT_EQ(passes, 1);
    }
    dispatch::resetClock();
}

} // namespace
