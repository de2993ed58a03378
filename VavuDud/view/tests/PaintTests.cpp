// Direct drawing (fills and glyph masks written into the pixels) against the toolkit's own drawing of the
// same frame: pixel for pixel, after edits, theme and font changes, and only inside the painted region.

#include "ViewFixture.hpp"

#include <VavuDud/LayoutManager.hpp>

#include <MiscUI/FontMetrics.hpp>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>

#include <random>

namespace vavudud::view::testing
{
namespace
{

class PaintTest : public ViewTest
{
  protected:
    LayoutManager& layout() { return cathode->textView()->layoutManager(); }

    QImage grabThroughToolkit()
    {
        layout().setDirectDrawing(false);
        QImage image = grab();
        layout().setDirectDrawing(true);
        EXPECT_EQ(layout().directRuns(), 0);
        return image;
    }

    // Both ways; expects the same pixels (each channel within `tolerance`) and that glyph runs were
    // written directly.
    void expectSameBothWays(const char* what, int tolerance = 0)
    {
        const QImage toolkit = grabThroughToolkit();
        const QImage direct = grab();
        EXPECT_GT(layout().directRuns(), 0) << what;
        expectSame(toolkit, direct, what, tolerance);
    }

    static void expectSame(const QImage& expected, const QImage& actual, const char* what, int tolerance = 0)
    {
        ASSERT_EQ(expected.size(), actual.size()) << what;
        int differing = 0;
        QPoint first;
        for (int y = 0; y < expected.height(); ++y)
        {
            for (int x = 0; x < expected.width(); ++x)
            {
                if (!near(expected.pixelColor(x, y), actual.pixelColor(x, y), tolerance) && differing++ == 0)
                    first = QPoint(x, y);
            }
        }
        EXPECT_EQ(differing, 0) << what << ": first at " << first.x() << "," << first.y() << " expected "
                                << QColor(expected.pixel(first)).name().toStdString() << " drawn "
                                << QColor(actual.pixel(first)).name().toStdString();
    }

    // Whether some pixel of cell (column, row) has exactly `colour` (a glyph's stem or a fill).
    bool cellShows(const QImage& image, int column, int row, QColor colour) const
    {
        for (int y = 0; y < static_cast<int>(cell.height); ++y)
        {
            for (int x = 0; x < static_cast<int>(cell.width); ++x)
            {
                if (image.pixelColor(cellPoint(column, row, x, y)) == colour)
                    return true;
            }
        }
        return false;
    }

    // Rows of random letters, each run of one to four cells in its own 256-colour foreground and
    // background, some bold, underlined or struck through.
    static std::string colouredRows(int count)
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> colour(0, 255), length(1, 4), letter('!', '~'), style(0, 5);
        std::string out;
        for (int row = 0; row < count; ++row)
        {
            for (int column = 0; column < columns;)
            {
                const int n = std::min(length(random), columns - column);
                static const char* const styles[] = {"", "1;", "4;", "9;", "1;4;", ""};
                out += std::string("\x1b[0;") + styles[style(random)] + "38;5;" +
                       std::to_string(colour(random)) + ";48;5;" + std::to_string(colour(random)) + "m";
                for (int i = 0; i < n; ++i)
                    out += static_cast<char>(letter(random));
                column += n;
            }
            out += "\x1b[0m\r\n";
        }
        return out;
    }
};

TEST_F(PaintTest, DirectDrawingEqualsTheToolkitsPixelForPixel)
{
    // Coloured runs, then what the toolkit draws itself beside directly drawn text: italic, a wide
    // character, box drawing, accents (precomposed and combining), a missing glyph, a shadow-free
    // inverse run; the block cursor over a letter, and a selection across rows.
    feed(colouredRows(6) +
         "\x1b[3mitalic\x1b[0m \xe4\xb8\xad\xe6\x96\x87 \xe2\x94\x80\xe2\x94\x82 caf\xc3\xa9 "
         "cafe\xcc\x81 \xf0\x9f\x99\x82 \x1b[7minverse\x1b[0m\r\nplain text under a cursor\x1b[5D");
    cathode->textView()->selection().setRange({20, 70});
    expectSameBothWays("a frame of everything");

    // Inactive: the selection in its secondary colour, the cursor as a frame.
    cathode->textView()->clearFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cathode->textView()->hasFocus(); }, 5000));
    expectSameBothWays("an inactive view");
}

// The run under a block cursor is written directly but for the cursor's cell, whose glyph takes the
// cursor's contrasting colour; a cursor on a line's break covers no glyph. Either way the frame is the
// toolkit's.
TEST_F(PaintTest, TheRunUnderTheCursorLooksAsTheToolkitDrawsIt)
{
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    for (const Case& c :
         {Case{"typing at a line's end above other rows", "first row\r\nsecond row\x1b[H\x1b[9C"},
          Case{"over a letter of a long run", std::string(50, 'a') + "\rbbb"},
          Case{"over an underlined letter", "\x1b[4munderlined\x1b[0m text\x1b[8D"},
          Case{"over a run's first letter", "\x1b[31mred\x1b[0m\x1b[3D"}})
    {
        feed("\x1b[H\x1b[2J" + c.bytes);
        expectSameBothWays(c.name);
    }
}

// Thin strokes (a new installation's setting) and bold simulated in a font without a bold face draw
// each glyph's outline filled and thickened: written directly from cached masks, they are what the
// toolkit draws for the same outline (within the rounding of one blend against its two: fill, stroke).
TEST_F(PaintTest, StrokedGlyphsAreWrittenDirectlyAsTheToolkitDrawsThem)
{
    struct Case
    {
        const char* name;
        const char* family;
        bool thinStrokes;
    };
    for (const Case& c : {Case{"thin strokes", "DejaVu Sans Mono", true},
                          Case{"simulated bold", "DejaVu Math TeX Gyre", false}})
    {
        terminal->setTextFont(Font(c.family, 12));
        terminal->setUseThinStrokes(c.thinStrokes);
        waitForCommits(2);
        cell = cathode->view()->cellSize();
        feed("\x1b[H\x1b[2J" + colouredRows(5) +
             "\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m caf\xc3\xa9 \xe2\x96\x88\xe2\x96\x88 under a "
             "cursor\x1b[3D");
        expectSameBothWays(c.name, 3);
    }
}

