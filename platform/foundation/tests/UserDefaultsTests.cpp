/*
 * Tests of UserDefaults, a key-value store kept as one JSON object per file. A store comes from
 * atPath (a given file), named (a file in a folder under XDG_CONFIG_HOME) or inMemory (no file at
 * all). Typed setters write the file as soon as they change something. Typed getters convert the
 * stored JSON where it fits and answer the caller's default otherwise. Observers hear only real
 * changes to their key. Damaged files are moved aside under a numbered name, and failed writes
 * stay in memory, are reported by lastError and are retried by synchronize.
 */
#include "Foundation/UserDefaults.hpp"

#include "Foundation/Locations.hpp"
#include "support/TestSupport.hpp"

#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using foundation::UserDefaults;
using foundation::test::readText;
using foundation::test::ScopedEnv;
using foundation::test::TempDir;
using foundation::test::writeText;
using nlohmann::json;

namespace
{

class UserDefaultsFile : public ::testing::Test
{
  protected:
    TempDir dir;
    // The "prefs" folder does not exist yet, so the first write must create it;
    // AFailedWriteIsReportedAndRetried blocks that folder with a plain file.
    fs::path file = dir / "prefs/io.velkssh.shell-beta.json";
};

TEST_F(UserDefaultsFile, EveryKindOfValueSurvivesAReopen)
{
    {
        auto defaults = UserDefaults::atPath(file);
        defaults->setBool("show_tabs", true);
        defaults->setInteger("terminal_font_size2", 13);
        defaults->setDouble("opacity", 0.75);
        defaults->setString("terminal_font_name2", "DejaVu Sans Mono");
        defaults->setStringArray("recent", {"a", "b"});
        defaults->setDictionary("env", {{"LANG", "C.UTF-8"}});
        defaults->setObject("raw", json{{"nested", {1, 2, 3}}});
        defaults->setString("gone", "soon");
        // "gone" is set and removed before the store is reopened, so it must not reach the file;
        // the count of 7 keys below leaves room only for the seven keys that were kept.
        defaults->removeObject("gone");
        EXPECT_FALSE(defaults->lastError());
    }
    // The first handle's scope has ended, so these reads check what the setters wrote to the file.
    auto reopened = UserDefaults::atPath(file);
    EXPECT_TRUE(reopened->boolForKey("show_tabs", false));
    EXPECT_EQ(reopened->integerForKey("terminal_font_size2", 0), 13);
    EXPECT_DOUBLE_EQ(reopened->doubleForKey("opacity", 0), 0.75);
    EXPECT_EQ(reopened->stringForKey("terminal_font_name2", ""), "DejaVu Sans Mono");
    EXPECT_EQ(reopened->stringArrayForKey("recent", {}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(reopened->dictionaryForKey("env", {}),
              (std::map<std::string, std::string>{{"LANG", "C.UTF-8"}}));
    EXPECT_EQ(reopened->objectForKey("raw"), json({{"nested", {1, 2, 3}}}));
    EXPECT_FALSE(reopened->hasKey("gone"));

    // The file is a plain JSON object that a person can read and edit.
    const json onDisk = json::parse(readText(file));
    EXPECT_TRUE(onDisk.is_object());
    EXPECT_EQ(onDisk.size(), 7u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file, whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each as* field is what one getter must answer for `stored`, with the defaults given in the test
// body.
struct ReadCase
{
    const char* name;
    json stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::string asString;
};

class UserDefaultsRead : public ::testing::TestWithParam<ReadCase>
{
};

// Defaults used below: false, -1, -1.5, "default".
TEST_P(UserDefaultsRead, ConvertsWhatFitsAndAnswersTheDefaultOtherwise)
{
    const auto& c = GetParam();
    auto defaults = UserDefaults::inMemory();
    defaults->setObject("key", c.stored);
    EXPECT_EQ(defaults->boolForKey("key", false), c.asBool);
    EXPECT_EQ(defaults->integerForKey("key", -1), c.asInteger);
    EXPECT_DOUBLE_EQ(defaults->doubleForKey("key", -1.5), c.asDouble);
    EXPECT_EQ(defaults->stringForKey("key", "default"), c.asString);
}

// Worked cases: 3.9 truncates to integer 3 rather than rounding to 4. 1e300 and 2^64-1
// (18446744073709551615) are above the int64 maximum, so integerForKey answers -1, while
// doubleForKey still converts them. "42" parses as a number but is not a bool. stringForKey
// answers only for stored strings.
INSTANTIATE_TEST_SUITE_P(UserDefaults, UserDefaultsRead,
                         ::testing::Values(ReadCase{"true", true, true, 1, 1.0, "default"},
                                           ReadCase{"zero", 0, false, 0, 0.0, "default"},
                                           ReadCase{"negative", -7, true, -7, -7.0, "default"},
                                           ReadCase{"fraction", 3.9, true, 3, 3.9, "default"},
                                           ReadCase{"hugeFloat", 1e300, true, -1, 1e300, "default"},
                                           ReadCase{"hugeUnsigned", std::numeric_limits<std::uint64_t>::max(),
                                                    true, -1, 18446744073709551615.0, "default"},
                                           ReadCase{"numericString", "42", false, 42, 42.0, "42"},
                                           ReadCase{"textString", "42x", false, -1, -1.5, "42x"},
                                           ReadCase{"array", json::array({"x"}), false, -1, -1.5, "default"}),
                         foundation::test::CaseName());

TEST(UserDefaults, MissingKeysAndMismatchedContainersAnswerTheDefault)
{
    auto defaults = UserDefaults::inMemory();
    EXPECT_TRUE(defaults->boolForKey("absent", true));
    EXPECT_EQ(defaults->stringForKey("absent", "fallback"), "fallback");
    EXPECT_FALSE(defaults->objectForKey("absent"));

    // One number among strings makes the whole array a mismatch; no partial array of the strings
    // is returned.
    defaults->setObject("mixed", json::array({"a", 1}));
    EXPECT_EQ(defaults->stringArrayForKey("mixed", {"d"}), std::vector<std::string>{"d"});
    defaults->setObject("dict", json{{"a", "b"}, {"n", 2}});
    EXPECT_EQ(defaults->dictionaryForKey("dict", {{"d", "d"}}),
              (std::map<std::string, std::string>{{"d", "d"}}));

    // Non-finite numbers cannot be stored; the old value stays.
    defaults->setDouble("ratio", 2.0);
    // JSON has no NaN or infinity, so both calls are ignored and 2.0 stays.
    defaults->setDouble("ratio", std::nan(""));
    defaults->setDouble("ratio", INFINITY);
    EXPECT_DOUBLE_EQ(defaults->doubleForKey("ratio", 0), 2.0);
    // A null value removes the key.
    defaults->setObject("ratio", nullptr);
    EXPECT_FALSE(defaults->hasKey("ratio"));
}

TEST(UserDefaults, ObserversHearOfRealChangesToTheirKeyOnly)
{
    auto defaults = UserDefaults::inMemory();
    std::vector<std::string> seen;
    // An absent value prints as "-", so each entry reads "key:old>new".
    auto show = [](const std::optional<json>& v) { return v ? v->dump() : std::string("-"); };
    auto token = defaults->observe("size", [&](const UserDefaults::Change& c) {
        seen.push_back(c.key + ":" + show(c.oldValue) + ">" + show(c.newValue));
    });

    defaults->setInteger("size", 12);
    // Setting the value a key already holds sends no change.
    defaults->setInteger("size", 12); // unchanged
    defaults->setInteger("other", 1);
    defaults->setInteger("size", 14);
    defaults->removeObject("size");
    defaults->removeObject("size"); // already absent
    // Dropping the token ends the observation, so the later value 20 is never seen.
    token.reset();
    defaults->setInteger("size", 20);

    // Three entries only: the first set, the real change 12 to 14, and the one removal that found
    // the key.
    EXPECT_EQ(seen, (std::vector<std::string>{"size:->12", "size:12>14", "size:14>-"}));
}

TEST(UserDefaults, InMemoryDefaultsWriteNothing)
{
    TempDir dir;
    ScopedEnv env;
    // Pointing the config folder at an empty temporary folder lets fs::is_empty prove that nothing
    // was written.
    env.set("XDG_CONFIG_HOME", dir.path().string());
    auto defaults = UserDefaults::inMemory();
    defaults->setString("k", "v");
    // An in-memory store has nowhere to write, yet synchronize still succeeds.
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(defaults->stringForKey("k", ""), "v");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(UserDefaults, NamedDefaultsLiveInTheDefaultsFolder)
{
    TempDir dir;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.path().string());
    auto suite = UserDefaults::named("io.velkssh.shell-beta.sync");
    // The file goes in a folder named after the part of the suite name before its last dot, inside
    // XDG_CONFIG_HOME.
    EXPECT_EQ(suite->path(), dir / "io.velkssh.shell-beta/io.velkssh.shell-beta.sync.json");
    suite->setBool("sync_enabled", true);
    EXPECT_TRUE(fs::exists(suite->path()));
    // Nothing is written before the first change.
    auto untouched = UserDefaults::named("untouched");
    EXPECT_FALSE(fs::exists(untouched->path()));
    // With no change made, synchronize succeeds without creating the file.
    EXPECT_TRUE(untouched->synchronize());
    EXPECT_FALSE(fs::exists(untouched->path()));
}

TEST_F(UserDefaultsFile, AWriteReplacesTheFileAndNeverRewritesItInPlace)
{
    auto defaults = UserDefaults::atPath(file);
    defaults->setString("name", "old");
    const std::string before = readText(file);
    // A second name for the old file: an in-place rewrite would change what it shows.
    const fs::path witness = dir / "witness";
    // A hard link shares the file's inode. Replacing the file by a rename leaves the witness
    // showing the old text, but a write into the same inode would change both names.
    ASSERT_EQ(::link(file.c_str(), witness.c_str()), 0);

    defaults->setString("name", "new");
    EXPECT_EQ(readText(witness), before);
    EXPECT_EQ(json::parse(readText(file))["name"], "new");
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path(), file);
}

TEST_F(UserDefaultsFile, ATempFileLeftByACrashNeverReplacesTheGoodFile)
{
    fs::create_directories(file.parent_path());
    writeText(file, R"({"name": "good"})");
    const fs::path fresh = file.string() + ".tmp-AbC123";
    const fs::path stale = file.string() + ".tmp-Old999";
    writeText(fresh, R"({"name": "half-writ)");
    writeText(stale, R"({"name": "older half")");
    // Backdating by one hour makes this leftover stale; `fresh` keeps the current time and must be
    // left alone.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

    auto defaults = UserDefaults::atPath(file);
    EXPECT_EQ(defaults->stringForKey("name", ""), "good");
    EXPECT_FALSE(defaults->lastError());
    // A stale leftover is cleared; a young one may be another process's write in progress.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));

    defaults->setString("name", "better");
    // A separate store reading "better" shows that the leftovers did not block the replacing
    // write.
    EXPECT_EQ(UserDefaults::atPath(file)->stringForKey("name", ""), "better");
}

struct CorruptCase
{
    const char* name;
    std::string contents;
};

class UserDefaultsCorrupt : public ::testing::TestWithParam<CorruptCase>
{
};

TEST_P(UserDefaultsCorrupt, IsKeptAsideAndTheDefaultsStartEmpty)
{
    TempDir dir;
    const fs::path file = dir / "prefs.json";
    const fs::path aside = dir / "prefs.json.corrupt";
    writeText(file, GetParam().contents);

    auto defaults = UserDefaults::atPath(file);
    EXPECT_EQ(defaults->stringForKey("name", "default"), "default");
    ASSERT_TRUE(defaults->lastError());
    // The error names the aside copy, so the user can find the damaged contents.
    EXPECT_NE(defaults->lastError()->description().find("prefs.json.corrupt"), std::string::npos);
    EXPECT_EQ(readText(aside), GetParam().contents);
    // The damaged file is moved, not copied, so the next write starts a fresh file.
    EXPECT_FALSE(fs::exists(file));

    // New values go to a fresh file; the damaged copy is left alone.
    defaults->setString("name", "fresh");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(json::parse(readText(file))["name"], "fresh");
    EXPECT_EQ(readText(aside), GetParam().contents);

    // A second damaged file does not replace the first one's copy.
    writeText(file, GetParam().contents + " again");
    auto again = UserDefaults::atPath(file);
    EXPECT_EQ(readText(aside), GetParam().contents);
    // The second damaged file takes the next free name, ".corrupt.1", and the first copy is kept.
    EXPECT_EQ(readText(dir / "prefs.json.corrupt.1"), GetParam().contents + " again");
}

INSTANTIATE_TEST_SUITE_P(UserDefaults, UserDefaultsCorrupt,
                         ::testing::Values(CorruptCase{"truncated", R"({"name": "tru)"},
                                           CorruptCase{"notAnObject", R"(["name", "value"])"},
                                           CorruptCase{"empty", ""},
                                           CorruptCase{"binary", std::string("\x00\xff\x7f", 3)}),
                         foundation::test::CaseName());

TEST_F(UserDefaultsFile, AFailedWriteIsReportedAndRetried)
{
    // A file where the folder should be makes every write fail.
    writeText(dir / "prefs", "in the way");
    auto defaults = UserDefaults::atPath(file);
    defaults->setString("name", "kept");
    // The value is still kept in memory after the write fails.
    EXPECT_EQ(defaults->stringForKey("name", ""), "kept");
    ASSERT_TRUE(defaults->lastError());
    auto synced = defaults->synchronize();
    ASSERT_FALSE(synced);
    // The error carries the errno, here ENOTDIR because a path component is a regular file.
    EXPECT_EQ(synced.error().code, ENOTDIR);

    fs::remove(dir / "prefs");
    auto retried = defaults->synchronize();
    // On failure, the error's description is printed with the test result.
    EXPECT_TRUE(retried) << retried.error().description();
    // A successful synchronize clears the earlier error.
    EXPECT_FALSE(defaults->lastError());
    EXPECT_EQ(UserDefaults::atPath(file)->stringForKey("name", ""), "kept");
}

} // namespace
