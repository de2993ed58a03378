#pragma once
// Lays a terminal storage out on the cell grid and draws it with QPainter.
//
// View rows are engine rows: each paragraph (text up to and including a newline) wraps at exactly the
// grid's columns counted in cells, a wide character never split, or stays one clipped row when its
// paragraph style says so. The storage's edit observer only records the edited ranges; ensureLayout(),
// once per commit, lays out again just the paragraphs they touch and reports the rows to repaint.
// Drawing walks the attribute runs of the rows asked for: one glyph run per attribute run, with the
// font, colours and decorations of each shared run dictionary worked out once.
//
// The cursor and the character under a block cursor are drawn from view-only state: moving the cursor
// never edits the storage. Main thread.

#include <VavuDudEngine/Storage.hpp>
#include <VavuDudEngine/Types.hpp>

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QMargins>
#include <QPen>
#include <QPoint>
#include <QRawFont>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QSize>
#include <QTransform>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class QImage;
class QPaintDevice;
class QPaintEngine;
class QPainter;

namespace vavudud::view
{

// What the layout manager asks of the text view when it draws the cursor.
class LayoutManagerDelegate
{
  public:
    virtual ~LayoutManagerDelegate() = default;
    [[nodiscard]] virtual CursorShape cursorShape() const = 0;
    // The terminal's cursor is visible and nothing is being composed.
    [[nodiscard]] virtual bool isCursorVisible() const = 0;
    // The view is not the focused widget of an active window.
    [[nodiscard]] virtual bool isInactive() const = 0;
    [[nodiscard]] virtual CellSize cellSize() const = 0;
};

// The painter a draw goes through, begun when first asked for: a draw that writes all it shows straight
// into an image's pixels needs none, and beginning one on a window's image costs more than such a draw.
// Either one already begun (whose state the draw leaves as it found it), or one begun on `image`, its
// origin at `origin` in the image's pixels, on the image's system clip.
class PainterOnDemand
{
  public:
    explicit PainterOnDemand(QPainter& begun);
    PainterOnDemand(QImage& image, QPoint origin);
    PainterOnDemand(const PainterOnDemand&) = delete;
    PainterOnDemand& operator=(const PainterOnDemand&) = delete;
    ~PainterOnDemand();

    QPainter& operator*() { return painter(); }
    QPainter* operator->() { return &painter(); }
    // What a painter would paint with, asked without beginning one.
    [[nodiscard]] QPaintEngine* paintEngine() const;
    [[nodiscard]] QPaintDevice* device() const;
    [[nodiscard]] QTransform deviceTransform() const;
    // Unclipped, opaque, source-over, with whole-pixel antialiased text: as a fresh painter paints.
    [[nodiscard]] bool paintsAsFresh() const;

  private:
    QPainter& painter();

    QPainter* painter_ = nullptr;
    QImage* image_ = nullptr;
    QPoint origin_;
    std::unique_ptr<QPainter> own_;
};

// The italic shear of a font of `pointSize` points: tan(-p degrees), p capped at 28 (the largest size
// the preferences store) so large fonts never reach the degenerate angles near 90 degrees.
[[nodiscard]] float italicShear(double pointSize);

class LayoutManager
{
  public:
    // Cells of rows [firstRow, lastRow] and columns [firstColumn, lastColumn] need drawing again, and
    // the pixels `reach` beyond them, where their glyphs' ink reaches past the cells; a last row or
    // column of `ToEnd` reaches to the end.
    static constexpr std::int64_t ToEnd = INT64_MAX;
    using DamageHandler =
        std::function<void(std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn,
                           std::int64_t lastColumn, QMargins reach)>;

    LayoutManager(Color cursorColor, std::optional<Color> selectionColor);
    ~LayoutManager();
    LayoutManager(const LayoutManager&) = delete;
    LayoutManager& operator=(const LayoutManager&) = delete;

    // Shows `storage` (laid out afresh at the next ensureLayout()).
    void setStorage(std::shared_ptr<Storage> storage);
    [[nodiscard]] const std::shared_ptr<Storage>& storage() const { return storage_; }
    void setDelegate(LayoutManagerDelegate* delegate) { delegate_ = delegate; }
    void setDamageHandler(DamageHandler handler) { damage_ = std::move(handler); }
    // The wrapping width in cells; 0 wraps nothing.
    void setColumns(int columns);
    [[nodiscard]] int columns() const { return columns_; }
    void setMetrics(CellSize cellSize, double baselineOffset);

