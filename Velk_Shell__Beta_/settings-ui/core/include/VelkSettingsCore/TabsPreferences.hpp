#pragma once
// The Tabs pane of the preferences window: the tab-title pop-up and the four texts that explain what a
// double-click on a profile does, which follow `activeNewTabOrWindow`. Main thread only.

#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/ObserverToken.hpp>

#include <functional>
#include <string>

namespace velk::settings
{

// The tab-title pop-up: the ordinary title, or always the host name.
inline constexpr int TabTitleOrdinaryIndex = 0;
inline constexpr int TabTitleHostNameIndex = 1;

struct DoubleClickTexts
{
    std::string plain;
    std::string shift;
    std::string option;
    std::string optionShift;

    friend bool operator==(const DoubleClickTexts&, const DoubleClickTexts&) = default;
};

// Shift swaps the activation of the plain case; Option opens a window where the plain case opens a tab.
[[nodiscard]] DoubleClickTexts doubleClickTexts(bool activeNewTabOrWindow);

class TabsPreferences
{
  public:
    using ShowTexts = std::function<void(const DoubleClickTexts&)>;

    // Shows the texts for the current setting at once and again at every change of it, until this object
    // goes.
    TabsPreferences(profiles::VelkPreferences& preferences, ShowTexts show);

    // The pop-up's index each time the pane is about to appear.
    [[nodiscard]] int tabTitleIndex() const;
    // Any selection but the host-name item stores the ordinary title.
    void changeTabTitleMode(int selectedIndex);

  private:
    profiles::VelkPreferences& preferences_;
    foundation::ObserverToken activeTabOrWindowObserver_;
};

} // namespace velk::settings
