#pragma once
#include <VelkSettingsCore/ProfileEditor.hpp>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QWidget;

namespace velk::settings::ui
{

// The shell group of the first tab: what the tab does when its session ends, the terminal type it
// declares, and the terminal's keyboard and locale switches (the profile's shell options).
class ShellOptionsGroup
{
  public:
    ShellOptionsGroup(QWidget* parent, QFormLayout* layout);
    void load(const ProfilePtr& profile);
    QComboBox* closeOnExitPopUp = nullptr;
    QComboBox* terminalTypeComboBox = nullptr;
    QCheckBox* deleteSendsControlHCheckBox = nullptr;
    QCheckBox* applicationKeypadCheckBox = nullptr;
    QCheckBox* setLocaleCheckBox = nullptr;

  private:
    ProfilePtr profile_;
};

} // namespace velk::settings::ui
