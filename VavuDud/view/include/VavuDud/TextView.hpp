#pragma once
// The terminal's text view: BaseTextView draws the shown storage through its LayoutManager, keeps the
// cursor and modes of the last commit, sends bytes with undo of typing, pastes, turns editing commands
// into bytes and keeps composed (input-method) text; FusionTextView adds the key and input-method paths.
//
// Composed text lives in the view, drawn over the cells at the cursor, never in the storage: commits
// rewrite the storage without touching it. Main thread.

#include <VavuDud/FindBar.hpp>
#include <VavuDud/KeyAdapter.hpp>
#include <VavuDud/LayoutManager.hpp>
#include <VavuDud/Selection.hpp>

#include <VavuDudEngine/Cathode.hpp>
#include <VavuDudEngine/KeyEncoding.hpp>

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QUndoStack;
class QMouseEvent;
class QSinglePointEvent;
class QWheelEvent;
class QContextMenuEvent;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QPrinter;

namespace vavudud::view
{

class Cathode;
class ScrollView;

class BaseTextView : public QWidget, public LayoutManagerDelegate
{
    Q_OBJECT

  public:
    BaseTextView(std::shared_ptr<Storage> storage, const Color& cursorColor, CursorShape cursorShape,
                 const std::optional<Color>& selectionColor, Cathode& cathode, CellSize cellSize,
                 double baselineOffset);
    ~BaseTextView() override;

    [[nodiscard]] LayoutManager& layoutManager() { return layoutManager_; }
    [[nodiscard]] const LayoutManager& layoutManager() const { return layoutManager_; }
    [[nodiscard]] ScrollView* scrollView() const { return scrollView_; }
    // The regular font of the shown storage.
    [[nodiscard]] Font textFont() const;
    [[nodiscard]] Selection& selection() { return selection_; }
    [[nodiscard]] const Selection& selection() const { return selection_; }
    [[nodiscard]] const Cursor& cursor() const { return cursor_; }
    [[nodiscard]] TerminalFlags flags() const { return flags_; }
    [[nodiscard]] CursorShape defaultCursorShape() const { return defaultCursorShape_; }
    void setDefaultCursorShape(CursorShape shape);
    void setScrollView(ScrollView* scrollView) { scrollView_ = scrollView; }
    [[nodiscard]] std::int64_t storageLength() const;

    // --- LayoutManagerDelegate --------------------------------------------------------------------
    [[nodiscard]] CursorShape cursorShape() const override;
    [[nodiscard]] bool isCursorVisible() const override;
    [[nodiscard]] bool isInactive() const override;
    [[nodiscard]] CellSize cellSize() const override { return cellSize_; }
    [[nodiscard]] double baselineOffset() const { return baselineOffset_; }

    // --- Geometry ---------------------------------------------------------------------------------
    // The cell (column, row) of the screen grid at a point of this widget; (-1, -1) without a Terminal.
    [[nodiscard]] Coord cell(QPointF point) const;
    // The first document row shown.
    [[nodiscard]] std::int64_t topRow() const;
    [[nodiscard]] std::int64_t visibleRows() const;
    [[nodiscard]] bool isScrolledToEnd() const;
    void scrollToEnd();
    void scrollToTop();
    void scrollPageUp();
    void scrollPageDown();
    // The widget rectangle of the cells of `range` on its first row.
    [[nodiscard]] QRectF rectForRange(TextRange range) const;

    // --- Sending ----------------------------------------------------------------------------------
    void send(std::string_view bytes, bool autoScroll, bool undoable);
    void send(char32_t character, bool autoScroll, bool undoable);
    void collapseSelectionToCursor(bool autoScroll);
    void pasteText(std::string_view text);
    // Sends the focus report when the host asked for them; answers whether it did.
    bool reportFocus(bool gained);
    void perform(EditingCommand command);
    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
    [[nodiscard]] QUndoStack* undoStack() const { return undoStack_; }

