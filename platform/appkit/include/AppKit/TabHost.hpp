#pragma once
// The top-level frame of a tab group: a tab bar (icon, title, tool tip, accessory, close button per tab),
// the plus button and the overview button over a stack of main windows. It exists while it holds two
// windows or more: when one is left, that window becomes a top-level frame again and the host goes.
// Main thread.

#include <QPointer>
#include <QWidget>

#include <vector>

class QHBoxLayout;
class QStackedWidget;
class QTabBar;
class QToolButton;

namespace appkit
{

class Window;

class TabHost final : public QWidget
{
    Q_OBJECT

  public:
    // Takes `first` in as the group's only tab so far.
    explicit TabHost(Window* first);
    ~TabHost() override;

    void insert(Window* window, int index, bool select);
    // Takes the window out (it is not closed); a lone remaining window leaves the host, which deletes
    // itself later.
    // `windowGoing` (a window destroyed while still a tab): the others are regrouped without being shown
    // or given the focus.
    void remove(Window* window, bool windowGoing = false);
    [[nodiscard]] std::vector<Window*> windows() const;
    [[nodiscard]] int indexOf(const Window* window) const;
    [[nodiscard]] Window* selectedWindow() const;
    void select(Window* window);
    // The next or previous tab, wrapping around (Ctrl+Page Down / Ctrl+Page Up, Ctrl+Shift+] / [).
    void selectNextTab();
    void selectPreviousTab();
    void refreshTab(Window* window);
    // The height the tab strip takes above the pages.
    [[nodiscard]] int tabStripHeight() const;
    [[nodiscard]] QTabBar* tabBar() const { return tabBar_; }
    [[nodiscard]] QToolButton* plusButton() const { return plusButton_; }
    [[nodiscard]] QToolButton* overviewButton() const { return overviewButton_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void addTabSwitchingShortcuts();
    // Keeps the shown window's focus widget before another page replaces it.
    void rememberFocus();
    // Drops the group's record of the keyboard's place when it lies in the window that leaves.
    void forgetFocusIn(Window* window);
    void currentChanged(int index);
    void showOverview();

    QTabBar* tabBar_;
    QHBoxLayout* strip_ = nullptr;
    QStackedWidget* stack_;
    QToolButton* plusButton_;
    QToolButton* overviewButton_;
    std::vector<QPointer<Window>> windows_;
    QPointer<Window> lastSelected_;
};

} // namespace appkit
