#pragma once
// The first connections of a new user with the real velk-shell (AppDesktop.hpp), shared by the tests of
// direct connections and of connections through jump hosts: the application's bus names, its prompt
// windows, the tab's banners and connection log, and links and key files as a new user gets them.

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace e2e::app::connect
{

namespace fs = std::filesystem;
using worker::testing::Sshd;

inline const std::string App = "/io/velkssh/shell_beta";
inline const std::string Scripting = "io.velkssh.shell_beta.Scripting.";
inline const std::string WindowInterface = "io.velkssh.shell_beta.Window.";

// Every object path of an answer, in order.
inline std::vector<std::string> objectPathsIn(const std::string& answer)
{
    std::vector<std::string> paths;
    for (auto start = answer.find("objectpath '"); start != std::string::npos;
         start = answer.find("objectpath '", start + 1))
        paths.push_back(objectPathIn(answer.substr(start)));
    return paths;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool promptShown(const std::string& title) { return !visibleWindows("^" + title).empty(); }

// The window of the prompt on screen with this title; empty when there is none.
inline std::string promptWindow(const std::string& title)
{
    auto found = visibleWindows("^" + title);
    return found.empty() ? std::string() : found.front();
}

// Waits until the prompt window answered goes (a prompt that follows is a new window).
inline bool answered(const std::string& window)
{
    return eventually([&] {
        auto shown = visibleWindows("^Authentication");
        return std::find(shown.begin(), shown.end(), window) == shown.end();
    });
}

// Whether the tab's session ended in failure (its banner is in the terminal).
inline bool failed(const std::string& contents)
{
    return contents.find("[Abnormal Disconnect") != std::string::npos;
}

// Whether the tab's login ended because the user backed out of a prompt (its banner says so).
inline bool loginCancelled(const std::string& contents)
{
    return contents.find("[Login Cancelled") != std::string::npos;
}

class FirstConnection : public AppDesktop
{
  protected:
    // The windows of the running application, as scripts see them.
    static std::vector<std::string> windows()
    {
        auto answer = script(App, Scripting + "Windows");
        return answer ? objectPathsIn(*answer) : std::vector<std::string>{};
    }

    // A link handed to a second start, as a click on it in a browser does; the path of the window whose
    // terminal it opened (one that was not there before).
    std::string openLink(const std::string& link)
    {
        const auto before = windows();
        EXPECT_EQ(run({VELK_TEST_SHELL, link}).first, 0);
        std::string opened;
        EXPECT_TRUE(eventually([&] {
            for (const auto& path : windows())
            {
                auto rows = script(path, WindowInterface + "Rows");
                const bool isNew = std::find(before.begin(), before.end(), path) == before.end();
                const bool wasHosts = opened.empty() && before.size() == 1 && path == before.front();
                if (rows && rows->find("int64 0") == std::string::npos && (isNew || wasHosts))
                {
                    opened = path;
                    return true;
                }
            }
            return false;
        })) << "the link opened no terminal";
        return opened;
    }

    std::string link(const Sshd& server, const std::string& name, const std::string& keyName = {}) const
    {
        return "velkssh://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) +
               "?name=" + name + (keyName.empty() ? std::string() : "&VkPrivateKeyName=" + keyName);
    }

    // A key file where importing it in the Identities pane puts it.
    void importKey(const fs::path& key)
    {
        fs::create_directories(appGroup() / ".ssh" / "privatekey");
        fs::permissions(appGroup(), fs::perms::owner_all, fs::perm_options::replace);
        const auto copy = appGroup() / ".ssh" / "privatekey" / key.filename();
        fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    static std::string contents(const std::string& window)
    {
        return script(window, WindowInterface + "Contents").value_or("");
    }

    // Whether the tab's remote shell runs a command: typed through the scripting interface until the shell
    // is there to read it (text sent before is dropped). Once the answered prompt has gone, a prompt on
    // screen is a failure.
    bool runsCommands(const std::string& window, const std::string& marker)
    {
        const auto made = home.path() / marker;
        if (!eventually([] { return !promptShown("Authentication") && !promptShown("Confirmation"); }))
            return false;
        for (int attempt = 0; attempt < 30; ++attempt)
        {
            if (promptShown("Authentication") || promptShown("Confirmation"))
                return false;
            script(App, Scripting + "DoScript",
                   {"touch " + made.string(), "{'Target': <objectpath '" + window + "'>}"});
            if (eventually([&] { return fs::exists(made); }, std::chrono::seconds(1)))
                return true;
        }
        return false;
    }

    // Whether text typed with the keyboard reaches the terminal with the keyboard focus and runs there.
    bool typedCommandRuns(const std::string& marker)
    {
        const auto made = home.path() / marker;
        type("touch " + made.string());
        return eventually([&] { return fs::exists(made); }, std::chrono::seconds(10));
    }

    // The popover window with this title, once it is on screen.
    static std::optional<Geometry> popover(const std::string& title)
    {
        std::optional<Geometry> geometry;
        eventually([&] {
            auto found = visibleWindows("^" + title + "$");
            if (!found.empty())
                geometry = windowGeometry(found.front());
            return geometry.has_value();
        });
        return geometry;
    }

    static bool gone(const std::string& title)
    {
        return eventually([&] { return visibleWindows("^" + title + "$").empty(); });
    }

    // The connection log as a user copies it: a click on the tab's status text (under the toolbar's title,
    // at the window's left), Ctrl+A and Ctrl+C in the popover, then Escape.
    static std::string copiedConnectionLog(const std::string& tabName)
    {
        auto tab = visibleWindows("^" + tabName + "$");
        if (tab.empty())
            return "no window " + tabName;
        auto frame = windowGeometry(tab.front());
        if (!frame)
            return "no frame";
        clickAt(frame->x + 100, frame->y + 60);
        if (!popover("Connection Log"))
            return "no connection log";
        key("ctrl+a");
        key("ctrl+c");
        std::string copied;
        eventually([&] {
            copied = run({"xclip", "-o", "-selection", "clipboard"}).second;
            return !copied.empty();
        });
        key("Escape");
        if (!gone("Connection Log"))
            return "the log stayed open after Escape";
        return copied;
    }

    static bool inside(const Geometry& window)
    {
        return window.x >= 0 && window.y >= 0 && window.x + window.width <= 1024 &&
               window.y + window.height <= 700;
    }

    // Whether the tab's session has ended (its banner is in the terminal).
    static bool disconnected(const std::string& window)
    {
        return contents(window).find("[Disconnected") != std::string::npos;
    }

    // Gives the keyboard to the terminal window whose title begins with the profile's name.
    static bool focusTab(const std::string& name) { return focus("^" + name); }

    [[nodiscard]] fs::path knownHosts() const { return appGroup() / ".ssh" / "known_hosts"; }
    [[nodiscard]] static std::string hostEntry(const Sshd& server)
    {
        return "[127.0.0.1]:" + std::to_string(server.port());
    }
};

} // namespace e2e::app::connect
