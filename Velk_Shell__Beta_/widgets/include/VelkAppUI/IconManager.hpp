#pragma once
// The small icons that stand for a profile: in the hosts list, on window tabs and in the profile editors.
// A profile names a built-in favicon by its icon name; one without a known favicon gets a letter icon cut
// from the first character of its name. Main thread.

#include <QImage>
#include <QString>

#include <map>
#include <string>
#include <string_view>

namespace velk::app::ui
{

// An icon and its two tinted copies for tab bars.
struct IconTuple
{
    QImage templateImage; // the shape as loaded or drawn
    QImage tabLight;      // filled dark gray, for a light tab bar
    QImage tabDark;       // filled light gray, for a dark tab bar

    static IconTuple fromTemplate(QImage image);
};

class IconManager
{
  public:
    // Made on first use; a missing favicon or "Profiles" image ends the program then.
    static const IconManager& shared();

    // The favicon named `iconName`, else the letter icon of the first character of `displayName` ("@"
    // when empty); untinted.
    [[nodiscard]] QImage profileIcon(std::string_view iconName, std::string_view displayName) const;
    // The same icon's copy tinted for the current appearance (isLightAppearance()).
    [[nodiscard]] QImage tabIcon(std::string_view iconName, std::string_view displayName) const;
    // A 16 by 16 point template image: `text` cut out of a rounded square. Drawn on every call.
    [[nodiscard]] static QImage letterIcon(const QString& text);

    // The icon of a tab that shows the hosts list.
    [[nodiscard]] const IconTuple& manageHostsTabIconTuple() const { return manageHostsTabIconTuple_; }
    // One entry per built-in favicon name.
    [[nodiscard]] const std::map<std::string, IconTuple, std::less<>>& icons() const { return icons_; }

  private:
    IconManager();
    [[nodiscard]] IconTuple tupleFor(std::string_view iconName, std::string_view displayName) const;

    std::map<std::string, IconTuple, std::less<>> icons_;
    IconTuple manageHostsTabIconTuple_;
};

} // namespace velk::app::ui
