#include <VavuDud/Cathode.hpp>
#include <VavuDud/ScrollView.hpp>
#include <VavuDud/TextView.hpp>

#include "Installed.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <MiscUI/AppKit.hpp>
#include <MiscUI/FontMetrics.hpp>

#include <Misc/Utf8.hpp>

#include <Dispatch/Dispatch.hpp>

#include <QApplication>
#include <QBackingStore>
#include <QHashFunctions>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUndoStack>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace vavudud::view
{

namespace
{

using misc::ui::toQColor;
constexpr auto FrameInterval = std::chrono::microseconds(16'667);
// How long after a typed frame without another the view settles it (settleAfterTyping): well before
// the next key of fast typing, long after the echo's paint.
constexpr auto SettleDelay = std::chrono::milliseconds(3);

void removeAll(std::string& text, std::string_view what)
{
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what))
        text.erase(at, what.size());
}

} // namespace

// One typed send: undoing it sends the host's undo key (Control-_), redoing sends the bytes again.
class TypingCommand final : public QUndoCommand
{
  public:
    TypingCommand(BaseTextView& view, std::string bytes, bool autoScroll)
        : QUndoCommand(undoTypingTitle()), view_(view), bytes_(std::move(bytes)), autoScroll_(autoScroll)
    {
    }
    void undo() override { view_.undoTyping(bytes_, autoScroll_); }
    void redo() override
    {
        // Pushing the command must not send the bytes a second time.
        if (std::exchange(pushed_, true))
            view_.send(bytes_, autoScroll_, false);
    }

  private:
    BaseTextView& view_;
    std::string bytes_;
    bool autoScroll_;
    bool pushed_ = false;
};

BaseTextView::BaseTextView(std::shared_ptr<Storage> storage, const Color& cursorColor,
                           CursorShape cursorShape, const std::optional<Color>& selectionColor,
                           Cathode& cathode, CellSize cellSize, double baselineOffset)
    : cathode_(cathode), layoutManager_(cursorColor, selectionColor), defaultCursorShape_(cursorShape),
      cellSize_(cellSize), baselineOffset_(baselineOffset), sceneColor_(Color::white())
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    layoutManager_.setDelegate(this);
    layoutManager_.setMetrics(cellSize, baselineOffset);
    layoutManager_.setDamageHandler(
        [this](std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn, std::int64_t lastColumn,
               QMargins reach) { damage(firstRow, lastRow, firstColumn, lastColumn, reach); });
    layoutManager_.setStorage(std::move(storage));
    layoutManager_.ensureLayout();
    selection_.setChangeHandler([this] { selectionDidChange(); });
    frameTimer_.setSingleShot(true);
    connect(&frameTimer_, &QTimer::timeout, this, [this] { flushFrame(); });
    settleTimer_.setSingleShot(true);
    connect(&settleTimer_, &QTimer::timeout, this, [this] { settleAfterTyping(); });
}

BaseTextView::~BaseTextView() = default;

std::shared_ptr<Transceiver> BaseTextView::terminal() const { return cathode_.transceiver(); }

Font BaseTextView::textFont() const
{
    const auto& storage = layoutManager_.storage();
    return storage ? storage->textFont : Font();
}

std::int64_t BaseTextView::storageLength() const
{
    const auto& storage = layoutManager_.storage();
    return storage ? storage->length() : 0;
}

void BaseTextView::setDefaultCursorShape(CursorShape shape)
{
    defaultCursorShape_ = shape;
    layoutManager_.refreshCursor();
}

// --- LayoutManagerDelegate ---------------------------------------------------------------------------------

CursorShape BaseTextView::cursorShape() const { return cursor_.shape.value_or(defaultCursorShape_); }
bool BaseTextView::isCursorVisible() const { return cursor_.visible && !hasMarkedText(); }
bool BaseTextView::isInactive() const { return !misc::ui::isKeyWindowFirstResponder(this); }

// --- Geometry and scrolling --------------------------------------------------------------------------------

std::int64_t BaseTextView::topRow() const
{
    return scrollView_ ? scrollView_->verticalScrollBar()->value() : 0;
}

std::int64_t BaseTextView::visibleRows() const
{
    return cellSize_.height > 0 ? static_cast<std::int64_t>(height() / cellSize_.height) : 0;
}

Coord BaseTextView::cell(QPointF point) const
{
    auto t = terminal();
    if (!t || cellSize_.width <= 0 || cellSize_.height <= 0)
        return {-1, -1};
    const auto rows = static_cast<double>(misc::rows(t->gridSize()));
    // The screen grid is the document's last rows.
    const double documentY = point.y() + static_cast<double>(topRow()) * cellSize_.height;
    const double documentHeight =
        static_cast<double>(std::max(layoutManager_.rowCount(), visibleRows())) * cellSize_.height;
    const double row =
        std::max(0.0, (documentY - (documentHeight - rows * cellSize_.height)) / cellSize_.height);
    return {static_cast<std::int64_t>(point.x() / cellSize_.width), static_cast<std::int64_t>(row)};
}

