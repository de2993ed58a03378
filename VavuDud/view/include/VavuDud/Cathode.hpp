#pragma once
// The view controller of one terminal. The Terminal makes it through the installed factory and owns
// it; a window embeds its view(). Either may go first: the controller deletes a view it still has, and
// forgets one the window deleted. Main thread.

#include <VavuDud/ScrollView.hpp>
#include <VavuDud/TextView.hpp>

#include <VavuDudEngine/Cathode.hpp>
#include <VavuDudEngine/MouseTracker.hpp>

#include <Dispatch/Dispatch.hpp>

#include <QMargins>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QKeyEvent;
class QMenu;
class QUndoStack;

namespace vavudud::view
{

class Cathode;
class ScrollView;

// The owner's side: the application's terminal tab. Every call is made on the main thread.
class CathodeDelegate
{
  public:
    virtual ~CathodeDelegate() = default;
    // Once, at the first layout.
    virtual void cathodeDidBecomeReady(Cathode&, winsize /*gridSize*/) {}
    virtual void cathodeDidChangeMinimumContentSize(Cathode&, QSizeF) {}
    virtual void cathodeDidBecomeKey(Cathode&) {}
    virtual void cathodeDidResignKey(Cathode&) {}
    // The context menu about to be shown; the proposed one by default.
    virtual QMenu* cathodeMenu(Cathode&, QMenu* proposed) { return proposed; }
    // Offered every key press before it is encoded: bytes answered are sent instead.
    virtual std::optional<std::string> cathodeKeyDown(Cathode&, const QKeyEvent&) { return std::nullopt; }
    // Resizing the view changed its grid (before the debounced report reaches the Terminal).
    virtual void cathodeDidResizeToGridSize(Cathode&, winsize) {}
    virtual bool cathodeHandleDroppedFiles(Cathode&, const std::vector<std::string>& /*paths*/)
    {
        return false;
    }
    virtual MetaKey metaKey(Cathode&) { return MetaKey::none; }
    virtual void cathodeDidChangeSelection(Cathode&) {}
    virtual void cathodeDidSwitchToAlternateScreen(Cathode&, bool /*alternate*/) {}
};

class Cathode final : public QObject, public vavudud::Cathode
{
    Q_OBJECT

  public:
    // The terminal's commands a window routes to the focused terminal: perform one from a menu item's
    // slot, and ask validate() whether the item is enabled.
    enum class Action
    {
        biggerFontSize,
        smallerFontSize,
        defaultFontSize,
        showAlternateScreen,
        hideAlternateScreen,
        softReset,
        fullReset,
        fullResetKeepScrollback,
        clearToStart,
        clearScrollback,
        clearScreen,
        saveDocument,
        saveSelection,
        // The view's own (they need no Terminal).
        copy,
        paste,
        pasteSelection,
        pasteAsEscaped,
        selectAll,
        cut,             // never enabled: the terminal's text cannot be edited
        deleteSelection, // never enabled, as cut
        find,            // shows the find bar
        findNext,
        findPrevious,
        useSelectionForFind,
        hideFindBar,
        print,
        printSelection,
        undo, // the last typing: sends the host's undo key (see BaseTextView)
        redo,
    };
    // On the dispatch clock.
    static constexpr std::chrono::milliseconds GridSizeReportInterval{200};

    explicit Cathode(const CathodeConfiguration& configuration);
    ~Cathode() override;

    // The view a window embeds; null once the window deleted it.
    [[nodiscard]] ScrollView* view() const { return scrollView_; }
    [[nodiscard]] FusionTextView* textView() const { return textView_; }
    void setDelegate(std::weak_ptr<CathodeDelegate> delegate) { delegate_ = std::move(delegate); }
    [[nodiscard]] std::shared_ptr<CathodeDelegate> delegate() const { return delegate_.lock(); }
    [[nodiscard]] std::shared_ptr<Transceiver> transceiver() const { return transceiver_.lock(); }
    [[nodiscard]] bool isReady() const { return isReady_; }
    [[nodiscard]] bool usingAlternateScreenBuffer() const { return usingAlternateScreenBuffer_; }

    bool newlinesPasteAsCarriageReturns = true;
    bool isMouseReportingEnabled = true;

