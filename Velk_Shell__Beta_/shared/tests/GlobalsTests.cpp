/*
 * Checks the application's identity strings and that its bundled English strings resource is
 * found. Checks that the support folder is the XDG data folder joined with the bundle identifier,
 * and that `exitWithError` ends the process with code 1 and prints its message.
 */
#include <Foundation/MainBundle.hpp>
#include <VelkAppCore/Globals.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace velk::app;

namespace
{

using velk::test::ScopedEnv;
using velk::test::TempDir;

} // namespace

TEST(Globals, TestProgramsRunAsTheApplication)
{
    EXPECT_EQ(bundleIdentifier(), "io.velkssh.shell-beta");
    EXPECT_EQ(appName(), "Velk Shell (Beta)");
    EXPECT_TRUE(foundation::MainBundle::shared().pathForResource("strings/en", "json").has_value());
}

TEST(Globals, ApplicationSupportEndsInTheBundleIdentifierWithoutCreatingIt)
{
    TempDir home;
    // Restores the environment when it goes out of scope, so `XDG_DATA_HOME` does not leak into
    // other tests.
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    const auto& url = applicationSupportURL();
    EXPECT_EQ(url, home.path() / "data" / "io.velkssh.shell-beta");
    // The parent data folder is expected to exist after the call, while the bundle's own folder
    // must not yet be created.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(GlobalsDeathTest, ExitWithErrorIsAnOrderlyEnd)
{
    // Runs in a child process; the message is matched as a regular expression against the child's
    // stderr.
    EXPECT_EXIT(exitWithError("Unresolved error x"), testing::ExitedWithCode(1), "Unresolved error x");
}
