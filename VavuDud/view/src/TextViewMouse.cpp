// The text view's mouse: reports for the host first, then our own selection (characters, words,
// lines, Shift-click extension), click-to-move, links, the selection pasteboard, the wheel and the
// context menu.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/ScrollView.hpp>
#include <VavuDud/SmartSelection.hpp>
#include <VavuDud/TermPasteboard.hpp>
#include <VavuDud/TextView.hpp>

#include <VavuDudEngine/KeyEncoding.hpp>
#include <VavuDudEngine/Token.hpp>

#include <MiscUI/Workspace.hpp>

#include <Misc/Utf8.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Logging/Logging.hpp>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>

#include <unicode/ubrk.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vavudud::view
{

namespace
{

// Modifier flags of a mouse event: Super is Command, Alt is Option (no left/right on the mouse).
std::uint32_t modifierFlags(Qt::KeyboardModifiers modifiers)
{
    namespace F = ModifierFlag;
    std::uint32_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= F::Shift;
    if (modifiers & Qt::ControlModifier)
        flags |= F::Control;
    if (modifiers & Qt::AltModifier)
        flags |= F::Option;
    if (modifiers & Qt::MetaModifier)
        flags |= F::Command;
    return flags;
}

// Keeps only these four bits, so a test such as flags == ModifierFlag::Option cannot be upset by
// any other bit.
std::uint32_t deviceIndependent(Qt::KeyboardModifiers modifiers)
{
    return modifierFlags(modifiers) &
           (ModifierFlag::Shift | ModifierFlag::Control | ModifierFlag::Option | ModifierFlag::Command);
}

int buttonIndex(Qt::MouseButton button)
{
    switch (button)
    {
        case Qt::LeftButton: return MouseTracker::leftButton;
        // The middle button reports as the tracker's other button; any other button reports as
        // none.
        case Qt::MiddleButton: return MouseTracker::otherButton;
        case Qt::RightButton: return MouseTracker::rightButton;
        default: return MouseTracker::noButton;
    }
}

// The button a drag or move reports: the first one held.
Qt::MouseButton heldButton(Qt::MouseButtons buttons)
{
    // The order gives the left button precedence over the middle one and the middle over the right
    // when several are held.
    for (Qt::MouseButton b : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton})
        if (buttons & b)
            return b;
    return Qt::NoButton;
}

// The smallest range covering both, gap included: {5,2} and {10,3} give start 5, end 13, so {5,8}.
TextRange unite(TextRange a, TextRange b)
{
    const std::int64_t start = std::min(a.location, b.location);
    return {start, std::max(a.end(), b.end()) - start};
}

// Deleter for the unique_ptr in wordRange, so ubrk_close runs on every return path.
struct BreakCloser
{
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

} // namespace

// Returns true when an escape report was sent to the host, which then consumes the event. Returns
// false when reporting is off or the tracker produces no report for this kind of event, and the
// view then handles the event itself.
bool FusionTextView::reportMouse(const QSinglePointEvent& event, MouseKind kind, double deltaY)
{
    // There is no fn key here: nothing bypasses the gate but the owner's switch.
    if (!cathode_.isMouseReportingEnabled)
        return false;
    MouseTracker* tracker = cathode_.mouseTracker();
    const Coord at = cell(event.position());
    const int mods = MouseTracker::modifiers(modifierFlags(event.modifiers()));
    Qt::MouseButton button = event.button();
    // Drag and move events carry no button() of their own, so the first held button is reported.
    if (kind == MouseKind::drag || kind == MouseKind::move)
        button = heldButton(event.buttons());
    std::optional<std::string> report;
    using K = MouseTracker::EventKind;
    switch (kind)
    {
        case MouseKind::press:
            report = tracker->reportEvent(K::press, buttonIndex(button), mods, at.x, at.y);
            break;
        case MouseKind::release:
            report = tracker->reportEvent(K::release, buttonIndex(button), mods, at.x, at.y);
            break;
        case MouseKind::wheel:
            report = tracker->reportEvent(K::wheel, MouseTracker::noButton, mods, at.x, at.y, deltaY);
            break;
        case MouseKind::move:
            report = tracker->reportEvent(K::move, MouseTracker::noButton, mods, at.x, at.y);
            break;
        case MouseKind::drag:
            report = tracker->reportEvent(K::drag, buttonIndex(button), mods, at.x, at.y);
            break;
    }
    if (!report)
        return false;
    send(*report, true, false);
    return true;
}

void FusionTextView::resetLastRingTimestamp()
{
    if (auto t = cathode_.transceiver())
        t->resetLastRingTimestamp();
}

// An empty layout gives 0. Otherwise the row is clamped to the first or last row, so a point
// dragged above or below the view still maps to text.
std::int64_t FusionTextView::locationAt(QPointF point, bool insertion) const
{
    const LayoutManager& layout = layoutManager();
    if (layout.rowCount() == 0)
        return 0;
    const std::int64_t row = std::clamp<std::int64_t>(
        topRow() + static_cast<std::int64_t>(std::floor(point.y() / cellSize().height)), 0,
        layout.rowCount() - 1);
    // An insertion point goes to the nearer edge of the cell; a character is the one under the point.
    const double columns = point.x() / cellSize().width;
    // Example: with 8-pixel cells, x = 13 gives 1.625 columns, so an insertion point takes column
    // 2 and a character takes column 1. A negative x gives column 0.
    const auto column =
        static_cast<std::int64_t>(std::max(0.0, insertion ? std::round(columns) : std::floor(columns)));
    return std::min(layout.locationForCell(column, row), storageLength());
}

TextRange FusionTextView::lineRange(std::int64_t location) const
{
    const std::u16string_view text = layoutManager().storage()->string();
    if (text.empty())
        return {};
    // Clamped to the last character, so a location at the very end of the text still gets the last
    // paragraph.
    return paragraphRange(text, std::min<std::int64_t>(location, static_cast<std::int64_t>(text.size()) - 1));
}

// Tries, in order, an enclosing group, a smart-selection match, then an ICU word segment within
// the paragraph.
TextRange FusionTextView::wordRange(std::int64_t location) const
{
    const std::u16string_view text = layoutManager().storage()->string();
    const auto length = static_cast<std::int64_t>(text.size());
    if (length == 0)
        return {};
    // Widening first: a group or address reaching the click wins over the word.
    if (auto enclosed = enclosedRange(text, location))
        return unite({location, 0}, *enclosed);
    if (auto smart = smartSelectionRange(text, location))
        return unite({location, 0}, *smart);
    const std::int64_t at = std::min(location, length - 1);
    const TextRange paragraph = paragraphRange(text, at);
    UErrorCode status = U_ZERO_ERROR;
    // The iterator sees only the paragraph, so its offsets are relative to paragraph.location.
    std::unique_ptr<UBreakIterator, BreakCloser> words(ubrk_open(
        UBRK_WORD, "", text.data() + paragraph.location, static_cast<int32_t>(paragraph.length), &status));
    if (U_FAILURE(status))
        return {at, 1};
    const auto offset = static_cast<int32_t>(at - paragraph.location);
    // following gives the boundary after the offset, and preceding from there gives the segment's
    // start. Example: paragraph "foo bar", offset 5: end is 7, start is 4, range {4,3} covers
    // "bar".
    std::int32_t end = ubrk_following(words.get(), offset);
    std::int32_t start = ubrk_preceding(words.get(), end == UBRK_DONE ? offset + 1 : end);
    if (end == UBRK_DONE)
        end = static_cast<int32_t>(paragraph.length);
    if (start == UBRK_DONE)
        start = 0;
    return {paragraph.location + start, end - start};
}

TextRange FusionTextView::unitRange(std::int64_t location) const
{
    switch (granularity_)
    {
        case Granularity::word: return wordRange(location);
        case Granularity::line: return lineRange(location);
        case Granularity::character: break;
    }
    // Character granularity gives an empty range, which is an insertion point.
    return {location, 0};
}

// Non-empty ranges are joined with LF and converted to UTF-8: ranges {0,3}, {10,0} and {20,2} give
// the first three characters, LF, then two more, and the empty range is dropped.
std::string FusionTextView::selectedText() const
{
    const std::u16string_view text = layoutManager().storage()->string();
    std::u16string joined;
    bool first = true;
    for (const TextRange& r : selection().ranges())
    {
        if (r.length <= 0)
            continue;
        if (!first)
            joined += u'\n';
        first = false;
        joined.append(text.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length)));
    }
    return misc::utf8::fromUtf16(joined);
}