    // Lays out what changed since the last call.
    void ensureLayout();
    // Forgets the rows: the next ensureLayout() lays out everything, and edits until then cost nothing
    // here.
    void invalidateLayout()
    {
        needsFullLayout_ = true;
        dirty_.clear();
    }
    [[nodiscard]] std::int64_t rowCount() const { return static_cast<std::int64_t>(rowStarts_.size()); }
    // The characters of a row, its newline included.
    [[nodiscard]] TextRange rowRange(std::int64_t row) const;
    // The row holding the character at `location` (the last row for the end of the text).
    [[nodiscard]] std::int64_t rowForLocation(std::int64_t location) const;
    // The cell column where the character at `location` starts in its row.
    [[nodiscard]] std::int64_t columnForLocation(std::int64_t location) const;
    // The row's width as last laid out (see RowCells), counted for the few rows of typing and prompts.
    [[nodiscard]] auto rowCells(std::int64_t row) const
    {
        return rowCells_.at(static_cast<std::size_t>(row));
    }
    // Whether an edit that leaves a plain row plain is laid out from the edited characters alone, and a
    // column in a plain row is the offset from its start (the default); off, rows are wrapped and
    // counted again and columns counted cell by cell. Tests compare the two.
    void setPlainShortcuts(bool allowed) { plainShortcuts_ = allowed; }
    // The character covering cell (column, row); the row's end (its newline) past its last cell.
    [[nodiscard]] std::int64_t locationForCell(std::int64_t column, std::int64_t row) const;

    // --- Cursor and selection colours -------------------------------------------------------------
    [[nodiscard]] std::int64_t cursorLocation() const { return cursorLocation_; }
    void setCursorLocation(std::int64_t location);
    // Works out again how the cursor cell is drawn and repaints it.
    void refreshCursor();
    // Between these two, repaints of cells within a row are collected and passed on when the second is
    // called, each of the cursor's cells once and cells that touch as one: a commit lays out its edits,
    // refreshes the cursor and moves it, and each step would repaint much the same cells again. A cell is
    // still taken where the text was laid out when it was asked for.
    void holdDamage() { holdingDamage_ = true; }
    void releaseDamage();
    // Cells of one row to repaint, and how far past them.
    struct CellDamage
    {
        std::int64_t row = 0, firstColumn = 0, lastColumn = 0;
        QMargins reach;
    };
    // The repaint of both, where it is one rectangle in the view's pixels.
    [[nodiscard]] static std::optional<CellDamage> joined(const CellDamage& a, const CellDamage& b);
    [[nodiscard]] const Color& cursorColor() const { return cursorColor_; }
    [[nodiscard]] const Color& contrastingCursorColor() const { return contrastingCursorColor_; }
    void setCursorColor(const Color& color);
    [[nodiscard]] const std::optional<Color>& selectionColor() const { return selectionColor_; }
    [[nodiscard]] const std::optional<Color>& secondarySelectionColor() const
    {
        return secondarySelectionColor_;
    }
    void setSelectionColor(std::optional<Color> color);
    // Marks rows for drawing again.
    void invalidateRows(std::int64_t first, std::int64_t last);
    void invalidateRange(TextRange range);
    // Marks the rows of every range; many ranges mark the rows from the first to the last at once.
    void invalidateRanges(std::span<const TextRange> ranges);
    // A selection's ranges as they are drawn: the non-empty ones in order, overlapping or touching ones
    // joined (a translucent colour is laid once on every cell).
    [[nodiscard]] static std::vector<TextRange> drawnRanges(std::span<const TextRange> ranges);

    // --- Drawing ----------------------------------------------------------------------------------
    struct DrawContext
    {
        std::int64_t firstRow = 0;             // the row drawn at y = 0
        std::int64_t rowsFrom = 0, rowsTo = 0; // rows to draw, [from, to)
        double xFrom = 0, xTo = 0;             // horizontal extent to draw
        Color sceneColor = Color::white();
        // The selected characters: non-empty ranges in order, none overlapping (see drawnRanges()).
        std::span<const TextRange> selection;
        std::optional<Color> defaultSelection; // the toolkit's selection colour, without a theme one
        bool inactive = false;
        QRect sceneArea; // filled with the scene colour before the rows are drawn (painter coordinates)
        // The part of the screen this draw repaints; empty when drawing elsewhere (a grab, a print).
        QRegion screen;
        QSize screenSize; // the view's size, where `screen` is not empty
        // Composed text the view draws over row `composedRow`: a hash of it, 0 for none.
        std::uint64_t composed = 0;
        std::int64_t composedRow = -1;
    };
    void draw(PainterOnDemand& painter, const DrawContext& context);

