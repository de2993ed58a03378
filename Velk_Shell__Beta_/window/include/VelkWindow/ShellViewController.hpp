#pragma once
// One terminal tab's widgets: the terminal view, the tool box with the session's status and the connect
// button, the window tab's spinner, the grid-size bezel, the sheets and panels of the tab's commands and
// the terminal's context menu. The session, the Terminal and what joins them are the tab's core
// (VelkWindowCore/ShellTab.hpp), which this widget shows as its ShellTabView. Main thread.

#include <VelkSessions/ShellInterface.hpp>

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkWindow/Responder.hpp>
#include <VelkWindowCore/ShellTab.hpp>

#include <AppKit/Bezel.hpp>
#include <AppKit/TouchBar.hpp>
#include <Foundation/ObserverToken.hpp>
#include <Logging/Logging.hpp>
#include <VavuDud/Cathode.hpp>
#include <VavuDudEngine/Terminal.hpp>

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;
class QLabel;
class QMenu;
class QPushButton;

namespace appkit
{
class Window;
}
namespace velk::profiles
{
class Profile;
}
namespace velk::sessions
{
class SecureShell;
}

namespace velk::window
{

class ShellViewController final : public QWidget,
                                  public Responder,
                                  public ShellTabView,
                                  public vavudud::view::CathodeDelegate
{
    Q_OBJECT

  public:
    // A transfer the tab starts.
    struct TransferRequest
    {
        std::shared_ptr<profiles::Profile> profile;
        std::filesystem::path localURL;
        std::string remotePath;
        bool download = true;
        // The selection's screen rectangle a download's animation starts from.
        std::optional<QRect> sourceRect;
    };
    // What the remote-path sheet is told.
    struct RemotePathRequest
    {
        bool download = true;
        std::string hostName;
        std::vector<std::string> history;
        bool hidesQuickTransfer = false;
    };
    // The panels and sheets the tab's commands run (each window-modal, run from a Qt slot) and the
    // transfer start; tests put fakes in, and an unset member uses the standard one.
    struct Panels
    {
        // The remote path, or none when cancelled. The sheet may send "enableQuickTransfer:" to the tab.
        std::function<std::optional<std::string>(ShellViewController&, const RemotePathRequest&)> remotePath;
        std::function<std::optional<std::filesystem::path>(ShellViewController&)> downloadFolder;
        std::function<std::vector<std::filesystem::path>(ShellViewController&)> uploadFiles;
        // The quick-transfer alert's answer: 1000 Continue, 1001 Cancel.
        std::function<int(ShellViewController&)> quickTransferAlert;
        // Before the profile runs a program here that the user never allowed: 1000 Connect, 1001 Cancel.
        std::function<int(ShellViewController&, const std::vector<profiles::LocalCommand>&)>
            localCommandAlert;
        // Before the profile loosens host-key checking or listens for other machines: the same answers.
        std::function<int(ShellViewController&, const std::vector<profiles::LocalCommand>&)>
            loosenedChecksAlert;
        std::function<void(const TransferRequest&)> startTransfer;
    };
    static void setPanels(Panels panels);
    // The standard download-folder and upload panels, built but not run; both open in the home folder.
    static std::unique_ptr<QFileDialog> makeDownloadFolderPanel(QWidget* parent);
    static std::unique_ptr<QFileDialog> makeUploadFilesPanel(QWidget* parent);

    // How a tab makes its session: tests put fakes in. The delegate is the tab's core.
    using SessionFactory = ShellTab::SessionFactory;
    static void setSessionFactory(SessionFactory factory);

    explicit ShellViewController(QWidget* parent = nullptr);
    ~ShellViewController() override;

    // Once, after the tab became the content of `window`.
    void setup(std::shared_ptr<profiles::Profile> profile, const std::optional<std::string>& workingDirectory,
               appkit::Window* window);
    void setToolBoxVisible(bool visible);
    void updateTitle();

    [[nodiscard]] vavudud::view::Cathode* cathode() const;
    // The tab's core; none before setup().
    [[nodiscard]] const std::shared_ptr<ShellTab>& core() const { return tab_; }
    [[nodiscard]] std::shared_ptr<vavudud::Terminal> terminal() const;
    [[nodiscard]] std::shared_ptr<sessions::ShellInterface> shell() const;
    // The session when it is an SSH session.
    [[nodiscard]] sessions::SecureShell* secureShell() const;
    // Why the session could not be made (the profile's arguments were refused); empty when it was made.
    [[nodiscard]] std::optional<std::string> sessionError() const;
    [[nodiscard]] std::shared_ptr<profiles::Profile> profile() const;
    // Runs `action` once the session has given its first output (at once when it already has): an SSH
    // session takes writes only from then on, and text a shell is sent then follows its prompt. Main
    // thread.
    void runAfterFirstOutput(std::function<void()> action);
    [[nodiscard]] bool isRequestingSecureInput() const;
    [[nodiscard]] bool isReconnecting() const;
    void setIsReconnecting(bool value);
    [[nodiscard]] std::optional<std::string> sessionTitle() const;
    [[nodiscard]] std::optional<std::string> terminalTitle() const;
    [[nodiscard]] std::optional<std::string> workingDirectory() const;
    [[nodiscard]] std::optional<std::string> currentDocument() const;
    [[nodiscard]] QWidget* toolBox() const { return toolBox_; }
    [[nodiscard]] QPushButton* toggleConnectButton() const { return toggleConnectButton_; }
    [[nodiscard]] QLabel* statusTextField() const { return statusTextField_; }
    [[nodiscard]] QLabel* statusImageView() const { return statusImageView_; }
    // The touch-bar model (no hardware on Linux: identifiers and enabled states only).
    [[nodiscard]] const appkit::TouchBar& touchBar() const { return touchBar_; }
    [[nodiscard]] bool isTouchBarDownloadEnabled() const { return touchBarDownloadEnabled_; }

    // --- Actions (main thread; each does nothing when what it needs is missing) --------------------
    // Connects when the session can connect, else disconnects.
    void toggleConnect();
    // A reconnect the user asked for: the end it causes neither closes the tab nor counts as final.
    void reconnect();
    void showInspector();
    void showConnectionLog();
    // A new tab of this window with the same profile (a local one in this tab's folder).
    void duplicateItem();
    // The touch bar's two segments: 1 downloads, 0 uploads.
    void downUploadFiles(int segment);
    // To the preferred folder when there is one and each download need not ask; else as downloadFilesAs.
    void downloadFiles();
    void downloadFilesAs();
    void download(std::optional<std::filesystem::path> folder, std::optional<QRect> sourceRect);
    void uploadFiles();
    // One transfer per file, all to one remote path (the host's folder, else asked), recorded once.
    void upload(const std::vector<std::filesystem::path>& files);
    // Types our own script that makes the host report its folder at each prompt (after asking).
    void enableQuickTransfer();
    // The path the terminal's selection names on the host.
    [[nodiscard]] std::optional<std::string> selectedRemotePath() const;
    [[nodiscard]] bool hasKnownWorkingDirectory() const { return workingDirectory().has_value(); }
    // Whether the session is an SSH session in the connected state.
    [[nodiscard]] bool isConnected() const;
    [[nodiscard]] bool hasKeyboardFocus() const { return hasKeyboardFocus_; }

    // --- Responder
    [[nodiscard]] bool respondsToAction(std::string_view action) const override;
    void validateMenuItem(std::string_view action, QAction& item) override;
    void performAction(std::string_view action, QObject* sender) override;
    [[nodiscard]] QWidget* containerView() const { return containerView_; }
    // The window this tab is the content of; null when none.
    [[nodiscard]] appkit::Window* hostWindow() const;
    // The folder the current session's output is tracked in; empty before a session started.
    [[nodiscard]] std::filesystem::path outputTrackingFolder() const;

    // --- ShellTabView (the core's reports)
    [[nodiscard]] bool isInWindow() const override;
    void showTitles(const Titles& titles) override;
    void showRepresentedPath(const std::optional<std::string>& path) override;
    void showSessionStatus(const SessionStatus& status) override;
    void sessionDidStart(bool secure) override;
    void sessionDidEnd() override;
    void sessionWasDropped() override;
    void closeWindow() override;
    void ringBell() override;
    [[nodiscard]] bool confirmLoosenedChecks(const profiles::Profile& profile,
                                             const std::vector<profiles::LocalCommand>& checks) override;
    [[nodiscard]] bool confirmLocalCommands(const profiles::Profile& profile,
                                            const std::vector<profiles::LocalCommand>& commands) override;

    // --- CathodeDelegate (the terminal view's reports)
    void cathodeDidBecomeReady(vavudud::view::Cathode& cathode, winsize gridSize) override;
    void cathodeDidChangeMinimumContentSize(vavudud::view::Cathode& cathode, QSizeF size) override;
    void cathodeDidBecomeKey(vavudud::view::Cathode& cathode) override;
    void cathodeDidResignKey(vavudud::view::Cathode& cathode) override;
    QMenu* cathodeMenu(vavudud::view::Cathode& cathode, QMenu* proposed) override;
    // Shows the new grid in the tab's one bezel overlay.
    void cathodeDidResizeToGridSize(vavudud::view::Cathode& cathode, winsize gridSize) override;
    bool cathodeHandleDroppedFiles(vavudud::view::Cathode& cathode,
                                   const std::vector<std::string>& paths) override;
    vavudud::MetaKey metaKey(vavudud::view::Cathode& cathode) override;
    void cathodeDidChangeSelection(vavudud::view::Cathode& cathode) override;

  public Q_SLOTS:
    // The remote-path sheets' quick-transfer button (found by name up from the focus widget).
    void enableQuickTransfer(QObject* sheet);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void observePreferences();
    void setSpinnerVisible(bool visible);
    void setTouchBarTransferEnabled(bool enabled);
    void recordRemotePath(const std::string& path, bool download);
    // The download or upload sheet with the profile's history; none when cancelled.
    std::optional<std::string> askForRemotePath(bool download);
    // Where the selection is on screen, for a download's animation; none without a view.
    [[nodiscard]] std::optional<QRect> selectionRect() const;
    void startTransfer(const TransferRequest& request);
    QMenu* contextMenu(QMenu* proposed);
    bool handleDroppedFiles(const std::vector<std::string>& paths);
    void setHasKeyboardFocus(bool value);

    // This widget as the view's delegate, held weakly by the view: released first when the tab goes.
    std::shared_ptr<vavudud::view::CathodeDelegate> cathodeDelegate_;
    std::shared_ptr<ShellTab> tab_;
    QWidget* toolBox_ = nullptr;
    QPushButton* toggleConnectButton_ = nullptr;
    QPushButton* showInspectorButton_ = nullptr;
    QLabel* statusTextField_ = nullptr;
    QLabel* statusImageView_ = nullptr;
    QWidget* containerView_ = nullptr;
    // Made at setup, handed to the terminal once the view is ready.
    std::unique_ptr<vavudud::Cathode> pendingCathode_;
    QPointer<vavudud::view::Cathode> cathode_;
    QPointer<appkit::Bezel> bezelAlert_;
    // The view-side preferences the tab follows while it exists (main queue).
    std::vector<foundation::ObserverToken> observers_;
    appkit::TouchBar touchBar_;
    bool touchBarDownloadEnabled_ = false;
    bool hasKeyboardFocus_ = false;
};

} // namespace velk::window
