#include <VelkWindow/ShellViewController.hpp>

#include <VelkWindowCore/ShellDecisions.hpp>

#include <AppKit/Window.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <VavuDud/ScrollView.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>
#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkAppUI/TouchBarIdentifiers.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/SecureEventInput.hpp>
#include <VelkSessions/SecureShell.hpp>
#include <VelkSessions/SessionState.hpp>
#include <VelkWindow/ConnectionLogView.hpp>
#include <VelkWindow/MainWindowController.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/MainBundle.hpp>
#include <Logging/RotatingFileHandler.hpp>
#include <Misc/Account.hpp>
#include <Misc/GridSize.hpp>
#include <MiscUI/AppKit.hpp>
#include <MiscUI/FontMetrics.hpp>
#include <VelkCore/Fatal.hpp>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>

namespace velk::window
{

namespace
{
void requireMainThread(const char* operation)
{
    if (!dispatch::isMainThread())
        velk::fatal("ShellViewController::{} called off the main thread", operation);
}

ShellViewController::SessionFactory& sessionFactory()
{
    static ShellViewController::SessionFactory factory;
    return factory;
}

QImage statusImageFor(sessions::SessionState state)
{
    using app::ui::Images;
    switch (sessions::statusImage(state))
    {
        case sessions::StatusImage::statusAvailable: return Images::statusAvailable();
        case sessions::StatusImage::statusPartiallyAvailable: return Images::statusPartiallyAvailable();
        case sessions::StatusImage::statusUnavailable: return Images::statusUnavailable();
        case sessions::StatusImage::statusNone: break;
    }
    return Images::statusNone();
}

std::vector<std::string> touchBarItems()
{
    namespace touchbar = app::ui::touchbar;
    return {std::string(touchbar::Reconnect), std::string(touchbar::ShellDownUpload),
            std::string(touchbar::ShellReset), std::string(touchbar::ShellHardReset)};
}

vavudud::Theme themeFor(profiles::Profile& profile)
{
    auto& manager = vavudud::view::ThemeManager::shared();
    const auto& themes = manager.themes();
    auto found = themes.find(profile.colorScheme());
    const auto& pair = found != themes.end() ? found->second : manager.basicThemes();
    return misc::ui::isLightAppearance() ? pair.light : pair.dark;
}

std::optional<std::string> pathOfURL(const std::string& url)
{
    if (url.empty())
        return std::nullopt;
    const QUrl parsed(QString::fromStdString(url));
    if (parsed.isLocalFile())
        return parsed.toLocalFile().toStdString();
    if (parsed.scheme().isEmpty())
        return url;
    return parsed.path().toStdString();
}
} // namespace

// The delegate side the session, the terminal and the view hold weakly. It outlives the tab only as long
// as one of them still holds it; every call after the tab went does nothing.
class ShellViewController::Bridge final : public sessions::ShellDelegate,
                                          public sessions::TerminalTab,
                                          public vavudud::TerminalDelegate,
                                          public vavudud::view::CathodeDelegate,
                                          public std::enable_shared_from_this<Bridge>
{
  public:
    // Main thread; cleared by the tab's destructor.
    ShellViewController* owner = nullptr;

    // --- ShellDelegate
    void shellDidReceive(sessions::ShellInterface& shell, const sessions::Bytes& data) override
    {
        sessions::handleSessionOutput(shared_from_this(), shell, data);
    }
    void shellDidStartWithName(sessions::ShellInterface& shell, const std::string& name) override
    {
        if (owner)
            owner->shellDidStart(shell, name);
    }
    void shellDidTerminateCleanly(sessions::ShellInterface& shell, bool cleanly) override
    {
        if (owner)
            owner->shellDidTerminate(shell, cleanly);
    }
    void shellDidChangeTitle(sessions::ShellInterface&, const std::string& title) override
    {
        if (owner)
            owner->shellDidChangeTitle(title);
    }
    void shellIsPromptingForPassword(sessions::ShellInterface&, bool prompting) override
    {
        if (owner)
            owner->shellIsPromptingForPassword(prompting);
    }
    void shellDidFailWithMessage(sessions::ShellInterface& shell, const std::string& message) override
    {
        if (owner)
            owner->shellDidFail(shell, message);
    }
    void setIsFirstDeal(bool value) override { firstDeal_ = value; }

    // --- TerminalTab
    std::shared_ptr<vavudud::Terminal> terminal() const override
    {
        std::lock_guard lock(mutex_);
        return terminal_;
    }
    std::shared_ptr<profiles::Profile> profile() const override { return owner ? owner->profile_ : nullptr; }
    bool isFirstDeal() const override { return firstDeal_; }
    void trackRawOutput(const sessions::Bytes& bytes) override
    {
        if (owner)
            owner->trackRawOutput(bytes);
    }
    void setTerminal(std::shared_ptr<vavudud::Terminal> terminal)
    {
        std::lock_guard lock(mutex_);
        terminal_ = std::move(terminal);
    }

    // --- TerminalDelegate (main thread)
    void terminalSend(vavudud::Terminal&, std::string_view bytes) override
    {
        if (owner && owner->shell_)
            owner->shell_->write(sessions::Bytes(bytes.begin(), bytes.end()));
    }
    void terminalDidChangeTitle(vavudud::Terminal&, const std::string& title) override
    {
        if (owner)
            owner->terminalDidChangeTitle(title);
    }
    void terminalDidChangeWorkingDirectory(vavudud::Terminal&, const std::string& url) override
    {
        if (owner)
            owner->terminalDidChangeWorkingDirectory(url);
    }
    void terminalDidChangeCurrentDocument(vavudud::Terminal&, const std::string& url) override
    {
        if (owner)
            owner->terminalDidChangeCurrentDocument(url);
    }
    void terminalDidOutputText(vavudud::Terminal&, const std::string& text) override
    {
        if (owner && profiles::VelkPreferences::shared().trackHumanReadable())
            owner->trackOutput(text);
    }
    void terminalDidChangeGridSize(vavudud::Terminal&, winsize size) override
    {
        if (owner && owner->shell_)
            owner->shell_->changeGridSize(size);
        if (owner && profiles::VelkPreferences::shared().displayDimensionsInTitle())
            owner->updateTitle();
    }
    void terminalDidRingBell(vavudud::Terminal&) override
    {
        if (owner && profiles::VelkPreferences::shared().audibleBell())
            QApplication::beep();
    }

    // --- CathodeDelegate (main thread)
    void cathodeDidBecomeReady(vavudud::view::Cathode& cathode, winsize gridSize) override
    {
        if (owner)
            owner->cathodeDidBecomeReady(cathode, gridSize);
    }

    void cathodeDidChangeMinimumContentSize(vavudud::view::Cathode&, QSizeF size) override
    {
        std::weak_ptr<Bridge> weak = weak_from_this();
        dispatch::Queue::main().async([weak, size] {
            if (auto bridge = weak.lock(); bridge && bridge->owner)
                bridge->owner->setMinimumContentSize(size);
        });
    }
    void cathodeDidResizeToGridSize(vavudud::view::Cathode&, winsize size) override
    {
        if (owner)
            owner->showGridSize(size);
    }
    vavudud::MetaKey metaKey(vavudud::view::Cathode&) override
    {
        auto& preferences = profiles::VelkPreferences::shared();
        if (!preferences.useOptionAsMeta())
            return vavudud::MetaKey::none;
        return static_cast<vavudud::MetaKey>(preferences.metaKeyOption());
    }

  private:
    std::atomic<bool> firstDeal_{true};
    // The reader queue asks for the terminal while the main thread may set it.
    mutable std::mutex mutex_;
    std::shared_ptr<vavudud::Terminal> terminal_;
};

void ShellViewController::setSessionFactory(SessionFactory factory) { sessionFactory() = std::move(factory); }

ShellViewController::ShellViewController(QWidget* parent)
    : QWidget(parent), bridge_(std::make_shared<Bridge>()),
      touchBar_("io.velkssh.touchbar.terminal", touchBarItems())
{
    bridge_->owner = this;
    toolBox_ = new QWidget(this);
    auto* tools = new QHBoxLayout(toolBox_);
    tools->setContentsMargins(6, 2, 6, 2);
    statusImageView_ = new QLabel(toolBox_);
    statusTextField_ = new QLabel(toolBox_);
    toggleConnectButton_ = new QPushButton(toolBox_);
    showInspectorButton_ = new QPushButton(QStringLiteral("\u24D8"), toolBox_);
    showInspectorButton_->setFlat(true);
    statusTextField_->setCursor(Qt::PointingHandCursor);
    statusTextField_->installEventFilter(this);
    toggleConnectButton_->setText(QString::fromStdString(app::LocalizedStrings::commonActionReconnect()));
    connect(toggleConnectButton_, &QPushButton::clicked, this, [this] { toggleConnect(); });
    connect(showInspectorButton_, &QPushButton::clicked, this, [this] { showInspector(); });
    tools->addWidget(statusImageView_);
    tools->addWidget(statusTextField_, 1);
    tools->addWidget(toggleConnectButton_);
    tools->addWidget(showInspectorButton_);
    containerView_ = new QWidget(this);
    auto* container = new QVBoxLayout(containerView_);
    container->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBox_);
    layout->addWidget(containerView_, 1);
    toolBox_->hide();
    // Until a session says otherwise: only the reconnect item needs an SSH session.
    touchBar_.setEnabled(std::string(app::ui::touchbar::ShellDownUpload), false);
    observePreferences();
}