bool BaseTextView::isScrolledToEnd() const
{
    return !scrollView_ || misc::ui::isScrolledToBottom(*scrollView_);
}

void BaseTextView::scrollToEnd()
{
    if (scrollView_)
        misc::ui::scrollToBottom(*scrollView_);
}

void BaseTextView::scrollToTop()
{
    if (scrollView_)
        misc::ui::scrollToTop(*scrollView_);
}

void BaseTextView::scrollPageUp()
{
    if (scrollView_)
        misc::ui::scrollPageUp(*scrollView_);
}

void BaseTextView::scrollPageDown()
{
    if (scrollView_)
        misc::ui::scrollPageDown(*scrollView_);
}

void BaseTextView::updateScrollRange()
{
    if (!scrollView_)
        return;
    QScrollBar* bar = scrollView_->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    const auto maximum = std::max<std::int64_t>(0, layoutManager_.rowCount() - visibleRows());
    bar->setPageStep(static_cast<int>(std::max<std::int64_t>(1, visibleRows())));
    bar->setRange(0, static_cast<int>(std::min<std::int64_t>(maximum, INT32_MAX)));
    // A view at the end of its text stays there as rows are added.
    if (atEnd)
        bar->setValue(bar->maximum());
}

void BaseTextView::setColumns(int columns)
{
    layoutManager_.setColumns(columns);
    layoutManager_.ensureLayout();
    updateScrollRange();
    layoutManager_.setCursorLocation(cursor_.location);
    setNeedsDisplay();
}

QRectF BaseTextView::rectForRange(TextRange range) const
{
    const std::int64_t row = layoutManager_.rowForLocation(range.location);
    const double x = static_cast<double>(layoutManager_.columnForLocation(range.location)) * cellSize_.width;
    const TextRange rowRange = layoutManager_.rowRange(row);
    const std::int64_t end = std::min(range.end(), rowRange.end());
    const double right = end > range.location
                             ? static_cast<double>(layoutManager_.columnForLocation(end)) * cellSize_.width
                             : x;
    const double y = static_cast<double>(row - topRow()) * cellSize_.height;
    return {x, y, std::max(right, x) - x, cellSize_.height};
}

// --- Repainting --------------------------------------------------------------------------------------------

void BaseTextView::damage(std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn,
                          std::int64_t lastColumn, QMargins reach)
{
    // Kept in document pixels until the frame: the view may scroll before then.
    const std::int64_t limit = std::max(layoutManager_.rowCount(), topRow() + visibleRows()) + 1;
    firstRow = std::max<std::int64_t>(firstRow, 0);
    lastRow = std::min(lastRow, limit);
    if (firstRow > lastRow)
        return;
    const double cw = cellSize_.width;
    const double ch = cellSize_.height;
    const int x = static_cast<int>(std::floor(static_cast<double>(firstColumn) * cw));
    const int right = lastColumn == LayoutManager::ToEnd
                          ? width()
                          : static_cast<int>(std::ceil(static_cast<double>(lastColumn + 1) * cw));
    const int y = static_cast<int>(std::floor(static_cast<double>(firstRow) * ch));
    const int yEnd = static_cast<int>(std::ceil(static_cast<double>(lastRow + 1) * ch));
    if (right > x && yEnd > y)
        pendingDamage_ += QRect(x, y, std::min(right, width()) - x, yEnd - y).marginsAdded(reach);
    scheduleFrame();
}

void BaseTextView::setNeedsDisplay()
{
    repaintAll_ = true;
    scheduleFrame();
}

void BaseTextView::scheduleFrame() { scheduleFrame(false); }

void BaseTextView::scheduleFrame(bool paintNow)
{
    if (holdingFrame_)
    {
        frameWanted_ = true;
        return;
    }
    if (frameTimer_.isActive())
        return;
    const auto elapsed = sinceLastFrame_.isValid() ? std::chrono::nanoseconds(sinceLastFrame_.nsecsElapsed())
                                                   : std::chrono::nanoseconds(FrameInterval);
    if (elapsed >= FrameInterval)
    {
        flushFrame(paintNow);
        return;
    }
    frameTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(FrameInterval - elapsed) +
                      std::chrono::milliseconds(1));
}

