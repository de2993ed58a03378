#include <VavuDud/LayoutManager.hpp>

#include "CellRaster.hpp"
#include "CellShapes.hpp"

#include <VavuDudEngine/ColorMath.hpp>

#include <MiscUI/AppKit.hpp>
#include <MiscUI/FontMetrics.hpp>

#include <Misc/Utf8.hpp>

#include <QGlyphRun>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <tuple>
#include <unordered_map>

namespace vavudud::view
{

namespace
{

using misc::ui::toQColor;

// Latin text below U+0300 never forms a cluster of more than one character (CR LF aside, which the
// storage never holds), so it needs no segmentation.
constexpr char16_t FirstCombining = 0x300;

// Layout reads every character of the text it wraps: both scans below take four units per step.
constexpr std::uint64_t Lanes = 0x0001000100010001;
constexpr std::uint64_t HighBits = 0x8000 * Lanes;
static_assert(std::endian::native == std::endian::little, "the first unit is the lowest of four");

std::uint64_t fourUnits(const char16_t* at)
{
    std::uint64_t units;
    std::memcpy(&units, at, sizeof units);
    return units;
}

bool isSimple(std::u16string_view text)
{
    std::size_t i = 0;
    // A unit below 0x8000 plus 0x7D00 reaches bit 15 exactly when it is 0x300 or more, without carrying
    // into the next unit; a unit from 0x8000 on has bit 15 set already.
    for (; i + 4 <= text.size(); i += 4)
    {
        const std::uint64_t units = fourUnits(text.data() + i);
        if ((units | (units + (0x10000 - FirstCombining - 0x8000) * Lanes)) & HighBits)
            return false;
    }
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                       [](char16_t c) { return c < FirstCombining; });
}

// The first newline at or after `from`; npos without one.
std::size_t findNewline(std::u16string_view text, std::size_t from)
{
    std::size_t i = from;
    for (; i + 4 <= text.size(); i += 4)
    {
        // A unit equal to the newline becomes zero; the lowest zero unit is the first flagged.
        const std::uint64_t units = fourUnits(text.data() + i) ^ (u'\n' * Lanes);
        if (const std::uint64_t zero = (units - Lanes) & ~units & HighBits)
            return i + static_cast<std::size_t>(std::countr_zero(zero)) / 16;
    }
    return text.find(u'\n', i);
}

// Calls f(offset, length, codePoints) for each grapheme cluster.
template <class F>
void forEachCluster(std::u16string_view text, F&& f)
{
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    std::size_t start = 0;
    int points = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t at = i;
        const char32_t c = misc::utf8::nextUtf16(text, i);
        if (points > 0)
        {
            const bool split = (previous < FirstCombining && c < FirstCombining) ||
                               utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                                static_cast<utf8proc_int32_t>(c), &state);
            if (split)
            {
                f(start, at - start, points);
                start = at;
                points = 0;
            }
        }
        previous = c;
        ++points;
    }
    if (points > 0)
        f(start, text.size() - start, points);
}

int spanOf(const Attributes& attributes)
{
    return attribute<std::int64_t>(attributes, VavuDudSpanAttribute).value_or(1) == 2 ? 2 : 1;
}

} // namespace

// A font as drawn: its raw font and the glyphs of ASCII, looked up once, and the outlines of the glyphs
// drawn stroked (the font engine loads and hints a glyph anew for every outline it is asked for).
struct LayoutManager::FontGlyphs
{
    QRawFont raw;
    std::array<quint32, 128> ascii{};
    // How far the glyphs of ASCII reach above and below the baseline, in pixels.
    double asciiAbove = 0, asciiBelow = 0;
    mutable std::unordered_map<quint32, std::pair<double, double>> extents;
    mutable std::unordered_map<quint32, QPainterPath> outlines;

    // How far a glyph reaches above and below the baseline, in pixels.
    std::pair<double, double> extent(quint32 glyph) const
    {
        auto it = extents.find(glyph);
        if (it == extents.end())
        {
            const QRectF box = raw.boundingRect(glyph);
            it = extents.emplace(glyph, std::pair(std::max(0.0, -box.top()), std::max(0.0, box.bottom())))
                     .first;
        }
        return it->second;
    }

    const QPainterPath& outline(quint32 glyph) const
    {
        auto it = outlines.find(glyph);
        if (it == outlines.end())
            it = outlines.emplace(glyph, raw.pathForGlyph(glyph)).first;
        return it->second;
    }
};

namespace
{

// Fonts are few: each is resolved once.
const LayoutManager::FontGlyphs& fontGlyphs(const Font& font)
{
    // Never destroyed: a raw font must not outlive the application object, which may go first at exit.
    static auto& fonts = *new std::map<std::tuple<std::string, double, bool>, LayoutManager::FontGlyphs>;
    auto key = std::make_tuple(font.family, font.pointSize, font.bold);
    auto it = fonts.find(key);
    if (it == fonts.end())
    {
        LayoutManager::FontGlyphs glyphs;
        glyphs.raw = QRawFont::fromFont(misc::ui::qFont(font));
        std::array<QChar, 128> characters;
        for (int c = 0; c < 128; ++c)
            characters[static_cast<std::size_t>(c)] = QChar(c);
        int count = 128;
        glyphs.raw.glyphIndexesForChars(characters.data(), count, glyphs.ascii.data(), &count);
        for (const quint32 glyph : glyphs.ascii)
        {
            const auto [above, below] = glyphs.extent(glyph);
            glyphs.asciiAbove = std::max(glyphs.asciiAbove, above);
            glyphs.asciiBelow = std::max(glyphs.asciiBelow, below);
        }
        it = fonts.emplace(std::move(key), std::move(glyphs)).first;
    }
    return it->second;
}

} // namespace

