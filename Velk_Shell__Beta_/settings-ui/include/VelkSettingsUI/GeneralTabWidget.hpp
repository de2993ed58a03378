#pragma once
// The profile editor's General tab: address, port, user, appearance and the shell group. Main thread.

#include <VelkSettingsCore/GeneralEditing.hpp>

#include <VavuDud/ThemeManager.hpp>

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace velk::settings::ui
{

class AppearanceChoosers;
class ShellOptionsGroup;

class GeneralTabWidget : public QWidget, public GeneralEditingView
{
  public:
    GeneralTabWidget(GeneralEditing& editing, vavudud::view::ThemeManager& themes, QWidget* parent = nullptr);
    // Fills the fields from the tab's profile.
    void reload();

    bool hasWindow() const override { return window() != nullptr; }
    void endEditing() override;
    void focusAddressField() override;
    void focusPortField() override;
    void scrollToTop() override;

    QLineEdit* addressField = nullptr;
    QLineEdit* portField = nullptr;
    QLineEdit* userField = nullptr;
    QLabel* addressMarker = nullptr;
    QLabel* portMarker = nullptr;
    QScrollArea* scrollArea = nullptr;
    AppearanceChoosers* choosers = nullptr;
    ShellOptionsGroup* shellOptions = nullptr;

  private:
    // Shows what the profile holds now (after a change made elsewhere: a merged save, another tab).
    void refreshFields();

    GeneralEditing& editing_;
    std::unique_ptr<AppearanceChoosers> choosers_;
    std::unique_ptr<ShellOptionsGroup> shellOptions_;
    std::vector<foundation::ObserverToken> tokens_;
    std::vector<derodata::Subscription> subscriptions_;
};

} // namespace velk::settings::ui