void BaseTextView::flushFrame(bool paintNow)
{
    ++frameCount_;
    sinceLastFrame_.restart();
    if (scrollView_)
        scrollView_->syncScroller();
    const std::int64_t top = topRow();
    const auto ch = static_cast<int>(std::lround(cellSize_.height));
    // Only the damage of an edit, with nothing scrolled, may go straight to the window (paintIntoWindow).
    const bool onlyDamage = !repaintAll_ && top == paintedTopRow_;
    bool everything = repaintAll_;
    if (repaintAll_)
        paintNow ? QWidget::repaint() : QWidget::update();
    else if (top != paintedTopRow_)
    {
        // Rows still shown move with the scroll; only the rows that come into view are drawn.
        const std::int64_t by = top - paintedTopRow_;
        if (std::abs(by) < visibleRows() && static_cast<double>(ch) == cellSize_.height)
        {
            QWidget::scroll(0, static_cast<int>(-by * ch));
            layoutManager_.scrollShown(by);
        }
        else
        {
            QWidget::update();
            everything = true;
        }
    }
    paintedTopRow_ = top;
    repaintAll_ = false;
    // What the edits asked for only brought the frame about: the cells repainted are those whose
    // pixels would now be drawn from something else than when they were last painted.
    if (!everything && isVisible())
    {
        pendingDamage_ = QRegion();
        const bool held = std::exchange(holdingFrame_, true);
        const bool wanted = std::exchange(frameWanted_, false);
        layoutManager_.ensureLayout();
        LayoutManager::DrawContext frame;
        withFrameInputs(frame);
        layoutManager_.damageChangedRows(frame);
        holdingFrame_ = held;
        frameWanted_ = wanted;
    }
    if (!pendingDamage_.isEmpty())
    {
        const QRegion shown =
            pendingDamage_.translated(
                0, -static_cast<int>(std::lround(static_cast<double>(top) * cellSize_.height))) &
            rect();
        if (!shown.isEmpty())
        {
            if (!paintNow)
                QWidget::update(shown);
            else if (!onlyDamage || !paintIntoWindow(shown))
                QWidget::repaint(shown);
        }
        pendingDamage_ = QRegion();
        if (paintNow && !shown.isEmpty())
        {
            lastTypedFrame_ = shown.boundingRect();
            settleTimer_.start(SettleDelay);
            return;
        }
    }
    settleTimer_.stop();
}

void BaseTextView::settleAfterTyping()
{
    // Only where the backing store is the X one, painted without transparency: starting a paint there
    // changes no pixel, and its wait for the server is what is wanted. Elsewhere it could.
    static const bool OnX11 = QGuiApplication::platformName() == QLatin1String("xcb");
    // A window shown but not yet exposed (or a view just moved into a new one) has a store that was never
    // sized: it has no pixels to start a paint on, and ending one there crashes.
    QBackingStore* store = backingStore();
    const QWindow* handle = window()->windowHandle();
    if (!OnX11 || !store || !handle || !handle->isExposed() || store->size() != window()->size() ||
        handle->format().hasAlpha() || !isVisible() || lastTypedFrame_.isEmpty())
        return;
    // One pixel of the frame is enough: the store waits for all it sent before.
    const QRect pixel(mapTo(window(), lastTypedFrame_.topLeft()), QSize(1, 1));
    store->beginPaint(QRegion(pixel));
    store->endPaint();
}

bool BaseTextView::paintIntoWindow(const QRegion& shown)
{
    // The X backing store, painted without transparency at one device pixel per pixel: what the
    // toolkit's pass would put there. Anything else takes that pass.
    static const bool OnX11 = QGuiApplication::platformName() == QLatin1String("xcb");
    QWidget* top = window();
    QWindow* handle = top->windowHandle();
    QBackingStore* store = backingStore();
    if (!OnX11 || !store || !handle || !handle->isExposed() ||
        handle->surfaceType() != QSurface::RasterSurface || handle->format().hasAlpha() ||
        handle->devicePixelRatio() != 1.0 || !isVisible() || !updatesEnabled() ||
        testAttribute(Qt::WA_WState_InPaintEvent) || store->size() != top->size() ||
        !isAloneWithin(shown.boundingRect()))
        return false;
    const QPoint offset = mapTo(top, QPoint(0, 0));
    const QRegion onWindow = shown.translated(offset);
    store->beginPaint(onWindow);
    QPaintDevice* device = store->paintDevice();
    auto* image = device && device->devType() == QInternal::Image ? static_cast<QImage*>(device) : nullptr;
    if (image)
        image->detach(); // its pixels may be written without a painter, which would detach it
    QPaintEngine* engine = image ? image->paintEngine() : nullptr;
    if (!engine || engine->isActive())
    {
        store->endPaint();
        return false;
    }
    // The device's own clip keeps every stroke inside the frame's region, as the toolkit's pass does.
    engine->setSystemClip(onWindow);
    {
        const PaintReport report(*this);
        PainterOnDemand painter(*image, offset);
        paintArea(painter, shown.boundingRect(), shown);
    }
    engine->setSystemClip(QRegion());
    store->endPaint();
    store->flush(onWindow, handle);
    return true;
}

