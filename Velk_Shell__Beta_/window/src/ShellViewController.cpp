/*
 * A widget that hosts one terminal tab: a tool box row (status image, status text, connect and
 * inspector buttons) above a container for the terminal view. `setup` creates the `ShellTab` core
 * in `tab_` and a terminal view in `pendingCathode_`. When that view reports ready,
 * `cathodeDidBecomeReady` hands it to the core and starts the session. Most queries forward to
 * `tab_` and return empty before setup. The core reports back through the show and session
 * methods, which update the host window, tool box and touch bar. Transfers and prompts go through
 * the shared `panels()` hooks, falling back to built-in dialogs.
 */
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
#include <VelkAppUI/ProfileValuesAlert.hpp>
#include <VelkAppUI/TabTitle.hpp>
#include <VelkAppUI/TouchBarIdentifiers.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>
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
#include <string_view>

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
    // The Tool and frameless flags make the popover a top-level window of its own, owned by the
    // tab. The widget that has the focus now is remembered, to get the focus back on close. An
    // application-wide filter is installed so presses in any window can be seen.
    Popover(QWidget* tab, QWidget* content) : QFrame(tab, Qt::Tool | Qt::FramelessWindowHint)
    {
        setObjectName(QStringLiteral("popover"));
        // The popover deletes itself when closed, so callers never free it.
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
    // The filter is also removed in `closeEvent`; removing a filter that is not installed is
    // ignored.
    ~Popover() override { qApp->removeEventFilter(this); }
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    // Below the anchor (a rectangle in global coordinates), centred on it; above it when there is no room
    // below; moved inside the screen when it would leave it.
    void showUnder(const QRect& anchor)
    {
        auto* screen = parentWidget() ? parentWidget()->window()->screen() : nullptr;
        // With no screen, the area is the popover's own rectangle at the anchor's top-left, so the
        // clamps below pin the popover there.
        const QRect area = screen ? screen->availableGeometry() : QRect(anchor.topLeft(), size());
        // For example, an anchor from x 100 to 299 and a popover 480 px wide give x = 199 − 240 =
        // −41, before the clamp.
        QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 1);
        // The popover flips above the anchor only when it overflows the bottom and fits above. For
        // example, with an area bottom of 899, an anchor from y 680 to 700 and a height of 320, y
        // 701 would overflow, so y becomes 680 − 320 = 360.
        if (at.y() + height() > area.bottom() + 1 && anchor.top() - height() >= area.top())
            at.setY(anchor.top() - height());
        // The `max` keeps the range valid when the popover is wider or taller than the area; such
        // a popover aligns to the area's left or top edge.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
        move(at);
        show();
        raise();
        // Activating the window is what lets the content take the keyboard focus next.
        activateWindow();
        content_->setFocus();
    }

  protected:
    // A press on any widget of another window closes the popover without consuming the press.
    // Escape is consumed only when this popover owns the keyboard.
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
        // The filter is removed at once so that no more events reach a popover that is closing.
        qApp->removeEventFilter(this);
        // The tab's window is reactivated only if the popover was the active window, so closing it
        // from elsewhere does not steal activation.
        if (auto* tab = parentWidget(); tab && isActiveWindow())
            tab->window()->activateWindow();
        // The focus goes back only if the remembered widget still exists; the `QPointer` becomes
        // null when that widget is destroyed.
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

    // This is the content widget, owned by the popover through its layout.
    QWidget* content_ = nullptr;
    QPointer<QWidget> returnFocus_;
};

// Closes the tab's open popovers: one at a time.
void closePopovers(QWidget& tab)
{
    // Popovers are found as direct children named "popover", which is how the constructor names
    // them.
    for (auto* popover : tab.findChildren<QWidget*>(QStringLiteral("popover"), Qt::FindDirectChildrenOnly))
        popover->close();
}

// Stops the program, naming the operation, when it is called off the main thread.
void requireMainThread(const char* operation)
{
    if (!dispatch::isMainThread())
        velk::fatal("ShellViewController::{} called off the main thread", operation);
}

// Returns the hooks shared by every tab, created empty on first use and replaced by `setPanels`.
// An empty hook means the built-in dialog is used.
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
    // Any result other than `TransferCode`, including a cancel, yields no path.
    if (misc::ui::runSheetModal(*sheet, tab.window()) !=
        transfers::ui::OrdinaryTransferViewController::TransferCode)
        return std::nullopt;
    return sheet->remotePath();
}

// Returns the folder the user chose, with symbolic links resolved. If `canonical` fails, it
// returns an empty path and the folder as chosen is used instead.
std::optional<std::filesystem::path> chooseDownloadFolder(ShellViewController& tab)
{
    auto panel = ShellViewController::makeDownloadFolderPanel(&tab);
    if (misc::ui::runSheetModal(*panel, tab.window()) != QDialog::Accepted ||
        panel->selectedFiles().isEmpty())
        return std::nullopt;
    std::error_code ignored;
    auto chosen = std::filesystem::path(panel->selectedFiles().front().toStdString());
    auto resolved = std::filesystem::canonical(chosen, ignored);
    return resolved.empty() ? chosen : resolved;
}

