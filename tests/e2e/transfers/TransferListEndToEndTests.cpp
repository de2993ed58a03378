// The transfer list of the real velk-shell (AppDesktop.hpp) with its real helper and workers against a
// throwaway sshd on 127.0.0.1: runs started from the list end as they happened, and the list stays
// within reach. Most rows come from the list a previous session left ("Transfers.plist" in the
// application's data folder); everything after that is done as a user does it, with the mouse and keys
// in the list. One download is started as a new user starts it, from the Shell menu of a first
// connection. What a row says is read where the application keeps it, in that same file; failure
// notices reach a notification service on the private bus that records them.

#include "AppDesktop.hpp"
#include "FirstConnection.hpp"
#include "SlowRelay.hpp"
#include "Sshd.hpp"

#include <VelkTransfersCore/TransferModel.hpp>

#include <Foundation/PropertyList.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;
using velk::transfers::TransferModel;
using velk::transfers::TransferProfileFields;
using worker::testing::Sshd;

// The height of a row of the list.
constexpr int RowHeight = 64;
// Down presses from the Shell menu's first item to Download File and Save To.
constexpr int DownsToDownloadAndSaveTo = 12;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            found.push_back(line);
    return found;
}

// The window ids in the window manager's stacking order, bottom first (decimal, as xdotool gives them).
std::vector<std::string> stackingOrder()
{
    std::vector<std::string> ids;
    const auto text = run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).second;
    for (auto at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        ids.push_back(std::to_string(std::stoul(text.substr(at), nullptr, 16)));
    return ids;
}

std::string activeWindow()
{
    auto answer = run({"xdotool", "getactivewindow"}).second;
    answer.erase(std::remove(answer.begin(), answer.end(), '\n'), answer.end());
    return answer;
}