void ShellViewController::observePreferences()
{
    // Held weakly through the bridge: a handler after the tab went does nothing.
    std::weak_ptr<Bridge> weak = bridge_;
    auto onTab = [weak](auto action) {
        return [weak, action] {
            if (auto bridge = weak.lock(); bridge && bridge->owner)
                action(*bridge->owner);
        };
    };
    auto& preferences = profiles::VelkPreferences::shared();
    observers_.push_back(preferences.observe("displayDimensionsInTitle",
                                             onTab([](ShellViewController& tab) { tab.updateTitle(); })));
    observers_.push_back(preferences.observe("alwaysUseHostNameAsTabTitle",
                                             onTab([](ShellViewController& tab) { tab.updateTitle(); })));
    auto& center = foundation::NotificationCenter::defaultCenter();
    auto onNotification = [onTab](auto action) {
        auto run = onTab(action);
        return [run](const foundation::Notification&) { run(); };
    };
    // The terminal follows the preferences' values; the notifications only say that they changed.
    observers_.push_back(center.addObserver(
        std::string(app::notifications::CursorShapeDidChange), nullptr, dispatch::Queue::mainPtr(),
        onNotification([](ShellViewController& tab) {
            if (tab.terminal_)
                tab.terminal_->setDefaultCursorShape(profiles::VelkPreferences::shared().cursorShape());
        })));
    observers_.push_back(center.addObserver(
        std::string(app::notifications::FontDidChange), nullptr, dispatch::Queue::mainPtr(),
        onNotification([](ShellViewController& tab) {
            if (!tab.terminal_)
                return;
            const auto font = profiles::VelkPreferences::shared().terminalFont();
            tab.terminal_->setTextFont(misc::ui::makeFont(font.name, font.pointSize, std::nullopt, 12));
        })));
    observers_.push_back(center.addObserver(
        std::string(app::notifications::ThinStrokesDidChange), nullptr, dispatch::Queue::mainPtr(),
        onNotification([](ShellViewController& tab) {
            if (tab.terminal_)
                tab.terminal_->setUseThinStrokes(profiles::VelkPreferences::shared().useThinStrokes());
        })));
}

