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
    // What a plain double-click does: it follows doubleClickOpensNewTabCheckBox.
    QLabel* plainDoubleClickTextField = nullptr;
    // The four texts of the Super double-clicks (the mouse's Command), which follow activeNewTabOrWindow.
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