    // --- For the application ----------------------------------------------------------------------
    [[nodiscard]] static winsize gridSize(const Font& font, QSizeF contentSize);
    // The inverse: the smallest content size that holds `gridSize` cells of `font`.
    [[nodiscard]] static QSizeF contentSize(const Font& font, winsize gridSize);
    // The grid the clip frame shows now.
    [[nodiscard]] winsize currentGridSize() const;
    [[nodiscard]] QMargins contentInsets() const;
    void setContentInsets(QMargins insets);
    [[nodiscard]] std::optional<std::string> selectedString() const;
    [[nodiscard]] TextRange selectedRange() const;
    // Global screen coordinates of the cells of `range` on its first row.
    [[nodiscard]] QRect firstRect(TextRange range, TextRange* actualRange = nullptr) const;
    [[nodiscard]] bool allowsUndo() const { return allowsUndo_; }
    // Every assignment starts afresh: true makes a new undo stack of 32 steps, false drops it.
    void setAllowsUndo(bool allows);
    void perform(Action action);
    [[nodiscard]] bool validate(Action action) const;
    // The separator that ends the view's own items in the context menu (its QAction's data).
    static constexpr int ContextMenuSeparatorTag = 10086;
    // Copy, Paste and the tagged separator, then what the delegate makes of it; owned by the view.
    [[nodiscard]] QMenu* contextMenu();
    // Asks where to save the text (a sheet of the view's window) and writes it there as UTF-8; a failure
    // shows an alert. Call from a Qt slot, not from a main-queue task.
    void save(const std::string& text);
    // Writes the text as UTF-8, replacing the file in place; answers the error, if any.
    [[nodiscard]] static std::optional<QString> writeText(const QString& path, const std::string& text);
    // Puts a selection of 1 to 1023 UTF-16 units on the selection pasteboard.
    void writeSelectionPasteboard();

    // --- vavudud::Cathode -------------------------------------------------------------------------
    void setTransceiver(std::weak_ptr<Transceiver> transceiver) override;
    void setDefaultCursorShape(CursorShape shape) override;
    [[nodiscard]] bool isScrolledToEnd() const override;
    void stashMarkedText() override;
    void update(const Cursor& cursor, TerminalFlags flags, bool scrollToCursor) override;
    [[nodiscard]] bool isShown() const override;
    [[nodiscard]] MouseTracker* mouseTracker() override { return &mouseTracker_; }
    void setUsingAlternateScreenBuffer(bool on) override;
    void showStorage(const std::shared_ptr<Storage>& storage) override;
    void setSceneColor(const Color& color) override;
    void setCursorColor(const Color& cursor, const std::optional<Color>& selection) override;
    void changeFont(const Font& font, bool scrolledToEnd) override;
    void scheduleGridSizeChange() override;
    void resizeWindowToGridSize(winsize gridSize) override;
    void orderWindow(bool front) override;
    [[nodiscard]] bool isWindowMiniaturized() const override;
    void miniaturizeWindow(bool miniaturize) override;
    [[nodiscard]] winsize screenGridSize() const override;
    [[nodiscard]] std::optional<WindowPlacement> windowPlacement() const override;
    void moveWindow(double left, double top) override;
    void setWindowSize(double width, double height) override;

  private:
    void viewDidLayout();
    void viewDidAppear();
    void reportGridSize();
    // The host may ask for window sizes in a loop: one resize a frame, the latest asked for, so each
    // relayout of the text is paid for once per frame at most.
    void resizeWindowOncePerFrame(std::function<void()> resize);
    void applyWindowResize();
    static void giveMemoryBack();
    [[nodiscard]] QSizeF minimumContentSize() const;
    void feed(const Token& token);
    // Runs the view's own actions; false for the Terminal's.
    bool performViewAction(Action action);

    std::weak_ptr<CathodeDelegate> delegate_;
    std::weak_ptr<Transceiver> transceiver_;
    MouseTracker mouseTracker_;
    bool usingAlternateScreenBuffer_ = false;
    bool isReady_ = false;
    bool allowsUndo_ = false;
    bool gridSizeChangingScheduled_ = false;
    dispatch::TimePoint lastGridSizeChangeTimestamp_;
    winsize lastLayoutGridSize_{};
    static constexpr dispatch::Duration WindowResizeInterval = std::chrono::microseconds(16'667);
    std::function<void()> pendingWindowResize_;
    bool windowResizeScheduled_ = false;
    std::optional<dispatch::TimePoint> lastWindowResize_;
    QPointer<ScrollView> scrollView_;
    QPointer<FusionTextView> textView_;
    std::unique_ptr<QUndoStack> undoStack_;
    // Delayed main-queue work holds this weakly: it does nothing once the controller is gone.
    std::shared_ptr<Cathode*> alive_;
};

} // namespace vavudud::view
