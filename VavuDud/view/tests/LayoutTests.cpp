#include "ViewFixture.hpp"

#include <VavuDud/LayoutManager.hpp>

#include <Misc/Utf8.hpp>

#include <MiscUI/AppKit.hpp>

#include <QElapsedTimer>
#include <QScrollBar>
#include <QStackedWidget>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>

namespace vavudud::view::testing
{
namespace
{

TEST(ClipViewTests, SnapsToWholeCellsCentred)
{
    const QRectF frame = snapClipFrame(QRectF(0, 0, 1000, 500), {7, 14});
    EXPECT_EQ(frame, QRectF(6.5, 5, 987, 490));
    EXPECT_EQ(gridSizeForContentSize({1000, 500}, {7, 14}), misc::gridSize(141, 35));
    // Exactly 8 points wider than whole cells: margins of 4.
    EXPECT_EQ(snapClipFrame(QRectF(10, 20, 7 * 20 + 8, 14 * 5 + 4), {7, 14}), QRectF(14, 22, 140, 70));
    // Smaller than the insets: an empty grid, never a negative count.
    EXPECT_EQ(gridSizeForContentSize({5, 3}, {7, 14}), misc::gridSize(0, 0));
    EXPECT_EQ(snapClipFrame(QRectF(0, 0, 5, 3), {7, 14}).size(), QSizeF(0, 0));
}

TEST(LayoutManagerTests, ItalicShearFollowsThePointSizeUpTo28)
{
    EXPECT_NEAR(italicShear(12), -0.2126, 1e-4);
    EXPECT_FLOAT_EQ(italicShear(24), std::tan(static_cast<float>(-24 * std::numbers::pi / 180)));
    // Large fonts stop at the largest size the preferences store, far from the degenerate 90 degrees.
    EXPECT_FLOAT_EQ(italicShear(90), italicShear(28));
    EXPECT_TRUE(std::isfinite(italicShear(90)));
}

TEST(LayoutManagerTests, CellsCountClustersAndSpans)
{
    EXPECT_EQ(cellCount(u"abc\n", 1), 3);
    EXPECT_EQ(cellCount(u"e\u0301x", 1), 2);     // a combining accent joins its letter
    EXPECT_EQ(cellCount(u"\u4e2d\u6587", 2), 4); // wide characters
    EXPECT_EQ(cellCount(u"\U0001F600", 2), 2);   // one character, two UTF-16 units
}

// The view's rows after incremental layout equal a fresh layout of the same text, and each engine line
// is one view row.
TEST_F(ViewTest, ViewRowsEqualEngineRowsAfterRandomStreamsAndResizes)
{
    std::mt19937 random(1234);
    const char* pieces[] = {"hello",
                            " ",
                            "\r\n",
                            "\n",
                            "\x1b[31m",
                            "\x1b[0m",
                            "\x1b[2J",
                            "\x1b[H",
                            "\x1b[K",
                            "\xe4\xb8\xad",
                            "e\xcc\x81",
                            "\t",
                            "\x1b[5;3H",
                            "\x1b[?7l",
                            "\x1b[?7h",
                            "\x1b[1;4m",
                            "0123456789abcdefghijklmnopqrstuvwxyz",
                            "\x1b[3L",
                            "\x1b[2M",
                            "\x1b[10@"};
    for (int round = 0; round < 12; ++round)
    {
        std::string chunk;
        for (int i = 0; i < 60; ++i)
            chunk += pieces[random() % std::size(pieces)];
        feed(chunk);
        if (round % 4 == 3)
        {
            // A new width: the debounced report reaches the terminal, which reflows.
            const int newColumns = 20 + static_cast<int>(random() % 40);
            window->resize(static_cast<int>(newColumns * cell.width + 8), window->height());
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return misc::columns(terminal->gridSize()) == newColumns; }, 5000));
            feed("x");
        }
        auto& layout = cathode->textView()->layoutManager();
        std::vector<TextRange> incremental;
        for (std::int64_t r = 0; r < layout.rowCount(); ++r)
            incremental.push_back(layout.rowRange(r));
        LayoutManager fresh(Color::black(), std::nullopt);
        // A copy: a storage tells one observer only, the view's.
        fresh.setStorage(std::shared_ptr<Storage>(layout.storage()->clone()));
        fresh.setColumns(layout.columns());
        fresh.ensureLayout();
        ASSERT_EQ(fresh.rowCount(), layout.rowCount());
        for (std::int64_t r = 0; r < fresh.rowCount(); ++r)
            ASSERT_EQ(fresh.rowRange(r), incremental[static_cast<std::size_t>(r)]) << "row " << r;
        fresh.setStorage(nullptr);
        // Each engine line is one view row.
        const auto& lines = terminal->primaryEngine().lines();
        const auto engineRows = static_cast<std::int64_t>(lines.size());
        if (layout.rowCount() != engineRows)
        {
            for (std::int64_t r = 0; r < layout.rowCount(); ++r)
            {
                auto rr = layout.rowRange(r);
                std::cerr << r << ": ["
                          << misc::utf8::fromUtf16(std::u16string_view(layout.storage()->string())
                                                       .substr(rr.location, rr.length))
                          << "]\n";
            }
            for (std::size_t l = 0; l < lines.size(); ++l)
                std::cerr << "line " << lines[l].cellCount() << (lines[l].nextWrapLine() ? " wraps" : "")
                          << "\n";
        }
        ASSERT_EQ(layout.rowCount(), engineRows) << "round " << round;
    }
}