bool BaseTextView::isAloneWithin(const QRect& area) const
{
    const auto shownOver = [](const QObject* object, const QRect& rect) {
        const auto* widget = qobject_cast<const QWidget*>(object);
        return widget && !widget->isWindow() && widget->isVisible() && widget->geometry().intersects(rect);
    };
    if (std::any_of(children().begin(), children().end(),
                    [&](const QObject* c) { return shownOver(c, area); }))
        return false;
    // Up to the window, each level holds the area whole, unmasked, without an effect or a window of its
    // own, and no sibling shown over it there (later children are painted over earlier ones).
    QRect inParent = area;
    for (const QWidget* widget = this; !widget->isWindow(); widget = widget->parentWidget())
    {
        const QWidget* parent = widget->parentWidget();
        if (!parent || !widget->mask().isEmpty() || widget->graphicsEffect() ||
            widget->testAttribute(Qt::WA_NativeWindow))
            return false;
        inParent.translate(widget->pos());
        if (!parent->rect().contains(inParent))
            return false;
        const QObjectList& siblings = parent->children();
        for (auto above = siblings.rbegin(); above != siblings.rend() && *above != widget; ++above)
        {
            if (shownOver(*above, inParent))
                return false;
        }
    }
    return true;
}

BaseTextView::PaintReport::PaintReport(BaseTextView& view)
    : observer_(view.paintObserver_), started_(std::chrono::steady_clock::now())
{
    ++view.paintCount_;
}

BaseTextView::PaintReport::~PaintReport()
{
    if (observer_)
        observer_(std::chrono::steady_clock::now() - started_);
}

void BaseTextView::paintEvent(QPaintEvent* event)
{
    const PaintReport report(*this);
    if (topRow() != paintedTopRow_)
    {
        // Toolkit paints (exposure) may come while a scroll waits for its frame: the pixels no longer
        // share one position, so the next frame draws everything.
        repaintAll_ = true;
        scheduleFrame();
    }
    QPainter painter(this);
    // Grabs and renders draw elsewhere than the window's backing store: the screen keeps what it showed.
    QBackingStore* store = backingStore();
    const bool screen =
        store && painter.paintEngine() && painter.paintEngine()->paintDevice() == store->paintDevice();
    paintArea(painter, event->rect(), screen ? event->region() : QRegion());
}

void BaseTextView::paintArea(QPainter& painter, const QRect& area, const QRegion& screen)
{
    PainterOnDemand begun(painter);
    paintArea(begun, area, screen);
}

void BaseTextView::withFrameInputs(LayoutManager::DrawContext& context) const
{
    context.firstRow = topRow();
    context.sceneColor = sceneColor_;
    context.inactive = isInactive();
    context.selection = drawnSelection_;
    context.defaultSelection = misc::ui::fromQColor(palette().color(QPalette::Active, QPalette::Highlight));
    context.screenSize = size();
    if (hasMarkedText() && cursor_.location <= storageLength())
    {
        context.composedRow = layoutManager_.rowForLocation(cursor_.location);
        context.composed = qHashMulti(1, markedText_, markedCaret_, cursor_.location) | 1;
    }
}

