// What a terminal window of the real velk-shell shows (AppDesktop.hpp), checked on screenshots: a
// curses-style clear in a background colour paints every cell, text or none; a resize leaves no second
// cursor block behind.

#include "AppDesktop.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;

class TerminalScreen : public AppDesktop
{
  protected:
    // A new user's first terminal window (the default local shell), its shell ready for commands; its
    // window id goes to `window`. Call it as ASSERT_TRUE(openLocalShell(window)).
    [[nodiscard]] ::testing::AssertionResult openLocalShell(std::string& window)
    {
        if (auto started = startShell(); !started)
            return started;
        run({"xdotool", "search", "--onlyvisible", "--name", "^Hosts$", "windowfocus", "--sync"});
        run({"xdotool", "key", "ctrl+shift+n"});
        if (!eventually([] { return visibleWindows(".").size() >= 2; }))
            return ::testing::AssertionFailure() << "no terminal window";
        const auto ready = home.path() / "ready.txt";
        type("echo ready > " + ready.string());
        if (!eventually([&] { return fs::exists(ready) && fs::file_size(ready) > 0; }))
            return ::testing::AssertionFailure() << "the shell did not run the command typed";
        const auto id = run({"xdotool", "getwindowfocus"}).second;
        window = id.substr(0, id.find('\n'));
        return ::testing::AssertionSuccess();
    }

    // A screenshot, loaded back.
    QImage shot(const std::string& name)
    {
        screenshot(name);
        return QImage(QString::fromStdString((fs::path(VELK_TEST_ARTIFACTS) / name).string()));
    }
};

bool blue(QColor c) { return c.blue() > c.red() + 60 && c.blue() > c.green() + 60; }

TEST_F(TerminalScreen, AClearInABackgroundColourPaintsTheCellsWithoutText)
{
    std::string window;
    ASSERT_TRUE(openLocalShell(window));
    const auto frame = windowGeometry(window);
    ASSERT_TRUE(frame);

    // Cells of the lower half, away from the prompt and the text typed, and the last columns.
    const auto& g = *frame;
    const std::vector<QPoint> empty = {{g.x + g.width / 4, g.y + g.height * 2 / 3},
                                       {g.x + g.width * 3 / 4, g.y + g.height * 3 / 4},
                                       {g.x + g.width - 30, g.y + g.height * 5 / 6}};
    const QImage before = shot("terminal-before-colour-clear.png");
    ASSERT_FALSE(before.isNull());
    for (const QPoint& p : empty)
        ASSERT_FALSE(blue(before.pixelColor(p))) << "blue before the clear at " << p.x() << "," << p.y();

    // tput reads the session's terminal type (xterm-256color, with background colour erase).
    const auto cleared = home.path() / "cleared.txt";
    type("tput setab 4; tput clear; touch " + cleared.string());
    ASSERT_TRUE(eventually([&] { return fs::exists(cleared); }));
    QImage after;
    EXPECT_TRUE(eventually([&] {
        after = shot("terminal-colour-clear.png");
        return !after.isNull() &&
               std::all_of(empty.begin(), empty.end(), [&](QPoint p) { return blue(after.pixelColor(p)); });
    })) << "cells without text are not blue after the clear (build/artifacts/terminal-colour-clear.png)";
}

// Text written while a background colour is in force stands on that colour, as the cleared cells
// around it do: the word's cells at the top left are blue between the strokes of its letters.
TEST_F(TerminalScreen, TextWrittenInABackgroundColourStandsOnIt)
{
    std::string window;
    ASSERT_TRUE(openLocalShell(window));
    const auto frame = windowGeometry(window);
    ASSERT_TRUE(frame);
    const auto& g = *frame;
    const auto done = home.path() / "done.txt";
    type("printf '\\e[44m\\e[2J\\e[Hblue\\e[0m\\n'; touch " + done.string());
    ASSERT_TRUE(eventually([&] { return fs::exists(done); }));

    // The blue area's top left corner is the first cell's; the word takes its first four cells, more
    // than 24 pixels across at any usual font size.
    QImage after;
    QPoint corner;
    int blueShare = 0;
    EXPECT_TRUE(eventually([&] {
        after = shot("terminal-text-in-colour.png");
        if (after.isNull() || !blue(after.pixelColor(g.x + g.width / 2, g.y + g.height * 3 / 4)))
            return false;
        // The left edge from a row far below the text, the top from the middle of the first row.
        corner = QPoint(-1, -1);
        for (int x = g.x; x < g.x + g.width / 2 && corner.x() < 0; ++x)
            if (blue(after.pixelColor(x, g.y + g.height * 3 / 4)))
                corner.setX(x);
        for (int y = g.y; y < g.y + g.height / 2 && corner.y() < 0; ++y)
            if (blue(after.pixelColor(g.x + g.width / 2, y)))
                corner.setY(y);
        if (corner.x() < 0 || corner.y() < 0)
            return false;
        // The word's cells: 24 pixels across, one text line (a dozen pixels) down.
        int count = 0, all = 0;
        for (int y = corner.y(); y < corner.y() + 12; ++y)
            for (int x = corner.x(); x < corner.x() + 24; ++x, ++all)
                count += blue(after.pixelColor(x, y)) ? 1 : 0;
        blueShare = count * 100 / all;
        return blueShare >= 60;
    })) << "the word's cells are "
        << blueShare << "% blue from " << corner.x() << "," << corner.y()
        << " (build/artifacts/terminal-text-in-colour.png)";
}