TEST_F(ViewTest, CellsShowTheirColoursAndTheBlockCursorItsOwn)
{
    feed("\x1b[41mAB\x1b[0m");
    const QImage image = grab();
    const QColor red = color(153, 0, 0);
    EXPECT_EQ(image.pixelColor(cellPoint(0, 0)), red);
    EXPECT_EQ(image.pixelColor(cellPoint(1, 0)), red);
    // The cursor after "AB", active and block: a filled cell of the cursor colour.
    const QColor cursor = rgb(Theme::defaultTheme().cursorColor);
    EXPECT_TRUE(near(image.pixelColor(cellPoint(2, 0)), cursor));
    EXPECT_TRUE(near(image.pixelColor(cellPoint(2, 0, cell.width - 2, cell.height - 2)), cursor));
    // The rest of the row shows the scene colour.
    EXPECT_TRUE(near(image.pixelColor(cellPoint(5, 0)), rgb(Theme::defaultTheme().backgroundColor)));
}

TEST_F(ViewTest, TheCharacterUnderABlockCursorTakesTheContrastingColour)
{
    feed("WWW\b");
    const QImage image = grab();
    const QColor cursor = rgb(Theme::defaultTheme().cursorColor);
    const QColor text = rgb(Theme::defaultTheme().textColor);
    int contrasting = 0;
    int ownColour = 0;
    for (int y = 0; y < static_cast<int>(cell.height); ++y)
    {
        for (int x = 0; x < static_cast<int>(cell.width); ++x)
        {
            const QColor pixel = image.pixelColor(cellPoint(2, 0, x, y));
            contrasting += near(pixel, Qt::white, 8);
            ownColour += !near(pixel, cursor, 8) && near(pixel, text, 8);
        }
    }
    EXPECT_GT(contrasting, 5);
    EXPECT_EQ(ownColour, 0);
    // The letter before the cursor keeps its colour.
    int before = 0;
    for (int x = 0; x < static_cast<int>(cell.width); ++x)
        before += near(image.pixelColor(cellPoint(1, 0, x, cell.height / 2)), text, 40);
    EXPECT_GT(before, 0);
}

TEST_F(ViewTest, CursorShapesAndTheInactiveFrame)
{
    const QColor cursor = rgb(Theme::defaultTheme().cursorColor);
    const QColor scene = rgb(Theme::defaultTheme().backgroundColor);
    feed("\x1b[5 q"); // beam
    QImage image = grab();
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, 0, cell.height / 2)), cursor));
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, cell.width / 2, cell.height / 2)), scene));

    feed("\x1b[3 q"); // underline
    image = grab();
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, cell.width / 2, cell.height - 1)), cursor));
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, cell.width / 2, cell.height / 2)), scene));

    // Without focus every shape is a one-point frame around the cell.
    cathode->textView()->clearFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cathode->textView()->hasFocus(); }, 5000));
    image = grab();
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, 0, cell.height / 2)), cursor));
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, cell.width / 2, 0)), cursor));
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, cell.width / 2, cell.height / 2)), scene));

    // A hidden cursor draws nothing.
    activate();
    feed("\x1b[2 q\x1b[?25l");
    image = grab();
    EXPECT_TRUE(near(image.pixelColor(cellPoint(0, 0, cell.width / 2, cell.height / 2)), scene));
}

TEST_F(ViewTest, SelectionIsDrawnActiveAndInactive)
{
    setTheme(ThemeManager::makeBasicThemes().dark);
    feed("hello");
    auto* view = cathode->textView();
    const int changes = cathodeRecorder->selectionChanges;
    view->selection().setRange({0, 3});
    EXPECT_EQ(cathodeRecorder->selectionChanges, changes + 1);
    const QColor scene = rgb(ThemeManager::makeBasicThemes().dark.backgroundColor);
    const QImage active = grab();
    const QColor selected = active.pixelColor(cellPoint(1, 0));
    EXPECT_FALSE(near(selected, scene, 4));
    // The selection colour blended over the scene.
    const Color selection = *ThemeManager::makeBasicThemes().dark.selectionColor;
    const QColor expected = rgb(colors::blended(ThemeManager::makeBasicThemes().dark.backgroundColor,
                                                selection.alpha(), colors::withAlpha(selection, 1)));
    EXPECT_TRUE(near(selected, expected, 3))
        << selected.name().toStdString() << " " << expected.name().toStdString();
    EXPECT_TRUE(near(active.pixelColor(cellPoint(4, 0)), scene, 4));

    view->clearFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->hasFocus(); }, 5000));
    const QColor inactive = grab().pixelColor(cellPoint(1, 0));
    EXPECT_FALSE(near(inactive, selected, 1));
    EXPECT_FALSE(near(inactive, scene, 4));
}

// Rows of the cell (0-based, in pixels) whose pixels differ from the scene colour across most of the cell.
std::vector<int> fullWidthLines(const QImage& image, QPoint cellOrigin, CellSize cell, QColor scene)
{
    std::vector<int> lines;
    for (int y = 0; y < static_cast<int>(cell.height); ++y)
    {
        int inked = 0;
        for (int x = 0; x < static_cast<int>(cell.width); ++x)
            inked += !near(image.pixelColor(cellOrigin + QPoint(x, y)), scene, 30);
        if (inked >= static_cast<int>(cell.width) - 1)
            lines.push_back(y);
    }
    return lines;
}

