#pragma once
// The terminal's text view: BaseTextView draws the shown storage through its LayoutManager, keeps the
// cursor and modes of the last commit, sends bytes with undo of typing, pastes, turns editing commands
// into bytes and keeps composed (input-method) text; FusionTextView adds the key and input-method paths.
//
// Composed text lives in the view, drawn over the cells at the cursor, never in the storage: commits
// rewrite the storage without touching it. Main thread.

#include <VavuDud/KeyAdapter.hpp>
#include <VavuDud/LayoutManager.hpp>
#include <VavuDud/Selection.hpp>

#include <VavuDudEngine/Cathode.hpp>
#include <VavuDudEngine/KeyEncoding.hpp>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QUndoStack;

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
    void setPaintObserver(std::function<void(std::chrono::nanoseconds)> observer)
    {
        paintObserver_ = std::move(observer);
    }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

    Cathode& cathode_;
    OptionKeyState optionKeys_;
    std::int64_t selectionAnchor_ = 0;

  private:
    void damage(std::int64_t firstRow, std::int64_t lastRow, std::int64_t firstColumn,
                std::int64_t lastColumn);
    void flushFrame();
    void updateScrollRange();
    void undoTyping(const std::string& bytes, bool autoScroll);
    void selectionDidChange();
    [[nodiscard]] std::shared_ptr<Transceiver> terminal() const;

    LayoutManager layoutManager_;
    Selection selection_;
    TextRange lastDrawnSelection_{};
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
    std::int64_t paintedTopRow_ = 0;
    QTimer frameTimer_;
    QElapsedTimer sinceLastFrame_;
    std::uint64_t paintCount_ = 0;
    std::uint64_t frameCount_ = 0;
    std::function<void(std::chrono::nanoseconds)> paintObserver_;

    friend class TypingCommand;
};

class FusionTextView final : public BaseTextView
{
    Q_OBJECT

  public:
    using BaseTextView::BaseTextView;

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

  private:
    // Shift with a navigation key: extends the selection by the key's movement.
    void extendSelection(char32_t key);
};

} // namespace vavudud::view