void BaseTextView::paintArea(PainterOnDemand& painter, const QRect& area, const QRegion& screen)
{
    if (cellSize_.height <= 0 || cellSize_.width <= 0)
    {
        painter->fillRect(area, toQColor(sceneColor_));
        if (!screen.isEmpty())
            layoutManager_.forgetShown();
        return;
    }

    LayoutManager::DrawContext context;
    context.firstRow = topRow();
    const double ch = cellSize_.height;
    auto from = static_cast<std::int64_t>(std::floor(area.top() / ch));
    auto to = static_cast<std::int64_t>(std::ceil((area.bottom() + 1) / ch));
    // Glyphs of the rows beside the area may reach into it, no further than a row (see drawPiece()):
    // those rows are drawn too, clipped to the area, as far as a whole frame draws rows.
    const auto shownRows = static_cast<std::int64_t>(std::ceil(height() / ch));
    from = std::max<std::int64_t>(from - 1, 0);
    to = std::min(to + 1, std::max(shownRows, to));
    context.rowsFrom = context.firstRow + from;
    context.rowsTo = context.firstRow + to;
    context.xFrom = area.left();
    context.xTo = area.right() + 1;
    context.sceneArea = area;
    context.screen = screen;
    withFrameInputs(context);
    layoutManager_.draw(painter, context);

    // Composed text covers the cells from the cursor, underlined, with its caret.
    if (hasMarkedText() && cursor_.location <= storageLength())
    {
        const Font font = textFont();
        const std::int64_t row = layoutManager_.rowForLocation(cursor_.location);
        const double x =
            static_cast<double>(layoutManager_.columnForLocation(cursor_.location)) * cellSize_.width;
        const double y = static_cast<double>(row - topRow()) * cellSize_.height;
        const QFont qfont = misc::ui::qFont(font);
        const QFontMetricsF metrics(qfont);
        const double width = metrics.horizontalAdvance(markedText_);
        const QColor text =
            layoutManager_.storage() ? toQColor(layoutManager_.storage()->textColor) : QColor(Qt::black);
        painter->save();
        // Its glyphs keep to its row and the rows beside it, as every glyph does (see drawPiece()).
        painter->setClipRect(QRectF(-1e6, y - cellSize_.height, 3e6, 3 * cellSize_.height),
                             Qt::IntersectClip);
        painter->fillRect(QRectF(x, y, width, cellSize_.height), toQColor(sceneColor_));
        painter->setFont(qfont);
        painter->setPen(text);
        painter->drawText(QPointF(x, y + baselineOffset_), markedText_);
        painter->fillRect(QRectF(x, y + baselineOffset_ + 1, width, 1), text);
        const double caret = x + metrics.horizontalAdvance(markedText_.left(markedCaret_));
        painter->fillRect(QRectF(caret, y, 1.5, cellSize_.height), toQColor(layoutManager_.cursorColor()));
        painter->restore();
    }
}

// --- Focus -------------------------------------------------------------------------------------------------

void BaseTextView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    layoutManager_.refreshCursor();
    setNeedsDisplay();
    reportFocus(true);
    if (auto d = cathode_.delegate())
        d->cathodeDidBecomeKey(cathode_);
}

void BaseTextView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // Alt releases seen by another window never reach this one.
    optionKeys_.reset();
    layoutManager_.refreshCursor();
    setNeedsDisplay();
    reportFocus(false);
    if (auto d = cathode_.delegate())
        d->cathodeDidResignKey(cathode_);
}

bool BaseTextView::reportFocus(bool gained)
{
    if (!contains(flags_, TerminalFlags::reportsFocusInOut))
        return false;
    send(gained ? "\x1b[I" : "\x1b[O", true, false);
    return true;
}

// --- Sending -----------------------------------------------------------------------------------------------

void BaseTextView::send(std::string_view bytes, bool autoScroll, bool undoable)
{
    if (auto t = terminal())
    {
        dispatch::Queue::main().assertCurrent();
        t->send(bytes);
        expectEcho();
        echoAwaited_ = true;
    }
    collapseSelectionToCursor(autoScroll);
    if (undoable && undoStack_)
        undoStack_->push(new TypingCommand(*this, std::string(bytes), autoScroll));
}

void BaseTextView::send(char32_t character, bool autoScroll, bool undoable)
{
    send(misc::utf8::encode(character), autoScroll, undoable);
}

void BaseTextView::undoTyping(const std::string&, bool autoScroll)
{
    if (auto t = terminal())
        t->send(std::string_view("\x1f", 1));
    collapseSelectionToCursor(autoScroll);
}

void BaseTextView::collapseSelectionToCursor(bool autoScroll)
{
    dispatch::Queue::main().assertCurrent();
    selection_.collapse(std::min(cursor_.location, storageLength()));
    if (hasMarkedText())
        discardMarkedText();
    if (autoScroll)
        scrollToEnd();
}

void BaseTextView::pasteText(std::string_view pasted)
{
    if (pasted.empty())
        return;
    std::string text(pasted);
    if (cathode_.newlinesPasteAsCarriageReturns)
    {
        std::string converted;
        converted.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            {
                converted += '\r';
                ++i;
            }
            else
                converted += text[i] == '\n' ? '\r' : text[i];
        }
        text = std::move(converted);
    }
    if (contains(flags_, TerminalFlags::bracketedPaste))
    {
        // Pasted text must not close the bracket early and run the rest as typed commands. Removing one
        // marker may join another, so repeat until none is left.
        for (std::size_t before = text.size() + 1; before != text.size();)
        {
            before = text.size();
            removeAll(text, "\x1b[200~");
            removeAll(text, "\x1b[201~");
        }
        text = "\x1b[200~" + text + "\x1b[201~";
    }
    send(text, true, true);
}