std::int64_t cellCount(std::u16string_view text, int span)
{
    if (isSimple(text))
        return static_cast<std::int64_t>(
                   text.size() - static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\n'))) *
               span;
    std::int64_t cells = 0;
    forEachCluster(text, [&](std::size_t offset, std::size_t, int) {
        if (text[offset] != u'\n')
            cells += span;
    });
    return cells;
}

namespace
{

// Device pixels past a cell as whole pixels of the view, rounded out.
QMargins inViewPixels(QMargins device, int scale)
{
    const auto up = [scale](int pixels) { return (pixels + scale - 1) / scale; };
    return {up(device.left()), up(device.top()), up(device.right()), up(device.bottom())};
}

raster::Stroke strokeStyle(double strokeWidth, double pointSize)
{
    return {std::fabs(strokeWidth) / 100 * pointSize, strokeWidth < 0};
}

} // namespace

namespace
{

// The painter's state saved, and clipped to `clip` (in the coordinates `clip` is in), while this lives;
// nothing where not `clipping`.
class PainterState
{
  public:
    PainterState(PainterOnDemand& painter, bool clipping, const QRectF& clip, const QTransform& in)
        : painter_(clipping ? &painter : nullptr)
    {
        if (!painter_)
            return;
        QPainter& p = *painter_->operator->();
        p.save();
        const QTransform now = p.worldTransform();
        p.setWorldTransform(in);
        p.setClipRect(clip, Qt::IntersectClip);
        p.setWorldTransform(now);
    }
    ~PainterState()
    {
        if (painter_)
            (*painter_)->restore();
    }
    PainterState(const PainterState&) = delete;
    PainterState& operator=(const PainterState&) = delete;

  private:
    PainterOnDemand* painter_;
};

} // namespace

float italicShear(double pointSize)
{
    const double p = std::min(pointSize, 28.0);
    return std::tan(static_cast<float>(-p * std::numbers::pi / 180));
}

struct LayoutManager::RunStyle
{
    Font font;
    const QRawFont* raw = nullptr;
    const FontGlyphs* glyphs = nullptr;
    int span = 1;
    bool blank = false; // padding, void, tabular and newline runs draw no glyphs
    QPen pen;           // the foreground, made once
    QRgb rgba = 0;
    std::uint32_t premultiplied = 0; // the foreground as the raster engine blends it
    std::optional<QColor> background;
    double underlinePosition = 0;
    double strikeoutOffset = 0;
    double lineThickness = 1;
    bool underline = false;
    bool strikethrough = false;
    bool italic = false;
    std::optional<double> strokeWidth;
    std::optional<Shadow> shadow;

    // The stroke width attribute is a percentage of the point size; negative: fill and stroke.
    [[nodiscard]] raster::Stroke stroke() const
    {
        return strokeStyle(strokeWidth.value_or(0), font.pointSize);
    }
};

// Glyph masks of the fonts drawn directly, for one cell size and baseline, and the target of a draw().
struct LayoutManager::Direct
{
    enum class Probe
    {
        unknown,
        passed,
        failed
    };
    struct FontMasks
    {
        const FontGlyphs* font = nullptr;
        // Glyphs drawn thickened by a stroke along their outlines, or plain when the width is 0.
        raster::Stroke stroke;
        // Whether the toolkit draws this font's glyphs on the view's device as the masks say: it does not
        // where the desktop asks for coloured sub-pixel text.
        Probe probe = Probe::unknown;
        std::array<std::optional<raster::Mask>, 128> ascii;
        std::unordered_map<char16_t, raster::Mask> others;
        // The widest reach past their cells of the masks made so far (so of every glyph drawn from
        // them), and whether a glyph made goes the toolkit's way, which may reach further.
        QMargins reach;
        bool unbounded = false;
    };

    // Cells in the painter's units, and the whole number of device pixels per unit (2 on a screen of
    // double density).
    int cellWidth = 0, cellHeight = 0;
    double baseline = 0;
    int scale = 1;
    std::vector<std::unique_ptr<FontMasks>> fonts;
    FontMasks* lastFonts = nullptr;

    bool active = false;
    raster::Target target;
    QRect clipBounds; // of target.clip
    QPoint offset;    // the painter's origin in device pixels

    [[nodiscard]] QRect toDevice(const QRect& r) const
    {
        return {r.x() * scale + offset.x(), r.y() * scale + offset.y(), r.width() * scale,
                r.height() * scale};
    }
    std::vector<const raster::Mask*> runMasks;

    FontMasks& masksFor(const FontGlyphs* font, const raster::Stroke& stroke = {})
    {
        if (lastFonts && lastFonts->font == font && lastFonts->stroke == stroke)
            return *lastFonts;
        auto it = std::find_if(fonts.begin(), fonts.end(),
                               [&](const auto& f) { return f->font == font && f->stroke == stroke; });
        if (it == fonts.end())
        {
            fonts.push_back(std::make_unique<FontMasks>());
            fonts.back()->font = font;
            fonts.back()->stroke = stroke;
            // Outlines are filled by the raster engine itself, never as coloured sub-pixel text: the
            // masks are what the toolkit draws on every device.
            if (stroke.width > 0)
                fonts.back()->probe = Probe::passed;
            it = std::prev(fonts.end());
        }
        lastFonts = it->get();
        return **it;
    }

    // The masks a run's glyphs are drawn from.
    FontMasks& masksOf(const HotStyle& s)
    {
        return masksFor(s.glyphs, s.strokePen == 0 ? raster::Stroke()
                                                   : raster::Stroke{std::fabs(s.strokePen), s.strokePen < 0});
    }

    // Whether masks made now are for cells of `cell` with this baseline.
    [[nodiscard]] bool fits(CellSize cell, double baselineOffset) const
    {
        return cellWidth > 0 && static_cast<double>(cellWidth) == cell.width &&
               static_cast<double>(cellHeight) == cell.height && baseline == baselineOffset;
    }

    static raster::Mask missing()
    {
        raster::Mask none;
        none.tooLarge = true;
        return none;
    }

    [[nodiscard]] raster::Mask makeMask(const FontMasks& masks, quint32 glyph) const
    {
        if (glyph == 0)
            return missing();
        if (masks.stroke.width > 0)
            return raster::makeStrokedMask(masks.font->outline(glyph), masks.stroke, cellWidth, cellHeight,
                                           baseline, scale);
        return raster::makeMask(masks.font->raw, glyph, cellWidth, cellHeight, baseline, scale);
    }

    static void noteMade(FontMasks& masks, const raster::Mask& made)
    {
        masks.reach = masks.reach | made.reach;
        masks.unbounded = masks.unbounded || made.tooLarge;
    }

    // The mask of a character below U+0300, made on first use.
    const raster::Mask& anyMask(FontMasks& masks, char16_t c)
    {
        if (c < 128)
        {
            auto& slot = masks.ascii[c];
            if (!slot)
            {
                slot = makeMask(masks, masks.font->ascii[c]);
                noteMade(masks, *slot);
            }
            return *slot;
        }
        auto it = masks.others.find(c);
        if (it == masks.others.end())
        {
            const QChar character(c);
            quint32 glyph = 0;
            int count = 1;
            masks.font->raw.glyphIndexesForChars(&character, 1, &glyph, &count);
            it = masks.others.emplace(c, makeMask(masks, glyph)).first;
            noteMade(masks, it->second);
        }
        return it->second;
    }

    // The mask of a character below U+0300; none where the font lacks it or it is too large.
    const raster::Mask* mask(FontMasks& masks, char16_t c)
    {
        const raster::Mask& found = anyMask(masks, c);
        return found.tooLarge ? nullptr : &found;
    }

    // Where the toolkit draws a font's glyphs otherwise (coloured sub-pixel text, or not yet compared),
    // its filter spreads a glyph's coverage by up to a pixel sideways.
    [[nodiscard]] static int spread(const FontMasks& masks) { return masks.probe == Probe::passed ? 0 : 1; }

    // How far `c` drawn in `masks`' font reaches past its cell, in device pixels; none where it is drawn
    // the toolkit's way, whose extent is not known.
    std::optional<QMargins> reachOf(FontMasks& masks, char16_t c)
    {
        const raster::Mask& m = anyMask(masks, c);
        if (m.tooLarge)
            return std::nullopt;
        if (m.width == 0)
            return QMargins();
        const int wide = spread(masks);
        return m.reach | QMargins(std::max(0, wide - m.left), 0,
                                  std::max(0, m.left + m.width + wide - cellWidth * scale), 0);
    }

    // The same for every glyph drawn so far, what a glyph no longer in the text may have left: known
    // while each font's glyphs are drawn from masks (which drawDirect() makes, even for the runs it
    // leaves to the toolkit) and none goes the toolkit's way.
    [[nodiscard]] std::optional<QMargins> drawnReach() const
    {
        QMargins reach;
        for (const auto& masks : fonts)
        {
            if (masks->unbounded || masks->probe != Probe::passed)
                return std::nullopt;
            reach = reach | masks->reach;
        }
        return reach;
    }

    // Draws 'W' through the toolkit on black in `room` (device rectangles about to be painted over) and
    // compares it with its mask.
    void probe(QPainter& painter, FontMasks& masks, const std::vector<QRect>& room)
    {
        const raster::Mask* m = mask(masks, u'W');
        if (!m || m->width == 0)
        {
            masks.probe = Probe::failed;
            return;
        }
        for (const QRect& r : room)
        {
            // A cell whose origin is a whole point of the painter, so the toolkit draws the glyph where
            // the mask says.
            auto up = [&](int device, int origin) {
                const int units = (device - origin + scale - 1) / scale;
                return origin + units * scale;
            };
            const QPoint origin(up(r.left() - m->left, offset.x()), up(r.top() - m->top, offset.y()));
            const QRect box(origin + QPoint(m->left, m->top), QSize(m->width, m->height));
            if (!r.contains(box))
                continue;
            raster::fill(target, box, 0xff000000);
            const QPoint cell = (origin - offset) / scale;
            painter.save();
            painter.setPen(Qt::white);
            QGlyphRun run;
            run.setRawFont(masks.font->raw);
            const quint32 glyph = masks.font->ascii[u'W'];
            const QPointF at(cell.x(), cell.y() + baseline);
            run.setRawData(&glyph, &at, 1);
            painter.drawGlyphRun(QPointF(0, 0), run);
            painter.restore();
            bool same = true;
            for (int y = 0; y < m->height && same; ++y)
            {
                const std::uint32_t* line = target.bits + (box.top() + y) * target.stride + box.left();
                for (int x = 0; x < m->width; ++x)
                {
                    const std::uint32_t c =
                        m->coverage[static_cast<std::size_t>(y) * static_cast<std::size_t>(m->pitch) +
                                    static_cast<std::size_t>(x)];
                    if (line[x] != (0xff000000 | c << 16 | c << 8 | c))
                    {
                        same = false;
                        break;
                    }
                }
            }
            masks.probe = same ? Probe::passed : Probe::failed;
            return;
        }
    }
};

LayoutManager::LayoutManager(Color cursorColor, std::optional<Color> selectionColor)
    : cursorColor_(cursorColor), contrastingCursorColor_(colors::contrastingBlackOrWhite(cursorColor))
{
    setSelectionColor(selectionColor);
}

LayoutManager::~LayoutManager()
{
    if (storage_)
        storage_->setEditObserver({});
}

void LayoutManager::setStorage(std::shared_ptr<Storage> storage)
{
    if (storage_ == storage)
        return;
    if (storage_)
        storage_->setEditObserver({});
    storage_ = std::move(storage);
    styles_.clear();
    hot_.clear();
    wrapTraits_.clear();
    wrapTable_ = nullptr;
    if (storage_)
    {
        storage_->setEditObserver([this](unsigned mask, TextRange range, std::int64_t change) {
            storageEdited(mask, range, change);
        });
    }
    needsFullLayout_ = true;
    dirty_.clear();
}

void LayoutManager::setColumns(int columns)
{
    if (columns == columns_)
        return;
    columns_ = columns;
    needsFullLayout_ = true;
}

void LayoutManager::setMetrics(CellSize cellSize, double baselineOffset)
{
    if (!heldCells_.empty() || !heldCursorCells_.empty())
        applyHeldDamage();
    cellSize_ = cellSize;
    baselineOffset_ = baselineOffset;
    damage(0, ToEnd);
}

void LayoutManager::storageEdited(unsigned mask, TextRange range, std::int64_t changeInLength)
{
    if (needsFullLayout_)
        return;
    const std::int64_t location = range.location;
    const std::int64_t oldEnd = range.end();
    const std::int64_t newEnd = oldEnd + changeInLength;
    if (mask & VavuDudStorage::editedCharacters)
    {
        // Output edits the last rows: look there before searching every row.
        const auto tail = rowStarts_.size() > 8 ? rowStarts_.end() - 8 : rowStarts_.begin();
        const auto first = tail != rowStarts_.end() && *tail < location ? tail : rowStarts_.begin();
        auto from = std::upper_bound(first, rowStarts_.end(), location);
        auto to = std::lower_bound(first, rowStarts_.end(), oldEnd);
        if (from < to)
        {
            // The row before the erased starts now holds the rest of their text as well.
            if (from != rowStarts_.begin())
                rowCells_[static_cast<std::size_t>(from - rowStarts_.begin()) - 1].plain = false;
            rowCells_.erase(rowCells_.begin() + (from - rowStarts_.begin()),
                            rowCells_.begin() + (to - rowStarts_.begin()));
            to = rowStarts_.erase(from, to);
        }
        if (changeInLength != 0)
        {
            for (auto it = to; it != rowStarts_.end(); ++it)
                *it += changeInLength;
        }
        for (Dirty& d : dirty_)
        {
            auto map = [&](std::int64_t p, bool isEnd) {
                if (p < location)
                    return p;
                if (p >= oldEnd)
                    return p + changeInLength;
                return isEnd ? newEnd : location;
            };
            d.start = map(d.start, false);
            d.end = map(d.end, true);
        }
    }
    // Insert the edited range and merge what overlaps or touches it: only its neighbours can, and a
    // commit makes thousands of edits, so this allocates nothing.
    Dirty added{location, mask & VavuDudStorage::editedCharacters ? newEnd : oldEnd};
    // A deletion right where an edited range ends (the text of the row after an edited line end) stays
    // told apart from that range's characters.
    const auto join = [](Dirty& into, const Dirty& other) {
        const std::int64_t end = std::max(into.end, other.end);
        into.endEdited = (into.end == end && into.editsEnd()) || (other.end == end && other.editsEnd());
        into.end = end;
    };
    auto at = std::lower_bound(dirty_.begin(), dirty_.end(), added,
                               [](const Dirty& a, const Dirty& b) { return a.start < b.start; });
    // New characters' attributes are told right after the characters: inside a range already marked.
    if (at != dirty_.end() && at->start == added.start && at->end >= added.end &&
        (at->end > added.end || at->editsEnd() || !added.editsEnd()))
        return;
    if (at != dirty_.begin() && std::prev(at)->end >= added.start)
    {
        --at;
        join(*at, added);
    }
    else
        at = dirty_.insert(at, added);
    auto next = std::next(at);
    while (next != dirty_.end() && next->start <= at->end)
    {
        join(*at, *next);
        ++next;
    }
    dirty_.erase(std::next(at), next);
    if (dirty_.size() > 256)
    {
        needsFullLayout_ = true;
        dirty_.clear();
    }
}

std::uint8_t LayoutManager::wrapTraits(AttributeId id) const
{
    const AttributeTable& table = storage_->attributeTable();
    if (&table != wrapTable_ || table.generation() != wrapGeneration_)
    {
        wrapTraits_.clear();
        wrapTable_ = &table;
        wrapGeneration_ = table.generation();
    }
    if (id >= wrapTraits_.size())
        wrapTraits_.resize(std::max<std::size_t>(id + 1, table.idLimit()), 0);
    std::uint8_t& traits = wrapTraits_[id];
    if (traits == 0)
    {
        const Attributes& attributes = table.at(id);
        const auto style = attribute<ParagraphStyle>(attributes, NSParagraphStyleAttributeName);
        const auto stroke = attribute<double>(attributes, NSStrokeWidthAttributeName);
        // A thin stroke (the default text's, under 1% of the point size) widens a glyph by a small
        // fraction of a pixel; a bolder one may reach the next cell.
        const bool pastCells = attributeIsTrue(attributes, VavuDudItalicAttribute) ||
                               (stroke && std::fabs(*stroke) > 1) ||
                               attribute<Shadow>(attributes, NSShadowAttributeName).has_value();
        traits = WrapKnown | (spanOf(attributes) == 2 ? WrapWide : 0) |
                 (style && style->lineBreakMode == LineBreakMode::clipping ? WrapClips : 0) |
                 (pastCells ? DrawsPastCells : 0);
    }
    return traits;
}

template <class Row>
void LayoutManager::wrap(std::int64_t start, std::int64_t end, Row&& row) const
{
    const std::u16string_view text = storage_->string();
    std::int64_t p = start;
    while (p < end)
    {
        const auto newline = findNewline(text, static_cast<std::size_t>(p));
        const std::int64_t paragraphEnd =
            newline == std::u16string_view::npos
                ? end
                : std::min<std::int64_t>(end, static_cast<std::int64_t>(newline) + 1);
        if (!row(p))
            return;
        // A row inside a paragraph belongs to a wrapping one: a clipped paragraph is a single row.
        const bool atParagraphStart = p == 0 || text[static_cast<std::size_t>(p - 1)] == u'\n';
        bool clips = false;
        if (atParagraphStart)
        {
            clips = (wrapTraits(storage_->attributeIdAt(p)) & WrapClips) != 0;
        }
        if (columns_ > 0 && !clips)
        {
            std::int64_t cells = 0;
            std::int64_t i = p;
            while (i < paragraphEnd)
            {
                TextRange run;
                const AttributeId id = storage_->attributeIdAt(i, &run);
                const std::int64_t runEnd = std::min(run.end(), paragraphEnd);
                const int span = wrapTraits(id) & WrapWide ? 2 : 1;
                std::u16string_view piece(text.data() + i, static_cast<std::size_t>(runEnd - i));
                if (!piece.empty() && piece.back() == u'\n')
                    piece.remove_suffix(1);
                if (span == 1 && isSimple(piece))
                {
                    std::int64_t position = i;
                    auto left = static_cast<std::int64_t>(piece.size());
                    while (left > 0)
                    {
                        if (cells >= columns_)
                        {
                            if (!row(position))
                                return;
                            cells = 0;
                        }
                        const std::int64_t take = std::min(left, columns_ - cells);
                        cells += take;
                        position += take;
                        left -= take;
                    }
                }
                else
                {
                    bool stopped = false;
                    forEachCluster(piece, [&](std::size_t offset, std::size_t, int) {
                        if (stopped)
                            return;
                        if (cells > 0 && cells + span > columns_)
                        {
                            if (!row(i + static_cast<std::int64_t>(offset)))
                            {
                                stopped = true;
                                return;
                            }
                            cells = 0;
                        }
                        cells += span;
                    });
                    if (stopped)
                        return;
                }
                i = runEnd;
            }
        }
        p = paragraphEnd;
    }
}

void LayoutManager::layoutAll()
{
    rowStarts_.clear();
    if (storage_ && storage_->length() > 0)
    {
        wrap(0, storage_->length(), [this](std::int64_t row) {
            rowStarts_.push_back(row);
            return true;
        });
    }
    // Counted when a row is next laid out again: counting here would walk the whole text once more.
    rowCells_.assign(rowStarts_.size(), RowCells{});
    needsFullLayout_ = false;
    dirty_.clear();
}

void LayoutManager::ensureLayout()
{
    if (!storage_)
    {
        rowStarts_.clear();
        rowCells_.clear();
        return;
    }
    if (needsFullLayout_ || !dirty_.empty())
    {
        // Cells held so far are taken where they are laid out now.
        if (!heldCells_.empty() || !heldCursorCells_.empty())
            applyHeldDamage();
    }
    if (needsFullLayout_)
    {
        layoutAll();
        damage(0, ToEnd);
        damagePaintedCursor();
        return;
    }
    if (dirty_.empty())
        return;
    const std::int64_t length = storage_->length();
    std::int64_t firstDamaged = ToEnd;
    std::int64_t lastDamaged = -1;
    bool damaged = false;
    std::vector<std::int64_t> fresh;
    // Each edited stretch is laid out again from the row before the one holding its start (a narrow
    // character there may now fit the end of that row) until a new row starts where an old row did,
    // past the stretch: from there on the text and so the rows are as they were. However long the
    // paragraph, the work is the edited rows and a row either side.
    for (std::size_t k = 0; k < dirty_.size();)
    {
        const std::size_t firstEdit = k;
        const std::int64_t start = std::clamp<std::int64_t>(dirty_[k].start, 0, length);
        std::int64_t end = std::clamp<std::int64_t>(dirty_[k].end, start, length);
        ++k;
        // A deletion may leave two old row starts at one place: the row holding `start` is the first.
        const auto after = std::upper_bound(rowStarts_.begin(), rowStarts_.end(), start);
        const auto holding = static_cast<std::size_t>(
            after == rowStarts_.begin()
                ? 0
                : std::lower_bound(rowStarts_.begin(), after, *(after - 1)) - rowStarts_.begin());
        if (const std::size_t taken = layOutPlainRow(firstEdit, holding))
        {
            k = firstEdit + taken;
            damaged = true;
            continue;
        }
        const std::size_t firstRow = holding > 0 ? holding - 1 : 0;
        const std::int64_t from = firstRow < rowStarts_.size() ? std::min(rowStarts_[firstRow], start) : 0;
        std::size_t old = firstRow; // the first old row not yet passed
        std::size_t oldEnd = rowStarts_.size();
        fresh.clear();
        wrap(firstRow < rowStarts_.size() ? from : 0, length, [&](std::int64_t row) {
            // Edited stretches this row reaches join this one.
            while (k < dirty_.size() && std::clamp<std::int64_t>(dirty_[k].start, 0, length) <= row)
            {
                end = std::max(end, std::clamp<std::int64_t>(dirty_[k].end, 0, length));
                ++k;
            }
            while (old < rowStarts_.size() && rowStarts_[old] < row)
                ++old;
            if (row > end && old < rowStarts_.size() && rowStarts_[old] == row)
            {
                oldEnd = old;
                return false;
            }
            fresh.push_back(row);
            return true;
        });
        const auto first = static_cast<std::int64_t>(firstRow);
        const auto oldCount = static_cast<std::int64_t>(oldEnd - std::min(firstRow, oldEnd));
        const auto newCount = static_cast<std::int64_t>(fresh.size());
        const auto index = static_cast<std::ptrdiff_t>(std::min(firstRow, rowStarts_.size()));
        const auto at = rowStarts_.begin() + index;
        const bool sameRows = oldCount == newCount && std::equal(fresh.begin(), fresh.end(), at);
        if (oldCount == newCount)
            std::copy(fresh.begin(), fresh.end(), at);
        else
        {
            const auto kept = rowStarts_.erase(at, at + oldCount);
            rowStarts_.insert(kept, fresh.begin(), fresh.end());
            const auto cells =
                rowCells_.erase(rowCells_.begin() + index, rowCells_.begin() + index + oldCount);
            rowCells_.insert(cells, static_cast<std::size_t>(newCount), RowCells{});
        }
        // Counting is a second walk over the rows: worth it for the few rows of typing and prompts,
        // whose next edits then repaint only their cells, not for output laid out by the screenful.
        constexpr std::int64_t MaxCounted = 64;
        const std::span<const Dirty> edits(dirty_.data() + firstEdit, k - firstEdit);
        for (std::int64_t row = first; row < first + newCount; ++row)
        {
            const auto r = static_cast<std::size_t>(row);
            if (r >= rowStarts_.size())
                break;
            const RowCells was = rowCells_[r];
            rowCells_[r] = newCount <= MaxCounted ? measureRow(row) : RowCells{};
            if (sameRows)
                damageEditedCells(row, edits, was, rowCells_[r]);
        }
        if (!sameRows)
        {
            firstDamaged = std::min(firstDamaged, first);
            lastDamaged = oldCount == newCount ? std::max(lastDamaged, first + newCount - 1) : ToEnd;
        }
        damaged = true;
    }
    dirty_.clear();
    // No row starts at the end of the text: the empty line after a final newline takes no space.
    while (!rowStarts_.empty() && rowStarts_.back() >= length)
    {
        rowStarts_.pop_back();
        rowCells_.pop_back();
        lastDamaged = ToEnd;
        firstDamaged = std::min(firstDamaged, rowCount());
    }
    if (lastDamaged >= firstDamaged)
        damage(firstDamaged, lastDamaged);
    if (damaged)
    {
        // The cursor keeps its place in the text, but an edit may have changed the cell that holds it
        // or the character under it.
        refreshCursor();
        damagePaintedCursor();
    }
}

std::int64_t LayoutManager::cellsIn(TextRange range) const
{
    const std::u16string_view text = storage_->string();
    std::int64_t cells = 0;
    for (std::int64_t i = range.location; i < range.end();)
    {
        TextRange run;
        const AttributeId id = storage_->attributeIdAt(i, &run);
        const std::int64_t stop = std::min(run.end(), range.end());
        cells += cellCount(text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(stop - i)),
                           (wrapTraits(id) & WrapWide) ? 2 : 1);
        i = stop;
    }
    return cells;
}

