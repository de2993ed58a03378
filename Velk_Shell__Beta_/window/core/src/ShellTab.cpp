#include <VelkWindowCore/ShellTab.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>
#include <VelkSessions/SecureEventInput.hpp>
#include <VelkSessions/SecureShell.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/MainBundle.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Logging/RotatingFileHandler.hpp>
#include <Misc/Account.hpp>
#include <VelkCore/Fatal.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace velk::window
{

namespace
{

void requireMainThread(const char* operation)
{
    if (!dispatch::isMainThread())
        velk::fatal("ShellTab::{} called off the main thread", operation);
}

ShellTab::SessionFactory& sessionFactory()
{
    static ShellTab::SessionFactory factory;
    return factory;
}

SessionStatus statusOf(sessions::SecureShell& shell, sessions::SessionState state)
{
    using sessions::SessionState;
    SessionStatus status;
    switch (state)
    {
        case SessionState::notConnected:
        case SessionState::connected: break;
        case SessionState::disconnected:
        case SessionState::abnormalDisconnect: status.toolBoxVisible = true; break;
        case SessionState::retrying:
        case SessionState::connecting:
        case SessionState::jumping:
        case SessionState::authenticating:
        case SessionState::disconnecting:
            status.toolBoxVisible = true;
            status.spinner = true;
            break;
    }
    const bool canConnect = shell.canConnect.value();
    status.connectTitle = canConnect ? app::LocalizedStrings::commonActionReconnect()
                                     : app::LocalizedStrings::commonActionDisconnect();
    status.connectEnabled = canConnect || shell.canDisconnect.value();
    status.summary = shell.statusSummary.value();
    status.image = sessions::statusImage(state);
    return status;
}

} // namespace

void ShellTab::setSessionFactory(SessionFactory factory) { sessionFactory() = std::move(factory); }

Expected<void> ShellTab::roomForANewTab()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    int inUse = 0;
    if (DIR* folder = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(folder))
            inUse += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(folder);
        --inUse; // the listing's own
    }
    const auto allowed = static_cast<std::uint64_t>(limit.rlim_cur);
    if (static_cast<std::uint64_t>(inUse) + DescriptorsPerTab + DescriptorReserve <= allowed)
        return {};
    return fail(
        Error{Error::Domain::Posix, EMFILE, "A new tab cannot be opened",
              fmt::format("Too many open files: {} of the {} this application may have are open. Close "
                          "some tabs and try again.",
                          inUse, allowed)});
}

ShellTab::ShellTab(std::shared_ptr<profiles::Profile> profile, ShellTabView* view)
    : view_(view), profile_(std::move(profile))
{
}

std::shared_ptr<ShellTab> ShellTab::create(std::shared_ptr<profiles::Profile> profile,
                                           const std::optional<std::string>& workingDirectory,
                                           const TerminalSettings& settings, ShellTabView* view)
{
    requireMainThread(__func__);
    if (!profile)
        velk::fatal("A terminal tab needs a profile");
    std::shared_ptr<ShellTab> tab(new ShellTab(std::move(profile), view));
    // The terminal first: the session's reader queue may use it as soon as the session exists.
    tab->terminal_ = vavudud::Terminal::create(settings.theme, settings.cursorShape, settings.font,
                                               settings.gridSize, settings.useThinStrokes, tab);
    tab->terminal_->setAllowsApplicationKeypad(tab->profile_->allowApplicationKeypad());
    tab->terminal_->setDeleteSendsControlH(tab->profile_->deleteSendsControlH());
    tab->shell_ = tab->makeSession(workingDirectory);
    tab->observeSession();
    tab->observePreferences();
    tab->observeTrackingPreferences();
    return tab;
}

ShellTab::~ShellTab()
{
    if (closed_)
        return;
    // The last hold may go on a session's reader queue; a session is ended on the main thread only.
    if (dispatch::isMainThread())
        close();
    else if (shell_)
        dispatch::Queue::main().async([shell = shell_] { shell->terminate(); });
}

void ShellTab::close()
{
    view_ = nullptr;
    // Once: the last hold on the tab may go on a session's reader queue, long after the view closed it.
    if (std::exchange(closed_, true))
        return;
    sessionStateObserver_ = {};
    preferenceObservers_.clear();
    if (shell_)
        shell_->terminate();
}

