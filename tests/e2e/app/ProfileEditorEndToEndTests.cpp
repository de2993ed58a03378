// A new user's first SSH profile with the real velk-shell (AppDesktop.hpp), made with the keyboard alone:
// the Hosts menu opens the editor, Escape leaves it with nothing kept, Ctrl+Shift+S saves, an option
// cleared in the Advanced tab leaves the profile, and the profile connects to a throwaway sshd on
// 127.0.0.1 whose host-key question and password prompt are answered in the run. Under a window manager:
// Tab from the tags reaches the address, a quit asks about an unsaved editor with its tab in front, an
// edited editor's tab closed beside a terminal tab asks and leaves the application running, and what was
// typed stays when the editor's tab comes back to the front.

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;
using worker::testing::Sshd;

const std::string App = "/io/velkssh/shell_beta";
const std::string Scripting = "io.velkssh.shell_beta.Scripting.";

class ProfileEditor : public AppDesktop
{
  protected:
    // Whether a profile of this name is stored, as a script lists them.
    static bool stored(const std::string& name)
    {
        return script(App, Scripting + "Profiles").value_or("").find("'" + name + "'") != std::string::npos;
    }

    // Waits until the window with the keyboard has the title (each step of the walk changes it).
    static bool titled(const std::string& title)
    {
        return eventually([&] { return focusedWindowTitle() == title; });
    }

    // An item of the Hosts menu, by the keyboard: Alt+O opens the menu on its first item.
    static void hostsMenu(int itemsDown)
    {
        key("alt+o");
        for (int i = 0; i < itemsDown; ++i)
            key("Down");
        key("Return");
    }

    // A query of the store file as saved (the application need not run); its first line of output.
    [[nodiscard]] std::string storedValue(const std::string& query) const
    {
        const auto store = home.data() / "io.velkssh.shell-beta" / "VelkSSH.sqlite";
        const auto [status, answer] = run({"sqlite3", "-readonly", store.string(), query});
        EXPECT_EQ(status, 0) << query;
        return answer.substr(0, answer.find('\n'));
    }

    // Whether the stored profile's options name the option.
    [[nodiscard]] bool storedOptionsName(const std::string& profile, const std::string& option) const
    {
        return storedValue("SELECT instr(CAST(A_options AS BLOB), CAST('" + option +
                           "' AS BLOB)) > 0 FROM E_Profile WHERE A_name = '" + profile + "'") == "1";
    }

    // The stored profile's address; empty when there is none.
    [[nodiscard]] std::string storedAddress(const std::string& profile) const
    {
        return storedValue("SELECT A_address FROM E_Profile WHERE A_name = '" + profile + "'");
    }

    // The stored profile's tag names, sorted and joined by commas; empty when it has none.
    [[nodiscard]] std::string storedTags(const std::string& profile) const
    {
        return storedValue("SELECT group_concat(name, ',') FROM (SELECT t.A_name AS name FROM E_Profile p "
                           "JOIN J_Profile_tags j ON j.Z_A = p.Z_PK JOIN E_Tag t ON t.Z_PK = j.Z_B "
                           "WHERE p.A_name = '" +
                           profile + "' ORDER BY t.A_name)");
    }

    // Waits until the window with the keyboard is another one than the one with this title.
    static bool leftFor(const std::string& title)
    {
        return eventually([&] {
            const auto now = focusedWindowTitle();
            return !now.empty() && now != title;
        });
    }

    // In the editor's Advanced tab, reached by its own key: the option's row chosen by typing its name,
    // its value edited with F2 and committed with Return.
    static void editOption(const std::string& option, const std::string& value)
    {
        key("alt+a");
        typeText(option);
        key("F2");
        key("ctrl+a");
        if (value.empty())
            key("BackSpace");
        else
            typeText(value);
        key("Return");
    }
};