void ShellViewController::showGridSize(winsize gridSize)
{
    auto* window = hostWindow();
    if (!window)
        return;
    const auto text = QStringLiteral("%1 x %2").arg(gridSize.ws_col).arg(gridSize.ws_row);
    // One overlay serves the whole life of the tab.
    if (!bezelAlert_)
        bezelAlert_ = new appkit::Bezel(this);
    bezelAlert_->show(text, std::chrono::milliseconds(1000));
}

void ShellViewController::setMinimumContentSize(QSizeF size)
{
    if (auto* window = hostWindow(); window && window->centralWidget())
        window->centralWidget()->setMinimumSize(size.toSize());
}

ShellViewController::~ShellViewController()
{
    bridge_->owner = nullptr;
    sessionStateObserver_ = {};
    if (shell_)
        shell_->terminate();
}

sessions::SecureShell* ShellViewController::secureShell() const
{
    return dynamic_cast<sessions::SecureShell*>(shell_.get());
}

std::shared_ptr<sessions::ShellInterface> ShellViewController::makeSession(
    profiles::Profile& profile, const std::optional<std::string>& workingDirectory)
{
    if (auto& factory = sessionFactory())
        return factory(profile, workingDirectory, bridge_);
    if (profile.isLocalShell())
    {
        // A command that runs inside the shell is typed on the first output instead.
        std::optional<std::string> customCommand;
        if (!profile.runCommandInsideShell())
            customCommand = profile.runCommand();
        auto folder = workingDirectory ? workingDirectory : profile.workingDirectory();
        return sessions::LocalShell::create(std::move(folder), std::move(customCommand), bridge_);
    }
    auto parameters = profiles::sshParameters(profile, profiles::ParameterSources::standard());
    if (!parameters)
    {
        // Shown in the terminal once it is ready: a blank tab would say nothing.
        sessionError_ = parameters.error().description();
        return nullptr;
    }
    sessions::SecureSession::Config config;
    config.uuid = profile.uuid().value_or(profiles::Uuid::random());
    config.address = profile.address().value_or("");
    config.name = profile.name().value_or("");
    config.allowUserNotification = profile.userNotification();
    config.retryAttempts = profile.retryAttempts();
    config.command = parameters->command;
    config.params = parameters->arguments;
    return sessions::SecureShell::create(std::move(config), bridge_);
}