TEST_F(ViewTest, UnderlineStrikethroughItalicAndWideCharacters)
{
    const QColor scene = rgb(Theme::defaultTheme().backgroundColor);
    feed("\x1b[4m__..\x1b[0m\r\n\x1b[9m..\x1b[0m\r\n..\r\n\x1b[3mIIII\x1b[0m\r\nIIII\r\n\xe4\xb8\xad");
    const QImage image = grab();
    // "." has no ink across the cell: a full-width line is the decoration, below the middle for an
    // underline, above the baseline for a strikethrough, none without either.
    const auto underline = fullWidthLines(image, cellPoint(2, 0, 0, 0), cell, scene);
    ASSERT_FALSE(underline.empty());
    EXPECT_GT(underline.front(), static_cast<int>(cell.height / 2));
    const auto strike = fullWidthLines(image, cellPoint(0, 1, 0, 0), cell, scene);
    ASSERT_FALSE(strike.empty());
    EXPECT_LT(strike.back(), static_cast<int>(cell.height * 0.75));
    EXPECT_TRUE(fullWidthLines(image, cellPoint(0, 2, 0, 0), cell, scene).empty());
    // Italic glyphs lean: the same letters draw different pixels.
    EXPECT_NE(image.copy(QRect(cellPoint(0, 3, 0, 0),
                               QSize(static_cast<int>(4 * cell.width), static_cast<int>(cell.height)))),
              image.copy(QRect(cellPoint(0, 4, 0, 0),
                               QSize(static_cast<int>(4 * cell.width), static_cast<int>(cell.height)))));
    // A wide character covers two cells: the cursor after it is in the third.
    const QColor cursor = rgb(Theme::defaultTheme().cursorColor);
    EXPECT_TRUE(near(image.pixelColor(cellPoint(2, 5, 1, 1)), cursor));
    EXPECT_FALSE(near(image.pixelColor(cellPoint(1, 5, 1, 1)), cursor));
    EXPECT_EQ(cathode->textView()->layoutManager().columnForLocation(cathode->textView()->cursor().location),
              2);
}

TEST_F(ViewTest, ParagraphsWrapAtTheGridOrClip)
{
    auto& layout = cathode->textView()->layoutManager();
    feed(std::string(columns + 5, 'w'));
    const auto wrapped = layout.rowCount();
    EXPECT_EQ(layout.rowRange(0).length, columns); // exactly the grid's columns
    feed("\r\n\x1b[?7l" + std::string(columns + 5, 'c'));
    // Without auto-wrap the engine keeps one line, and the view one row.
    EXPECT_LE(layout.rowCount(), wrapped + 1);
    EXPECT_EQ(layout.rowCount(), static_cast<std::int64_t>(terminal->primaryEngine().lineCount()));
}

TEST_F(ViewTest, CursorColourFollowsATheme)
{
    Theme theme(Color::white(), Color::black(), std::nullopt, colors::rgb255(0, 200, 0));
    setTheme(theme);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return near(grab().pixelColor(cellPoint(0, 0)), color(0, 200, 0)); }, 5000));
    EXPECT_EQ(cathode->textView()->layoutManager().contrastingCursorColor(), Color::white());
}

// A second terminal fed the same output as the fixture's, in a window of the same size whose other page
// is in front while the output arrives: a tab in the background.
class HiddenTabTest : public ViewTest, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        ViewTest::SetUp();
        if (HasFatalFailure())
            return;
        hiddenRecorder = std::make_shared<Recorder>();
        hiddenTerminal = Terminal::create(Theme::defaultTheme(), CursorShape::block, testFont(),
                                          misc::gridSize(columns, rows), false, hiddenRecorder);
        auto made = hiddenTerminal->makeCathode();
        hiddenCathode = dynamic_cast<Cathode*>(made.get());
        ASSERT_NE(hiddenCathode, nullptr);
        tabs = std::make_unique<QStackedWidget>();
        tabs->addWidget(hiddenCathode->view());
        tabs->addWidget(new QWidget);
        tabs->resize(window->size());
        tabs->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tabs.get()));
        hiddenTerminal->attach(std::move(made), hiddenCathode->currentGridSize());
        ASSERT_EQ(hiddenCathode->currentGridSize(), misc::gridSize(columns, rows));
    }
    void TearDown() override
    {
        hiddenTerminal.reset();
        tabs.reset();
        ViewTest::TearDown();
    }
    // To both terminals, in chunks of their own.
    void feedBoth(const std::string& bytes)
    {
        hiddenTerminal->receive(bytes);
        ++hiddenCommits;
        feed(bytes);
        ASSERT_TRUE(QTest::qWaitFor([&] { return hiddenRecorder->updates >= hiddenCommits; }, 10000));
    }
    void showHidden()
    {
        tabs->setCurrentIndex(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return hiddenCathode->textView()->isVisible(); }, 5000));
        // What waited is committed first.
        dispatch::drainMain();
    }

    std::shared_ptr<Recorder> hiddenRecorder;
    std::shared_ptr<Terminal> hiddenTerminal;
    Cathode* hiddenCathode = nullptr;
    std::unique_ptr<QStackedWidget> tabs;
    int hiddenCommits = 0;
};

// Output that reaches a tab in the background is laid out when the tab comes forward, and the tab then
// shows exactly what one in front all along shows: rows, scroll position, cursor and pixels; whether it
// followed the end of its text or was scrolled back.
TEST_P(HiddenTabTest, ShowsWhatATabInFrontShows)
{
    const bool scrolledBack = GetParam();
    std::string lines;
    for (int i = 0; i < 30; ++i)
        lines += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " \u4e2d\u6587\x1b[m\r\n";
    feedBoth(lines);
    if (scrolledBack)
    {
        cathode->textView()->scrollToTop();
        hiddenCathode->textView()->scrollToTop();
    }
    tabs->setCurrentIndex(1);
    ASSERT_FALSE(hiddenCathode->textView()->isVisible());
    for (int chunk = 0; chunk < 20; ++chunk)
        feedBoth("\x1b[1;4" + std::to_string(chunk % 8) + "mchunk " + std::to_string(chunk) +
                 " a long line that wraps past the forty columns of the grid\x1b[m\r\n" +
                 std::string(static_cast<std::size_t>(chunk), 'x'));
    feedBoth("\x1b[2Aup two\x1b[K");
    const auto& laidOut = hiddenCathode->textView()->layoutManager();
    const auto& shown = cathode->textView()->layoutManager();
    if (!scrolledBack)
    {
        EXPECT_LT(laidOut.rowCount(), shown.rowCount()); // nothing of it laid out yet
    }

    showHidden();
    auto* front = cathode->textView();
    auto* back = hiddenCathode->textView();
    ASSERT_EQ(laidOut.rowCount(), shown.rowCount());
    for (std::int64_t row = 0; row < shown.rowCount(); ++row)
        ASSERT_EQ(laidOut.rowRange(row), shown.rowRange(row)) << "row " << row;
    EXPECT_EQ(back->topRow(), front->topRow());
    EXPECT_EQ(back->isScrolledToEnd(), !scrolledBack);
    EXPECT_EQ(back->cursor(), front->cursor());
    EXPECT_EQ(laidOut.cursorLocation(), shown.cursorLocation());
    EXPECT_EQ(hiddenTerminal->readableContents(), terminal->readableContents());
    // Both inactive windows: the cursor is drawn alike.
    tabs->clearFocus();
    window->clearFocus();
    QApplication::setActiveWindow(nullptr);
    EXPECT_EQ(back->grab().toImage().convertToFormat(QImage::Format_RGB32), grab());
}

