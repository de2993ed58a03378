#include <VelkWindow/ShellViewController.hpp>

#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindowCore/ShellActions.hpp>
#include <VelkWindowCore/ShellDecisions.hpp>

#include <AppKit/Window.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <VavuDud/ScrollView.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>
#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkAppUI/TabTitle.hpp>
#include <VelkAppUI/TouchBarIdentifiers.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/SecureEventInput.hpp>
#include <VelkSessions/SecureShell.hpp>
#include <VelkSessions/SessionState.hpp>
#include <VelkTransfers/TransferSheets.hpp>
#include <VelkTransfersCore/TransferManager.hpp>
#include <VelkWindow/ConnectionLogView.hpp>
#include <VelkWindow/MainWindowController.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/MainBundle.hpp>
#include <Logging/RotatingFileHandler.hpp>
#include <Misc/Account.hpp>
#include <Misc/GridSize.hpp>
#include <MiscUI/AppKit.hpp>
#include <MiscUI/FontMetrics.hpp>
#include <MiscUI/Panels.hpp>
#include <VelkCore/Fatal.hpp>

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace velk::window
{

namespace
{

// A popover of the tab (the connection log, the inspector): a frameless window of its own in front of the
// tab's window, under its anchor and kept inside that window's screen. It closes on Escape and on a press
// anywhere else in the application, and grabs neither pointer nor keyboard, so every other window keeps
// answering while it is open; on close the keyboard goes back where it was.
class Popover final : public QFrame
{
  public:
    Popover(QWidget* tab, QWidget* content) : QFrame(tab, Qt::Tool | Qt::FramelessWindowHint)
    {
        setObjectName(QStringLiteral("popover"));
        setAttribute(Qt::WA_DeleteOnClose);
        setFrameShape(QFrame::Box);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(1, 1, 1, 1);
        content->setParent(this);
        layout->addWidget(content);
        content_ = content;
        returnFocus_ = QApplication::focusWidget();
        qApp->installEventFilter(this);
    }
    ~Popover() override { qApp->removeEventFilter(this); }
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    // Below the anchor (a rectangle in global coordinates), centred on it; above it when there is no room
    // below; moved inside the screen when it would leave it.
    void showUnder(const QRect& anchor)
    {
        auto* screen = parentWidget() ? parentWidget()->window()->screen() : nullptr;
        const QRect area = screen ? screen->availableGeometry() : QRect(anchor.topLeft(), size());
        QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 1);
        if (at.y() + height() > area.bottom() + 1 && anchor.top() - height() >= area.top())
            at.setY(anchor.top() - height());
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
        move(at);
        show();
        raise();
        activateWindow();
        content_->setFocus();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type())
        {
            case QEvent::MouseButtonPress:
            case QEvent::NonClientAreaMouseButtonPress:
                if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->window() != this)
                    close(); // the press goes on to what it was meant for
                break;
            case QEvent::KeyPress:
                if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && ownsKeyboard())
                {
                    close();
                    return true;
                }
                break;
            default: break;
        }
        return QFrame::eventFilter(watched, event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        qApp->removeEventFilter(this);
        if (auto* tab = parentWidget(); tab && isActiveWindow())
            tab->window()->activateWindow();
        if (returnFocus_)
            returnFocus_->setFocus();
        QFrame::closeEvent(event);
    }

  private:
    // Escape is the popover's while it or its tab's window has the keyboard (a prompt's stays its own).
    [[nodiscard]] bool ownsKeyboard() const
    {
        auto* active = QApplication::activeWindow();
        return active == this || (parentWidget() && active == parentWidget()->window());
    }

    QWidget* content_ = nullptr;
    QPointer<QWidget> returnFocus_;
};

// Closes the tab's open popovers: one at a time.
void closePopovers(QWidget& tab)
{
    for (auto* popover : tab.findChildren<QWidget*>(QStringLiteral("popover"), Qt::FindDirectChildrenOnly))
        popover->close();
}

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

ShellViewController::Panels& panels()
{
    static ShellViewController::Panels installed;
    return installed;
}

