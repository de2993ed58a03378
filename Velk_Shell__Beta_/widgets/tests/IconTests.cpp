#include "GuiTest.hpp"

#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkProfiles/Favicons.hpp>

#include <QPalette>

#include <map>

using namespace velk::app::ui;
using velk::app::ui::test::GuiTest;
using velk::app::ui::test::isBlank;
using velk::app::ui::test::pixelAt;

namespace
{

class IconTest : public GuiTest
{
  protected:
    static void useWindowColor(QColor color)
    {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, color);
        QApplication::setPalette(palette);
    }
};

// Transparent pixels inside the square, away from its rounded edges: the cut-out letter.
int holesInside(const QImage& icon)
{
    int holes = 0;
    for (double y = 2; y < 14; y += 0.5)
        for (double x = 2; x < 14; x += 0.5)
            holes += pixelAt(icon, x, y).alpha() < 128 ? 1 : 0;
    return holes;
}

TEST_F(IconTest, EveryFaviconAndTheHostsIconAreLoadedWithTheirTintedCopies)
{
    const auto& manager = IconManager::shared();
    ASSERT_EQ(manager.icons().size(), velk::profiles::faviconNames().size());
    auto tuples = manager.icons();
    tuples.emplace("Profiles", manager.manageHostsTabIconTuple());
    for (const auto& [name, tuple] : tuples)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(tuple.templateImage.deviceIndependentSize(), QSizeF(16, 16));
        EXPECT_FALSE(isBlank(tuple.templateImage));
        EXPECT_TRUE(isTemplateImage(tuple.templateImage));
        EXPECT_FALSE(isTemplateImage(tuple.tabLight));
        EXPECT_EQ(tuple.tabDark.size(), tuple.templateImage.size());
    }
}

TEST_F(IconTest, NoTwoProfileIconsLookAlike)
{
    const auto& manager = IconManager::shared();
    std::map<QByteArray, std::string> seen;
    const auto add = [&](const QImage& image, const std::string& name) {
        const QByteArray pixels(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
        const auto [it, added] = seen.emplace(pixels, name);
        EXPECT_TRUE(added) << name << " looks like " << it->second;
    };
    for (const auto& [name, tuple] : manager.icons())
        add(tuple.templateImage, name);
    add(manager.manageHostsTabIconTuple().templateImage, "Profiles");
    add(requiredNamedImage("favicon/local-shell", {16, 16}), "local-shell");
}

TEST_F(IconTest, AKnownFaviconIsShownUntintedInListsAndTintedForTheAppearanceOnTabs)
{
    const auto& manager = IconManager::shared();
    const auto& docker = manager.icons().at("docker");
    EXPECT_EQ(manager.profileIcon("docker", "web"), docker.templateImage);

    useWindowColor(QColor(236, 236, 236));
    const QImage light = manager.tabIcon("docker", "web");
    EXPECT_EQ(light, docker.tabLight);
    useWindowColor(QColor(30, 30, 30));
    EXPECT_EQ(manager.tabIcon("docker", "web"), docker.tabDark) << "follows the next appearance change";

    // Where the shape is opaque the copies carry the dark and the light gray; the alpha is kept.
    for (int y = 0; y < light.height(); ++y)
        for (int x = 0; x < light.width(); ++x)
        {
            const QColor shape = docker.templateImage.pixelColor(x, y);
            ASSERT_EQ(light.pixelColor(x, y).alpha(), shape.alpha());
            if (shape.alpha() == 255)
            {
                EXPECT_NEAR(light.pixelColor(x, y).red(), 85, 1);
                EXPECT_NEAR(docker.tabDark.pixelColor(x, y).red(), 170, 1);
            }
        }
}

TEST_F(IconTest, TheLetterIsCutOutOfARoundedSquare)
{
    const QImage icon = IconManager::letterIcon("W");
    EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(16, 16));
    EXPECT_TRUE(isTemplateImage(icon));
    EXPECT_EQ(pixelAt(icon, 0, 0).alpha(), 0) << "rounded corner";
    EXPECT_EQ(pixelAt(icon, 15.5, 15.5).alpha(), 0) << "rounded corner";
    EXPECT_EQ(pixelAt(icon, 0.5, 8), QColor(Qt::black)) << "filled edge";
    EXPECT_EQ(pixelAt(icon, 8, 0.5), QColor(Qt::black)) << "filled edge";
    EXPECT_GT(holesInside(icon), 20) << "the W is a hole";
    EXPECT_EQ(holesInside(IconManager::letterIcon(" ")), 0) << "a blank cuts nothing";
}

TEST_F(IconTest, AProfileWithoutAKnownFaviconGetsTheLetterOfItsName)
{
    const auto& manager = IconManager::shared();
    struct Case
    {
        const char* iconName;
        const char* displayName;
        QString letter;
    };
    for (const auto& c : {Case{"", "web", "w"}, Case{"no-such-favicon", "web", "w"}, Case{"", "", "@"},
                          Case{"default", "Émile", "É"}, Case{"", "e\u0301cole", "e\u0301"}})
    {
        SCOPED_TRACE(c.displayName);
        EXPECT_EQ(manager.profileIcon(c.iconName, c.displayName), IconManager::letterIcon(c.letter));
    }
    EXPECT_NE(IconManager::letterIcon("w"), IconManager::letterIcon("@"));
}

} // namespace
