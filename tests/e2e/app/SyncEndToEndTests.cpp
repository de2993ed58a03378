// Two installations of a new user that share one folder, as two machines would: each the real velk-shell
// with its own home (XDG folders), runtime folder and private session bus, on one display. Sync is
// turned on and off in the Sync pane of each, a profile is made over the scripting interface, renamed
// and deleted in the hosts list; the other installation is only watched, over its own bus. A rename is
// typed in one while the other's new profiles arrive, and another while the other deletes its profile;
// each edits its default profile's terminal options in the profile editor before joining.

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace e2e::app
{
namespace
{

constexpr const char* App = "/io/velkssh/shell_beta";
constexpr const char* Scripting = "io.velkssh.shell_beta.Scripting.";
// The folder latency is 10 s: a change arrives well within a minute, or the run hangs.
constexpr std::chrono::seconds Arrival{60};

// The visible top-level windows of one process with this exact title.
std::vector<std::string> windowsOf(pid_t pid, const std::string& title)
{
    std::vector<std::string> found;
    auto [status, output] = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::istringstream ids(output);
    for (std::string id; std::getline(ids, id);)
        if (!id.empty() && run({"xdotool", "getwindowname", id}).second == title + "\n")
            found.push_back(id);
    return found;
}

void raise(const std::string& window)
{
    run({"xdotool", "windowraise", window});
    run({"xdotool", "windowfocus", "--sync", window});
}

class TwoInstallations : public AppDesktop
{
  protected:
    void SetUp() override
    {
        AppDesktop::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        fs::create_directories(shared);
        const auto root = other.path();
        for (auto folder : {"data", "config", "cache", "Downloads", "runtime"})
            fs::create_directories(root / folder);
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        int address[2];
        ASSERT_EQ(::pipe2(address, O_CLOEXEC), 0);
        otherBus =
            spawn({"dbus-daemon", "--config-file=" VELK_E2E_BUS_CONFIG, "--nofork", "--print-address=1"},
                  address[1]);
        ::close(address[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        for (char c = 0; std::chrono::steady_clock::now() < deadline && c != '\n';)
        {
            pollfd ready{address[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0 && ::read(address[0], &c, 1) == 1 && c != '\n')
                line += c;
        }
        ::close(address[0]);
        ASSERT_FALSE(line.empty()) << "the second bus did not start";
        otherBusAddress = line;
    }

    void TearDown() override
    {
        stop(otherShell);
        stop(otherBus);
        AppDesktop::TearDown();
    }

    // B's home, runtime folder and bus in place of A's while `env` lives.
    void asOther(velk::test::ScopedEnv& env)
    {
        const auto root = other.path();
        env.set("HOME", root.string());
        env.set("XDG_DATA_HOME", (root / "data").string());
        env.set("XDG_CONFIG_HOME", (root / "config").string());
        env.set("XDG_CACHE_HOME", (root / "cache").string());
        env.set("XDG_DOWNLOAD_DIR", (root / "Downloads").string());
        env.set("XDG_RUNTIME_DIR", (root / "runtime").string());
        env.set("DBUS_SESSION_BUS_ADDRESS", otherBusAddress);
    }

    // B's standard error goes to `otherLog` (Qt's warnings among it). Call it as ASSERT_TRUE(startOther()),
    // as the helpers below: a test that goes on after one failed only waits.
    [[nodiscard]] ::testing::AssertionResult startOther()
    {
        velk::test::ScopedEnv env;
        asOther(env);
        otherShell = spawn({"sh", "-c", "exec \"$0\" 2>>\"$1\"", VELK_TEST_SHELL, otherLog.string()});
        if (otherShell <= 0)
            return ::testing::AssertionFailure() << "the second velk-shell could not be started";
        bool ended = false;
        const bool shown = eventually([&] {
            ended = ::waitpid(otherShell, nullptr, WNOHANG) == otherShell;
            return ended || windowsOf(otherShell, "Hosts").size() == 1;
        });
        if (ended)
        {
            otherShell = -1;
            return ::testing::AssertionFailure()
                   << "the second velk-shell ended before its hosts window showed";
        }
        if (!shown)
            return ::testing::AssertionFailure() << "no hosts window of the second velk-shell";
        return ::testing::AssertionSuccess();
    }

    // The profiles' names an installation lists over its bus.
    std::string profilesOf(bool second)
    {
        velk::test::ScopedEnv env;
        if (second)
            asOther(env);
        return script(App, std::string(Scripting) + "Profiles").value_or("");
    }

    std::size_t registrations() const { return registrations(shared); }
    static std::size_t registrations(const fs::path& folder)
    {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder / "VelkSyncData" / "stores", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    // The Sync pane of the installation, in its preferences window: the window's id.
    std::string openSyncPane(pid_t pid)
    {
        auto hosts = windowsOf(pid, "Hosts");
        EXPECT_EQ(hosts.size(), 1u);
        if (hosts.empty())
            return {};
        raise(hosts.front());
        key("ctrl+shift+comma");
        std::vector<std::string> preferences;
        EXPECT_TRUE(eventually([&] { return !(preferences = windowsOf(pid, "Preferences")).empty(); }));
        if (preferences.empty())
            return {};
        raise(preferences.front());
        auto place = windowGeometry(preferences.front());
        EXPECT_TRUE(place);
        if (place)
            clickAt(place->x + 260, place->y + 25); // the Sync tab
        return preferences.front();
    }

    // Chooses the service in the pane's pop-up: the first item (None) or the last (Folder).
    [[nodiscard]] static ::testing::AssertionResult chooseService(const std::string& preferences, bool folder)
    {
        raise(preferences);
        auto place = windowGeometry(preferences);
        if (!place)
            return ::testing::AssertionFailure() << "the preferences window has no frame";
        clickAt(place->x + 437, place->y + 58);
        key(folder ? "End" : "Home");
        key("Return");
        return ::testing::AssertionSuccess();
    }

    [[nodiscard]] ::testing::AssertionResult syncWithFolder(pid_t pid) { return syncWithFolder(pid, shared); }
    [[nodiscard]] ::testing::AssertionResult syncWithFolder(pid_t pid, const fs::path& folder)
    {
        const auto before = registrations(folder);
        auto preferences = openSyncPane(pid);
        if (preferences.empty())
            return ::testing::AssertionFailure() << "no Sync pane";
        if (auto chosen = chooseService(preferences, true); !chosen)
            return chosen;
        if (!eventually([&] { return windowsOf(pid, "Select Sync Folder").size() == 1; }))
            return ::testing::AssertionFailure() << "no folder panel";
        type(folder.string());
        if (!eventually([&] { return registrations(folder) == before + 1; }))
            return ::testing::AssertionFailure() << "sync did not start";
        return ::testing::AssertionSuccess();
    }

    [[nodiscard]] ::testing::AssertionResult stopSync(pid_t pid)
    {
        const auto before = registrations();
        auto preferences = openSyncPane(pid);
        if (preferences.empty())
            return ::testing::AssertionFailure() << "no Sync pane";
        if (auto chosen = chooseService(preferences, false); !chosen)
            return chosen;
        key("Return"); // "Disable"
        if (!eventually([&] { return registrations() + 1 == before; }))
            return ::testing::AssertionFailure() << "sync did not stop";
        return ::testing::AssertionSuccess();
    }

    // The stored terminal options (JSON) of the installation's profile of that name, read from its store
    // file as saved; empty when there is none.
    [[nodiscard]] std::string shellOptionsOf(bool second, const std::string& profile) const
    {
        return stored(second, "SELECT A_shellOptions FROM E_Profile WHERE A_name = '" + profile + "'");
    }

    // What a query of the installation's store file answers, as saved; empty when it fails.
    [[nodiscard]] std::string stored(bool second, const std::string& query) const
    {
        const auto data = second ? other.path() / "data" : home.data();
        const auto store = data / "io.velkssh.shell-beta" / "VelkSSH.sqlite";
        const auto [status, answer] = run({"sqlite3", "-readonly", store.string(), query});
        return status == 0 ? answer : std::string();
    }

    // The installation's default local profile in the profile editor: its row (the first, under "Pinned")
    // clicked, then Hosts › Edit; `edit` types into the editor from its name field, and Ctrl+Shift+S saves.
    [[nodiscard]] static ::testing::AssertionResult editDefaultProfile(
        pid_t pid, const std::function<void()>& edit, const std::string& name = "Local Default")
    {
        auto hosts = windowsOf(pid, "Hosts");
        if (hosts.size() != 1)
            return ::testing::AssertionFailure() << "no hosts window";
        raise(hosts.front());
        auto place = windowGeometry(hosts.front());
        if (!place)
            return ::testing::AssertionFailure() << "the hosts window has no frame";
        clickAt(place->x + 400, place->y + 147);
        key("alt+o");
        clickAt(place->x + 242, place->y + 187); // Edit
        if (!eventually([&] { return focusedWindowTitle() == "Settings \u2014 " + name; }))
            return ::testing::AssertionFailure() << "no editor: " << focusedWindowTitle();
        edit();
        key("ctrl+shift+s");
        if (!eventually([] { return focusedWindowTitle() == "Hosts"; }))
            return ::testing::AssertionFailure() << "not saved: " << focusedWindowTitle();
        return ::testing::AssertionSuccess();
    }

    fs::path shared = home.path() / "Shared";
    velk::test::TempDir other;
    fs::path otherLog = other.path() / "stderr.log";
    std::string otherBusAddress;
    pid_t otherBus = -1, otherShell = -1;
};

TEST_F(TwoInstallations, WhatOneDoesTheOtherShowsAndSyncOffAndOnLosesNothing)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(startOther());
    ASSERT_TRUE(syncWithFolder(shell));
    ASSERT_TRUE(syncWithFolder(otherShell));

    // Made in A: B shows it with nothing done in B.
    ASSERT_TRUE(script(App, std::string(Scripting) + "CreateSSHProfile",
                       {"{'ProfileName': <'web'>, 'User': <'me'>, 'Address': <'example.com'>}"}));
    ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'web'") != std::string::npos; }, Arrival));
    raise(windowsOf(otherShell, "Hosts").front());
    screenshot("velk-shell-sync-arrived.png");

    // Sync off in A, a rename there, sync on again: the rename wins on both sides.
    ASSERT_TRUE(stopSync(shell));
    auto hosts = windowsOf(shell, "Hosts").front();
    raise(hosts);
    auto place = windowGeometry(hosts);
    ASSERT_TRUE(place);
    // The two-line "web" row, below "Pinned", the default and "Unpinned".
    clickAt(place->x + 400, place->y + 218);
    key("F2");
    type("edited while off");
    ASSERT_TRUE(
        eventually([&] { return profilesOf(false).find("'edited while off'") != std::string::npos; }));
    ASSERT_TRUE(syncWithFolder(shell));
    ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'edited while off'") != std::string::npos; },
                           Arrival));
    EXPECT_EQ(profilesOf(true).find("'web'"), std::string::npos);
    EXPECT_NE(profilesOf(false).find("'edited while off'"), std::string::npos);

    // Deleted in A (the row's menu, its last item "Delete…", confirmed): gone from B too.
    raise(hosts);
    clickAt(place->x + 400, place->y + 218);
    clickAt(place->x + 400, place->y + 218, 3);
    key("Up");
    key("Return");
    key("shift+Tab");
    key("space"); // "Delete" (the alert's default is Cancel)
    ASSERT_TRUE(
        eventually([&] { return profilesOf(false).find("'edited while off'") == std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'edited while off'") == std::string::npos; },
                           Arrival));
    raise(windowsOf(otherShell, "Hosts").front());
    screenshot("velk-shell-sync-deleted.png");
}

// In B a profile is renamed in place (F2) and the name typed in parts, while A makes new profiles that
// arrive in B between the parts: the editor stays open through every merge, the typed name is kept whole
// (nothing of it lands in the search field), nothing is saved before Return, and the whole name reaches A.
TEST_F(TwoInstallations, ARenameTypedWhileTheOtherMakesProfilesIsKeptWhole)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(startOther());
    ASSERT_TRUE(syncWithFolder(shell));
    ASSERT_TRUE(syncWithFolder(otherShell));
    const auto create = [&](const std::string& name) {
        ASSERT_TRUE(script(
            App, std::string(Scripting) + "CreateSSHProfile",
            {"{'ProfileName': <'" + name + "'>, 'User': <'me'>, 'Address': <'" + name + ".example'>}"}));
    };
    const auto arrivedInB = [&](const std::string& name) {
        return eventually([&] { return profilesOf(true).find("'" + name + "'") != std::string::npos; },
                          Arrival);
    };
    create("web");
    ASSERT_TRUE(arrivedInB("web"));

    auto hosts = windowsOf(otherShell, "Hosts").front();
    raise(hosts);
    auto place = windowGeometry(hosts);
    ASSERT_TRUE(place);
    // The two-line "web" row, below "Pinned", the default and "Unpinned".
    clickAt(place->x + 400, place->y + 218);
    key("F2");
    const std::vector<std::string> parts{"slow-", "typist-", "renaming"};
    std::string typed;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        typeText(parts[i]);
        typed += parts[i];
        if (i + 1 == parts.size())
            break;
        // A merge arrives in B while its editor is open with the name half typed.
        const auto made = "from-a-" + std::to_string(i);
        create(made);
        ASSERT_TRUE(arrivedInB(made));
        EXPECT_EQ(profilesOf(true).find("'" + typed + "'"), std::string::npos) << "saved half typed";
        EXPECT_NE(profilesOf(true).find("'web'"), std::string::npos);
        raise(hosts);
    }
    screenshot("velk-shell-sync-rename-while-merging.png");
    key("Return");
    ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'" + typed + "'") != std::string::npos; }));
    EXPECT_EQ(profilesOf(true).find("'web'"), std::string::npos);
    ASSERT_TRUE(
        eventually([&] { return profilesOf(false).find("'" + typed + "'") != std::string::npos; }, Arrival));
    for (const auto& prefix : {std::string("slow-"), std::string("slow-typist-")})
        EXPECT_EQ(profilesOf(false).find("'" + prefix + "'"), std::string::npos) << prefix;

    std::ifstream log(otherLog);
    const std::string warnings{std::istreambuf_iterator<char>(log), {}};
    EXPECT_EQ(warnings.find("closeEditor"), std::string::npos) << warnings;
}

// A has made the default profile its own (a new name, another theme, a working directory) and syncs; B,
// fresh, sets only "close tab: always" on its own default profile and then joins. Both end with A's
// name, theme and directory and B's close-on-exit: the joiner's other options, the values it was made
// with, undo nothing.
TEST_F(TwoInstallations, AJoinerThatSetOneTerminalOptionKeepsEveryOtherOne)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(startOther());
    // From the name field: the tags, the run command, the working directory, the theme (Home: the first
    // one, not the default profile's), the icon, the close-on-exit pop-up (End: "Always"); the page
    // buttons come after the fields.
    ASSERT_TRUE(editDefaultProfile(shell, [this] {
        typeText("My shell");
        for (int i = 0; i < 3; ++i)
            key("Tab");
        typeText("~/src");
        key("Tab");
        key("Home");
        screenshot("velk-shell-sync-join-a-editor.png");
    }));
    const auto inA = shellOptionsOf(false, "My shell");
    ASSERT_NE(inA.find(R"("WorkingDirectory":"~/src")"), std::string::npos) << inA;
    const auto theme = inA.find(R"("ColorScheme":")");
    ASSERT_NE(theme, std::string::npos) << inA;
    const auto chosen = inA.substr(theme, inA.find('"', theme + 15) + 1 - theme);
    ASSERT_EQ(shellOptionsOf(true, "Local Default").find(chosen), std::string::npos)
        << "the theme chosen in A is B's own already: " << chosen;
    ASSERT_TRUE(syncWithFolder(shell));

    ASSERT_TRUE(editDefaultProfile(otherShell, [this] {
        for (int i = 0; i < 6; ++i)
            key("Tab");
        key("End");
        screenshot("velk-shell-sync-join-b-editor.png");
    }));
    ASSERT_NE(shellOptionsOf(true, "Local Default").find(R"("CloseOnExit":"always")"), std::string::npos)
        << shellOptionsOf(true, "Local Default");
    ASSERT_TRUE(syncWithFolder(otherShell));

    const auto whole = [&](bool second) {
        const auto options = shellOptionsOf(second, "My shell");
        return options.find(chosen) != std::string::npos &&
               options.find(R"("WorkingDirectory":"~/src")") != std::string::npos &&
               options.find(R"("CloseOnExit":"always")") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return whole(true) && whole(false); }, 2 * Arrival))
        << "A: " << shellOptionsOf(false, "My shell") << "B: " << shellOptionsOf(true, "My shell");
    raise(windowsOf(otherShell, "Hosts").front());
    screenshot("velk-shell-sync-joined-options.png");
}