// The window resized while a command runs, then a clear at the prompt: the cursor block is drawn at the
// top only, with nothing left where it stood before.
TEST_F(TerminalScreen, AResizeLeavesNoSecondCursorBlock)
{
    std::string id;
    ASSERT_TRUE(openLocalShell(id));
    const auto frame = windowGeometry(id);
    ASSERT_TRUE(frame);
    const auto printed = home.path() / "printed", go = home.path() / "go", size = home.path() / "size";
    // The command waits for the test, writing the size its terminal has meanwhile.
    type("clear; seq 1 10; touch " + printed.string() + "; while [ ! -e " + go.string() +
         " ]; do stty size > " + size.string() + "; sleep 0.05; done");
    ASSERT_TRUE(eventually([&] { return fs::exists(printed); }));
    std::string before;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(size);
        return std::getline(in, before) && !before.empty();
    }));
    run({"xdotool", "windowsize", id, std::to_string(frame->width - 9), std::to_string(frame->height - 7)});
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(size);
        std::string now;
        return std::getline(in, now) && !now.empty() && now != before;
    })) << "the terminal kept its size "
        << before;
    std::ofstream(go).put('\n');
    const auto cleared = home.path() / "cleared";
    type("clear; touch " + cleared.string());
    ASSERT_TRUE(eventually([&] { return fs::exists(cleared); }));

    // Below the prompt's row every pixel is the scene's.
    const auto g = *windowGeometry(id);
    QImage after;
    QPoint stale;
    EXPECT_TRUE(eventually([&] {
        after = shot("terminal-resize-then-clear.png");
        if (after.isNull())
            return false;
        const QColor scene = after.pixelColor(g.x + g.width - 40, g.y + g.height - 15);
        for (int y = g.y + g.height / 4; y < g.y + g.height - 10; ++y)
        {
            for (int x = g.x + 8; x < g.x + g.width - 30; ++x)
            {
                if (after.pixelColor(x, y) != scene)
                {
                    stale = QPoint(x, y);
                    return false;
                }
            }
        }
        return true;
    })) << "paint left at "
        << stale.x() << "," << stale.y() << " (build/artifacts/terminal-resize-then-clear.png)";
}

// The first pixel in `area` that is not `colour`; none when every one is.
std::optional<QPoint> otherPixel(const QImage& image, const QRect& area, QColor colour)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) != colour)
                return QPoint(x, y);
    return std::nullopt;
}

// The first pixel of `area` where two pictures differ; none when they agree.
std::optional<QPoint> differingPixel(const QImage& a, const QImage& b, const QRect& area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (a.pixelColor(x, y) != b.pixelColor(x, y))
                return QPoint(x, y);
    return std::nullopt;
}

