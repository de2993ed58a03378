#include <VelkSettingsUI/AppearanceChoosers.hpp>

#include "EditorFields.hpp"
#include <VelkAppUI/IconManager.hpp>
#include <VelkProfiles/Favicons.hpp>
#include <VelkSettingsCore/GeneralEditing.hpp>

#include <QComboBox>

namespace velk::settings::ui
{

AppearanceChoosers::AppearanceChoosers(QWidget* parent, vavudud::view::ThemeManager& themes)
{
    // Theme files added since the last look are offered.
    themes.loadThemes();
    themePopUp = new QComboBox(parent);
    themePopUp->setObjectName("ThemePopUpButton");
    for (const auto& name : themes.themeNames().value())
        themePopUp->addItem(qs(name));
    QObject::connect(themePopUp, &QComboBox::activated, themePopUp, [this](int index) {
        if (profile_ && index >= 0)
            profile_->setColorScheme(themePopUp->itemText(index).toStdString());
    });

    iconPopUp = new QComboBox(parent);
    iconPopUp->setObjectName("IconPopUpButton");
    const auto& icons = app::ui::IconManager::shared().icons();
    for (const auto& entry : favicons(profiles::faviconChoices()))
    {
        const auto found = icons.find(entry.name);
        const QImage image = found != icons.end() ? found->second.templateImage
                                                  : app::ui::IconManager::letterIcon(QStringLiteral("@"));
        iconPopUp->addItem(QIcon(QPixmap::fromImage(image)), qs(entry.displayName), qs(entry.name));
    }
    QObject::connect(iconPopUp, &QComboBox::activated, iconPopUp, [this](int index) {
        if (profile_ && index >= 0)
            profile_->setIconName(iconPopUp->itemData(index).toString().toStdString());
    });
}

void AppearanceChoosers::load(const ProfilePtr& profile)
{
    profile_ = profile;
    if (!profile_)
        return;
    // A stored name that is not offered shows no selection.
    themePopUp->setCurrentIndex(themePopUp->findText(qs(profile_->colorScheme())));
    iconPopUp->setCurrentIndex(iconPopUp->findData(qs(profile_->iconName())));
}

} // namespace velk::settings::ui
