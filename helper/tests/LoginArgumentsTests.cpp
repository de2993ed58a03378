// The pure parts of a login session: argument lists, command splitting, environment, terminal
// settings and the display form of a command line.

#include <VelkHelper/LoginSession.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace helper
{
namespace
{

using Words = std::vector<std::string>;

// One row of the table below: the inputs to loginArguments and the argument list it must return;
// name also becomes the test's name through the generator at the end of the instantiation.
struct ArgumentsCase
{
    const char* name;
    bool hasWorkingDirectory;
    std::optional<std::string> customCommand;
    std::string loginShell;
    Words expected;
};

class LoginArguments : public testing::TestWithParam<ArgumentsCase>
{
};

TEST_P(LoginArguments, AreBuiltFromDirectoryAndCommand)
{
    const auto& c = GetParam();
    EXPECT_EQ(LoginSession::loginArguments(c.hasWorkingDirectory, c.customCommand, "ann", c.loginShell),
              c.expected);
}

// The cases show that the flags start as -pf, a working directory adds l, and a custom command
// adds q, even a blank one, unless it is a shell command such as /bin/zsh. Without a directory,
// the command's words follow the user and double blanks are dropped: "/usr/bin/top -o  cpu" gives
// /usr/bin/top, -o, cpu. With a directory, everything runs as /bin/bash -c "exec -la NAME WORDS",
// where NAME is the last path component. A blank in a path is escaped with a backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginArguments,
    testing::Values(
        ArgumentsCase{"ShellOnly", false, std::nullopt, "/bin/zsh", {"login", "-pf", "ann"}},
        ArgumentsCase{
            "ShellCommandIsNotHushed", false, "/bin/zsh", "/bin/bash", {"login", "-pf", "ann", "/bin/zsh"}},
        ArgumentsCase{"OtherCommandIsHushed",
                      false,
                      "/usr/bin/top -o  cpu",
                      "/bin/bash",
                      {"login", "-pfq", "ann", "/usr/bin/top", "-o", "cpu"}},
        ArgumentsCase{"DirectoryStartsShellThroughBash",
                      true,
                      std::nullopt,
                      "/usr/bin/fish",
                      {"login", "-pfl", "ann", "/bin/bash", "-c", "exec -la fish /usr/bin/fish"}},
        ArgumentsCase{"ShellPathWithBlankIsEscaped",
                      true,
                      std::nullopt,
                      "/opt/my shells/zsh",
                      {"login", "-pfl", "ann", "/bin/bash", "-c", "exec -la zsh /opt/my\\ shells/zsh"}},
        ArgumentsCase{"DirectoryAndCommand",
                      true,
                      "/usr/bin/top -o cpu",
                      "/bin/bash",
                      {"login", "-pfql", "ann", "/bin/bash", "-c", "exec -la top /usr/bin/top -o cpu"}},
        ArgumentsCase{"DirectoryAndShellCommand",
                      true,
                      "/bin/zsh",
                      "/bin/bash",
                      {"login", "-pfl", "ann", "/bin/bash", "-c", "exec -la zsh /bin/zsh"}},
        ArgumentsCase{"BlankCommandIsHushed", false, "   ", "/bin/bash", {"login", "-pfq", "ann"}}),
    [](const testing::TestParamInfo<ArgumentsCase>& p) { return std::string(p.param.name); });

TEST(SplitCustomCommand, GivesNameAndWords)
{
    // No command gives neither a name nor words; a blank one gives an empty name and an empty word
    // list, which is not the same as none.
    auto none = LoginSession::splitCustomCommand(std::nullopt);
    EXPECT_FALSE(none.first);
    EXPECT_FALSE(none.second);

    auto blank = LoginSession::splitCustomCommand("  ");
    EXPECT_EQ(blank.first, "");
    EXPECT_EQ(blank.second, Words{});

    // The name is the last component of the first word, while the word itself keeps its "..".
    auto top = LoginSession::splitCustomCommand("/usr/bin/../bin/top -o cpu");
    EXPECT_EQ(top.first, "top");
    EXPECT_EQ(top.second, (Words{"/usr/bin/../bin/top", "-o", "cpu"})); // words stay as written

    auto relative = LoginSession::splitCustomCommand("vim notes.txt");
    EXPECT_EQ(relative.first, "vim");
}

TEST(ChildEnvironment, LayersGivenEntriesOverOursAndSetsPwd)
{
    LoginSession::Environment base{{"HOME", "/home/ann"}, {"LANG", "C"}, {"PWD", "/somewhere"}};
    // The given LANG replaces the base one and the new variable is added; with no working
    // directory, the base PWD is dropped.
    auto withoutDirectory = LoginSession::childEnvironment(
        std::nullopt, {{"LANG", "en_GB.UTF-8"}, {"VELK_HELPER_VERSION", "812"}}, base);
    EXPECT_EQ(withoutDirectory, (Words{"HOME=/home/ann", "LANG=en_GB.UTF-8", "VELK_HELPER_VERSION=812"}));

    // With a directory, PWD is set to it, over both the base value and a given PWD entry.
    auto withDirectory = LoginSession::childEnvironment("/home/ann/src", {{"PWD", "/ignored"}}, base);
    EXPECT_EQ(withDirectory, (Words{"HOME=/home/ann", "LANG=C", "PWD=/home/ann/src"}));
}

// With no base, childEnvironment starts from this process's environment; the mark is removed
// afterwards so later tests see the environment unchanged.
TEST(ChildEnvironment, StartsFromOurOwnEnvironment)
{
    ::setenv("VELK_HELPER_TEST_MARK", "here", 1);
    auto entries = LoginSession::childEnvironment(std::nullopt, {});
    EXPECT_NE(std::find(entries.begin(), entries.end(), "VELK_HELPER_TEST_MARK=here"), entries.end());
    ::unsetenv("VELK_HELPER_TEST_MARK");
}

TEST(MakeDudeves, GivesCanonicalUtf8TerminalWithTheUsualControlCharacters)
{
    // Flag sets are compared whole, so any added or missing bit fails; makeDudeves(false) is
    // checked only for the missing IUTF8 bit.
    termios settings = makeDudeves(true);
    EXPECT_EQ(settings.c_iflag, tcflag_t(BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IUTF8));
    EXPECT_EQ(makeDudeves(false).c_iflag & IUTF8, 0u);
    EXPECT_EQ(settings.c_oflag, tcflag_t(OPOST | ONLCR));
    // The speed bits are masked off here; the speed itself is checked through cfgetispeed and
    // cfgetospeed.
    EXPECT_EQ(settings.c_cflag & ~CBAUD, tcflag_t(CS8 | CREAD | HUPCL));
    EXPECT_EQ(settings.c_lflag, tcflag_t(ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN));
    EXPECT_EQ(cfgetispeed(&settings), speed_t(B38400));
    EXPECT_EQ(cfgetospeed(&settings), speed_t(B38400));
    // Control characters: Ctrl-C interrupts, Ctrl-D ends input, DEL erases and Ctrl-Z suspends,
    // while VEOL is switched off.
    EXPECT_EQ(settings.c_cc[VINTR], 0x03);
    EXPECT_EQ(settings.c_cc[VEOF], 0x04);
    EXPECT_EQ(settings.c_cc[VERASE], 0x7f);
    EXPECT_EQ(settings.c_cc[VSUSP], 0x1a);
    EXPECT_EQ(settings.c_cc[VEOL], _POSIX_VDISABLE);
    EXPECT_EQ(settings.c_cc[VMIN], 1);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
}

} // namespace
} // namespace helper