// Host output in two frames, as a user's commands give it: the first part drawn on the screen before
// the second comes, then what the window shows after its repaints of the edited cells must be what a
// full repaint (the window minimised and brought back) draws.
class TerminalRepaint : public TerminalScreen
{
  protected:
    // Runs `first`, waits until `drawn` holds for a screenshot, then runs `second`; the window's picture
    // after it settled goes to `shown`, the one after a full repaint to `repainted`.
    void runInTwoFrames(const std::string& first, const std::function<bool(const QImage&)>& drawn,
                        const std::string& second, const std::string& name)
    {
        if (!startWindowManager())
            GTEST_SKIP() << "no window manager to minimise the window with (openbox is not installed)";
        ASSERT_TRUE(openLocalShell(window));
        const auto g = windowGeometry(window);
        ASSERT_TRUE(g);
        area = QRect(g->x, g->y, g->width, g->height);
        const auto firstDone = home.path() / "first", go = home.path() / "go",
                   secondDone = home.path() / "second", end = home.path() / "end";
        // The command waits for the test between the two parts, so that they come in separate reads, and
        // after them, so that the shell's prompt changes nothing before the pictures are taken.
        const auto waitFor = [](const fs::path& file) {
            return "; while [ ! -e " + file.string() + " ]; do sleep 0.05; done; ";
        };
        type(first + "; touch " + firstDone.string() + waitFor(go) + second + "; touch " +
             secondDone.string() + waitFor(end) + "true");
        ASSERT_TRUE(eventually([&] { return fs::exists(firstDone); }));
        ASSERT_TRUE(eventually([&] { return drawn(shot(name + "-first-part.png")); }))
            << "the first part was not drawn (build/artifacts/" << name << "-first-part.png)";
        std::ofstream(go).put('\n');
        ASSERT_TRUE(eventually([&] { return fs::exists(secondDone); }));
        shown = settled(name + ".png");
        run({"xdotool", "windowminimize", "--sync", window});
        run({"xdotool", "windowactivate", "--sync", window});
        ASSERT_TRUE(eventually([&] { return focusedWindowTitle() != "" && windowGeometry(window); }));
        repainted = settled(name + "-repainted.png");
        std::ofstream(end).put('\n');
        const auto differs = differingPixel(shown, repainted, rows());
        EXPECT_FALSE(differs) << "the screen differs from a full repaint at " << differs->x() << ","
                              << differs->y() << " (build/artifacts/" << name << ".png and " << name
                              << "-repainted.png)";
    }

    // A screenshot once two in a row agree in the window: its repaints are done.
    QImage settled(const std::string& name)
    {
        QImage last = shot(name), now;
        EXPECT_TRUE(eventually([&] {
            now = shot(name);
            const bool same =
                !now.isNull() && now.size() == last.size() && !differingPixel(now, last, rows());
            last = now;
            return same;
        })) << "the window kept changing (build/artifacts/"
            << name << ")";
        return now;
    }

    // The terminal's rows below the first few: the window's title and its tab's change with the command
    // running, and what the tests look at is lower down.
    [[nodiscard]] QRect rows() const { return area.adjusted(0, area.height() / 6, 0, -10); }

    std::string window;
    QRect area;
    QImage shown, repainted;
};

// A clear after a row was erased in a colour, the two in separate frames: every row is cleared, the
// one below the coloured row too.
TEST_F(TerminalRepaint, AClearAfterAnEraseInAColourLeavesNoRowBehind)
{
    runInTwoFrames(
        "printf '\\e[H\\e[2J'; for i in $(seq 1 12); do printf 'line %02d\\r\\n' $i; done; "
        "printf '\\e[8;1H\\e[42m\\e[K\\e[0m\\e[14;1H'",
        // The coloured row reaches the right part of the window, where no line's text does.
        [this](const QImage& image) {
            const int x = area.x() + area.width() * 3 / 4;
            const QColor scene = image.pixelColor(x, area.bottom() - 20);
            for (int y = area.y() + area.height() / 6; y < area.y() + area.height() * 2 / 3; ++y)
                if (image.pixelColor(x, y) != scene)
                    return true;
            return false;
        },
        "printf '\\e[H\\e[2J'", "terminal-clear-after-coloured-erase");
    if (IsSkipped() || HasFatalFailure())
        return;
    // Below the first rows, nothing but the scene's colour.
    const QRect below(area.x() + 8, area.y() + area.height() / 4, area.width() - 40, area.height() * 2 / 3);
    const auto stale = otherPixel(shown, below, shown.pixelColor(below.topLeft()));
    EXPECT_FALSE(stale) << "paint left at " << stale->x() << "," << stale->y()
                        << " (build/artifacts/terminal-clear-after-coloured-erase.png)";
}

// A command line that wraps over four rows, erased row by row from its prompt as the shell does for
// Ctrl+U, in a frame of its own: no row of it stays.
TEST_F(TerminalRepaint, ACommandLineErasedAcrossItsWrappedRowsLeavesNoRowBehind)
{
    runInTwoFrames(
        "clear; n=$(( $(tput cols) * 3 + 10 )); printf \"P\\$ %0${n}d\" 0 | tr 0 a",
        // Drawn once two pictures in a row agree.
        [previous = std::make_shared<QImage>()](const QImage& image) {
            const bool same = !image.isNull() && image == *previous;
            *previous = image;
            return same;
        },
        "printf '\\e[3A\\r\\e[3C\\e[K\\r\\n\\r\\e[K\\r\\n\\r\\e[K\\r\\n\\r\\e[K\\e[3A\\e[3C'",
        "terminal-wrapped-command-erased");
    if (IsSkipped() || HasFatalFailure())
        return;
    const QRect below(area.x() + 8, area.y() + area.height() / 4, area.width() - 40, area.height() * 2 / 3);
    const auto stale = otherPixel(shown, below, shown.pixelColor(below.topLeft()));
    EXPECT_FALSE(stale) << "paint left at " << stale->x() << "," << stale->y()
                        << " (build/artifacts/terminal-wrapped-command-erased.png)";
}