std::size_t LayoutManager::layOutPlainRow(std::size_t k, std::size_t row)
{
    if (!plainShortcuts_ || row >= rowCells_.size() || !rowCells_[row].plain)
        return 0;
    const std::u16string_view text = storage_->string();
    const auto length = static_cast<std::int64_t>(text.size());
    const auto r = static_cast<std::int64_t>(row);
    const TextRange range = rowRange(r);
    const bool last = r + 1 >= rowCount();
    const bool newline = range.length > 0 && text[static_cast<std::size_t>(range.end() - 1)] == u'\n';
    const bool startsParagraph =
        range.location == 0 || text[static_cast<std::size_t>(range.location - 1)] == u'\n';
    if (range.length == 0 || !startsParagraph || !(newline || last))
        return 0;
    const std::int64_t textEnd = range.end() - (newline ? 1 : 0);
    // Edits of the row's text only: one at its start may have taken the end of the row before (a
    // deletion there leaves its mark at this row's start), one of its newline moves the rows after.
    std::size_t next = k;
    for (; next < dirty_.size(); ++next)
    {
        const std::int64_t s = std::clamp<std::int64_t>(dirty_[next].start, 0, length);
        if (s >= range.end())
            break;
        const std::int64_t e = std::clamp<std::int64_t>(dirty_[next].end, s, length);
        if (s <= range.location || e > textEnd)
            return 0;
        // As wide as long: no newline came with them either.
        const RowCells edited = measure({s, e - s});
        if (!edited.plain || edited.cells != e - s)
            return 0;
    }
    const std::int64_t cells = textEnd - range.location;
    if (columns_ > 0 && cells > columns_ &&
        !(wrapTraits(storage_->attributeIdAt(range.location)) & WrapClips))
        return 0;
    // What the wrapping pass would count: the row before, whose text is as it was, where unknown.
    if (row > 0 && rowCells_[row - 1].cells < 0)
        rowCells_[row - 1] = measureRow(r - 1);
    const RowCells was = rowCells_[row];
    rowCells_[row] = {cells, false, true};
    // The wrapping pass lays out together the edits before the next row; in the last row, each alone.
    const std::size_t taken = last ? 1 : next - k;
    damageEditedCells(r, {dirty_.data() + k, taken}, was, rowCells_[row]);
    return taken;
}

LayoutManager::RowCells LayoutManager::measureRow(std::int64_t row) const { return measure(rowRange(row)); }

LayoutManager::RowCells LayoutManager::measure(TextRange range) const
{
    const std::u16string_view text = storage_->string();
    RowCells measured{0, false};
    for (std::int64_t i = range.location; i < range.end();)
    {
        TextRange run;
        const AttributeId id = storage_->attributeIdAt(i, &run);
        const std::int64_t stop = std::min(run.end(), range.end());
        const std::u16string_view piece =
            text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(stop - i));
        const std::uint8_t traits = wrapTraits(id);
        measured.cells += cellCount(piece, (traits & WrapWide) ? 2 : 1);
        if ((traits & DrawsPastCells) || !isSimple(piece))
            measured.overhangs = true;
        i = stop;
    }
    const bool newline = range.length > 0 && text[static_cast<std::size_t>(range.end() - 1)] == u'\n';
    measured.plain = !measured.overhangs && measured.cells == range.length - (newline ? 1 : 0);
    return measured;
}