std::vector<std::filesystem::path> chooseUploadFiles(ShellViewController& tab)
{
    auto panel = ShellViewController::makeUploadFilesPanel(&tab);
    std::vector<std::filesystem::path> files;
    // A cancelled panel yields an empty list, which callers treat as nothing to upload.
    if (misc::ui::runSheetModal(*panel, tab.window()) != QDialog::Accepted)
        return files;
    for (const auto& file : panel->selectedFiles())
        files.emplace_back(file.toStdString());
    return files;
}

// Returns 1000 for Continue and 1001 for anything else, including Cancel and closing the alert.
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
    // `disconnect()` drops every connection on the button, including the one the message box uses
    // to close itself, so only the handler connected next remains.
    howTo->disconnect();
    QObject::connect(howTo, &QPushButton::clicked, &alert, [] {
        if (auto* delegate = appDelegate())
            (void)delegate->sendAction("openFileTransferHowto:", nullptr);
    });
    misc::ui::runSheetModal(alert, tab.window());
    return alert.clickedButton() == proceed ? 1000 : 1001;
}

// Asked before a profile that was not typed here takes effect.
int askAboutProfileValues(ShellViewController& tab, const profiles::Profile& profile,
                          app::ui::ProfileValues kind, const std::vector<profiles::LocalCommand>& values)
{
    // `makeProfileValuesAlert` sets `proceed` to the button that means go ahead.
    QAbstractButton* proceed = nullptr;
    auto alert =
        app::ui::makeProfileValuesAlert(&tab,
                                        {kind, profile.name().value_or(profile.address().value_or("")),
                                         profile.isLocalShell(), values, sessions::workerEnvironmentNames()},
                                        proceed);
    misc::ui::runSheetModal(*alert, tab.window());
    // Returns 1000 if the proceed button was clicked, and 1001 for any other way of closing the
    // alert.
    return alert->clickedButton() == proceed ? 1000 : 1001;
}

// A test's panel when one is set, else the question itself; true for "Connect".
bool confirmProfileValues(
    ShellViewController& tab,
    const std::function<int(ShellViewController&, const std::vector<profiles::LocalCommand>&)>& panel,
    const profiles::Profile& profile, app::ui::ProfileValues kind,
    const std::vector<profiles::LocalCommand>& values)
{
    // Only 1000 counts as consent, from either the hook or the alert.
    return (panel ? panel(tab, values) : askAboutProfileValues(tab, profile, kind, values)) == 1000;
}

// Adds a task to the shared transfer manager and starts it. Nothing happens without a profile or
// when the task cannot be added.
void startTransferTask(const ShellViewController::TransferRequest& request)
{
    if (!request.profile)
        return;
    auto task = transfers::TransferManager::shared()->addTask(*request.profile, request.localURL,
                                                              request.remotePath, request.download);
    if (!task)
        return;
    std::optional<std::array<double, 4>> rect;
    // The source rectangle is passed on as four doubles in the order x, y, width, height.
    if (request.sourceRect)
        rect = std::array<double, 4>{static_cast<double>(request.sourceRect->x()),
                                     static_cast<double>(request.sourceRect->y()),
                                     static_cast<double>(request.sourceRect->width()),
                                     static_cast<double>(request.sourceRect->height())};
    (*task)->start(false, rect);
}

// Maps a session status to its image; `statusNone` and any unlisted value get the "none" image.
QImage statusImageFor(sessions::StatusImage image)
{
    using app::ui::Images;
    switch (image)
    {
        case sessions::StatusImage::statusAvailable: return Images::statusAvailable();
        case sessions::StatusImage::statusPartiallyAvailable: return Images::statusPartiallyAvailable();
        case sessions::StatusImage::statusUnavailable: return Images::statusUnavailable();
        case sessions::StatusImage::statusNone: break;
    }
    return Images::statusNone();
}

// These are the touch bar items of a terminal tab, in the order they are shown.
std::vector<std::string> touchBarItems()
{
    namespace touchbar = app::ui::touchbar;
    return {std::string(touchbar::Reconnect), std::string(touchbar::ShellDownUpload),
            std::string(touchbar::ShellReset), std::string(touchbar::ShellHardReset)};
}

// Looks up the profile's colour scheme, falling back to the basic themes when it is not found,
// then picks the light or dark member for the current appearance.
vavudud::Theme themeFor(profiles::Profile& profile)
{
    auto& manager = vavudud::view::ThemeManager::shared();
    const auto& themes = manager.themes();
    auto found = themes.find(profile.colorScheme());
    const auto& pair = found != themes.end() ? found->second : manager.basicThemes();
    return misc::ui::isLightAppearance() ? pair.light : pair.dark;
}

} // namespace

