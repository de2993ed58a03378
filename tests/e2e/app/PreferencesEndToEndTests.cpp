// A new user's first change of preferences (offscreen platform): the preferences window, made by the
// factory the application registers for "io.velkssh.preferences.segue" over the application's own
// services, and a local terminal tab over the real helper and login programs. Choosing the beam cursor
// changes the cursor of the open tab.

#include "../sessions/SessionsSupport.hpp"

#include <VelkSettingsUI/PreferencesWindow.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>
#include <VelkWindowCore/FactoryRegistry.hpp>

#include <VavuDud/View.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cctype>

namespace
{

TEST(Preferences, ChoosingTheBeamCursorChangesTheCursorOfAnOpenTab)
{
    velk::test::TempHome home;
    sessions::test::HelperBundle bundle({VELK_TEST_LOGIN, VELK_TEST_WORKER});
    ASSERT_TRUE(bundle.start());
    vavudud::view::install();
    velk::settings::ui::registerPreferencesWindowFactory();

    // What the Preferences menu item does: the window of the segue.
    auto made = velk::window::FactoryRegistry<QWidget>::shared().instantiate("io.velkssh.preferences.segue");
    auto* window = dynamic_cast<velk::settings::ui::PreferencesWindow*>(made.get());
    ASSERT_TRUE(window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->tabView->currentWidget(), window->generalPreferencesController);

    // The Advanced pane made sure of the default local shell; open it in a tab.
    auto context = velk::profiles::ProfileStack::shared().viewContext();
    auto request = velk::profiles::Profile::fetchRequest();
    request.predicate = derodata::Predicate::equal(
        "address", derodata::Value(std::string(velk::profiles::Profile::LocalShellAddress)));
    auto locals = context->fetchAs<velk::profiles::Profile>(request);
    ASSERT_TRUE(locals);
    ASSERT_EQ(locals->size(), 1u);
    auto controller = velk::window::MainWindowController::instantiate();
    auto* tab = controller->showShell(locals->front());
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    auto terminal = tab->terminal();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            auto text = terminal->contents();
            return std::any_of(text.begin(), text.end(),
                               [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
        },
        e2e::Patience))
        << "the shell printed nothing";
    ASSERT_EQ(terminal->defaultCursorShape(), velk::profiles::CursorShape::block);

    QApplication::setActiveWindow(window);
    auto* beam = window->generalPreferencesController->cursorBeamButton;
    // On its round button, where the user aims.
    QTest::mouseClick(beam, Qt::LeftButton, {}, QPoint(beam->iconSize().width() / 2 + 2, beam->height() / 2));
    EXPECT_TRUE(beam->isChecked());
    EXPECT_EQ(velk::profiles::VelkPreferences::shared().cursorShape(), velk::profiles::CursorShape::beam);
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] { return terminal->defaultCursorShape() == velk::profiles::CursorShape::beam; }, e2e::Patience))
        << "the open tab's cursor did not follow";

    terminal->send(std::string_view("exit\r"));
    controller.reset();
    made.reset();
    QTest::qWait(0);
}

} // namespace