void FusionTextView::updateLastSelectedString()
{
    // An empty selection keeps the previously remembered string.
    if (selection().isEmpty())
        return;
    lastSelectedString_ = selectedText();
}

void FusionTextView::pasteSelection()
{
    if (auto text = TermPasteboard::shared().string())
        pasteText(text->toStdString());
}

void FusionTextView::mousePressEvent(QMouseEvent* event)
{
    // A press closer than the double-click interval to the last one, near it, counts on from it.
    const bool continues = sinceLastClick_.isValid() &&
                           sinceLastClick_.elapsed() < QApplication::doubleClickInterval() &&
                           (event->position() - lastClickPoint_).manhattanLength() <= 4;
    // Capped at 3, so a fourth quick click still selects lines. Example: two presses 200 ms apart
    // and 3 pixels apart count 1 then 2, if the double-click interval is longer than 200 ms.
    clickCount_ = continues ? std::min(clickCount_ + 1, 3) : 1;
    sinceLastClick_.start();
    lastClickPoint_ = event->position();

    if (event->button() == Qt::RightButton && (event->modifiers() & Qt::MetaModifier))
    {
        // Command-right-click pastes the selection pasteboard, and shows no menu.
        swallowContextMenu_ = true;
        pasteSelection();
        return;
    }
    if (reportMouse(*event, MouseKind::press))
    {
        // A right press the host took must not also open the menu, so the following context-menu
        // event is swallowed.
        swallowContextMenu_ = event->button() == Qt::RightButton;
        return;
    }
    swallowContextMenu_ = false;
    // The view selects with the left button only; other buttons go to QWidget.
    if (event->button() == Qt::LeftButton)
        leftButtonPressed(event, clickCount_);
    else
        QWidget::mousePressEvent(event);
}

