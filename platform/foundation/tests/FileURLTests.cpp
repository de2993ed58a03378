/*
 * Tests naming a free file, percent-decoding strings and finding trashed items by their recorded
 * original path. Parameterized cases get readable test names through CaseName. The trash tests
 * point XDG_DATA_HOME at a temporary folder with ScopedEnv, so records come from
 * "<tmp>/Trash/info".
 */
#include "Foundation/FileURL.hpp"

#include "support/TestSupport.hpp"

namespace fs = std::filesystem;
using foundation::test::CaseName;
using foundation::test::ScopedEnv;
using foundation::test::TempDir;
using foundation::test::writeText;

namespace
{

// One row gives a readable case name, the files created beforehand, the path asked for and the
// expected answer.
struct NameCase
{
    const char* name;
    std::vector<const char*> present; // files made before asking
    const char* asked;
    const char* expected;
};

class NextAvailableName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(NextAvailableName, SkipsTakenNames)
{
    const auto& c = GetParam();
    TempDir dir;
    // Only the files' existence matters, so each gets the content "x".
    for (const char* file : c.present)
        writeText(dir / file, "x");
    EXPECT_EQ(foundation::nextAvailableFileURL(dir / c.asked), dir / c.expected);
}

// " (N)" goes before the last extension only, and a leading dot is no extension. Only names that
// are taken are skipped: "report.pdf" is returned while free even when "report (1).pdf" exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextAvailableName,
    ::testing::Values(
        NameCase{"Free", {}, "report.pdf", "report.pdf"},
        NameCase{"Taken", {"report.pdf"}, "report.pdf", "report (1).pdf"},
        NameCase{"SeveralTaken", {"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        NameCase{"LastExtensionOnly", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        NameCase{"NoExtension", {"notes"}, "notes", "notes (1)"},
        NameCase{"HiddenFile", {".profile"}, ".profile", ".profile (1)"},
        NameCase{"OnlyTheVariantIsTaken", {"report (1).pdf"}, "report.pdf", "report.pdf"}),
    CaseName{});

TEST(NextAvailableName, ADanglingLinkTakesItsName)
{
    TempDir dir;
    // A link to a missing target still occupies its name.
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_EQ(foundation::nextAvailableFileURL(dir / "link"), dir / "link (1)");
}

TEST(NextAvailableName, AFolderTakesItsName)
{
    TempDir dir;
    fs::create_directory(dir / "Downloads.velkdown");
    // A folder's name is split at its dot just like a file's, giving "Downloads (1).velkdown".
    EXPECT_EQ(foundation::nextAvailableFileURL(dir / "Downloads.velkdown"), dir / "Downloads (1).velkdown");
}

struct DecodeCase
{
    const char* name;
    std::string text;
    std::string expected;
};

class PercentDecoding : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(PercentDecoding, Table)
{
    // Whole strings are compared; the NUL case builds a three-byte string so the embedded zero
    // byte counts.
    EXPECT_EQ(foundation::percentDecoded(GetParam().text), GetParam().expected);
}

// A "%" that does not start a whole escape is kept as it stands, never dropped or half read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecoding,
    ::testing::Values(DecodeCase{"Plain", "/srv/a-b", "/srv/a-b"}, DecodeCase{"Empty", "", ""},
                      DecodeCase{"Blank", "my%20folder", "my folder"},
                      DecodeCase{"EitherCase", "%c3%A9%C3%a9", "\u00e9\u00e9"},
                      DecodeCase{"EscapeAtTheEnd", "a%41", "aA"},
                      DecodeCase{"EscapedPercentIsNotReadAgain", "100%2541", "100%41"},
                      DecodeCase{"NulByte", "a%00b", std::string("a\0b", 3)},
                      DecodeCase{"LonePercent", "100%", "100%"}, DecodeCase{"OneDigitLeft", "a%4", "a%4"},
                      DecodeCase{"NotHex", "%zz%4g", "%zz%4g"},
                      DecodeCase{"BytesBesideTheDigits", "%/0%:0%@0%G0%`0%g0", "%/0%:0%@0%G0%`0%g0"},
                      DecodeCase{"PercentBeforeEscape", "%%41", "%A"}),
    CaseName{});

// Only ".trashinfo" files in "info" are records. Their Path is percent-decoded before matching, a
// "." segment in the query still matches, and a prefix such as "/srv/my" does not.
TEST(Trash, FindsAnItemByItsPercentEncodedOriginalPath)
{
    TempDir home;
    ScopedEnv env{{"XDG_DATA_HOME", home.path().c_str()}};
    fs::create_directories(home / "Trash" / "info");
    writeText(home / "Trash" / "info" / "my folder.trashinfo",
              "[Trash Info]\nPath=/srv/my%20folder\nDeletionDate=2026-01-01T10:00:00\n");
    writeText(home / "Trash" / "info" / "other.txt", "Path=/srv/other\n");

    EXPECT_TRUE(foundation::isInTrash("/srv/my folder"));
    EXPECT_TRUE(foundation::isInTrash("/srv/./my folder"));
    EXPECT_FALSE(foundation::isInTrash("/srv/other")) << "only .trashinfo records count";
    EXPECT_FALSE(foundation::isInTrash("/srv/my"));
}

TEST(Trash, RecordedPathsAreEscapedAndReadBack)
{
    struct Case
    {
        std::string path, recorded;
    };
    // Letters, digits, "-_.~" and "/" stay as they are. Space, "%", line break, "=", "#", "?" and
    // non-ASCII bytes become uppercase "%XX".
    const std::vector<Case> cases{
        {"/srv/plain-name_1.2~", "/srv/plain-name_1.2~"},
        {"/srv/my folder", "/srv/my%20folder"},
        {"/srv/100%", "/srv/100%25"},
        {"/srv/100%41", "/srv/100%2541"}, // not read back as "100A"
        {"/srv/a\nPath=/etc", "/srv/a%0APath%3D/etc"},
        {"/srv/caf\u00e9 #1?", "/srv/caf%C3%A9%20%231%3F"},
    };
    TempDir home;
    ScopedEnv env{{"XDG_DATA_HOME", home.path().c_str()}};
    fs::create_directories(home / "Trash" / "info");
    // Each case overwrites the same item.trashinfo, so exactly one record exists per check.
    for (const auto& c : cases)
    {
        EXPECT_EQ(foundation::trashInfoPath(c.path), c.recorded);
        writeText(home / "Trash" / "info" / "item.trashinfo",
                  "[Trash Info]\nPath=" + foundation::trashInfoPath(c.path) +
                      "\nDeletionDate=2026-01-01T10:00:00\n");
        EXPECT_TRUE(foundation::isInTrash(c.path)) << c.path;
        // The line break is written as %0A, so "Path=/etc" stays inside the one record line and
        // /etc is never found.
        EXPECT_FALSE(foundation::isInTrash("/etc")) << "a line break in a name starts no record line";
    }
}

TEST(Trash, AMissingTrashHoldsNothing)
{
    TempDir home;
    ScopedEnv env{{"XDG_DATA_HOME", home.path().c_str()}};
    // With no Trash folder at all the lookup answers false instead of failing.
    EXPECT_FALSE(foundation::isInTrash("/srv/anything"));
}

} // namespace
