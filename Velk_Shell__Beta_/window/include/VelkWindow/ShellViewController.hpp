#pragma once
// One terminal tab: for one profile it makes the session (a local shell or an SSH session), the Terminal
// and its view, joins them, starts the session once the view knows its grid, writes the session's start
// and end into the terminal, keeps the titles current and closes its window as "CloseOnExit" asks.
// Main thread, but for the output of the session, which arrives on the session's reader queue.

#include <VelkSessions/SessionOutput.hpp>
#include <VelkSessions/SessionState.hpp>
#include <VelkSessions/ShellInterface.hpp>

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkWindow/Responder.hpp>
#include <VelkWindowCore/OutputTracking.hpp>

#include <AppKit/Bezel.hpp>
#include <AppKit/TouchBar.hpp>
#include <Foundation/ObserverToken.hpp>
#include <Logging/Logging.hpp>
#include <VavuDud/Cathode.hpp>
#include <VavuDudEngine/Terminal.hpp>

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class ShellViewController final : public QWidget, public Responder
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
        std::function<void(const TransferRequest&)> startTransfer;
    };
    static void setPanels(Panels panels);

    // How a tab makes its session: tests put fakes in. The delegate is the tab's.
    using SessionFactory = std::function<std::shared_ptr<sessions::ShellInterface>(
        profiles::Profile& profile, const std::optional<std::string>& workingDirectory,
        std::weak_ptr<sessions::ShellDelegate> delegate)>;
    static void setSessionFactory(SessionFactory factory);

    explicit ShellViewController(QWidget* parent = nullptr);
    ~ShellViewController() override;

    // Once, after the tab became the content of `window`.
    void setup(std::shared_ptr<profiles::Profile> profile, const std::optional<std::string>& workingDirectory,
               appkit::Window* window);
    void setToolBoxVisible(bool visible);
    void updateTitle();

    [[nodiscard]] vavudud::view::Cathode* cathode() const;
    [[nodiscard]] const std::shared_ptr<vavudud::Terminal>& terminal() const { return terminal_; }
    [[nodiscard]] const std::shared_ptr<sessions::ShellInterface>& shell() const { return shell_; }
    // The session when it is an SSH session.
    [[nodiscard]] sessions::SecureShell* secureShell() const;
    // Why the session could not be made (the profile's arguments were refused); empty when it was made.
    [[nodiscard]] const std::optional<std::string>& sessionError() const { return sessionError_; }
    [[nodiscard]] const std::shared_ptr<profiles::Profile>& profile() const { return profile_; }
    // Runs `action` once the session has given its first output (at once when it already has): only then
    // does a new session take writes. Main thread.
    void runAfterFirstOutput(std::function<void()> action);
    [[nodiscard]] bool isRequestingSecureInput() const { return isRequestingSecureInput_; }
    [[nodiscard]] bool isReconnecting() const { return isReconnecting_; }
    void setIsReconnecting(bool value) { isReconnecting_ = value; }
    [[nodiscard]] const std::optional<std::string>& sessionTitle() const { return sessionTitle_; }
    [[nodiscard]] const std::optional<std::string>& terminalTitle() const { return terminalTitle_; }
    [[nodiscard]] const std::optional<std::string>& workingDirectory() const { return workingDirectory_; }
    [[nodiscard]] const std::optional<std::string>& currentDocument() const { return currentDocument_; }
    [[nodiscard]] QWidget* toolBox() const { return toolBox_; }
    [[nodiscard]] QPushButton* toggleConnectButton() const { return toggleConnectButton_; }
    [[nodiscard]] QLabel* statusTextField() const { return statusTextField_; }
    [[nodiscard]] QLabel* statusImageView() const { return statusImageView_; }
    // The touch-bar model (no hardware on Linux: identifiers and enabled states only).
    [[nodiscard]] const appkit::TouchBar& touchBar() const { return touchBar_; }
    [[nodiscard]] bool isTouchBarDownloadEnabled() const { return touchBarDownloadEnabled_; }

    // The SSH session's state report (main thread): tool box, tab spinner, connect button and status.
    void sessionStateDidChange(sessions::SecureShell& shell, sessions::SessionState state);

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
    [[nodiscard]] bool hasKnownWorkingDirectory() const { return workingDirectory_.has_value(); }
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
    [[nodiscard]] const std::filesystem::path& outputTrackingFolder() const { return trackingFolder_; }

  public Q_SLOTS:
    // The remote-path sheets' quick-transfer button (found by name up from the focus widget).
    void enableQuickTransfer(QObject* sheet);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    class Bridge;
    friend class Bridge;

    // Session reports (main thread).
    void shellDidStart(sessions::ShellInterface& shell, const std::string& name);
    void shellDidTerminate(sessions::ShellInterface& shell, bool cleanly);
    void shellDidChangeTitle(const std::string& title);
    void shellIsPromptingForPassword(bool prompting);
    void shellDidFail(sessions::ShellInterface& shell, const std::string& message);
    // Terminal and view reports (main thread).
    void cathodeDidBecomeReady(vavudud::view::Cathode& cathode, winsize gridSize);
    void terminalDidChangeTitle(const std::string& title);
    void terminalDidChangeWorkingDirectory(const std::string& url);
    void terminalDidChangeCurrentDocument(const std::string& url);
    void updateRepresentedPath();
    void showGridSize(winsize gridSize);
    void setMinimumContentSize(QSizeF size);
    void observePreferences();
    // Output tracking (main thread).
    void setUpOutputTracker(const std::string& sessionName);
    void trackOutput(const std::string& text);
    void trackRawOutput(const sessions::Bytes& bytes);
    [[nodiscard]] bool isLocalShell() const;
    std::shared_ptr<sessions::ShellInterface> makeSession(profiles::Profile& profile,
                                                          const std::optional<std::string>& workingDirectory);
    // Whether the commands the profile would run here may run: those not allowed yet are asked about
    // (from a Qt slot only); a refusal is written into the terminal.
    bool allowLocalCommands(const profiles::Profile& profile, std::vector<profiles::LocalCommand> commands);
    // The session's first start once the view is ready, after the question above when there is one.
    void startSession();
    void setSpinnerVisible(bool visible);
    void setTouchBarTransferEnabled(bool enabled);
    void setTouchBarDownloadEnabled(bool enabled);
    void recordRemotePath(const std::string& path, bool download);
    // The download or upload sheet with the profile's history; none when cancelled.
    std::optional<std::string> askForRemotePath(bool download);
    // Where the selection is on screen, for a download's animation; none without a view.
    [[nodiscard]] std::optional<QRect> selectionRect() const;
    void startTransfer(const TransferRequest& request);
    QMenu* contextMenu(QMenu* proposed);
    bool handleDroppedFiles(const std::vector<std::string>& paths);
    void setHasKeyboardFocus(bool value);

    std::shared_ptr<Bridge> bridge_;
    QWidget* toolBox_ = nullptr;
    QPushButton* toggleConnectButton_ = nullptr;
    QPushButton* showInspectorButton_ = nullptr;
    QLabel* statusTextField_ = nullptr;
    QLabel* statusImageView_ = nullptr;
    QWidget* containerView_ = nullptr;
    bool isRequestingSecureInput_ = false;
    std::shared_ptr<profiles::Profile> profile_;
    std::shared_ptr<vavudud::Terminal> terminal_;
    std::shared_ptr<sessions::ShellInterface> shell_;
    std::unique_ptr<vavudud::Cathode> pendingCathode_;
    QPointer<vavudud::view::Cathode> cathode_;
    std::unique_ptr<logging::Logger> outputTracker_;
    QPointer<appkit::Bezel> bezelAlert_;
    // The preferences the tab follows while it exists (main queue; the tab is captured weakly).
    std::vector<foundation::ObserverToken> observers_;
    foundation::ObserverToken sessionStateObserver_;
    std::optional<std::string> sessionError_;
    // What the session's arguments would run here that the user had not allowed when they were made.
    std::vector<profiles::LocalCommand> localCommands_;
    appkit::TouchBar touchBar_;
    bool touchBarDownloadEnabled_ = false;
    bool hasKeyboardFocus_ = false;
    std::filesystem::path trackingFolder_;
    RawOutputText rawOutput_;
    bool isReconnecting_ = false;
    std::optional<std::string> sessionTitle_;
    bool hadOutput_ = false;
    std::vector<std::function<void()>> afterFirstOutput_;
    std::optional<std::string> terminalTitle_;
    std::optional<std::string> workingDirectory_;
    std::optional<std::string> currentDocument_;
};

} // namespace velk::window
