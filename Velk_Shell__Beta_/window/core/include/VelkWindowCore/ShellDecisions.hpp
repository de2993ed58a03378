#pragma once
// The terminal tab's decisions, free of any toolkit: the lines it writes into its terminal when a session
// starts or ends, whether the tab closes when its session ends, and how window and tab titles are made.

#include <VelkProfiles/Profile.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::window
{

// " — ": the separator of every window and tab title.
inline constexpr std::string_view TitleSeparator = " \u2014 ";

// The shell option "CloseOnExit": "never", "onlyExitedCleanly" or "always"; anything else, and no value,
// is never.
[[nodiscard]] profiles::CloseOnExit closeOnExit(const std::map<std::string, std::string>& shellOptions);

// Whether a tab closes when its session ended: never while a reconnect the user asked for is under way,
// nor when the tab is in no window.
[[nodiscard]] bool shouldCloseOnExit(profiles::CloseOnExit value, bool endedCleanly, bool isReconnecting,
                                     bool isInWindow);

// The bracketed line a local shell's end writes after a line break, from its wait status: "[Process
// completed]", "[Process exited - exit code N]" or the signal form; none when the status is neither an
// exit nor a signal.
[[nodiscard]] std::optional<std::string> exitLine(std::int32_t waitStatus);

// "➤ \t [<status> <medium date and time>]": the bookmark an SSH session's start and end insert. The date
// and time are written in the user's locale, medium style.
[[nodiscard]] std::string sessionBookmark(const std::string& status,
                                          std::chrono::system_clock::time_point when);

struct TitleInputs
{
    enum class Session
    {
        none,
        local,
        secure,
    };
    Session session = Session::none;
    // The SSH session's configuration name.
    std::string sessionName;
    std::optional<std::string> sessionTitle;
    std::optional<std::string> terminalTitle;
    // The window's represented path (local shells), absolute.
    std::optional<std::string> representedPath;
    std::string homeFolder;
    bool alwaysUseHostNameAsTabTitle = false;
    // The grid, when the tab has a terminal and the title shows it.
    std::optional<std::pair<int, int>> dimensions; // columns, rows
};

struct Titles
{
    std::string window;
    // The grey part of the tab title, with its separator; empty when there is no path.
    std::string tabPath;
    std::string tabText;
    // The tab's tool tip: the path part and the text part as plain text.
    [[nodiscard]] std::string toolTip() const { return tabPath + tabText; }
};

[[nodiscard]] Titles composeTitles(const TitleInputs& inputs);

// The path a host's working-directory or document report names: a "file:" URL's path, percent-decoded (a
// host's "file://name/path" names a path on that host, not a network share: the path alone); another
// URL's path as it stands; text without a scheme as it is; none for an empty report.
[[nodiscard]] std::optional<std::string> pathOfURL(const std::string& url);

} // namespace velk::window