void FusionTextView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt turns the second press into this event; presses are counted by mousePressEvent.
    mousePressEvent(event);
}

void FusionTextView::leftButtonPressed(QMouseEvent* event, int clicks)
{
    setFocus(Qt::MouseFocusReason);
    const std::uint32_t flags = deviceIndependent(event->modifiers());
    // One click selects characters, two select words, three select lines.
    granularity_ = clicks >= 3 ? Granularity::line : clicks == 2 ? Granularity::word : Granularity::character;
    const std::int64_t location = locationAt(event->position(), granularity_ == Granularity::character);
    repositionCursorCoord_ = {-1, -1};
    // Only a bare Option-click arms click-to-move, and only while the host tracks no mouse.
    if (flags == ModifierFlag::Option && cathode_.mouseTracker()->mode == MouseTrackingMode::disabled)
    {
        // The cell of the character the click would put an insertion point before.
        const QRectF glyph = rectForRange({location, 1});
        // Moving half a point inside the glyph rectangle keeps cell() from landing on a cell edge.
        repositionCursorCoord_ = cell(glyph.topLeft() + QPointF(0.5, 0.5));
    }
    selecting_ = true;
    dragged_ = false;
    if (clicks == 1 && (flags & ModifierFlag::Shift) && !selection().isEmpty())
    {
        // Shift-click extends the selection to the click, away from its far end.
        const TextRange current = selection().range();
        // The far end becomes the anchor. Example: selection {10,10} with a click at 12 (12 < 15)
        // anchors at 20 and selects {12,8}; a click at 30 anchors at 10 and selects {10,20}.
        const bool beforeMiddle = location < current.location + current.length / 2;
        anchorRange_ = beforeMiddle ? TextRange{current.end(), 0} : TextRange{current.location, 0};
        dragSelection(location);
        return;
    }
    // The anchor is the whole unit under the click, so a double-click drag keeps the first word
    // whole.
    anchorRange_ = unitRange(location);
    selection().setRange(anchorRange_);
    updateLastSelectedString();
}

void FusionTextView::dragSelection(std::int64_t location)
{
    // Units are taken at both ends, so word and line drags snap to whole words or lines on either
    // side.
    selection().setRange(unite(anchorRange_, unitRange(location)));
    updateLastSelectedString();
}

void FusionTextView::mouseMoveEvent(QMouseEvent* event)
{
    resetLastRingTimestamp();
    const bool buttonHeld = heldButton(event->buttons()) != Qt::NoButton;
    if (reportMouse(*event, buttonHeld ? MouseKind::drag : MouseKind::move))
        return;
    // Only left-button drags that started with our own press extend the selection.
    if (!selecting_ || !(event->buttons() & Qt::LeftButton))
        return;
    dragged_ = true;
    dragSelection(locationAt(event->position(), granularity_ == Granularity::character));
    // Dragging past an edge scrolls.
    if (scrollView())
    {
        QScrollBar* bar = scrollView()->verticalScrollBar();
        // One row per move event while the pointer is above or below the view.
        if (event->position().y() < 0)
            bar->setValue(bar->value() - 1);
        else if (event->position().y() > height())
            bar->setValue(bar->value() + 1);
    }
}