// Forwards to `ShellTab`, so the factory applies to every tab created afterwards.
void ShellViewController::setSessionFactory(SessionFactory factory)
{
    ShellTab::setSessionFactory(std::move(factory));
}

namespace
{

// A transfer panel with its texts, opening in the home folder: without a folder it opens in the program's
// working directory, wherever it was started from (a checkout, /), and Return takes that.
std::unique_ptr<QFileDialog> makeTransferPanel(QWidget* parent, std::string_view title,
                                               std::string_view message, std::string_view accept)
{
    // A `string_view` need not end in a null character, so it is converted with an explicit
    // length.
    auto panel = std::make_unique<QFileDialog>(parent, QString::fromUtf8(title.data(), title.size()));
    panel->setLabelText(QFileDialog::LookIn, QString::fromUtf8(message.data(), message.size()));
    panel->setLabelText(QFileDialog::Accept, QString::fromUtf8(accept.data(), accept.size()));
    panel->setDirectory(QDir::home());
    return panel;
}

} // namespace

// Picks one folder; hidden folders are listed, and "." and ".." are not.
std::unique_ptr<QFileDialog> ShellViewController::makeDownloadFolderPanel(QWidget* parent)
{
    auto panel = makeTransferPanel(parent, app::LocalizedStrings::downloadSavePanelTitle(),
                                   app::LocalizedStrings::downloadSavePanelMessage(),
                                   app::LocalizedStrings::commonActionSave());
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
    return panel;
}

// Picks one or more existing files; hidden entries are listed.
std::unique_ptr<QFileDialog> ShellViewController::makeUploadFilesPanel(QWidget* parent)
{
    auto panel = makeTransferPanel(parent, app::LocalizedStrings::uploadPanelTitle(),
                                   app::LocalizedStrings::uploadPanelMessage(),
                                   app::LocalizedStrings::commonActionUpload());
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    return panel;
}

// Replaces all hooks at once; tabs read them when they need one, so the change reaches open tabs
// too.
void ShellViewController::setPanels(Panels installed) { panels() = std::move(installed); }

ShellViewController::ShellViewController(QWidget* parent)
    : QWidget(parent),
      // Held only here: the view's weak hold on this delegate ends with the tab.
      cathodeDelegate_(static_cast<vavudud::view::CathodeDelegate*>(this),
                       [](vavudud::view::CathodeDelegate*) {}),
      touchBar_("io.velkssh.touchbar.terminal", touchBarItems())
{
    // The tool box lays out the status image, the status text (which takes the spare width), the
    // connect button and the inspector button, in that order.
    toolBox_ = new QWidget(this);
    auto* tools = new QHBoxLayout(toolBox_);
    tools->setContentsMargins(6, 2, 6, 2);
    statusImageView_ = new QLabel(toolBox_);
    statusTextField_ = new QLabel(toolBox_);
    toggleConnectButton_ = new QPushButton(toolBox_);
    showInspectorButton_ = new QPushButton(toolBox_);
    // The info icon is tinted with the button's text colour, so it matches the current palette.
    showInspectorButton_->setIcon(QIcon(QPixmap::fromImage(app::ui::tintedImage(
        app::ui::Images::actionInfo(), showInspectorButton_->palette().color(QPalette::ButtonText)))));
    showInspectorButton_->setToolTip(QStringLiteral("Show Inspector"));
    showInspectorButton_->setFlat(true);
    // The tool box is for the mouse: typing stays in the terminal.
    toggleConnectButton_->setFocusPolicy(Qt::NoFocus);
    showInspectorButton_->setFocusPolicy(Qt::NoFocus);
    statusTextField_->setCursor(Qt::PointingHandCursor);
    // This widget's `eventFilter` turns a click on the status text into the connection log.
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
    // The tool box stays hidden until `setup` or a session status shows it.
    toolBox_->hide();
    // Until a session says otherwise: only the reconnect item needs an SSH session.
    touchBar_.setEnabled(std::string(app::ui::touchbar::ShellDownUpload), false);
    observePreferences();
}