// Whether two pictures of the screen agree inside the rectangle.
bool sameInside(const QImage& a, const QImage& b, const QRect& area)
{
    return !a.isNull() && !b.isNull() && a.copy(area) == b.copy(area);
}

// In B a profile is renamed in place (F2) while A deletes it: when the deletion arrives, B's name field
// closes, and what the user goes on typing reaches neither the search field (it would filter the list
// and take the keyboard) nor another row; Return, Escape and a letter then open and rename nothing.
TEST_F(TwoInstallations, ARenameCutShortByTheOthersDeletionLeavesTheKeyboardOnTheList)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(startOther());
    ASSERT_TRUE(syncWithFolder(shell));
    ASSERT_TRUE(syncWithFolder(otherShell));
    auto hostsOfA = windowsOf(shell, "Hosts").front();
    auto placeOfA = windowGeometry(hostsOfA);
    auto hosts = windowsOf(otherShell, "Hosts").front();
    auto place = windowGeometry(hosts);
    ASSERT_TRUE(placeOfA && place);
    // The two-line profile row, below "Pinned", the default and "Unpinned", in each window.
    const int row = 218;
    QImage before;
    std::string name;
    bool renaming = false;
    // B must start renaming before it merges A's deletion (it looks at the folder 10 s after a change):
    // when the deletion came first, a new profile is made and deleted again.
    for (int attempt = 0; attempt < 3 && !renaming; ++attempt)
    {
        name = "web" + std::to_string(attempt);
        ASSERT_TRUE(
            script(App, std::string(Scripting) + "CreateSSHProfile",
                   {"{'ProfileName': <'" + name + "'>, 'User': <'me'>, 'Address': <'example.com'>}"}));
        ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'" + name + "'") != std::string::npos; },
                               Arrival));
        raise(hosts);
        clickAt(place->x + 400, place->y + row);
        // The search field as it is before anything is typed.
        before = screenshot("velk-shell-sync-cut-short-before.png");
        // B saves a profile of its own (sorted below the row), so it syncs now: when its window becomes
        // active again in a moment, it does not look at the folder (at most every 10 s), and A's deletion
        // arrives with its next look, 10 s after the folder changed.
        {
            velk::test::ScopedEnv env;
            asOther(env);
            ASSERT_TRUE(script(App, std::string(Scripting) + "CreateSSHProfile",
                               {"{'ProfileName': <'zz-b" + std::to_string(attempt) +
                                "'>, 'User': <'me'>, 'Address': <'example.com'>}"}));
        }
        // Deleted in A (the row's menu, its last item "Delete…", confirmed) ...
        raise(hostsOfA);
        clickAt(placeOfA->x + 400, placeOfA->y + row);
        // A point of its own: a pointer moved where it is already keeps the move waiting.
        clickAt(placeOfA->x + 402, placeOfA->y + row, 3);
        key("Up");
        key("Return");
        key("shift+Tab");
        key("space");
        ASSERT_TRUE(
            eventually([&] { return profilesOf(false).find("'" + name + "'") == std::string::npos; }));

        // ... while B renames it in place (its row chosen again: B's new profile took the selection).
        raise(hosts);
        if (profilesOf(true).find("'" + name + "'") == std::string::npos)
            continue;
        clickAt(place->x + 401, place->y + row);
        key("F2");
        typeText("half-");
        renaming = true;
    }
    ASSERT_TRUE(renaming) << "each deletion arrived before the rename began";
    screenshot("velk-shell-sync-cut-short-editing.png");
    ASSERT_TRUE(
        eventually([&] { return profilesOf(true).find("'" + name + "'") == std::string::npos; }, Arrival));
    // The rest of the name, typed on after the field closed.
    typeText("typed-on");
    const auto after = screenshot("velk-shell-sync-cut-short-after.png");

    const auto names = profilesOf(true);
    for (const auto* part : {"half-", "typed-on"})
        EXPECT_EQ(names.find(part), std::string::npos) << names;
    EXPECT_NE(names.find("'Local Default'"), std::string::npos) << names;
    // The search field at the top of the list, as it was before the rename began: empty and without the
    // keyboard.
    const QRect searchField(place->x, place->y + 55, place->width, 40);
    EXPECT_TRUE(sameInside(before, after, searchField))
        << "the search field changed; see velk-shell-sync-cut-short-after.png";

    // Return and Escape, which would have ended the rename, end it and do nothing else: nothing opens (the
    // row that took the deleted one's place is not chosen for the user) and nothing is renamed. The list
    // then takes keys as ever: a letter starts a search.
    key("Return");
    key("Escape");
    key("q");
    QImage searched;
    EXPECT_TRUE(eventually([&] {
        searched = screenshot("velk-shell-sync-cut-short-keys.png");
        return !sameInside(after, searched, searchField);
    })) << "the letter did not start a search";
    EXPECT_EQ(focusedWindowTitle(), "Hosts") << "Return opened a profile";
    EXPECT_EQ(profilesOf(true), names) << "a profile was renamed";
}

