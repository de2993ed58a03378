// Transfers at a heavy user's scale, with the real velk-shell (TransferListDesktop.hpp): a thousand
// files chosen at once in Upload Files… all arrive under the common descriptor limit, and a list of ten
// thousand rows the application wrote comes back whole at its next start.

#include "TransferListDesktop.hpp"

#include <VelkAppCore/LocalizedStrings.hpp>

#include <gtest/gtest.h>

#include <QImage>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

namespace
{

using namespace e2e::app;
using namespace e2e::transferlist;
using velk::transfers::TransferModel;

// Down presses from the Shell menu's first item to Upload Files….
constexpr int DownsToUploadFiles = DownsToDownloadAndSaveTo + 1;

// The descriptors a process holds.
std::size_t openDescriptors(pid_t pid)
{
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// The sftp and transport workers of this desktop (those started in its runtime folder).
std::size_t workersOf(const fs::path& runtime)
{
    const std::string mark = "XDG_RUNTIME_DIR=" + runtime.string();
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
    {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind("velk-openssh", 0) != 0)
            continue;
        std::ifstream environment(it->path() / "environ", std::ios::binary);
        for (std::string entry; std::getline(environment, entry, '\0');)
            if (entry == mark)
            {
                ++count;
                break;
            }
    }
    return count;
}

// The dark pixels inside a window's place on a screenshot: text and icons drawn there.
int drawnText(const QImage& screen, const Geometry& place)
{
    int dark = 0;
    for (int y = std::max(0, place.y); y < std::min(screen.height(), place.y + place.height); ++y)
        for (int x = std::max(0, place.x); x < std::min(screen.width(), place.x + place.width); ++x)
            if (qGray(screen.pixel(x, y)) < 100)
                ++dark;
    return dark;
}

std::string fileName(int i)
{
    std::string name = std::to_string(i);
    return "f" + std::string(4 - std::min<std::size_t>(4, name.size()), '0') + name;
}

class TransfersAtScale : public TransferListOnTheDesktop
{
  protected:
    // The application started under a soft limit of `descriptors`, as many desktops start programs.
    ::testing::AssertionResult startShellWithDescriptorLimit(rlim_t descriptors)
    {
        rlimit old{};
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit tight = old;
        tight.rlim_cur = std::min(descriptors, old.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        auto started = startShell();
        ::setrlimit(RLIMIT_NOFILE, &old);
        return started;
    }
};

// A thousand files chosen at once: a few workers run at a time, the other rows wait visibly, and every
// file arrives with its bytes; the application, started with 1,024 descriptors, keeps few of them and
// lives on.
TEST_F(TransfersAtScale, AThousandFilesUploadedAtOnceAllArrive)
{
    constexpr int Files = 1000;
    const auto outbox = home.path() / "outbox";
    fs::create_directories(outbox);
    for (int i = 0; i < Files; ++i)
        std::ofstream(outbox / fileName(i), std::ios::binary) << "bytes of " << i << '\n';

    ASSERT_TRUE(startShellWithDescriptorLimit(1024));
    const auto tab = openLink(link(sshd(), "bulk", sshd().key().filename().string()));
    ASSERT_TRUE(eventually([&] { return contents(tab).find("[Connected") != std::string::npos; }))
        << contents(tab);
    const auto window = visibleWindows("^bulk$");
    ASSERT_FALSE(window.empty());
    run({"xdotool", "mousemove", "--sync", "--window", window.front(), "25", "9", "click", "1"});
    key("Right");
    for (int i = 0; i < DownsToUploadFiles; ++i)
        key("Down");
    screenshot("transfer-scale-upload-item.png");
    key("Return");
    ASSERT_TRUE(eventually([] { return focusedWindowTitle() == "Upload files and/or folders"; }))
        << "Upload Files… opened no panel: " << focusedWindowTitle();
    // Into the folder, then every file in it.
    type(outbox.string());
    ASSERT_TRUE(eventually([&] { return focusedWindowTitle() == "Upload files and/or folders"; }));
    key("shift+Tab");
    // The panel lists the folder in the background; on a busy machine the first Select All can come
    // before the list holds anything to select, and Return then opens nothing: select again until the
    // panel takes the files (a partial selection shows below as files that never arrive).
    bool taken = false;
    for (int tries = 0; tries < 6 && !taken; ++tries)
    {
        key("ctrl+a");
        screenshot("transfer-scale-panel.png");
        key("Return");
        taken = eventually([] { return focusedWindowTitle() != "Upload files and/or folders"; },
                           std::chrono::seconds(20));
    }
    ASSERT_TRUE(taken) << "the panel stayed";
    // The tab knows no folder on the host: the sheet asks where to.
    if (focusedWindowTitle().rfind("bulk", 0) != 0)
        type(remote.string());

    // While they run: the list shows waiting rows, and the application holds few descriptors.
    std::size_t most = 0, mostWorkers = 0;
    bool sawWaiting = false;
    const std::string waiting = velk::app::LocalizedStrings::transferProgressWaiting();
    fs::file_time_type seen{};
    const bool done = eventually(
        [&] {
            most = std::max(most, openDescriptors(shell));
            mostWorkers = std::max(mostWorkers, workersOf(runtime));
            // The list is read again only once the application saved it again.
            std::error_code ec;
            const auto saved = fs::last_write_time(listFile(), ec);
            if (ec || saved == seen)
                return false;
            seen = saved;
            auto rows = storedList();
            if (!sawWaiting && std::any_of(rows.begin(), rows.end(), [&](const TransferModel& row) {
                    return row.progressMessage == waiting;
                }))
            {
                sawWaiting = true;
                EXPECT_TRUE(focusTab("bulk"));
                key("ctrl+shift+l");
                std::optional<Geometry> list;
                EXPECT_TRUE(eventually([&] {
                    auto found = visibleWindows("^Transfers$");
                    list = found.empty() ? std::nullopt : windowGeometry(found.front());
                    return list.has_value();
                })) << "no list";
                // Kept once the rows are drawn: text in the list.
                EXPECT_TRUE(list && eventually([&] {
                                return drawnText(screenshot("transfer-scale-waiting-rows.png"), *list) > 200;
                            }))
                    << "the list drew no rows";
                key("Escape");
            }
            return rows.size() == Files &&
                   std::all_of(rows.begin(), rows.end(), [](const TransferModel& row) {
                       return row.progressMessage.starts_with("Uploaded");
                   });
        },
        std::chrono::minutes(8));
    const auto rows = storedList();
    const auto failed = std::count_if(rows.begin(), rows.end(), [](const TransferModel& row) {
        return row.progressMessage.starts_with("Error");
    });
    ASSERT_TRUE(done) << rows.size() << " rows, " << failed << " failed"
                      << (rows.empty() ? std::string() : ", first: " + rows.front().progressMessage);
    EXPECT_TRUE(sawWaiting) << "no row waited for its turn";
    EXPECT_TRUE(alive(shell)) << "the application ended";
    EXPECT_LT(most, 200u) << "descriptors held at most";
    EXPECT_LE(mostWorkers, 24u) << "workers at once";
    EXPECT_TRUE(eventually([&] { return workersOf(runtime) == 0; })) << "workers outlived their runs";
    for (int i = 0; i < Files; ++i)
        ASSERT_EQ(readFile(remote / fileName(i)), "bytes of " + std::to_string(i) + "\n") << fileName(i);
    // Once the runs ended, the idle rows hold nothing open: no log, no pipe.
    EXPECT_TRUE(eventually([&] { return openDescriptors(shell) < 100; })) << openDescriptors(shell);
    ASSERT_TRUE(focusTab("bulk"));
    key("ctrl+shift+l");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Transfers$").empty(); })) << "no list";
    screenshot("transfer-scale-all-uploaded.png");
}

// A list of ten thousand rows, far past what a list from outside may hold, is written by the application
// at its quit and comes back whole at its next start: nothing is set aside, no alert, every row there.
TEST_F(TransfersAtScale, AListOfTenThousandRowsTheApplicationWroteComesBackWhole)
{
    constexpr std::size_t Rows = 10000;
    std::vector<TransferModel> models;
    const auto profile = fixtureProfile();
    for (std::size_t i = 0; i < Rows; ++i)
    {
        auto model = TransferModel::upload(profile, home.path() / "outbox" / ("item-" + std::to_string(i)),
                                           remote.string());
        model.progressMessage = "Uploaded 12 bytes";
        models.push_back(std::move(model));
    }
    leaveList(models);
    // The application reads the list and writes it anew at its quit.
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(quit());
    const auto written = fs::last_write_time(listFile());
    ASSERT_EQ(storedList().size(), Rows) << "the application's own list";

    ASSERT_TRUE(startShell());
    // The list is there: the window's transfer item shows with it. (The list itself is not opened here:
    // it makes a row of widgets for each transfer, which takes long at this size.)
    EXPECT_FALSE(eventually([] { return !visibleWindows("^The transfer list could not be read$").empty(); },
                            std::chrono::seconds(2)))
        << "the application's own list was refused";
    screenshot("transfer-scale-ten-thousand-rows.png");
    ASSERT_TRUE(quit());
    auto aside = listFile();
    aside += ".unreadable";
    EXPECT_FALSE(fs::exists(aside)) << "the application set its own list aside";
    EXPECT_GE(fs::last_write_time(listFile()), written);
    const auto again = storedList();
    ASSERT_EQ(again.size(), Rows);
    EXPECT_EQ(again.front().localURL, models.front().localURL);
    EXPECT_EQ(again.back().localURL, models.back().localURL);
}

} // namespace
