#pragma once
// The controller of one main window: the window (a lone frame or a tab of a group), its toolbar (title
// label, the transfer item before the tab-overview item, the progress indicator) and one content view
// controller: the hosts list, a terminal tab or an editor that replaced one of them. The application
// delegate keeps every presented controller alive until its window closes. Main thread.

#include <AppKit/Window.hpp>

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QToolBar;
class QToolButton;

namespace velk::profiles
{
class Profile;
}

namespace velk::window
{

class ShellViewController;

// The key the main windows' frame is remembered under in the user defaults.
inline constexpr const char* MainWindowFrameName = "VelkShellMainWindow";

class MainWindowController final : public QObject, public std::enable_shared_from_this<MainWindowController>
{
    Q_OBJECT

  public:
    // A controller with a new window and no content yet (the "MainWindowController" factory).
    [[nodiscard]] static std::shared_ptr<MainWindowController> instantiate();
    // A controller whose content is the hosts list (the "ManageProfiles" factory; an empty view until
    // the hosts list registers it).
    [[nodiscard]] static std::shared_ptr<MainWindowController> instantiateWithProfileManager();
    ~MainWindowController() override;

    // Null once the window closed.
    [[nodiscard]] appkit::Window* window() const { return window_; }
    [[nodiscard]] QWidget* contentViewController() const { return content_; }
    // The content when it is a terminal tab.
    [[nodiscard]] ShellViewController* shellViewController() const;
    // Puts `controller` in as the content, keeping the window's frame; the previous content is deleted
    // unless `keepPrevious` (an editor that goes back to it later holds it).
    void replaceContentViewController(QWidget* controller, bool keepPrevious = false);
    // Puts a terminal tab for `profile` in as the content and sets it up.
    ShellViewController* showShell(std::shared_ptr<profiles::Profile> profile,
                                   std::optional<std::string> workingDirectory = std::nullopt);
    void showWindow();

    // The toolbar's parts.
    [[nodiscard]] QToolBar* toolbar() const { return toolbar_; }
    [[nodiscard]] QToolButton* transferItem() const { return transferItem_; }
    [[nodiscard]] QToolButton* tabOverviewItem() const { return tabOverviewItem_; }
    [[nodiscard]] QProgressBar* progressIndicator() const { return progress_; }
    [[nodiscard]] QLabel* titleLabel() const { return titleLabel_; }

  private:
    MainWindowController();

    QPointer<appkit::Window> window_;
    QPointer<QWidget> content_;
    QToolBar* toolbar_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QToolButton* transferItem_ = nullptr;
    QToolButton* tabOverviewItem_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

} // namespace velk::window