// Two pictures in a row agree: the first part is drawn.
std::function<bool(const QImage&)> drawnOnceStill()
{
    return [previous = std::make_shared<QImage>()](const QImage& image) {
        const bool same = !image.isNull() && image == *previous;
        *previous = image;
        return same;
    };
}

// A line written and deleted at once in the next frame: the row below it, which moves up, is empty
// afterwards, not left showing its old text.
TEST_F(TerminalRepaint, ALineDeletedRightAfterItWasWrittenLeavesNoRowBehind)
{
    runInTwoFrames("printf '\\e[H\\e[2J\\e[12;1Ht\\r\\n\\e[11;1H'", drawnOnceStill(), "printf 'x\\e[M'",
                   "terminal-line-deleted-after-written");
}

// A reverse index at a scroll region's top and a scroll up of it, in one frame: no row keeps text the
// region moved away.
TEST_F(TerminalRepaint, AReverseIndexAndAScrollUpInARegionLeaveNoTextBehind)
{
    runInTwoFrames("printf '\\e[H\\e[2J\\e[10;23r\\e[10;1Hab'", drawnOnceStill(), "printf '\\eM\\e[3S\\r\\n'",
                   "terminal-region-reverse-index-scroll-up");
}

// A double-click on the hosts row opens the terminal in place of the list: the window shows the
// terminal alone, nothing of the list beside it. A hosts list brought back (a new hosts window) shows
// its sidebar as the first one did, nothing of the terminal beside it.
TEST_F(TerminalScreen, TheHostsListAndTheTerminalInItsPlaceLeaveNoPaintBehind)
{
    ASSERT_TRUE(startShell());
    const auto hosts = visibleWindows("^Hosts$");
    ASSERT_FALSE(hosts.empty());
    const auto g = *windowGeometry(hosts.front());
    // The sidebar's lower part, left of the list: one colour in a new user's window.
    const QRect sidebar(g.x + 20, g.y + g.height / 3, g.width / 4 - 20, g.height * 2 / 3 - 20);
    // The window is listed as visible before it has painted: until then the sidebar shows the bare
    // screen's colour, the colour of the screen's corner outside the window.
    QImage first;
    QColor sidebarColour;
    ASSERT_TRUE(eventually([&] {
        first = shot("hosts-list-first.png");
        if (first.isNull())
            return false;
        sidebarColour = first.pixelColor(sidebar.topLeft());
        return sidebarColour != first.pixelColor(first.width() - 1, first.height() - 1);
    })) << "the hosts window did not paint (build/artifacts/hosts-list-first.png)";
    ASSERT_FALSE(otherPixel(first, sidebar, sidebarColour)) << "the sidebar is not one colour";

    // The new user's one row: the default local shell, below the "Pinned" header.
    run({"xdotool", "mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + 147), "click",
         "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(eventually([] { return visibleWindows("^Hosts$").empty(); }))
        << "no terminal took the list's place";
    const auto ready = home.path() / "ready.txt";
    type("clear; touch " + ready.string());
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    // Below the prompt's rows, across the whole width: the terminal's scene colour only.
    const QRect below(g.x + 10, g.y + g.height / 3, g.width - 40, g.height * 2 / 3 - 20);
    QImage terminal;
    std::optional<QPoint> stale;
    EXPECT_TRUE(eventually([&] {
        terminal = shot("hosts-list-replaced-by-terminal.png");
        stale = otherPixel(terminal, below, terminal.pixelColor(below.topLeft()));
        return !stale;
    })) << "paint left beside the terminal at "
        << stale->x() << "," << stale->y() << " (build/artifacts/hosts-list-replaced-by-terminal.png)";

    // A hosts list again: its sidebar as the first one's.
    key("ctrl+shift+h");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Hosts$").empty(); }));
    const auto again = *windowGeometry(visibleWindows("^Hosts$").front());
    const QRect sidebarAgain = sidebar.translated(again.x - g.x, again.y - g.y);
    QImage back;
    EXPECT_TRUE(eventually([&] {
        back = shot("hosts-list-brought-back.png");
        stale = otherPixel(back, sidebarAgain, sidebarColour);
        return !stale;
    })) << "paint left beside the hosts list at "
        << stale->x() << "," << stale->y() << " (build/artifacts/hosts-list-brought-back.png)";
}

} // namespace