void BaseTextView::perform(EditingCommand command)
{
    using C = EditingCommand;
    const bool applicationCursor = contains(flags_, TerminalFlags::applicationCursorKeys);
    auto arrow = [&](DudeveSpecialKey key) {
        const auto row = SequenceBuilder::cursorKeySequence(key);
        return applicationCursor ? row.application : row.normal;
    };
    const bool alternate = cathode_.usingAlternateScreenBuffer();
    const std::string newline = contains(flags_, TerminalFlags::returnSendsCRLF) ? "\r\n" : "\r";
    switch (command)
    {
        case C::none: return;
        case C::cancelOperation: send("\x1b", true, false); return;
        case C::transposeWords: send("\x1bt", true, true); return;
        case C::insertBacktab: send("\x1b[Z", true, false); return;
        case C::insertContainerBreak: send("\x0c", true, false); return;
        case C::insertNewline:
        case C::insertLineBreak:
        case C::insertNewlineIgnoringFieldEditor:
        case C::insertParagraphSeparator: send(newline, true, false); return;
        case C::insertTab:
        case C::insertTabIgnoringFieldEditor: send("\t", true, true); return;
        case C::deleteBackward: {
            auto t = terminal();
            send(t && t->deleteSendsControlH() ? "\x08" : "\x7f", true, true);
            return;
        }
        case C::deleteWordBackward:
        case C::deleteBackwardByDecomposingPreviousCharacter: send("\x1b\x7f", true, true); return;
        case C::deleteForward: send("\x1b[3~", true, true); return;
        case C::deleteWordForward:
            send("\x1b"
                 "d",
                 true, true);
            return;
        case C::deleteToBeginningOfLine:
        case C::deleteToBeginningOfParagraph: send("\x15", true, true); return;
        case C::deleteToEndOfLine:
        case C::deleteToEndOfParagraph: send("\x0b", true, true); return;
        case C::moveForward: send("\x06", true, false); return;
        case C::moveBackward: send("\x02", true, false); return;
        case C::moveRight: send(arrow(DudeveSpecialKey::rightArrow), true, false); return;
        case C::moveLeft: send(arrow(DudeveSpecialKey::leftArrow), true, false); return;
        case C::moveUp: send(arrow(DudeveSpecialKey::upArrow), true, false); return;
        case C::moveDown: send(arrow(DudeveSpecialKey::downArrow), true, false); return;
        case C::moveWordRight:
        case C::moveWordForward:
            send("\x1b"
                 "f",
                 true, false);
            return;
        case C::moveWordLeft:
        case C::moveWordBackward:
            send("\x1b"
                 "b",
                 true, false);
            return;
        case C::moveToBeginningOfLine:
        case C::moveToBeginningOfParagraph: send("\x01", true, false); return;
        case C::moveToEndOfLine:
        case C::moveToEndOfParagraph: send("\x05", true, false); return;
        case C::moveToBeginningOfDocument:
        case C::scrollToBeginningOfDocument:
            if (alternate)
                send(arrow(DudeveSpecialKey::home), true, false);
            else
                scrollToTop();
            return;
        case C::moveToEndOfDocument:
        case C::scrollToEndOfDocument:
            if (alternate)
                send(arrow(DudeveSpecialKey::end), true, false);
            else
                scrollToEnd();
            return;
        case C::scrollPageUp:
            if (alternate)
                send("\x1b[5~", true, false);
            else
                scrollPageUp();
            return;
        case C::scrollPageDown:
            if (alternate)
                send("\x1b[6~", true, false);
            else
                scrollPageDown();
            return;
    }
}

// --- Commits -----------------------------------------------------------------------------------------------

void BaseTextView::stashMarkedText()
{
    // Composed text is held by the view, not the storage: the commit cannot disturb it.
}

void BaseTextView::update(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor)
{
    const bool held = std::exchange(holdingFrame_, true);
    applyUpdate(cursor, flags, scrollToCursor);
    holdingFrame_ = held;
    if (held || !std::exchange(frameWanted_, false))
        return;
    // The first commit after bytes were sent is their echo, as a rule: it is shown at once even within a
    // refresh of the last frame, where a stream's frames wait. One such frame per send, so the frame rate
    // stays under the rate of sends plus one a refresh; none for a view nobody sees.
    if (std::exchange(echoAwaited_, false) && isVisible())
    {
        frameTimer_.stop();
        flushFrame(true);
        return;
    }
    scheduleFrame(true);
}