    // --- What the screen shows --------------------------------------------------------------------
    // Every row of the screen keeps a signature of all that its pixels are drawn from, as it was when
    // they were last painted: its own row's and, where their ink may reach into it, the rows above and
    // below it (no glyph's ink goes further: drawPiece() keeps the toolkit's glyphs to their row and
    // the next ones, and masks are at most a cell past theirs). A row's own part takes its characters,
    // their dictionaries by id and table generation (colours, font, decorations, span), its line end's
    // dictionary (the colour to the edge), the selection and the cursor in it, composed text over it,
    // and the frame's own inputs (scene colour, cell metrics, colours of the cursor and selection,
    // focus, the view's size). draw() keeps the signatures of the rows it paints whole and forgets
    // those it paints in part. damageChangedRows() repaints, whole, every row of `frame`'s screen whose
    // signature differs from what was kept: whatever edits led there, a frame leaves the screen as a
    // whole repaint would, the edits' own damage being only what asks for the frame.
    void damageChangedRows(const DrawContext& frame);
    // The screen's pixels moved up `rows` rows (down when negative): what is kept moves with them.
    void scrollShown(std::int64_t rows);
    // Nothing is known of what the screen shows.
    void forgetShown() { shown_.clear(); }
    [[nodiscard]] bool laidOut() const { return !needsFullLayout_ && dirty_.empty(); }
    // Whether plain glyphs and opaque fills may be written straight into a raster image's pixels (the
    // default); off, everything goes through QPainter. Tests compare the two.
    void setDirectDrawing(bool allowed) { directAllowed_ = allowed; }
    // How far the glyphs drawn so far reach past their cells, in the view's pixels: a repaint draws
    // again the glyphs of rows that near its area.
    [[nodiscard]] QMargins glyphOverhang() const;
    // Glyph runs the last draw() wrote straight into the pixels.
    [[nodiscard]] int directRuns() const { return directRuns_; }

    struct FontGlyphs;

  private:
    struct RunStyle;
    struct Direct;
    // What a frame reads of every run, packed by dictionary id so a screen of many colours stays in
    // the cache; the rest of a RunStyle is read only for runs the toolkit draws.
    struct HotStyle
    {
        enum : std::uint8_t
        {
            Built = 1,
            Blank = 2,            // no glyphs
            NoBackground = 4,     // the scene shows through
            OpaqueBackground = 8, // `background` covers the cells
            PlainGlyphs = 16,     // neither italic nor shadowed
            Decorated = 32,       // underline or strikethrough
        };
        const FontGlyphs* glyphs = nullptr;
        float strokePen = 0;          // the stroke's width in points, negative over a fill; 0: none
        std::uint32_t foreground = 0; // premultiplied
        std::uint32_t background = 0; // premultiplied
        std::uint8_t span = 1;
        std::uint8_t flags = 0;
    };
    // A run of one row with glyphs to draw.
    struct Piece
    {
        std::int64_t start, end;
        std::int64_t column, cells;
        double top, baseline;
        const RunStyle* style;
        HotStyle hot;
    };
    struct Bucket
    {
        const FontGlyphs* font = nullptr;
        QPen pen;
        QRgb rgba = 0;
        std::vector<quint32> glyphs;
        std::vector<QPointF> positions;
    };
    // Characters edited, [start, end); an empty range is a deletion, which changed the row holding its
    // place. `endEdited`: so did the place at `end` (a deletion there, joined to the edit before it), or
    // the row starting there would keep what it showed before.
    struct Dirty
    {
        std::int64_t start, end;
        bool endEdited = false;
        [[nodiscard]] bool editsEnd() const { return endEdited || start == end; }
    };

