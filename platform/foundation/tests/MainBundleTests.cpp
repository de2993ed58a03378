/*
 * Checks how MainBundle, built from an executable's folder and file name, reads an Info.plist in
 * that folder. The display name falls back from CFBundleDisplayName to CFBundleName, then to
 * CFBundleExecutable, then to the file name. A key whose value is not a string is skipped. A
 * folder with no Info.plist gives no identifier, and the resource folder resolves to
 * ../share/velk-shell.
 */
#include <Foundation/MainBundle.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace foundation;

namespace
{

using velk::test::TempDir;

// The ofstream is a temporary, so it flushes and closes at the end of the statement, before the
// bundle reads the file.
void writeInfo(const std::filesystem::path& dir, const std::string& members)
{
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << members
        << "</dict></plist>\n";
}

} // namespace

TEST(MainBundle, DisplayNameFallsBackThroughTheInformationKeys)
{
    struct Case
    {
        const char* name;
        std::string members;
        std::string expected;
    };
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
        // Each case gets a fresh folder so that one case's file cannot reach the next.
        TempDir dir;
        writeInfo(dir.path(), c.members);
        EXPECT_EQ(MainBundle::forExecutableDirectory(dir.path(), "prog").displayName(), c.expected) << c.name;
    }
    TempDir empty;
    const auto bundle = MainBundle::forExecutableDirectory(empty.path(), "prog");
    EXPECT_FALSE(bundle.bundleIdentifier());
    EXPECT_EQ(bundle.displayName(), "prog");
    // lexically_normal folds the ".." segment, so both sides compare as the same sibling path.
    EXPECT_EQ(bundle.resourceDirectory(), (empty.path() / ".." / "share" / "velk-shell").lexically_normal());
}