appkit::Window* ShellViewController::hostWindow() const
{
    // A tabbed window is a child of its tab host: the nearest window up the parents is ours.
    for (auto* up = parentWidget(); up; up = up->parentWidget())
        if (auto* found = qobject_cast<appkit::Window*>(up))
            return found;
    return nullptr;
}

vavudud::view::Cathode* ShellViewController::cathode() const { return cathode_; }

bool ShellViewController::isLocalShell() const
{
    return dynamic_cast<sessions::LocalShell*>(shell_.get()) != nullptr ||
           (profile_ && profile_->isLocalShell() && shell_);
}

void ShellViewController::setup(std::shared_ptr<profiles::Profile> profile,
                                const std::optional<std::string>& workingDirectory, appkit::Window* window)
{
    requireMainThread(__func__);
    profile_ = std::move(profile);
    shell_ = makeSession(*profile_, workingDirectory);
    if (auto* secure = secureShell())
    {
        // Registered for this session's object only: another tab's session never reaches this tab.
        std::weak_ptr<Bridge> weak = bridge_;
        sessionStateObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string(app::notifications::SessionStateDidChange),
            static_cast<sessions::SecureSession*>(secure), nullptr,
            [weak](const foundation::Notification& note) {
                auto bridge = weak.lock();
                if (!bridge || !bridge->owner)
                    return;
                const auto* state = note.info<sessions::SessionState>("newState");
                if (auto* session = bridge->owner->secureShell(); state && session)
                    bridge->owner->sessionStateDidChange(*session, *state);
            });
    }

    auto& preferences = profiles::VelkPreferences::shared();
    const auto fontDescription = preferences.terminalFont();
    const auto font = misc::ui::makeFont(fontDescription.name, fontDescription.pointSize, std::nullopt, 12);
    const QSize content =
        window ? window->centralWidget() ? window->centralWidget()->size() : window->size() : size();
    const auto grid = vavudud::view::Cathode::gridSize(font, QSizeF(content));
    terminal_ = vavudud::Terminal::create(themeFor(*profile_), preferences.cursorShape(), font, grid,
                                          preferences.useThinStrokes(), bridge_);
    bridge_->setTerminal(terminal_);

    pendingCathode_ = terminal_->makeCathode();
    cathode_ = dynamic_cast<vavudud::view::Cathode*>(pendingCathode_.get());
    if (!cathode_)
        velk::fatal("The terminal view is not installed");
    cathode_->setDelegate(bridge_);
    containerView_->layout()->addWidget(cathode_->view());
    terminal_->setAllowsApplicationKeypad(profile_->allowApplicationKeypad());
    terminal_->setDeleteSendsControlH(profile_->deleteSendsControlH());
    if (window)
        cathode_->view()->setFocus();
    toolBox_->hide();
    touchBar_.setEnabled(std::string(app::ui::touchbar::Reconnect), secureShell() != nullptr);
    if (shell_ && !isLocalShell())
        setToolBoxVisible(true);
}