    // --- From the Terminal's commit ---------------------------------------------------------------
    void stashMarkedText();
    void update(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor);
    // The view is shown again: lays out what commits left while it was hidden.
    void catchUpLayout();
    // In a shown window but not on screen itself (its tab is not the current one).
    [[nodiscard]] bool isInHiddenTab() const;
    void showStorage(std::shared_ptr<Storage> storage);
    void setCursorColor(const Color& cursor, const std::optional<Color>& selection);
    void setSceneColor(const Color& color);
    void relayout(CellSize cellSize, double baselineOffset, bool scrollToBottom);

    // --- Composed text ----------------------------------------------------------------------------
    [[nodiscard]] bool hasMarkedText() const { return !markedText_.isEmpty(); }
    [[nodiscard]] const QString& markedText() const { return markedText_; }
    [[nodiscard]] int markedCaret() const { return markedCaret_; }
    // Composed text and the caret inside it; empty text ends the composition.
    void setMarkedText(const QString& text, int caret);
    void discardMarkedText();
    // Committed input: sent to the host (and echoed when the host asked for local echo).
    void insertText(const QString& text);

    // Everything is drawn again at the next frame.
    void setNeedsDisplay();
    // Repaints wait for the next frame, at most one per screen refresh; a frame scrolls the pixels still
    // shown and draws what changed.
    void scheduleFrame();
    // Cells wide the view is laid out for.
    void setColumns(int columns);
    // How many paints ran, and a callback told how long each took (benchmarks and tests).
    [[nodiscard]] std::uint64_t paintCount() const { return paintCount_; }
    // Frames: flushes of the collected damage into repaints, at most one per screen refresh.
    [[nodiscard]] std::uint64_t frameCount() const { return frameCount_; }
    // A frame is asked for and waits on the pacing (tests wait for its repaints).
    [[nodiscard]] bool framePending() const { return frameTimer_.isActive(); }
    // A frame painted at once waits to be settled (tests wait for that too).
    [[nodiscard]] bool settlePending() const { return settleTimer_.isActive(); }
    void setPaintObserver(std::function<void(std::chrono::nanoseconds)> observer)
    {
        paintObserver_ = std::move(observer);
    }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // Draws the cells of `area` (view coordinates) with `painter`, as a paint event would; `screen` is
    // the region of the view this repaints, empty when drawing elsewhere.
    void paintArea(QPainter& painter, const QRect& area, const QRegion& screen = {});
    void paintArea(PainterOnDemand& painter, const QRect& area, const QRegion& screen);
    // What a frame draws from besides the text and the rows asked for: the first row shown, colours,
    // focus, the selection, composed text.
    void withFrameInputs(LayoutManager::DrawContext& context) const;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // insertText() of text already in UTF-8 (a key's, encoded once when the key was read); not empty.
    void insertUtf8(std::string_view bytes);

    Cathode& cathode_;
    OptionKeyState optionKeys_;

  private:
    void damage(std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn,
                std::int64_t lastColumn, QMargins reach);
    // A commit's frame due at once (no frame for a refresh or longer: typing, not a stream) is painted
    // and shown before the commit returns, instead of waiting for the toolkit's next update pass.
    void scheduleFrame(bool paintNow);
    void flushFrame(bool paintNow = false);
    // A frame painted at once, of cells an edit changed, goes straight into the window's backing store
    // and on to the display, as the toolkit's repaint would put it there but without that pass (an
    // update request, the window's dirty-widget walk, a paint event, a painter redirected from the
    // view): on the way from a typed key's echo to the screen, the pass cost more than the paint.
    // False where that would not show the same (no X backing store, a translucent or scaled window, a
    // store the window's size has left behind, the area covered or clipped by another widget): the
    // caller repaints.
    bool paintIntoWindow(const QRegion& shown);
    // No child of the view, no later sibling of it or of a parent is shown over `area` (view
    // coordinates), and every parent holds it whole.
    [[nodiscard]] bool isAloneWithin(const QRect& area) const;
    // Counts a paint and tells the paint observer how long it took, at the end of its scope.
    class PaintReport
    {
      public:
        explicit PaintReport(BaseTextView& view);
        ~PaintReport();
        PaintReport(const PaintReport&) = delete;
        PaintReport& operator=(const PaintReport&) = delete;