void LayoutManager::damageEditedCells(std::int64_t row, std::span<const Dirty> edits, RowCells before,
                                      RowCells now)
{
    // The row starts where it did: cells left of its first edit are as they were, and so is the text
    // right of its last one, which moved only if the row's width changed.
    const std::u16string_view text = storage_->string();
    const auto length = static_cast<std::int64_t>(text.size());
    const TextRange range = rowRange(row);
    const bool last = row + 1 >= rowCount();
    std::int64_t from = INT64_MAX, to = -1;
    bool newlineEdited = false;
    for (const Dirty& d : edits)
    {
        const std::int64_t s = std::clamp<std::int64_t>(d.start, 0, length);
        const std::int64_t e = std::clamp<std::int64_t>(d.end, s, length);
        // A deletion belongs to the row that now holds its place.
        if (d.editsEnd() && e >= range.location && (e < range.end() || last))
        {
            from = std::min(from, e);
            to = std::max(to, e);
        }
        if (s == e || s >= range.end() || e <= range.location)
            continue;
        from = std::min(from, std::max(s, range.location));
        to = std::max(to, std::min(e, range.end()));
        if (range.length > 0 && e >= range.end() && text[static_cast<std::size_t>(range.end() - 1)] == u'\n')
            newlineEdited = true;
    }
    if (to < 0)
        return;
    // A glyph drawn past its cells leaves marks, or is cut, where only its own cells are repainted; and
    // a mark added to a character changes the cell before the edit.
    if (before.overhangs || now.overhangs)
    {
        damage(row, row);
        return;
    }
    // Only characters below U+0300 get here: each one is a cluster of its own, in a plain row of one cell.
    const auto cellsTo = [&](std::int64_t end) {
        return now.plain && plainShortcuts_ ? std::min(end - range.location, now.cells)
                                            : cellsIn({range.location, end - range.location});
    };
    const std::int64_t firstColumn = cellsTo(from);
    std::int64_t lastColumn = ToEnd;
    std::int64_t drawnTo = range.end(); // the end of the characters in the repainted cells
    // The newline's colour fills the row past its text: editing it repaints to the edge.
    if (before.cells >= 0 && !newlineEdited)
    {
        if (before.cells == now.cells)
        {
            lastColumn = cellsTo(to) - 1;
            drawnTo = to;
        }
        else
            lastColumn = std::max(before.cells, now.cells) - 1;
    }
    // Plain glyphs too may reach a pixel or so past their cells: the repaint takes in where the new ones
    // reach, and where the replaced ones may have reached, if some cell repainted held one.
    std::optional<QMargins> reach = inkReach({from, drawnTo - from});
    if (reach && (before.cells < 0 || firstColumn < before.cells))
    {
        const std::optional<QMargins> drawn = drawnInkReach();
        reach = drawn ? std::optional<QMargins>(*reach | *drawn) : std::nullopt;
    }
    if (!reach)
    {
        damage(row, row);
        return;
    }
    damage(row, row, firstColumn, std::max(lastColumn, firstColumn), *reach);
}

std::optional<QMargins> LayoutManager::inkReach(TextRange range)
{
    if (!direct_ || !direct_->fits(cellSize_, baselineOffset_))
        return std::nullopt;
    Direct& d = *direct_;
    const std::u16string_view text = storage_->string();
    QMargins reach;
    for (std::int64_t i = range.location; i < range.end();)
    {
        TextRange run;
        const AttributeId id = storage_->attributeIdAt(i, &run);
        const std::int64_t stop = std::min(run.end(), range.end());
        const HotStyle& hot = hotOf(id);
        if (!(hot.flags & HotStyle::Blank))
        {
            if (!(hot.flags & HotStyle::PlainGlyphs))
                return std::nullopt;
            Direct::FontMasks& masks = d.masksOf(hot);
            for (std::int64_t k = i; k < stop; ++k)
            {
                const char16_t c = text[static_cast<std::size_t>(k)];
                if (c == u'\n')
                    continue;
                if (c >= FirstCombining)
                    return std::nullopt;
                const std::optional<QMargins> glyph = d.reachOf(masks, c);
                if (!glyph)
                    return std::nullopt;
                reach = reach | *glyph;
            }
        }
        i = stop;
    }
    return inViewPixels(reach, d.scale);
}

QMargins LayoutManager::glyphOverhang() const
{
    if (!direct_ || !direct_->fits(cellSize_, baselineOffset_))
        return {};
    QMargins reach;
    for (const auto& masks : direct_->fonts)
        reach = reach | masks->reach;
    return inViewPixels(reach, direct_->scale);
}

std::optional<QMargins> LayoutManager::drawnInkReach() const
{
    if (!direct_ || !direct_->fits(cellSize_, baselineOffset_))
        return std::nullopt;
    const std::optional<QMargins> reach = direct_->drawnReach();
    return reach ? std::optional<QMargins>(inViewPixels(*reach, direct_->scale)) : std::nullopt;
}

TextRange LayoutManager::rowRange(std::int64_t row) const
{
    if (row < 0 || row >= rowCount() || !storage_)
        return {};
    const std::int64_t start = rowStarts_[static_cast<std::size_t>(row)];
    const std::int64_t end =
        row + 1 < rowCount() ? rowStarts_[static_cast<std::size_t>(row + 1)] : storage_->length();
    return {start, end - start};
}

std::int64_t LayoutManager::rowForLocation(std::int64_t location) const
{
    if (rowStarts_.empty())
        return 0;
    auto it = std::upper_bound(rowStarts_.begin(), rowStarts_.end(), location);
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(it - rowStarts_.begin()) - 1);
}

std::int64_t LayoutManager::columnForLocation(std::int64_t location) const
{
    if (!storage_ || rowStarts_.empty())
        return 0;
    const std::int64_t row = rowForLocation(location);
    const TextRange range = rowRange(row);
    const std::int64_t end = std::min(location, range.end());
    if (end <= range.location)
        return 0;
    if (knownPlain(row))
        return std::min(end - range.location, rowCells_[static_cast<std::size_t>(row)].cells);
    return cellsIn({range.location, end - range.location});
}

std::int64_t LayoutManager::locationForCell(std::int64_t column, std::int64_t row) const
{
    if (!storage_ || rowStarts_.empty())
        return 0;
    row = std::clamp<std::int64_t>(row, 0, rowCount() - 1);
    const TextRange range = rowRange(row);
    const std::u16string_view text = storage_->string();
    std::int64_t cells = 0;
    for (std::int64_t i = range.location; i < range.end();)
    {
        TextRange run;
        const Attributes& attributes = storage_->attributesAt(i, &run);
        const std::int64_t stop = std::min(run.end(), range.end());
        const int span = spanOf(attributes);
        std::u16string_view piece(text.data() + i, static_cast<std::size_t>(stop - i));
        std::optional<std::int64_t> found;
        forEachCluster(piece, [&](std::size_t offset, std::size_t, int) {
            if (found || piece[offset] == u'\n')
                return;
            if (column < cells + span)
                found = i + static_cast<std::int64_t>(offset);
            cells += span;
        });
        if (found)
            return *found;
        i = stop;
    }
    // Past the last cell: the newline, or the end of a wrapped row.
    const std::int64_t end = range.end();
    return end > range.location && text[static_cast<std::size_t>(end - 1)] == u'\n' ? end - 1 : end;
}

// --- Cursor ----------------------------------------------------------------------------------------------

void LayoutManager::damage(std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn,
                           std::int64_t lastColumn, QMargins reach)
{
    if (!damage_)
        return;
    // Whole rows: their glyphs may reach into the rows above and below. A few rows' glyphs are looked
    // at, those the toolkit draws its own way taken to reach as far as any drawn from masks; past a few
    // rows the damage takes a row either side. Without masks for these metrics nothing is known of any
    // glyph, as before anything is drawn.
    if (firstColumn == 0 && lastColumn == ToEnd && reach.isNull() && storage_ && lastRow >= firstRow &&
        firstRow < rowCount() && direct_ && direct_->fits(cellSize_, baselineOffset_))
    {
        constexpr std::int64_t MaxLookedAt = 4;
        const std::int64_t last = std::min(lastRow, rowCount() - 1);
        if (last - firstRow < MaxLookedAt)
        {
            const std::int64_t start = rowRange(firstRow).location;
            const QMargins rows = inkReach({start, rowRange(last).end() - start}).value_or(glyphOverhang());
            reach = QMargins(0, rows.top(), 0, rows.bottom());
        }
        else
        {
            firstRow = std::max<std::int64_t>(firstRow - 1, 0);
            if (lastRow != ToEnd)
                ++lastRow;
        }
    }
    else if (holdingDamage_ && firstRow == lastRow && lastColumn != ToEnd)
    {
        holdCellDamage({firstRow, firstColumn, lastColumn, reach});
        return;
    }
    damage_(firstRow, lastRow, firstColumn, lastColumn, reach);
}

void LayoutManager::damageCursorCell()
{
    // A hidden cursor changes no pixel where it goes; where it was drawn last is repainted below.
    if (cursorDrawn() && !rowStarts_.empty())
    {
        const HeldCursorCell cell{cursorLocation_, cursorAtLineBreak_};
        if (!holdingDamage_)
        {
            const CellDamage d = cursorCellAt(cell.location, cell.atLineBreak);
            damage(d.row, d.row, d.firstColumn, d.lastColumn, d.reach);
        }
        else if (std::none_of(
                     heldCursorCells_.begin(), heldCursorCells_.end(), [&](const HeldCursorCell& held) {
                         return held.location == cell.location && held.atLineBreak == cell.atLineBreak;
                     }))
            heldCursorCells_.push_back(cell);
    }
    damagePaintedCursor();
}

LayoutManager::CellDamage LayoutManager::cursorCellAt(std::int64_t location, bool atLineBreak)
{
    const std::int64_t row = rowForLocation(location);
    const std::int64_t column = columnForLocation(location);
    // Every shape is drawn within the cursor's cells as drawRow() gives them: a wide character's two, one
    // for any other character (a plain row has no wide one) or a line's break. The glyph under a block
    // takes another colour, where it reaches past them too.
    const std::int64_t span = atLineBreak || location >= storage_->length() || knownPlain(row)
                                  ? 1
                                  : hotOf(storage_->attributeIdAt(location)).span;
    return {row, column, column + span - 1, cursorGlyphReach(location, atLineBreak)};
}

QMargins LayoutManager::cursorGlyphReach(std::int64_t location, bool atLineBreak)
{
    if (atLineBreak || location >= storage_->length())
        return {};
    // Beyond plain glyphs, the cursor's cells, as ever.
    return inkReach({location, 1}).value_or(QMargins());
}

void LayoutManager::damagePaintedCursor()
{
    if (holdingDamage_)
        paintedCursorDamageHeld_ = true;
    else if (paintedCursor_)
        damage(paintedCursor_->row, paintedCursor_->row, paintedCursor_->column,
               paintedCursor_->column + paintedCursor_->width - 1, paintedCursor_->reach);
}

void LayoutManager::releaseDamage()
{
    applyHeldDamage();
    holdingDamage_ = false;
}

std::optional<LayoutManager::CellDamage> LayoutManager::joined(const CellDamage& a, const CellDamage& b)
{
    // The same row and height, cells that overlap or touch, and each edge taken from the cells that
    // reach furthest that way: with no margin inward, an edge moves out with its column and its margin
    // alike.
    const auto outward = [](QMargins m) {
        return m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0;
    };
    if (a.row != b.row || a.reach.top() != b.reach.top() || a.reach.bottom() != b.reach.bottom() ||
        !outward(a.reach) || !outward(b.reach) || a.firstColumn > a.lastColumn ||
        b.firstColumn > b.lastColumn || a.firstColumn > b.lastColumn + 1 || b.firstColumn > a.lastColumn + 1)
        return std::nullopt;
    const auto leftOf = [](const auto& x, const auto& y) {
        return x.firstColumn <= y.firstColumn && x.reach.left() >= y.reach.left();
    };
    const auto rightOf = [](const auto& x, const auto& y) {
        return x.lastColumn >= y.lastColumn && x.reach.right() >= y.reach.right();
    };
    const CellDamage* left = leftOf(a, b) ? &a : leftOf(b, a) ? &b : nullptr;
    const CellDamage* right = rightOf(a, b) ? &a : rightOf(b, a) ? &b : nullptr;
    if (!left || !right)
        return std::nullopt;
    return CellDamage{a.row, left->firstColumn, right->lastColumn,
                      QMargins(left->reach.left(), a.reach.top(), right->reach.right(), a.reach.bottom())};
}