TEST_F(ProfileEditor, MadeCancelledSavedClearedAndConnectedFromTheKeyboard)
{
    if (auto why = Sshd::passwordUnavailable())
        GTEST_SKIP() << *why;
    static Sshd server(std::string("velk walk password"));
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));

    // Hosts › New SSH Profile: the placeholder name is selected, so typing replaces it; Escape leaves the
    // editor and keeps nothing.
    hostsMenu(0);
    ASSERT_TRUE(titled("New \u2014 Unnamed")) << focusedWindowTitle();
    typeText("scratch");
    ASSERT_TRUE(titled("New \u2014 scratch")) << focusedWindowTitle();
    key("Escape");
    ASSERT_TRUE(titled("Hosts")) << "Escape did not leave the editor: " << focusedWindowTitle();
    EXPECT_FALSE(stored("scratch"));

    // Again, filled in and saved with Ctrl+Shift+S: name, then after the tags the address, port and user;
    // an option set in the Advanced tab, shown by its own key (Alt+A) with the keyboard in its options.
    hostsMenu(0);
    ASSERT_TRUE(titled("New \u2014 Unnamed")) << focusedWindowTitle();
    typeText("walk");
    key("Tab");
    key("Tab");
    typeText("127.0.0.1");
    key("Tab");
    key("ctrl+a");
    typeText(std::to_string(server.port()));
    key("Tab");
    typeText(server.user());
    key("alt+a");
    typeText("HostName");
    key("F2");
    typeText("127.0.0.1");
    key("Return");
    screenshot("profile-editor-advanced.png");
    key("ctrl+shift+s");
    ASSERT_TRUE(titled("Hosts")) << "Ctrl+Shift+S did not save: " << focusedWindowTitle();
    ASSERT_TRUE(eventually([] { return stored("walk"); }));
    EXPECT_TRUE(storedOptionsName("walk", "HostName"));

    // Edited: its row found by typing in the search field, Down to the list and Down to the row, then
    // Hosts › Edit. A new name
    // left with Escape is not kept.
    typeText("walk");
    key("Down");
    key("Down");
    hostsMenu(7);
    ASSERT_TRUE(titled("Settings \u2014 walk")) << focusedWindowTitle();
    typeText("renamed");
    key("Escape");
    ASSERT_TRUE(titled("Hosts")) << focusedWindowTitle();
    EXPECT_TRUE(stored("walk"));
    EXPECT_FALSE(stored("renamed"));

    // Edited again: the option's cell cleared removes the option (an empty HostName would fail every
    // connection), and Ctrl+Shift+S saves.
    hostsMenu(7);
    ASSERT_TRUE(titled("Settings \u2014 walk")) << focusedWindowTitle();
    editOption("HostName", "");
    key("ctrl+shift+s");
    ASSERT_TRUE(titled("Hosts")) << focusedWindowTitle();
    EXPECT_TRUE(eventually([&] { return !storedOptionsName("walk", "HostName"); }))
        << "the cleared option is still stored";

    // Return on the row connects in this window: the host key is asked and accepted, the password
    // typed, and the remote shell runs a command.
    key("Return");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Confirmation").empty(); }))
        << "no host-key question";
    screenshot("profile-editor-host-key.png");
    key("alt+y");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Authentication").empty(); }))
        << "no password prompt";
    typeText("velk walk password");
    key("Return");
    ASSERT_TRUE(eventually([] { return visibleWindows("^Authentication").empty(); }));
    const auto made = home.path() / "walk-connected";
    bool ran = false;
    for (int attempt = 0; attempt < 30 && !ran; ++attempt)
    {
        type("touch " + made.string());
        ran = eventually([&] { return fs::exists(made); }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(ran) << "the profile did not connect";
    screenshot("profile-editor-connected.png");
}

// With a window manager and real keys, as the user of a desktop types: Tab from the name and then from the
// tags lands in the address (no page button in between), the port and the user follow, the page buttons
// come after the fields, and Ctrl+Shift+S keeps what was typed.
TEST_F(ProfileEditor, TabFromTheTagsReachesTheAddressUnderAWindowManager)
{
    if (!startWindowManager())
        GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));
    hostsMenu(0);
    ASSERT_TRUE(titled("New \u2014 Unnamed")) << focusedWindowTitle();
    typeText("tabbed");
    key("Tab");
    typeText("Team, ops");
    key("Tab");
    typeText("127.0.0.1");
    key("Tab");
    key("ctrl+a");
    typeText("2222");
    key("Tab");
    typeText("someone");
    screenshot("profile-editor-tab-order.png");
    // Back from the user field: Shift+Tab twice is the address again.
    key("shift+Tab");
    key("shift+Tab");
    key("End");
    key("BackSpace");
    typeText("2");
    key("ctrl+shift+s");
    ASSERT_TRUE(titled("Hosts")) << "Ctrl+Shift+S did not save: " << focusedWindowTitle();
    ASSERT_TRUE(eventually([] { return stored("tabbed"); }));
    EXPECT_EQ(storedAddress("tabbed"), "127.0.0.2") << "the keys did not reach the address";
    EXPECT_EQ(storedValue("SELECT A_port || ' ' || A_user FROM E_Profile WHERE A_name = 'tabbed'"),
              "2222 someone");
}