// Thin strokes keep the look the earlier drawing gave them (all of a run's outlines filled and stroked
// as one path, without antialiasing), except what it lost: underscores at small sizes fell between
// the pixels' centres and nearly vanished.
TEST_F(PaintTest, ThinStrokesKeepTheirLookAndShowUnderscores)
{
    const Font font("DejaVu Sans Mono", 11);
    terminal->setTextFont(font);
    waitForCommits(1);
    cell = cathode->view()->cellSize();
    const std::string letters = "The quick brown fox, 0123456789 {}#@&%";
    feed("\x1b[H\x1b[2J" + letters + "\r\n____ \xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\r\n");
    const QImage plain = grab();
    terminal->setUseThinStrokes(true);
    waitForCommits(1);
    const QImage thin = grab();

    // The earlier drawing of the first two rows, over the scene colour.
    const QColor text = rgb(Theme::defaultTheme().textColor);
    const QColor scene = thin.pixelColor(cellPoint(columns - 1, rows - 1, 2, 2));
    QImage earlier(thin.size(), thin.format());
    earlier.fill(scene);
    {
        QPainter painter(&earlier);
        const QRawFont raw = QRawFont::fromFont(misc::ui::qFont(font));
        const double baseline = cathode->textView()->baselineOffset();
        int row = 0;
        for (const QString& line : {QString::fromStdString(letters), QStringLiteral("____")})
        {
            QPainterPath path;
            for (int k = 0; k < line.size(); ++k)
            {
                const QChar c = line[k];
                quint32 glyph = 0;
                int count = 1;
                raw.glyphIndexesForChars(&c, 1, &glyph, &count);
                path.addPath(
                    raw.pathForGlyph(glyph).translated(k * cell.width, row * cell.height + baseline));
            }
            painter.fillPath(path, text);
            painter.strokePath(path, QPen(text, 0.8 / 100 * font.pointSize));
            ++row;
        }
    }

    // A cell's ink: how far its pixels are from the scene colour, summed.
    auto ink = [&](const QImage& image, int column, int row) {
        double sum = 0;
        for (int y = 0; y < static_cast<int>(cell.height); ++y)
        {
            for (int x = 0; x < static_cast<int>(cell.width); ++x)
                sum += scene.lightnessF() - image.pixelColor(cellPoint(column, row, x, y)).lightnessF();
        }
        return sum;
    };
    for (int column = 0; column < static_cast<int>(letters.size()); ++column)
    {
        if (letters[static_cast<std::size_t>(column)] == ' ')
            continue;
        const double before = ink(earlier, column, 0), now = ink(thin, column, 0);
        EXPECT_NEAR(now, before, before / 3) << "'" << letters[static_cast<std::size_t>(column)] << "'";
    }
    for (int column = 0; column < 4; ++column)
    {
        EXPECT_LT(ink(earlier, column, 1), 0.5 * ink(plain, column, 1)) << "the earlier underscore";
        EXPECT_GE(ink(thin, column, 1), ink(plain, column, 1)) << "underscore " << column;
    }

    // Full blocks side by side leave no lighter column where they meet: each glyph is drawn on its
    // own, so a fraction of a pixel that two of them share is covered twice, never cancelled.
    const QColor block = thin.pixelColor(cellPoint(6, 1, cell.width / 2, cell.height / 2));
    for (int column = 6; column < 8; ++column)
        EXPECT_TRUE(near(thin.pixelColor(cellPoint(column, 1, cell.width - 1, cell.height / 2)), block, 8));
}

TEST_F(PaintTest, RepaintsShowNewColoursAfterEditsThemeAndFontChanges)
{
    feed("\x1b[31mHHHH\x1b[0m plain");
    QImage image = grab();
    const QColor red = color(153, 0, 0); // the palette's red
    EXPECT_TRUE(cellShows(image, 1, 0, red));

    // One cell edited to another colour: its glyph is drawn in the new one, its neighbours keep theirs.
    feed("\x1b[1;2H\x1b[38;2;0;200;0mH\x1b[0m");
    image = grab();
    EXPECT_TRUE(cellShows(image, 1, 0, color(0, 200, 0)));
    EXPECT_FALSE(cellShows(image, 1, 0, red));
    EXPECT_TRUE(cellShows(image, 3, 0, red)); // the cursor is over the next one
    expectSameBothWays("after an edit");

    // A theme change recolours the default text.
    Theme theme(colors::rgb255(250, 210, 0), colors::rgb255(10, 20, 60), std::nullopt,
                colors::rgb255(0, 120, 255));
    setTheme(theme);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cellShows(grab(), 6, 0, color(250, 210, 0)); }, 5000));
    EXPECT_TRUE(near(grab().pixelColor(cellPoint(20, 3)), color(10, 20, 60), 0));
    expectSameBothWays("after a theme change");

    // A font change makes new cells and new glyph masks.
    perform(Cathode::Action::biggerFontSize);
    const CellSize bigger = fontMetrics()->fixedAdvanceSize(Font("DejaVu Sans Mono", 13));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cathode->view()->cellSize() == bigger; }, 5000));
    cell = bigger;
    EXPECT_TRUE(cellShows(grab(), 1, 0, color(0, 200, 0)));
    expectSameBothWays("after a font change");
}

TEST_F(PaintTest, DirectDrawingStaysInsideThePaintedRegion)
{
    feed(colouredRows(8));
    auto* view = cathode->textView();
    const QColor sentinel(1, 2, 3);
    // Two separate rectangles cutting through cells and glyphs.
    const QRect a(static_cast<int>(cell.width * 3.5), static_cast<int>(cell.height * 1.3),
                  static_cast<int>(cell.width * 6), static_cast<int>(cell.height * 2));
    const QRect b(static_cast<int>(cell.width * 12.2), static_cast<int>(cell.height * 4.6),
                  static_cast<int>(cell.width * 9), static_cast<int>(cell.height * 2.5));
    const QRegion region = QRegion(a) + QRegion(b);
    auto render = [&](bool direct) {
        layout().setDirectDrawing(direct);
        QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(sentinel);
        // The region's bounding rectangle goes to the target offset: keep it where it is in the view.
        view->render(&image, region.boundingRect().topLeft(), region);
        layout().setDirectDrawing(true);
        return image.convertToFormat(QImage::Format_RGB32);
    };
    grab(); // compares the fonts with the toolkit first
    const QImage toolkit = render(false);
    const QImage direct = render(true);
    EXPECT_GT(layout().directRuns(), 0);
    expectSame(toolkit, direct, "a two-rectangle region");
    for (int y = 0; y < direct.height(); ++y)
    {
        for (int x = 0; x < direct.width(); ++x)
        {
            if (region.contains(QPoint(x, y)))
                continue;
            ASSERT_EQ(direct.pixelColor(x, y), sentinel) << "written outside the region at " << x << "," << y;
        }
    }
}

