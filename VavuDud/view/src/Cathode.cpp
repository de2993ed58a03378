/*
 * Controls one terminal view. It owns a text view inside a scroll view, reaches the engine through
 * a weakly held transceiver, and reports to a delegate. The constructor measures the cell from
 * font metrics and hands that same cell to both views. Layout callbacks then flow back here: the
 * first layout announces readiness, and later ones report grid changes, throttled for the
 * transceiver. Menu actions are handled by the view where possible; the rest become engine tokens.
 * Delayed tasks hold `alive_` weakly, so they do nothing once the controller is gone.
 */
#include <VavuDud/Cathode.hpp>
#include <VavuDud/TermPasteboard.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMenu>

#include <MiscUI/Panels.hpp>
#include <VavuDud/ScrollView.hpp>

#include <VavuDudEngine/Token.hpp>

#include <MiscUI/AppKit.hpp>

#include <Misc/Utf8.hpp>

#include <Dispatch/Dispatch.hpp>

#include <QScreen>
#include <QScrollBar>
#include <QUndoStack>
#include <QWindow>

#include <malloc.h>

#include <chrono>
#include <utility>

namespace vavudud::view
{

namespace
{

// Passed to the undo stack's limit, so at most this many undo steps are kept.
constexpr int UndoLevels = 32;

} // namespace

// The timestamp starts at now, so a grid change shortly after construction is reported after the
// interval rather than at once. `alive_` exists only to be watched through weak pointers by
// delayed tasks.
Cathode::Cathode(const CathodeConfiguration& configuration)
    : lastGridSizeChangeTimestamp_(dispatch::now()), alive_(std::make_shared<Cathode*>(this))
{
    dispatch::Queue::main().assertCurrent();
    const auto metrics = fontMetrics();
    // Text view and scroll view get one shared cell size, so they agree on how many columns and
    // rows fit.
    const CellSize cell = metrics->fixedAdvanceSize(configuration.font);
    const double baseline = metrics->baselineOffset(configuration.font);
    textView_ = new FusionTextView(configuration.storage, configuration.cursor, configuration.cursorShape,
                                   configuration.selection, *this, cell, baseline);
    textView_->setSceneColor(configuration.background);
    // Motion without a button is reported in the all-motion mode; drops paste files and text.
    textView_->setMouseTracking(true);
    textView_->setAcceptDrops(true);
    scrollView_ = new ScrollView(configuration.background, textView_, cell);
    // These callbacks capture a raw `this`; the destructor clears them before the scroll view is
    // deleted.
    scrollView_->didLayout = [this] { viewDidLayout(); };
    scrollView_->didAppear = [this] { viewDidAppear(); };
}

Cathode::~Cathode()
{
    dispatch::Queue::main().assertCurrent();
    if (scrollView_)
    {
        // The text view calls back into this controller; it must not outlive it.
        scrollView_->didLayout = nullptr;
        scrollView_->didAppear = nullptr;
        // The pointer is tested first, so a scroll view that is already gone is not deleted a
        // second time.
        delete scrollView_.data();
    }
    // Runs on every destruction, but giveMemoryBack collapses closes that come close together into
    // one trim.
    giveMemoryBack();
}

void Cathode::giveMemoryBack()
{
    // A full scrollback is tens of megabytes in many small blocks, freed on the terminal's queues'
    // threads as well as here; the allocator keeps freed pages unless asked. Asked once the closing
    // terminal is gone (after the current task), however many close together.
    static bool scheduled = false;
    // The flag makes this schedule at most once per window: three terminals closed within 500 ms
    // lead to a single malloc_trim.
    if (std::exchange(scheduled, true))
        return;
    dispatch::Queue::main().asyncAfter(std::chrono::milliseconds(500), [] {
        // Cleared before trimming, so a close that comes after this task schedules a new trim.
        scheduled = false;
        ::malloc_trim(0);
    });
}

// --- For the application -----------------------------------------------------------------------------------

winsize Cathode::gridSize(const Font& font, QSizeF contentSize)
{
    // Static helper: converts a content size to a grid using the font's fixed advance, without
    // needing a view.
    return gridSizeForContentSize(contentSize, fontMetrics()->fixedAdvanceSize(font));
}

QSizeF Cathode::contentSize(const Font& font, winsize gridSize)
{
    return contentSizeForGridSize(gridSize, fontMetrics()->fixedAdvanceSize(font));
}

winsize Cathode::currentGridSize() const
{
    // With no scroll view, or a zero or negative cell, this returns the zero grid and never
    // divides by zero.
    if (!scrollView_)
        return misc::ZeroGridSize;
    const CellSize cell = scrollView_->cellSize();
    const QRectF frame = scrollView_->clipFrame();
    if (cell.width <= 0 || cell.height <= 0)
        return misc::ZeroGridSize;
    // The 1e-9 keeps a quotient just below a whole number from losing a column: a width of 800
    // over a cell of 10 gives 80 even if the float comes out as 79.9999999999.
    return misc::boundedGridSize(static_cast<long long>(frame.width() / cell.width + 1e-9),
                                 static_cast<long long>(frame.height() / cell.height + 1e-9));
}

QMargins Cathode::contentInsets() const { return scrollView_ ? scrollView_->contentInsets() : QMargins(); }

void Cathode::setContentInsets(QMargins insets)
{
    if (!scrollView_)
        return;
    scrollView_->setContentInsets(insets);
    // After the insets change, the view scrolls to the end so the last line stays visible.
    textView_->scrollToEnd();
}

std::optional<std::string> Cathode::selectedString() const
{
    if (!textView_)
        return std::nullopt;
    // Only the primary range is used, not every range of a multiple selection.
    const TextRange range = textView_->selection().range();
    const auto& storage = textView_->layoutManager().storage();
    if (!storage || range.location > storage->length())
        return std::nullopt;
    // Clamps the range to the storage. With length 10 and range {8, 5}, the length becomes 2; a
    // location past 10 returns none instead.
    const auto length = std::min(range.length, storage->length() - range.location);
    return misc::utf8::fromUtf16(
        std::u16string_view(storage->string())
            .substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(length)));
}