    void storageEdited(unsigned mask, TextRange range, std::int64_t changeInLength);
    void layoutAll();
    // Lays out again the row holding the edits from dirty_[k] on when it is a plain paragraph of its own
    // and they leave it plain and let it fit: its rows stay, its width is its length, and the row before
    // keeps its text. Returns the edits it laid out: 0 when the row needs wrapping again.
    std::size_t layOutPlainRow(std::size_t k, std::size_t row);
    // Lays out [start, end) from `start`, the start of a row, handing each row start to `row`
    // (bool(std::int64_t)); stops when it answers false.
    template <class Row>
    void wrap(std::int64_t start, std::int64_t end, Row&& row) const;
    // What wrapping reads of a run dictionary (its span and whether its paragraph clips), by id.
    enum : std::uint8_t
    {
        WrapKnown = 1,
        WrapWide = 2,
        WrapClips = 4,
        DrawsPastCells = 8, // slanted, shadowed or stroked glyphs
    };
    [[nodiscard]] std::uint8_t wrapTraits(AttributeId id) const;
    void damage(std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn = 0,
                std::int64_t lastColumn = ToEnd, QMargins reach = {});
    // A row's width in cells, and whether some glyph of it may be drawn past its cells (slanted,
    // shadowed, stroked, or from a fallback font): unknown while `cells` is negative. A plain row's
    // characters, its newline aside, are each a cluster of one cell drawn within it: its width is its
    // length, and an edit that puts only such characters into it keeps it so.
    struct RowCells
    {
        std::int64_t cells = -1;
        bool overhangs = false;
        bool plain = false;
        bool operator==(const RowCells&) const = default;
    };
    // A row's text or the characters an edit put into one, measured by the same rules.
    [[nodiscard]] RowCells measure(TextRange range) const;
    // The cells of a piece of text, its newline taking none.
    [[nodiscard]] std::int64_t cellsIn(TextRange range) const;
    [[nodiscard]] RowCells measureRow(std::int64_t row) const;
    // Whether the row was laid out plain and no edit since may have changed that; asked for every column
    // and cursor cell worked out.
    [[nodiscard]] bool knownPlain(std::int64_t row) const
    {
        return plainShortcuts_ && dirty_.empty() && !needsFullLayout_ &&
               static_cast<std::size_t>(row) < rowCells_.size() &&
               rowCells_[static_cast<std::size_t>(row)].plain;
    }
    // Repaints the cells of a row that kept its start which `edits` changed, from the first edit on: to
    // the last one where the row's width stayed, else to the wider of its two ends.
    void damageEditedCells(std::int64_t row, std::span<const Dirty> edits, RowCells before, RowCells now);
    // How far the glyphs of `range` reach past their cells, in the view's pixels, from their masks (made
    // if need be); none where that is not known: no masks for these metrics yet, or a glyph the toolkit
    // draws its own way.
    [[nodiscard]] std::optional<QMargins> inkReach(TextRange range);
    // The same for every glyph drawn so far: where one no longer in the text may have left ink.
    [[nodiscard]] std::optional<QMargins> drawnInkReach() const;
    void damageCursorCell();
    void damagePaintedCursor();
    // The cells of a cursor at `location`, as laid out now.
    [[nodiscard]] CellDamage cursorCellAt(std::int64_t location, bool atLineBreak);
    // Joined with the cells held already where the two make one rectangle.
    void holdCellDamage(CellDamage cell);
    // Passes on what was held since holdDamage().
    void applyHeldDamage();
    // How far the glyph under a cursor at `location` reaches past its cell.
    [[nodiscard]] QMargins cursorGlyphReach(std::int64_t location, bool atLineBreak);
    const RunStyle& style(std::int64_t index);
    const RunStyle& styleOf(AttributeId id);
    const HotStyle& hotOf(AttributeId id);
    // What every row of a frame is drawn from (seed), and what the selection and the cursor over a row
    // add (0: none drawn).
    struct FrameTags
    {
        std::uint64_t seed = 0, selected = 0, cursor = 0;
    };
    [[nodiscard]] FrameTags frameTags(const DrawContext& frame);
    // A row's own signature, and whether its ink may reach into the rows above and below it.
    struct RowSignature
    {
        std::uint64_t own = 0;
        bool inkAbove = true, inkBelow = true;
    };
    // Into `sign`, kept from the row last signed in its place: its reach stays where `own` does.
    void signRow(std::int64_t row, const DrawContext& frame, const FrameTags& tags, RowSignature& sign);
    // shown_ sized to `frame`'s screen rows, all unknown where that changed; false where there are no
    // cells.
    bool sizeShown(const DrawContext& frame);
    // The signature of every screen row of `frame` into screenSigns_ (see damageChangedRows()), shown_
    // sized as sizeShown() does.
    bool signScreen(const DrawContext& frame);
    void keepShown(const DrawContext& context);
    // Backgrounds, selection and cursor of a row; its glyph runs are kept for drawPieces().
    void drawRow(PainterOnDemand& painter, std::int64_t row, double y, const DrawContext& context);
    void drawPieces(PainterOnDemand& painter);
    void drawPiece(PainterOnDemand& painter, const Piece& piece);
    // Whether glyphs reaching `above` and `below` their baseline, in pixels, keep to their row and the
    // rows beside it; where not, drawPiece() clips them there.
    [[nodiscard]] bool keepsToRowsBeside(double above, double below) const;
    void drawDecorations(PainterOnDemand& painter, const Piece& piece, const QColor& color);
    [[nodiscard]] bool cursorDrawn() const;
    // Direct drawing: whether this draw() may write pixels, a fill that takes that way when it can, and
    // a plain run drawn from cached glyph masks (false: it needs the toolkit).
    bool beginDirect(PainterOnDemand& painter, const DrawContext& context);
    void fillCells(PainterOnDemand& painter, const QRectF& rect, const QColor& color);
    void fillDirect(const QRect& rect, std::uint32_t argb);
    // Draws the run's glyphs from their masks, all or none (false); the one at `other` takes `otherArgb`
    // (premultiplied, opaque) instead of the run's colour, or is left out when that is 0.
    bool drawDirect(const Piece& piece, std::u16string_view chars,
                    std::size_t other = std::u16string_view::npos, std::uint32_t otherArgb = 0);