void BaseTextView::applyUpdate(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor)
{
    const bool moved = cursor.location != cursor_.location || cursor.visible != cursor_.visible ||
                       cursor.shape != cursor_.shape;
    cursor_ = cursor;
    flags_ = flags;
    if (selection_.isEmpty())
        selection_.collapse(std::min(cursor.location, storageLength()));
    // A hidden view that follows its text's end is laid out once, when it is shown again: laying out
    // every commit of a busy hidden tab would be work nobody sees. One scrolled back keeps its place
    // commit by commit, as it would shown.
    if (scrollToCursor && isInHiddenTab() && !hasMarkedText())
    {
        layoutManager_.invalidateLayout();
        layoutDeferred_ = true;
        return;
    }
    const bool caughtUp = std::exchange(layoutDeferred_, false);
    // Laying out the edits, refreshing the cursor and moving it each repaint much the same cells: they are
    // collected and passed on once.
    layoutManager_.holdDamage();
    layoutManager_.ensureLayout();
    updateScrollRange();
    if (moved || caughtUp || hasMarkedText())
    {
        layoutManager_.setCursorLocation(cursor.location);
        if (hasMarkedText())
            setNeedsDisplay();
    }
    layoutManager_.releaseDamage();
    if (scrollToCursor)
        scrollToEnd();
}

bool BaseTextView::isInHiddenTab() const
{
    // A view never shown in a window (an offscreen one) counts as shown.
    const QWidget* top = window();
    return !isVisible() && top && top != this && top->isVisible();
}

void BaseTextView::catchUpLayout()
{
    if (!std::exchange(layoutDeferred_, false))
        return;
    layoutManager_.ensureLayout();
    updateScrollRange();
    layoutManager_.setCursorLocation(cursor_.location);
    scrollToEnd();
    setNeedsDisplay();
}

void BaseTextView::showStorage(std::shared_ptr<Storage> storage)
{
    if (layoutManager_.storage() == storage)
        return;
    layoutManager_.setStorage(std::move(storage));
    selection_.collapse(0);
    layoutManager_.ensureLayout();
    updateScrollRange();
    scrollToEnd();
    setNeedsDisplay();
}

void BaseTextView::setCursorColor(const Color& cursor, const std::optional<Color>& selection)
{
    layoutManager_.setCursorColor(cursor);
    if (selection)
    {
        layoutManager_.setSelectionColor(selection);
        if (!selection_.isEmpty())
            setNeedsDisplay();
    }
    layoutManager_.refreshCursor();
}

void BaseTextView::setSceneColor(const Color& color)
{
    sceneColor_ = color;
    setNeedsDisplay();
}

void BaseTextView::relayout(CellSize cellSize, double baselineOffset, bool scrollToBottom)
{
    dispatch::Queue::main().assertCurrent();
    cellSize_ = cellSize;
    baselineOffset_ = baselineOffset;
    layoutManager_.setMetrics(cellSize, baselineOffset);
    layoutManager_.ensureLayout();
    updateScrollRange();
    layoutManager_.refreshCursor();
    if (scrollToBottom)
        scrollToEnd();
    setNeedsDisplay();
}

void BaseTextView::selectionDidChange()
{
    std::vector<TextRange> now = LayoutManager::drawnRanges(selection_.ranges());
    layoutManager_.invalidateRanges(drawnSelection_);
    layoutManager_.invalidateRanges(now);
    drawnSelection_ = std::move(now);
    cathode_.writeSelectionPasteboard();
    if (auto d = cathode_.delegate())
        d->cathodeDidChangeSelection(cathode_);
}

// --- Composed text -----------------------------------------------------------------------------------------

void BaseTextView::setMarkedText(const QString& text, int caret)
{
    const bool had = hasMarkedText();
    markedText_ = text;
    markedCaret_ = std::clamp<int>(caret, 0, static_cast<int>(text.size()));
    if (had != hasMarkedText())
        layoutManager_.refreshCursor();
    setNeedsDisplay();
}

void BaseTextView::discardMarkedText()
{
    setMarkedText({}, 0);
    if (QInputMethod* method = QGuiApplication::inputMethod(); method && hasFocus())
        method->reset();
}

void BaseTextView::insertText(const QString& text)
{
    if (!text.isEmpty())
        insertUtf8(text.toStdString());
}

void BaseTextView::insertUtf8(std::string_view bytes)
{
    if (hasMarkedText())
        setMarkedText({}, 0);
    auto t = terminal();
    if (t && contains(flags_, TerminalFlags::localEcho))
        t->feed({Token::mbcs(std::string(bytes))});
    send(bytes, true, true);
}

// --- FusionTextView ----------------------------------------------------------------------------------------

namespace
{
// Ctrl+Page Up and Ctrl+Page Down select the previous and next tab; they never reach the program.
bool isTabSwitchingKey(const QKeyEvent& event)
{
    const auto modifiers =
        event.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    return modifiers == Qt::ControlModifier &&
           (event.key() == Qt::Key_PageUp || event.key() == Qt::Key_PageDown);
}
} // namespace