// The transfers' remote-path sheet: the path, with the host's history to pick from. Its quick-transfer
// button calls the tab's enableQuickTransfer slot after the sheet ended.
std::optional<std::string> askRemotePath(ShellViewController& tab,
                                         const ShellViewController::RemotePathRequest& request)
{
    std::unique_ptr<transfers::ui::OrdinaryTransferViewController> sheet;
    if (request.download)
        sheet = transfers::ui::DownloadViewController::instantiate(&tab);
    else
        sheet = transfers::ui::UploadViewController::instantiate(&tab);
    sheet->configure(request.hostName, request.history, request.hidesQuickTransfer);
    if (misc::ui::runSheetModal(*sheet, tab.window()) !=
        transfers::ui::OrdinaryTransferViewController::TransferCode)
        return std::nullopt;
    return sheet->remotePath();
}

std::optional<std::filesystem::path> chooseDownloadFolder(ShellViewController& tab)
{
    QFileDialog panel(&tab, QString::fromStdString(app::LocalizedStrings::downloadSavePanelTitle()));
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
    panel.setLabelText(QFileDialog::LookIn,
                       QString::fromStdString(app::LocalizedStrings::downloadSavePanelMessage()));
    panel.setLabelText(QFileDialog::Accept,
                       QString::fromStdString(app::LocalizedStrings::commonActionSave()));
    if (misc::ui::runSheetModal(panel, tab.window()) != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    std::error_code ignored;
    auto chosen = std::filesystem::path(panel.selectedFiles().front().toStdString());
    auto resolved = std::filesystem::canonical(chosen, ignored);
    return resolved.empty() ? chosen : resolved;
}

std::vector<std::filesystem::path> chooseUploadFiles(ShellViewController& tab)
{
    QFileDialog panel(&tab, QString::fromStdString(app::LocalizedStrings::uploadPanelTitle()));
    panel.setFileMode(QFileDialog::ExistingFiles);
    panel.setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    panel.setLabelText(QFileDialog::LookIn,
                       QString::fromStdString(app::LocalizedStrings::uploadPanelMessage()));
    panel.setLabelText(QFileDialog::Accept,
                       QString::fromStdString(app::LocalizedStrings::commonActionUpload()));
    std::vector<std::filesystem::path> files;
    if (misc::ui::runSheetModal(panel, tab.window()) != QDialog::Accepted)
        return files;
    for (const auto& file : panel.selectedFiles())
        files.emplace_back(file.toStdString());
    return files;
}

int askQuickTransfer(ShellViewController& tab)
{
    QMessageBox alert(&tab);
    alert.setText(QString::fromStdString(app::LocalizedStrings::shellActionEnableQuickTransferMessage()));
    alert.setInformativeText(
        QString::fromStdString(app::LocalizedStrings::shellActionEnableQuickTransferInformative()));
    auto* proceed = alert.addButton(QString::fromStdString(app::LocalizedStrings::commonActionContinue()),
                                    QMessageBox::AcceptRole);
    alert.addButton(QString::fromStdString(app::LocalizedStrings::commonActionCancel()),
                    QMessageBox::RejectRole);
    // "How It Works…" opens the help page and leaves the alert open.
    auto* howTo =
        new QPushButton(QString::fromStdString(app::LocalizedStrings::commonActionHowItWorks()), &alert);
    alert.addButton(howTo, QMessageBox::HelpRole);
    howTo->disconnect();
    QObject::connect(howTo, &QPushButton::clicked, &alert, [] {
        if (auto* delegate = appDelegate())
            (void)delegate->sendAction("openFileTransferHowto:", nullptr);
    });
    misc::ui::runSheetModal(alert, tab.window());
    return alert.clickedButton() == proceed ? 1000 : 1001;
}

// "ProxyCommand", "ProxyCommand and LocalCommand", "A, B and C".
std::string describeOptions(const std::vector<profiles::LocalCommand>& commands)
{
    std::string text;
    for (std::size_t i = 0; i < commands.size(); ++i)
    {
        if (i > 0)
            text += i + 1 == commands.size() ? " and " : ", ";
        text += commands[i].option;
    }
    return text;
}

// Asked before a profile runs a program here that was not typed here: each option with its exact value.
int askLocalCommands(ShellViewController& tab, const profiles::Profile& profile,
                     const std::vector<profiles::LocalCommand>& commands)
{
    QMessageBox alert(&tab);
    alert.setObjectName(QStringLiteral("localCommandAlert"));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QStringLiteral("Run a command on this computer to connect?"));
    QString details;
    for (const auto& command : commands)
        details += QString::fromStdString(command.option + " " + command.value) + QLatin1Char('\n');
    alert.setInformativeText(
        QStringLiteral(
            "The profile \u201C%1\u201D was not written on this computer: it came from an import, a "
            "paste or sync. Connecting runs:\n\n%2\nConnect only if you trust where the profile "
            "came from.")
            .arg(QString::fromStdString(profile.name().value_or(profile.address().value_or(""))), details));
    auto* connectButton = alert.addButton(QStringLiteral("Connect"), QMessageBox::AcceptRole);
    auto* cancel = alert.addButton(QString::fromStdString(app::LocalizedStrings::commonActionCancel()),
                                   QMessageBox::RejectRole);
    // The safe answer is the one Return and Escape give.
    alert.setDefaultButton(cancel);
    alert.setEscapeButton(cancel);
    misc::ui::runSheetModal(alert, tab.window());
    return alert.clickedButton() == connectButton ? 1000 : 1001;
}

