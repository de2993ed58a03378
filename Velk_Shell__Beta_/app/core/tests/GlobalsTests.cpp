/*
 * Tests the application-wide names and paths, and how MainBundle reads an Info.plist. writeInfo
 * wraps the given members in an XML property-list dictionary and writes it to Info.plist in a
 * folder. Each bundle case then builds a MainBundle from a temporary folder with the executable
 * name "prog".
 */
#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/MainBundle.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace velk::app;

namespace
{

using velk::test::ScopedEnv;
using velk::test::TempDir;

void writeInfo(const std::filesystem::path& dir, const std::string& members)
{
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << members
        << "</dict></plist>\n";
}

} // namespace

TEST(Globals, TestProgramsRunAsTheApplication)
{
    EXPECT_EQ(bundleIdentifier(), "io.velkssh.shell-beta");
    EXPECT_EQ(appName(), "Velk Shell (Beta)");
    EXPECT_TRUE(MainBundle::shared().pathForResource("strings/en", "json").has_value());
}

TEST(Globals, ApplicationSupportEndsInTheBundleIdentifierWithoutCreatingIt)
{
    TempDir home;
    ScopedEnv env;
    // ScopedEnv points XDG_DATA_HOME at a temporary folder, so the path is derived from it.
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    const auto& url = applicationSupportURL();
    EXPECT_EQ(url, home.path() / "data" / "io.velkssh.shell-beta");
    // The data folder exists after the call, but the application's own folder beneath it is not
    // created.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(MainBundle, DisplayNameFallsBackThroughTheInformationKeys)
{
    struct Case
    {
        const char* name;
        std::string members;
        std::string expected;
    };
    // Each case drops the key before it. The order runs from display name, to bundle name (also
    // used when the display name is not text), to executable, and finally to the name passed in.
    const Case cases[] = {
        {"display",
         "<key>CFBundleDisplayName</key><string>D</string><key>CFBundleName</key><string>N</string>", "D"},
        {"name", "<key>CFBundleName</key><string>N</string><key>CFBundleExecutable</key><string>E</string>",
         "N"},
        {"nameNotText",
         "<key>CFBundleDisplayName</key><integer>3</integer><key>CFBundleName</key><string>N</string>", "N"},
        {"executable", "<key>CFBundleExecutable</key><string>E</string>", "E"},
        {"fileName", "", "prog"},
    };
    for (const auto& c : cases)
    {
        TempDir dir;
        writeInfo(dir.path(), c.members);
        EXPECT_EQ(MainBundle::forExecutableDirectory(dir.path(), "prog").displayName(), c.expected) << c.name;
    }
    TempDir empty;
    const auto bundle = MainBundle::forExecutableDirectory(empty.path(), "prog");
    EXPECT_FALSE(bundle.bundleIdentifier());
    EXPECT_EQ(bundle.displayName(), "prog");
    // Without an Info.plist there is no identifier, and resources resolve to "../share/velk-shell"
    // beside the executable folder, normalised.
    EXPECT_EQ(bundle.resourceDirectory(), (empty.path() / ".." / "share" / "velk-shell").lexically_normal());
}

TEST(GlobalsDeathTest, ExitWithErrorIsAnOrderlyEnd)
{
    // The process must exit with code 1 and print the message to standard error, which EXPECT_EXIT
    // matches.
    EXPECT_EXIT(exitWithError("Unresolved error x"), testing::ExitedWithCode(1), "Unresolved error x");
}