// Quitting with an unsaved editor in a tab behind a terminal: the editor's tab comes to the front before
// the question, which is asked on its window; Return saves and quits.
TEST_F(ProfileEditor, AQuitAsksAboutAnUnsavedEditorWithItsTabInFront)
{
    if (!startWindowManager())
        GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));
    hostsMenu(0);
    ASSERT_TRUE(titled("New \u2014 Unnamed")) << focusedWindowTitle();
    typeText("unsaved");
    key("Tab");
    key("Tab");
    typeText("127.0.0.1");
    ASSERT_TRUE(titled("New \u2014 unsaved")) << focusedWindowTitle();

    // A terminal tab of the local shell in front of the editor.
    key("ctrl+shift+t");
    ASSERT_TRUE(eventually([] {
        const auto title = focusedWindowTitle();
        return !title.empty() && title != "New \u2014 unsaved";
    })) << "no terminal tab in front";
    EXPECT_TRUE(visibleWindows("^New \u2014 unsaved$").empty()) << "the editor's tab is not behind";
    screenshot("profile-editor-behind-a-terminal.png");

    key("ctrl+shift+q");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^New \u2014 unsaved$").empty(); }))
        << "the editor's tab did not come to the front";
    // The question (titled with the application's name) has the keyboard, over the editor's tab.
    ASSERT_TRUE(titled("Velk Shell (Beta)")) << "nothing asked: " << focusedWindowTitle();
    EXPECT_FALSE(visibleWindows("^New \u2014 unsaved$").empty());
    screenshot("profile-editor-quit-question.png");
    EXPECT_FALSE(stored("unsaved"));

    // Save and Quit is the question's default button.
    key("Return");
    ASSERT_TRUE(eventually([&] { return !alive(shell); })) << "the application did not quit";
    shell = -1;
    EXPECT_EQ(storedAddress("unsaved"), "127.0.0.1");
}

// Closing an edited editor's tab beside a terminal tab asks first; whatever the answer, the application
// goes on with its other tab working. For a new and an existing profile, by the tab's close button and by
// Ctrl+Shift+W: Cancel keeps the editor, Save stores the change and Don't Save drops it.
TEST_F(ProfileEditor, ClosingAnEditedEditorsTabBesideATerminalLeavesTheOtherTabWorking)
{
    if (!startWindowManager())
        GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(script(App, Scripting + "CreateSSHProfile",
                       {"{'ProfileName': <'existing'>, 'User': <'me'>, 'Address': <'127.0.0.1'>}"}));
    enum class Answer
    {
        save,
        cancel,
        dontSave
    };
    struct Case
    {
        std::string name; // a new profile's; empty for the existing one
        bool byKey;       // Ctrl+Shift+W with the editor in front, or the close button of its tab
        std::vector<Answer> answers;
        std::string address; // typed into the editor
    };
    const Case cases[] = {
        {"new-by-button", false, {Answer::cancel, Answer::dontSave}, "127.0.0.2"},
        {"new-by-key", true, {Answer::save}, "127.0.0.3"},
        {"", false, {Answer::save}, "127.0.0.4"},
        {"", true, {Answer::cancel, Answer::dontSave}, "127.0.0.5"},
    };
    int opened = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name.empty() ? "existing" : c.name);
        // A hosts window: the first of the start, then a new one (Ctrl+Shift+H) from the last terminal.
        if (opened++ == 0)
            ASSERT_TRUE(focus("^Hosts$"));
        else
        {
            key("ctrl+shift+h");
            ASSERT_TRUE(titled("Hosts")) << focusedWindowTitle();
        }
        std::string editor;
        if (c.name.empty())
        {
            typeText("existing");
            key("Down");
            key("Down");
            hostsMenu(7);
            editor = "Settings \u2014 existing";
            ASSERT_TRUE(titled(editor)) << focusedWindowTitle();
        }
        else
        {
            hostsMenu(0);
            ASSERT_TRUE(titled("New \u2014 Unnamed")) << focusedWindowTitle();
            typeText(c.name);
            editor = "New \u2014 " + c.name;
            ASSERT_TRUE(titled(editor)) << focusedWindowTitle();
        }
        // The address, from the name past the tags.
        key("Tab");
        key("Tab");
        key("ctrl+a");
        typeText(c.address);

        // A terminal tab in front of the editor, in the same window.
        key("ctrl+shift+t");
        ASSERT_TRUE(leftFor(editor)) << "no terminal tab in front";
        for (const auto answer : c.answers)
        {
            if (c.byKey)
            {
                key("ctrl+Prior");
                ASSERT_TRUE(titled(editor)) << focusedWindowTitle();
                key("ctrl+shift+w");
            }
            else
            {
                // The close button at the end of the first tab (the editor's), in the tab strip at the top
                // of the window; the strip's own buttons take its last 56 pixels.
                const auto front = run({"xdotool", "getwindowfocus"}).second;
                const auto place = windowGeometry(front.substr(0, front.find('\n')));
                ASSERT_TRUE(place);
                clickAt(place->x + (place->width - 56) / 2 - 24, place->y - 5);
            }
            ASSERT_TRUE(titled("Velk Shell (Beta)")) << "nothing asked: " << focusedWindowTitle();
            screenshot("profile-editor-close-question.png");
            // Save is the default; Tab goes on to Cancel, then to Don't Save.
            switch (answer)
            {
                case Answer::save: key("Return"); break;
                case Answer::cancel:
                    key("Tab");
                    key("space");
                    break;
                case Answer::dontSave:
                    key("Tab");
                    key("Tab");
                    key("space");
                    break;
            }
            if (answer == Answer::cancel)
            {
                ASSERT_TRUE(titled(editor)) << "the editor did not stay: " << focusedWindowTitle();
                ASSERT_TRUE(alive(shell));
                // Back to the terminal, for the next try.
                key("ctrl+Next");
                ASSERT_TRUE(leftFor(editor)) << focusedWindowTitle();
            }
        }
        // The editor's tab went; the terminal, left alone in its window, has the keyboard and works.
        ASSERT_TRUE(eventually([&] { return visibleWindows("^" + editor + "$").empty(); }))
            << "the editor's tab stayed";
        ASSERT_TRUE(alive(shell)) << "the application ended";
        ASSERT_TRUE(leftFor(editor)) << focusedWindowTitle();
        const auto made = home.path() / ("after-" + std::to_string(opened));
        bool ran = false;
        for (int attempt = 0; attempt < 30 && !ran; ++attempt)
        {
            type("touch " + made.string());
            ran = eventually([&] { return fs::exists(made); }, std::chrono::seconds(1));
        }
        ASSERT_TRUE(ran) << "the terminal left does not take commands";
        ASSERT_TRUE(alive(shell));
    }
    screenshot("profile-editor-closed-beside-a-terminal.png");
    EXPECT_FALSE(stored("new-by-button"));
    EXPECT_TRUE(stored("new-by-key"));
    EXPECT_EQ(storedAddress("new-by-key"), "127.0.0.3");
    EXPECT_EQ(storedAddress("existing"), "127.0.0.4") << "Save kept it, and Don't Save dropped the next";
}