std::shared_ptr<sessions::ShellInterface> ShellTab::makeSession(
    const std::optional<std::string>& workingDirectory)
{
    auto& profile = *profile_;
    runCommand_ = profile.runCommand();
    startNotice_.reset();
    if (auto key = profile.privateKeyName(); key && !profile.isLocalShell() && !key->empty())
    {
        std::error_code ec;
        const auto folder = profiles::ParameterSources::standard().privateKeyFolder;
        if (!std::filesystem::exists(folder / *key, ec))
            startNotice_ = "The private key \u201C" + *key +
                           "\u201D is not on this computer: import it in the profile's Connection settings.";
    }
    if (auto& factory = sessionFactory())
        return factory(profile, workingDirectory, weak_from_this());
    auto& approvals = profiles::LocalCommandApprovals::shared();
    if (profile.isLocalShell())
    {
        localCommands_ = approvals.unapproved(profile);
        // A command that runs inside the shell is typed on the first output instead.
        std::optional<std::string> customCommand;
        if (!profile.runCommandInsideShell())
            customCommand = runCommand_;
        auto folder = workingDirectory ? workingDirectory : profile.workingDirectory();
        return sessions::LocalShell::create(std::move(folder), std::move(customCommand), weak_from_this());
    }
    auto parameters = profiles::sshParameters(profile, profiles::ParameterSources::standard());
    if (!parameters)
    {
        // Shown in the terminal at start: a blank tab would say nothing.
        sessionError_ = parameters.error().description();
        return nullptr;
    }
    localCommands_ = approvals.unapproved(profile);
    loosenedChecks_ = approvals.unapprovedLoosenedChecks(profile);
    sessions::SecureSession::Config config;
    config.uuid = profile.uuid().value_or(profiles::Uuid::random());
    config.address = profile.address().value_or("");
    config.name = profile.name().value_or("");
    config.allowUserNotification = profile.userNotification();
    config.retryAttempts = profile.retryAttempts();
    config.requirePrivilegedHelper =
        profiles::usesStrictOptions(profile, profiles::SSHClientConfig::shared());
    config.command = parameters->command;
    config.params = parameters->arguments;
    return sessions::SecureShell::create(std::move(config), weak_from_this());
}

void ShellTab::observeSession()
{
    auto* secure = secureShell();
    if (!secure)
        return;
    // Registered for this session's object only: another tab's session never reaches this tab.
    sessionStateObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        std::string(app::notifications::SessionStateDidChange), static_cast<sessions::SecureSession*>(secure),
        nullptr, [weak = weak_from_this()](const foundation::Notification& note) {
            auto tab = weak.lock();
            if (!tab)
                return;
            const auto* state = note.info<sessions::SessionState>("newState");
            if (auto* session = tab->secureShell(); state && session)
                tab->sessionStateDidChange(*session, *state);
        });
}

void ShellTab::observePreferences()
{
    auto& preferences = profiles::VelkPreferences::shared();
    auto retitle = [weak = weak_from_this()] {
        if (auto tab = weak.lock())
            tab->updateTitle();
    };
    preferenceObservers_.push_back(preferences.observe("displayDimensionsInTitle", retitle));
    preferenceObservers_.push_back(preferences.observe("alwaysUseHostNameAsTabTitle", retitle));
}

void ShellTab::observeTrackingPreferences()
{
    auto& preferences = profiles::VelkPreferences::shared();
    // `this` is safe: the tokens end with the tab, and ending one waits for a handler still running.
    trackingObservers_.push_back(preferences.observe("trackOutput", [this, &preferences] {
        trackOutput_ = preferences.trackOutput();
        followTrackingSwitches();
    }));
    trackingObservers_.push_back(preferences.observe("trackHumanReadable", [this, &preferences] {
        trackHumanReadable_ = preferences.trackHumanReadable();
        followTrackingSwitches();
    }));
    // Read after observing, so a change made in between is not lost.
    trackOutput_ = preferences.trackOutput();
    trackHumanReadable_ = preferences.trackHumanReadable();
    followTrackingSwitches();
}

void ShellTab::followTrackingSwitches()
{
    // Only the readable log reads the terminal's printed text, which costs every chunk otherwise. The
    // terminal decides as it scans: the few chunks already scanned when a switch flips keep the old
    // answer, and the log takes what reaches it while both are on.
    std::lock_guard lock(trackingSwitchesMutex_);
    terminal_->setOutputsText(trackOutput_ && trackHumanReadable_);
}

sessions::SecureShell* ShellTab::secureShell() const
{
    return dynamic_cast<sessions::SecureShell*>(shell_.get());
}

bool ShellTab::isLocalShell() const
{
    return dynamic_cast<sessions::LocalShell*>(shell_.get()) != nullptr ||
           (profile_ && profile_->isLocalShell() && shell_);
}

