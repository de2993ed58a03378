#pragma once
// The preferences window: one pane per tab — General (first, selected when the window opens), Tabs,
// Identities, Sync, Advanced — centred on the screen. The application opens it for the segue
// "io.velkssh.preferences.segue" through the window factories (registerPreferencesWindowFactory). Main
// thread.

#include <VelkSettingsUI/AdvancedPreferencesWidget.hpp>
#include <VelkSettingsUI/GeneralPreferencesWidget.hpp>
#include <VelkSettingsUI/PreferencesServices.hpp>
#include <VelkSettingsUI/SyncPreferencesWidget.hpp>
#include <VelkSettingsUI/TabsPreferencesWidget.hpp>
#include <VelkWindowCore/FactoryRegistry.hpp>

#include <QWidget>

#include <memory>
#include <string_view>

class QTabWidget;

namespace velk::settings::ui
{

class IdentitiesPaneWidget;

inline constexpr std::string_view PreferencesSegue = window::factory::Preferences;

// The application's own: the shared preferences, store, sync and group folder, Qt's panels and alerts,
// the desktop's workspace and font database.
PreferencesServices& standardPreferencesServices();

class PreferencesWindow : public QWidget
{
  public:
    explicit PreferencesWindow(PreferencesServices& services, QWidget* parent = nullptr);

    QTabWidget* tabView = nullptr;
    GeneralPreferencesWidget* generalPreferencesController = nullptr;
    TabsPreferencesWidget* tabsPreferencesController = nullptr;
    IdentitiesPaneWidget* identitiesPreferencesController = nullptr;
    SyncPreferencesWidget* syncPreferencesController = nullptr;
    AdvancedPreferencesWidget* advancedPreferencesController = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool centred_ = false;
};

// A new preferences window over the application's services.
std::unique_ptr<QWidget> makePreferencesWindow();
// Registers makePreferencesWindow under "io.velkssh.preferences.segue" in the window factories.
void registerPreferencesWindowFactory();

} // namespace velk::settings::ui
