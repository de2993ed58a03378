#pragma once
// A real Terminal with its view in a shown window on the offscreen platform, fed from bytes.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/ScrollView.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/ColorMath.hpp>

#include <MiscUI/AppKit.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include "ShownPixels.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>

namespace vavudud::view::testing
{

// The undo item's text the application hands to install() from its string catalogue.
inline const std::string UndoTyping = "Undo Typing";

struct Recorder final : TerminalDelegate
{
    std::string sent;
    int updates = 0;
    int gridChanges = 0;
    void terminalSend(Terminal&, std::string_view bytes) override { sent.append(bytes); }
    // Each change feeds the Terminal one chunk of its own.
    void terminalDidChangeGridSize(Terminal&, winsize) override { ++gridChanges; }
    void terminalDidUpdate(Terminal&) override { ++updates; }
    std::string take() { return std::exchange(sent, {}); }
};

struct CathodeRecorder final : CathodeDelegate
{
    int ready = 0;
    winsize readySize{};
    std::vector<winsize> resizes;
    std::vector<QSizeF> minimumSizes;
    int selectionChanges = 0;
    std::vector<bool> screenSwitches;
    void cathodeDidBecomeReady(Cathode&, winsize size) override
    {
        ++ready;
        readySize = size;
    }
    void cathodeDidChangeMinimumContentSize(Cathode&, QSizeF size) override { minimumSizes.push_back(size); }
    void cathodeDidResizeToGridSize(Cathode&, winsize size) override { resizes.push_back(size); }
    void cathodeDidChangeSelection(Cathode&) override { ++selectionChanges; }
    void cathodeDidSwitchToAlternateScreen(Cathode&, bool on) override { screenSwitches.push_back(on); }
};

inline Font testFont() { return Font("DejaVu Sans Mono", 12); }

class ViewTest : public ::testing::Test
{
  protected:
    static constexpr int columns = 40;
    static constexpr int rows = 10;

    void SetUp() override { start(Theme::defaultTheme()); }

    void start(const Theme& theme)
    {
        install(UndoTyping);
        recorder = std::make_shared<Recorder>();
        cathodeRecorder = std::make_shared<CathodeRecorder>();
        terminal = Terminal::create(theme, CursorShape::block, testFont(), misc::gridSize(columns, rows),
                                    false, recorder);
        auto made = terminal->makeCathode();
        cathode = dynamic_cast<Cathode*>(made.get());
        ASSERT_NE(cathode, nullptr);
        cathode->setDelegate(cathodeRecorder);
        cell = fontMetrics()->fixedAdvanceSize(testFont());
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(cathode->view());
        window->resize(static_cast<int>(columns * cell.width + 8), static_cast<int>(rows * cell.height + 4));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        activate();
        terminal->attach(std::move(made), cathode->currentGridSize());
        ASSERT_EQ(cathode->currentGridSize(), misc::gridSize(columns, rows));
    }

    void TearDown() override
    {
        terminal.reset();
        window.reset();
    }

    void activate()
    {
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        cathode->textView()->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cathode->textView()->hasFocus(); }, 5000));
    }

    // Feeds host output and waits until it and everything submitted before it are committed.
    void feed(std::string bytes)
    {
        terminal->receive(std::move(bytes));
        waitForCommits(1);
    }
    // Each chunk (host output, a setting, a view action) is committed once, in order.
    void waitForCommits(int chunks)
    {
        expectedCommits += chunks;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return recorder->updates >= expectedCommits + recorder->gridChanges; }, 10000));
    }
    void setTheme(const Theme& theme)
    {
        terminal->setTheme(theme);
        waitForCommits(1);
    }
    void perform(Cathode::Action action)
    {
        cathode->perform(action);
        waitForCommits(1);
    }

    // Returns once the text view has drawn what it was asked to: no frame waits on the pacing, and the
    // repaints the last frame asked for have run.
    void waitForFramesDrawn()
    {
        auto* view = cathode->textView();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->framePending(); }, 5000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    }

    // What the text view shows now (paints at once, whatever the frame pacing).
    QImage grab() { return cathode->textView()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QPoint cellPoint(int column, int row, double dx = 1, double dy = 1) const
    {
        return QPoint(static_cast<int>(column * cell.width + dx), static_cast<int>(row * cell.height + dy));
    }
    static QColor color(int r, int g, int b) { return QColor(r, g, b); }
    static QColor rgb(const Color& c) { return misc::ui::toQColor(c).toRgb(); }

    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<CathodeRecorder> cathodeRecorder;
    std::shared_ptr<Terminal> terminal;
    Cathode* cathode = nullptr;
    std::unique_ptr<QWidget> window;
    CellSize cell;
    int expectedCommits = 0;
};

// Close enough for colours that went through 8-bit channels.
inline bool near(QColor a, QColor b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace vavudud::view::testing