INSTANTIATE_TEST_SUITE_P(Scroll, HiddenTabTest, ::testing::Bool(), [](const auto& param) {
    return param.param ? std::string("ScrolledBack") : std::string("FollowingTheEnd");
});

TEST_F(ViewTest, CursorMovesRepaintOnlyItsRow)
{
    feed("abc");
    auto* view = cathode->textView();
    waitForFramesDrawn();
    const auto paintsBefore = view->paintCount();
    QRegion painted;
    {
        PaintedRegion spy(view);
        feed("\b");
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->paintCount() > paintsBefore; }, 5000));
        waitForFramesDrawn();
        painted = spy.region;
    }
    // The row the cursor moved in, whose glyphs keep to it, and no other.
    EXPECT_EQ(painted, QRegion(0, 0, view->width(), static_cast<int>(cell.height)));
}

TEST_F(ViewTest, OutputAfterAQuietSpellIsPaintedWithinItsCommit)
{
    // Typing: the echo's frame is painted before the commit returns, not at a later pass of the event
    // loop.
    feed("abc");
    auto* view = cathode->textView();
    waitForFramesDrawn();
    QElapsedTimer quiet;
    quiet.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quiet.elapsed() > 40; }, 5000));
    std::vector<int> paintedAtUpdate;
    view->setPaintObserver([&](std::chrono::nanoseconds) { paintedAtUpdate.push_back(recorder->updates); });
    const int before = recorder->updates;
    feed("d");
    ASSERT_FALSE(paintedAtUpdate.empty());
    EXPECT_EQ(paintedAtUpdate.front(), before); // inside the commit: its end was not reported yet
    view->setPaintObserver({});
}

TEST_F(ViewTest, AlternateScreenIsShownAndLeft)
{
    feed("primary");
    feed("\x1b[?1049h");
    feed("alternate");
    EXPECT_TRUE(cathode->usingAlternateScreenBuffer());
    EXPECT_EQ(cathodeRecorder->screenSwitches, std::vector<bool>{true});
    EXPECT_EQ(cathode->textView()->layoutManager().storage(), terminal->alternateEngine().storage());
    EXPECT_TRUE(cathode->validate(Cathode::Action::hideAlternateScreen));
    EXPECT_FALSE(cathode->validate(Cathode::Action::clearScreen));
    EXPECT_LE(cathode->textView()->layoutManager().rowCount(), rows);
    feed("\x1b[?1049l");
    EXPECT_FALSE(cathode->usingAlternateScreenBuffer());
    EXPECT_EQ(cathode->textView()->layoutManager().storage(), terminal->primaryEngine().storage());
    EXPECT_FALSE(cathode->validate(Cathode::Action::hideAlternateScreen));
    EXPECT_TRUE(cathode->validate(Cathode::Action::clearScreen));
    EXPECT_TRUE(terminal->contents().starts_with("primary"));
}

TEST_F(ViewTest, ReadinessOnceAndMinimumContentSize)
{
    EXPECT_EQ(cathodeRecorder->ready, 1);
    EXPECT_EQ(cathodeRecorder->readySize, misc::gridSize(columns, rows));
    auto fresh = std::make_shared<CathodeRecorder>();
    CathodeConfiguration configuration;
    configuration.storage = terminal->primaryEngine().storage();
    configuration.font = testFont();
    Cathode other(configuration);
    other.setDelegate(fresh);
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(other.view());
    host.resize(400, 300);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    host.resize(500, 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.view()->width() == 500; }, 5000));
    EXPECT_EQ(fresh->ready, 1);
    ASSERT_FALSE(fresh->minimumSizes.empty());
    EXPECT_EQ(fresh->minimumSizes.back(), QSizeF(20 * cell.width + 8, 5 * cell.height + 4));
    EXPECT_FALSE(fresh->resizes.empty());
    // Releasing the view controller first takes its view with it; the host stays.
    other.view()->hide();
}

TEST_F(ViewTest, EitherTheTerminalOrTheWindowMayGoFirst)
{
    QPointer<QWidget> view = cathode->view();
    window.reset();
    EXPECT_TRUE(view.isNull());
    EXPECT_EQ(cathode->view(), nullptr);
    feed("still running");
    EXPECT_TRUE(terminal->contents().starts_with("still running"));
    terminal.reset();
}

TEST_F(ViewTest, FontChangesResizeTheCells)
{
    perform(Cathode::Action::biggerFontSize);
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->currentFont().pointSize == 13; }, 5000));
    const CellSize bigger = fontMetrics()->fixedAdvanceSize(Font("DejaVu Sans Mono", 13));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cathode->view()->cellSize() == bigger; }, 5000));
    EXPECT_TRUE(cathode->validate(Cathode::Action::defaultFontSize));
    EXPECT_EQ(cathodeRecorder->minimumSizes.back(), QSizeF(20 * bigger.width + 8, 5 * bigger.height + 4));
    perform(Cathode::Action::defaultFontSize);
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->currentFont().pointSize == 12; }, 5000));
    EXPECT_FALSE(cathode->validate(Cathode::Action::defaultFontSize));
}

} // namespace
} // namespace vavudud::view::testing

