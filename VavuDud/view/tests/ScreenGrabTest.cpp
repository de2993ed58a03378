// A real window on a real X server (Xvfb, started here with -displayfd): the screen grab shows the
// engine's red where the bytes put it and the cursor colour at the cursor. The grab is kept as a PNG in
// the build folder. Typed frames, which go straight into the window, show what the toolkit's repaint
// shows, and never cover a widget stacked over the view.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include <MiscUI/AppKit.hpp>

#include "VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QLabel>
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

struct PaintEvents final : QObject
{
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// A 40 x 10 terminal shown alone in a window of its own.
struct ShownTerminal
{
    explicit ShownTerminal(const Theme& theme)
        : recorder(std::make_shared<Recorder>()),
          terminal(
              Terminal::create(theme, CursorShape::block, font, misc::gridSize(40, 10), false, recorder)),
          cell(fontMetrics()->fixedAdvanceSize(font))
    {
        auto made = terminal->makeCathode();
        cathode = dynamic_cast<view::Cathode*>(made.get());
        if (!cathode)
            return;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(cathode->view());
        window.resize(static_cast<int>(40 * cell.width + 8), static_cast<int>(10 * cell.height + 4));
        window.move(50, 50);
        window.show();
        madeCathode = std::move(made);
    }
    // After the window is exposed.
    void attach() { terminal->attach(std::move(madeCathode), cathode->currentGridSize()); }

    const Font font{"DejaVu Sans Mono", 12};
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Terminal> terminal;
    std::unique_ptr<Cathode> madeCathode;
    view::Cathode* cathode = nullptr;
    CellSize cell;
    QWidget window;
};

// One X server and one application for the file's tests: a process holds one application.
class ScreenGrabTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        xvfb_ = std::make_unique<VirtualDisplay>();
        if (xvfb_->display().empty())
            return;
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        application_ = std::make_unique<QApplication>(argc_, argv_);
        view::install("Undo Typing");
    }
    static void TearDownTestSuite()
    {
        application_.reset();
        xvfb_.reset();
    }
    // Xvfb is a test package: without it the grabs would check nothing.
    void SetUp() override { ASSERT_NE(application_, nullptr) << "Xvfb did not start"; }

  private:
    static inline std::unique_ptr<VirtualDisplay> xvfb_;
    static inline std::unique_ptr<QApplication> application_;
    static inline int argc_ = 1;
    static inline char name_[] = "screen-grab-test";
    static inline char* argv_[] = {name_, nullptr};
};

TEST_F(ScreenGrabTest, TheScreenShowsTheEnginesRedAndTheCursor)
{
    const Theme theme = Theme::defaultTheme();
    ShownTerminal shown(theme);
    ASSERT_NE(shown.cathode, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown.window));
    shown.window.activateWindow();
    shown.cathode->textView()->setFocus();
    shown.attach();

    shown.terminal->receive("ab\x1b[41m  \x1b[0m");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.recorder->updates >= 1; }, 10000));
    auto* view = shown.cathode->textView();
    auto at = [&](int column, double dx, double dy) {
        return view->mapToGlobal(
            QPoint(static_cast<int>(column * shown.cell.width + dx), static_cast<int>(dy)));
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
    EXPECT_EQ(grab.pixelColor(at(3, shown.cell.width - 2, shown.cell.height - 2)), red);
    EXPECT_NE(grab.pixelColor(at(5, 1, 1)), red);
    // The cursor after the red cells: a filled cell when the window has focus, a frame otherwise;
    // its left edge is the cursor colour either way.
    const QColor edge = grab.pixelColor(at(4, 0, shown.cell.height / 2));
    EXPECT_LE(std::abs(edge.red() - cursor.red()) + std::abs(edge.green() - cursor.green()) +
                  std::abs(edge.blue() - cursor.blue()),
              6)
        << edge.name().toStdString();
    shown.terminal.reset();
}