void FusionTextView::mouseReleaseEvent(QMouseEvent* event)
{
    resetLastRingTimestamp();
    if (reportMouse(*event, MouseKind::release))
        return;
    // A middle-button release that was not reported pastes the selection pasteboard.
    if (event->button() == Qt::MiddleButton)
    {
        pasteSelection();
        return;
    }
    if (event->button() != Qt::LeftButton || !selecting_)
    {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    selecting_ = false;
    // Character granularity, no selection and no drag: a plain click.
    if (granularity_ == Granularity::character && selection().isEmpty() && !dragged_)
    {
        // Click-to-move: an Option-click that ended without a drag.
        const Coord target = repositionCursorCoord_;
        // repositionCursorCoord_ is {-1,-1} unless the press was a bare Option-click, and nothing
        // is sent when the target already holds the cursor.
        if (target != Coord{-1, -1} && target != cursor().coord)
            if (auto t = cathode_.transceiver())
                t->feed({Token::repositionCursor(target)});
    }
    // A Command double-click without a drag opens the word as a link.
    if (granularity_ == Granularity::word && clickCount_ == 2 && !dragged_ &&
        deviceIndependent(event->modifiers()) == ModifierFlag::Command)
        openLinkUnderSelection();
    updateLastSelectedString();
}

namespace
{
bool isOpenableLinkScheme(const QString& scheme)
{
    // Compared case-insensitively, so "HTTPS" is accepted as well.
    static const QStringList Openable = {QStringLiteral("http"),     QStringLiteral("https"),
                                         QStringLiteral("ftp"),      QStringLiteral("mailto"),
                                         QStringLiteral("ssh"),      QStringLiteral("velkssh"),
                                         QStringLiteral("velkshell")};
    return Openable.contains(scheme, Qt::CaseInsensitive);
}
} // namespace

void FusionTextView::openLinkUnderSelection()
{
    // Needs exactly one range, and that range non-empty.
    if (selection().ranges().size() != 1 || selection().isEmpty())
        return;
    const TextRange range = selection().range();
    const std::u16string_view word = layoutManager().storage()->string().substr(
        static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
    const QString text = QString::fromStdU16String(std::u16string(word));
    // Returns false only for an invalid URL, so the caller can try the mailto form next. Returns
    // true once the link is handled, whether it was opened or refused.
    auto openAndCollapse = [&](const QString& address) {
        const QUrl url(address, QUrl::StrictMode);
        if (!url.isValid())
            return false;
        if (!isOpenableLinkScheme(url.scheme()))
        {
            // Text on the screen is the host's: a scheme that runs or reaches local things is not
            // handed to the desktop.
            logging::Logger("io.velkssh.vavudud.links")
                .notice("not opening a link with the scheme \"{}\"", url.scheme().toStdString());
            return true;
        }
        misc::ui::Workspace::shared().open(url);
        // The selection collapses to the cursor location, clamped to the storage length.
        selection().collapse(std::min(cursor().location, storageLength()));
        return true;
    };
    if (matchesWhole(smartSelectionPattern("url"), word) && openAndCollapse(text))
        return;
    // A bare address gets "mailto:" put before it.
    if (matchesWhole(smartSelectionPattern("mailto"), word))
        openAndCollapse(QStringLiteral("mailto:") + text);
}

void FusionTextView::wheelEvent(QWheelEvent* event)
{
    // A notch is 1; a pixel delta counts in cell heights.
    double delta = 0;
    // Example: 32 pixels with 16-pixel cells gives 2; an angle delta of 120 gives 1.
    if (!event->pixelDelta().isNull() && cellSize().height > 0)
        delta = event->pixelDelta().y() / cellSize().height;
    else
        delta = event->angleDelta().y() / 120.0;
    if (reportMouse(*event, MouseKind::wheel, delta))
        return;
    // On the alternate screen there is no scrollback, so the wheel sends arrow keys when
    // arrowKeySequence gives any.
    if (cathode_.usingAlternateScreenBuffer())
    {
        if (auto keys = arrowKeySequence(delta, flags()))
            send(*keys, true, false);
        return;
    }
    if (!scrollView())
        return;
    // The scroll bar counts whole rows, so scrolling always lands on the cell grid.
    const double rowsToScroll =
        event->pixelDelta().isNull() ? delta * QApplication::wheelScrollLines() : delta;
    const auto steps = static_cast<int>(std::lround(rowsToScroll));
    QScrollBar* bar = scrollView()->verticalScrollBar();
    // A positive delta, the wheel turned away from the user, lowers the value and scrolls toward
    // the top.
    bar->setValue(bar->value() - steps);
    event->accept();
}

void FusionTextView::contextMenuEvent(QContextMenuEvent* event)
{
    // Reads and clears the flag, so each press swallows at most one menu.
    if (std::exchange(swallowContextMenu_, false))
        return;
    QMenu* menu = cathode_.contextMenu();
    if (menu)
        menu->popup(event->globalPos());
}

} // namespace vavudud::view