void LayoutManager::holdCellDamage(CellDamage cell)
{
    for (auto it = heldCells_.begin(); it != heldCells_.end(); ++it)
    {
        if (const std::optional<CellDamage> both = joined(*it, cell))
        {
            heldCells_.erase(it);
            // The larger cells may now touch another.
            holdCellDamage(*both);
            return;
        }
    }
    heldCells_.push_back(cell);
}

void LayoutManager::applyHeldDamage()
{
    for (const HeldCursorCell& held : heldCursorCells_)
        holdCellDamage(cursorCellAt(held.location, held.atLineBreak));
    heldCursorCells_.clear();
    if (std::exchange(paintedCursorDamageHeld_, false) && paintedCursor_)
        holdCellDamage({paintedCursor_->row, paintedCursor_->column,
                        paintedCursor_->column + paintedCursor_->width - 1, paintedCursor_->reach});
    if (damage_)
    {
        for (const CellDamage& cell : heldCells_)
            damage_(cell.row, cell.row, cell.firstColumn, cell.lastColumn, cell.reach);
    }
    heldCells_.clear();
}

void LayoutManager::setCursorLocation(std::int64_t location)
{
    damageCursorCell();
    cursorLocation_ = location;
    if (!storage_ || location >= storage_->length())
    {
        cursorCharacterColor_.reset();
        return;
    }
    cursorAtLineBreak_ = storage_->string()[static_cast<std::size_t>(location)] == u'\n';
    refreshCursor();
}

bool LayoutManager::cursorDrawn() const
{
    return storage_ && delegate_ && cursorLocation_ < storage_->length() && delegate_->isCursorVisible();
}

void LayoutManager::refreshCursor()
{
    if (!storage_ || !delegate_ || cursorLocation_ >= storage_->length())
        return;
    cursorAtLineBreak_ = storage_->string()[static_cast<std::size_t>(cursorLocation_)] == u'\n';
    if (!delegate_->isCursorVisible() || delegate_->isInactive())
        cursorCharacterColor_.reset();
    else if (!cursorAtLineBreak_ && delegate_->cursorShape() == CursorShape::block)
        cursorCharacterColor_ = contrastingCursorColor_;
    else
        cursorCharacterColor_.reset();
    damageCursorCell();
}

void LayoutManager::setCursorColor(const Color& color)
{
    cursorColor_ = color;
    contrastingCursorColor_ = colors::contrastingBlackOrWhite(color);
}

void LayoutManager::setSelectionColor(std::optional<Color> color)
{
    selectionColor_ = color;
    if (selectionColor_)
    {
        // The toolkit's colour of a selection in an unfocused view.
        const Color unemphasized =
            misc::ui::fromQColor(QPalette().color(QPalette::Inactive, QPalette::Highlight));
        secondarySelectionColor_ = colors::blended(*selectionColor_, 0.4, unemphasized);
    }
    else
        secondarySelectionColor_.reset();
}

void LayoutManager::invalidateRows(std::int64_t first, std::int64_t last) { damage(first, last); }

void LayoutManager::invalidateRange(TextRange range)
{
    if (rowStarts_.empty())
        return;
    damage(rowForLocation(range.location), rowForLocation(std::max(range.location, range.end() - 1)));
}

void LayoutManager::invalidateRanges(std::span<const TextRange> ranges)
{
    // Each range's rows while few; past that, one damage of all rows between them costs less than
    // many small ones.
    constexpr std::size_t MaxSeparate = 32;
    if (ranges.size() <= MaxSeparate)
    {
        for (const TextRange& r : ranges)
            invalidateRange(r);
        return;
    }
    std::int64_t first = INT64_MAX, end = 0;
    for (const TextRange& r : ranges)
    {
        first = std::min(first, r.location);
        end = std::max(end, r.end());
    }
    invalidateRange({first, end - first});
}

std::vector<TextRange> LayoutManager::drawnRanges(std::span<const TextRange> ranges)
{
    std::vector<TextRange> drawn;
    for (const TextRange& r : ranges)
    {
        if (r.length > 0)
            drawn.push_back(r);
    }
    std::sort(drawn.begin(), drawn.end(),
              [](const TextRange& a, const TextRange& b) { return a.location < b.location; });
    std::vector<TextRange> joined;
    for (const TextRange& r : drawn)
    {
        if (!joined.empty() && r.location <= joined.back().end())
            joined.back().length = std::max(joined.back().end(), r.end()) - joined.back().location;
        else
            joined.push_back(r);
    }
    return joined;
}

// --- Drawing ---------------------------------------------------------------------------------------------

const LayoutManager::RunStyle& LayoutManager::style(std::int64_t index)
{
    return styleOf(storage_->attributeIdAt(index));
}

const LayoutManager::RunStyle& LayoutManager::styleOf(AttributeId id)
{
    // Ids are reused only after the table frees one, which changes its generation.
    const AttributeTable& table = storage_->attributeTable();
    if (&table != stylesTable_ || table.generation() != stylesGeneration_)
    {
        styles_.clear();
        hot_.clear();
        stylesTable_ = &table;
        stylesGeneration_ = table.generation();
    }
    if (styles_.size() <= id)
        styles_.resize(std::max<std::size_t>(table.idLimit(), id + 1));
    if (styles_[id])
        return *styles_[id];
    const Attributes& a = table.at(id);
    auto style = std::make_unique<RunStyle>();
    style->font = attribute<Font>(a, NSFontAttributeName).value_or(Font());
    style->glyphs = &fontGlyphs(style->font);
    style->raw = &style->glyphs->raw;
    style->span = spanOf(a);
    style->blank = attributeIsTrue(a, VavuDudPaddingAttribute) || attributeIsTrue(a, VavuDudVoidAttribute) ||
                   attributeIsTrue(a, VavuDudTabularAttribute) || !a.contains(VavuDudSpanAttribute);
    style->pen = QPen(toQColor(attribute<Color>(a, NSForegroundColorAttributeName).value_or(Color::black())));
    style->rgba = style->pen.color().rgba();
    style->premultiplied = style->pen.color().rgba64().premultiplied().toArgb32();
    style->underlinePosition = style->raw->underlinePosition();
    style->strikeoutOffset = style->raw->xHeight() / 2;
    style->lineThickness = std::max(1.0, style->raw->lineThickness());
    if (auto background = attribute<Color>(a, NSBackgroundColorAttributeName))
        style->background = toQColor(*background);
    style->underline = attribute<std::int64_t>(a, NSUnderlineStyleAttributeName).value_or(0) != 0;
    style->strikethrough = attribute<std::int64_t>(a, NSStrikethroughStyleAttributeName).value_or(0) != 0;
    style->italic = attributeIsTrue(a, VavuDudItalicAttribute);
    if (auto width = attribute<double>(a, NSStrokeWidthAttributeName); width && *width != 0)
        style->strokeWidth = width;
    style->shadow = attribute<Shadow>(a, NSShadowAttributeName);
    styles_[id] = std::move(style);
    return *styles_[id];
}

const LayoutManager::HotStyle& LayoutManager::hotOf(AttributeId id)
{
    if (id < hot_.size() && (hot_[id].flags & HotStyle::Built) &&
        storage_->attributeTable().generation() == stylesGeneration_)
        return hot_[id];
    const RunStyle& s = styleOf(id);
    if (hot_.size() <= id)
        hot_.resize(std::max(styles_.size(), std::size_t{id} + 1));
    HotStyle& h = hot_[id];
    h.glyphs = s.glyphs;
    const raster::Stroke stroke = s.stroke();
    h.strokePen = static_cast<float>(stroke.fill ? -stroke.width : stroke.width);
    h.foreground = s.premultiplied;
    h.span = static_cast<std::uint8_t>(s.span);
    h.flags = HotStyle::Built;
    if (s.blank)
        h.flags |= HotStyle::Blank;
    if (!s.background)
        h.flags |= HotStyle::NoBackground;
    else if (s.background->alpha() == 255)
    {
        h.flags |= HotStyle::OpaqueBackground;
        h.background = s.background->rgba64().premultiplied().toArgb32();
    }
    if (!s.italic && !s.shadow)
        h.flags |= HotStyle::PlainGlyphs;
    if (s.underline || s.strikethrough)
        h.flags |= HotStyle::Decorated;
    return h;
}

PainterOnDemand::PainterOnDemand(QPainter& begun) : painter_(&begun) {}

PainterOnDemand::PainterOnDemand(QImage& image, QPoint origin) : image_(&image), origin_(origin) {}

PainterOnDemand::~PainterOnDemand() = default;

QPainter& PainterOnDemand::painter()
{
    if (!painter_)
    {
        own_ = std::make_unique<QPainter>(image_);
        own_->translate(origin_);
        painter_ = own_.get();
    }
    return *painter_;
}

QPaintEngine* PainterOnDemand::paintEngine() const
{
    return painter_ ? painter_->paintEngine() : image_->paintEngine();
}

QPaintDevice* PainterOnDemand::device() const
{
    if (!painter_)
        return image_;
    QPaintEngine* engine = painter_->paintEngine();
    return engine ? engine->paintDevice() : nullptr;
}

QTransform PainterOnDemand::deviceTransform() const
{
    return painter_ ? painter_->deviceTransform() : QTransform::fromTranslate(origin_.x(), origin_.y());
}

bool PainterOnDemand::paintsAsFresh() const
{
    // A painter begun here would be fresh: unclipped (the system clip is the device's), opaque,
    // source-over, antialiased text.
    if (!painter_)
        return true;
    return !painter_->hasClipping() && painter_->opacity() == 1.0 &&
           painter_->compositionMode() == QPainter::CompositionMode_SourceOver &&
           painter_->testRenderHint(QPainter::TextAntialiasing) &&
           !painter_->testRenderHint(QPainter::VerticalSubpixelPositioning);
}

void LayoutManager::draw(PainterOnDemand& painter, const DrawContext& context)
{
    drewDirectly_ = beginDirect(painter, context);
    directRuns_ = 0;
    const QColor scene = toQColor(context.sceneColor);
    const std::int64_t from = std::max<std::int64_t>(context.rowsFrom, 0);
    const std::int64_t to = storage_ ? std::min(context.rowsTo, rowCount()) : from;
    // Written directly, the rows' cells take the scene colour where they have no background of their
    // own, so their pixels are written once; the rest of the area is filled here.
    sceneInRows_.reset();
    if (!context.sceneArea.isEmpty())
    {
        if (drewDirectly_ && to > from && scene.alpha() == 255)
        {
            const QRect& area = context.sceneArea;
            // Rows beside the area are drawn for the glyphs that reach into it.
            const int y0 =
                std::max(area.top(),
                         static_cast<int>(static_cast<double>(from - context.firstRow) * cellSize_.height));
            const int y1 =
                std::min(area.bottom() + 1,
                         static_cast<int>(static_cast<double>(to - context.firstRow) * cellSize_.height));
            fillCells(painter, QRectF(QRect(area.left(), area.top(), area.width(), y0 - area.top())), scene);
            fillCells(painter, QRectF(QRect(area.left(), y1, area.width(), area.bottom() + 1 - y1)), scene);
            sceneInRows_ = scene;
            sceneArgb_ = scene.rgba64().premultiplied().toArgb32();
        }
        else
            fillCells(painter, QRectF(context.sceneArea), scene);
    }
    if (storage_)
    {
        pieces_.clear();
        cursorCell_.reset();
        for (std::int64_t row = from; row < to; ++row)
            drawRow(painter, row, static_cast<double>(row - context.firstRow) * cellSize_.height, context);
        drawPieces(painter);
        // A cursor repainted away (hidden, or moved) need not be repainted again by every later edit.
        if (!cursorCell_ && paintedCursor_)
        {
            const QRect painted =
                QRect(
                    static_cast<int>(static_cast<double>(paintedCursor_->column) * cellSize_.width),
                    static_cast<int>(static_cast<double>(paintedCursor_->row - context.firstRow) *
                                     cellSize_.height),
                    static_cast<int>(std::ceil(static_cast<double>(paintedCursor_->width) * cellSize_.width)),
                    static_cast<int>(std::ceil(cellSize_.height)))
                    .marginsAdded(paintedCursor_->reach);
            if (!context.screen.isEmpty() && QRegion(painted).subtracted(context.screen).isEmpty())
                paintedCursor_.reset();
        }
    }
    if (!context.screen.isEmpty())
        keepShown(context);
    if (direct_)
        direct_->active = false;
}