void ShellViewController::observePreferences()
{
    // Main queue; a handler after the tab went does nothing.
    QPointer<ShellViewController> guard(this);
    // Wraps a terminal action in a notification handler that runs only while this tab and its
    // terminal both exist.
    auto onTerminal = [guard](auto action) {
        return [guard, action](const foundation::Notification&) {
            if (guard && guard->terminal())
                action(*guard->terminal());
        };
    };
    // The tokens are kept in `observers_`, one for each notification observed below.
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The terminal follows the preferences' values; the notifications only say that they changed.
    observers_.push_back(center.addObserver(
        std::string(app::notifications::CursorShapeDidChange), nullptr, dispatch::Queue::mainPtr(),
        onTerminal([](vavudud::Terminal& terminal) {
            terminal.setDefaultCursorShape(profiles::VelkPreferences::shared().cursorShape());
        })));
    observers_.push_back(center.addObserver(
        std::string(app::notifications::FontDidChange), nullptr, dispatch::Queue::mainPtr(),
        onTerminal([](vavudud::Terminal& terminal) {
            const auto font = profiles::VelkPreferences::shared().terminalFont();
            terminal.setTextFont(misc::ui::makeFont(font.name, font.pointSize, std::nullopt, 12));
        })));
    observers_.push_back(center.addObserver(
        std::string(app::notifications::ThinStrokesDidChange), nullptr, dispatch::Queue::mainPtr(),
        onTerminal([](vavudud::Terminal& terminal) {
            terminal.setUseThinStrokes(profiles::VelkPreferences::shared().useThinStrokes());
        })));
}

void ShellViewController::cathodeDidResizeToGridSize(vavudud::view::Cathode&, winsize gridSize)
{
    requireMainThread(__func__);
    auto* window = hostWindow();
    if (!window)
        return;
    const auto text = QStringLiteral("%1 x %2").arg(gridSize.ws_col).arg(gridSize.ws_row);
    // One overlay serves the whole life of the tab.
    if (!bezelAlert_)
        bezelAlert_ = new appkit::Bezel(this);
    bezelAlert_->show(text, std::chrono::milliseconds(1000));
}

void ShellViewController::cathodeDidChangeMinimumContentSize(vavudud::view::Cathode&, QSizeF size)
{
    // Deferred to the main queue and guarded, because the tab may close before the work runs. The
    // size becomes the window's central widget's minimum size.
    dispatch::Queue::main().async([guard = QPointer<ShellViewController>(this), size] {
        if (!guard)
            return;
        if (auto* window = guard->hostWindow(); window && window->centralWidget())
            window->centralWidget()->setMinimumSize(size.toSize());
    });
}

ShellViewController::~ShellViewController()
{
    // The only strong reference to the delegate is dropped before the core closes, so the view's
    // weak reference is already expired during the close.
    cathodeDelegate_.reset();
    if (tab_)
        tab_->close();
}

// This and the accessors below return empty, null or false while `tab_` is null, which is the case
// before `setup`.
std::shared_ptr<vavudud::Terminal> ShellViewController::terminal() const
{
    return tab_ ? tab_->terminal() : nullptr;
}

std::shared_ptr<sessions::ShellInterface> ShellViewController::shell() const
{
    return tab_ ? tab_->shell() : nullptr;
}

sessions::SecureShell* ShellViewController::secureShell() const
{
    return tab_ ? tab_->secureShell() : nullptr;
}

std::optional<std::string> ShellViewController::sessionError() const
{
    return tab_ ? tab_->sessionError() : std::nullopt;
}

std::shared_ptr<profiles::Profile> ShellViewController::profile() const
{
    return tab_ ? tab_->profile() : nullptr;
}

void ShellViewController::runAfterFirstOutput(std::function<void()> action)
{
    if (tab_)
        tab_->runAfterFirstOutput(std::move(action));
}

bool ShellViewController::isRequestingSecureInput() const { return tab_ && tab_->isRequestingSecureInput(); }

bool ShellViewController::isReconnecting() const { return tab_ && tab_->isReconnecting(); }

void ShellViewController::setIsReconnecting(bool value)
{
    if (tab_)
        tab_->setIsReconnecting(value);
}

std::optional<std::string> ShellViewController::sessionTitle() const
{
    return tab_ ? tab_->sessionTitle() : std::nullopt;
}

std::optional<std::string> ShellViewController::terminalTitle() const
{
    return tab_ ? tab_->terminalTitle() : std::nullopt;
}

std::optional<std::string> ShellViewController::workingDirectory() const
{
    return tab_ ? tab_->workingDirectory() : std::nullopt;
}

std::optional<std::string> ShellViewController::currentDocument() const
{
    return tab_ ? tab_->currentDocument() : std::nullopt;
}

std::filesystem::path ShellViewController::outputTrackingFolder() const
{
    return tab_ ? tab_->outputTrackingFolder() : std::filesystem::path();
}

// Returns null while the tab is not inside any `appkit::Window`.
appkit::Window* ShellViewController::hostWindow() const
{
    // A tabbed window is a child of its tab host: the nearest window up the parents is ours.
    for (auto* up = parentWidget(); up; up = up->parentWidget())
        if (auto* found = qobject_cast<appkit::Window*>(up))
            return found;
    return nullptr;
}

vavudud::view::Cathode* ShellViewController::cathode() const { return cathode_; }