class TransferListOnTheDesktop : public connect::FirstConnection
{
  protected:
    void SetUp() override
    {
        if (auto why = Sshd::unavailable())
            GTEST_SKIP() << *why;
        FirstConnection::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(startWindowManager()) << "openbox is needed to place and stack windows";

        // The key and the trusted host where the application keeps them.
        const auto keys = appGroup() / ".ssh" / "privatekey";
        fs::create_directories(keys);
        fs::permissions(appGroup(), fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(sshd().key(), keys / sshd().key().filename(), fs::copy_options::overwrite_existing);
        fs::permissions(keys / sshd().key().filename(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        std::ofstream(appGroup() / ".ssh" / "known_hosts") << sshd().knownHostsLine();

        remote = home.path() / "remote";
        downloads = home.path() / "Downloads";
        fs::create_directories(remote);
        fs::create_directories(downloads);

        notices = home.path() / "notices.txt";
        recorder = spawn({VELK_TEST_NOTIFICATION_RECORDER, notices.string()});
        ASSERT_TRUE(eventually([&] {
            auto [status, output] =
                run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
            return output.find("boolean true") != std::string::npos || !alive(recorder);
        }));
        ASSERT_TRUE(alive(recorder)) << "the notification recorder did not start";
    }
    void TearDown() override
    {
        stop(recorder);
        FirstConnection::TearDown();
    }

    // The arguments a profile for the test sshd gives its transfers.
    TransferProfileFields fixtureProfile(int port = sshd().port()) const
    {
        velk::profiles::SFTPParameterBuilder builder;
        builder.identityFile((appGroup() / ".ssh" / "privatekey" / sshd().key().filename()).string());
        builder.destination(sshd().user(), std::string("127.0.0.1"), port);
        TransferProfileFields fields;
        fields.name = "fixture";
        fields.sshURL = "ssh://" + sshd().user() + "@127.0.0.1:" + std::to_string(port);
        fields.xpcParams = builder.xpcParams();
        fields.command = builder.command();
        return fields;
    }

    [[nodiscard]] fs::path listFile() const
    {
        return home.data() / "io.velkssh.shell-beta" / "Transfers.plist";
    }

    // The list an earlier session left, newest first.
    void leaveList(const std::vector<TransferModel>& models) const
    {
        foundation::PropertyArray entries;
        for (const auto& model : models)
            entries.emplace_back().value = model.entry();
        fs::create_directories(listFile().parent_path());
        std::ofstream(listFile()) << foundation::xmlPropertyList(foundation::PropertyValue{entries});
    }

    // The list as the application stored it last.
    [[nodiscard]] std::vector<TransferModel> storedList() const
    {
        std::vector<TransferModel> models;
        auto read = foundation::readPropertyList(listFile());
        if (!read || !read->array())
            return models;
        for (const auto& entry : *read->array())
            if (entry.dictionary())
                models.push_back(TransferModel::initFromEntry(*entry.dictionary()));
        return models;
    }

    // Waits until the stored row's status line begins with `prefix`; answers the row as stored then.
    std::optional<TransferModel> storedRowReading(std::size_t row, const std::string& prefix) const
    {
        std::optional<TransferModel> found;
        eventually([&] {
            auto models = storedList();
            if (row < models.size() && models[row].progressMessage.starts_with(prefix))
                found = models[row];
            return found.has_value();
        });
        return found;
    }

    // Opens the list from the hosts window with its key, as the Window menu shows it.
    std::optional<Geometry> openList()
    {
        if (!focus("^Hosts$"))
            return std::nullopt;
        key("ctrl+shift+l");
        std::optional<Geometry> geometry;
        eventually([&] {
            auto found = visibleWindows("^Transfers$");
            if (!found.empty())
                geometry = windowGeometry(found.front());
            return geometry.has_value();
        });
        return geometry;
    }

    // The middle of a row of a list of `rows` rows, counted from the list's bottom edge.
    static std::pair<int, int> rowCentre(const Geometry& list, int rows, int row)
    {
        return {list.x + list.width / 3, list.y + list.height - 2 - (rows - row) * RowHeight + RowHeight / 2};
    }
    static void doubleClick(std::pair<int, int> at)
    {
        run({"xdotool", "mousemove", "--sync", std::to_string(at.first), std::to_string(at.second), "click",
             "--repeat", "2", "--delay", "120", "1"});
    }
    // Right-clicks the row and picks the menu's item at `position` (1 the first) with the keys.
    static void pickFromRowMenu(std::pair<int, int> at, int position)
    {
        clickAt(at.first, at.second, 3);
        for (int i = 0; i < position; ++i)
            key("Down");
        key("Return");
    }

    // Closes an open list with Escape, as a user does before going on elsewhere.
    static bool closeList()
    {
        if (!visibleWindows("^Transfers$").empty())
            key("Escape");
        return eventually([] { return visibleWindows("^Transfers$").empty(); });
    }

    // Quits with the application's key and waits for its end.
    bool quit()
    {
        if (!closeList())
            return false;
        focus("^Hosts$");
        key("ctrl+shift+q");
        const bool ended = eventually([&] { return !alive(shell); });
        if (ended)
            stop(shell);
        return ended;
    }

    [[nodiscard]] std::vector<std::string> recordedNotices() const { return lines(readFile(notices)); }

    fs::path remote, downloads, notices;
    pid_t recorder = -1;
};

// An upload whose file the user removed, started again from the list: the worker refuses it, and the row
// ends "Error — " with the worker's text, with one failure notice. The user has gone to another window by
// then (the application posts notices to the desktop only while it is not in front): the link to the
// host holds the run until the application's window is minimized.
TEST_F(TransferListOnTheDesktop, ARefusedUploadEndsInErrorWithOneNotice)
{
    worker::testing::SlowRelay link(sshd().port(), 10 * 1024 * 1024);
    link.stall(true);
    const std::string line = sshd().knownHostsLine();
    std::ofstream(appGroup() / ".ssh" / "known_hosts", std::ios::app)
        << "[127.0.0.1]:" << link.port() << line.substr(line.find(' '));
    const auto gone = home.path() / "up.bin";
    leaveList({TransferModel::upload(fixtureProfile(link.port()), gone, (remote / "up.bin").string())});
    ASSERT_TRUE(startShell());
    auto list = openList();
    ASSERT_TRUE(list) << "the transfer list did not open";
    doubleClick(rowCentre(*list, 1, 0));
    ASSERT_TRUE(closeList());
    const std::string hosts = visibleWindows("^Hosts$").front();
    run({"xdotool", "windowminimize", "--sync", hosts});
    ASSERT_TRUE(eventually([&] { return activeWindow() != hosts; })) << "the application stayed in front";
    link.stall(false);

    const std::string reason = gone.string() + ": No such file or directory";
    auto row = storedRowReading(0, "Error");
    ASSERT_TRUE(row) << "the run did not end in an error: "
                     << (storedList().empty() ? "no list" : storedList().front().progressMessage);
    EXPECT_EQ(row->progressMessage,
              velk::app::formatString(velk::app::LocalizedStrings::transferProgressError(), {reason}));
    EXPECT_EQ(row->failureReason, reason);
    ASSERT_TRUE(eventually([&] { return !recordedNotices().empty(); })) << "no failure notice";
    const auto posted = recordedNotices();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted.front().starts_with("Upload Failed\tup.bin")) << posted.front();
    // Back in the application, the row says why.
    run({"xdotool", "windowactivate", "--sync", hosts});
    ASSERT_TRUE(openList()) << "the transfer list did not open again";
    screenshot("transfer-list-refused-upload.png");
}

// A finished empty file reads as downloaded and stays where it is; a finished file restarted after it
// went from the host fails before its first byte and leaves no package. After a quit and a new start the
// failed row still has its whole reason.
TEST_F(TransferListOnTheDesktop, FinishedDownloadsReadDoneAndAFailedRestartLeavesNoPackage)
{
    std::ofstream(remote / "empty.txt").flush();
    std::ofstream(remote / "data.bin") << std::string(100000, 'x');
    const auto profile = fixtureProfile();
    leaveList({TransferModel::download(profile, (remote / "data.bin").string(), downloads),
               TransferModel::download(profile, (remote / "empty.txt").string(), downloads)});
    ASSERT_TRUE(startShell());
    auto list = openList();
    ASSERT_TRUE(list) << "the transfer list did not open";
    // Rows: data.bin, then empty.txt. Each runs from its double click.
    doubleClick(rowCentre(*list, 2, 1));
    auto empty = storedRowReading(1, "Downloaded");
    ASSERT_TRUE(empty) << "the empty file did not read as downloaded: "
                       << (storedList().size() < 2 ? "no list" : storedList()[1].progressMessage);
    EXPECT_TRUE(empty->isCompleteDownload());
    EXPECT_EQ(empty->revealURL(), downloads / "empty.txt");
    EXPECT_TRUE(fs::exists(downloads / "empty.txt"));
    EXPECT_FALSE(fs::exists(downloads / "empty.txt.velkdown"));

    doubleClick(rowCentre(*list, 2, 0));
    auto data = storedRowReading(0, "Downloaded");
    ASSERT_TRUE(data) << "data.bin did not finish";
    ASSERT_EQ(fs::file_size(downloads / "data.bin"), 100000u);
    screenshot("transfer-list-downloaded.png");

    // The file goes from the host; Restart (third in a finished row's menu: Open, Show, Restart).
    fs::remove(remote / "data.bin");
    pickFromRowMenu(rowCentre(*list, 2, 0), 3);
    auto failed = storedRowReading(0, "Error");
    ASSERT_TRUE(failed) << "the restart did not fail: " << storedList().front().progressMessage;
    EXPECT_FALSE(failed->isCompleteDownload());
    EXPECT_EQ(failed->downloadPath, std::nullopt);
    EXPECT_EQ(failed->progressBytesSoFar, 0);
    ASSERT_TRUE(failed->failureReason);
    for (const auto& entry : fs::directory_iterator(downloads))
        EXPECT_NE(entry.path().extension(), ".velkdown") << "left behind: " << entry.path();
    EXPECT_EQ(fs::file_size(downloads / "data.bin"), 100000u) << "the earlier download stays";
    const std::string reason = *failed->failureReason;
    EXPECT_NE(reason.find("data.bin"), std::string::npos) << reason;
    screenshot("transfer-list-restart-failed.png");

    // Quit and start again: the row keeps its whole reason, which its tool tip shows.
    ASSERT_TRUE(quit());
    EXPECT_EQ(storedList().front().failureReason, reason);
    ASSERT_TRUE(startShell());
    list = openList();
    ASSERT_TRUE(list) << "the transfer list did not open again";
    const auto before = visibleWindows("");
    const auto [x, y] = rowCentre(*list, 2, 0);
    run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    run({"xdotool", "mousemove", "--sync", std::to_string(x + 3), std::to_string(y + 1)});
    EXPECT_TRUE(eventually([&] { return visibleWindows("").size() > before.size(); })) << "no tool tip";
    screenshot("transfer-list-failed-row-tooltip.png");
    EXPECT_EQ(storedList().front().failureReason, reason);
}

// A new user's first download: a link to a host whose key the application has not seen yet, the
// host-key question answered, then Download File and Save To from the Shell menu. The sheet
// takes the remote path, the folder panel the folder; the row the transfer adds ends "Downloaded", and
// the file in that folder has the host's bytes.
TEST_F(TransferListOnTheDesktop, ANewUsersDownloadFromTheShellMenuEndsDownloadedInTheChosenFolder)
{
    // The host's key is not known yet; the key file stays where importing it puts it.
    fs::remove(knownHosts());
    std::string bytes(300000, '\0');
    std::mt19937 random(7);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    std::ofstream(remote / "report.bin", std::ios::binary) << bytes;
    const auto chosen = home.path() / "Chosen";
    fs::create_directories(chosen);

    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(sshd(), "fresh", sshd().key().filename().string()));
    ASSERT_TRUE(eventually([] { return connect::promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(eventually([&] { return contents(tab).find("[Connected") != std::string::npos; }))
        << contents(tab);

    // The terminal takes Alt+S as a key for the host: a click opens the bar's first menu (Velk Shell, at
    // the window's left), Right goes on to the Shell menu.
    const auto window = visibleWindows("^fresh$");
    ASSERT_FALSE(window.empty());
    run({"xdotool", "mousemove", "--sync", "--window", window.front(), "25", "9", "click", "1"});
    key("Right");
    for (int i = 0; i < DownsToDownloadAndSaveTo; ++i)
        key("Down");
    screenshot("transfer-menu-item.png");
    key("Return");
    ASSERT_TRUE(eventually([] { return focusedWindowTitle().rfind("fresh", 0) != 0; }))
        << "Download File and Save To opened no sheet: " << focusedWindowTitle();
    screenshot("transfer-menu-sheet.png");
    typeText((remote / "report.bin").string());
    key("Return");
    ASSERT_TRUE(eventually([] { return focusedWindowTitle().rfind("Save downloaded file to", 0) == 0; }))
        << "no folder panel: " << focusedWindowTitle();
    typeText(chosen.string());
    screenshot("transfer-menu-folder.png");
    key("Return");

    auto row = storedRowReading(0, "Downloaded");
    ASSERT_TRUE(row) << "the download did not finish: "
                     << (storedList().empty() ? "no list" : storedList().front().progressMessage);
    EXPECT_EQ(row->revealURL(), chosen / "report.bin");
    EXPECT_EQ(readFile(chosen / "report.bin"), bytes);
    // The list, opened with its key from the tab, shows the row as the user sees it.
    ASSERT_TRUE(focusTab("fresh"));
    key("ctrl+shift+l");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Transfers$").empty(); })) << "no transfer list";
    screenshot("transfer-menu-downloaded.png");
}

// A window at the screen's right edge opens its list within the screen: the Clear button and the rows'
// buttons can be reached.
TEST_F(TransferListOnTheDesktop, AtTheScreensRightEdgeTheListStaysOnScreen)
{
    leaveList({TransferModel::download(fixtureProfile(), (remote / "a.bin").string(), downloads)});
    ASSERT_TRUE(startShell());
    const auto hosts = visibleWindows("^Hosts$");
    ASSERT_EQ(hosts.size(), 1u);
    auto frame = windowGeometry(hosts.front());
    ASSERT_TRUE(frame);
    run({"xdotool", "windowmove", "--sync", hosts.front(), std::to_string(1024 - frame->width), "40"});
    ASSERT_TRUE(eventually([&] {
        auto moved = windowGeometry(hosts.front());
        return moved && moved->x + moved->width >= 1000;
    })) << "the window did not move to the right edge";

    auto list = openList();
    ASSERT_TRUE(list) << "the transfer list did not open";
    screenshot("transfer-list-right-edge.png");
    EXPECT_GE(list->x, 0);
    EXPECT_GE(list->y, 0);
    EXPECT_LE(list->x + list->width, 1024) << "the list (and its Clear button) runs off the screen";
    EXPECT_LE(list->y + list->height, 700);
}

// A click into another of the application's windows closes the list and reaches that window, which comes
// forward as the click brings it; the list's own window is not put over it.
TEST_F(TransferListOnTheDesktop, AClickIntoAnotherWindowClosesTheListAndReachesThatWindow)
{
    ASSERT_TRUE(startShell());
    const std::string first = visibleWindows("^Hosts$").front();
    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+h");
    std::string second;
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : visibleWindows("^Hosts$"))
            if (id != first)
                second = id;
        return !second.empty();
    })) << "no second window";
    run({"xdotool", "windowmove", "--sync", first, "0", "30"});
    run({"xdotool", "windowmove", "--sync", second, "512", "30"});
    run({"xdotool", "windowactivate", "--sync", first});
    ASSERT_TRUE(eventually([&] { return activeWindow() == first; }));
    auto frame = windowGeometry(second);
    ASSERT_TRUE(frame);

    key("ctrl+shift+l");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Transfers$").empty(); })) << "no list";
    screenshot("transfer-list-before-outside-click.png");
    clickAt(std::min(frame->x + frame->width - 30, 1000), frame->y + frame->height / 2);
    EXPECT_TRUE(eventually([] { return visibleWindows("^Transfers$").empty(); })) << "the list stayed";
    EXPECT_TRUE(eventually([&] { return activeWindow() == second; })) << "the click did not reach its window";
    const auto order = stackingOrder();
    const auto firstAt = std::find(order.begin(), order.end(), first);
    const auto secondAt = std::find(order.begin(), order.end(), second);
    ASSERT_TRUE(firstAt != order.end() && secondAt != order.end());
    EXPECT_GT(secondAt, firstAt) << "the list's own window was put over the window clicked";
    screenshot("transfer-list-after-outside-click.png");
}

} // namespace