// --- What the screen shows ------------------------------------------------------------------------------

namespace
{

std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccd;
}

// Never 0, which stands for a row not known.
std::uint64_t finished(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53;
    h ^= h >> 33;
    return h | 1;
}

std::uint64_t mixColor(std::uint64_t h, const std::optional<Color>& color)
{
    return color ? mix(h, toQColor(*color).rgba64()) : mix(h, 0x10000);
}

// Characters four at a time.
std::uint64_t mixText(std::uint64_t h, std::u16string_view text)
{
    std::size_t k = 0;
    for (; k + 4 <= text.size(); k += 4)
        h = mix(h, fourUnits(text.data() + k));
    for (; k < text.size(); ++k)
        h = mix(h, text[k]);
    return mix(h, text.size());
}

constexpr std::uint64_t RestTag = 0x7e57, CursorTag = 0xc0, SelectedTag = 0x5e1, NoRowTag = 0xe0,
                        ComposedTag = 0xc03, AboveTag = 0xab, BelowTag = 0xbe;

} // namespace

LayoutManager::FrameTags LayoutManager::frameTags(const DrawContext& frame)
{
    FrameTags tags;
    std::uint64_t h = mix(0, reinterpret_cast<std::uintptr_t>(storage_.get()));
    if (storage_)
    {
        h = mix(h, reinterpret_cast<std::uintptr_t>(&storage_->attributeTable()));
        h = mix(h, storage_->attributeTable().generation());
    }
    h = mix(h, std::bit_cast<std::uint64_t>(cellSize_.width));
    h = mix(h, std::bit_cast<std::uint64_t>(cellSize_.height));
    h = mix(h, std::bit_cast<std::uint64_t>(baselineOffset_));
    h = mix(h, static_cast<std::uint64_t>(frame.screenSize.width()));
    h = mix(h, static_cast<std::uint64_t>(frame.screenSize.height()));
    h = mix(h, directAllowed_);
    tags.seed = mixColor(h, frame.sceneColor);
    // The selection's colour as drawRow() picks it: none, no selection drawn.
    std::optional<Color> selection =
        frame.inactive && secondarySelectionColor_ ? secondarySelectionColor_ : selectionColor_;
    if (!selection)
        selection = frame.defaultSelection;
    tags.selected = selection ? mixColor(SelectedTag, selection) | 1 : 0;
    // The cursor as drawRow() and drawPieces() draw it.
    if (cursorDrawn())
    {
        std::uint64_t c = mix(CursorTag, static_cast<std::uint64_t>(delegate_->cursorShape()));
        c = mix(c, delegate_->isInactive());
        c = mixColor(c, cursorColor_);
        c = mixColor(c, cursorCharacterColor_);
        tags.cursor = mix(c, cursorAtLineBreak_) | 1;
    }
    return tags;
}

void LayoutManager::signRow(std::int64_t row, const DrawContext& frame, const FrameTags& tags,
                            RowSignature& sign)
{
    if (!storage_ || row < 0 || row >= rowCount())
    {
        // Only the scene: no ink.
        sign = {finished(mix(tags.seed, NoRowTag)), false, false};
        return;
    }
    const std::u16string_view text = storage_->string();
    const TextRange range = rowRange(row);
    // The characters and, run by run, their dictionaries: where each run starts tells the cells it
    // covers. The last run's dictionary is the line end's, whose colour fills the row past the text.
    std::uint64_t h = mixText(tags.seed, text.substr(static_cast<std::size_t>(range.location),
                                                     static_cast<std::size_t>(range.length)));
    for (std::int64_t i = range.location; i < range.end();)
    {
        TextRange run;
        const AttributeId id = storage_->attributeIdAt(i, &run);
        h = mix(mix(h, static_cast<std::uint64_t>(i - range.location)), id);
        i = std::min(run.end(), range.end());
    }
    h = mix(h, RestTag);
    // Every selected range, as drawRow() fills it.
    auto selected =
        std::upper_bound(frame.selection.begin(), frame.selection.end(), range.location,
                         [](std::int64_t location, const TextRange& r) { return location < r.end(); });
    for (; tags.selected != 0 && selected != frame.selection.end() && selected->location < range.end();
         ++selected)
    {
        const std::int64_t a = std::max(selected->location, range.location);
        const std::int64_t b = std::min(selected->end(), range.end());
        if (a < b)
            h = mix(mix(mix(h, tags.selected), static_cast<std::uint64_t>(a - range.location)),
                    static_cast<std::uint64_t>(b - range.location));
    }
    if (tags.cursor != 0 && cursorLocation_ >= range.location && cursorLocation_ < range.end())
        h = mix(mix(h, tags.cursor), static_cast<std::uint64_t>(cursorLocation_ - range.location));
    const bool composed = frame.composed != 0 && row == frame.composedRow;
    if (composed)
        h = mix(mix(h, ComposedTag), frame.composed);
    // What a row's ink reaches is worked out again only where the row changed.
    if (std::exchange(sign.own, finished(h)) == sign.own)
        return;

    // Whether its ink may leave the row: known of plain glyphs drawn from masks, not of any other.
    sign.inkAbove = sign.inkBelow = true;
    if (composed)
        return;
    for (std::int64_t i = range.location; i < range.end();)
    {
        TextRange run;
        const HotStyle& hot = hotOf(storage_->attributeIdAt(i, &run));
        if (!(hot.flags & HotStyle::Blank) && (hot.span != 1 || (hot.flags & HotStyle::Decorated)))
            return;
        i = std::min(run.end(), range.end());
    }
    if (const std::optional<QMargins> reach = inkReach(range))
    {
        sign.inkAbove = reach->top() > 0;
        sign.inkBelow = reach->bottom() > 0;
    }
}

bool LayoutManager::sizeShown(const DrawContext& frame)
{
    const double ch = cellSize_.height;
    if (cellSize_.width <= 0 || ch <= 0 || frame.screenSize.isEmpty())
        return false;
    // The rows paintArea() draws: those the view shows, the last perhaps in part.
    const auto rows = static_cast<std::size_t>(std::ceil(frame.screenSize.height() / ch));
    if (shown_.size() != rows)
        shown_.assign(rows, 0);
    return true;
}

bool LayoutManager::signScreen(const DrawContext& frame)
{
    if (!sizeShown(frame))
        return false;
    const std::size_t rows = shown_.size();
    rowSigns_.resize(rows);
    screenSigns_.resize(rows);
    const FrameTags tags = frameTags(frame);
    for (std::size_t r = 0; r < rows; ++r)
        signRow(frame.firstRow + static_cast<std::int64_t>(r), frame, tags, rowSigns_[r]);
    for (std::size_t r = 0; r < rows; ++r)
    {
        std::uint64_t h = rowSigns_[r].own;
        if (r > 0 && rowSigns_[r - 1].inkBelow)
            h = mix(mix(h, AboveTag), rowSigns_[r - 1].own);
        if (r + 1 < rows && rowSigns_[r + 1].inkAbove)
            h = mix(mix(h, BelowTag), rowSigns_[r + 1].own);
        screenSigns_[r] = finished(h);
    }
    return true;
}

void LayoutManager::damageChangedRows(const DrawContext& frame)
{
    if (!damage_ || !signScreen(frame))
        return;
    for (std::size_t r = 0; r < screenSigns_.size(); ++r)
    {
        if (screenSigns_[r] == shown_[r])
            continue;
        std::size_t last = r;
        while (last + 1 < screenSigns_.size() && screenSigns_[last + 1] != shown_[last + 1])
            ++last;
        damage_(frame.firstRow + static_cast<std::int64_t>(r),
                frame.firstRow + static_cast<std::int64_t>(last), 0, ToEnd, {});
        r = last;
    }
}

void LayoutManager::keepShown(const DrawContext& context)
{
    // Rows laid out before their edits were: what was drawn is not what the signatures would say.
    const bool known = laidOut();
    if (!(known ? signScreen(context) : sizeShown(context)))
        return;
    const double ch = cellSize_.height;
    const auto top = [&](std::size_t r) { return static_cast<int>(std::floor(static_cast<double>(r) * ch)); };
    const QRect bounds = context.screen.boundingRect();
    const auto firstRow = static_cast<std::size_t>(std::max(0.0, std::floor(bounds.top() / ch)));
    const auto lastRow =
        std::min(shown_.size(), static_cast<std::size_t>(std::ceil((bounds.bottom() + 1) / ch)));
    for (std::size_t r = firstRow; r < lastRow; ++r)
    {
        const QRect rowRect(0, top(r), context.screenSize.width(), top(r + 1) - top(r));
        const QRegion painted = context.screen & rowRect;
        if (painted.isEmpty())
            continue;
        // Painted whole, the row shows what it is drawn from now; in part, part old and part new.
        shown_[r] = known && painted == QRegion(rowRect) ? screenSigns_[r] : 0;
    }
}

void LayoutManager::scrollShown(std::int64_t rows)
{
    const auto count = static_cast<std::int64_t>(shown_.size());
    if (rows == 0 || count == 0)
        return;
    // The rows that come into view show what the scroll exposed: nothing known. The rest keep what
    // they showed, the rows beside them included: a row moved to an edge or beside the exposed rows
    // was drawn with neighbours it no longer has, so its signature no longer matches.
    if (std::abs(rows) >= count)
        std::fill(shown_.begin(), shown_.end(), 0);
    else if (rows > 0)
    {
        std::rotate(shown_.begin(), shown_.begin() + rows, shown_.end());
        std::fill(shown_.end() - rows, shown_.end(), 0);
    }
    else
    {
        std::rotate(shown_.begin(), shown_.end() + rows, shown_.end());
        std::fill(shown_.begin(), shown_.begin() - rows, 0);
    }
}

