#include <MiscUI/AppKit.hpp>
#include <MiscUI/FontMetrics.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QFontDatabase>

#include <algorithm>

namespace
{

using namespace misc::ui;

TEST(AppearanceTests, LightWhenTheWindowColourIsLight)
{
    QPalette palette;
    palette.setColor(QPalette::Active, QPalette::Window, QColor(240, 240, 240));
    EXPECT_TRUE(isLightAppearance(palette));
    palette.setColor(QPalette::Active, QPalette::Window, QColor(30, 30, 30));
    EXPECT_FALSE(isLightAppearance(palette));
    // Either side of the 0.5 threshold.
    palette.setColor(QPalette::Active, QPalette::Window, QColor(127, 127, 127));
    EXPECT_FALSE(isLightAppearance(palette));
    palette.setColor(QPalette::Active, QPalette::Window, QColor(128, 128, 128));
    EXPECT_TRUE(isLightAppearance(palette));
}

TEST(FontTests, FixedPitchFamiliesAreUniqueAndInScalarOrder)
{
    const auto& families = fixedPitchFontFamilies();
    ASSERT_FALSE(families.empty());
    EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
    EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
    EXPECT_NE(std::find(families.begin(), families.end(), "DejaVu Sans Mono"), families.end());
    EXPECT_EQ(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end());
}

// The terminal draws whatever monospaced family the desktop gives it, and the font sheet must list it:
// Noto Sans Mono (which fontconfig calls dual-width) as well as the families Qt flags as fixed.
TEST(FontTests, EveryInstalledMonospacedFamilyAndTheDrawnOneAreListed)
{
    const auto& families = fixedPitchFontFamilies();
    const auto listed = [&](const std::string& family) {
        return std::find(families.begin(), families.end(), family) != families.end();
    };
    for (const char* family : {"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"})
    {
        if (QFontDatabase::hasFamily(QString::fromLatin1(family)))
        {
            EXPECT_TRUE(listed(family)) << family;
        }
    }
    const auto drawn = makeFont(std::nullopt, 12, std::nullopt, 12).family;
    EXPECT_TRUE(listed(drawn)) << drawn;
    for (const char* proportional : {"DejaVu Sans", "DejaVu Serif", "Noto Sans", "Liberation Sans"})
        EXPECT_FALSE(listed(proportional)) << proportional;
}

TEST(FontTests, PostScriptNamesRoundTrip)
{
    const misc::Font regular("DejaVu Sans Mono", 13);
    EXPECT_EQ(postScriptName(regular), "DejaVuSansMono");
    const misc::Font bold("DejaVu Sans Mono", 13, true);
    EXPECT_EQ(postScriptName(bold), "DejaVuSansMono-Bold");

    auto found = fontNamed("DejaVuSansMono-Bold", 11);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->family, "DejaVu Sans Mono");
    EXPECT_TRUE(found->bold);
    EXPECT_EQ(found->pointSize, 11);
    // fontconfig answers some font for every name: only an exact PostScript name counts.
    EXPECT_FALSE(fontNamed("NoSuchFont-Regular", 11));
    EXPECT_FALSE(fontNamed("", 11));
}

TEST(FontTests, MakeFontFallsBackToTheFixedPitchFont)
{
    EXPECT_EQ(makeFont("DejaVuSansMono", 0, std::nullopt, 14).family, "DejaVu Sans Mono");
    EXPECT_EQ(makeFont("DejaVuSansMono", 0, std::nullopt, 14).pointSize, 14);
    EXPECT_EQ(makeFont(std::nullopt, 9, "DejaVuSansMono-Bold", 14), misc::Font("DejaVu Sans Mono", 9, true));
    const misc::Font fallback = makeFont("NoSuchFont", 12, std::nullopt, 14);
    EXPECT_EQ(fallback, userFixedPitchFont(12));
    EXPECT_FALSE(fallback.family.empty());
}

TEST(FontTests, QtMetricsMeasureTheFont)
{
    QtFontMetrics metrics;
    const misc::Font font("DejaVu Sans Mono", 12);
    EXPECT_GT(metrics.ascender(font), 0);
    EXPECT_LT(metrics.descender(font), 0);
    EXPECT_GT(metrics.fixedPitchWidth(font), 0);
    // Twice the size, about twice the width.
    const misc::Font big("DejaVu Sans Mono", 24);
    EXPECT_NEAR(metrics.fixedPitchWidth(big) / metrics.fixedPitchWidth(font), 2.0, 0.1);
    ASSERT_TRUE(metrics.boldFace(font));
    EXPECT_TRUE(metrics.boldFace(font)->bold);
    // A family without a bold face of its own gets none, rather than Qt's emboldened regular face.
    for (const QString& family : QFontDatabase::families())
    {
        if (!familyHasBoldFace(family.toStdString()))
        {
            EXPECT_FALSE(metrics.boldFace(misc::Font(family.toStdString(), 12)));
            break;
        }
    }
}

TEST(ColorConversionTests, RoundTrip)
{
    const misc::Color red = misc::Color::fromRGBA(153 / 255.0, 0, 0, 1);
    EXPECT_EQ(toQColor(red), QColor(153, 0, 0));
    EXPECT_NEAR(fromQColor(QColor(153, 0, 0)).red(), 0.6, 1e-6);
}

} // namespace