// A profile made in A over scripting whose host name, behind a jump host, holds shell characters: ssh
// would put it into the hop's command, which it runs with a shell. Opened in B once it arrived, its tab
// says why it cannot connect; ssh never runs, and the payload never ran on either installation.
TEST_F(TwoInstallations, AHostNameWithShellCharactersArrivingBySyncRunsNothing)
{
    worker::testing::Sshd server;
    const auto marker = home.path() / "ran-here";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(startOther());
    ASSERT_TRUE(syncWithFolder(shell));
    ASSERT_TRUE(syncWithFolder(otherShell));
    // The options are a record of texts.
    const std::string options = "{'Port': '" + std::to_string(server.port()) +
                                "', 'HostName': \"127.0.0.1'$(touch${IFS}" + marker.string() +
                                ")'\", 'ProxyJump': '" + server.destination() + ":" +
                                std::to_string(server.port()) + "'}";
    ASSERT_TRUE(script(App, std::string(Scripting) + "CreateSSHProfile",
                       {"{'ProfileName': <'jumped'>, 'User': <'" + server.user() +
                        "'>, 'Address': <'127.0.0.1'>, 'Options': <" + options + ">}"}));
    ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'jumped'") != std::string::npos; }, Arrival));

    velk::test::ScopedEnv env;
    asOther(env);
    ASSERT_TRUE(script(App, std::string(Scripting) + "OpenShell", {"{'HostName': <'jumped'>}"}));
    // The terminal text of every window of B.
    const auto contents = [] {
        std::string text;
        const auto answer = script(App, std::string(Scripting) + "Windows").value_or("");
        for (auto at = answer.find("'/"); at != std::string::npos; at = answer.find("'/", at + 1))
            text +=
                script(objectPathIn(answer.substr(at)), "io.velkssh.shell_beta.Window.Contents").value_or("");
        return text;
    };
    ASSERT_TRUE(eventually([&] { return contents().find("HostName") != std::string::npos; })) << contents();
    screenshot("velk-shell-sync-hostname-refused.png");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(server.log().find("Connection from"), std::string::npos) << server.log();
}