namespace vavudud::view::testing
{
namespace
{

// Each repaint a layout asks for: rows, columns, and the reach's four margins.
using Damage = std::array<std::int64_t, 8>;

// A layout of `storage` ten columns wide, laid out, whose repaints go into `damage`; `configure` sets it up
// before it takes the text.
std::unique_ptr<LayoutManager> recordingLayout(const std::shared_ptr<Storage>& storage,
                                               std::vector<Damage>& damage, CellSize cell, double baseline,
                                               const std::function<void(LayoutManager&)>& configure)
{
    auto layout = std::make_unique<LayoutManager>(Color::black(), std::nullopt);
    configure(*layout);
    layout->setDamageHandler(
        [&damage](std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1, QMargins reach) {
            damage.push_back({r0, r1, c0, c1, reach.left(), reach.top(), reach.right(), reach.bottom()});
        });
    layout->setStorage(storage);
    layout->setColumns(10);
    layout->setMetrics(cell, baseline);
    layout->ensureLayout();
    return layout;
}

// Random edits of a storage: after each batch the incremental layout equals a fresh one.
TEST(LayoutManagerTests, IncrementalLayoutEqualsAFreshOne)
{
    std::mt19937 random(99);
    for (int trial = 0; trial < 200; ++trial)
    {
        auto storage = std::make_shared<Storage>(testFont(), Color::black(), Color::black(), Color::white(),
                                                 Theme::defaultTheme().palette, false);
        LayoutManager layout(Color::black(), std::nullopt);
        layout.setStorage(storage);
        layout.setColumns(8);
        layout.ensureLayout();
        std::string log;
        for (int batch = 0; batch < 6; ++batch)
        {
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e)
            {
                const auto length = storage->length();
                const std::int64_t at =
                    static_cast<std::int64_t>(random() % static_cast<unsigned>(length + 1));
                const std::int64_t span =
                    std::min<std::int64_t>(length - at, static_cast<std::int64_t>(random() % 12));
                std::u16string text;
                const int n = static_cast<int>(random() % 20);
                for (int i = 0; i < n; ++i)
                {
                    // Newlines, letters, a combining accent (it joins the character before it, which
                    // may lie before the edit) and CJK letters made wide below.
                    const auto pick = random() % 12;
                    text += pick == 0   ? u'\n'
                            : pick == 1 ? u'\u0301'
                            : pick == 2 ? u'\u4e2d'
                                        : static_cast<char16_t>(u'a' + random() % 26);
                }
                log += "replace(" + std::to_string(at) + "," + std::to_string(span) + ",\"" +
                       misc::utf8::fromUtf16(text) + "\") ";
                storage->replaceCharacters({at, span}, text);
                for (std::size_t i = 0; i < text.size(); ++i)
                {
                    if (text[i] == u'\u4e2d')
                        storage->markWide({at + static_cast<std::int64_t>(i), 1});
                }
                // Now and then a stretch changes only its attributes: wide, or a paragraph that clips.
                const auto now = storage->length();
                if (now > 0 && random() % 5 == 0)
                {
                    const auto from = static_cast<std::int64_t>(random() % static_cast<unsigned>(now));
                    const auto count = std::min<std::int64_t>(now - from, 1 + random() % 6);
                    if (random() % 2 == 0)
                    {
                        storage->markWide({from, count});
                        log += "wide(" + std::to_string(from) + "," + std::to_string(count) + ") ";
                    }
                    else
                    {
                        const auto mode =
                            random() % 2 == 0 ? LineBreakMode::clipping : LineBreakMode::charWrapping;
                        storage->addAttribute(NSParagraphStyleAttributeName, ParagraphStyle{mode},
                                              {from, count});
                        log += "style(" + std::to_string(from) + "," + std::to_string(count) + "," +
                               std::to_string(static_cast<int>(mode)) + ") ";
                    }
                }
            }
            layout.ensureLayout();
            log += "| ";
            LayoutManager fresh(Color::black(), std::nullopt);
            fresh.setStorage(std::shared_ptr<Storage>(storage->clone()));
            fresh.setColumns(8);
            fresh.ensureLayout();
            std::vector<TextRange> a, b;
            for (std::int64_t r = 0; r < layout.rowCount(); ++r)
                a.push_back(layout.rowRange(r));
            for (std::int64_t r = 0; r < fresh.rowCount(); ++r)
                b.push_back(fresh.rowRange(r));
            ASSERT_EQ(a, b) << log;
        }
        layout.setStorage(nullptr);
    }
}

// Text arriving at the end of a paragraph of any length lays out only the rows it touches: the cost
// follows what changed, not the paragraph's length (a megabyte of minified text has no newline).
TEST(LayoutManagerTests, AppendingToALongParagraphLaysOutOnlyItsLastRows)
{
    auto storage = std::make_shared<Storage>(testFont(), Color::black(), Color::black(), Color::white(),
                                             Theme::defaultTheme().palette, false);
    LayoutManager layout(Color::black(), std::nullopt);
    std::int64_t firstDamaged = -1;
    layout.setDamageHandler([&](std::int64_t first, std::int64_t, std::int64_t, std::int64_t, QMargins) {
        if (firstDamaged < 0 || first < firstDamaged)
            firstDamaged = first;
    });
    layout.setStorage(storage);
    layout.setColumns(80);
    storage->replaceCharacters({0, 0}, std::u16string(200000, u'x'));
    layout.ensureLayout();
    ASSERT_EQ(storage->length(), 200001);
    ASSERT_EQ(layout.rowCount(), 2500);
    for (const std::u16string& more : {std::u16string(30, u'y'), std::u16string(100, u'z')})
    {
        firstDamaged = -1;
        storage->replaceCharacters({storage->length() - 1, 0}, more); // before the final newline
        layout.ensureLayout();
        EXPECT_GE(firstDamaged, layout.rowCount() - 3);
    }
    EXPECT_EQ(layout.rowCount(), 2502);
    EXPECT_EQ(layout.rowRange(2501), (TextRange{2501 * 80, 200130 + 1 - 2501 * 80}));
    // An edit in the middle stops once the rows meet the old ones again, and repaints only its row.
    firstDamaged = -1;
    storage->replaceCharacters({1000, 5}, u"abcde");
    layout.ensureLayout();
    EXPECT_EQ(firstDamaged, 12);
    layout.setStorage(nullptr);
}

// Edits that leave a plain row plain (a cell a character, none drawn past its cells) are laid out from
// the edited characters alone: the rows, their counts, the cells repainted and the columns of the
// characters come out as when the rows are wrapped and counted again, the rows as a whole layout's.
TEST(LayoutManagerTests, PlainRowEditsLayOutAsWrappingAgainDoes)
{
    struct Edit
    {
        enum Kind
        {
            Replace, // `range` replaced by `text`
            Wide,
            Colour,
            Italic,
            Clip, // the paragraph style of `range` clips
        } kind;
        TextRange range;
        std::u16string text = {};
    };
    const auto type = [](std::int64_t at, std::u16string text) { return Edit{Edit::Replace, {at, 0}, text}; };
    const auto erase = [](std::int64_t at, std::int64_t count) {
        return Edit{Edit::Replace, {at, count}, u""};
    };
    const auto put = [](std::int64_t at, std::u16string text) {
        return Edit{Edit::Replace, {at, static_cast<std::int64_t>(text.size())}, text};
    };
    struct Case
    {
        const char* name;
        std::u16string text;
        // Each step one batch of edits, laid out at once.
        std::vector<std::vector<Edit>> steps;
    };
    // Rows of 10 cells: "one", the prompt "$ ls", "tail line".
    const std::u16string rows = u"one\n$ ls\ntail line\n";
    const std::vector<Case> cases = {
        {"typing at the end of a prompt", rows, {{type(8, u"x")}, {type(9, u"y")}, {type(10, u" -")}}},
        {"typing and overwriting inside it", rows, {{type(6, u"Q")}, {put(5, u"S")}, {put(4, u"#")}}},
        {"backspace and erase to the end",
         rows,
         {{type(8, u"abc")}, {erase(10, 1)}, {erase(6, 4)}, {erase(5, 1)}}},
        {"typing to the edge and past it",
         rows,
         {{type(8, u"abcdef")}, {type(14, u"g")}, {type(15, u"h")}, {erase(14, 2)}, {type(14, u"i")}}},
        {"a wide character typed and erased",
         rows,
         {{type(8, u"\u4e2d"), {Edit::Wide, {8, 1}}}, {type(9, u"x")}, {erase(8, 2)}, {type(8, u"y")}}},
        {"a mark joining the character before", rows, {{type(8, u"\u0301")}, {type(9, u"x")}, {erase(8, 1)}}},
        {"colours and slanted letters",
         rows,
         {{{Edit::Colour, {5, 2}}},
          {type(8, u"x")},
          {{Edit::Italic, {6, 1}}},
          {type(9, u"y")},
          {erase(6, 1)}}},
        {"a newline typed and erased",
         rows,
         {{type(6, u"\n")}, {type(9, u"x")}, {erase(6, 1)}, {erase(3, 1)}}},
        {"edits at a row's start and of the row before",
         rows,
         {{type(4, u"z")}, {erase(2, 1)}, {erase(1, 2), type(4, u"w")}, {put(3, u"v")}, {type(6, u"u")}}},
        {"several edits in one batch",
         rows,
         {{type(8, u"a"), type(5, u"b")},
          {type(1, u"c"), type(9, u"d")},
          {type(9, u"e"), type(16, u"f")},
          {type(10, u"g"), put(15, u"T")}}},
        // Rows are counted as they are laid out again: the first edit of a row counts it and the one before.
        {"the row before not counted yet", rows, {{type(15, u"x")}, {type(8, u"y")}, {type(9, u"z")}}},
        {"rows joined by an erase",
         u"one\n$ ls\ntail\n",
         {{type(12, u"\u4e2d"), {Edit::Wide, {12, 1}}}, {type(8, u"x")}, {erase(6, 7)}}},
        {"the last row of a wrapped paragraph",
         u"one\n0123456789ab\n",
         {{type(16, u"c")},
          {{Edit::Clip, {14, 2}}},
          {type(17, u"defghij")},
          {type(24, u"k")},
          {erase(24, 1)}}},
        {"the last row, without a newline",
         u"one\n$ ls",
         {{type(8, u"x")}, {type(9, u"y"), type(5, u"z")}, {erase(9, 1)}, {type(9, u"abcdef")}}},
        {"a paragraph that clips",
         rows,
         {{{Edit::Clip, {4, 5}}}, {type(8, u"abcdefgh")}, {type(16, u"i")}, {erase(10, 3)}}},
        {"the first row", rows, {{type(3, u"!")}, {put(0, u"O")}, {erase(0, 1)}, {type(0, u"n")}}},
    };
    const CellSize cell = fontMetrics()->fixedAdvanceSize(testFont());
    const double baseline = std::round(cell.height * 0.8);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Laid out from the edited characters where it can, and always by wrapping and counting.
        std::array<std::shared_ptr<Storage>, 2> storages;
        std::array<std::unique_ptr<LayoutManager>, 2> layouts;
        std::array<std::vector<Damage>, 2> damage;
        for (std::size_t i = 0; i < 2; ++i)
        {
            storages[i] = std::make_shared<Storage>(testFont(), Color::black(), Color::black(),
                                                    Color::white(), Theme::defaultTheme().palette, false);
            storages[i]->replaceCharacters({0, 0}, c.text);
            layouts[i] = recordingLayout(storages[i], damage[i], cell, baseline,
                                         [i](LayoutManager& layout) { layout.setPlainShortcuts(i == 0); });
            // Drawn once: the cells an edit repaints take in how far their glyphs reach, known from then on.
            QImage image(static_cast<int>(10 * cell.width), static_cast<int>(8 * cell.height),
                         QImage::Format_ARGB32_Premultiplied);
            PainterOnDemand painter(image, QPoint());
            LayoutManager::DrawContext context;
            context.rowsTo = layouts[i]->rowCount();
            context.xTo = image.width();
            context.sceneArea = image.rect();
            layouts[i]->draw(painter, context);
        }
        for (std::size_t step = 0; step < c.steps.size(); ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step));
            for (std::size_t i = 0; i < 2; ++i)
            {
                Storage& storage = *storages[i];
                damage[i].clear();
                for (const Edit& edit : c.steps[step])
                {
                    switch (edit.kind)
                    {
                        case Edit::Replace: storage.replaceCharacters(edit.range, edit.text); break;
                        case Edit::Wide: storage.markWide(edit.range); break;
                        case Edit::Colour:
                            storage.addAttribute(NSForegroundColorAttributeName, Color::fromWhite(0.5, 1),
                                                 edit.range);
                            break;
                        case Edit::Italic:
                            storage.addAttribute(VavuDudItalicAttribute, true, edit.range);
                            break;
                        case Edit::Clip:
                            storage.addAttribute(NSParagraphStyleAttributeName,
                                                 ParagraphStyle{LineBreakMode::clipping}, edit.range);
                            break;
                    }
                }
                layouts[i]->ensureLayout();
            }
            const LayoutManager& quick = *layouts[0];
            const LayoutManager& wrapped = *layouts[1];
            LayoutManager whole(Color::black(), std::nullopt);
            whole.setStorage(std::shared_ptr<Storage>(storages[0]->clone()));
            whole.setColumns(10);
            whole.ensureLayout();
            ASSERT_EQ(quick.rowCount(), wrapped.rowCount());
            ASSERT_EQ(quick.rowCount(), whole.rowCount());
            for (std::int64_t r = 0; r < quick.rowCount(); ++r)
            {
                EXPECT_EQ(quick.rowRange(r), wrapped.rowRange(r)) << "row " << r;
                EXPECT_EQ(quick.rowRange(r), whole.rowRange(r)) << "row " << r;
                const auto a = quick.rowCells(r), b = wrapped.rowCells(r);
                EXPECT_TRUE(a == b) << "row " << r << ": " << a.cells << (a.plain ? " plain" : "")
                                    << " against " << b.cells << (b.plain ? " plain" : "");
            }
            EXPECT_EQ(damage[0], damage[1]);
            for (std::int64_t at = 0; at <= storages[0]->length(); ++at)
                EXPECT_EQ(quick.columnForLocation(at), whole.columnForLocation(at)) << "location " << at;
            whole.setStorage(nullptr);
            if (HasFailure())
                return;
        }
    }
}

