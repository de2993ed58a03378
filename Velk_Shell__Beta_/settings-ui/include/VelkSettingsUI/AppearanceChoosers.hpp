#pragma once
#include <VelkSettingsCore/ProfileEditor.hpp>

#include <VavuDud/ThemeManager.hpp>

class QComboBox;
class QWidget;

namespace velk::settings::ui
{

// The theme and icon choosers shared by the General tab and the local-shell editor.
class AppearanceChoosers
{
  public:
    AppearanceChoosers(QWidget* parent, vavudud::view::ThemeManager& themes);
    void load(const ProfilePtr& profile);
    QComboBox* themePopUp = nullptr;
    QComboBox* iconPopUp = nullptr;

  private:
    ProfilePtr profile_;
};

} // namespace velk::settings::ui
