#pragma once
#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/ObserverToken.hpp>

#include <functional>
#include <string_view>
#include <vector>

class QCheckBox;
class QObject;

namespace velk::settings::ui
{

// Keeps a control in step with a preference both ways; the tokens live as long as the pane.
class PreferenceBindings
{
  public:
    explicit PreferenceBindings(profiles::VelkPreferences& preferences) : preferences_(preferences) {}
    void checkBox(QCheckBox* box, std::string_view property,
                  bool (profiles::VelkPreferences::*getter)() const,
                  void (profiles::VelkPreferences::*setter)(bool));
    // Runs `refresh` now and after every change of the property (on the GUI thread).
    void follow(QObject* context, std::string_view property, const std::function<void()>& refresh);

  private:
    profiles::VelkPreferences& preferences_;
    std::vector<foundation::ObserverToken> tokens_;
};

} // namespace velk::settings::ui