// A commit's repaints held to its end cover the pixels they cover passed on one by one, in fewer
// rectangles: each of the cursor's cells once, and cells of a row that touch as one.
TEST(LayoutManagerTests, RepaintsHeldToACommitsEndCoverTheSamePixels)
{
    struct BlockCursor final : LayoutManagerDelegate
    {
        bool visible = true;
        CellSize cell;
        [[nodiscard]] CursorShape cursorShape() const override { return CursorShape::block; }
        [[nodiscard]] bool isCursorVisible() const override { return visible; }
        [[nodiscard]] bool isInactive() const override { return false; }
        [[nodiscard]] CellSize cellSize() const override { return cell; }
    };
    struct Step
    {
        TextRange replaced;
        std::u16string text;
        std::int64_t cursor;
        bool visible = true;
    };
    struct Case
    {
        const char* name;
        std::u16string text;
        std::int64_t cursor;
        std::vector<Step> steps;
    };
    // Rows of 10 cells: "one", the prompt "$ ls", "tail line".
    const std::u16string rows = u"one\n$ ls\ntail line\n";
    const std::vector<Case> cases = {
        {"typing at the end of a prompt",
         rows,
         8,
         {{{8, 0}, u"x", 9}, {{9, 0}, u"y", 10}, {{10, 0}, u"W", 11}}},
        // W, A, T and X reach past their cells under thin strokes.
        {"glyphs reaching past their cells typed beside the cursor",
         u"one\nkkWW\n",
         6,
         {{{8, 0}, u"W", 6}, {{6, 1}, u"A", 7}, {{9, 0}, u"X", 5}, {{4, 2}, u"TT", 6}}},
        {"an edit and the cursor moved elsewhere",
         rows,
         8,
         {{{1, 1}, u"W", 14}, {{14, 1}, u"T", 2}, {{5, 2}, u"", 15}, {{0, 0}, u"", 15}}},
        {"the cursor moved and hidden",
         rows,
         8,
         {{{0, 0}, u"", 0}, {{0, 0}, u"", 13}, {{3, 0}, u"v", 13, false}, {{0, 0}, u"", 3}}},
        {"a newline typed", rows, 8, {{{8, 0}, u"\n", 9}, {{9, 0}, u"z", 10}}},
    };
    const CellSize cell = fontMetrics()->fixedAdvanceSize(testFont());
    const double baseline = std::round(cell.height * 0.8);
    const QSize size(static_cast<int>(10 * cell.width), static_cast<int>(8 * cell.height));
    // The view's pixels of each repaint.
    const auto pixels = [&](const std::vector<Damage>& damage) {
        QRegion region;
        for (const auto& [r0, r1, c0, c1, left, top, right, bottom] : damage)
        {
            const auto x = static_cast<int>(std::floor(static_cast<double>(c0) * cell.width));
            const int xEnd = c1 == LayoutManager::ToEnd
                                 ? size.width()
                                 : static_cast<int>(std::ceil(static_cast<double>(c1 + 1) * cell.width));
            const auto y = static_cast<int>(std::floor(static_cast<double>(r0) * cell.height));
            const int yEnd = r1 == LayoutManager::ToEnd
                                 ? size.height()
                                 : static_cast<int>(std::ceil(static_cast<double>(r1 + 1) * cell.height));
            if (xEnd > x && yEnd > y)
                region += QRect(x, y, std::min(xEnd, size.width()) - x, yEnd - y)
                              .marginsAdded(QMargins(static_cast<int>(left), static_cast<int>(top),
                                                     static_cast<int>(right), static_cast<int>(bottom)));
        }
        return region;
    };
    for (const bool thin : {true, false})
    {
        std::size_t heldCount = 0, count = 0;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (thin ? " (thin strokes)" : ""));
            BlockCursor cursor;
            cursor.cell = cell;
            std::array<std::shared_ptr<Storage>, 2> storages;
            std::array<std::unique_ptr<LayoutManager>, 2> layouts;
            std::array<std::vector<Damage>, 2> damage;
            QImage image(size, QImage::Format_ARGB32_Premultiplied);
            // Drawn as a frame would: the glyphs' reach is known from then on, and the cursor painted.
            const auto draw = [&](LayoutManager& layout) {
                PainterOnDemand painter(image, QPoint());
                LayoutManager::DrawContext context;
                context.rowsTo = layout.rowCount();
                context.xTo = image.width();
                context.sceneArea = image.rect();
                layout.draw(painter, context);
            };
            for (std::size_t i = 0; i < 2; ++i)
            {
                storages[i] = std::make_shared<Storage>(testFont(), Color::black(), Color::black(),
                                                        Color::white(), Theme::defaultTheme().palette, thin);
                storages[i]->replaceCharacters({0, 0}, c.text);
                layouts[i] =
                    recordingLayout(storages[i], damage[i], cell, baseline,
                                    [&cursor](LayoutManager& layout) { layout.setDelegate(&cursor); });
                layouts[i]->setCursorLocation(c.cursor);
                draw(*layouts[i]);
            }
            for (std::size_t step = 0; step < c.steps.size(); ++step)
            {
                SCOPED_TRACE("step " + std::to_string(step));
                const Step& s = c.steps[step];
                cursor.visible = s.visible;
                for (std::size_t i = 0; i < 2; ++i)
                {
                    damage[i].clear();
                    const bool held = i == 0;
                    if (held)
                        layouts[i]->holdDamage();
                    if (s.replaced.length > 0 || !s.text.empty())
                        storages[i]->replaceCharacters(s.replaced, s.text);
                    layouts[i]->ensureLayout();
                    layouts[i]->setCursorLocation(s.cursor);
                    if (held)
                        layouts[i]->releaseDamage();
                    // Every other commit is drawn: the cursor was painted last where it was, or before.
                    if (step % 2 == 1)
                        draw(*layouts[i]);
                }
                EXPECT_EQ(pixels(damage[0]), pixels(damage[1]));
                EXPECT_LE(damage[0].size(), damage[1].size());
                heldCount += damage[0].size();
                count += damage[1].size();
            }
            for (auto& layout : layouts)
                layout->setStorage(nullptr);
            if (HasFailure())
                return;
        }
        EXPECT_LT(heldCount, count);
    }
}

