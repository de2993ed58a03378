/*
 * A gtest fixture that builds the settings editor's dependencies and shows editors in their own
 * windows for tests. Members are constructed in declaration order, so home exists before the
 * store, container and themes that point into it, and paused exists before the counter that
 * watches it. services() gathers the members for each widget. showEditor builds, configures, sizes
 * and exposes a HostSettingsWidget, counting each request to go back in wentBack.
 */
#pragma once
// The editor's widgets over a real store in a temporary home, scripted panels and alerts, on the
// offscreen platform.

#include <VelkSettingsUI/AdvancedTabWidget.hpp>
#include <VelkSettingsUI/AppearanceChoosers.hpp>
#include <VelkSettingsUI/ConnectionTabWidget.hpp>
#include <VelkSettingsUI/GeneralTabWidget.hpp>
#include <VelkSettingsUI/HostSettingsWidget.hpp>
#include <VelkSettingsUI/LocalShellTabWidget.hpp>
#include <VelkSettingsUI/ShellOptionsGroup.hpp>

#include <ScriptedInteraction.hpp>
#include <TestStore.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace velk::test
{

class WidgetFixture : public ::testing::Test
{
  protected:
    // The list reads home and paused, which works only because both are declared above store and
    // pauseCounter; moving those declarations would hand them unconstructed objects. The themes
    // lambda reads home again on every call.
    WidgetFixture()
        : store(openTestStore(home.path())), pauseCounter(paused),
          container(std::move(*profiles::AppGroupContainer::create(home.data() / "group"))),
          themes(home.path() / "themes", [this] { return home.path() / "user-themes"; })
    {
    }

    // Built fresh on each call from the fixture's members plus the shared SSH client
    // configuration; defaults is dereferenced here, so it must be set by then.
    settings::ui::EditorServices services()
    {
        return {*store, ui, pauseCounter, *container, *defaults, profiles::SSHClientConfig::shared(), themes};
    }

    // An editor shown in a window of its own, as the hosts list would swap it in.
    std::unique_ptr<settings::ui::HostSettingsWidget> showEditor(
        settings::EditorMode mode, const settings::ProfilePtr& profile = nullptr, bool localShell = false)
    {
        auto editor = std::make_unique<settings::ui::HostSettingsWidget>(services());
        // The back callback only increments wentBack, so a test can assert how many times the
        // editor asked to go back.
        editor->configure(
            profile, mode, [this] { ++wentBack; }, nullptr, localShell);
        editor->resize(900, 700);
        editor->show();
        // Activating the window and waiting for exposure lets focus- and paint-dependent checks
        // run. A failed wait is a non-fatal failure, and the editor is still returned.
        QApplication::setActiveWindow(editor.get());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
        return editor;
    }

    TempHome home;
    std::unique_ptr<profiles::ProfileStack> store;
    ScriptedInteraction ui;
    foundation::Observable<bool> paused{false};
    settings::SyncPauseCounter pauseCounter;
    std::unique_ptr<profiles::AppGroupContainer> container;
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
    vavudud::view::ThemeManager themes;
    int wentBack = 0;
};

} // namespace velk::test