TEST_F(PaintTest, PaintersTheToolkitMustServeDrawWithoutDirectPixels)
{
    feed("\x1b[32mgreen\x1b[0m text");
    auto* view = cathode->textView();
    grab();
    // A painter scaled by a fraction, and a clipped one: the toolkit draws, and the text is still there.
    for (const bool scaled : {true, false})
    {
        QImage image(view->size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        if (scaled)
            painter.scale(1.5, 1.5);
        else
            painter.setClipRect(QRect(0, 0, view->width(), view->height()));
        view->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.end();
        EXPECT_EQ(layout().directRuns(), 0) << (scaled ? "scaled" : "clipped");
        EXPECT_NE(image.pixelColor(static_cast<int>(cell.width), static_cast<int>(cell.height / 2)),
                  QColor(Qt::black));
    }
}

TEST_F(PaintTest, DoubleDensityImagesAreDrawnDirectlyToo)
{
    feed(colouredRows(4) + "\x1b[3mitalic\x1b[0m \xe2\x94\x80 caf\xc3\xa9 plain");
    cathode->textView()->selection().setRange({10, 30});
    auto* view = cathode->textView();
    for (const int scale : {2, 3})
    {
        auto render = [&](bool direct) {
            layout().setDirectDrawing(direct);
            QImage image(view->size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::black);
            view->render(&image);
            layout().setDirectDrawing(true);
            return image.convertToFormat(QImage::Format_RGB32);
        };
        const QImage toolkit = render(false);
        render(true); // compares the fonts at this density first
        const QImage direct = render(true);
        EXPECT_GT(layout().directRuns(), 0) << scale;
        expectSame(toolkit, direct, scale == 2 ? "double density" : "triple density");
    }
    // Back at one pixel a unit, the masks are made again.
    expectSameBothWays("single density after double");
}

TEST_F(PaintTest, ATranslucentSceneShowsNoTraceOfTheFontCheck)
{
    // The font check draws a glyph where the scene colour is about to be laid: a translucent scene
    // would let it show through.
    setTheme(Theme(colors::rgb255(250, 210, 0), colors::rgb255(10, 20, 60, 0.5), std::nullopt,
                   colors::rgb255(0, 120, 255)));
    feed("plain text");
    auto* view = cathode->textView();
    auto render = [&](bool direct) {
        layout().setDirectDrawing(direct);
        // Twice the density: new masks, checked again on the first frame drawn directly.
        QImage image(view->size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::black);
        view->render(&image);
        layout().setDirectDrawing(true);
        return image.convertToFormat(QImage::Format_RGB32);
    };
    const QImage toolkit = render(false);
    expectSame(toolkit, render(true), "the first frame at a new density");
}

TEST_F(PaintTest, EverySelectedRangeIsDrawnAndRepaintedWhenItGoes)
{
    const Theme dark = ThemeManager::makeBasicThemes().dark; // a translucent selection colour
    setTheme(dark);
    feed("hello world\r\nsecond line\r\nthird line");
    auto* view = cathode->textView();
    const QColor scene = rgb(dark.backgroundColor);

    // A column of two cells on three rows, as a rectangular selection makes it: one range a row.
    view->selection().setRanges({{2, 2}, {14, 2}, {26, 2}});
    QImage image = grab();
    const QColor selected = image.pixelColor(cellPoint(2, 0));
    EXPECT_FALSE(near(selected, scene, 4));
    for (int row = 0; row < 3; ++row)
    {
        for (int column = 0; column < 6; ++column)
        {
            const bool inside = column == 2 || column == 3;
            EXPECT_EQ(image.pixelColor(cellPoint(column, row)), inside ? selected : scene)
                << "cell " << column << "," << row;
        }
    }
    expectSameBothWays("a column of ranges");

    // Overlapping ranges (find results, a drag over them) lay the colour once on each cell.
    view->selection().setRanges({{4, 4}, {0, 6}});
    image = grab();
    for (int column = 0; column < 8; ++column)
        EXPECT_EQ(image.pixelColor(cellPoint(column, 0)), selected) << "cell " << column;
    EXPECT_EQ(image.pixelColor(cellPoint(8, 0)), scene);

    // New ranges repaint the cells the old ones covered on the screen, and their own; ranges set and
    // replaced within one frame leave nothing.
    waitForFramesDrawn();
    const QPoint gone = cellPoint(2, 2), old = cellPoint(6, 0), now = cellPoint(8, 1);
    ASSERT_TRUE(near(storedPixels(view).pixelColor(old), selected, 3));
    view->selection().setRanges({{14, 2}, {26, 2}});
    view->selection().setRanges({{19, 4}});
    waitForFramesDrawn();
    const QImage shown = storedPixels(view);
    expectSame(wholeRepaint(view), shown, "ranges replaced", 3);
    EXPECT_TRUE(near(shown.pixelColor(gone), scene, 3));
    EXPECT_TRUE(near(shown.pixelColor(old), scene, 3));
    EXPECT_TRUE(near(shown.pixelColor(now), selected, 3));
}

// One frame's worth of random host output on a `columns` x `rows` screen: text (wide characters and
// glyphs that reach past their cells among it), colours, erases in them, cursor moves, line and
// character inserts and deletes, scroll regions, index and reverse index, scrolls up and down; often two
// line moves or more in one frame.
std::string randomFrame(std::mt19937& random, int columns, int rows)
{
    const auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    const std::string E = "\x1b[";
    // Among them a mark on a letter, marks stacked higher than a row, and a byte no UTF-8 holds.
    static const char* const glyphs[] = {"a",
                                         "m",
                                         "W",
                                         "|",
                                         "_",
                                         "g",
                                         "#",
                                         " ",
                                         "\xe4\xb8\xad",
                                         "\xe6\x96\x87",
                                         "\xe2\x94\x80",
                                         "e\xcc\x81",
                                         "a\xcc\x82\xcc\x83\xcc\x84\xcc\x86\xcc\x87\xcc\x88",
                                         "\xff"};
    static const char* const moves[] = {"L", "M", "S", "T"};
    std::string out;
    const int count = pick(1, 6);
    for (int op = 0; op < count; ++op)
    {
        switch (pick(0, 15))
        {
            case 0:
            case 1:
            case 2:
                for (int n = pick(1, 12); n > 0; --n)
                    out += glyphs[pick(0, static_cast<int>(std::size(glyphs)) - 1)];
                break;
            case 3:
                out += E +
                       (pick(0, 3) == 0 ? "0"
                                        : std::to_string(pick(40, 47)) + ";" + std::to_string(pick(30, 37))) +
                       (pick(0, 4) == 0   ? ";1m"
                        : pick(0, 6) == 0 ? ";3m"
                        : pick(0, 6) == 0 ? ";4m"
                                          : "m");
                break;
            case 4:
                out += E + std::to_string(pick(1, rows)) + ";" + std::to_string(pick(1, columns)) + "H";
                break;
            case 5: out += E + std::to_string(pick(0, 2)) + "K"; break;
            case 6: out += E + std::to_string(pick(0, 2)) + "J"; break;
            case 7: out += E + std::to_string(pick(1, 5)) + "X"; break;
            case 8:
                out += E + std::to_string(pick(1, 3)) + moves[pick(0, 3)];
                out += E + std::to_string(pick(1, 3)) + moves[pick(0, 3)];
                break;
            case 9: {
                const int top = pick(1, rows - 1);
                out += E + std::to_string(top) + ";" + std::to_string(pick(top + 1, rows)) + "r";
                break;
            }
            case 10: out += E + "r"; break;
            case 11:
                out += pick(0, 1) ? "\x1b"
                                    "D"
                                  : "\x1bM";
                break;
            case 12: out += pick(0, 1) ? "\r\n" : "\n"; break;
            case 13: out += E + std::to_string(pick(1, 4)) + (pick(0, 1) ? "@" : "P"); break;
            case 14: out += E + (pick(0, 1) ? "?25l" : "?25h"); break;
            default:
                out += "\x1b"
                       "D\x1bM" +
                       E + std::to_string(pick(1, 2)) + "S";
                break;
        }
    }
    return out;
}

// Every frame a stream of random edits leads to leaves the screen as a whole repaint of the view would
// draw it, pixel for pixel: each frame's repaints, whatever they were, covered every changed pixel.
// Fixed seeds, the window resized now and then; first the shapes once seen left stale.
TEST_F(PaintTest, EveryFrameOfRandomEditsEqualsAWholeRepaint)
{
    auto* view = cathode->textView();
    struct Frames
    {
        std::string name;
        std::vector<std::string> steps;
    };
    std::vector<Frames> runs = {
        {"a line deleted right after it was written", {"\x1b[H\x1b[2J\r\n\r\nt\r\n\x1b[2;1H", "x\x1b[M"}},
        {"a reverse index and a scroll up in a scroll region",
         {"\x1b[H\x1b[2J\x1b[1;9rab", "\x1bM\x1b[3S\r\n", "\x1b[r"}},
        {"two line moves in one frame", {"\x1b[H\x1b[2Jone\r\ntwo\r\nthree", "\x1b[2;1H\x1b[L\x1b[2M"}},
        {"a bar beside wide characters, the row below cleared",
         {"\x1b[H\x1b[2J\x1b[3;1H\xe4\xb8\xad|\r\nxyz", "\x1b[4;1H\x1b[K\x1b[3;1H\xe6\x96\x87m|\x1b[0K"}},
    };
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        std::mt19937 random(seed);
        Frames run{"seed " + std::to_string(seed), {}};
        for (int frame = 0; frame < 12; ++frame)
            run.steps.push_back(randomFrame(random, columns, rows));
        runs.push_back(std::move(run));
    }
    // In the font a machine has by default and in the one the tests otherwise draw with.
    for (const char* family : {"DejaVu Sans Mono", "Noto Sans Mono"})
    {
        terminal->setTextFont(Font(family, 12));
        waitForCommits(1);
        cell = cathode->view()->cellSize();
        window->resize(static_cast<int>(columns * cell.width + 8), static_cast<int>(rows * cell.height + 4));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return terminal->gridSize() == misc::gridSize(columns, rows); }, 5000));
        waitForCommits(0);
        const QSize windowSize = window->size();
        int frames = 0;
        for (std::size_t r = 0; r < runs.size(); ++r)
        {
            feed("\x1b[0m\x1b[r\x1b[H\x1b[2J\x1b[?25h");
            waitForFramesDrawn();
            for (std::size_t f = 0; f < runs[r].steps.size(); ++f)
            {
                // Now and then the window grows or shrinks by a few cells between frames.
                if (r >= 4 && (r * 7 + f) % 11 == 0)
                {
                    const winsize before = terminal->gridSize();
                    const int dx = static_cast<int>((r + f) % 5) - 2,
                              dy = static_cast<int>((r * 3 + f) % 5) - 2;
                    window->resize(windowSize.width() + dx * static_cast<int>(cell.width),
                                   windowSize.height() +
                                       (dy == 0 && dx == 0 ? 1 : dy) * static_cast<int>(cell.height));
                    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->gridSize() != before; }, 5000));
                    waitForCommits(0);
                    waitForFramesDrawn();
                }
                feed(runs[r].steps[f]);
                waitForFramesDrawn();
                ++frames;
                const QImage shown = storedPixels(view);
                ASSERT_FALSE(shown.isNull());
                std::string escaped;
                for (const char c : runs[r].steps[f])
                    escaped += c == '\x1b' ? std::string("\\e") : std::string(1, c);
                const std::string what = std::string(family) + ", " + runs[r].name + ", frame " +
                                         std::to_string(f) + ": \"" + escaped + "\"";
                // Stroked glyphs drawn into the window and into a grab differ by a level or two.
                expectSame(wholeRepaint(view), shown, what.c_str(), 3);
                if (HasFailure())
                    return;
            }
            if (window->size() != windowSize)
            {
                window->resize(windowSize);
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return terminal->gridSize() == misc::gridSize(columns, rows); }, 5000));
                waitForCommits(0);
            }
        }
        EXPECT_GE(frames, 400) << family;
    }
}

