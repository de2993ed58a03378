#pragma once
// The preferences window's Advanced pane. Main thread.

#include <VelkSettingsCore/AdvancedPreferences.hpp>

#include <VelkSettingsUI/PreferenceBindings.hpp>
#include <VelkSettingsUI/PreferencesServices.hpp>

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace velk::settings::ui
{

class AdvancedPreferencesWidget : public QWidget
{
  public:
    explicit AdvancedPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);

    void openConfigFileSelectionPanel();

    QWidget* firstRow = nullptr; // the access row, never shown
    QCheckBox* toggleCanAccessSystemResourceButton = nullptr;
    QLineEdit* authAgentSockTextField = nullptr;
    QLineEdit* configPathTextField = nullptr;
    QPushButton* chooseConfigFileButton = nullptr;
    QPushButton* manualPageButton = nullptr;

  private:
    AdvancedPreferences pane_;
    PreferenceBindings bindings_;
};

} // namespace velk::settings::ui