bool ShellTab::isConnected() const
{
    auto* shell = secureShell();
    return shell && shell->lastState() == sessions::SessionState::connected;
}

// --- Start ---------------------------------------------------------------------------------------------

void ShellTab::attach(std::unique_ptr<vavudud::Cathode> cathode, winsize gridSize)
{
    requireMainThread(__func__);
    terminal_->attach(std::move(cathode), gridSize);
}

void ShellTab::start()
{
    requireMainThread(__func__);
    if (!shell_)
    {
        // The session could not be made: say so where the user looks instead of leaving a blank tab.
        const bool local = profile_->isLocalShell();
        std::string text =
            local ? "The local shell could not be started."
                  : "This connection cannot be opened: its address, user or options are not valid";
        if (!local)
            text += sessionError_ ? " (" + *sessionError_ + ")." : ".";
        terminal_->print(text);
        terminal_->newLine();
        return;
    }
    if (auto notice = std::exchange(startNotice_, std::nullopt))
    {
        terminal_->print(*notice);
        terminal_->newLine();
    }
    askAndStart();
}

void ShellTab::askAndStart()
{
    // The question may outlive the tab's view (its window closed meanwhile): then nothing more is done.
    auto self = shared_from_this();
    bool allowed = allowLocalCommands(*profile_, localCommands_);
    if (allowed && view_ && shell_)
        allowed = allowLoosenedChecks(*profile_, loosenedChecks_);
    if (!view_ || !shell_)
        return;
    if (!allowed)
    {
        // An SSH session stays, unstarted, for Reconnect to ask again; a local shell has no Reconnect.
        if (!secureShell())
        {
            dropSession();
            return;
        }
        awaitingApproval_ = true;
        terminal_->print(
            "To connect after all, click Reconnect above or choose Shell \u25B8 Reconnect (Ctrl+Shift+R): "
            "it asks again.");
        terminal_->newLine();
        return;
    }
    awaitingApproval_ = false;
    localCommands_.clear();
    loosenedChecks_.clear();
    shell_->start(terminal_->gridSize(), profile_->declareTerminalAs(), profile_->shouldSetLocale());
}

bool ShellTab::allowLocalCommands(const profiles::Profile& profile,
                                  std::vector<profiles::LocalCommand> commands)
{
    return allow(profile, std::move(commands), false);
}

bool ShellTab::allowLoosenedChecks(const profiles::Profile& profile,
                                   std::vector<profiles::LocalCommand> checks)
{
    return allow(profile, std::move(checks), true);
}

bool ShellTab::allow(const profiles::Profile& profile, std::vector<profiles::LocalCommand> values,
                     bool loosenedChecks)
{
    auto& approvals = profiles::LocalCommandApprovals::shared();
    const auto uuid = profile.uuid();
    // Another tab of the same profile may have been allowed meanwhile.
    if (uuid)
        std::erase_if(values, [&](const auto& value) { return approvals.isApproved(*uuid, value); });
    if (values.empty())
        return true;
    if (!view_)
        return false;
    auto self = shared_from_this();
    if (loosenedChecks ? view_->confirmLoosenedChecks(profile, values)
                       : view_->confirmLocalCommands(profile, values))
    {
        if (uuid)
            approvals.approve(*uuid, values);
        return true;
    }
    if (view_)
    {
        const bool local = profile_->isLocalShell();
        const std::string opened = local ? "The shell was not started" : "The connection was not opened";
        terminal_->print(opened +
                         (loosenedChecks
                              ? ": the profile's " +
                                    profiles::optionEffects(values, sessions::workerEnvironmentNames()) +
                                    ", which was not allowed."
                              : ": the profile would run " + profiles::optionNames(values) +
                                    " on this computer, which was not allowed."));
        terminal_->newLine();
    }
    return false;
}

void ShellTab::dropSession()
{
    // Nothing of the session ran: it goes, and with it the connect button and the actions over it.
    sessionStateObserver_ = {};
    shell_->terminate();
    shell_.reset();
    if (view_)
        view_->sessionWasDropped();
}

// --- Commands ------------------------------------------------------------------------------------------

void ShellTab::toggleConnect()
{
    auto* shell = secureShell();
    if (!shell)
        return;
    if (awaitingApproval_)
    {
        askAndStart();
        return;
    }
    if (shell->canConnect.value())
        shell->connect();
    else
        shell->disconnect();
}