// Erases, insertions, deletions and scrolls in a background colour paint it over the cells they
// cover to the right edge of the view, where the line end carries the colour; cells never written
// left of an erase keep the scene colour. Drawn directly and through the toolkit alike.
TEST_F(PaintTest, ErasesInAColourPaintItToTheRightEdge)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        // Cells (column, row) expected in blue, and in the scene colour.
        std::vector<QPoint> blue, scene;
    };
    const std::string blue = "\x1b[44m", reset = "\x1b[0m";
    const int last = columns - 1;
    const std::vector<Case> cases = {
        {"ED 2", blue + "\x1b[2J" + reset + "\x1b[Hab", {{2, 0}, {last, 0}, {0, 5}, {last, rows - 1}}, {}},
        // Text written in the colour stands on it, and so do the blanks a line feed leaves before it.
        {"text after ED 2",
         blue + "\x1b[2J\x1b[Hblue" + reset + "\n",
         {{0, 0}, {3, 0}, {4, 0}, {last, 0}, {0, 1}, {3, 1}, {last, 1}},
         {}},
        {"ED 0",
         "abc\r\n" + blue + "\x1b[J" + reset,
         {{0, 1}, {last, 1}, {last, rows - 1}},
         {{3, 0}, {last, 0}}},
        {"EL 0 after a line feed",
         "abcdefghijkl\n" + blue + "\x1b[K" + reset,
         {{12, 1}, {last, 1}},
         {{0, 1}, {11, 1}, {last, 0}}},
        {"EL 2", "abc\r\ndef" + blue + "\x1b[2K" + reset, {{0, 1}, {last, 1}}, {{last, 0}}},
        // Erased characters take the colour, also past the line's end, and only they: the row's end keeps
        // the scene colour unless the erase reaches the edge.
        {"ECH past the line's end",
         "abcdef\x1b[3D" + blue + "\x1b[10X" + reset,
         {{3, 0}, {12, 0}},
         {{2, 0}, {13, 0}, {last, 0}}},
        {"ECH to the edge",
         "abcdef\x1b[3D" + blue + "\x1b[" + std::to_string(columns) + "X" + reset,
         {{3, 0}, {last, 0}},
         {{2, 0}}},
        {"IL",
         "one\r\ntwo\r\nthree\x1b[2;1H" + blue + "\x1b[2L" + reset,
         {{0, 1}, {last, 2}},
         {{last, 0}, {last, 3}}},
        {"DL",
         "one\r\ntwo\r\nthree\x1b[1;1H" + blue + "\x1b[1M" + reset,
         {{0, rows - 1}, {last, rows - 1}},
         {{last, 0}}},
        {"SU", "one\r\ntwo" + blue + "\x1b[2S" + reset, {{0, rows - 1}, {last, rows - 2}}, {{last, 0}}},
        {"SD", "one\r\ntwo" + blue + "\x1b[1T" + reset, {{0, 0}, {last, 0}}, {{last, 1}}},
        {"scroll in a region",
         "\x1b[3;6r\x1b[6;1H" + blue + "\n" + reset + "\x1b[r",
         {{0, 5}, {last, 5}},
         {{last, 6}, {last, 1}}},
    };
    const QColor expectedBlue = QColor(rgb(Theme::defaultTheme().palette[4]).rgb());
    const QColor sceneColour = QColor(rgb(Theme::defaultTheme().backgroundColor).rgb());
    for (const Case& c : cases)
    {
        feed("\x1b[0m\x1b[H\x1b[2J\x1b[?25l" + c.bytes);
        for (const bool direct : {true, false})
        {
            const QImage image = direct ? grab() : grabThroughToolkit();
            for (const QPoint& p : c.blue)
                EXPECT_EQ(image.pixelColor(cellPoint(p.x(), p.y(), cell.width - 1, cell.height - 1)),
                          expectedBlue)
                    << c.name << (direct ? "" : " (toolkit)") << ": cell " << p.x() << "," << p.y();
            for (const QPoint& p : c.scene)
                EXPECT_EQ(image.pixelColor(cellPoint(p.x(), p.y(), cell.width - 1, cell.height - 1)),
                          sceneColour)
                    << c.name << (direct ? "" : " (toolkit)") << ": cell " << p.x() << "," << p.y();
            // The right edge of the view, past the last whole cell.
            for (const QPoint& p : c.blue)
                EXPECT_EQ(image.pixelColor(image.width() - 1, cellPoint(0, p.y(), 0, 1).y()),
                          image.pixelColor(cellPoint(last, p.y(), 1, 1)))
                    << c.name << ": the edge of row " << p.y();
        }
    }
}

