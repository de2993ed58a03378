#pragma once
// One QApplication for the whole test program (offscreen platform, set by the test's environment).

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

namespace velk::app::ui::test
{

inline QApplication& application()
{
    static int argc = 1;
    static char name[] = "VelkAppUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class GuiTest : public ::testing::Test
{
  protected:
    GuiTest() { application(); }
};

// The pixel at a point given in points (device pixel ratio taken into account).
inline QColor pixelAt(const QImage& image, double x, double y)
{
    const double ratio = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

inline bool isBlank(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() != 0)
                return false;
    return true;
}

} // namespace velk::app::ui::test
