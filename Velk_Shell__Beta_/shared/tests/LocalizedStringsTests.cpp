/*
 * Tests the built-in string table, its wording and exact characters, and that it is built once
 * under concurrent first use. Also tests `StringTable` loading from JSON files, choosing a
 * language from the locale variables, and `formatString` filling placeholders. File tests write
 * into a `TempDir`, and `ScopedEnv` restores the locale variables afterwards.
 */
#include <VelkAppCore/LocalizedStrings.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

using velk::app::formatString;
using velk::app::LocalizedStrings;
using velk::app::StringTable;

using velk::test::ScopedEnv;
using velk::test::TempDir;
using velk::test::writeFile;

TEST(LocalizedStrings, EveryKeyResolvesToItsEnglishText)
{
    const auto entries = LocalizedStrings::entries();
    // The count is fixed, so adding or removing a key means changing this number too.
    EXPECT_EQ(entries.size(), 196u);
    std::set<std::string_view> keys;
    for (const auto& entry : entries)
    {
        SCOPED_TRACE(std::string(entry.key));
        // `insert(...).second` is false when the key was already in the set, which flags a
        // duplicate entry.
        EXPECT_TRUE(keys.insert(entry.key).second) << "duplicate key";
        EXPECT_TRUE(LocalizedStrings::table().contains(entry.key));
        const std::string& text = entry.text();
        // This one entry's text goes on past its English text: `rfind(prefix, 0) == 0` only checks
        // that the text begins with the English text followed by a line feed.
        if (entry.key == "profile.settings.quick-help")
            EXPECT_EQ(text.rfind(std::string(entry.english) + "\n", 0), 0u) << text;
        else
            EXPECT_EQ(text, entry.english);
    }
}