void ShellTab::reconnect()
{
    auto* shell = secureShell();
    if (!shell)
        return;
    if (awaitingApproval_)
    {
        askAndStart();
        return;
    }
    // Set even when neither call applies. The clean end a reconnect causes skips close-on-exit and
    // clears the flag; the session then connects again by itself.
    isReconnecting_ = true;
    shell->reconnect();
}

void ShellTab::runAfterFirstOutput(std::function<void()> action)
{
    requireMainThread(__func__);
    if (hadOutput_)
        action();
    else
        afterFirstOutput_.push_back(std::move(action));
}

Titles ShellTab::titles() const
{
    auto& preferences = profiles::VelkPreferences::shared();
    TitleInputs inputs;
    if (shell_)
        inputs.session = isLocalShell() ? TitleInputs::Session::local : TitleInputs::Session::secure;
    inputs.sessionName = profile_->name().value_or("");
    inputs.sessionTitle = sessionTitle_;
    inputs.terminalTitle = terminalTitle_;
    inputs.representedPath = currentDocument_ ? currentDocument_ : workingDirectory_;
    inputs.homeFolder = misc::homeDirectoryURL().string();
    inputs.alwaysUseHostNameAsTabTitle = preferences.alwaysUseHostNameAsTabTitle();
    if (preferences.displayDimensionsInTitle())
    {
        const auto grid = terminal_->gridSize();
        inputs.dimensions = std::pair{static_cast<int>(grid.ws_col), static_cast<int>(grid.ws_row)};
    }
    return composeTitles(inputs);
}

void ShellTab::updateTitle()
{
    requireMainThread(__func__);
    if (view_ && view_->isInWindow())
        view_->showTitles(titles());
}

void ShellTab::updateRepresentedPath()
{
    if (view_ && view_->isInWindow())
        view_->showRepresentedPath(currentDocument_ ? currentDocument_ : workingDirectory_);
}

void ShellTab::sessionStateDidChange(sessions::SecureShell& shell, sessions::SessionState state)
{
    requireMainThread(__func__);
    if (view_)
        view_->showSessionStatus(statusOf(shell, state));
}

// --- Session reports -----------------------------------------------------------------------------------

void ShellTab::shellDidReceive(sessions::ShellInterface& shell, const sessions::Bytes& data)
{
    if (dispatch::isMainThread())
        velk::fatal("ShellTab::shellDidReceive must not run on the main thread");
    terminal_->receive(std::string(data.begin(), data.end()));
    if (!needsOutputOnMain())
        return;
    const bool local = dynamic_cast<const sessions::LocalShell*>(&shell) != nullptr;
    dispatch::Queue::main().async([weak = weak_from_this(), data, local] {
        if (auto tab = weak.lock())
            tab->outputDidArriveOnMain(data, local);
    });
}

bool ShellTab::needsOutputOnMain() const
{
    if (firstDeal_ || !hadOutput_)
        return true;
    return hasOutputTracker_ && trackOutput_ && !trackHumanReadable_;
}

void ShellTab::outputDidArriveOnMain(const sessions::Bytes& bytes, bool fromLocalShell)
{
    if (!hadOutput_)
    {
        hadOutput_ = true;
        for (auto& action : std::exchange(afterFirstOutput_, {}))
            action();
    }
    trackRawOutput(bytes);
    if (!firstDeal_.exchange(false))
        return;
    // Only a local shell's first output types the run command; an SSH session sends its own.
    if (!fromLocalShell || !profile_->runCommandInsideShell())
        return;
    if (runCommand_)
        sendRunCommand(*runCommand_);
}

void ShellTab::sendRunCommand(const std::string& command)
{
    // Typed as if by the user, so it reaches the shell through the normal input path.
    terminal_->send(command);
    terminal_->send("\n");
}

void ShellTab::shellDidStartWithName(sessions::ShellInterface& shell, const std::string& name)
{
    const bool secure = dynamic_cast<sessions::SecureShell*>(&shell) != nullptr;
    if (view_)
        view_->sessionDidStart(secure);
    if (!dynamic_cast<sessions::LocalShell*>(&shell))
        terminal_->insertBookmark(
            sessionBookmark(app::LocalizedStrings::sshStatusConnected(), std::chrono::system_clock::now()));
    setUpOutputTracker(name);
}