// A and B sync through one folder; A renames the default profile there and B sets one terminal option of
// it, each merged by the other. A moves sync to another folder (None, then that folder) and makes the
// profile "A-final" with the working directory ~/new; then B moves there too. Both end with A's name and
// directory and B's option: what B had merged is not sent again as B's newer edit.
TEST_F(TwoInstallations, MovingToAnotherFolderKeepsTheEditsMadeThereFirst)
{
    const auto elsewhere = home.path() / "Elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(startOther());
    ASSERT_TRUE(syncWithFolder(shell));
    ASSERT_TRUE(syncWithFolder(otherShell));
    // From the name field: the tags, the run command, the working directory; the close-on-exit pop-up six
    // fields on.
    ASSERT_TRUE(editDefaultProfile(shell, [] {
        typeText("In X");
        for (int i = 0; i < 3; ++i)
            key("Tab");
        typeText("~/old");
    }));
    ASSERT_TRUE(eventually([&] { return profilesOf(true).find("'In X'") != std::string::npos; }, Arrival));
    ASSERT_TRUE(editDefaultProfile(
        otherShell,
        [] {
            for (int i = 0; i < 6; ++i)
                key("Tab");
            key("End");
        },
        "In X"));
    ASSERT_TRUE(eventually(
        [&] { return shellOptionsOf(false, "In X").find(R"("CloseOnExit":"always")") != std::string::npos; },
        Arrival));

    ASSERT_TRUE(stopSync(shell));
    ASSERT_TRUE(syncWithFolder(shell, elsewhere));
    ASSERT_TRUE(editDefaultProfile(
        shell,
        [this] {
            typeText("A-final");
            for (int i = 0; i < 3; ++i)
                key("Tab");
            typeText("~/new");
            screenshot("velk-shell-sync-move-a-editor.png");
        },
        "In X"));
    ASSERT_TRUE(stopSync(otherShell));
    ASSERT_TRUE(syncWithFolder(otherShell, elsewhere));

    const auto whole = [&](bool second) {
        const auto options = shellOptionsOf(second, "A-final");
        return options.find(R"("WorkingDirectory":"~/new")") != std::string::npos &&
               options.find(R"("CloseOnExit":"always")") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return whole(true) && whole(false); }, 2 * Arrival))
        << "A: " << stored(false, "SELECT A_name, A_shellOptions FROM E_Profile")
        << "B: " << stored(true, "SELECT A_name, A_shellOptions FROM E_Profile");
    raise(windowsOf(otherShell, "Hosts").front());
    screenshot("velk-shell-sync-moved.png");
    // Both go on syncing with each other there.
    ASSERT_TRUE(script(App, std::string(Scripting) + "CreateSSHProfile",
                       {"{'ProfileName': <'after the move'>, 'User': <'me'>, 'Address': <'example.com'>}"}));
    EXPECT_TRUE(
        eventually([&] { return profilesOf(true).find("'after the move'") != std::string::npos; }, Arrival));
    EXPECT_TRUE(whole(true) && whole(false));
}