bool FusionTextView::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress)
    {
        // Tab and Shift+Tab belong to the program: the focus never leaves a terminal by them.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
        {
            keyPressEvent(key);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride)
    {
        // A Ctrl+Shift chord, with or without Alt, may be a window's menu shortcut (Alt stands for the
        // second Shift of Find Previous, Redo and the like); every other key is the terminal's. A chord no
        // shortcut takes still arrives as a key press.
        auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers =
            key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
        const auto chord = modifiers & ~Qt::AltModifier;
        if (chord == (Qt::ControlModifier | Qt::ShiftModifier) || isTabSwitchingKey(*key))
            event->ignore();
        else
            event->accept();
        return true;
    }
    return BaseTextView::event(event);
}

void FusionTextView::keyPressEvent(QKeyEvent* event)
{
    dispatch::Queue::main().assertCurrent();
    noteKeyTyped();
    optionKeys_.keyPressed(event->nativeVirtualKey());
    event->accept();
    switch (event->key())
    {
        // Modifier keys alone type nothing and leave the selection alone.
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock: return;
        default: break;
    }

    if (hasMarkedText())
    {
        // The input method did not take the key while composing: nothing reaches the host.
        scrollToEnd();
        return;
    }
    if (event->isAutoRepeat() && !contains(flags(), TerminalFlags::autoRepeatMode))
        return;

    const KeyStroke key = translateKeyEvent(*event, optionKeys_);
    // The window's tab keys: when no tab group took them (a lone window) they do nothing.
    if (isTabSwitchingKey(*event))
        return;

    selection().collapse(std::min(cursor().location, storageLength()));

    if (auto d = cathode_.delegate())
    {
        if (auto bytes = d->cathodeKeyDown(cathode_, *event))
        {
            send(*bytes, true, false);
            return;
        }
    }

    if (key.keyCharacter != 0)
    {
        KeyContext context;
        context.flags = flags();
        context.usingAlternateScreenBuffer = cathode_.usingAlternateScreenBuffer();
        // The keypad's permission counts for keypad keys only, and the Meta choice for keys with Alt only:
        // a plain key, most of what is typed, reads neither (the choice is a preference read).
        if (key.modifierFlags & ModifierFlag::NumericPad)
        {
            if (auto t = cathode_.transceiver())
                context.allowsApplicationKeypad = t->allowsApplicationKeypad();
        }
        if (key.modifierFlags & ModifierFlag::Option)
        {
            if (auto d = cathode_.delegate())
                context.metaKey = static_cast<int>(d->metaKey(cathode_));
        }
        if (auto bytes = keySequence(context, key.modifierFlags, key.keyCharacter, key.characters))
        {
            send(*bytes, true, false);
            return;
        }
    }

    // The text system's turn: editing commands, then typed text. Super (Command) is never typed.
    if (EditingCommand command = editingCommandFor(key); command != EditingCommand::none)
    {
        perform(command);
        return;
    }
    if (key.modifierFlags & ModifierFlag::Command)
    {
        event->ignore();
        return;
    }
    // key.characters is this text in UTF-8.
    const QString text = event->text();
    if (!text.isEmpty() &&
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint() || c.isSurrogate(); }))
        insertUtf8(key.characters);
    else
        event->ignore();
}

void FusionTextView::keyReleaseEvent(QKeyEvent* event)
{
    optionKeys_.keyReleased(event->nativeVirtualKey());
    if (auto t = cathode_.transceiver())
        t->resetLastRingTimestamp();
    // Releases are the terminal's as presses are: none of the widgets around it acts on one, and passing
    // it up would take it through each of them and the application's filters once per key.
    event->accept();
}

void FusionTextView::inputMethodEvent(QInputMethodEvent* event)
{
    if (!event->commitString().isEmpty())
        insertText(event->commitString());
    int caret = static_cast<int>(event->preeditString().size());
    for (const auto& attribute : event->attributes())
    {
        if (attribute.type == QInputMethodEvent::Cursor)
            caret = attribute.start;
    }
    setMarkedText(event->preeditString(), caret);
    event->accept();
}

QVariant FusionTextView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query)
    {
        case Qt::ImEnabled: return true;
        case Qt::ImCursorRectangle: return rectForRange({cursor().location, 1}).toAlignedRect();
        case Qt::ImFont: return misc::ui::qFont(textFont());
        case Qt::ImCursorPosition: return markedCaret();
        case Qt::ImSurroundingText: return QString();
        case Qt::ImHints: return static_cast<int>(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        default: return BaseTextView::inputMethodQuery(query);
    }
}

} // namespace vavudud::view