// The cursor block goes from where it was drawn, whatever the resizes in between did to the rows: a
// command's output, the window resized while it runs, then a clear at the prompt.
TEST_F(PaintTest, NoCursorBlockStaysBehindAfterResizes)
{
    auto* view = cathode->textView();
    std::string numbers = "\x1b[H\x1b[2J";
    for (int i = 1; i <= 6; ++i)
        numbers += std::to_string(i) + "\r\n";
    const int steps[][2] = {{-1, -1}, {-3, 0}, {5, 1}, {-7, -1}, {2, 0}};
    for (const auto& step : steps)
    {
        feed(numbers);
        waitForFramesDrawn();
        ShownPixels shown(view);
        const winsize before = terminal->gridSize();
        window->resize(window->width() + static_cast<int>(step[0] * cell.width),
                       window->height() + static_cast<int>(step[1] * cell.height));
        ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->gridSize() != before; }, 5000));
        waitForCommits(0);
        waitForFramesDrawn();
        shown.catchUp();
        feed("\x1b[H\x1b[2J$ ");
        waitForFramesDrawn();
        shown.catchUp();
        expectSame(grab(), shown.image, "after a resize and a clear");
        if (HasFailure())
            return;
    }
}

// Edits repaint only the cells they change, yet every change reaches the screen: each step is drawn
// through the frames the view asks for, and what they left must equal a whole new frame.
TEST_F(PaintTest, EditedCellsRepaintedAloneLeaveTheScreenAsAWholeFrame)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> steps;
        bool unfocused = false;
    };
    const std::string blue = "\x1b[44m", reset = "\x1b[0m", wide = "\xe4\xb8\xad", other = "\xe6\x96\x87";
    const std::string bar = "\x1b[6 q", underline = "\x1b[4 q", block = "\x1b[2 q",
                      edge = std::to_string(columns);
    // Rows of text, and one of them erased in a colour: its end then draws the colour past its last cell.
    std::string numbered;
    for (int i = 1; i < rows; ++i)
        numbered += "line " + std::to_string(i) + "\r\n";
    const std::string green = "\x1b[42m",
                      erasedInGreen = "\x1b[5;1H" + green + "\x1b[K" + reset + "\x1b[9;1H";
    // Not host output: the window made a column and a row smaller, then back at the case's end.
    const std::string smaller = "(the window a column and a row smaller)";
    // A command line that wraps over four rows, erased row by row from its prompt as a shell does for
    // Ctrl+U, in a later frame.
    const std::string wrappedCommand = "P$ " + std::string(3 * columns + 10, 'a');
    const std::string commandErased =
        "\x1b[3A\r\x1b[3C\x1b[K\r\n\r\x1b[K\r\n\r\x1b[K\r\n\r\x1b[K\x1b[3A\x1b[3C";
    const std::vector<Case> cases = {
        {"typing at a prompt", {"$ ", "l", "s", " ", "-", "\b\x1b[K", "\r\n"}},
        // Some plain glyphs reach a pixel past their cells too (under thin strokes W, A, T, X, w beside, |
        // and _ below): a repaint of their cell takes in where they reach, and where a glyph they
        // replaced reached; the glyphs beside it are drawn again there.
        {"a glyph typed that reaches into its neighbours", {"\x1b[?25l" + std::string(60, 'm'), "W", "A"}},
        {"a glyph reaching into its neighbours erased", {"mmmm", "W", "\b\x1b[K", "X\b\x1b[K"}},
        {"a glyph reaching into its neighbours overwritten by a narrower one",
         {"\x1b[?25lmmWmm", "\x1b[1;3Hi", "\x1b[1;2HTT", "\x1b[1;2H  "}},
        {"the cursor leaving a glyph that reaches into its neighbours", {"mmWmm", "\x1b[1;3H", "\x1b[1;6H"}},
        {"glyphs reaching into the row below, and what is written there",
         {"\x1b[?25lab|_", "\x1b[2;3Hxy", "\x1b[2;3H\x1b[K", "\x1b[1;3H\x1b[K"}},
        {"typing at the end of a long run", {std::string(60, 'a'), "l", "s", "\b\x1b[K", "\x1b[1;30Hb"}},
        // A W's edges reach into the cells beside it: a repaint of either neighbour alone (the cursor hidden,
        // so that it repaints nothing else) draws them again.
        {"a neighbour of a glyph reaching past its cell",
         {std::string(50, 'a') + "W", ".", "\x1b[?25l", "\x1b[1;50H.", "\x1b[1;52H\x1b[K", "\x1b[?25h"}},
        {"typing with the cursor hidden",
         {"\x1b[?25l$ ", "a", "b", "\x1b[?25h", "c", "\x1b[?25l", "\x1b[1;1H"}},
        {"a wide character over narrow ones and back",
         {"abcdef", "\x1b[1;2H" + wide, "\x1b[1;3Hx", "\x1b[1;1H" + wide + other, "\x1b[1;2Hy"}},
        {"a coloured erase to the right edge",
         {"abcdef", "\x1b[1;3H" + blue + "\x1b[K" + reset, "\x1b[1;5Hz", "\x1b[1;1H\x1b[K", "q"}},
        {"erased characters in a colour",
         {"abcdefgh", "\x1b[1;3H" + blue + "\x1b[3X" + reset, "\x1b[1;2H\x1b[2X"}},
        {"the cursor moved about",
         {"one\r\ntwo", "\x1b[5;5H", "\x1b[1;2H", "\x1b[2;40H", "\x1b[?25l", "\x1b[3;3H"}},
        // The cells a commit repaints are passed on together at its end, joined where they touch.
        {"an edit and a cursor move in one commit",
         {"mmWmm kkkk", "\x1b[1;1Hk\x1b[1;4H", "\x1b[1;8HW\x1b[1;2H", "\x1b[1;3HA\x1b[1;3H",
          "\x1b[1;5H\x1b[K\x1b[2;1Hx\x1b[1;1H"}},
        {"a glyph reaching past its cell typed beside the cursor's",
         {"kkkWW", "\x1b[1;4H", "\x1b[1;6HW\x1b[1;4H"}},
        {"characters inserted and deleted",
         {"hello world", "\x1b[1;3H\x1b[2@", "\x1b[3P", "\x1b[4hXY\x1b[4l", "\x1b[1;1H\x1b[P", "\x1b[20P"}},
        {"a mark joining the character before", {"cafe", "\xcc\x81", "s"}},
        {"slanted letters overwritten", {"\x1b[3mabcd" + reset, "\x1b[1;2HX", "\x1b[1;3H\x1b[3mY" + reset}},
        {"a rendition changed in place",
         {"abc", "\x1b[1;2H\x1b[7mb" + reset, "\x1b[1;2H\x1b[1;31mb" + reset}},
        {"a line shortened and wrapped",
         {std::string(columns + 5, 'w'), "\x1b[1;10H\x1b[K", "\x1b[2;1H\x1b[2K"}},
        // The cursor covers the cells of the character under it, two for a wide one, and its repaint
        // takes in those cells where it goes and where it was drawn, in every shape.
        {"the cursor on a wide character and on its right half",
         {"ab" + wide + "cd", "\x1b[1;3H", "\x1b[1;4H", "\x1b[1;5H", "\x1b[1;3H", "\x1b[1;2H"}},
        {"the cursor from a wide character to a narrow one and back",
         {wide + "x" + other + "y", "\x1b[1;1H", "\x1b[1;3H", "\x1b[1;4H", "\x1b[1;6H", "\x1b[1;1H"}},
        {"the cursor over wide characters and an erase from it",
         {"$ " + wide + other + "z", "\x1b[1;3H", "\x1b[1;5H", "\x1b[K", "\x1b[1;3H", "\x1b[1;6H"}},
        {"the cursor at the right edge",
         {std::string(columns, 'a'), "\x1b[1;" + std::to_string(columns - 1) + "H", "\x1b[1;" + edge + "H",
          "\x1b[2;" + edge + "H", "\x1b[1;" + std::to_string(columns - 1) + "H" + wide, "\x1b[1;1H",
          "\x1b[1;" + std::to_string(columns - 1) + "H", "\x1b[1;" + edge + "H"}},
        {"the cursor on blanks past the line's end",
         {"abc", "\x1b[1;9H", "\x1b[1;4H", "\x1b[3;20H", "\x1b[1;2H"}},
        {"the cursor as a bar and an underline",
         {"mmW" + wide + "xy", bar, "\x1b[1;4H", "\x1b[1;3H", "\x1b[1;6H", underline, "\x1b[1;4H",
          "\x1b[1;3H", "\x1b[1;8H", block, "\x1b[1;4H"}},
        // Unfocused, the cursor is a hollow block.
        {"the cursor unfocused",
         {"mmW" + wide + "xy", "\x1b[1;4H", "\x1b[1;3H", "\x1b[1;6H", "\x1b[1;8H", "q", bar, "\x1b[1;4H"},
         true},
        // On a wide character's right half the cursor is on the wide character, as on its left half.
        {"the cursor onto and off a wide character's right half",
         {"ab" + wide + "cd", "\x1b[1;4H", "\x1b[1;5H", "\x1b[1;4H", "\x1b[1;2H", "\x1b[1;4H", "\x1b[1;3H",
          "\x1b[1;4H", "\x1b[2;1H", "\x1b[1;4H"}},
        {"the cursor stepped back over wide characters ending a line",
         {wide + other, "\x1b[D", "\x1b[D", "\x1b[D", "\x1b[C", "\x1b[C", "\x1b[C"}},
        {"the cursor on a wide character's right half at the right edge",
         {"\x1b[1;" + std::to_string(columns - 1) + "H" + wide, "\x1b[D", "\x1b[1;1H", "\x1b[1;" + edge + "H",
          "\x1b[2;" + edge + "H", "\x1b[1;" + edge + "H"}},
        {"printed and erased from a wide character's right half",
         {wide + other + "z", "\x1b[1;2H", "y", "\x1b[1;4H", "\x1b[K", "\x1b[1;2H"}},
        {"the cursor on a wide character's right half as a bar and an underline",
         {"mmW" + wide + "xy", bar, "\x1b[1;5H", "\x1b[1;6H", "\x1b[1;5H", "\x1b[1;3H", underline,
          "\x1b[1;5H", "\x1b[1;4H", "\x1b[1;5H", "\x1b[1;7H"}},
        {"the cursor unfocused on a wide character's right half",
         {"mmW" + wide + "xy", "\x1b[1;5H", "\x1b[1;6H", "\x1b[1;5H", "\x1b[1;3H", "\x1b[1;5H"},
         true},
        // A row whose end took a colour draws past its last cell; what a later frame erases around it is
        // repainted too.
        {"a coloured erase, then the screen erased", {numbered, erasedInGreen, "\x1b[H\x1b[2J"}},
        {"a coloured erase, then the screen erased below the cursor",
         {numbered, erasedInGreen, "\x1b[H\x1b[J"}},
        {"a coloured erase, then the rows below it erased", {numbered, erasedInGreen, "\x1b[5;3H\x1b[J"}},
        {"a coloured erase, then a clear", {numbered, erasedInGreen, "\x1b[H\x1b[2J\x1b[3J"}},
        {"a coloured erase, then a scroll",
         {numbered, erasedInGreen, "\x1b[" + std::to_string(rows) + "H\n\n"}},
        {"a coloured erase, then a scroll of the screen", {numbered, erasedInGreen, "\x1b[2S", "\x1b[T"}},
        {"a coloured erase on the last row, then a resize",
         {numbered + "last", "\x1b[" + std::to_string(rows) + ";3H" + green + "\x1b[K" + reset, smaller}},
        {"a command line that wraps, erased", {wrappedCommand, commandErased}},
        {"a command line that wraps, erased in a colour", {wrappedCommand, green + commandErased + reset}},
    };
    auto* view = cathode->textView();
    // Thin strokes, as a new installation draws text, and plain glyphs.
    for (const bool thin : {true, false})
    {
        terminal->setUseThinStrokes(thin);
        waitForCommits(1);
        for (const Case& c : cases)
        {
            feed("\x1b[0m\x1b[H\x1b[2J\x1b[?25h\x1b[0 q");
            if (c.unfocused)
            {
                view->clearFocus();
                ASSERT_TRUE(QTest::qWaitFor([&] { return !view->hasFocus(); }, 5000));
            }
            waitForFramesDrawn();
            ShownPixels shown(view);
            const QSize windowSize = window->size();
            for (const std::string& step : c.steps)
            {
                if (step == smaller)
                {
                    const winsize before = terminal->gridSize();
                    window->resize(windowSize.width() - static_cast<int>(cell.width),
                                   windowSize.height() - static_cast<int>(cell.height));
                    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->gridSize() != before; }, 5000));
                    waitForCommits(0);
                }
                else
                    feed(step);
                waitForFramesDrawn();
                shown.catchUp();
                const std::string what =
                    std::string(c.name) + (thin ? " (thin strokes)" : "") + ", after \"" + step + "\"";
                // Stroked glyphs drawn directly and through the toolkit differ by a level or two.
                expectSame(shown.wholeFrame(), shown.image, what.c_str(), thin ? 3 : 0);
                if (HasFailure())
                    return;
            }
            if (c.unfocused)
                activate();
            if (window->size() != windowSize)
            {
                window->resize(windowSize);
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return terminal->gridSize() == misc::gridSize(columns, rows); }, 5000));
                waitForCommits(0);
            }
        }
    }
}

// A frame repaints the rows whose pixels it changes, whole, and no others: a key echoed repaints its
// row, with the cursor hidden or shown; a glyph whose ink reaches out (a bold bar, a pixel into the row
// below) the row it reaches into as well.
TEST_F(PaintTest, AnEchoedKeyRepaintsItsRowOnly)
{
    auto* view = cathode->textView();
    const auto rowsAt = [&](int first, int last) {
        return QRegion(0, static_cast<int>(first * cell.height), view->width(),
                       static_cast<int>((last - first + 1) * cell.height));
    };
    feed("\x1b[?25l\x1b[H\x1b[2Jecho\r\n\r\nbelow");
    feed("\x1b[1;5H!");
    waitForFramesDrawn();
    for (int column = 5; column < 8; ++column)
    {
        PaintedRegion painted(view);
        feed("k");
        waitForFramesDrawn();
        EXPECT_EQ(painted.region, rowsAt(0, 0)) << "column " << column;
    }
    {
        PaintedRegion painted(view);
        feed("\b\x1b[K");
        waitForFramesDrawn();
        EXPECT_EQ(painted.region, rowsAt(0, 0)) << "erased";
    }
    {
        PaintedRegion painted(view);
        feed("\x1b[1m|");
        waitForFramesDrawn();
        EXPECT_EQ(painted.region, rowsAt(0, 1)) << "a bold bar";
    }
    {
        PaintedRegion painted(view);
        feed("\bk");
        waitForFramesDrawn();
        EXPECT_EQ(painted.region, rowsAt(0, 1)) << "the bar replaced";
    }
    feed("\x1b[0m\x1b[?25h");
    waitForFramesDrawn();
    PaintedRegion painted(view);
    feed("k");
    waitForFramesDrawn();
    EXPECT_EQ(painted.region, rowsAt(0, 0)) << "the cursor shown";
}

// A commit that edits one row and moves the cursor from a second row to a third repaints those three
// rows: none left out for being asked for while the commit was applied, none between them.
TEST_F(PaintTest, ACommitRepaintsTheRowsOfItsEditAndBothCursorCells)
{
    auto* view = cathode->textView();
    const auto row = [&](int r) {
        return QRect(0, static_cast<int>(r * cell.height), view->width(), static_cast<int>(cell.height));
    };
    std::string text = "\x1b[H\x1b[2J";
    for (int r = 0; r < 8; ++r)
        text += "kkkkkkkkkk\r\n";
    feed(text + "\x1b[3;3H");
    waitForFramesDrawn();
    {
        PaintedRegion painted(view);
        feed("\x1b[1;1H!\x1b[6;7H");
        waitForFramesDrawn();
        EXPECT_EQ(painted.region, QRegion(row(0)) + row(2) + row(5)) << "apart";
    }
    // A row with a wide character, drawn the toolkit's way, whose ink may reach the rows beside it: the
    // cursor moved within it and off it repaints those too.
    feed("\x1b[6;1H\xe4\xb8\xad\x1b[6;5H");
    waitForFramesDrawn();
    const QRegion wideAndBeside = QRegion(row(4)) + row(5) + row(6);
    {
        PaintedRegion painted(view);
        feed("\x1b[6;2H");
        waitForFramesDrawn();
        EXPECT_EQ(painted.region, wideAndBeside) << "onto a wide character's right half";
    }
    PaintedRegion painted(view);
    feed("\x1b[1;3H");
    waitForFramesDrawn();
    EXPECT_EQ(painted.region, wideAndBeside + row(0)) << "off a wide character";
}

// A cursor on a wide character's right half is on that character: it is drawn there in every shape, as
// on its left half, never on the character after it; the host is told its real column, and what it
// prints next goes in that column.
TEST_F(PaintTest, ACursorOnAWideCharactersRightHalfIsDrawnOnTheCharacter)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        int wideColumn;      // 0-based; the cursor stands on wideColumn + 1
        std::string printed; // the screen after "y" is printed there, written afresh
    };
    const std::string wide = "\xe4\xb8\xad", orphan = "\xe2\x96\x92";
    const std::string lastTwo = "\x1b[1;" + std::to_string(columns - 1) + "H";
    const std::vector<Case> cases = {
        {"moved to by column", "ab" + wide + "cd\x1b[1;4H", 2, "ab" + orphan + "ycd\x1b[1;5H"},
        {"stepped back onto the line's last character", wide + "\x1b[D", 0, orphan + "y"},
        {"moved up onto it", "x" + wide + "\r\n\x1b[A\x1b[3G", 1, "x" + orphan + "y\r\n\x1b[1;4H"},
        {"at the right edge", lastTwo + wide + "\x1b[D", columns - 2, lastTwo + orphan + "y"},
        {"on one of two units in the text",
         "ab\xf0\x9f\x98\x80"
         "cd\x1b[1;4H",
         2, "ab" + orphan + "ycd\x1b[1;5H"},
        {"between wide characters", wide + wide + wide + "\x1b[1;4H", 2,
         wide + orphan + "y" + wide + "\x1b[1;5H"},
    };
    struct Shape
    {
        const char* name;
        std::string bytes;
        bool unfocused = false;
    };
    const std::vector<Shape> shapes = {{"a block", "\x1b[2 q"},
                                       {"a bar", "\x1b[6 q"},
                                       {"an underline", "\x1b[4 q"},
                                       {"unfocused", "", true}};
    auto* view = cathode->textView();
    for (const Case& c : cases)
    {
        for (const Shape& shape : shapes)
        {
            const std::string what = std::string(c.name) + " (" + shape.name + ")";
            feed("\x1b[0m\x1b[H\x1b[2J\x1b[0 q" + shape.bytes);
            if (shape.unfocused)
            {
                view->clearFocus();
                ASSERT_TRUE(QTest::qWaitFor([&] { return !view->hasFocus(); }, 5000));
            }
            feed(c.bytes);
            const QImage rightHalf = grab();
            feed("\x1b[1;" + std::to_string(c.wideColumn + 1) + "H");
            expectSame(grab(), rightHalf, what.c_str());
            feed("\x1b[1;" + std::to_string(c.wideColumn + 2) + "H\x1b[6n");
            EXPECT_EQ(recorder->take(), "\x1b[1;" + std::to_string(c.wideColumn + 2) + "R") << what;
            feed("y");
            const QImage printed = grab();
            feed("\x1b[H\x1b[2J" + c.printed);
            expectSame(grab(), printed, (what + ", then printed over").c_str());
            if (shape.unfocused)
                activate();
            if (HasFailure())
                return;
        }
    }
}

// The view's refresh is 60 Hz: frames within less than this of the last one wait.
constexpr qint64 RefreshMs = 16;

// A typed key's echo is drawn before its commit returns, even right after another frame: once. A second
// commit for the same key and output nobody typed for wait for the refresh, as does the echo in a view
// nobody sees. Output is committed here as soon as it can be (the test library's waits sleep 10 ms at a
// time); whether a frame waits is asked only while less than a refresh has passed since the last one,
// which on a busy machine may not be so, and then the frame is due anyway.
TEST_F(PaintTest, ATypedKeysEchoIsDrawnAtOnceWithinARefreshOnce)
{
    auto* view = cathode->textView();
    const auto spinUntil = [](const auto& done) {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents();
        ASSERT_TRUE(done());
    };
    const auto feedNow = [&](std::string bytes) {
        terminal->receive(std::move(bytes));
        ++expectedCommits;
        spinUntil([&] { return recorder->updates >= expectedCommits + recorder->gridChanges; });
    };
    // Started last just before a frame: at least as long ago as it, and not much longer.
    QElapsedTimer sinceFrame;
    const auto newFrame = [&](std::string bytes) {
        const auto frames = view->frameCount();
        sinceFrame.start();
        feedNow(std::move(bytes));
        spinUntil([&] {
            if (view->frameCount() != frames)
                return true;
            sinceFrame.start();
            return false;
        });
    };
    const auto expectWaits = [&](const char* what) {
        const bool waits = view->framePending();
        EXPECT_TRUE(waits || sinceFrame.elapsed() >= RefreshMs)
            << what << ", " << sinceFrame.elapsed() << " ms";
    };
    feed("\x1b[?25l\x1b[H\x1b[2J$ ");
    waitForFramesDrawn();

    newFrame("x");
    QTest::keyClick(view, Qt::Key_A);
    EXPECT_EQ(recorder->take(), "a");
    sinceFrame.start();
    auto frames = view->frameCount();
    const auto paints = view->paintCount();
    feedNow("a");
    EXPECT_FALSE(view->framePending());
    EXPECT_EQ(view->frameCount(), frames + 1);
    EXPECT_GT(view->paintCount(), paints);

    frames = view->frameCount();
    feedNow("a");
    expectWaits("a second commit after the key");
    spinUntil([&] { return !view->framePending(); });
    EXPECT_EQ(view->frameCount(), frames + 1);

    newFrame("b");
    feedNow("c");
    expectWaits("output with no key");

    // Hidden, as a tab behind another.
    window->hide();
    newFrame("d");
    QTest::keyClick(view, Qt::Key_E);
    EXPECT_EQ(recorder->take(), "e");
    feedNow("e");
    expectWaits("an echo in a hidden view");
}

// Streamed output, a commit every few milliseconds, is drawn at most once a refresh; a key typed into the
// stream adds one frame for its echo and no more.
TEST_F(PaintTest, StreamedOutputKeepsToTheRefreshAroundATypedKey)
{
    auto* view = cathode->textView();
    waitForFramesDrawn();
    const auto frames = view->frameCount();
    const int commits = recorder->updates;
    QElapsedTimer streaming;
    streaming.start();
    for (int line = 0; streaming.elapsed() < 400; ++line)
    {
        terminal->receive("line " + std::to_string(line) + "\r\n");
        if (line == 20)
        {
            QTest::keyClick(view, Qt::Key_A);
            EXPECT_EQ(recorder->take(), "a");
        }
        QTest::qWait(2);
    }
    const auto elapsed = streaming.elapsed();
    waitForFramesDrawn();
    const auto drawn = static_cast<qint64>(view->frameCount() - frames);
    const int committed = recorder->updates - commits;
    // One at the start, one a refresh, the key's, and the last one after the stream.
    const qint64 allowed = elapsed / RefreshMs + 3;
    EXPECT_LE(drawn, allowed) << committed << " commits in " << elapsed << " ms";
    // Otherwise every commit may have its frame and the limit shows nothing.
    EXPECT_GT(committed, allowed) << "the stream should come faster than the refresh";
}

// Full blocks and box drawing fill their cells to the edges: a column of blocks has no gap between
// rows, a bar none between columns, and frame lines meet.
TEST_F(PaintTest, BlockAndBoxCharactersJoinAcrossCells)
{
    const std::string block = "\xe2\x96\x88", vertical = "\xe2\x94\x82", horizontal = "\xe2\x94\x80";
    feed("\x1b[?25l" + block + block + block + "\r\n" + block + " " + vertical + "\r\n" + block + " " +
         vertical + "\r\n" + horizontal + horizontal + horizontal);
    for (const bool direct : {true, false})
    {
        const QImage image = direct ? grab() : grabThroughToolkit();
        const QColor text = QColor(rgb(Theme::defaultTheme().textColor).rgb());
        // Column 0, rows 0-2: every pixel of the block cells is the text colour.
        for (int y = 0; y < static_cast<int>(3 * cell.height); ++y)
            ASSERT_EQ(image.pixelColor(static_cast<int>(cell.width / 2), y), text)
                << "block column at y " << y;
        for (int x = 0; x < static_cast<int>(3 * cell.width); ++x)
            ASSERT_EQ(image.pixelColor(x, static_cast<int>(cell.height / 2)), text) << "block row at x " << x;
        // The vertical line in column 2 runs through rows 1 and 2 without a break; the horizontal
        // line of row 3 through its three cells.
        const int lineX = static_cast<int>(2 * cell.width + std::floor(cell.width / 2));
        for (int y = static_cast<int>(cell.height); y < static_cast<int>(3 * cell.height); ++y)
            EXPECT_EQ(image.pixelColor(lineX, y), text) << "vertical line at y " << y;
        const int lineY = static_cast<int>(3 * cell.height + std::floor(cell.height / 2));
        for (int x = 0; x < static_cast<int>(3 * cell.width); ++x)
            EXPECT_EQ(image.pixelColor(x, lineY), text) << "horizontal line at x " << x;
    }
}

TEST(DrawnRangesTests, EmptyRangesGoOverlappingOnesJoinInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<TextRange> ranges, drawn;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"an empty selection", {{5, 0}}, {}},
        {"apart, out of order", {{20, 3}, {2, 2}, {10, 0}}, {{2, 2}, {20, 3}}},
        {"overlapping", {{4, 4}, {0, 6}}, {{0, 8}}},
        {"touching", {{0, 3}, {3, 3}}, {{0, 6}}},
        {"one inside another", {{0, 10}, {2, 2}, {12, 1}}, {{0, 10}, {12, 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayoutManager::drawnRanges(c.ranges), c.drawn) << c.name;
}

} // namespace
} // namespace vavudud::view::testing
