// Direct drawing (fills and glyph masks written into the pixels) against the toolkit's own drawing of the
// same frame: pixel for pixel, after edits, theme and font changes, and only inside the painted region.

#include "ViewFixture.hpp"

#include <VavuDud/LayoutManager.hpp>

#include <MiscUI/FontMetrics.hpp>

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

    // New ranges repaint the cells the old ones covered, and their own.
    const QPoint gone = cellPoint(2, 2), old = cellPoint(6, 0), now = cellPoint(8, 1);
    {
        PaintedRegion painted(view);
        view->selection().setRanges({{14, 2}, {26, 2}});
        view->selection().setRanges({{19, 4}});
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return painted.region.contains(gone) && painted.region.contains(old) &&
                       painted.region.contains(now);
            },
            5000));
    }
    image = grab();
    EXPECT_EQ(image.pixelColor(gone), scene);
    EXPECT_EQ(image.pixelColor(old), scene);
    EXPECT_EQ(image.pixelColor(now), selected);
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
