#pragma once
// The preferences window's Tabs pane. Main thread.

#include <VelkSettingsCore/TabsPreferences.hpp>

#include <VelkSettingsUI/PreferenceBindings.hpp>
#include <VelkSettingsUI/PreferencesServices.hpp>

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;

namespace velk::settings::ui
{

class TabsPreferencesWidget : public QWidget
{
  public:
    explicit TabsPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);

    QComboBox* tabTitlePreferenceButton = nullptr;
    QCheckBox* activeNewTabOrWindowCheckBox = nullptr;
    QCheckBox* doubleClickOpensNewTabCheckBox = nullptr;
    QCheckBox* switchTabsWithShortcutsCheckBox = nullptr;
    QLabel* doubleClickTextField = nullptr;
    QLabel* shiftDoubleClickTextField = nullptr;
    QLabel* optionDoubleClickTextField = nullptr;
    QLabel* optionShiftDoubleClickTextField = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    PreferenceBindings bindings_;
    std::unique_ptr<TabsPreferences> pane_;
};

} // namespace velk::settings::ui