// The other desktop's names are this desktop's here: no Finder or keychain anywhere (passwords go to the
// keyring), and iCloud only in the texts of the iCloud choice itself, which is not offered.
TEST(LocalizedStrings, TextsUseThisDesktopsWords)
{
    for (const auto& entry : LocalizedStrings::entries())
    {
        SCOPED_TRACE(std::string(entry.key));
        const std::string& text = entry.text();
        EXPECT_EQ(text.find("Finder"), std::string::npos) << text;
        // Searching "eychain" catches both "Keychain" and "keychain".
        EXPECT_EQ(text.find("eychain"), std::string::npos) << text;
        // Keys containing "icloud" are exempt, since only those texts may name iCloud.
        if (entry.key.find("icloud") == std::string_view::npos)
        {
            EXPECT_EQ(text.find("iCloud"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(LocalizedStrings::commonActionReveal(), "Show in File Manager");
    EXPECT_EQ(LocalizedStrings::sshAskpassPasswordRemember(), "Remember the password in the keyring");
}

TEST(LocalizedStrings, TextsKeepTheirExactCharacters)
{
    EXPECT_EQ(LocalizedStrings::commonTitleCopy(), "Copy");
    EXPECT_EQ(LocalizedStrings::profileNameUnnamed(), "Unnamed");
    EXPECT_EQ(LocalizedStrings::shellProfileTitleLocalDefault(), "Local Default");
    EXPECT_EQ(LocalizedStrings::sshStatusAbnormalDisconnect(), "Abnormal Disconnect");
    EXPECT_EQ(LocalizedStrings::tunnelPortForwardingDynamic(), "Dynamic");
    EXPECT_EQ(LocalizedStrings::shellLocalCommandNotFound(),
              "[Command not found: %@]\r\n\r\n[Could not create a new process and open a pseudo-tty.]");
    EXPECT_EQ(LocalizedStrings::commonProcessTerminated(), "[Process was terminated by signal \"%@\"]");
    EXPECT_EQ(LocalizedStrings::sshVelkkitWritingChannelCreationError(),
              "An error occured creating the writing channel: %@");
    EXPECT_EQ(LocalizedStrings::transferProgressError(), "Error \u2014 %@");
    EXPECT_EQ(
        LocalizedStrings::profileImportReplaceAlertMessage(),
        "An item named \u201c%@\u201d already exists. Do you want to replace it with the one you\u2019re "
        "importing?");
}

// Eight threads race to read one string first; the same address in every slot shows a single
// instance was built and shared.
TEST(LocalizedStrings, FirstReadsFromManyThreadsSeeOneText)
{
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &LocalizedStrings::sshStatusJumping(); });
    for (auto& t : threads)
        t.join();
    for (const auto* text : seen)
    {
        EXPECT_EQ(text, seen.front());
        EXPECT_EQ(*text, "Jumping\u2026");
    }
}

TEST(StringTable, MissingKeyShowsAsTheKey)
{
    TempDir dir;
    writeFile(dir.path() / "t.json", R"({"ssh.status.connecting": "Verbinde…", "number": 3})");
    const auto table = StringTable::fromFile(dir.path() / "t.json");
    EXPECT_EQ(table.lookup("ssh.status.connecting"), "Verbinde…");
    EXPECT_EQ(table.lookup("ssh.status.connected"), "ssh.status.connected");
    // A JSON value that is not a string is ignored, so its lookup falls back to the key, like a
    // missing key.
    EXPECT_EQ(table.lookup("number"), "number") << "a value that is not a text does not count";

    // A missing file and malformed JSON both give an empty table rather than an error.
    EXPECT_EQ(StringTable::fromFile(dir.path() / "missing.json").size(), 0u);
    writeFile(dir.path() / "bad.json", "{not json");
    EXPECT_EQ(StringTable::fromFile(dir.path() / "bad.json").size(), 0u);
}

TEST(StringTable, PicksTheUserLanguageAndFallsBackToEnglish)
{
    TempDir dir;
    writeFile(dir.path() / "strings" / "en.json", R"({"k": "English"})");
    writeFile(dir.path() / "strings" / "de.json", R"({"k": "Deutsch"})");
    ScopedEnv env;
    // With `LC_ALL` and `LC_MESSAGES` unset, `LANG` alone decides the language.
    env.unset("LC_ALL");
    env.unset("LC_MESSAGES");

    struct Case
    {
        const char* lang;
        const char* expected;
    };
    // "de_DE.UTF-8" gives the German file; French has no file, so English is used; "C" falls back
    // to English; a bare "de" also selects German.
    for (const Case& c : {Case{"de_DE.UTF-8", "Deutsch"}, Case{"fr_FR.UTF-8", "English"},
                          Case{"C", "English"}, Case{"de", "Deutsch"}})
    {
        env.set("LANG", c.lang);
        EXPECT_EQ(StringTable::forUserLanguage(dir.path()).lookup("k"), c.expected) << c.lang;
    }
    // `LC_ALL` is set to German and `LANG` to French, so German proves `LC_ALL` takes precedence
    // over `LANG`.
    env.set("LC_ALL", "de_AT.UTF-8");
    env.set("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(StringTable::forUserLanguage(dir.path()).lookup("k"), "Deutsch") << "LC_ALL wins";
}

struct FormatCase
{
    const char* name;
    std::string format;
    std::vector<velk::app::FormatArgument> arguments;
    std::string expected;
};

class FormatStringTest : public testing::TestWithParam<FormatCase>
{
};

TEST_P(FormatStringTest, FillsPlaceholdersInOrder)
{
    const auto& c = GetParam();
    std::string result;
    // The arguments are written out in a braced list, so each count needs its own call; no case
    // passes more than two.
    switch (c.arguments.size())
    {
        case 0: result = formatString(c.format, {}); break;
        case 1: result = formatString(c.format, {c.arguments[0]}); break;
        default: result = formatString(c.format, {c.arguments[0], c.arguments[1]}); break;
    }
    EXPECT_EQ(result, c.expected);
}

// Each case's `name` becomes its test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatStringTest,
    testing::Values(
        FormatCase{
            "exitCode", LocalizedStrings::commonProcessExited(), {3}, "[Process exited - exit code 3]"},
        FormatCase{"unsignedShowsNoSign", "%u", {-1}, "4294967295"},
        FormatCase{"text",
                   LocalizedStrings::commonActionDownloadFile(),
                   {"notes.txt"},
                   "Download \u201cnotes.txt\u201d"},
        FormatCase{"integer", LocalizedStrings::profileImportAddedMessagePlural(), {2}, "2 items were added"},
        FormatCase{"twoTexts",
                   LocalizedStrings::syncChangeAlertMessage(),
                   {"iCloud", "Folder"},
                   "Are you sure you want to change iCloud sync to Folder sync?"},
        FormatCase{"positional", "%2$@ before %1$@", {"a", "b"}, "b before a"},
        FormatCase{"percent", "100%% of %d", {7}, "100% of 7"},
        FormatCase{"missingArgumentStays", "%@ and %@", {"x"}, "x and %@"},
        FormatCase{"unknownConversionStays", "%s %x %", {}, "%s %x %"},
        FormatCase{
            "crlfKept",
            LocalizedStrings::shellLocalCommandNotFound(),
            {"foo"},
            "[Command not found: foo]\r\n\r\n[Could not create a new process and open a pseudo-tty.]"}),
    [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });
