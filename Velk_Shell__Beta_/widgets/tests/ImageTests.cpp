#include "GuiTest.hpp"

#include <VelkAppUI/Images.hpp>

#include <QPainter>

using namespace velk::app::ui;
using velk::app::ui::test::GuiTest;
using velk::app::ui::test::isBlank;
using velk::app::ui::test::pixelAt;

namespace
{

using ImageTest = GuiTest;

TEST_F(ImageTest, EveryRequiredImageLoadsOnceAtItsSize)
{
    Images::loadAll();
    struct Case
    {
        const char* name;
        const QImage& (*image)();
        QSizeF points; // empty: any size
    };
    const Case cases[] = {
        {"statusNone", Images::statusNone, StatusImageSize},
        {"statusPartiallyAvailable", Images::statusPartiallyAvailable, StatusImageSize},
        {"statusUnavailable", Images::statusUnavailable, StatusImageSize},
        {"statusAvailable", Images::statusAvailable, StatusImageSize},
        {"folder", Images::folder, {}},
        {"multipleDocuments", Images::multipleDocuments, {}},
        {"downloadFileAnimation", Images::downloadFileAnimation, {96, 96}},
        {"sidebarTagIcon", Images::sidebarTagIcon, {}},
        {"untaggedPlaceholderIcon", Images::untaggedPlaceholderIcon, {}},
        {"actionGear", Images::actionGear, {}},
        {"actionPin", Images::actionPin, {}},
        {"actionUnpin", Images::actionUnpin, {}},
        {"actionTrash", Images::actionTrash, {}},
        {"actionDuplicate", Images::actionDuplicate, {}},
        {"transferUploading", Images::transferUploading, {}},
        {"transferDownloading", Images::transferDownloading, {}},
        {"transferUploadDisabled", Images::transferUploadDisabled, {}},
        {"transferDownloadDisabled", Images::transferDownloadDisabled, {}},
        {"downloadUpload", Images::downloadUpload, {}},
        {"tabsPreferences", Images::tabsPreferences, {}},
        {"preferencesGeneral", Images::preferencesGeneral, {}},
        {"localShellFavicon", Images::localShellFavicon, {}},
        {"touchBarUpload", Images::touchBarUpload, {}},
        {"softReset", Images::softReset, {}},
        {"hardReset", Images::hardReset, {}},
        {"reconnect", Images::reconnect, {}},
        {"appIcon", Images::appIcon, {64, 64}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QImage& image = c.image();
        ASSERT_FALSE(image.isNull());
        EXPECT_FALSE(isBlank(image));
        EXPECT_EQ(&c.image(), &image) << "the same image object every time";
        EXPECT_EQ(image.devicePixelRatio(), ImageScale);
        if (!c.points.isEmpty())
        {
            EXPECT_EQ(image.deviceIndependentSize(), c.points);
        }
    }
}

TEST_F(ImageTest, AMissingPictureIsNoneAndARequiredOneEndsTheProgram)
{
    EXPECT_FALSE(loadNamedImage("no-such-picture"));
    // Qt runs threads of its own here: the child re-runs the test from the start instead of forking a
    // copy of a process whose other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)requiredNamedImage("no-such-picture"), "no-such-picture");
}

TEST_F(ImageTest, TheUploadImageIsTheDownloadArrowUpsideDown)
{
    const QImage& download = Images::touchBarDownload();
    const QImage& upload = Images::touchBarUpload();
    EXPECT_EQ(imageName(upload), "VelkTouchBarUploadTemplate");
    EXPECT_TRUE(isTemplateImage(upload));
    ASSERT_EQ(upload.size(), download.size());
    EXPECT_EQ(upload.deviceIndependentSize(), download.deviceIndependentSize());
    const int w = download.width();
    const int h = download.height();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_NEAR(upload.pixelColor(x, y).alpha(), download.pixelColor(w - 1 - x, h - 1 - y).alpha(), 2)
                << x << "," << y;
}

TEST_F(ImageTest, TurningAQuarterSwapsTheSidesAndMovesTheCorners)
{
    // 20 by 10 points with a red top-left corner square.
    QImage source(40, 20, QImage::Format_ARGB32_Premultiplied);
    source.fill(Qt::transparent);
    source.setDevicePixelRatio(2);
    QPainter(&source).fillRect(QRectF(0, 0, 4, 4), Qt::red);

    const QImage turned = rotatedImage(source, 90);
    EXPECT_EQ(turned.deviceIndependentSize(), QSizeF(10, 20));
    // Clockwise on screen: the top-left corner goes to the top right.
    EXPECT_EQ(pixelAt(turned, 8.5, 1.5), QColor(Qt::red));
    EXPECT_EQ(pixelAt(turned, 1.5, 1.5).alpha(), 0);
    EXPECT_EQ(pixelAt(turned, 8.5, 18.5).alpha(), 0);
}

TEST_F(ImageTest, TintingKeepsTheShape)
{
    QImage shape(8, 8, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    shape.setPixelColor(2, 3, QColor(0, 0, 0, 255));
    shape.setPixelColor(4, 4, QColor(0, 0, 0, 128));
    setTemplateImage(shape, true);

    const QImage tinted = tintedImage(shape, QColor(200, 10, 10));
    EXPECT_EQ(tinted.pixelColor(2, 3), QColor(200, 10, 10));
    EXPECT_EQ(tinted.pixelColor(4, 4).alpha(), 128);
    EXPECT_NEAR(tinted.pixelColor(4, 4).red(), 200, 2);
    EXPECT_EQ(tinted.pixelColor(0, 0).alpha(), 0);
    EXPECT_FALSE(isTemplateImage(tinted));
}

} // namespace
