#pragma once
// The controller of one main window: the window (a lone frame or a tab of a group), its toolbar (title
// label, the transfer item before the tab-overview item, the progress indicator) and one content view
// controller: the hosts list, a terminal tab or an editor that replaced one of them. The application
// delegate keeps every presented controller alive until its window closes. Main thread.

#include <VelkWindow/Factories.hpp>
#include <VelkWindow/Responder.hpp>

#include <AppKit/Window.hpp>
#include <Foundation/ObserverToken.hpp>

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QToolBar;
class QToolButton;
class QAction;

namespace velk::profiles
{
class Profile;
}

namespace velk::window
{

class ShellViewController;

// The key the main windows' frame is remembered under in the user defaults.
inline constexpr const char* MainWindowFrameName = "VelkShellMainWindow";
// Every main window's accessibility identifier (its object name).
inline constexpr const char* MainWindowAccessibilityIdentifier = "io.velkssh.shell.terminal.window";

class MainWindowController final : public QObject,
                                   public Responder,
                                   public std::enable_shared_from_this<MainWindowController>
{
    Q_OBJECT

  public:
    // A controller with a new window and no content yet; its tabs and the windows made from it (a new
    // tab's hosts window) are made by `factories`.
    [[nodiscard]] static std::shared_ptr<MainWindowController> instantiate(Factories factories);
    // A controller whose content is the hosts list made by `factories` (an empty view without one).
    [[nodiscard]] static std::shared_ptr<MainWindowController> instantiateWithProfileManager(
        Factories factories);
    ~MainWindowController() override;

    // Null once the window closed.
    [[nodiscard]] appkit::Window* window() const { return window_; }
    [[nodiscard]] QWidget* contentViewController() const { return content_; }
    [[nodiscard]] const Factories& factories() const { return factories_; }
    // The content when it is a terminal tab.
    [[nodiscard]] ShellViewController* shellViewController() const;
    // Puts `controller` in as the content, keeping the window's frame; the previous content is deleted
    // unless `keepPrevious` (an editor that goes back to it later holds it).
    void replaceContentViewController(QWidget* controller, bool keepPrevious = false);
    // Puts a terminal tab for `profile` in as the content and sets it up. Near the descriptor limit
    // (ShellTab::roomForANewTab) nothing changes: an alert says why and nullptr is answered, so the caller
    // presents no window.
    ShellViewController* showShell(std::shared_ptr<profiles::Profile> profile,
                                   const std::optional<std::string>& workingDirectory = std::nullopt);
    void showWindow();
    // Sizes a window without a remembered frame so that its content holds 80 columns by 24 rows of the
    // terminal font, with the window's bars as they are now.
    void fitStandardGrid();

    // The toolbar's parts.
    [[nodiscard]] QToolBar* toolbar() const { return toolbar_; }
    // The transfer item's button; in the toolbar only while the transfer list holds a task.
    [[nodiscard]] QToolButton* transferItem() const { return transferItem_; }
    [[nodiscard]] bool hasTransferItem() const;
    [[nodiscard]] QToolButton* tabOverviewItem() const { return tabOverviewItem_; }
    [[nodiscard]] QProgressBar* progressIndicator() const { return progress_; }
    [[nodiscard]] QLabel* titleLabel() const { return titleLabel_; }

    // Inserts the transfer item before the tab-overview item when the list has tasks (nothing without that
    // item), removes it when the list is empty.
    void updateTransferListToolbarItem();
    // The button's image, or the progress indicator over the button while transfers run (spinning when
    // indeterminate).
    void updateOverallProgress();
    // The transfer list as a popover under the transfer item (under the title without it). From a
    // transfer notification, `notificationIdentifier` (a UUID's text) selects that transfer's row; text
    // that is no UUID, or a transfer no longer listed, selects nothing.
    QWidget* showTransferList(const std::optional<std::string>& notificationIdentifier = std::nullopt);

    // --- Responder: "showTransfers:" and "performClose:".
    [[nodiscard]] bool respondsToAction(std::string_view action) const override;
    void validateMenuItem(std::string_view action, QAction& item) override;
    void performAction(std::string_view action, QObject* sender) override;

  private:
    explicit MainWindowController(Factories factories);

    Factories factories_;

    QPointer<appkit::Window> window_;
    QPointer<QWidget> content_;
    QToolBar* toolbar_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QToolButton* transferItem_ = nullptr;
    QWidget* transferBox_ = nullptr;
    QAction* transferAction_ = nullptr;
    QAction* tabOverviewAction_ = nullptr;
    foundation::ObserverToken taskInsertionObserver_;
    foundation::ObserverToken taskRemovalObserver_;
    foundation::ObserverToken transferProgressObserver_;
    QToolButton* tabOverviewItem_ = nullptr;
    QProgressBar* progress_ = nullptr;
    bool frameRemembered_ = false;
};

} // namespace velk::window