// The tags typed in the editor stay when its tab comes back to the front, and the keyboard stays where it
// was (the next key goes on in the tags, it does not replace the name); a quit that brings the editor to
// the front to ask keeps them too, and Save and Quit stores what was typed.
TEST_F(ProfileEditor, WhatWasTypedStaysWhenTheEditorsTabComesBackAndAQuitSavesIt)
{
    if (!startWindowManager())
        GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(script(App, Scripting + "CreateSSHProfile",
                       {"{'ProfileName': <'tagged'>, 'User': <'me'>, 'Address': <'127.0.0.1'>, "
                        "'Tags': <['Team']>}"}));
    ASSERT_TRUE(focus("^Hosts$"));
    typeText("tagged");
    key("Down");
    key("Down");
    hostsMenu(7);
    const std::string editor = "Settings \u2014 tagged";
    ASSERT_TRUE(titled(editor)) << focusedWindowTitle();
    key("Tab");
    key("End");
    typeText(", newtag");

    // Away to a terminal tab and back.
    key("ctrl+shift+t");
    ASSERT_TRUE(leftFor(editor)) << "no terminal tab in front";
    key("ctrl+Prior");
    ASSERT_TRUE(titled(editor)) << focusedWindowTitle();
    typeText("2");
    screenshot("profile-editor-back-in-front.png");
    EXPECT_EQ(focusedWindowTitle(), editor) << "the key replaced the name";

    // Behind the terminal again; the quit brings the editor to the front and asks; Return saves and quits.
    key("ctrl+Next");
    ASSERT_TRUE(leftFor(editor));
    key("ctrl+shift+q");
    ASSERT_TRUE(titled("Velk Shell (Beta)")) << "nothing asked: " << focusedWindowTitle();
    key("Return");
    ASSERT_TRUE(eventually([&] { return !alive(shell); })) << "the application did not quit";
    shell = -1;
    EXPECT_EQ(storedAddress("tagged"), "127.0.0.1") << "not stored under its name";
    EXPECT_EQ(storedTags("tagged"), "Team,newtag2");
}

} // namespace
