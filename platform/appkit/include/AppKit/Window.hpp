#pragma once
// A main window: a top-level frame of its own while it is alone, a page of a TabHost once another window
// was added to it as a tab. Every close (the frame's close button, a tab's close button, performClose)
// asks the delegate first and tells it before the window goes. Main thread.

#include <AppKit/TabHost.hpp>

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

namespace appkit
{

class Window;

// The window's delegate: every call on the main thread. Held weakly (a raw pointer cleared by the
// owner); the application delegate of the process outlives every window.
class WindowDelegate
{
  public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(Window&) { return true; }
    // The window still exists; it is deleted once the call returned.
    virtual void windowWillClose(Window&) {}
    virtual void windowDidBecomeKey(Window&) {}
    virtual void windowDidResignKey(Window&) {}
};

enum class WindowOrdering
{
    above,
    below,
};

class Window : public QMainWindow
{
    Q_OBJECT

  public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    [[nodiscard]] WindowDelegate* delegate() const { return delegate_; }

    // --- Tabs -------------------------------------------------------------------------------------
    // Adds `window` to this window's tab group (made when this window is alone). Ordered above puts it
    // right after this window, below right before it. It becomes the selected tab only when `select`.
    void addTabbedWindow(Window* window, WindowOrdering ordering, bool select = false);
    // The windows of this window's tab group in tab order; empty for a lone window.
    [[nodiscard]] std::vector<Window*> tabbedWindows() const;
    [[nodiscard]] TabHost* tabGroup() const { return host_; }
    // Selects this window's tab (when tabbed) and raises and activates its frame.
    void makeKeyAndOrderFront();
    // Whether this window is the one the user types into: its frame is active and, when tabbed, it is the
    // selected tab.
    [[nodiscard]] bool isKeyWindow() const;
    // Gives the keyboard focus to the content: the widget that last had it, else the first that takes it.
    void focusContent();
    // The rectangle the content (the central widget) fills for the window's current size, in window
    // coordinates, laid out now if the window was not shown yet.
    [[nodiscard]] QRect contentRectInWindow();
    // The top-level widget that shows this window: the tab host or the window itself.
    [[nodiscard]] QWidget* frame() const;
    void orderBelow(Window* other);

    // The first `secondaryLength` characters of the title are drawn in the secondary (grey) text colour;
    // a title too long for its tab loses its start (ElideLeft) or its end (ElideRight).
    void setTabTitle(const QString& title, const QImage& icon = {}, qsizetype secondaryLength = 0,
                     Qt::TextElideMode elideMode = Qt::ElideLeft);
    [[nodiscard]] const QString& tabTitle() const { return tabTitle_; }
    [[nodiscard]] qsizetype tabTitleSecondaryLength() const { return tabTitleSecondaryLength_; }
    [[nodiscard]] Qt::TextElideMode tabTitleElideMode() const { return tabTitleElideMode_; }
    [[nodiscard]] const QImage& tabIcon() const { return tabIcon_; }
    void setTabToolTip(const QString& toolTip);
    [[nodiscard]] const QString& tabToolTip() const { return tabToolTip_; }
    // A widget shown in the window's tab (the spinner); null removes it. The window takes ownership.
    void setTabAccessory(QWidget* accessory);
    [[nodiscard]] QWidget* tabAccessory() const { return accessory_; }
    void setTitle(const QString& title);
    // The represented file or folder: the frame's file path (the window title's proxy).
    void setRepresentedPath(const QString& path);
    [[nodiscard]] QString representedPath() const { return windowFilePath(); }

    // Remembers the frame's geometry in the standard user defaults under "NSWindow Frame <name>" and
    // restores a geometry saved before (answering whether there was one).
    bool setFrameAutosaveName(const QString& name);
    // The tab bar's plus button: called with the window whose tab group asked.
    std::function<void(Window&)> newWindowForTab;

    // Asks the delegate, then closes. Returns whether the window closed.
    bool performClose();
    // Closes without asking (the delegate still hears windowWillClose); deleted later.
    void closeWindow();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    friend class TabHost;
    void saveFrame();
    void keyStateMayHaveChanged();
    // Gives the focus kept by focusContent() while the frame was inactive, once it is active.
    void applyPendingFocus();
    void finishClose();

    WindowDelegate* delegate_ = nullptr;
    QPointer<TabHost> host_;
    QString tabTitle_;
    qsizetype tabTitleSecondaryLength_ = 0;
    Qt::TextElideMode tabTitleElideMode_ = Qt::ElideLeft;
    QImage tabIcon_;
    QString tabToolTip_;
    QPointer<QWidget> accessory_;
    // The widget that had the focus when the window's tab was last left: hiding a page takes it away.
    QPointer<QWidget> lastFocus_;
    QPointer<QWidget> pendingFocus_;
    QString autosaveName_;
    QTimer saveTimer_;
    bool wasKey_ = false;
    bool closing_ = false;
};

} // namespace appkit
