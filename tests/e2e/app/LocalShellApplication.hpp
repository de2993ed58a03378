#pragma once
// The running application in process (offscreen platform) as a new user starts it: the real application
// delegate with velk-shell's own factories, a helper bundle with the login program, and one window with
// the default local shell, as Ctrl+Shift+N opens it, once its shell has printed its prompt.

#include "../support/SessionsSupport.hpp"

#include <VelkApp/AppDelegate.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QTest>

namespace e2e::app
{

class LocalShellApplication : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bundle.start());
        vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
        auto& store = velk::profiles::ProfileStack::shared();
        store.ensureLocalShellProfile();
        velk::app::AppDelegate::Environment environment;
        environment.viewContext = [&store] { return store.viewContext(); };
        environment.factories = velk::app::AppDelegate::standardEnvironment().factories;
        delegate = std::make_unique<velk::app::AppDelegate>(std::move(environment));

        delegate->perform(velk::app::MenuAction::newWindowWithLocalShell);
        front = delegate->frontmostMainWindowController();
        ASSERT_TRUE(front);
        tab = front->shellViewController();
        ASSERT_TRUE(tab);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(front->window()));
        terminal = tab->terminal();
        ASSERT_TRUE(sessions::test::waitForFirstOutput(*terminal)) << "the shell printed nothing";
    }
    void TearDown() override
    {
        if (terminal)
            terminal->send(std::string_view("exit\r"));
        front.reset();
        delegate.reset();
        QTest::qWait(0);
    }

    velk::test::TempHome home;
    sessions::test::HelperBundle bundle{{VELK_TEST_LOGIN, VELK_TEST_WORKER}};
    std::unique_ptr<velk::app::AppDelegate> delegate;
    std::shared_ptr<velk::window::MainWindowController> front;
    velk::window::ShellViewController* tab = nullptr;
    std::shared_ptr<vavudud::Terminal> terminal;
};

} // namespace e2e::app
