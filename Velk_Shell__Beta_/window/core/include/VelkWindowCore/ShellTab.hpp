#pragma once
// One terminal tab without its widgets: for one profile it makes the session (a local shell or an SSH
// session) and the Terminal and joins them as the delegate of both. It starts the session, writes the
// session's start and end into the terminal, keeps the titles, tracks the output, types a local profile's
// run command after the first output, reconnects, turns the SSH session's states into what the view shows
// and closes the window as "CloseOnExit" asks. A ShellTabView shows it.
//
// Main thread, but for the session's output, which arrives on the session's reader queue and goes into the
// terminal there; it hops to the main queue only while the first output or raw output tracking needs it.

#include <VelkWindowCore/OutputTracking.hpp>
#include <VelkWindowCore/ShellDecisions.hpp>
#include <VelkWindowCore/ShellTabView.hpp>

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkSessions/SessionState.hpp>
#include <VelkSessions/ShellInterface.hpp>

#include <Foundation/ObserverToken.hpp>
#include <Logging/Logging.hpp>
#include <VavuDudEngine/Terminal.hpp>

#include <VelkCore/Expected.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class ShellTab final : public sessions::ShellDelegate,
                       public vavudud::TerminalDelegate,
                       public std::enable_shared_from_this<ShellTab>
{
  public:
    // How a tab makes its session: tests put fakes in. The delegate is the tab.
    using SessionFactory = std::function<std::shared_ptr<sessions::ShellInterface>(
        profiles::Profile& profile, const std::optional<std::string>& workingDirectory,
        std::weak_ptr<sessions::ShellDelegate> delegate)>;
    static void setSessionFactory(SessionFactory factory);

    // What the terminal starts with; the view measures the font and the grid.
    struct TerminalSettings
    {
        vavudud::Theme theme;
        vavudud::CursorShape cursorShape = vavudud::CursorShape::block;
        vavudud::Font font;
        winsize gridSize{};
        bool useThinStrokes = false;
    };

    // Whether the process has descriptors to spare for one more tab. A tab's session holds several (its
    // terminal, the reader's and writer's duplicates, its connection), and the toolkit needs some of its
    // own to keep drawing: a process that runs out hangs on its display connection. So a new tab is
    // refused, with the reason, while `reserve` descriptors are still free beyond what the tab takes.
    static constexpr int DescriptorsPerTab = 8;
    static constexpr int DescriptorReserve = 16;
    [[nodiscard]] static Expected<void> roomForANewTab();

    // Main thread. Makes the terminal, then the session (none when the profile's arguments are refused:
    // sessionError() says why). `view` is not owned: its owner takes it away with close() before it goes.
    [[nodiscard]] static std::shared_ptr<ShellTab> create(std::shared_ptr<profiles::Profile> profile,
                                                          const std::optional<std::string>& workingDirectory,
                                                          const TerminalSettings& settings,
                                                          ShellTabView* view);
    ~ShellTab() override;
    ShellTab(const ShellTab&) = delete;
    ShellTab& operator=(const ShellTab&) = delete;

    // The tab goes: the view is forgotten, the observers are removed and the session is terminated.
    void close();

    // --- Start (main thread) ------------------------------------------------------------------------
    // The view is ready with its grid: the terminal takes it. A view-less tab skips this.
    void attach(std::unique_ptr<vavudud::Cathode> cathode, winsize gridSize);
    // Whether start() asks the view first (then it must be called from a toolkit event).
    [[nodiscard]] bool needsLocalCommandApproval() const
    {
        return shell_ && (!localCommands_.empty() || !loosenedChecks_.empty());
    }
    // Starts the session with the terminal's grid, once the programs the profile would run here are
    // allowed; without a session it says in the terminal why there is none. Refused, a local shell's
    // session is dropped; an SSH session stays unstarted, and Reconnect (or Connect) asks again.
    void start();
    // Whether `commands` of `profile` may run here: those not allowed yet are asked about through the
    // view; a refusal is written into the terminal. Called from a toolkit event only.
    [[nodiscard]] bool allowLocalCommands(const profiles::Profile& profile,
                                          std::vector<profiles::LocalCommand> commands);
    // The same for the other options that act on this computer (LocalCommands.hpp).
    [[nodiscard]] bool allowLoosenedChecks(const profiles::Profile& profile,
                                           std::vector<profiles::LocalCommand> checks);

    // --- Commands (main thread; each does nothing without an SSH session) -----------------------------
    // Connects when the session can connect, else disconnects. A session whose start was refused is
    // asked about again, and started once allowed.
    void toggleConnect();
    // A reconnect the user asked for: the end it causes neither closes the tab nor counts as final. A
    // session whose start was refused is asked about again, and started once allowed.
    void reconnect();
    // Runs `action` once the session has given its first output (at once when it already has): an SSH
    // session takes writes only from then on, and text a shell is sent then follows its prompt.
    void runAfterFirstOutput(std::function<void()> action);
    // Recomposes the titles and hands them to the view when it is in a window.
    void updateTitle();
    [[nodiscard]] Titles titles() const;

    // --- State (main thread) ------------------------------------------------------------------------
    [[nodiscard]] const std::shared_ptr<profiles::Profile>& profile() const { return profile_; }
    [[nodiscard]] const std::shared_ptr<vavudud::Terminal>& terminal() const { return terminal_; }
    [[nodiscard]] const std::shared_ptr<sessions::ShellInterface>& shell() const { return shell_; }
    // The session when it is an SSH session.
    [[nodiscard]] sessions::SecureShell* secureShell() const;
    [[nodiscard]] bool isLocalShell() const;
    // Whether the session is an SSH session in the connected state.
    [[nodiscard]] bool isConnected() const;
    // Why the session could not be made (the profile's arguments were refused); none when it was made.
    [[nodiscard]] const std::optional<std::string>& sessionError() const { return sessionError_; }
    [[nodiscard]] bool isRequestingSecureInput() const { return isRequestingSecureInput_; }
    [[nodiscard]] bool isReconnecting() const { return isReconnecting_; }
    void setIsReconnecting(bool value) { isReconnecting_ = value; }
    [[nodiscard]] const std::optional<std::string>& sessionTitle() const { return sessionTitle_; }
    [[nodiscard]] const std::optional<std::string>& terminalTitle() const { return terminalTitle_; }
    [[nodiscard]] const std::optional<std::string>& workingDirectory() const { return workingDirectory_; }
    [[nodiscard]] const std::optional<std::string>& currentDocument() const { return currentDocument_; }
    // The folder the current session's output is tracked in; empty before a session started.
    [[nodiscard]] const std::filesystem::path& outputTrackingFolder() const { return trackingFolder_; }

    // --- ShellDelegate
    // The session's reader queue, never the main thread.
    void shellDidReceive(sessions::ShellInterface& shell, const sessions::Bytes& data) override;
    void shellDidStartWithName(sessions::ShellInterface& shell, const std::string& name) override;
    void shellDidTerminateCleanly(sessions::ShellInterface& shell, bool cleanly) override;
    void shellDidChangeTitle(sessions::ShellInterface& shell, const std::string& title) override;
    void shellIsPromptingForPassword(sessions::ShellInterface& shell, bool prompting) override;
    void shellDidFailWithMessage(sessions::ShellInterface& shell, const std::string& message) override;
    void setIsFirstDeal(bool value) override { firstDeal_ = value; }

    // --- TerminalDelegate (main thread)
    void terminalSend(vavudud::Terminal& terminal, std::string_view bytes) override;
    void terminalDidChangeTitle(vavudud::Terminal& terminal, const std::string& title) override;
    void terminalDidChangeWorkingDirectory(vavudud::Terminal& terminal, const std::string& url) override;
    void terminalDidChangeCurrentDocument(vavudud::Terminal& terminal, const std::string& url) override;
    void terminalDidRingBell(vavudud::Terminal& terminal) override;
    void terminalDidChangeGridSize(vavudud::Terminal& terminal, winsize size) override;
    void terminalDidOutputText(vavudud::Terminal& terminal, const std::string& text) override;

  private:
    ShellTab(std::shared_ptr<profiles::Profile> profile, ShellTabView* view);

    std::shared_ptr<sessions::ShellInterface> makeSession(const std::optional<std::string>& workingDirectory);
    void observeSession();
    void observePreferences();
    void observeTrackingPreferences();
    // Has the terminal transcribe its output exactly while the readable log wants it.
    void followTrackingSwitches();
    void sessionStateDidChange(sessions::SecureShell& shell, sessions::SessionState state);
    // Asks about what is not allowed yet, then starts the session.
    void askAndStart();
    // Drops a session that was not allowed to run.
    void dropSession();
    [[nodiscard]] bool allow(const profiles::Profile& profile, std::vector<profiles::LocalCommand> values,
                             bool loosenedChecks);
    // Reader queue: whether this chunk needs the main-queue step below.
    [[nodiscard]] bool needsOutputOnMain() const;
    // Main queue, in the order the chunks arrived: the first-output actions, the raw tracking, then a local
    // shell's run command on the first output after each start.
    void outputDidArriveOnMain(const sessions::Bytes& bytes, bool fromLocalShell);
    void sendRunCommand(const std::string& command);
    void setUpOutputTracker(const std::string& sessionName);
    void trackOutput(const std::string& text);
    void trackRawOutput(const sessions::Bytes& bytes);
    void updateRepresentedPath();

    ShellTabView* view_ = nullptr;
    bool closed_ = false;
    std::shared_ptr<profiles::Profile> profile_;
    // Set once before the session is made: the reader queue reads it unguarded.
    std::shared_ptr<vavudud::Terminal> terminal_;
    std::shared_ptr<sessions::ShellInterface> shell_;
    std::optional<std::string> sessionError_;
    // What the tab says before the session starts: a key the profile names that this computer lacks
    // (a synced profile's key is not synced with it).
    std::optional<std::string> startNotice_;
    // What the session's arguments would run here that the user had not allowed when they were made.
    std::vector<profiles::LocalCommand> localCommands_;
    std::vector<profiles::LocalCommand> loosenedChecks_;
    // The user refused them: the SSH session is kept unstarted until Reconnect asks again and is allowed.
    bool awaitingApproval_ = false;
    // A local shell's run command as it was asked about: a later change (sync) is not typed unasked.
    std::optional<std::string> runCommand_;
    foundation::ObserverToken sessionStateObserver_;
    std::vector<foundation::ObserverToken> preferenceObservers_;
    // The two tracking switches as the preferences last said, kept by observing them: the reader queue
    // and the main queue test them on every chunk. Written on the setter's thread.
    std::atomic<bool> trackOutput_{false};
    std::atomic<bool> trackHumanReadable_{false};
    // Two switches flipped at once on two threads tell the terminal in turn: the last one reads both.
    std::mutex trackingSwitchesMutex_;
    bool isRequestingSecureInput_ = false;
    bool isReconnecting_ = false;
    // The first-output flag: a session sets it (main thread) before it reports its start, the main-queue
    // output step clears it; the reader queue reads it to decide whether to hop.
    std::atomic<bool> firstDeal_{true};
    // Whether any output arrived; written on the main queue, read on the reader queue.
    std::atomic<bool> hadOutput_{false};
    std::vector<std::function<void()>> afterFirstOutput_;
    std::unique_ptr<logging::Logger> outputTracker_;
    // Whether outputTracker_ exists, for the reader queue.
    std::atomic<bool> hasOutputTracker_{false};
    std::filesystem::path trackingFolder_;
    RawOutputText rawOutput_;
    std::optional<std::string> sessionTitle_;
    std::optional<std::string> terminalTitle_;
    std::optional<std::string> workingDirectory_;
    std::optional<std::string> currentDocument_;
    // Last, so they end before the switches they write. Kept past close(): output still arriving then is
    // tracked as the preferences say at that moment.
    std::vector<foundation::ObserverToken> trackingObservers_;
};

} // namespace velk::window
