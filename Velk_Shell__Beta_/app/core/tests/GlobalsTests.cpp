#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/Locations.hpp>
#include <VelkAppCore/MainBundle.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace velk::app;

namespace
{

class TempDir
{
  public:
    TempDir()
    {
        char pattern[] = "/tmp/velk-globals-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void writeInfo(const std::filesystem::path& dir, const std::string& members)
{
    std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                      << members << "</dict></plist>\n";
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
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    const auto& url = applicationSupportURL();
    EXPECT_EQ(url, home.path() / "data" / "io.velkssh.shell-beta");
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
    const Case cases[] = {
        {"display", "<key>CFBundleDisplayName</key><string>D</string><key>CFBundleName</key><string>N</string>", "D"},
        {"name", "<key>CFBundleName</key><string>N</string><key>CFBundleExecutable</key><string>E</string>", "N"},
        {"nameNotText", "<key>CFBundleDisplayName</key><integer>3</integer><key>CFBundleName</key><string>N</string>",
         "N"},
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
    EXPECT_EQ(bundle.resourceDirectory(), (empty.path() / ".." / "share" / "velk-shell").lexically_normal());
}

TEST(Locations, TildeAbbreviationAndExpansion)
{
    ::setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(abbreviatingWithTilde("/home/ann/.ssh/config"), "~/.ssh/config");
    EXPECT_EQ(abbreviatingWithTilde("/home/ann"), "~");
    EXPECT_EQ(abbreviatingWithTilde("/home/annex/x"), "/home/annex/x") << "only whole components";
    EXPECT_EQ(abbreviatingWithTilde("/srv/home/ann"), "/srv/home/ann");
    EXPECT_EQ(abbreviatingWithTilde("/home"), "/home");
    EXPECT_EQ(expandingTilde("~"), "/home/ann");
    EXPECT_EQ(expandingTilde("~/.ssh"), "/home/ann/.ssh");
    EXPECT_EQ(expandingTilde("~bob/x"), "~bob/x");
    EXPECT_EQ(expandingTilde("/a/~/b"), "/a/~/b");
}

TEST(Locations, XdgVariablesMustBeAbsolute)
{
    ::setenv("HOME", "/home/ann", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    ::setenv("XDG_CACHE_HOME", "/tmp/cache", 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(configHome(), "/home/ann/.config");
    EXPECT_EQ(cacheHome(), "/tmp/cache");
    EXPECT_EQ(dataHome(), "/home/ann/.local/share");
    EXPECT_EQ(trashDirectory(), "/home/ann/.local/share/Trash");
}

TEST(GlobalsDeathTest, ExitWithErrorIsAnOrderlyEnd)
{
    EXPECT_EXIT(exitWithError("Unresolved error x"), testing::ExitedWithCode(1), "Unresolved error x");
}
