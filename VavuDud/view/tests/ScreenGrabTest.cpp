// A real window on a real X server (Xvfb, started here with -displayfd): the screen grab shows the
// engine's red where the bytes put it and the cursor colour at the cursor. The grab is kept as a PNG in
// the build folder.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include <MiscUI/AppKit.hpp>

#include "VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace
{

using namespace vavudud;
using vavudud::view::testing::VirtualDisplay;

struct Recorder final : TerminalDelegate
{
    int updates = 0;
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

TEST(ScreenGrabTest, TheScreenShowsTheEnginesRedAndTheCursor)
{
    // Xvfb is a test package: without it the grab would check nothing.
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "screen-grab-test";
    char* argv[] = {name, nullptr};
    {
        QApplication application(argc, argv);
        view::install("Undo Typing");
        auto recorder = std::make_shared<Recorder>();
        const Font font("DejaVu Sans Mono", 12);
        const Theme theme = Theme::defaultTheme();
        auto terminal =
            Terminal::create(theme, CursorShape::block, font, misc::gridSize(40, 10), false, recorder);
        auto made = terminal->makeCathode();
        auto* cathode = dynamic_cast<view::Cathode*>(made.get());
        ASSERT_NE(cathode, nullptr);
        const CellSize cell = fontMetrics()->fixedAdvanceSize(font);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(cathode->view());
        window.resize(static_cast<int>(40 * cell.width + 8), static_cast<int>(10 * cell.height + 4));
        window.move(50, 50);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        cathode->textView()->setFocus();
        terminal->attach(std::move(made), cathode->currentGridSize());

        terminal->receive("ab\x1b[41m  \x1b[0m");
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->updates >= 1; }, 10000));
        auto* view = cathode->textView();
        auto at = [&](int column, double dx, double dy) {
            return view->mapToGlobal(
                QPoint(static_cast<int>(column * cell.width + dx), static_cast<int>(dy)));
        };
        const QColor red(153, 0, 0);
        const QColor cursor = misc::ui::toQColor(theme.cursorColor).toRgb();
        QImage grab;
        // Wait until the frame reached the X server.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                grab = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                return grab.pixelColor(at(2, 1, 1)) == red;
            },
            10000));
        const auto file = std::filesystem::path(VELK_TEST_OUTPUT_DIR) / "screen-grab.png";
        EXPECT_TRUE(grab.save(QString::fromStdString(file.string())));
        EXPECT_EQ(grab.pixelColor(at(2, 1, 1)), red);
        EXPECT_EQ(grab.pixelColor(at(3, cell.width - 2, cell.height - 2)), red);
        EXPECT_NE(grab.pixelColor(at(5, 1, 1)), red);
        // The cursor after the red cells: a filled cell when the window has focus, a frame otherwise; its
        // left edge is the cursor colour either way.
        const QColor edge = grab.pixelColor(at(4, 0, cell.height / 2));
        EXPECT_LE(std::abs(edge.red() - cursor.red()) + std::abs(edge.green() - cursor.green()) +
                      std::abs(edge.blue() - cursor.blue()),
                  6)
            << edge.name().toStdString();
        terminal.reset();
    }
}

} // namespace
