// An SSH terminal tab in a main window (offscreen platform) through the real helper, worker and AskPass
// to a throwaway sshd on 127.0.0.1: the profile's own arguments, the Connected bookmark, typing, and the
// window closing when the remote shell exits under "CloseOnExit" "always".

#include "../support/SessionsSupport.hpp"
#include "Sshd.hpp"

#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/TouchBarIdentifiers.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkSessions/SecureShell.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace
{

namespace fs = std::filesystem;
using velk::sessions::SessionState;

TEST(SecureTab, ReachesConnectedAndClosesOnExitUnderAlways)
{
    velk::test::TempHome home;
    sessions::test::HelperBundle bundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
    ASSERT_TRUE(bundle.start());
    static worker::testing::Sshd server;

    // The key and the trusted host where the application keeps them.
    const auto group = home.data() / "Q7RM2XZK4P.io.velkssh.ssh";
    const auto keys = group / ".ssh" / "privatekey";
    fs::create_directories(keys);
    fs::permissions(group, fs::perms::owner_all);
    fs::copy_file(server.key(), keys / server.key().filename());
    fs::permissions(keys / server.key().filename(), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(group / ".ssh" / "known_hosts") << server.knownHostsLine();

    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
    auto stack = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
    ASSERT_TRUE(stack);
    auto context = (*stack)->viewContext();
    auto profile = velk::profiles::Profile::insert(*context);
    profile->setName("fixture");
    profile->setAddress("127.0.0.1");
    profile->setPort(server.port());
    profile->setUser(server.user());
    profile->setPrivateKeyName(server.key().filename().string());
    profile->setCloseOnExit(velk::profiles::CloseOnExit::always);
    ASSERT_TRUE(context->save());

    auto controller = velk::window::MainWindowController::instantiate({});
    auto* tab = controller->showShell(profile);
    QPointer<appkit::Window> window = controller->window();
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_NE(tab->secureShell(), nullptr);
    auto terminal = tab->terminal();
    auto shows = [&](const std::string& text) {
        return dispatch::runMainUntil([&] { return terminal->contents().find(text) != std::string::npos; },
                                      e2e::Patience);
    };
    ASSERT_TRUE(shows("\u27A4 \t [Connected ")) << terminal->contents() << "\n"
                                                << tab->secureShell()->statusSummary.value();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return tab->secureShell()->lastState() == SessionState::connected; }, e2e::Patience));
    // Connected: the tool box is gone, the button would disconnect, transfers are offered.
    EXPECT_FALSE(tab->toolBox()->isVisibleTo(tab));
    EXPECT_EQ(tab->toggleConnectButton()->text().toStdString(), "Disconnect");
    EXPECT_TRUE(tab->toggleConnectButton()->isEnabled());
    EXPECT_EQ(tab->statusImageView()->property("statusImage").toString().toStdString(),
              "NSImageNameStatusAvailable");
    EXPECT_EQ(tab->touchBar().isEnabled(std::string(velk::app::ui::touchbar::ShellDownUpload)), true);
    EXPECT_EQ(window->tabTitle().toStdString(), "fixture");

    terminal->send(std::string_view("echo velk-$((40+2))\r"));
    ASSERT_TRUE(shows("velk-42")) << terminal->contents();

    // Quick transfer: our script, typed into the remote shell, makes it report its folder at each
    // prompt. The remote home is a throwaway folder, so no real start-up file is touched.
    const auto remoteHome = home.path() / "remote home";
    fs::create_directories(remoteHome);
    terminal->send("export HOME='" + remoteHome.string() + "'; cd \"$HOME\"\r");
    velk::window::ShellViewController::Panels panels;
    panels.quickTransferAlert = [](velk::window::ShellViewController&) { return 1000; };
    velk::window::ShellViewController::setPanels(std::move(panels));
    tab->performAction("enableQuickTransfer:", nullptr);
    velk::window::ShellViewController::setPanels({});
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] { return tab->workingDirectory() == std::optional<std::string>(remoteHome.string()); },
        e2e::Patience))
        << terminal->contents();
    EXPECT_TRUE(fs::exists(remoteHome / ".shrc_Velk_Shell"));

    terminal->send(std::string_view("exit\r"));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return !window || !window->isVisible(); }, e2e::Patience))
        << terminal->contents();
    controller.reset();
    QTest::qWait(0);
}

} // namespace