#include <VelkHelper/HelperInfo.hpp>

namespace helper
{
namespace
{

TEST(HelperInfo, ProtocolVersionFromTheShortVersion)
{
    struct Case
    {
        std::optional<std::string> shortVersion;
        double expected;
    };
    // The cases show that a suffix after a dash and leading dashes are dropped, while a third
    // number, a leading blank, trailing letters or no digits give 0; the result is compared
    // exactly as a double.
    for (const auto& c :
         {Case{"6.2", 6.2}, Case{"6.2-beta", 6.2}, Case{"--6.2", 6.2}, Case{"6.2.1", 0}, Case{" 6.2", 0},
          Case{"6.2x", 0}, Case{"", 0}, Case{"-", 0}, Case{std::nullopt, 0}, Case{"7", 7}})
        EXPECT_EQ(helperProtocolVersion(c.shortVersion), c.expected) << c.shortVersion.value_or("(none)");
}

TEST(HelperInfo, BuildNumberAndDescription)
{
    // The build number must be digits throughout: "812a" gives 0 rather than 812.
    EXPECT_EQ(helperBuildNumber("812"), 812);
    EXPECT_EQ(helperBuildNumber("812a"), 0);
    EXPECT_EQ(helperBuildNumber(std::nullopt), 0);
    EXPECT_EQ(helperDescription("6.2", 812), "Embeded Helper 6.2 (r812)");
    // With no short version the gap stays, leaving two blanks before the build number.
    EXPECT_EQ(helperDescription(std::nullopt, 812), "Embeded Helper  (r812)");
}

} // namespace
} // namespace helper
