/*
 * Checks that isLightAppearance follows the application palette's window colour: a light grey
 * reads as light, a dark grey as dark.
 */
#include <MiscUI/Appearance.hpp>

#include <QApplication>

#include <gtest/gtest.h>

namespace
{

TEST(Appearance, FollowsTheApplicationPalette)
{
    int argc = 1;
    char name[] = "MiscUITests";
    char* argv[] = {name, nullptr};
    // QApplication keeps a reference to argc, so argc and argv must outlive the app.
    QApplication app(argc, argv);

    QPalette light;
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    QApplication::setPalette(light);
    EXPECT_TRUE(misc::ui::isLightAppearance());

    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    QApplication::setPalette(dark);
    EXPECT_FALSE(misc::ui::isLightAppearance());
}

} // namespace
