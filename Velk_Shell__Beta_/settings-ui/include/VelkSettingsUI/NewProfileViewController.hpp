#pragma once
// A view that only offers the shared preferences to what it shows; no code shows it yet. Main thread.

#include <VelkProfiles/VelkPreferences.hpp>

#include <QWidget>

namespace velk::settings::ui
{

class NewProfileViewController : public QWidget
{
  public:
    explicit NewProfileViewController(
        profiles::VelkPreferences& preferences = profiles::VelkPreferences::shared(),
        QWidget* parent = nullptr)
        : QWidget(parent), preferences_(preferences)
    {
    }

    [[nodiscard]] profiles::VelkPreferences& preferences() const { return preferences_; }

  private:
    profiles::VelkPreferences& preferences_;
};

} // namespace velk::settings::ui
