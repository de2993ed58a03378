/*
 * Checks how the foundation location functions choose folders from the environment. Each XDG base
 * folder uses its variable only when the value is absolute, and otherwise falls back to a fixed
 * path under HOME. The application folders sit inside those bases. A relative HOME is replaced
 * from the user database. Downloads come from a variable, then from user-dirs.dirs, then from
 * ~/Downloads. createDirectories makes private folders. Each test points HOME or the XDG variables
 * at a fresh TempDir through ScopedEnv, which puts the old values back when the test ends.
 */
#include "Foundation/Locations.hpp"

#include "support/TestSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using foundation::test::ScopedEnv;
using foundation::test::TempDir;

namespace
{

// One case of the base-folder test: the variable to set, the function to call, and the path under
// HOME expected when the variable is ignored.
struct BaseCase
{
    const char* name;
    const char* variable;
    // A plain function pointer, so foundation::dataHome and the others can be stored directly.
    fs::path (*location)();
    const char* underHome;
};

class XdgBase : public ::testing::TestWithParam<BaseCase>
{
};

TEST_P(XdgBase, UsesAnAbsoluteVariableAndFallsBackUnderHomeOtherwise)
{
    const auto& c = GetParam();
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());

    // An absolute value is returned as given; home / "elsewhere" is absolute because TempDir lives
    // under the temporary directory.
    env.set(c.variable, (home / "elsewhere").string());
    EXPECT_EQ(c.location(), home / "elsewhere");

    // Empty, relative and tilde values all count as unset; "~/dir" shows that no tilde expansion
    // is expected.
    for (const char* ignored : {"", "relative/dir", "~/dir"})
    {
        env.set(c.variable, ignored);
        EXPECT_EQ(c.location(), home.path() / c.underHome) << "value \"" << ignored << "\"";
    }
    env.unset(c.variable);
    EXPECT_EQ(c.location(), home.path() / c.underHome);
}

// CaseName names each case after its name field, so failures read as .../data, .../config or
// .../cache.
INSTANTIATE_TEST_SUITE_P(
    Locations, XdgBase,
    ::testing::Values(BaseCase{"data", "XDG_DATA_HOME", foundation::dataHome, ".local/share"},
                      BaseCase{"config", "XDG_CONFIG_HOME", foundation::configHome, ".config"},
                      BaseCase{"cache", "XDG_CACHE_HOME", foundation::cacheHome, ".cache"}),
    foundation::test::CaseName());

TEST(Locations, SystemFoldersSitInsideTheBaseFolders)
{
    TempDir root;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());

    // The bases are set apart so that each expected path shows which base its folder must lie in.
    EXPECT_EQ(foundation::appSupportDir(), root / "data/io.velkssh.shell-beta");
    EXPECT_EQ(foundation::appGroupDir(), root / "data/Q7RM2XZK4P.io.velkssh.ssh");
    EXPECT_EQ(foundation::cachesDir(), root / "cache/io.velkssh.shell-beta");
    EXPECT_EQ(foundation::defaultsDir(), root / "config/io.velkssh.shell-beta");
}

TEST(Locations, HomeFallsBackToTheUserDatabase)
{
    ScopedEnv env;
    // Only an absolute path different from the relative HOME is expected, since the database entry
    // differs from machine to machine.
    env.set("HOME", "not/absolute");
    const fs::path home = foundation::homeDir();
    EXPECT_TRUE(home.is_absolute());
    EXPECT_NE(home, fs::path("not/absolute"));
}

TEST(Locations, DownloadsComeFromTheVariableThenUserDirsThenHome)
{
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.unset("XDG_DOWNLOAD_DIR");

    // With no variable and no user-dirs.dirs under XDG_CONFIG_HOME, the result is HOME/Downloads.
    EXPECT_EQ(foundation::downloadsDir(), home / "Downloads");

    fs::create_directories(home / "config");
    // $HOME in the file must expand to the HOME set above, a non-ASCII name must be kept, and
    // comment lines and other entries must be skipped.
    foundation::test::writeText(home / "config/user-dirs.dirs",
                                "# written by xdg-user-dirs-update\n"
                                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(foundation::downloadsDir(), home / "Téléchargements");

    foundation::test::writeText(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    EXPECT_EQ(foundation::downloadsDir(), fs::path("/srv/incoming"));

    // A relative entry means nothing: back to ~/Downloads.
    foundation::test::writeText(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"incoming\"\n");
    EXPECT_EQ(foundation::downloadsDir(), home / "Downloads");

    // The variable wins over the file, which still holds the relative entry.
    env.set("XDG_DOWNLOAD_DIR", (home / "dl").string());
    EXPECT_EQ(foundation::downloadsDir(), home / "dl");
}

TEST(Locations, CreateDirectoriesMakesPrivateFoldersAndRefusesFiles)
{
    TempDir root;
    const fs::path deep = root / "a/b/c";
    // Every missing level is created, and the loop checks the mode of all three levels, not only
    // the last one.
    ASSERT_TRUE(foundation::createDirectories(deep));
    for (const fs::path& dir : {root / "a", root / "a/b", deep})
    {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // Masking with 0777 drops the file-type bits so that only the permissions are compared.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // An existing folder is accepted as it is.
    ::chmod(deep.c_str(), 0755);
    ASSERT_TRUE(foundation::createDirectories(deep));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    foundation::test::writeText(root / "file", "x");
    // A path under a regular file fails with ENOTDIR in the returned error instead of throwing.
    auto made = foundation::createDirectories(root / "file/sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ENOTDIR);
}

} // namespace
