#include <VelkWindow/HostsList.hpp>

#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/HostsProfileEditor.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ManageProfilesViewController.hpp>

#include <AppKit/Window.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkProfiles/VelkSync.hpp>
#include <VelkSettingsCore/SyncPauseCounter.hpp>

namespace velk::window
{

ModifierFlags keyboardModifierFlags(Qt::KeyboardModifiers modifiers)
{
    ModifierFlags flags = 0;
    if ((modifiers & Qt::ControlModifier) && (modifiers & Qt::ShiftModifier))
    {
        flags |= CommandFlag; // the key mapping's Command: Ctrl+Shift
        modifiers &= ~(Qt::ControlModifier | Qt::ShiftModifier);
    }
    if (modifiers & Qt::ShiftModifier)
        flags |= ShiftFlag;
    if (modifiers & Qt::ControlModifier)
        flags |= ControlFlag;
    if (modifiers & Qt::AltModifier)
        flags |= OptionFlag;
    if (modifiers & Qt::KeypadModifier)
        flags |= NumericPadFlag;
    return flags;
}

ModifierFlags mouseModifierFlags(Qt::KeyboardModifiers modifiers)
{
    ModifierFlags flags = 0;
    if (modifiers & Qt::MetaModifier)
        flags |= CommandFlag; // Super
    if (modifiers & Qt::ShiftModifier)
        flags |= ShiftFlag;
    if (modifiers & Qt::ControlModifier)
        flags |= ControlFlag;
    if (modifiers & Qt::AltModifier)
        flags |= OptionFlag;
    return flags;
}
std::unique_ptr<QWidget> makeHostsList()
{
    static app::ui::QtUserInteraction interaction;
    ManageProfilesViewController::Services services;
    services.viewContext = profiles::ProfileStack::shared().viewContext();
    services.interaction = &interaction;
    services.openProfile = [](const profiles::ProfilePtr& profile, const OpenRequest& request) {
        auto* delegate = appDelegate();
        auto front = delegate ? delegate->frontmostMainWindowController() : nullptr;
        if (request.place == OpenPlace::currentTab)
        {
            if (front)
                front->showShell(profile);
            return;
        }
        if (!delegate)
            return;
        auto controller = MainWindowController::instantiate(delegate->factories());
        if (!controller->showShell(profile))
            return;
        delegate->presentMainWindowController(
            controller, request.place == OpenPlace::newTab && front ? front->window() : nullptr,
            request.activate);
    };
    services.editorServices = [] {
        return settings::ui::EditorServices{
            profiles::ProfileStack::shared(),     interaction,
            settings::SyncPauseCounter::shared(), profiles::AppGroupContainer::shared(),
            foundation::UserDefaults::standard(), profiles::SSHClientConfig::shared(),
            vavudud::view::ThemeManager::shared()};
    };
    services.showInWindow = [](QWidget* current, QWidget* replacement) {
        auto* delegate = appDelegate();
        auto front = delegate ? delegate->frontmostMainWindowController() : nullptr;
        if (!front || front->contentViewController() != current)
            return false;
        front->replaceContentViewController(replacement, true);
        if (auto* editor = dynamic_cast<HostsProfileEditor*>(replacement))
        {
            std::weak_ptr<MainWindowController> weak = front;
            editor->titleChanged = [weak, editor](const QString& title) {
                auto controller = weak.lock();
                if (!controller || !controller->window())
                    return;
                controller->window()->setTitle(title);
                controller->window()->setTabTitle(editor->tabTitle().text, editor->tabTitle().image);
                controller->window()->setTabToolTip(title);
            };
            if (!editor->titleText().isEmpty())
                editor->titleChanged(editor->titleText());
        }
        else if (auto* hosts = dynamic_cast<ManageProfilesViewController*>(replacement))
            hosts->updateWindowTitle();
        return true;
    };
    services.isSyncing = &profiles::VelkSync::shared().isSyncing;
    services.preferences = &profiles::VelkPreferences::shared();
    return std::make_unique<ManageProfilesViewController>(std::move(services));
}

} // namespace velk::window