// Creates the core and its terminal view from the current preferences. It must run on the main
// thread and needs a non-null profile.
void ShellViewController::setup(std::shared_ptr<profiles::Profile> profile,
                                const std::optional<std::string>& workingDirectory, appkit::Window* window)
{
    requireMainThread(__func__);
    auto& preferences = profiles::VelkPreferences::shared();
    const auto fontDescription = preferences.terminalFont();
    ShellTab::TerminalSettings settings;
    settings.font = misc::ui::makeFont(fontDescription.name, fontDescription.pointSize, std::nullopt, 12);
    // The window's content rectangle, not this widget's: a tab not laid out yet has no size of its own.
    const QSize content = window ? window->contentRectInWindow().size() : size();
    // The grid is derived from the font and the content size; a larger font in the same window
    // gives fewer columns and rows.
    settings.gridSize = vavudud::view::Cathode::gridSize(settings.font, QSizeF(content));
    settings.theme = themeFor(*profile);
    settings.cursorShape = preferences.cursorShape();
    settings.useThinStrokes = preferences.useThinStrokes();
    // Creates the core with this controller as the object it reports to.
    tab_ = ShellTab::create(std::move(profile), workingDirectory, settings, this);

    // The view waits in `pendingCathode_` until it reports ready. `cathode_` is a non-owning
    // pointer to the same object.
    pendingCathode_ = tab_->terminal()->makeCathode();
    cathode_ = dynamic_cast<vavudud::view::Cathode*>(pendingCathode_.get());
    if (!cathode_)
        velk::fatal("The terminal view is not installed");
    cathode_->setDelegate(cathodeDelegate_);
    containerView_->layout()->addWidget(cathode_->view());
    // The terminal view takes the focus only when the tab is in a window.
    if (window)
        cathode_->view()->setFocus();
    toolBox_->hide();
    // The reconnect item is enabled only for a secure shell session.
    touchBar_.setEnabled(std::string(app::ui::touchbar::Reconnect), secureShell() != nullptr);
    // The tool box is shown only for a session that is not a local shell.
    if (tab_->shell() && !tab_->isLocalShell())
        setToolBoxVisible(true);
}

void ShellViewController::setToolBoxVisible(bool visible)
{
    // `isVisibleTo(this)` ignores whether the tab itself is shown, so hidden tabs still track the
    // state. An unchanged value does nothing.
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
    // A range of 0 to 0 makes the bar a busy indicator with no progress value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 8);
    // The window takes the spinner as the tab's accessory.
    window->setTabAccessory(spinner);
}

// --- What the tab's core shows through this view ---------------------------------------------------------

bool ShellViewController::isInWindow() const { return hostWindow() != nullptr; }

void ShellViewController::showTitles(const Titles& titles)
{
    auto* window = hostWindow();
    if (!window)
        return;
    window->setTitle(QString::fromStdString(titles.window));
    QImage icon;
    // The tab icon comes from the profile's icon name and name; with no profile, the icon stays
    // null.
    if (auto shown = profile())
        icon = app::ui::IconManager::shared().tabIcon(shown->iconName(), shown->name().value_or(""));
    // The path part in grey, then the titles. The tab bar lays the icon out itself, so the title keeps
    // only its side of cutting (the end with an icon, the start without) from the attributed title.
    const QString text = QString::fromStdString(titles.toolTip());
    const auto title = app::ui::makeAttributedTitle(text, icon);
    // The length of the path part is counted in `QString` units, which is how the window knows how
    // many leading characters to grey.
    window->setTabTitle(text, title.image, QString::fromStdString(titles.tabPath).size(), title.elideMode);
    window->setTabToolTip(text);
}

void ShellViewController::showRepresentedPath(const std::optional<std::string>& path)
{
    if (auto* window = hostWindow())
        window->setRepresentedPath(path ? QString::fromStdString(*path) : QString());
}

void ShellViewController::showSessionStatus(const SessionStatus& status)
{
    setToolBoxVisible(status.toolBoxVisible);
    setSpinnerVisible(status.spinner);
    toggleConnectButton_->setText(QString::fromStdString(status.connectTitle));
    toggleConnectButton_->setEnabled(status.connectEnabled);
    statusTextField_->setText(QString::fromStdString(status.summary));
    statusImageView_->setPixmap(QPixmap::fromImage(statusImageFor(status.image)));
    const auto imageName = sessions::name(status.image);
    // The image's name is also stored as the dynamic property "statusImage".
    statusImageView_->setProperty("statusImage",
                                  QString::fromUtf8(imageName.data(), static_cast<int>(imageName.size())));
}

void ShellViewController::sessionDidStart(bool secure)
{
    // Undo in the terminal view is allowed only while a session runs.
    if (cathode_)
        cathode_->setAllowsUndo(true);
    setTouchBarTransferEnabled(secure);
}