// With sync on, Hosts › New Tag twice and a name typed for the second: both tags stay, the second with
// the typed name, through the merges that follow.
TEST_F(TwoInstallations, TwoNewTagsWithSyncOnStayTwoAndTakeTheTypedName)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(syncWithFolder(shell));
    const auto hosts = windowsOf(shell, "Hosts");
    ASSERT_EQ(hosts.size(), 1u);
    raise(hosts.front());
    // Hosts › New Tag is the menu's third item; Alt+O opens the menu on its first.
    for (int i = 0; i < 2; ++i)
    {
        key("alt+o");
        key("Down");
        key("Down");
        key("Return");
        ASSERT_TRUE(eventually(
            [&] { return stored(false, "SELECT count(*) FROM E_Tag") == std::to_string(i + 1) + "\n"; }));
    }
    typeText("web");
    key("Return");
    const auto tags = [&] { return stored(false, "SELECT lower(A_name) FROM E_Tag ORDER BY 1"); };
    ASSERT_TRUE(eventually([&] { return tags().find("web") != std::string::npos; })) << tags();
    // A save of another kind and its merge, exported after every merge of the tags before it.
    const auto events = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(shared / "VelkSyncData" / "events", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    };
    const auto before = events();
    ASSERT_TRUE(script(App, std::string(Scripting) + "CreateSSHProfile",
                       {"{'ProfileName': <'later'>, 'User': <'me'>, 'Address': <'example.com'>}"}));
    ASSERT_TRUE(eventually([&] { return events() > before; }, Arrival));
    screenshot("velk-shell-sync-two-new-tags.png");
    EXPECT_EQ(tags(), "unnamed tag\nweb\n");
}

} // namespace
} // namespace e2e::app