      private:
        const std::function<void(std::chrono::nanoseconds)>& observer_;
        std::chrono::steady_clock::time_point started_;
    };
    // After a frame painted at once (typing) and a moment without another: lets the window's backing
    // store wait here, while nothing is due, for the display server to have read what that frame
    // showed. The X backing store otherwise waits a round trip before the next paint over any of it,
    // as each key's does over the cursor's old cell.
    void settleAfterTyping();
    void applyUpdate(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor);
    void updateScrollRange();
    void undoTyping(const std::string& bytes, bool autoScroll);
    void selectionDidChange();
    [[nodiscard]] std::shared_ptr<Transceiver> terminal() const;

    LayoutManager layoutManager_;
    Selection selection_;
    // The selection as drawn (LayoutManager::drawnRanges), kept from its last change.
    std::vector<TextRange> drawnSelection_;
    ScrollView* scrollView_ = nullptr;
    CursorShape defaultCursorShape_;
    TerminalFlags flags_ = TerminalFlags::autoWrapMode | TerminalFlags::autoRepeatMode;
    Cursor cursor_;
    CellSize cellSize_;
    double baselineOffset_;
    Color sceneColor_;
    QString markedText_;
    int markedCaret_ = 0;
    QUndoStack* undoStack_ = nullptr;

    // Repaints wait for the next frame: at most one per screen refresh.
    QRegion pendingDamage_; // in document pixels: row r starts at r x cell height
    bool repaintAll_ = true;
    // Inside update(): its damage makes one frame at its end, not one at once and one a refresh later.
    bool holdingFrame_ = false;
    bool frameWanted_ = false;
    // Bytes went to the program and no commit has asked for a frame since: the next one shows their echo.
    bool echoAwaited_ = false;
    // Commits came while the view was hidden and at the end of its text: rows not laid out yet.
    bool layoutDeferred_ = false;
    std::int64_t paintedTopRow_ = 0;
    QTimer frameTimer_;
    QElapsedTimer sinceLastFrame_;
    QTimer settleTimer_;
    QRect lastTypedFrame_; // in the view's pixels
    std::uint64_t paintCount_ = 0;
    std::uint64_t frameCount_ = 0;
    std::function<void(std::chrono::nanoseconds)> paintObserver_;

    friend class TypingCommand;
};

// The ranges of `storage` in order with an LF between them; runs without a background get the scene
// colour, so pasted rich text shows the terminal's background.
[[nodiscard]] AttributedString selectionCopy(const AttributedString& storage,
                                             const std::vector<TextRange>& ranges,
                                             const std::optional<Color>& sceneColor);
// RTF of the text: colours per run, bold, italic, underline; characters beyond ASCII as \u escapes.
[[nodiscard]] std::string rtfData(const AttributedString& text);
// The text as a keyed archive (a binary property list of an NSAttributedString with its runs'
// attributes); none when it could not be written.
[[nodiscard]] std::optional<std::string> keyedArchive(const AttributedString& text);

class FusionTextView final : public BaseTextView
{
    Q_OBJECT

  public:
    using BaseTextView::BaseTextView;