// Two cells' repaints joined are one rectangle of just their pixels, whatever the cells' width; cells of a
// row that overlap or touch, reaching as far up and down, join.
TEST(LayoutManagerTests, CellRepaintsJoinIntoJustTheirPixels)
{
    using Cells = LayoutManager::CellDamage;
    std::vector<Cells> cells;
    for (const std::int64_t row : {0, 1})
    {
        for (std::int64_t first = 0; first < 3; ++first)
        {
            for (std::int64_t last = first; last < first + 2; ++last)
            {
                for (const int left : {0, 1, 3})
                {
                    for (const int right : {0, 1, 3})
                    {
                        for (const int top : {0, 1})
                        {
                            for (const int bottom : {0, 1})
                                cells.push_back({row, first, last, QMargins(left, top, right, bottom)});
                        }
                    }
                }
            }
        }
    }
    for (const double width : {7.0, 7.4, 8.6})
    {
        SCOPED_TRACE("cells " + std::to_string(width) + " wide");
        constexpr double Height = 15.3;
        // As the view takes them.
        const auto pixels = [&](const Cells& c) {
            const auto x = static_cast<int>(std::floor(static_cast<double>(c.firstColumn) * width));
            const auto xEnd = static_cast<int>(std::ceil(static_cast<double>(c.lastColumn + 1) * width));
            const auto y = static_cast<int>(std::floor(static_cast<double>(c.row) * Height));
            const auto yEnd = static_cast<int>(std::ceil(static_cast<double>(c.row + 1) * Height));
            return QRegion(QRect(x, y, xEnd - x, yEnd - y).marginsAdded(c.reach));
        };
        for (const Cells& a : cells)
        {
            for (const Cells& b : cells)
            {
                const std::optional<Cells> both = LayoutManager::joined(a, b);
                const bool touch =
                    a.row == b.row && a.firstColumn <= b.lastColumn + 1 && b.firstColumn <= a.lastColumn + 1;
                if (both)
                {
                    EXPECT_EQ(pixels(*both), pixels(a) + pixels(b))
                        << a.firstColumn << ".." << a.lastColumn << " and " << b.firstColumn << ".."
                        << b.lastColumn;
                }
                else if (touch && a.reach == b.reach)
                    ADD_FAILURE() << a.firstColumn << ".." << a.lastColumn << " and " << b.firstColumn << ".."
                                  << b.lastColumn << " not joined";
                if (HasFailure())
                    return;
            }
        }
    }
}

} // namespace
} // namespace vavudud::view::testing
