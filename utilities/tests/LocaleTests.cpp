/*
 * Tests locale identifiers parsed from names in underscore or hyphen form, the choice of
 * environment variables that name a locale with an encoding, and how the current locale is found
 * from LC_ALL, LC_MESSAGES and LANG. The availability probe isCTypeLocaleAvailable is checked
 * against the C library. The last test checks that it never touches the process-wide
 * character-type locale while another thread is watching.
 */
#include "Misc/Locale.hpp"
#include "ScopedEnv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

TEST(Locale, IdentifierParts)
{
    // The encoding after the dot and the modifier after @ are dropped from the identifier.
    misc::Locale swiss("de_CH.UTF-8@euro");
    EXPECT_EQ(swiss.identifier(), "de_CH");
    EXPECT_EQ(swiss.languageCode(), "de");
    EXPECT_EQ(swiss.regionCode(), "CH");
    EXPECT_EQ(swiss.languageRegionIdentifier(), "de_CH");

    EXPECT_EQ(misc::Locale("en-US").languageRegionIdentifier(), "en_US");
    // A hyphen becomes an underscore, and a script part such as Hant is left out of the
    // language-region form.
    EXPECT_EQ(misc::Locale("zh_Hant_TW").languageRegionIdentifier(), "zh_TW");
    // A numeric region such as 419 is kept.
    EXPECT_EQ(misc::Locale("es_419").languageRegionIdentifier(), "es_419");

    misc::Locale french("fr");
    EXPECT_EQ(french.languageCode(), "fr");
    // A language alone has no region, so the language-region form is just the language.
    EXPECT_FALSE(french.regionCode());
    EXPECT_EQ(french.languageRegionIdentifier(), "fr");
    EXPECT_EQ(misc::Locale("C").languageRegionIdentifier(), "C");
}

TEST(Locale, EnvironmentPrefersTheFullNameThenTheEncoding)
{
    misc::Locale swiss("de_CH");
    auto knowsAll = [](const std::string&) { return true; };
    auto knowsEncoding = [](const std::string& name) { return name == "UTF-8"; };
    auto knowsNothing = [](const std::string&) { return false; };

    // If the full name with the encoding is known, LANG carries it. If only the bare encoding is
    // known, LC_CTYPE is set to it. If neither is known, there is no environment at all.
    EXPECT_EQ(swiss.localeEnvironment("UTF-8", knowsAll),
              (misc::Locale::Environment{{"LANG", "de_CH.UTF-8"}}));
    EXPECT_EQ(swiss.localeEnvironment("UTF-8", knowsEncoding),
              (misc::Locale::Environment{{"LC_CTYPE", "UTF-8"}}));
    EXPECT_EQ(swiss.localeEnvironment("UTF-8", knowsNothing), std::nullopt);
}

TEST(Locale, EnvironmentFromTheCLibrary)
{
    // C.UTF-8 is built into the C library; a made-up language is known nowhere.
    EXPECT_EQ(misc::Locale("C").localeEnvironment("UTF-8"), (misc::Locale::Environment{{"LANG", "C.UTF-8"}}));
    EXPECT_TRUE(misc::isCTypeLocaleAvailable("C.UTF-8"));
    EXPECT_TRUE(misc::isCTypeLocaleAvailable("POSIX"));
    EXPECT_FALSE(misc::isCTypeLocaleAvailable("xx_QQ.UTF-8"));
    EXPECT_FALSE(misc::isCTypeLocaleAvailable(""));
}

TEST(Locale, CurrentFollowsTheEnvironment)
{
    // An empty LC_ALL is skipped, so LC_MESSAGES wins over LANG; when no variable is left, the
    // identifier is C.
    ScopedEnv env{{"LC_ALL", ""}, {"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "en_US.UTF-8"}};
    EXPECT_EQ(misc::Locale::current().languageRegionIdentifier(), "pt_BR");
    env.unset("LC_MESSAGES");
    EXPECT_EQ(misc::Locale::current().languageRegionIdentifier(), "en_US");
    env.unset("LANG");
    EXPECT_EQ(misc::Locale::current().identifier(), "C");
}

// The probe must never switch the process's character-type locale, not even for a moment: another
// thread reading it while probes run always sees its own setting.
TEST(Locale, ProbeLeavesTheProcessLocaleAloneWhileOtherThreadsRun)
{
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    // In the C locale a character takes at most one byte, so a probe that switched LC_CTYPE to
    // C.UTF-8 would raise MB_CUR_MAX.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    ASSERT_EQ(MB_CUR_MAX, 1u);

    std::atomic<bool> done{false};
    std::atomic<int> sawChange{0};
    // The watcher spins and counts each moment in which MB_CUR_MAX differs from 1.
    std::thread watcher([&] {
        while (!done.load())
            if (MB_CUR_MAX != 1)
                ++sawChange;
    });
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(misc::isCTypeLocaleAvailable("C.UTF-8"));
    done = true;
    watcher.join();

    EXPECT_EQ(sawChange.load(), 0);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    // Puts back the locale the test started with.
    std::setlocale(LC_CTYPE, before.c_str());
}

} // namespace