bool LayoutManager::beginDirect(PainterOnDemand& painter, const DrawContext& context)
{
    if (direct_)
        direct_->active = false;
    if (!directAllowed_)
        return false;
    // Whole-pixel cells on a 32-bit raster image, painted as a fresh painter paints: anything else (a
    // printer, a painter scaled by a fraction, rotated or clipped, other pixel formats) takes the
    // toolkit's way.
    const double cw = cellSize_.width, ch = cellSize_.height;
    if (cw != std::floor(cw) || ch != std::floor(ch) || cw < 1 || ch < 1 || cw > 1000 || ch > 1000)
        return false;
    QPaintEngine* engine = painter.paintEngine();
    QPaintDevice* device = painter.device();
    if (!engine || engine->type() != QPaintEngine::Raster || !device || device->devType() != QInternal::Image)
        return false;
    auto* image = static_cast<QImage*>(device);
    if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32)
        return false;
    const QTransform transform = painter.deviceTransform();
    const double scale = transform.m11();
    if (transform.type() > QTransform::TxScale || transform.m22() != scale || scale != std::floor(scale) ||
        scale < 1 || scale > 4 || transform.dx() != std::floor(transform.dx()) ||
        transform.dy() != std::floor(transform.dy()))
        return false;
    if (!painter.paintsAsFresh())
        return false;

    if (!direct_)
        direct_ = std::make_unique<Direct>();
    Direct& d = *direct_;
    if (d.cellWidth != static_cast<int>(cw) || d.cellHeight != static_cast<int>(ch) ||
        d.baseline != baselineOffset_ || d.scale != static_cast<int>(scale))
    {
        d.fonts.clear();
        d.lastFonts = nullptr;
        d.cellWidth = static_cast<int>(cw);
        d.cellHeight = static_cast<int>(ch);
        d.baseline = baselineOffset_;
        d.scale = static_cast<int>(scale);
    }
    d.offset = QPoint(static_cast<int>(transform.dx()), static_cast<int>(transform.dy()));
    // The painter draws only inside its device's system clip; so do we.
    QRegion clip = engine->systemClip();
    if (clip.isEmpty())
        clip = QRegion(image->rect());
    clip &= image->rect();
    d.target.bits = reinterpret_cast<std::uint32_t*>(const_cast<uchar*>(image->constBits()));
    d.target.stride = image->bytesPerLine() / 4;
    d.target.clip.assign(clip.begin(), clip.end());
    d.clipBounds = clip.boundingRect();
    d.active = true;

    // Fonts not yet compared with the toolkit's own drawing on this device are compared where the
    // scene colour is about to cover the pixels; a translucent scene would let the comparison show.
    if (storage_ && !context.sceneArea.isEmpty() && toQColor(context.sceneColor).alpha() == 255)
    {
        d.masksFor(&fontGlyphs(storage_->textFont));
        d.masksFor(&fontGlyphs(storage_->textBoldFont));
        std::vector<QRect> room;
        for (const auto& masks : d.fonts)
        {
            if (masks->probe != Direct::Probe::unknown)
                continue;
            if (room.empty())
            {
                for (const QRect& r : d.target.clip)
                {
                    const QRect inside = r & d.toDevice(context.sceneArea);
                    if (!inside.isEmpty())
                        room.push_back(inside);
                }
            }
            d.probe(*painter, *masks, room);
        }
    }
    return true;
}

void LayoutManager::fillCells(PainterOnDemand& painter, const QRectF& rect, const QColor& color)
{
    const bool whole = rect.x() == std::floor(rect.x()) && rect.y() == std::floor(rect.y()) &&
                       rect.width() == std::floor(rect.width()) && rect.height() == std::floor(rect.height());
    if (direct_ && direct_->active && whole && color.alpha() == 255)
    {
        if (rect.width() > 0 && rect.height() > 0)
            raster::fill(direct_->target, direct_->toDevice(rect.toRect()),
                         color.rgba64().premultiplied().toArgb32());
        return;
    }
    painter->fillRect(rect, color);
}

void LayoutManager::fillDirect(const QRect& rect, std::uint32_t argb)
{
    raster::fill(direct_->target, direct_->toDevice(rect), argb);
}

bool LayoutManager::drawDirect(const Piece& piece, std::u16string_view chars, std::size_t other,
                               std::uint32_t otherArgb)
{
    const HotStyle& s = piece.hot;
    if (!isSimple(chars))
        return false;
    Direct& d = *direct_;
    // Unstroked masks are the ones the font check compared with the toolkit.
    Direct::FontMasks& masks = d.masksOf(s);
    if (masks.probe != Direct::Probe::passed)
        return false;
    // A run is drawn wholly one way or the other. Its masks are made even for a translucent run, which
    // the toolkit draws: they tell how far its glyphs reach once they are gone.
    d.runMasks.clear();
    for (const char16_t c : chars)
    {
        const raster::Mask* m = d.mask(masks, c);
        if (!m)
            return false;
        d.runMasks.push_back(m);
    }
    if (qAlpha(s.foreground) != 255)
        return false;
    const int step = d.cellWidth * s.span * d.scale;
    QPoint origin(static_cast<int>(piece.column) * d.cellWidth * d.scale + d.offset.x(),
                  static_cast<int>(std::lround(piece.top)) * d.scale + d.offset.y());
    // A mask reaches at most into the cell beside its own (larger ones go the toolkit's way), so glyph k
    // writes only within [x + k * step - reach, x + k * step + 2 * reach): a one-cell update blends the few
    // glyphs of a long run that can touch the clip, not all of them.
    const int reach = d.cellWidth * d.scale;
    auto floorDiv = [](int a, int b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); };
    const auto count = static_cast<int>(d.runMasks.size());
    const int from = std::max(0, floorDiv(d.clipBounds.left() - origin.x() - 2 * reach, step) + 1);
    const int to = std::min(count, floorDiv(d.clipBounds.right() - origin.x() + reach, step) + 1);
    origin.rx() += from * step;
    for (int k = from; k < to; ++k, origin.rx() += step)
    {
        if (static_cast<std::size_t>(k) != other)
            raster::blend(d.target, *d.runMasks[static_cast<std::size_t>(k)], origin, s.foreground);
        else if (otherArgb != 0)
            raster::blend(d.target, *d.runMasks[static_cast<std::size_t>(k)], origin, otherArgb);
    }
    ++directRuns_;
    return true;
}

void LayoutManager::drawPieces(PainterOnDemand& painter)
{
    // Plain runs share glyph runs by font and colour across the whole frame: every background is
    // already drawn, so the order of the glyphs does not matter.
    for (auto& bucket : buckets_)
    {
        bucket.glyphs.clear();
        bucket.positions.clear();
    }
    bucketIndex_.clear();
    const std::u16string_view text = storage_->string();
    const double cw = cellSize_.width;
    const bool direct = direct_ && direct_->active;
    for (Piece& piece : pieces_)
    {
        std::u16string_view chars = text.substr(static_cast<std::size_t>(piece.start),
                                                static_cast<std::size_t>(piece.end - piece.start));
        if (!chars.empty() && chars.back() == u'\n')
            chars.remove_suffix(1);
        const bool underCursor = cursorCell_ && cursorCharacterColor_ && cursorLocation_ >= piece.start &&
                                 cursorLocation_ < piece.end;
        // Glyphs drawn directly keep to their cells but for an edge of a pixel or so: a cursor on the line
        // break after the run (typing at a line's end) covers none of them, and one on a glyph covers only
        // that glyph, which alone takes the contrasting colour, edges and all. An underline or a
        // strike-through under the cursor takes it too: such runs are drawn whole the toolkit's way.
        const bool cursorOnGlyph =
            underCursor && cursorLocation_ < piece.start + static_cast<std::int64_t>(chars.size());
        if (direct && cursorOnGlyph && (piece.hot.flags & HotStyle::PlainGlyphs) &&
            !(piece.hot.flags & HotStyle::Decorated))
        {
            const QColor cursorText = toQColor(*cursorCharacterColor_);
            const std::uint32_t cursorArgb =
                cursorText.alpha() == 255 ? cursorText.rgba64().premultiplied().toArgb32() : 0;
            const auto at = static_cast<std::size_t>(cursorLocation_ - piece.start);
            if (drawDirect(piece, chars, at, cursorArgb))
            {
                if (cursorArgb == 0)
                {
                    // A translucent colour is blended the toolkit's way, under the cursor alone.
                    Piece under = piece;
                    under.start = cursorLocation_;
                    under.end = cursorLocation_ + 1;
                    under.column = piece.column + static_cast<std::int64_t>(at) * piece.hot.span;
                    under.cells = piece.hot.span;
                    if (!under.style)
                        under.style = &style(piece.start);
                    drawPiece(painter, under);
                }
                continue;
            }
        }
        const bool cursorCovers = underCursor && (cursorOnGlyph || (piece.hot.flags & HotStyle::Decorated));
        if (direct && !cursorCovers && (piece.hot.flags & HotStyle::PlainGlyphs) && drawDirect(piece, chars))
        {
            if (piece.hot.flags & HotStyle::Decorated)
            {
                if (!piece.style)
                    piece.style = &style(piece.start);
                decorations_.push_back(&piece);
            }
            continue;
        }
        if (!piece.style)
            piece.style = &style(piece.start);
        const RunStyle& s = *piece.style;
        const bool plain = !s.italic && !s.strokeWidth && !s.shadow && s.span == 1 &&
                           std::all_of(chars.begin(), chars.end(), [](char16_t c) { return c < 0x80; });
        if (!plain || underCursor || !keepsToRowsBeside(s.glyphs->asciiAbove, s.glyphs->asciiBelow))
        {
            drawPiece(painter, piece);
            continue;
        }
        const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(s.glyphs) << 8) ^ s.rgba;
        auto [it, added] = bucketIndex_.try_emplace(key, bucketCount_);
        if (added)
        {
            if (buckets_.size() <= bucketCount_)
                buckets_.emplace_back();
            buckets_[bucketCount_].font = s.glyphs;
            buckets_[bucketCount_].pen = s.pen;
            buckets_[bucketCount_].rgba = s.rgba;
            ++bucketCount_;
        }
        Bucket& bucket = buckets_[it->second];
        if (bucket.font != s.glyphs || bucket.rgba != s.rgba)
        {
            drawPiece(painter, piece); // a key collision: draw it on its own
            continue;
        }
        const double x0 = static_cast<double>(piece.column) * cw;
        for (std::size_t k = 0; k < chars.size(); ++k)
        {
            const char16_t c = chars[k];
            if (c == u' ')
                continue;
            bucket.glyphs.push_back(s.glyphs->ascii[c]);
            bucket.positions.emplace_back(x0 + static_cast<double>(k) * cw, piece.baseline);
        }
        if (s.underline || s.strikethrough)
            decorations_.push_back(&piece);
    }
    for (std::size_t b = 0; b < bucketCount_; ++b)
    {
        Bucket& bucket = buckets_[b];
        if (bucket.glyphs.empty())
            continue;
        painter->setPen(bucket.pen);
        glyphRun_.setRawFont(bucket.font->raw);
        glyphRun_.setRawData(bucket.glyphs.data(), bucket.positions.data(),
                             static_cast<int>(bucket.glyphs.size()));
        painter->drawGlyphRun(QPointF(0, 0), glyphRun_);
    }
    bucketCount_ = 0;
    for (const Piece* piece : decorations_)
        drawDecorations(painter, *piece, piece->style->pen.color());
    decorations_.clear();
}

void LayoutManager::drawDecorations(PainterOnDemand& painter, const Piece& piece, const QColor& color)
{
    const RunStyle& s = *piece.style;
    const double x0 = static_cast<double>(piece.column) * cellSize_.width;
    const double width = static_cast<double>(piece.cells) * cellSize_.width;
    if (s.underline)
        painter->fillRect(QRectF(x0, piece.baseline + s.underlinePosition, width, s.lineThickness), color);
    if (s.strikethrough)
        painter->fillRect(QRectF(x0, piece.baseline - s.strikeoutOffset, width, s.lineThickness), color);
}

