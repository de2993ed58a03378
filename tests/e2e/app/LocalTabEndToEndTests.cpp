// A terminal tab in a main window (offscreen platform) over the real helper and login programs.

#include "../support/SessionsSupport.hpp"

#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <cctype>

namespace
{

TEST(LocalTab, EchoesATypedCommandAndShowsTheExitLine)
{
    velk::test::TempHome home;
    sessions::test::HelperBundle bundle({VELK_TEST_LOGIN, VELK_TEST_WORKER});
    ASSERT_TRUE(bundle.start());
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
    auto stack = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
    ASSERT_TRUE(stack);
    auto context = (*stack)->viewContext();
    auto profile = velk::profiles::Profile::makeDefaultLocalProfile(*context);
    ASSERT_TRUE(context->save());

    auto controller = velk::window::MainWindowController::instantiate({});
    auto* tab = controller->showShell(profile);
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    auto terminal = tab->terminal();
    auto shows = [&](const std::string& text) {
        return dispatch::runMainUntil([&] { return terminal->contents().find(text) != std::string::npos; },
                                      e2e::Patience);
    };
    // Typing goes to the session once it has started: on a busy machine the launch through the helper can
    // take a while, so wait for the shell's first output (its prompt) before typing.
    ASSERT_TRUE(sessions::test::waitForFirstOutput(*terminal)) << "the shell printed nothing";
    terminal->send(std::string_view("echo typed-'in'-the-tab\r"));
    ASSERT_TRUE(shows("typed-in-the-tab")) << terminal->contents();
    terminal->send(std::string_view("exit 3\r"));
    EXPECT_TRUE(shows("[Process exited - exit code 3]")) << terminal->contents();
    // A known exit leaves the local tab open to read.
    EXPECT_TRUE(controller->window()->isVisible());
    controller.reset();
    QTest::qWait(0);
}

} // namespace