void startTransferTask(const ShellViewController::TransferRequest& request)
{
    if (!request.profile)
        return;
    auto task = transfers::TransferManager::shared()->addTask(*request.profile, request.localURL,
                                                              request.remotePath, request.download);
    if (!task)
        return;
    std::optional<std::array<double, 4>> rect;
    if (request.sourceRect)
        rect = std::array<double, 4>{static_cast<double>(request.sourceRect->x()),
                                     static_cast<double>(request.sourceRect->y()),
                                     static_cast<double>(request.sourceRect->width()),
                                     static_cast<double>(request.sourceRect->height())};
    (*task)->start(false, rect);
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
    // A host's "file://name/path" names a path on that host, not a network share: the path alone.
    if (parsed.isLocalFile())
        return parsed.path(QUrl::FullyDecoded).toStdString();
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
    void cathodeDidBecomeKey(vavudud::view::Cathode&) override
    {
        if (owner)
            owner->setHasKeyboardFocus(true);
    }
    void cathodeDidResignKey(vavudud::view::Cathode&) override
    {
        if (owner)
            owner->setHasKeyboardFocus(false);
    }
    QMenu* cathodeMenu(vavudud::view::Cathode&, QMenu* proposed) override
    {
        return owner ? owner->contextMenu(proposed) : proposed;
    }
    bool cathodeHandleDroppedFiles(vavudud::view::Cathode&, const std::vector<std::string>& paths) override
    {
        return owner && owner->handleDroppedFiles(paths);
    }
    void cathodeDidChangeSelection(vavudud::view::Cathode&) override
    {
        if (owner)
            owner->setTouchBarDownloadEnabled(owner->selectedRemotePath().has_value());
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

void ShellViewController::setPanels(Panels installed) { panels() = std::move(installed); }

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
    showInspectorButton_ = new QPushButton(toolBox_);
    showInspectorButton_->setIcon(QIcon(QPixmap::fromImage(app::ui::tintedImage(
        app::ui::Images::actionInfo(), showInspectorButton_->palette().color(QPalette::ButtonText)))));
    showInspectorButton_->setToolTip(QStringLiteral("Show Inspector"));
    showInspectorButton_->setFlat(true);
    // The tool box is for the mouse: typing stays in the terminal.
    toggleConnectButton_->setFocusPolicy(Qt::NoFocus);
    showInspectorButton_->setFocusPolicy(Qt::NoFocus);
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
    localCommands_ = profiles::LocalCommandApprovals::shared().unapproved(profile);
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
    // The window's content rectangle, not this widget's: a tab not laid out yet has no size of its own.
    const QSize content = window ? window->contentRectInWindow().size() : size();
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
    closePopovers(*this);
    auto* inspector = new SSHInspectorView();
    inspector->setObjectName(QStringLiteral("inspector"));
    auto session = std::dynamic_pointer_cast<sessions::TextStorageLogging>(shell_);
    inspector->configure(session, profile_->user(), grid.ws_col, grid.ws_row, workingDirectory_);
    inspector->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* popover = new Popover(this, inspector);
    popover->setWindowTitle(QStringLiteral("Inspector"));
    popover->resize(480, 320);
    // Under the window's title label; the window's top edge when there is none.
    QRect anchor(window->mapToGlobal(QPoint(0, 0)), QSize(window->width(), 0));
    if (auto* label = window->findChild<QLabel*>(QStringLiteral("TitleToolbarItem"));
        label && label->isVisible())
        anchor = QRect(label->mapToGlobal(QPoint(0, 0)), label->size());
    popover->showUnder(anchor);
}

void ShellViewController::showConnectionLog()
{
    auto session = std::dynamic_pointer_cast<sessions::TextStorageLogging>(shell_);
    if (!session || !secureShell())
        return;
    closePopovers(*this);
    auto* log = new ConnectionLogView();
    log->setObjectName(QStringLiteral("connectionLog"));
    log->setSession(session);
    // The keyboard selects and copies the log too.
    log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* popover = new Popover(this, log);
    popover->setWindowTitle(QStringLiteral("Connection Log"));
    popover->resize(560, 300);
    popover->showUnder(QRect(statusTextField_->mapToGlobal(QPoint(0, 0)), statusTextField_->size()));
}

void ShellViewController::changeEvent(QEvent* event)
{
    // The light or dark member of the profile's theme follows the desktop's appearance.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    {
        if (profile_ && terminal_)
            terminal_->setTheme(themeFor(*profile_));
        if (hostWindow())
            updateTitle();
    }
    QWidget::changeEvent(event);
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
    if (profile_ && shell_ && !localCommands_.empty())
    {
        // The question is a window-modal sheet: asked from a Qt event, never inside main-queue work.
        QPointer<ShellViewController> guard(this);
        QMetaObject::invokeMethod(
            this,
            [guard] {
                if (guard)
                    guard->startSession();
            },
            Qt::QueuedConnection);
    }
    else if (profile_ && shell_)
        startSession();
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

void ShellViewController::startSession()
{
    if (!profile_ || !shell_ || !terminal_)
        return;
    // The question may outlive the tab (its window closed meanwhile): then nothing more is done.
    QPointer<ShellViewController> guard(this);
    const bool allowed = allowLocalCommands(*profile_, std::exchange(localCommands_, {}));
    if (!guard)
        return;
    if (!allowed)
    {
        // Nothing of the session ran: it goes, and with it the connect button and the actions over it.
        sessionStateObserver_ = {};
        shell_->terminate();
        shell_.reset();
        setToolBoxVisible(false);
        touchBar_.setEnabled(std::string(app::ui::touchbar::Reconnect), false);
        return;
    }
    shell_->start(terminal_->gridSize(), profile_->declareTerminalAs(), profile_->shouldSetLocale());
}

bool ShellViewController::allowLocalCommands(const profiles::Profile& profile,
                                             std::vector<profiles::LocalCommand> commands)
{
    auto& approvals = profiles::LocalCommandApprovals::shared();
    const auto uuid = profile.uuid();
    // Another tab of the same profile may have been allowed meanwhile.
    if (uuid)
        std::erase_if(commands, [&](const auto& command) { return approvals.isApproved(*uuid, command); });
    if (commands.empty())
        return true;
    QPointer<ShellViewController> guard(this);
    const int response = panels().localCommandAlert ? panels().localCommandAlert(*this, commands)
                                                    : askLocalCommands(*this, profile, commands);
    if (response == 1000)
    {
        if (uuid)
            approvals.approve(*uuid, commands);
        return true;
    }
    if (guard && terminal_)
    {
        terminal_->print("The connection was not opened: the profile would run " + describeOptions(commands) +
                         " on this computer, which was not allowed.");
        terminal_->newLine();
    }
    return false;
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

void ShellViewController::runAfterFirstOutput(std::function<void()> action)
{
    requireMainThread(__func__);
    if (hadOutput_)
        action();
    else
        afterFirstOutput_.push_back(std::move(action));
}

void ShellViewController::trackRawOutput(const sessions::Bytes& bytes)
{
    if (!hadOutput_)
    {
        hadOutput_ = true;
        for (auto& action : std::exchange(afterFirstOutput_, {}))
            action();
    }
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
    // The path part in grey, then the titles. The tab bar lays the icon out itself, so the title keeps
    // only its side of cutting (the end with an icon, the start without) from the attributed title.
    const QString text = QString::fromStdString(titles.toolTip());
    const auto title = app::ui::makeAttributedTitle(text, icon);
    window->setTabTitle(text, title.image, QString::fromStdString(titles.tabPath).size(), title.elideMode);
    window->setTabToolTip(text);
}

// --- Commands --------------------------------------------------------------------------------------------

bool ShellViewController::isConnected() const
{
    auto* shell = secureShell();
    return shell && shell->lastState() == sessions::SessionState::connected;
}

std::optional<std::string> ShellViewController::selectedRemotePath() const
{
    if (!cathode_)
        return std::nullopt;
    return window::selectedRemotePath(cathode_->selectedString(), cathode_->selectedRange().length,
                                      workingDirectory_);
}

void ShellViewController::setHasKeyboardFocus(bool value)
{
    requireMainThread(__func__);
    if (hasKeyboardFocus_ == value)
        return;
    hasKeyboardFocus_ = value;
    sessions::SecureEventInput::shared().update();
}

void ShellViewController::duplicateItem()
{
    auto* window = hostWindow();
    auto* delegate = appDelegate();
    if (!profile_ || !delegate)
        return;
    auto controller = MainWindowController::instantiate(delegate->factories());
    const bool local = profile_->isLocalShell();
    controller->showShell(profile_, local ? workingDirectory_ : std::nullopt);
    delegate->presentMainWindowController(std::move(controller), window,
                                          local ? std::optional<bool>(true) : std::nullopt);
}

void ShellViewController::downUploadFiles(int segment)
{
    if (segment == 1)
        downloadFiles();
    else if (segment == 0)
        uploadFiles();
}

void ShellViewController::downloadFiles()
{
    auto& preferences = profiles::VelkPreferences::shared();
    auto folder = preferences.fileDownloadLocation();
    if (folder && !preferences.askForEachDownload())
    {
        download(folder, selectionRect());
        return;
    }
    downloadFilesAs();
}

void ShellViewController::downloadFilesAs() { download(std::nullopt, selectionRect()); }

std::optional<QRect> ShellViewController::selectionRect() const
{
    if (!cathode_)
        return std::nullopt;
    return cathode_->firstRect(cathode_->selectedRange());
}

void ShellViewController::recordRemotePath(const std::string& path, bool download)
{
    if (!profile_)
        return;
    if (download)
        profile_->addDownloadHistory(path);
    else
        profile_->addUploadHistory(path);
    // A failed save keeps the path in memory only; the transfer goes on.
    if (auto context = profile_->managedObjectContext())
        (void)context->save();
}

void ShellViewController::startTransfer(const TransferRequest& request)
{
    // The transfer's own arguments are made from the profile as it is now, which sync may have changed
    // since the tab connected. sftp never runs a "LocalCommand".
    if (request.profile)
    {
        auto commands = profiles::LocalCommandApprovals::shared().unapproved(*request.profile);
        std::erase_if(commands, [](const auto& command) { return command.option == "LocalCommand"; });
        if (!allowLocalCommands(*request.profile, std::move(commands)))
            return;
    }
    if (auto& start = panels().startTransfer)
        start(request);
    else
        startTransferTask(request);
}

std::optional<std::string> ShellViewController::askForRemotePath(bool download)
{
    const RemotePathRequest request{
        download, profile_->name().value_or(app::LocalizedStrings::profileNameUnnamed()),
        download ? profile_->ordinaryDownloadHistory() : profile_->ordinaryUploadHistory(),
        hasKnownWorkingDirectory()};
    return panels().remotePath ? panels().remotePath(*this, request) : askRemotePath(*this, request);
}

void ShellViewController::download(std::optional<std::filesystem::path> folder,
                                   std::optional<QRect> sourceRect)
{
    if (!hostWindow() || !profile_)
        return;
    QPointer<ShellViewController> guard(this);
    auto remote = selectedRemotePath();
    if (!remote)
    {
        remote = askForRemotePath(true);
        if (!guard || !remote)
            return;
    }
    recordRemotePath(*remote, true);
    if (!folder)
    {
        folder = panels().downloadFolder ? panels().downloadFolder(*this) : chooseDownloadFolder(*this);
        if (!guard || !folder)
            return;
    }
    startTransfer({profile_, *folder, *remote, true, sourceRect});
}

void ShellViewController::uploadFiles()
{
    if (!hostWindow())
        return;
    QPointer<ShellViewController> guard(this);
    auto files = panels().uploadFiles ? panels().uploadFiles(*this) : chooseUploadFiles(*this);
    if (guard && !files.empty())
        upload(files);
}

void ShellViewController::upload(const std::vector<std::filesystem::path>& files)
{
    if (!hostWindow() || !profile_)
        return;
    std::optional<std::string> remote = workingDirectory_;
    if (!remote)
    {
        QPointer<ShellViewController> guard(this);
        remote = askForRemotePath(false);
        if (!guard || !remote)
            return;
    }
    recordRemotePath(*remote, false);
    for (const auto& file : files)
        startTransfer({profile_, file, *remote, false, std::nullopt});
}

void ShellViewController::enableQuickTransfer(QObject*)
{
    // After the sheet that asked ended: its modal loop is gone when the alert runs.
    QPointer<ShellViewController> guard(this);
    QMetaObject::invokeMethod(
        this,
        [guard] {
            if (guard)
                guard->enableQuickTransfer();
        },
        Qt::QueuedConnection);
}

void ShellViewController::enableQuickTransfer()
{
    if (workingDirectory_)
        return;
    if (!hostWindow())
        velk::fatal("The quick-transfer alert needs the tab's window");
    QPointer<ShellViewController> guard(this);
    const int response =
        panels().quickTransferAlert ? panels().quickTransferAlert(*this) : askQuickTransfer(*this);
    if (!guard || response != 1000 || !terminal_)
        return;
    terminal_->send(quickTransferCommand());
}

QMenu* ShellViewController::contextMenu(QMenu* proposed)
{
    if (!proposed || dynamic_cast<sessions::LocalShell*>(shell_.get()))
        return proposed;
    const auto items = proposed->actions();
    int separator = -1;
    for (int i = 0; i < items.size(); ++i)
        if (items[i]->data().toInt() == vavudud::view::Cathode::contextMenuSeparatorTag)
            separator = i;
    if (separator < 0)
        return proposed;
    // Before the item after the separator (none: appended); the titles are refined by validation below.
    QAction* before = separator + 1 < items.size() ? items[separator + 1] : nullptr;
    auto add = [&](const std::string& title, const char* action) {
        auto* item = new QAction(QString::fromStdString(title), proposed);
        item->setProperty(ActionSelectorProperty, QString::fromLatin1(action));
        QPointer<ShellViewController> guard(this);
        connect(item, &QAction::triggered, this, [guard, action, item] {
            if (guard)
                guard->performAction(action, item);
        });
        proposed->insertAction(before, item);
        validateMenuItem(action, *item);
        return item;
    };
    add(app::LocalizedStrings::commonActionDownloadFileFallback(), "downloadFiles:");
    // The Option-alternate of the item above: Qt menus have no alternates, so it is shown beside it.
    add(app::LocalizedStrings::commonActionDownloadFileAndSaveToFallback(), "downloadFilesAs:");
    add(app::LocalizedStrings::commonActionUploadFileFallback(), "uploadFiles:");
    auto* end = new QAction(proposed);
    end->setSeparator(true);
    proposed->insertAction(before, end);
    return proposed;
}

bool ShellViewController::handleDroppedFiles(const std::vector<std::string>& paths)
{
    // A local shell lets the view type the escaped paths.
    if (dynamic_cast<sessions::LocalShell*>(shell_.get()))
        return false;
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    upload(files);
    return true;
}

namespace
{
constexpr std::string_view TabActions[] = {
    "toggleConnect:", "reconnect:",       "showInspector:", "duplicateItem:",      "downUploadFiles:",
    "downloadFiles:", "downloadFilesAs:", "uploadFiles:",   "enableQuickTransfer:"};
} // namespace

bool ShellViewController::respondsToAction(std::string_view action) const
{
    return std::find(std::begin(TabActions), std::end(TabActions), action) != std::end(TabActions);
}

void ShellViewController::validateMenuItem(std::string_view action, QAction& item)
{
    ShellActionContext context;
    context.isSecureShell = secureShell() != nullptr;
    context.connected = isConnected();
    context.remotePath = selectedRemotePath();
    context.workingDirectory = workingDirectory_;
    const auto answer = validateShellAction(action, context);
    item.setEnabled(answer.enabled);
    if (answer.title)
        item.setText(QString::fromStdString(*answer.title));
    if (answer.checked)
    {
        item.setCheckable(true);
        item.setChecked(*answer.checked);
    }
}

void ShellViewController::performAction(std::string_view action, QObject* sender)
{
    if (action == "toggleConnect:")
        toggleConnect();
    else if (action == "reconnect:")
        reconnect();
    else if (action == "showInspector:")
        showInspector();
    else if (action == "duplicateItem:")
        duplicateItem();
    else if (action == "downUploadFiles:")
    {
        // Only a segmented control says which segment; anything else does nothing.
        if (sender && sender->property("selectedSegment").isValid())
            downUploadFiles(sender->property("selectedSegment").toInt());
    }
    else if (action == "downloadFiles:")
        downloadFiles();
    else if (action == "downloadFilesAs:")
        downloadFilesAs();
    else if (action == "uploadFiles:")
        uploadFiles();
    else if (action == "enableQuickTransfer:")
        enableQuickTransfer();
}

} // namespace velk::window