void ShellTab::shellDidTerminateCleanly(sessions::ShellInterface& shell, bool cleanly)
{
    // Closing the window may let the view drop its hold on this tab.
    auto self = shared_from_this();
    if (view_)
        view_->sessionDidEnd();
    if (auto* local = dynamic_cast<sessions::LocalShell*>(&shell))
    {
        if (auto status = local->exitStatus())
            if (auto line = exitLine(*status))
            {
                terminal_->newLine();
                terminal_->print(*line);
                // A local tab stays after a known exit so its last lines can be read (its exit line
                // says how it ended); "CloseOnExit" applies to the ends without one.
                return;
            }
    }
    else
    {
        // A login the user gave up says so, not that the connection broke.
        const auto* secure = dynamic_cast<sessions::SecureShell*>(&shell);
        const std::string& ending = cleanly ? app::LocalizedStrings::sshStatusDisconnected()
                                    : secure && secure->loginCancelled()
                                        ? app::LocalizedStrings::sshStatusLoginCancelled()
                                        : app::LocalizedStrings::sshStatusAbnormalDisconnect();
        terminal_->insertBookmark(sessionBookmark(ending, std::chrono::system_clock::now()));
    }
    const bool inWindow = view_ && view_->isInWindow();
    if (shouldCloseOnExit(closeOnExit(profile_->shellOptionsDictionary()), cleanly, isReconnecting_,
                          inWindow))
        view_->closeWindow();
    isReconnecting_ = false;
}

void ShellTab::shellDidChangeTitle(sessions::ShellInterface&, const std::string& title)
{
    sessionTitle_ = title;
    updateTitle();
}

void ShellTab::shellIsPromptingForPassword(sessions::ShellInterface&, bool prompting)
{
    if (prompting == isRequestingSecureInput_)
        return;
    isRequestingSecureInput_ = prompting;
    sessions::SecureEventInput::shared().update();
}

void ShellTab::shellDidFailWithMessage(sessions::ShellInterface& shell, const std::string& message)
{
    // Only a local shell writes its failures here; an SSH session keeps them in its connection log.
    if (!dynamic_cast<sessions::LocalShell*>(&shell) && !profile_->isLocalShell())
        return;
    terminal_->print(message);
    terminal_->newLine();
}

// --- Terminal reports ----------------------------------------------------------------------------------

void ShellTab::terminalSend(vavudud::Terminal&, std::string_view bytes)
{
    if (shell_)
        shell_->write(sessions::Bytes(bytes.begin(), bytes.end()));
}

void ShellTab::terminalDidChangeTitle(vavudud::Terminal&, const std::string& title)
{
    terminalTitle_ = title;
    updateTitle();
}

void ShellTab::terminalDidChangeWorkingDirectory(vavudud::Terminal&, const std::string& url)
{
    workingDirectory_ = pathOfURL(url);
    updateRepresentedPath();
    updateTitle();
}

void ShellTab::terminalDidChangeCurrentDocument(vavudud::Terminal&, const std::string& url)
{
    currentDocument_ = pathOfURL(url);
    updateRepresentedPath();
    updateTitle();
}

void ShellTab::terminalDidRingBell(vavudud::Terminal&)
{
    if (view_ && profiles::VelkPreferences::shared().audibleBell())
        view_->ringBell();
}

void ShellTab::terminalDidChangeGridSize(vavudud::Terminal&, winsize size)
{
    // The session follows the grid even when the title does not show it.
    if (shell_)
        shell_->changeGridSize(size);
    if (profiles::VelkPreferences::shared().displayDimensionsInTitle())
        updateTitle();
}

void ShellTab::terminalDidOutputText(vavudud::Terminal&, const std::string& text)
{
    if (trackHumanReadable_)
        trackOutput(text);
}

// --- Output tracking -----------------------------------------------------------------------------------

void ShellTab::setUpOutputTracker(const std::string& sessionName)
{
    trackingFolder_ = trackingFolder(profiles::VelkPreferences::shared().trackOutputURL(), sessionName);
    logging::RotatingFileHandler::Options options;
    options.directory = trackingFolder_;
    options.identifier =
        foundation::MainBundle::shared().bundleIdentifier().value_or("io.velkssh.shell-beta");
    options.raw = true;
    outputTracker_ = std::make_unique<logging::Logger>(
        "io.velkssh.shell-view-controller",
        std::make_shared<logging::RotatingFileHandler>(std::move(options)), logging::Level::Trace);
    hasOutputTracker_ = true;
    rawOutput_ = RawOutputText();
}

void ShellTab::trackOutput(const std::string& text)
{
    if (!outputTracker_ || !trackOutput_)
        return;
    outputTracker_->log(logging::Level::Info, text);
}

void ShellTab::trackRawOutput(const sessions::Bytes& bytes)
{
    if (trackHumanReadable_ || !outputTracker_ || !trackOutput_)
        return;
    const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto text = rawOutput_.take(chunk))
        trackOutput(*text);
}

} // namespace velk::window