void Cathode::writeSelectionPasteboard()
{
    if (!textView_)
        return;
    const auto& ranges = textView_->selection().ranges();
    // Lengths are summed over all ranges, in storage units.
    std::int64_t total = 0;
    for (const TextRange& r : ranges)
        total += r.length;
    // Large selections are not copied at every change.
    if (total < 1 || total > 1023)
        return;
    // The text taken is the view's own selected text, not the clamped primary range used by
    // selectedString.
    const std::string text = textView_->selectedText();
    if (!text.empty())
        TermPasteboard::shared().setString(QString::fromStdString(text));
}

// Returns the error text on failure, or none on success. A short write, a failed flush and an
// error at close each count as failures.
std::optional<QString> Cathode::writeText(const QString& path, const std::string& text)
{
    // In place, not through a temporary file: the file keeps its identity and permissions.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return file.errorString();
    const auto size = static_cast<qint64>(text.size());
    if (file.write(text.data(), size) != size || !file.flush())
        return file.errorString();
    file.close();
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return std::nullopt;
}

void Cathode::save(const std::string& text)
{
    // The dialog and any alert get the window as parent only while the view is visible; otherwise
    // they have no parent.
    QWidget* window = scrollView_ && scrollView_->isVisible() ? scrollView_->window() : nullptr;
    QFileDialog dialog(window);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QCoreApplication::translate("Cathode", "Text (*.txt)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // Adds hidden files to the dialog's listing.
    dialog.setFilter(dialog.filter() | QDir::Hidden);
    dialog.selectFile(QStringLiteral("Terminal Saved Output.txt"));
    // Returns without saving if the dialog is cancelled or no file was chosen.
    if (misc::ui::runSheetModal(dialog, window) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().front();
    // A failure is shown as an alert naming the path, followed by the error text.
    if (auto error = writeText(path, text))
        misc::ui::showAlert(window, QCoreApplication::translate("Cathode", "The text could not be saved."),
                            path + QStringLiteral(": ") + *error);
}

QMenu* Cathode::contextMenu()
{
    if (!textView_)
        return nullptr;
    auto* menu = new QMenu(textView_);
    // The menu deletes itself when closed, so callers need not own it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QCoreApplication::translate("FusionTextView", "Copy"));
    // Each item's enabled state is taken from validate at the moment the menu is built.
    copy->setEnabled(validate(Action::copy));
    // Connecting with the text view as context drops the connection if the view is destroyed; the
    // lambda still checks the captured pointer.
    QObject::connect(copy, &QAction::triggered, textView_, [view = textView_] {
        if (view)
            view->copy();
    });
    QAction* paste = menu->addAction(QCoreApplication::translate("FusionTextView", "Paste"));
    paste->setEnabled(validate(Action::paste));
    QObject::connect(paste, &QAction::triggered, textView_, [view = textView_] {
        if (view)
            view->paste();
    });
    QAction* separator = menu->addSeparator();
    // The tag marks the separator so the delegate can find where its own items belong. The
    // delegate may return a different menu from the one passed in.
    separator->setData(ContextMenuSeparatorTag);
    if (auto d = delegate())
        return d->cathodeMenu(*this, menu);
    return menu;
}

TextRange Cathode::selectedRange() const { return textView_ ? textView_->selection().range() : TextRange{}; }

QRect Cathode::firstRect(TextRange range, TextRange* actualRange) const
{
    if (!textView_)
        return {};
    const QRectF rect = textView_->rectForRange(range);
    if (actualRange)
    {
        // `actualRange` is clipped to the row holding the range's start. A range {5, 20} on a row
        // ending at 12 becomes {5, 7}; it never goes negative.
        const TextRange row =
            textView_->layoutManager().rowRange(textView_->layoutManager().rowForLocation(range.location));
        *actualRange = {range.location,
                        std::max<std::int64_t>(0, std::min(range.end(), row.end()) - range.location)};
    }
    // The rectangle is returned in global screen coordinates, not view coordinates.
    return QRect(textView_->mapToGlobal(rect.topLeft().toPoint()), rect.size().toSize());
}

void Cathode::setAllowsUndo(bool allows)
{
    // Every call throws the existing history away, even when `allows` does not change.
    allowsUndo_ = allows;
    if (undoStack_)
        undoStack_->clear();
    undoStack_.reset();
    // A new, limited stack is made only when undo is allowed; the view otherwise receives null.
    if (allows)
    {
        undoStack_ = std::make_unique<QUndoStack>();
        undoStack_->setUndoLimit(UndoLevels);
    }
    if (textView_)
        textView_->setUndoStack(undoStack_.get());
}

void Cathode::feed(const Token& token)
{
    // Does nothing once the transceiver is gone.
    if (auto t = transceiver())
        t->feed({token});
}

void Cathode::perform(Action action)
{
    using K = Token::Kind;
    // View actions are tried first; only actions the view does not claim reach the engine as
    // tokens.
    if (performViewAction(action))
        return;
    auto t = transceiver();
    if (!t)
        return;
    switch (action)
    {
        case Action::biggerFontSize:
        case Action::smallerFontSize: {
            Font font = t->currentFont();
            font.pointSize += action == Action::biggerFontSize ? 1 : -1;
            // The fixed advance set for the old size is dropped along with it.
            font.fixedAdvance.reset();
            // A size the toolkit cannot draw leaves the font as it is.
            if (font.pointSize < 1)
                return;
            feed(Token::changeFont(font));
            return;
        }
        // Going back to default means the transceiver's text font.
        case Action::defaultFontSize: feed(Token::changeFont(t->textFont())); return;
        case Action::showAlternateScreen: feed(Token::flag(K::alternateScreenMode, true)); return;
        case Action::hideAlternateScreen: feed(Token::flag(K::alternateScreenMode, false)); return;
        case Action::softReset: feed(Token(K::softReset)); return;
        case Action::fullReset: feed(Token::fullReset(true, false)); return;
        // Same as a full reset, but the second flag asks to keep the scrollback.
        case Action::fullResetKeepScrollback: feed(Token::fullReset(true, true)); return;
        case Action::clearToStart: feed(Token(K::clearToStart)); return;
        case Action::clearScrollback: feed(Token(K::clearScrollback)); return;
        case Action::clearScreen: feed(Token(K::clearScreen)); return;
        // Reached for view actions that were already claimed above, and for any action left
        // unlisted.
        default: return; // the view's own, handled above
    }
}

// Returns true for every action the view owns, even when there is no view and nothing happens, so
// perform never turns them into tokens.
bool Cathode::performViewAction(Action action)
{
    using Find = FusionTextView::FindAction;
    FusionTextView* view = textView_;
    switch (action)
    {
        case Action::saveDocument:
            // Re-checked here, so an empty storage is never offered for saving.
            if (view && validate(action))
                save(view->layoutManager().storage()->plainText());
            return true;
        case Action::saveSelection:
            if (view)
                if (const auto& text = view->lastSelectedString())
                    save(*text);
            return true;
        case Action::copy:
            if (view)
                view->copy();
            return true;
        case Action::paste:
            if (view)
                view->paste();
            return true;
        case Action::pasteSelection:
            if (view)
                view->pasteSelection();
            return true;
        case Action::pasteAsEscaped:
            if (view)
                view->pasteAsEscaped();
            return true;
        case Action::selectAll:
            if (view)
                view->selectAll();
            return true;
        case Action::cut:
        // Consumed with no effect; validate always reports these as disabled.
        case Action::deleteSelection: return true;
        case Action::find:
            if (view)
                view->performFindAction(Find::showFindInterface);
            return true;
        case Action::findNext:
            if (view)
                view->performFindAction(Find::nextMatch);
            return true;
        case Action::findPrevious:
            if (view)
                view->performFindAction(Find::previousMatch);
            return true;
        case Action::useSelectionForFind:
            if (view)
                view->performFindAction(Find::setSearchString);
            return true;
        case Action::hideFindBar:
            if (view)
                view->performFindAction(Find::hideFindInterface);
            return true;
        case Action::print:
            if (view)
                view->print();
            return true;
        case Action::printSelection:
            if (view)
                view->printSelection();
            return true;
        case Action::undo:
            if (undoStack_)
                undoStack_->undo();
            return true;
        case Action::redo:
            if (undoStack_)
                undoStack_->redo();
            return true;
        default: return false;
    }
}

bool Cathode::validate(Action action) const
{
    switch (action)
    {
        case Action::showAlternateScreen:
        case Action::clearToStart:
        case Action::clearScrollback:
        // Clearing commands and entering the alternate screen are offered only on the main screen;
        // leaving it is offered only on the alternate screen.
        case Action::clearScreen: return !usingAlternateScreenBuffer_;
        case Action::hideAlternateScreen: return usingAlternateScreenBuffer_;
        case Action::saveDocument:
            return textView_ && textView_->layoutManager().storage() &&
                   textView_->layoutManager().storage()->length() > 0;
        case Action::saveSelection: return textView_ && !textView_->selection().isEmpty();
        case Action::copy: return textView_ && !textView_->selection().isEmpty();
        case Action::paste:
        // Both paste items depend on the same view check.
        case Action::pasteAsEscaped: return textView_ && textView_->canPasteAsEscaped();
        case Action::pasteSelection: return textView_ && TermPasteboard::shared().hasString();
        case Action::selectAll: return textView_ && textView_->storageLength() > 0;
        case Action::cut:
        case Action::deleteSelection: return false;
        case Action::find:
            return textView_ && textView_->validateFindAction(FusionTextView::FindAction::showFindInterface);
        case Action::findNext:
            return textView_ && textView_->validateFindAction(FusionTextView::FindAction::nextMatch);
        case Action::findPrevious:
            return textView_ && textView_->validateFindAction(FusionTextView::FindAction::previousMatch);
        case Action::useSelectionForFind:
            return textView_ && textView_->validateFindAction(FusionTextView::FindAction::setSearchString);
        case Action::hideFindBar:
            return textView_ && textView_->validateFindAction(FusionTextView::FindAction::hideFindInterface);
        // Printing needs a window to show its dialog on.
        case Action::print: return textView_ && textView_->isVisible();
        case Action::printSelection:
            return textView_ && textView_->isVisible() && !textView_->selection().isEmpty();
        case Action::undo: return undoStack_ && undoStack_->canUndo();
        case Action::redo: return undoStack_ && undoStack_->canRedo();
        case Action::defaultFontSize: {
            auto t = transceiver();
            // Offered only when the current font differs from the transceiver's text font.
            return t && !(t->textFont() == t->currentFont());
        }
        // Every action not listed, including the engine's font and reset actions, is always
        // enabled.
        default: return true;
    }
}

// --- Layout ------------------------------------------------------------------------------------------------

QSizeF Cathode::minimumContentSize() const
{
    const CellSize cell = scrollView_ ? scrollView_->cellSize() : CellSize{};
    // The +8 and +4 padding matches the padding resizeWindowToGridSize adds around the grid.
    return {misc::columns(misc::MinimumViewGridSize) * cell.width + 8,
            misc::rows(misc::MinimumViewGridSize) * cell.height + 4};
}

// A controller with no text view counts as shown.
bool Cathode::isShown() const { return !textView_ || !textView_->isInHiddenTab(); }

void Cathode::viewDidAppear()
{
    // The view catches up on layout before the transceiver hears that it is showing.
    if (textView_)
        textView_->catchUpLayout();
    if (auto t = transceiver())
        t->cathodeDidShow();
    if (auto d = delegate())
        d->cathodeDidChangeMinimumContentSize(*this, minimumContentSize());
}

void Cathode::viewDidLayout()
{
    const winsize size = currentGridSize();
    // The first layout only records the grid size and announces readiness; no size report goes to
    // the transceiver then.
    if (!isReady_)
    {
        isReady_ = true;
        lastLayoutGridSize_ = size;
        if (auto d = delegate())
            d->cathodeDidBecomeReady(*this, size);
        return;
    }
    // No live-resize phase here: the owner hears every grid change as it happens, the Terminal the
    // debounced report.
    if (!(size == lastLayoutGridSize_))
    {
        lastLayoutGridSize_ = size;
        if (auto d = delegate())
            d->cathodeDidResizeToGridSize(*this, size);
    }
    // Called on every later layout, even when the size has not changed.
    scheduleGridSizeChange();
}

void Cathode::reportGridSize()
{
    if (auto t = transceiver())
        t->cathodeDidChangeGridSize(currentGridSize());
    // The timestamp is set after reporting, and the throttle in scheduleGridSizeChange measures
    // from it.
    lastGridSizeChangeTimestamp_ = dispatch::now();
}

void Cathode::scheduleGridSizeChange()
{
    dispatch::Queue::main().assertCurrent();
    // While a report is pending, extra calls are absorbed. The pending task reads the grid size
    // when it runs, so it reports the latest size.
    if (gridSizeChangingScheduled_)
        return;
    // A report is sent at once if the interval has passed since the last one; otherwise one
    // delayed report is scheduled.
    if (dispatch::now() - lastGridSizeChangeTimestamp_ >= GridSizeReportInterval)
    {
        reportGridSize();
        return;
    }
    gridSizeChangingScheduled_ = true;
    dispatch::Queue::main().asyncAfter(GridSizeReportInterval, [weak = std::weak_ptr<Cathode*>(alive_)] {
        // The weak pointer fails to lock once `alive_` is destroyed with the controller, so the
        // task does nothing.
        auto self = weak.lock();
        if (!self)
            return;
        (*self)->gridSizeChangingScheduled_ = false;
        (*self)->reportGridSize();
    });
}

// --- vavudud::Cathode --------------------------------------------------------------------------------------

void Cathode::setTransceiver(std::weak_ptr<Transceiver> transceiver)
{
    // Held weakly: every use locks it and skips the work when the transceiver is gone.
    transceiver_ = std::move(transceiver);
}

void Cathode::setDefaultCursorShape(CursorShape shape)
{
    dispatch::Queue::main().assertCurrent();
    if (textView_)
        textView_->setDefaultCursorShape(shape);
}

bool Cathode::isScrolledToEnd() const { return !textView_ || textView_->isScrolledToEnd(); }

void Cathode::stashMarkedText()
{
    if (textView_)
        textView_->stashMarkedText();
}

void Cathode::update(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor)
{
    if (textView_)
        textView_->update(cursor, flags, scrollToCursor);
}

void Cathode::setUsingAlternateScreenBuffer(bool on)
{
    // This flag drives validate's answers for the alternate-screen and clearing actions.
    usingAlternateScreenBuffer_ = on;
    if (auto d = delegate())
        d->cathodeDidSwitchToAlternateScreen(*this, on);
}

void Cathode::showStorage(const std::shared_ptr<Storage>& storage)
{
    if (textView_)
        textView_->showStorage(storage);
}

void Cathode::setSceneColor(const Color& color)
{
    if (scrollView_)
        scrollView_->setSceneColor(color);
}

void Cathode::setCursorColor(const Color& cursor, const std::optional<Color>& selection)
{
    if (textView_)
        textView_->setCursorColor(cursor, selection);
}

void Cathode::changeFont(const Font& font, bool scrolledToEnd)
{
    dispatch::Queue::main().assertCurrent();
    if (!scrollView_)
        return;
    const auto metrics = fontMetrics();
    const CellSize cell = metrics->fixedAdvanceSize(font);
    // The text view is laid out with the new cell before the scroll view takes the same cell.
    textView_->relayout(cell, metrics->baselineOffset(font), false);
    scrollView_->setCellSize(cell);
    // The caller says whether the view was at the end, and it is returned there after the
    // relayout.
    if (scrolledToEnd)
        textView_->scrollToEnd();
    if (auto d = delegate())
        d->cathodeDidChangeMinimumContentSize(*this, minimumContentSize());
}

void Cathode::resizeWindowToGridSize(winsize gridSize)
{
    dispatch::Queue::main().assertCurrent();
    resizeWindowOncePerFrame([this, gridSize] {
        // Skipped when there is no window, or when the scroll view is its own window.
        if (!scrollView_ || !scrollView_->window() || scrollView_->window() == scrollView_)
            return;
        const CellSize cell = scrollView_->cellSize();
        // With a cell of 8×16 and a grid of 80×24, the content becomes 648×388.
        const QSize content(static_cast<int>(std::lround(misc::columns(gridSize) * cell.width + 8)),
                            static_cast<int>(std::lround(misc::rows(gridSize) * cell.height + 4)));
        QWidget* window = scrollView_->window();
        // Qt keeps the window's top-left corner.
        window->resize(window->size() + (content - scrollView_->size()));
    });
}

void Cathode::resizeWindowOncePerFrame(std::function<void()> resize)
{
    // Only the latest request is kept; an earlier one that has not run is replaced.
    pendingWindowResize_ = std::move(resize);
    if (windowResizeScheduled_)
        return;
    const dispatch::Duration since =
        lastWindowResize_ ? dispatch::now() - *lastWindowResize_ : WindowResizeInterval;
    if (since >= WindowResizeInterval)
    {
        applyWindowResize();
        return;
    }
    windowResizeScheduled_ = true;
    // Waits only for the rest of the interval: a request 5 ms after the last resize waits the
    // interval minus 5 ms.
    dispatch::Queue::main().asyncAfter(WindowResizeInterval - since,
                                       [weak = std::weak_ptr<Cathode*>(alive_)] {
                                           if (auto self = weak.lock())
                                           {
                                               (*self)->windowResizeScheduled_ = false;
                                               (*self)->applyWindowResize();
                                           }
                                       });
}

void Cathode::applyWindowResize()
{
    lastWindowResize_ = dispatch::now();
    // Taking the request out also clears it, so it runs only once.
    if (auto resize = std::exchange(pendingWindowResize_, {}))
        resize();
}

void Cathode::orderWindow(bool front)
{
    dispatch::Queue::main().assertCurrent();
    if (!scrollView_)
        return;
    QWidget* window = scrollView_->window();
    if (front)
        window->raise();
    else
        window->lower();
}

bool Cathode::isWindowMiniaturized() const
{
    dispatch::Queue::main().assertCurrent();
    // False when there is no scroll view.
    return scrollView_ && scrollView_->window()->isMinimized();
}

void Cathode::miniaturizeWindow(bool miniaturize)
{
    dispatch::Queue::main().assertCurrent();
    // The scroll view is passed even when it is null.
    misc::ui::setWindowMiniaturized(scrollView_, miniaturize);
}

winsize Cathode::screenGridSize() const
{
    dispatch::Queue::main().assertCurrent();
    if (!scrollView_ || !scrollView_->isVisible())
        return misc::ZeroGridSize;
    const QWidget* window = scrollView_->window();
    const QScreen* screen = window->screen();
    if (!screen)
        return misc::ZeroGridSize;
    // What would be left for the terminal if the window filled the screen's available area.
    const QSize around = window->frameGeometry().size() - scrollView_->size();
    const QSize available = screen->availableGeometry().size() - around;
    // Uses the scroll view's cell, so the answer follows the current font.
    return gridSizeForContentSize(QSizeF(available), scrollView_->cellSize());
}

std::optional<WindowPlacement> Cathode::windowPlacement() const
{
    dispatch::Queue::main().assertCurrent();
    if (!scrollView_ || !scrollView_->isVisible())
        return std::nullopt;
    const QWidget* window = scrollView_->window();
    WindowPlacement placement;
    const QRect frame = window->frameGeometry();
    // Width and height come from the frame geometry, so window decorations are included.
    placement.width = frame.width();
    placement.height = frame.height();
    // Position and screen size are filled only when the origin on screen is known; otherwise those
    // fields keep their defaults.
    if (auto origin = misc::ui::windowOriginOnScreen(window))
    {
        placement.left = origin->x();
        placement.top = origin->y();
        const QRect available = window->screen()->availableGeometry();
        placement.screenWidth = available.width();
        placement.screenHeight = available.height();
    }
    return placement;
}

void Cathode::moveWindow(double left, double top)
{
    dispatch::Queue::main().assertCurrent();
    if (scrollView_)
        misc::ui::moveWindow(scrollView_->window(), left, top);
}

void Cathode::setWindowSize(double width, double height)
{
    dispatch::Queue::main().assertCurrent();
    // Goes through the same once-per-interval throttle as grid-based resizes, so a later request
    // replaces a pending one.
    resizeWindowOncePerFrame([this, width, height] {
        if (scrollView_)
            misc::ui::resizeWindow(scrollView_->window(), width, height);
    });
}

} // namespace vavudud::view