void ShellViewController::setToolBoxVisible(bool visible)
{
    if (toolBox_->isVisibleTo(this) == visible)
        return;
    toolBox_->setVisible(visible);
}

void ShellViewController::setSpinnerVisible(bool visible)
{
    auto* window = hostWindow();
    if (!window)
        return;
    if (!visible)
    {
        window->setTabAccessory(nullptr);
        return;
    }
    // Added only when the tab has no accessory yet: a running spinner is not restarted.
    if (window->tabAccessory())
        return;
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 8);
    window->setTabAccessory(spinner);
}

void ShellViewController::sessionStateDidChange(sessions::SecureShell& shell, sessions::SessionState state)
{
    requireMainThread(__func__);
    using sessions::SessionState;
    switch (state)
    {
        case SessionState::notConnected:
        case SessionState::connected:
            setToolBoxVisible(false);
            setSpinnerVisible(false);
            break;
        case SessionState::disconnected:
        case SessionState::abnormalDisconnect:
            setToolBoxVisible(true);
            setSpinnerVisible(false);
            break;
        case SessionState::retrying:
        case SessionState::connecting:
        case SessionState::jumping:
        case SessionState::authenticating:
        case SessionState::disconnecting:
            setToolBoxVisible(true);
            setSpinnerVisible(true);
            break;
    }
    const bool canConnect = shell.canConnect.value();
    toggleConnectButton_->setText(
        QString::fromStdString(canConnect ? app::LocalizedStrings::commonActionReconnect()
                                          : app::LocalizedStrings::commonActionDisconnect()));
    toggleConnectButton_->setEnabled(canConnect || shell.canDisconnect.value());
    statusTextField_->setText(QString::fromStdString(shell.statusSummary.value()));
    const auto image = statusImageFor(state);
    statusImageView_->setPixmap(QPixmap::fromImage(image));
    const auto imageName = sessions::name(sessions::statusImage(state));
    statusImageView_->setProperty("statusImage",
                                  QString::fromUtf8(imageName.data(), static_cast<int>(imageName.size())));
}

void ShellViewController::toggleConnect()
{
    auto* shell = secureShell();
    if (!shell)
        return;
    if (shell->canConnect.value())
        shell->connect();
    else
        shell->disconnect();
}

void ShellViewController::reconnect()
{
    auto* shell = secureShell();
    if (!shell)
        return;
    // Set even when neither call applies. The clean end a reconnect causes skips close-on-exit and
    // clears the flag; the session then connects again by itself.
    isReconnecting_ = true;
    shell->reconnect();
}