void LayoutManager::drawRow(PainterOnDemand& painter, std::int64_t row, double y, const DrawContext& context)
{
    const double cw = cellSize_.width;
    const double ch = cellSize_.height;
    const std::u16string_view text = storage_->string();
    const TextRange range = rowRange(row);
    const auto firstColumn = static_cast<std::int64_t>(std::floor(context.xFrom / cw));
    const auto lastColumn = static_cast<std::int64_t>(std::ceil(context.xTo / cw));

    // Backgrounds, and the pieces that hold glyphs.
    const bool integralCells = cw == std::floor(cw) && ch == std::floor(ch) && y == std::floor(y);
    std::int64_t column = 0;
    const bool direct = direct_ && direct_->active;
    for (std::int64_t i = range.location; i < range.end() && column <= lastColumn;)
    {
        TextRange run;
        const AttributeId id = storage_->attributeIdAt(i, &run);
        const HotStyle& hot = hotOf(id);
        const std::int64_t stop = std::min(run.end(), range.end());
        const std::int64_t cells = cellCount(
            std::u16string_view(text).substr(static_cast<std::size_t>(i), static_cast<std::size_t>(stop - i)),
            hot.span);
        if (column + cells >= firstColumn && direct && cells > 0 &&
            (hot.flags & (HotStyle::OpaqueBackground | HotStyle::NoBackground)))
        {
            // Written directly: the background, or the scene where there is none.
            const QRect rect(static_cast<int>(column) * static_cast<int>(cw), static_cast<int>(y),
                             static_cast<int>(cells) * static_cast<int>(cw), static_cast<int>(ch));
            if (hot.flags & HotStyle::OpaqueBackground)
                fillDirect(rect, hot.background);
            else if (sceneInRows_)
                fillDirect(rect, sceneArgb_);
            if (!(hot.flags & HotStyle::Blank))
                pieces_.push_back({i, stop, column, cells, y, y + baselineOffset_, nullptr, hot});
        }
        else if (column + cells >= firstColumn)
        {
            const RunStyle& s = styleOf(id);
            if (sceneInRows_ && cells > 0 && (!s.background || s.background->alpha() != 255))
                fillCells(painter,
                          QRectF(static_cast<double>(column) * cw, y, static_cast<double>(cells) * cw, ch),
                          *sceneInRows_);
            if (s.background && cells > 0)
            {
                const QRectF cellsRect(static_cast<double>(column) * cw, y, static_cast<double>(cells) * cw,
                                       ch);
                // Whole-pixel rectangles take the raster engine's fastest fill.
                if (integralCells)
                    fillCells(painter, QRectF(cellsRect.toRect()), *s.background);
                else
                    fillCells(painter, cellsRect, *s.background);
            }
            if (!s.blank && cells > 0)
                pieces_.push_back({i, stop, column, cells, y, y + baselineOffset_, &s, hot});
        }
        column += cells;
        i = stop;
    }
    // The rest of the row shows its newline's background: an erase in a colour paints to the edge.
    const double restX = static_cast<double>(std::max(column, firstColumn)) * cw;
    if (restX < context.xTo)
    {
        const QRectF rest(restX, y, context.xTo - restX, ch);
        const HotStyle* newline = nullptr;
        if (range.length > 0 && text[static_cast<std::size_t>(range.end() - 1)] == u'\n')
        {
            const HotStyle& hot = hotOf(storage_->attributeIdAt(range.end() - 1));
            if (!(hot.flags & HotStyle::NoBackground))
                newline = &hot;
        }
        if (newline && (newline->flags & HotStyle::OpaqueBackground) && direct && integralCells)
            fillDirect(rest.toAlignedRect(), newline->background);
        else
        {
            if (sceneInRows_)
                fillCells(painter, rest, *sceneInRows_);
            if (newline)
                fillCells(painter, rest, *styleOf(storage_->attributeIdAt(range.end() - 1)).background);
        }
    }

    // Every selected range, over the backgrounds.
    auto selected =
        std::upper_bound(context.selection.begin(), context.selection.end(), range.location,
                         [](std::int64_t location, const TextRange& r) { return location < r.end(); });
    if (selected != context.selection.end() && selected->location < range.end())
    {
        std::optional<Color> color =
            context.inactive && secondarySelectionColor_ ? secondarySelectionColor_ : selectionColor_;
        if (!color)
            color = context.defaultSelection;
        for (; color && selected != context.selection.end() && selected->location < range.end(); ++selected)
        {
            const std::int64_t a = std::max(selected->location, range.location);
            const std::int64_t b = std::min(selected->end(), range.end());
            if (a >= b)
                continue;
            const std::int64_t from = columnForLocation(a);
            const bool throughNewline = b == range.end() && text[static_cast<std::size_t>(b - 1)] == u'\n';
            const double x0 = static_cast<double>(from) * cw;
            const double x1 = throughNewline
                                  ? std::max(context.xTo, x0 + cw)
                                  : (b >= range.end() ? static_cast<double>(column) * cw
                                                      : static_cast<double>(columnForLocation(b)) * cw);
            fillCells(painter, QRectF(x0, y, x1 - x0, ch), toQColor(*color));
        }
    }

    // The cursor, under its character.
    std::optional<QRectF>& cursorCell = cursorCell_;
    const bool cursorHere =
        cursorDrawn() && cursorLocation_ >= range.location && cursorLocation_ < range.end();
    if (cursorHere)
    {
        const double x = static_cast<double>(columnForLocation(cursorLocation_)) * cw;
        const double width = cursorAtLineBreak_ ? cw : cw * style(cursorLocation_).span;
        const QRectF cell(x, y, width, ch);
        cursorCell = cell;
        paintedCursor_ =
            CursorPaint{row, static_cast<std::int64_t>(x / cw), static_cast<std::int64_t>(width / cw),
                        cursorGlyphReach(cursorLocation_, cursorAtLineBreak_)};
        const QColor color = toQColor(cursorColor_);
        if (delegate_->isInactive())
        {
            painter->save();
            painter->setPen(QPen(color, 1.0));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(cell.adjusted(0.5, 0.5, -0.5, -0.5));
            painter->restore();
        }
        else
        {
            switch (delegate_->cursorShape())
            {
                case CursorShape::block: fillCells(painter, cell, color); break;
                case CursorShape::beam: fillCells(painter, QRectF(x, y, 1.5, ch), color); break;
                case CursorShape::underline:
                    fillCells(painter, QRectF(x, y + ch - 1.5, width, 1.5), color);
                    break;
            }
        }
    }
}

// One run drawn on its own: italic, stroked, shadowed, wide or non-ASCII text, or the run under a block
// cursor.
void LayoutManager::drawPiece(PainterOnDemand& painter, const Piece& piece)
{
    const double cw = cellSize_.width;
    const std::u16string_view text = storage_->string();
    const double baseline = piece.baseline;
    const RunStyle& s = *piece.style;
    std::u16string_view chars(text.data() + piece.start, static_cast<std::size_t>(piece.end - piece.start));
    if (!chars.empty() && chars.back() == u'\n')
        chars.remove_suffix(1);
    if (chars.empty())
        return;
    const double x0 = static_cast<double>(piece.column) * cw;
    const double step = cw * s.span;
    const QRectF rowsBeside(-1e6, piece.top - cellSize_.height, 3e6, 3 * cellSize_.height);
    const QTransform pieceTransform = painter->worldTransform();

    // Glyphs at their cells, the baseline at `originY` in the painter's current coordinates.
    auto drawGlyphs = [&](const QPen& pen, QPointF shift, double originY) {
        const QRawFont& raw = *s.raw;
        glyphs_.resize(chars.size());
        int count = static_cast<int>(chars.size());
        raw.glyphIndexesForChars(reinterpret_cast<const QChar*>(chars.data()), count, glyphs_.data(), &count);
        positions_.clear();
        // Glyphs the font lacks and clusters of several characters go through the toolkit's text
        // drawing, which finds fallback fonts and shapes marks.
        otherClusters_.clear();
        std::size_t kept = 0;
        std::int64_t cell = 0;
        std::size_t glyph = 0;
        const double glyphY = originY + shift.y();
        auto place = [&](std::size_t offset, std::size_t length, int points) {
            const QPointF at(x0 + static_cast<double>(cell) * step + shift.x(), glyphY);
            if (points == 1 && shapes::isCellShape(chars[offset]))
                shapes::drawCellShape(*painter, chars[offset],
                                      QRectF(at.x(), at.y() - baselineOffset_, step, cellSize_.height),
                                      pen.color());
            else if (points == 1 && glyph < static_cast<std::size_t>(count) && glyphs_[glyph] != 0)
            {
                glyphs_[kept++] = glyphs_[glyph];
                positions_.push_back(at);
            }
            else
                otherClusters_.emplace_back(at, chars.substr(offset, length));
            glyph += static_cast<std::size_t>(points);
            ++cell;
        };
        if (isSimple(chars))
        {
            for (std::size_t k = 0; k < chars.size(); ++k)
                place(k, 1, 1);
        }
        else
            forEachCluster(chars, place);

        painter->setPen(pen);
        // Glyphs keep to their row and the rows beside it, in every draw alike: what the screen shows of
        // a row is drawn from it and its neighbours alone (see damageChangedRows()). Glyphs that would
        // reach further are clipped there; the toolkit's fallback fonts and shaped clusters always are.
        double above = 0, below = 0;
        for (std::size_t k = 0; k < kept; ++k)
        {
            const auto [up, down] = s.glyphs->extent(glyphs_[k]);
            above = std::max(above, up);
            below = std::max(below, down);
        }
        // Shifted down by a shadow's offset, thickened by a stroke; a slant moves them sideways only.
        const double thicker = s.stroke().width;
        const PainterState clipped(
            painter, !keepsToRowsBeside(above + thicker - shift.y(), below + thicker + shift.y()), rowsBeside,
            pieceTransform);
        if (!positions_.empty())
        {
            if (s.strokeWidth)
            {
                const raster::Stroke stroke = s.stroke();
                for (std::size_t k = 0; k < kept; ++k)
                {
                    painter->translate(positions_[k]);
                    raster::drawStroked(*painter, s.glyphs->outline(glyphs_[k]), stroke, pen.color());
                    painter->translate(-positions_[k]);
                }
            }
            else
            {
                glyphRun_.setRawFont(raw);
                glyphRun_.setRawData(glyphs_.data(), positions_.data(), static_cast<int>(kept));
                painter->drawGlyphRun(QPointF(0, 0), glyphRun_);
            }
        }
        if (!otherClusters_.empty())
        {
            const PainterState fallback(painter, true, rowsBeside, pieceTransform);
            painter->setFont(misc::ui::qFont(s.font));
            for (const auto& [at, cluster] : otherClusters_)
                painter->drawText(at,
                                  QString::fromUtf16(cluster.data(), static_cast<qsizetype>(cluster.size())));
        }
    };

    auto drawRun = [&](const QPen& pen) {
        if (s.italic)
        {
            // Sheared about the baseline.
            painter->save();
            painter->translate(0, baseline);
            painter->shear(italicShear(s.font.pointSize), 0);
            if (s.shadow)
                drawGlyphs(QPen(toQColor(s.shadow->color)), QPointF(s.shadow->offsetX, -s.shadow->offsetY),
                           0);
            drawGlyphs(pen, QPointF(0, 0), 0);
            painter->restore();
        }
        else
        {
            if (s.shadow)
                drawGlyphs(QPen(toQColor(s.shadow->color)), QPointF(s.shadow->offsetX, -s.shadow->offsetY),
                           baseline);
            drawGlyphs(pen, QPointF(0, 0), baseline);
        }
        const double width = static_cast<double>(piece.cells) * cw;
        if (s.underline)
            painter->fillRect(QRectF(x0, baseline + s.underlinePosition, width, s.lineThickness),
                              pen.color());
        if (s.strikethrough)
            painter->fillRect(QRectF(x0, baseline - s.strikeoutOffset, width, s.lineThickness), pen.color());
    };

    const auto& cursorCell = cursorCell_;
    const bool cursorInPiece =
        cursorCell && cursorCharacterColor_ && cursorLocation_ >= piece.start && cursorLocation_ < piece.end;
    if (!cursorInPiece)
    {
        drawRun(s.pen);
        return;
    }
    // The character under a block cursor takes the contrasting colour, the rest its own.
    painter->save();
    painter->setClipRegion(QRegion(painter->clipRegion().isEmpty() && !painter->hasClipping()
                                       ? QRegion(QRect(-100000, -100000, 200000, 200000))
                                       : painter->clipRegion()) -
                           QRegion(cursorCell->toAlignedRect()));
    drawRun(s.pen);
    painter->restore();
    painter->save();
    painter->setClipRect(*cursorCell, Qt::IntersectClip);
    drawRun(QPen(toQColor(*cursorCharacterColor_)));
    painter->restore();
}

bool LayoutManager::keepsToRowsBeside(double above, double below) const
{
    // A pixel of antialiasing past the glyphs' bounds.
    const double ch = cellSize_.height;
    return above + 1 <= baselineOffset_ + ch && baselineOffset_ + below + 1 <= 2 * ch;
}

} // namespace vavudud::view
