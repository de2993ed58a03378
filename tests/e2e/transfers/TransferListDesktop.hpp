#pragma once
// The desktop of the transfer-list tests: the real velk-shell (AppDesktop.hpp) with its real helper and
// workers, a throwaway sshd on 127.0.0.1 whose key the application trusts, a notification service on the
// private bus that records what is posted, and the list as the application stores it
// ("Transfers.plist" in its data folder).

#include "AppDesktop.hpp"
#include "FirstConnection.hpp"
#include "Sshd.hpp"

#include <VelkTransfersCore/TransferModel.hpp>

#include <Foundation/PropertyList.hpp>
#include <VelkCore/CarefulIo.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace e2e::transferlist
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

inline Sshd& sshd()
{
    static Sshd server;
    return server;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            found.push_back(line);
    return found;
}

// The window ids in the window manager's stacking order, bottom first (decimal, as xdotool gives them).
inline std::vector<std::string> stackingOrder()
{
    std::vector<std::string> ids;
    const auto text = run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).second;
    for (auto at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        ids.push_back(std::to_string(std::stoul(text.substr(at), nullptr, 16)));
    return ids;
}

inline std::string activeWindow()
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
        // Read as the application reads its own list, which may be far longer than a list from outside.
        auto bytes = velk::readRegularFile(listFile(), velk::transfers::TransferListLimits.maxSize);
        if (!bytes)
            return models;
        auto read = foundation::parsePropertyList(*bytes, velk::transfers::TransferListLimits);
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

} // namespace e2e::transferlist