    std::shared_ptr<Storage> storage_;
    LayoutManagerDelegate* delegate_ = nullptr;
    DamageHandler damage_;
    int columns_ = 0;
    CellSize cellSize_{7, 14};
    double baselineOffset_ = 11;

    std::vector<std::int64_t> rowStarts_;
    // Each row's width in cells as last laid out, beside rowStarts_; an edit compares it with the new
    // width to know whether the text right of the edit moved.
    std::vector<RowCells> rowCells_;
    // Wrapping traits by dictionary id, valid for one generation of the storage's attribute table:
    // looking a key up in every run's dictionary cost more than the rest of the layout.
    mutable std::vector<std::uint8_t> wrapTraits_;
    mutable const AttributeTable* wrapTable_ = nullptr;
    mutable std::uint64_t wrapGeneration_ = 0;
    std::vector<Dirty> dirty_;
    bool needsFullLayout_ = true;
    bool plainShortcuts_ = true;

    std::int64_t cursorLocation_ = 0;
    bool cursorAtLineBreak_ = false;
    // Repaints held (see holdDamage()): cells, the cursor's cells by location, each once, and whether
    // where the cursor was painted last is to be repainted.
    struct HeldCursorCell
    {
        std::int64_t location = 0;
        bool atLineBreak = false;
    };
    std::vector<CellDamage> heldCells_;
    std::vector<HeldCursorCell> heldCursorCells_;
    bool holdingDamage_ = false;
    bool paintedCursorDamageHeld_ = false;
    // The view-only colour of the character under a block cursor; none: drawn in its own colour.
    std::optional<Color> cursorCharacterColor_;
    Color cursorColor_;
    Color contrastingCursorColor_;
    std::optional<Color> selectionColor_;
    std::optional<Color> secondarySelectionColor_;

    // Drawing styles by dictionary id, valid for one generation of the storage's attribute table.
    std::vector<std::unique_ptr<RunStyle>> styles_;
    std::vector<HotStyle> hot_;
    const AttributeTable* stylesTable_ = nullptr;
    std::uint64_t stylesGeneration_ = 0;
    // Reused buffers of one glyph run.
    std::vector<quint32> glyphs_;
    std::vector<QPointF> positions_;
    std::vector<std::pair<QPointF, std::u16string_view>> otherClusters_;
    QGlyphRun glyphRun_;
    // One frame's glyph runs, and the plain ones merged by font and colour.
    std::vector<Piece> pieces_;
    std::vector<const Piece*> decorations_;
    std::optional<QRectF> cursorCell_;
    // Where the cursor was last drawn, in rows and columns: a relayout or an edit may have moved its
    // character elsewhere before the cursor's move is told.
    struct CursorPaint
    {
        std::int64_t row = 0, column = 0, width = 1;
        QMargins reach; // of the glyph drawn in the cursor's colours
    };
    std::optional<CursorPaint> paintedCursor_;
    std::vector<Bucket> buckets_;
    std::size_t bucketCount_ = 0;
    std::unordered_map<std::uint64_t, std::size_t> bucketIndex_;
    // Glyph masks for the current cell metrics and the pixels of the draw() under way.
    std::unique_ptr<Direct> direct_;
    bool directAllowed_ = true;
    bool drewDirectly_ = false;
    int directRuns_ = 0;
    // Each screen row's signature as last painted (0: not known), and as a frame would draw it now.
    std::vector<std::uint64_t> shown_;
    std::vector<std::uint64_t> screenSigns_;
    // Each screen row's own signature last worked out, kept with its ink's reach: working that out
    // looks at every glyph, a row unchanged need not again.
    std::vector<RowSignature> rowSigns_;
    // Set while a direct draw() leaves the scene colour of the rows' cells to drawRow().
    std::optional<QColor> sceneInRows_;
    std::uint32_t sceneArgb_ = 0;
};

// Cells a piece of text covers: each grapheme cluster takes `span` cells; newlines take none.
[[nodiscard]] std::int64_t cellCount(std::u16string_view text, int span);

} // namespace vavudud::view
