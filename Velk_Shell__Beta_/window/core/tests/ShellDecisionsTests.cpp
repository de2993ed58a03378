#include <VelkWindowCore/ShellDecisions.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace
{

using velk::profiles::CloseOnExit;
using namespace velk::window;

TEST(CloseOnExit, ReadsTheShellOptionAndNeverClosesDuringAReconnect)
{
    EXPECT_EQ(closeOnExit({}), CloseOnExit::never);
    EXPECT_EQ(closeOnExit({{"CloseOnExit", "always"}}), CloseOnExit::always);
    EXPECT_EQ(closeOnExit({{"CloseOnExit", "onlyExitedCleanly"}}), CloseOnExit::onlyExitedCleanly);
    EXPECT_EQ(closeOnExit({{"CloseOnExit", "Always"}}), CloseOnExit::never);

    struct Case
    {
        CloseOnExit value;
        bool cleanly, reconnecting, inWindow, closes;
    };
    const Case cases[] = {
        {CloseOnExit::always, true, false, true, true},
        {CloseOnExit::always, false, false, true, true},
        {CloseOnExit::always, true, true, true, false},
        {CloseOnExit::always, true, false, false, false},
        {CloseOnExit::onlyExitedCleanly, true, false, true, true},
        {CloseOnExit::onlyExitedCleanly, false, false, true, false},
        {CloseOnExit::onlyExitedCleanly, true, true, true, false},
        {CloseOnExit::never, true, false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldCloseOnExit(c.value, c.cleanly, c.reconnecting, c.inWindow), c.closes)
            << static_cast<int>(c.value) << c.cleanly << c.reconnecting << c.inWindow;
}

TEST(ExitLine, ExitCodesSignalsAndStoppedStatuses)
{
    EXPECT_EQ(exitLine(0), "[Process completed]");
    EXPECT_EQ(exitLine(3 << 8), "[Process exited - exit code 3]");
    EXPECT_EQ(exitLine(255 << 8), "[Process exited - exit code 255]");
    EXPECT_EQ(exitLine(SIGKILL), "[Process was terminated by signal \"Killed\"]");
    EXPECT_EQ(exitLine(SIGSEGV | 0x80), "[Process was terminated by signal \"Segmentation fault\"]");
    EXPECT_EQ(exitLine(100), "[Process was terminated by signal \"Unknown signal\"]");
    EXPECT_EQ(exitLine(0x7F | (SIGSTOP << 8)), std::nullopt);
}

TEST(SessionBookmark, ArrowTabAndBracketedStatusWithDate)
{
    auto text = sessionBookmark("Connected", std::chrono::system_clock::from_time_t(0));
    EXPECT_EQ(text.rfind("\u27A4 \t [Connected ", 0), 0U) << text;
    EXPECT_EQ(text.back(), ']');
    EXPECT_GT(text.size(), std::string("\u27A4 \t [Connected ]").size() + 8);
}

TEST(PathOfURL, FileURLsDecodeOtherTextStaysAsItIs)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"file://box/srv/www", "/srv/www"},
        {"file:///home/me/a%20b%2Fc", "/home/me/a b/c"},
        {"FILE:/tmp/x?query#part", "/tmp/x"},
        {"file://box", ""},
        {"file:///bad%zz%4", "/bad%zz%4"},
        {"sftp://host/var/a%20b", "/var/a%20b"},
        {"/plain/path", "/plain/path"},
        {"relative:name", "name"},
        {"9p:/not-a-scheme", "9p:/not-a-scheme"},
    };
    for (const auto& [url, path] : cases)
        EXPECT_EQ(pathOfURL(url), path) << url;
}

struct TitleCase
{
    const char* name;
    TitleInputs inputs;
    std::string window, tabPath, tabText;
};

class Titles : public ::testing::TestWithParam<TitleCase>
{
};

TEST_P(Titles, Compose)
{
    auto titles = composeTitles(GetParam().inputs);
    EXPECT_EQ(titles.window, GetParam().window);
    EXPECT_EQ(titles.tabPath, GetParam().tabPath);
    EXPECT_EQ(titles.tabText, GetParam().tabText);
    EXPECT_EQ(titles.toolTip(), GetParam().tabPath + GetParam().tabText);
}

TitleInputs local(std::optional<std::string> path, std::optional<std::string> terminal,
                  std::optional<std::string> session)
{
    TitleInputs in;
    in.session = TitleInputs::Session::local;
    in.representedPath = std::move(path);
    in.terminalTitle = std::move(terminal);
    in.sessionTitle = std::move(session);
    in.homeFolder = "/home/bob";
    return in;
}

TitleInputs secure(std::optional<std::string> terminal, bool hostName, bool dimensions = false)
{
    TitleInputs in;
    in.session = TitleInputs::Session::secure;
    in.sessionName = "web";
    in.terminalTitle = std::move(terminal);
    in.alwaysUseHostNameAsTabTitle = hostName;
    if (dimensions)
        in.dimensions = std::pair{80, 24};
    return in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Titles,
    ::testing::Values(TitleCase{"LocalPathOnly", local("/home/bob/src", std::nullopt, std::nullopt), "src",
                                "~/src \u2014 ", ""},
                      TitleCase{"LocalAll", local("/tmp", "vim", "zsh"), "tmp \u2014 vim \u2014 zsh",
                                "/tmp \u2014 ", "vim \u2014 zsh"},
                      TitleCase{"LocalEmptyTitles", local(std::nullopt, "", ""), "", "", ""},
                      TitleCase{"SecureNoHostTitle", secure(std::nullopt, false), "web", "", "web"},
                      TitleCase{"SecureHostTitle", secure("top", false), "web \u2014 top", "", "top"},
                      TitleCase{"SecureHostNameWins", secure("top", true), "web \u2014 top", "", "web"},
                      TitleCase{"Dimensions", secure(std::nullopt, false, true), "web \u2014 80x24", "",
                                "web"},
                      TitleCase{"NoSession", TitleInputs{}, "", "", ""}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
