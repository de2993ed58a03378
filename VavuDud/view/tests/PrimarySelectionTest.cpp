// The selection pasteboard on a real X server (Xvfb): text selected with the mouse (xdotool drives the
// pointer) is the X11 primary selection, as another program (xclip) reads it; a middle-button release
// in a second view types it; and what another program puts there is typed too.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/TermPasteboard.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include "VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>

namespace
{

using namespace vavudud;
using vavudud::view::testing::VirtualDisplay;

struct Recorder final : TerminalDelegate
{
    std::string sent;
    int updates = 0;
    void terminalSend(Terminal&, std::string_view bytes) override { sent.append(bytes); }
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

// Runs a program to its end while the event loop keeps going (it may ask us for the selection).
QString run(const QString& program, const QStringList& arguments, bool* finished = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool done = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
    if (finished)
        *finished = done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!done)
    {
        process.kill();
        process.waitForFinished();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

TEST(PrimarySelectionTest, MouseSelectionIsThePrimarySelectionAndMiddleClickTypesIt)
{
    for (const char* tool : {"Xvfb", "xdotool", "xclip"})
        ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is a test package";
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "primary-selection-test";
    char* argv[] = {name, nullptr};
    {
        QApplication application(argc, argv);
        view::install("Undo Typing");
        ASSERT_TRUE(QGuiApplication::clipboard()->supportsSelection());
        const Font font("DejaVu Sans Mono", 12);
        const CellSize cell = fontMetrics()->fixedAdvanceSize(font);
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        struct Pane
        {
            std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
            std::shared_ptr<Terminal> terminal;
            view::Cathode* cathode = nullptr;
            std::unique_ptr<vavudud::Cathode> made;
        };
        Pane panes[2];
        for (Pane& pane : panes)
        {
            pane.terminal = Terminal::create(Theme::defaultTheme(), CursorShape::block, font,
                                             misc::gridSize(30, 5), false, pane.recorder);
            pane.made = pane.terminal->makeCathode();
            pane.cathode = dynamic_cast<view::Cathode*>(pane.made.get());
            ASSERT_NE(pane.cathode, nullptr);
            layout->addWidget(pane.cathode->view());
        }
        window.resize(static_cast<int>(2 * (30 * cell.width + 8)), static_cast<int>(5 * cell.height + 4));
        window.move(20, 20);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        for (Pane& pane : panes)
            pane.terminal->attach(std::move(pane.made), pane.cathode->currentGridSize());
        panes[0].terminal->receive("hello primary world");
        ASSERT_TRUE(QTest::qWaitFor([&] { return panes[0].recorder->updates >= 1; }, 10000));

        // Press at the start of "primary", drag to its end, release: a real pointer on the X server.
        auto* first = panes[0].cathode->textView();
        auto at = [&](view::FusionTextView* v, int column) {
            const QPoint p = v->mapToGlobal(
                QPoint(static_cast<int>(column * cell.width + 1), static_cast<int>(cell.height / 2)));
            return QStringList{QString::number(p.x()), QString::number(p.y())};
        };
        bool ok = false;
        run("xdotool",
            QStringList{"mousemove", "--sync"} + at(first, 6) + QStringList{"mousedown", "1"} +
                QStringList{"mousemove", "--sync"} + at(first, 10) + QStringList{"mousemove", "--sync"} +
                at(first, 13) + QStringList{"mouseup", "1"},
            &ok);
        ASSERT_TRUE(ok) << "xdotool failed";
        ASSERT_TRUE(QTest::qWaitFor([&] { return first->selectedText() == "primary"; }, 10000))
            << first->selectedText();

        // Another program reads it from the X server.
        EXPECT_EQ(run("xclip", {"-o", "-selection", "primary"}, &ok), "primary");
        EXPECT_TRUE(ok);

        // A middle-button release in the second view types it there.
        auto* second = panes[1].cathode->textView();
        run("xdotool", QStringList{"mousemove", "--sync"} + at(second, 2) + QStringList{"click", "2"}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(QTest::qWaitFor([&] { return panes[1].recorder->sent == "primary"; }, 10000))
            << panes[1].recorder->sent;

        // What another program selects is ours to paste; ours is no longer the selection to clear.
        QProcess owner;
        owner.start("xclip", {"-quiet", "-selection", "primary", "-i"});
        ASSERT_TRUE(owner.waitForStarted());
        owner.write("from outside");
        owner.closeWriteChannel();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return QGuiApplication::clipboard()->text(QClipboard::Selection) == "from outside"; },
            10000));
        panes[1].recorder->sent.clear();
        run("xdotool", QStringList{"click", "2"}, &ok);
        EXPECT_TRUE(QTest::qWaitFor([&] { return panes[1].recorder->sent == "from outside"; }, 10000))
            << panes[1].recorder->sent;
        view::TermPasteboard::shared().clear();
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), "from outside")
            << "clearing leaves another program's selection alone";
        owner.kill();
        owner.waitForFinished();

        for (Pane& pane : panes)
            pane.terminal.reset();
    }
}

} // namespace