void ShellViewController::showInspector()
{
    auto* shell = secureShell();
    auto* window = hostWindow();
    if (!profile_ || !shell || !terminal_ || !window)
        return;
    const auto grid = terminal_->gridSize();
    auto* popover = new SSHInspectorView(this);
    popover->setWindowFlags(Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    auto session = std::dynamic_pointer_cast<sessions::TextStorageLogging>(shell_);
    popover->configure(session, profile_->user(), grid.ws_col, grid.ws_row, workingDirectory_);
    popover->resize(480, 320);
    // Below the window's title label, as a popover under the toolbar's title.
    QPoint at = window->mapToGlobal(QPoint(window->width() / 2 - popover->width() / 2, 0));
    if (auto* label = window->findChild<QLabel*>(QStringLiteral("TitleToolbarItem")))
        at = label->mapToGlobal(QPoint(label->width() / 2 - popover->width() / 2, label->height()));
    popover->move(at);
    popover->show();
}

void ShellViewController::showConnectionLog()
{
    auto session = std::dynamic_pointer_cast<sessions::TextStorageLogging>(shell_);
    if (!session || !secureShell())
        return;
    auto* popover = new ConnectionLogView(this);
    popover->setWindowFlags(Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setSession(session);
    popover->resize(560, 300);
    popover->move(statusTextField_->mapToGlobal(QPoint(0, statusTextField_->height())));
    popover->show();
}

bool ShellViewController::eventFilter(QObject* watched, QEvent* event)
{
    // A click on the status text opens the connection log.
    if (watched == statusTextField_ && event->type() == QEvent::MouseButtonRelease)
    {
        showConnectionLog();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ShellViewController::setTouchBarTransferEnabled(bool enabled)
{
    touchBar_.setEnabled(std::string(app::ui::touchbar::ShellDownUpload), enabled);
}

void ShellViewController::setTouchBarDownloadEnabled(bool enabled) { touchBarDownloadEnabled_ = enabled; }

void ShellViewController::cathodeDidBecomeReady(vavudud::view::Cathode& cathode, winsize gridSize)
{
    if (!pendingCathode_ || pendingCathode_.get() != &cathode)
        return;
    terminal_->attach(std::move(pendingCathode_), gridSize);
    if (profile_ && shell_)
        shell_->start(terminal_->gridSize(), profile_->declareTerminalAs(), profile_->shouldSetLocale());
    else if (profile_)
    {
        // The session could not be made: say so where the user looks instead of leaving a blank tab.
        std::string text =
            profile_->isLocalShell()
                ? "The local shell could not be started."
                : "This connection cannot be opened: its address, user or options are not valid";
        if (sessionError_ && !profile_->isLocalShell())
            text += " (" + *sessionError_ + ").";
        else if (!profile_->isLocalShell())
            text += ".";
        terminal_->print(text);
        terminal_->newLine();
    }
    if (cathode_ && cathode_->view())
        cathode_->view()->setFocus();
}

void ShellViewController::shellDidStart(sessions::ShellInterface& shell, const std::string& name)
{
    if (cathode_)
        cathode_->setAllowsUndo(true);
    setTouchBarTransferEnabled(dynamic_cast<sessions::SecureShell*>(&shell) != nullptr);
    if (!dynamic_cast<sessions::LocalShell*>(&shell))
        terminal_->insertBookmark(
            sessionBookmark(app::LocalizedStrings::sshStatusConnected(), std::chrono::system_clock::now()));
    setUpOutputTracker(name);
}

void ShellViewController::setUpOutputTracker(const std::string& sessionName)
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
    rawOutput_ = RawOutputText();
}

void ShellViewController::trackOutput(const std::string& text)
{
    if (!outputTracker_ || !profiles::VelkPreferences::shared().trackOutput())
        return;
    outputTracker_->log(logging::Level::Info, text);
}

void ShellViewController::trackRawOutput(const sessions::Bytes& bytes)
{
    if (profiles::VelkPreferences::shared().trackHumanReadable())
        return;
    if (!outputTracker_ || !profiles::VelkPreferences::shared().trackOutput())
        return;
    const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto text = rawOutput_.take(chunk))
        trackOutput(*text);
}

void ShellViewController::shellDidTerminate(sessions::ShellInterface& shell, bool cleanly)
{
    if (cathode_)
    {
        cathode_->perform(vavudud::view::Cathode::Action::hideAlternateScreen);
        cathode_->perform(vavudud::view::Cathode::Action::fullResetKeepScrollback);
        cathode_->setAllowsUndo(false);
    }
    setTouchBarTransferEnabled(false);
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
        terminal_->insertBookmark(sessionBookmark(cleanly
                                                      ? app::LocalizedStrings::sshStatusDisconnected()
                                                      : app::LocalizedStrings::sshStatusAbnormalDisconnect(),
                                                  std::chrono::system_clock::now()));
    auto* window = hostWindow();
    if (profile_ && shouldCloseOnExit(closeOnExit(profile_->shellOptionsDictionary()), cleanly,
                                      isReconnecting_, window != nullptr))
        window->performClose();
    isReconnecting_ = false;
}

void ShellViewController::shellDidChangeTitle(const std::string& title)
{
    sessionTitle_ = title;
    updateTitle();
}

void ShellViewController::shellIsPromptingForPassword(bool prompting)
{
    if (prompting == isRequestingSecureInput_)
        return;
    isRequestingSecureInput_ = prompting;
    sessions::SecureEventInput::shared().update();
}

void ShellViewController::shellDidFail(sessions::ShellInterface& shell, const std::string& message)
{
    if (!dynamic_cast<sessions::LocalShell*>(&shell) && !(profile_ && profile_->isLocalShell()))
        return;
    terminal_->print(message);
    terminal_->newLine();
}

void ShellViewController::terminalDidChangeTitle(const std::string& title)
{
    terminalTitle_ = title;
    updateTitle();
}

void ShellViewController::terminalDidChangeWorkingDirectory(const std::string& url)
{
    workingDirectory_ = pathOfURL(url);
    updateRepresentedPath();
    updateTitle();
}

void ShellViewController::terminalDidChangeCurrentDocument(const std::string& url)
{
    currentDocument_ = pathOfURL(url);
    updateRepresentedPath();
    updateTitle();
}

void ShellViewController::updateRepresentedPath()
{
    auto* window = hostWindow();
    if (!window)
        return;
    const auto& path = currentDocument_ ? currentDocument_ : workingDirectory_;
    window->setRepresentedPath(path ? QString::fromStdString(*path) : QString());
}

void ShellViewController::updateTitle()
{
    requireMainThread(__func__);
    auto* window = hostWindow();
    if (!window)
        return;
    auto& preferences = profiles::VelkPreferences::shared();
    TitleInputs inputs;
    if (shell_)
        inputs.session = isLocalShell() ? TitleInputs::Session::local : TitleInputs::Session::secure;
    inputs.sessionName = profile_ ? profile_->name().value_or("") : "";
    inputs.sessionTitle = sessionTitle_;
    inputs.terminalTitle = terminalTitle_;
    if (!window->representedPath().isEmpty())
        inputs.representedPath = window->representedPath().toStdString();
    inputs.homeFolder = misc::homeDirectoryURL().string();
    inputs.alwaysUseHostNameAsTabTitle = preferences.alwaysUseHostNameAsTabTitle();
    if (terminal_ && preferences.displayDimensionsInTitle())
    {
        const auto grid = terminal_->gridSize();
        inputs.dimensions = std::pair{static_cast<int>(grid.ws_col), static_cast<int>(grid.ws_row)};
    }
    const auto titles = composeTitles(inputs);
    window->setTitle(QString::fromStdString(titles.window));
    QImage icon;
    if (profile_)
        icon = app::ui::IconManager::shared().tabIcon(profile_->iconName(), profile_->name().value_or(""));
    window->setTabTitle(QString::fromStdString(titles.toolTip()), icon);
    window->setTabToolTip(QString::fromStdString(titles.toolTip()));
}

} // namespace velk::window