void ShellViewController::sessionDidEnd()
{
    if (cathode_)
    {
        cathode_->perform(vavudud::view::Cathode::Action::hideAlternateScreen);
        cathode_->perform(vavudud::view::Cathode::Action::fullResetKeepScrollback);
        cathode_->setAllowsUndo(false);
    }
    setTouchBarTransferEnabled(false);
}

void ShellViewController::sessionWasDropped()
{
    // A dropped session hides the tool box and turns off reconnect from the touch bar.
    setToolBoxVisible(false);
    touchBar_.setEnabled(std::string(app::ui::touchbar::Reconnect), false);
}

void ShellViewController::closeWindow()
{
    if (auto* window = hostWindow())
        window->performClose();
}

void ShellViewController::ringBell() { QApplication::beep(); }

bool ShellViewController::confirmLoosenedChecks(const profiles::Profile& profile,
                                                const std::vector<profiles::LocalCommand>& checks)
{
    // Uses the test hook when one is installed, and the built-in alert otherwise.
    return confirmProfileValues(*this, panels().loosenedChecksAlert, profile,
                                app::ui::ProfileValues::loosenedChecks, checks);
}

bool ShellViewController::confirmLocalCommands(const profiles::Profile& profile,
                                               const std::vector<profiles::LocalCommand>& commands)
{
    return confirmProfileValues(*this, panels().localCommandAlert, profile, app::ui::ProfileValues::commands,
                                commands);
}

// --- Commands ------------------------------------------------------------------------------------------

void ShellViewController::toggleConnect()
{
    if (tab_)
        tab_->toggleConnect();
}

void ShellViewController::reconnect()
{
    if (tab_)
        tab_->reconnect();
}

void ShellViewController::updateTitle()
{
    requireMainThread(__func__);
    // Without a core, titles composed from empty input still give the window a title.
    if (tab_)
        tab_->updateTitle();
    else if (hostWindow())
        showTitles(composeTitles({}));
}

void ShellViewController::showInspector()
{
    auto* shell = secureShell();
    auto* window = hostWindow();
    // The inspector needs a core, a secure shell and a window; otherwise nothing happens.
    if (!tab_ || !shell || !window)
        return;
    const auto grid = terminal()->gridSize();
    // Other popovers are closed first, so at most one is open at a time.
    closePopovers(*this);
    auto* inspector = new SSHInspectorView();
    inspector->setObjectName(QStringLiteral("inspector"));
    // The cast yields null when the shell does not log text; the inspector receives that null as
    // it is.
    auto session = std::dynamic_pointer_cast<sessions::TextStorageLogging>(tab_->shell());
    inspector->configure(session, profile()->user(), grid.ws_col, grid.ws_row, workingDirectory());
    inspector->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* popover = new Popover(this, inspector);
    popover->setWindowTitle(QStringLiteral("Inspector"));
    popover->resize(480, 320);
    // Under the window's title label; the window's top edge when there is none.
    QRect anchor(window->mapToGlobal(QPoint(0, 0)), QSize(window->width(), 0));
    // The anchor becomes the label named "TitleToolbarItem", but only while that label is visible.
    if (auto* label = window->findChild<QLabel*>(QStringLiteral("TitleToolbarItem"));
        label && label->isVisible())
        anchor = QRect(label->mapToGlobal(QPoint(0, 0)), label->size());
    popover->showUnder(anchor);
}

void ShellViewController::showConnectionLog()
{
    auto session = std::dynamic_pointer_cast<sessions::TextStorageLogging>(shell());
    // The log needs a secure shell whose shell keeps a text log.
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
    // The log opens under the status text that was clicked to open it.
    popover->showUnder(QRect(statusTextField_->mapToGlobal(QPoint(0, 0)), statusTextField_->size()));
}