TEST_F(ScreenGrabTest, TypedFramesShowWhatARepaintShowsAndStayUnderWidgetsAbove)
{
    ShownTerminal shown(Theme::defaultTheme());
    ASSERT_NE(shown.cathode, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown.window));
    auto* view = shown.cathode->textView();
    PaintEvents paintEvents;
    view->installEventFilter(&paintEvents);
    shown.attach();

    const auto grab = [&] {
        return QGuiApplication::primaryScreen()->grabWindow(shown.window.winId()).toImage();
    };
    // Bytes as a key's echo brings them: a commit after a refresh without a frame is painted at once.
    const auto echo = [&](const std::string& bytes) {
        QTest::qWait(40);
        const int updates = shown.recorder->updates;
        const auto paints = view->paintCount();
        shown.terminal->receive(bytes);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown.recorder->updates > updates; }, 10000));
        EXPECT_GT(view->paintCount(), paints);
        EXPECT_FALSE(view->framePending());
    };

    echo("$ ");
    // Plain, bold and coloured cells are written straight into the pixels; underlined, italic and wide
    // ones take the painter, begun halfway through the frame.
    for (const std::string typed : {"e", "c", "\x1b[1;31mh\x1b[0m", "\x1b[44mo\x1b[0m", "\x08 \x08",
                                    "\x1b[4mu\x1b[0m", "\x1b[3mi\x1b[0m", "\xe4\xb8\xad", "\r\n"})
    {
        SCOPED_TRACE(typed);
        const int paintsBefore = paintEvents.count;
        echo(typed);
        // Straight into the window: no paint event; and the same pixels as the toolkit's whole repaint.
        EXPECT_EQ(paintEvents.count, paintsBefore);
        const QImage typedFrame = grab();
        view->repaint();
        EXPECT_EQ(grab(), typedFrame);
    }

    // A widget over the view's first cells: a frame beneath it leaves it on top.
    QLabel cover(&shown.window);
    cover.setAutoFillBackground(true);
    QPalette green = cover.palette();
    green.setColor(QPalette::Window, QColor(0, 200, 0));
    cover.setPalette(green);
    const QPoint origin = view->mapTo(&shown.window, QPoint(0, 0));
    cover.setGeometry(origin.x(), origin.y(), static_cast<int>(3 * shown.cell.width),
                      static_cast<int>(3 * shown.cell.height));
    cover.show();
    cover.raise();
    ASSERT_TRUE(QTest::qWaitFor([&] { return grab().pixelColor(origin + QPoint(2, 2)) == QColor(0, 200, 0); },
                                10000));
    // The row runs past the cover, so the frame paints beside it as well as beneath it.
    echo("\r\x1b[7mXYZW\x1b[0m");
    const QImage covered = grab();
    EXPECT_EQ(covered.pixelColor(origin + QPoint(2, 2)), QColor(0, 200, 0));
    EXPECT_EQ(covered.pixelColor(origin + QPoint(static_cast<int>(shown.cell.width + 2),
                                                 static_cast<int>(shown.cell.height / 2))),
              QColor(0, 200, 0));
    shown.terminal.reset();
}

// Keeps the server's exposures and mappings from the application: its windows stay shown but not on the
// screen, as a new one is until the window manager has framed and mapped it (that takes long on a busy
// machine).
struct WithoutExposures final : QAbstractNativeEventFilter
{
    WithoutExposures() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~WithoutExposures() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    WithoutExposures(const WithoutExposures&) = delete;
    WithoutExposures& operator=(const WithoutExposures&) = delete;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        // An X event's first byte is its type (the top bit marks one sent by a client): 12 is Expose, 19
        // MapNotify, on which the toolkit counts a window exposed too.
        constexpr unsigned Expose = 12, MapNotify = 19;
        if (type != "xcb_generic_event_t")
            return false;
        const unsigned kind = *static_cast<const unsigned char*>(message) & 0x7fU;
        return kind == Expose || kind == MapNotify;
    }
};

// Output that comes before the window is on the screen (a shell's prompt, a refused connection's message)
// is painted at once as ever: the window has no pixels yet to settle that frame in, and the view waits
// for them instead of ending the application.
TEST_F(ScreenGrabTest, OutputBeforeTheWindowIsOnTheScreenWaitsForIt)
{
    const WithoutExposures unexposed;
    ShownTerminal shown(Theme::defaultTheme());
    ASSERT_NE(shown.cathode, nullptr);
    auto* view = shown.cathode->textView();
    ASSERT_TRUE(view->isVisible());
    ASSERT_NE(shown.window.windowHandle(), nullptr);
    shown.attach();

    // Bytes a refresh or more after the last frame are painted at once, as a shell's prompt that comes a
    // moment after its window opened is: they go until a frame was, and its settling has run.
    int paintedAtOnce = 0;
    for (int sent = 0; paintedAtOnce < 3 && sent < 100; ++sent)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->framePending() && !view->settlePending(); }, 10000));
        // A refresh without a frame, as in the echo above: the pacing lets the next commit paint at once.
        QTest::qWait(40);
        const int updates = shown.recorder->updates;
        shown.terminal->receive("$");
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.recorder->updates > updates; }, 10000));
        paintedAtOnce += view->settlePending() ? 1 : 0;
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->settlePending(); }, 10000));
    EXPECT_GT(paintedAtOnce, 0) << "no frame was painted at once";
    EXPECT_FALSE(shown.window.windowHandle()->isExposed());
    shown.terminal.reset();
}

} // namespace