    enum class MouseKind
    {
        press,
        release,
        wheel,
        move,
        drag,
    };
    // Reports the event to the host when its tracking mode asks; false leaves it to the view.
    bool reportMouse(const QSinglePointEvent& event, MouseKind kind, double deltaY = 0);
    // --- Find ---------------------------------------------------------------------------------------
    // The find bar's actions, numbered as the desktop's text finder numbers them. The replace actions
    // are never offered.
    enum class FindAction
    {
        showFindInterface = 1,
        nextMatch = 2,
        previousMatch = 3,
        setSearchString = 7, // use the selection for find
        selectAll = 9,
        hideFindInterface = 11,
    };
    void performFindAction(FindAction action);
    [[nodiscard]] bool validateFindAction(FindAction action) const;
    // The search string, shared by every terminal view of the process (as a find pasteboard).
    [[nodiscard]] static QString searchString();
    static void setSearchString(const QString& text);
    // Every match of `needle` in the shown text, in order, case ignored, none overlapping.
    [[nodiscard]] std::vector<TextRange> findMatches(const QString& needle) const;
    // Made on first use, shown above the text by the scroll view.
    [[nodiscard]] FindBar* findBar();
    [[nodiscard]] bool isFindBarVisible() const;
    // Scrolls so the first row of `range` is shown.
    void scrollRangeToVisible(TextRange range);

    // The text of the last non-empty selection, ranges joined by LF.
    [[nodiscard]] const std::optional<std::string>& lastSelectedString() const { return lastSelectedString_; }
    // The selection's text, ranges joined by LF.
    [[nodiscard]] std::string selectedText() const;
    // Types the selection pasteboard's text.
    void pasteSelection();
    // Prints the whole text, or the first selected range, in the light "Basic" colours, to `printer`
    // or, without one, through the print dialog as a sheet. Nothing without a window; false when
    // nothing was printed.
    bool print(QPrinter* printer = nullptr);
    bool printSelection(QPrinter* printer = nullptr);
    // Selects the whole shown text.
    void selectAll();
    // Copy writes RTF and plain text of the selected ranges (LF between ranges), and serves the keyed
    // archive of the same text to a reader that asks for TermPasteboard::DebugType by name.
    void copy();
    void paste();
    // The pasteboard's text escaped for the shell.
    void pasteAsEscaped();
    [[nodiscard]] bool canPasteAsEscaped() const;
    // Local files first (escaped paths, each followed by a blank; the owner may take them), then text.
    [[nodiscard]] std::optional<std::string> pasteboardText(const QMimeData* data);
    // Pastes pasteboardText; false when there was nothing to paste.
    bool readSelectionFromPasteboard(const QMimeData* data);
    // The character at a point of this widget (the end of a row past its last cell).
    // With `insertion`, the insertion point nearest to it.
    [[nodiscard]] std::int64_t locationAt(QPointF point, bool insertion = false) const;
    // What a double-click at `location` selects: the word (ICU word boundaries), widened to an enclosing
    // pair or a smart-selection match that reaches `location`.
    [[nodiscard]] TextRange wordRange(std::int64_t location) const;
    // What a triple-click selects: the paragraph, its newline included.
    [[nodiscard]] TextRange lineRange(std::int64_t location) const;

  protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

  private:
    enum class Granularity
    {
        character,
        word,
        line,
    };
    bool printCopy(std::optional<TextRange> range, QPrinter* printer);
    void leftButtonPressed(QMouseEvent* event, int clicks);
    void dragSelection(std::int64_t location);
    [[nodiscard]] TextRange unitRange(std::int64_t location) const;
    void updateLastSelectedString();
    void openLinkUnderSelection();
    void resetLastRingTimestamp();
    // Selects the match after (or before) the selection, wrapping around; false when there is none.
    bool findNext(bool forward);
    void incrementalSearch(const QString& text);

    Coord repositionCursorCoord_{-1, -1};
    std::optional<std::string> lastSelectedString_;
    Granularity granularity_ = Granularity::character;
    TextRange anchorRange_{};
    bool selecting_ = false;
    bool dragged_ = false;
    bool swallowContextMenu_ = false;
    int clickCount_ = 0;
    QPointF lastClickPoint_;
    QElapsedTimer sinceLastClick_;
    QPointer<FindBar> findBar_;
    // Where the incremental search starts: the selection when the search string was last edited.
    std::int64_t searchOrigin_ = 0;
    bool searchEditing_ = false;
};

} // namespace vavudud::view