void ShellViewController::changeEvent(QEvent* event)
{
    // The light or dark member of the profile's theme follows the desktop's appearance.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    {
        if (tab_)
            tab_->terminal()->setTheme(themeFor(*tab_->profile()));
        // The title is rebuilt as well, for tabs that are in a window.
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
        // The release is consumed, so the label itself never sees it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ShellViewController::setTouchBarTransferEnabled(bool enabled)
{
    touchBar_.setEnabled(std::string(app::ui::touchbar::ShellDownUpload), enabled);
}

// --- The terminal view's reports (main thread) -----------------------------------------------------------

void ShellViewController::cathodeDidBecomeReady(vavudud::view::Cathode& cathode, winsize gridSize)
{
    // Only the first ready report from the pending view counts. After it, `pendingCathode_` is
    // empty, so repeated or unrelated reports do nothing.
    if (!tab_ || !pendingCathode_ || pendingCathode_.get() != &cathode)
        return;
    // Ownership of the view passes to the core; `cathode_` still points at it.
    tab_->attach(std::move(pendingCathode_), gridSize);
    if (tab_->needsLocalCommandApproval())
    {
        // The question is a window-modal sheet: asked from a Qt event, never inside main-queue work.
        QMetaObject::invokeMethod(
            this,
            [tab = std::weak_ptr<ShellTab>(tab_)] {
                if (auto alive = tab.lock())
                    alive->start();
            },
            Qt::QueuedConnection);
    }
    else
        tab_->start();
    if (cathode_ && cathode_->view())
        cathode_->view()->setFocus();
}

void ShellViewController::cathodeDidBecomeKey(vavudud::view::Cathode&) { setHasKeyboardFocus(true); }

void ShellViewController::cathodeDidResignKey(vavudud::view::Cathode&) { setHasKeyboardFocus(false); }

QMenu* ShellViewController::cathodeMenu(vavudud::view::Cathode&, QMenu* proposed)
{
    return contextMenu(proposed);
}

bool ShellViewController::cathodeHandleDroppedFiles(vavudud::view::Cathode&,
                                                    const std::vector<std::string>& paths)
{
    return handleDroppedFiles(paths);
}

void ShellViewController::cathodeDidChangeSelection(vavudud::view::Cathode& cathode)
{
    // Every echo moves the empty selection with the cursor: that names no path, and the selected text and
    // working directory are not worth reading for it.
    touchBarDownloadEnabled_ = cathode.selectedRange().length > 0 && selectedRemotePath().has_value();
}

vavudud::MetaKey ShellViewController::metaKey(vavudud::view::Cathode&)
{
    auto& preferences = profiles::VelkPreferences::shared();
    // Returns `none` unless Option is used as Meta; otherwise it returns the stored option, cast
    // to the view's enum.
    if (!preferences.useOptionAsMeta())
        return vavudud::MetaKey::none;
    return static_cast<vavudud::MetaKey>(preferences.metaKeyOption());
}

// --- Transfers and the other commands --------------------------------------------------------------------

bool ShellViewController::isConnected() const { return tab_ && tab_->isConnected(); }

std::optional<std::string> ShellViewController::selectedRemotePath() const
{
    if (!cathode_)
        return std::nullopt;
    // The selected text, its length and the working directory together decide whether the
    // selection names a remote path.
    return window::selectedRemotePath(cathode_->selectedString(), cathode_->selectedRange().length,
                                      workingDirectory());
}

void ShellViewController::setHasKeyboardFocus(bool value)
{
    requireMainThread(__func__);
    // Only a real change updates the shared secure event input.
    if (hasKeyboardFocus_ == value)
        return;
    hasKeyboardFocus_ = value;
    sessions::SecureEventInput::shared().update();
}

// Opens the same profile in a new main window, presented relative to this tab's window. A local
// shell also keeps its working directory.
void ShellViewController::duplicateItem()
{
    auto* window = hostWindow();
    auto* delegate = appDelegate();
    if (!profile() || !delegate)
        return;
    auto controller = MainWindowController::instantiate(delegate->factories());
    const bool local = profile()->isLocalShell();
    if (!controller->showShell(profile(), local ? workingDirectory() : std::nullopt))
        return;
    delegate->presentMainWindowController(std::move(controller), window,
                                          local ? std::optional<bool>(true) : std::nullopt);
}

void ShellViewController::downUploadFiles(int segment)
{
    // Segment 1 downloads and segment 0 uploads; any other segment does nothing.
    if (segment == 1)
        downloadFiles();
    else if (segment == 0)
        uploadFiles();
}

void ShellViewController::downloadFiles()
{
    if (!profile() || profile()->isLocalShell())
        return;
    auto& preferences = profiles::VelkPreferences::shared();
    auto folder = preferences.fileDownloadLocation();
    // A saved download folder is used directly unless the preferences ask for each download;
    // otherwise the user picks a folder.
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
    // Returns the on-screen rectangle of the selection's start, used as the transfer's source
    // rectangle.
    return cathode_->firstRect(cathode_->selectedRange());
}

void ShellViewController::recordRemotePath(const std::string& path, bool download)
{
    if (!profile())
        return;
    if (download)
        profile()->addDownloadHistory(path);
    else
        profile()->addUploadHistory(path);
    // A failed save keeps the path in memory only; the transfer goes on.
    if (auto context = profile()->managedObjectContext())
        (void)context->save();
}

void ShellViewController::startTransfer(const TransferRequest& request)
{
    // The task asks about what its profile would run or loosen as it starts, as every resume does.
    if (auto& start = panels().startTransfer)
        start(request);
    else
        startTransferTask(request);
}

std::optional<std::string> ShellViewController::askForRemotePath(bool download)
{
    // The name falls back to the "unnamed" title. The history matches the direction, and the
    // quick-transfer button is hidden when the working directory is known. `profile()` must not be
    // null here.
    const RemotePathRequest request{
        download, profile()->name().value_or(app::LocalizedStrings::profileNameUnnamed()),
        download ? profile()->ordinaryDownloadHistory() : profile()->ordinaryUploadHistory(),
        hasKnownWorkingDirectory()};
    return panels().remotePath ? panels().remotePath(*this, request) : askRemotePath(*this, request);
}

void ShellViewController::download(std::optional<std::filesystem::path> folder,
                                   std::optional<QRect> sourceRect)
{
    // Transfers need a host: a local shell's profile names none.
    if (!hostWindow() || !profile() || profile()->isLocalShell())
        return;
    // The remote path comes first, from the selection or else by asking, and is recorded. Only
    // then is the folder chosen. Each modal step may close the tab, so the guard is checked after
    // each one.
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
    startTransfer({profile(), *folder, *remote, true, sourceRect});
}

void ShellViewController::uploadFiles()
{
    if (!hostWindow() || !profile() || profile()->isLocalShell())
        return;
    QPointer<ShellViewController> guard(this);
    auto files = panels().uploadFiles ? panels().uploadFiles(*this) : chooseUploadFiles(*this);
    if (guard && !files.empty())
        upload(files);
}

void ShellViewController::upload(const std::vector<std::filesystem::path>& files)
{
    if (!hostWindow() || !profile() || profile()->isLocalShell())
        return;
    // The files go to the shell's working directory when it is known, and otherwise to a path the
    // user is asked for.
    std::optional<std::string> remote = workingDirectory();
    if (!remote)
    {
        QPointer<ShellViewController> guard(this);
        remote = askForRemotePath(false);
        if (!guard || !remote)
            return;
    }
    recordRemotePath(*remote, false);
    // Each file becomes a task of its own, all sharing the same remote folder.
    for (const auto& file : files)
        startTransfer({profile(), file, *remote, false, std::nullopt});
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

// Does nothing when the working directory is already known. When the user answers Continue and a
// terminal exists, it sends the quick-transfer command to that terminal.
void ShellViewController::enableQuickTransfer()
{
    if (workingDirectory())
        return;
    // Stops the program without a window, since the alert is shown as a sheet of that window.
    if (!hostWindow())
        velk::fatal("The quick-transfer alert needs the tab's window");
    QPointer<ShellViewController> guard(this);
    const int response =
        panels().quickTransferAlert ? panels().quickTransferAlert(*this) : askQuickTransfer(*this);
    // Only Continue (1000) sends the command, and only if the tab still exists.
    if (!guard || response != 1000 || !terminal())
        return;
    terminal()->send(quickTransferCommand());
}

QMenu* ShellViewController::contextMenu(QMenu* proposed)
{
    // A local shell's menu, or a null menu, is returned unchanged.
    if (!proposed || dynamic_cast<sessions::LocalShell*>(shell().get()))
        return proposed;
    const auto items = proposed->actions();
    int separator = -1;
    // The loop keeps the last separator that carries the tag.
    for (int i = 0; i < items.size(); ++i)
        if (items[i]->data().toInt() == vavudud::view::Cathode::ContextMenuSeparatorTag)
            separator = i;
    // A menu without the tagged separator gets no transfer items.
    if (separator < 0)
        return proposed;
    // Before the item after the separator (none: appended); the titles are refined by validation below.
    QAction* before = separator + 1 < items.size() ? items[separator + 1] : nullptr;
    auto add = [&](const std::string& title, const char* action) {
        auto* item = new QAction(QString::fromStdString(title), proposed);
        // The selector is kept as a property, and the click runs it through `performAction` only
        // while the tab exists.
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
    if (dynamic_cast<sessions::LocalShell*>(shell().get()))
        return false;
    // For a remote shell, the dropped paths are uploaded to the working directory and the drop is
    // reported as handled.
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    upload(files);
    return true;
}

namespace
{
// These are the selectors this tab answers, the same set that `performAction` handles.
constexpr std::string_view TabActions[] = {
    "toggleConnect:", "reconnect:",       "showInspector:", "duplicateItem:",      "downUploadFiles:",
    "downloadFiles:", "downloadFilesAs:", "uploadFiles:",   "enableQuickTransfer:"};
} // namespace

bool ShellViewController::respondsToAction(std::string_view action) const
{
    // Matches the selector text exactly, including the trailing colon.
    return std::find(std::begin(TabActions), std::end(TabActions), action) != std::end(TabActions);
}

void ShellViewController::validateMenuItem(std::string_view action, QAction& item)
{
    // The enabled state, and the optional title and check mark, come from `validateShellAction`
    // using the tab's current connection and paths.
    ShellActionContext context;
    context.isSecureShell = secureShell() != nullptr;
    context.connected = isConnected();
    context.remotePath = selectedRemotePath();
    context.workingDirectory = workingDirectory();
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
    // Dispatches a selector to its command; an unknown selector does nothing.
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
