/*
 * Builds and runs one main window: an appkit::Window with a fixed-height toolbar holding the
 * window title, a transfer button with a progress bar drawn over it, and a tab-overview button,
 * plus a central content widget that is either the hosts list or a shell tab. instantiate creates
 * the controller inside a shared_ptr and subscribes it, through weak references, to the shared
 * TransferManager's insert, remove and progress notifications. Those notifications add or remove
 * the transfer item and keep its progress current. New windows without a remembered frame are
 * sized to an 80 by 24 terminal grid. A process-wide delegate pointer, set through setAppDelegate,
 * lets the new-tab request present another controller.
 */
#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <AppKit/TabHost.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkCore/Fatal.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkTransfers/TransferList.hpp>
#include <VelkTransfersCore/TransferManager.hpp>

#include <Logging/Logging.hpp>
#include <Misc/GridSize.hpp>
#include <MiscUI/FontMetrics.hpp>
#include <MiscUI/Panels.hpp>
#include <VavuDud/Cathode.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QSizePolicy>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <cmath>

namespace velk::window
{

namespace
{
// A function-local static gives the process exactly one delegate slot; it holds null until
// setAppDelegate stores a pointer, and the reference return lets setAppDelegate assign through it.
AppDelegateInterface*& installedDelegate()
{
    static AppDelegateInterface* delegate = nullptr;
    return delegate;
}
} // namespace

// newWindowForTab reads this slot at request time, so with no delegate installed the new-tab
// request does nothing.
AppDelegateInterface* appDelegate() { return installedDelegate(); }
void setAppDelegate(AppDelegateInterface* delegate) { installedDelegate() = delegate; }

// The order matters: the autosave name is applied before fitStandardGrid runs, and the toolbar is
// added before it, so the grid fit sees both the remembered-frame flag and the toolbar's height in
// the window chrome.
MainWindowController::MainWindowController(Factories factories)
    : factories_(std::move(factories)), window_(new appkit::Window)
{
    // The result is kept in frameRemembered_, and fitStandardGrid leaves the size alone when it is
    // true.
    frameRemembered_ = window_->setFrameAutosaveName(QString::fromLatin1(MainWindowFrameName));
    toolbar_ = new QToolBar(window_);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // Assistive tools find every main window under one identifier.
    window_->setObjectName(QString::fromLatin1(MainWindowAccessibilityIdentifier));
    titleLabel_ = new QLabel(toolbar_);
    titleLabel_->setObjectName(QStringLiteral("TitleToolbarItem"));
    // Each call makes a new spacer, because a widget can sit in only one place and the title needs
    // one on each side to stay centred.
    const auto flexibleSpace = [this] {
        auto* spacer = new QWidget(toolbar_);
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return spacer;
    };
    // The transfer item: its button, with the progress indicator drawn over it while transfers run; the
    // button stays, so a click opens the list whatever it shows.
    transferBox_ = new QWidget(toolbar_);
    auto* box = new QHBoxLayout(transferBox_);
    box->setContentsMargins(0, 0, 0, 0);
    transferItem_ = new QToolButton(transferBox_);
    transferItem_->setObjectName(QStringLiteral("TransferListToolbarItem"));
    transferItem_->setToolTip(QStringLiteral("Transfers"));
    transferItem_->setFixedSize(40, 28);
    // A child of the button, so it is painted on top of it. With the 40 by 28 button, the 6 and 10
    // pixel insets leave a bar 28 wide and 8 high.
    progress_ = new QProgressBar(transferItem_);
    progress_->setGeometry(transferItem_->rect().adjusted(6, 10, -6, -10));
    // The scale used by updateOverallProgress: a fraction of 0.25 becomes the value 250.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    // Clicks pass through the bar to the button underneath.
    progress_->setAttribute(Qt::WA_TransparentForMouseEvents);
    progress_->hide();
    box->addWidget(transferItem_);
    tabOverviewItem_ = new QToolButton(toolbar_);
    tabOverviewItem_->setText(QStringLiteral("\u25A6"));
    tabOverviewItem_->setToolTip(QStringLiteral("Show All Tabs"));
    // Space, flexible space, the title, flexible space, then the transfer and tab-overview items.
    auto* space = new QWidget(toolbar_);
    space->setFixedWidth(8);
    toolbar_->addWidget(space);
    toolbar_->addWidget(flexibleSpace());
    toolbar_->addWidget(titleLabel_);
    toolbar_->addWidget(flexibleSpace());
    // addWidget returns the action that stands for the widget. It is kept so that
    // updateTransferListToolbarItem can remove the item and insert it again without rebuilding it.
    transferAction_ = toolbar_->addWidget(transferBox_);
    tabOverviewAction_ = toolbar_->addWidget(tabOverviewItem_);
    window_->addToolBar(toolbar_);
    // The bar keeps the height it has with every item in it: the transfer item comes and goes with the
    // transfer list, and the content (every terminal's grid) must not move when it does.
    toolbar_->setFixedHeight(toolbar_->sizeHint().height());
    // The bar is for the mouse: typing stays in the content.
    for (QWidget* item : {static_cast<QWidget*>(transferItem_), static_cast<QWidget*>(tabOverviewItem_)})
        item->setFocusPolicy(Qt::NoFocus);
    fitStandardGrid();
    connect(transferItem_, &QToolButton::clicked, this, [this] { showTransferList(); });
    // The title label mirrors every window-title change.
    connect(window_, &QWidget::windowTitleChanged, titleLabel_, &QLabel::setText);
    connect(tabOverviewItem_, &QToolButton::clicked, this, [this] {
        // With no tab group there is no overview to show, and the click is ignored.
        if (window_ && window_->tabGroup())
            window_->tabGroup()->overviewButton()->click();
    });
}

// Only a fresh window is resized. If a frame was restored, or the window already belongs to a tab
// group, it keeps its size. The content size of an 80 by 24 grid in the preferred terminal font is
// rounded up to whole pixels, and the chrome (window size minus content rect, toolbar included) is
// added. For example, cells of 645.6 by 374.2 become 646 by 375 before the chrome is added.
void MainWindowController::fitStandardGrid()
{
    if (!window_ || frameRemembered_ || window_->tabGroup())
        return;
    constexpr unsigned short StandardColumns = 80;
    constexpr unsigned short StandardRows = 24;
    const auto description = profiles::VelkPreferences::shared().terminalFont();
    const auto font = misc::ui::makeFont(description.name, description.pointSize, std::nullopt, 12);
    const QSizeF cells =
        vavudud::view::Cathode::contentSize(font, misc::gridSize(StandardColumns, StandardRows));
    const QSize content(static_cast<int>(std::ceil(cells.width())),
                        static_cast<int>(std::ceil(cells.height())));
    const QSize bars = window_->size() - window_->contentRectInWindow().size();
    window_->resize(content + bars);
}

bool MainWindowController::hasTransferItem() const
{
    // The item counts as shown only while its action is in the toolbar's action list.
    return toolbar_ && transferAction_ && toolbar_->actions().contains(transferAction_);
}

// Toggles the item to match the task list. The shown check makes repeated notifications harmless:
// a second insert or removal finds the item already in the right state.
void MainWindowController::updateTransferListToolbarItem()
{
    // Toolbar changes must happen on the main thread, so any other caller ends the process.
    if (!dispatch::isMainThread())
        velk::fatal("MainWindowController::updateTransferListToolbarItem called off the main thread");
    if (!window_ || !toolbar_)
        return;
    const bool hasTasks = !transfers::TransferManager::shared()->tasks().empty();
    const bool shown = hasTransferItem();
    if (hasTasks && !shown)
    {
        // Just before the tab-overview item; a toolbar without it gains nothing.
        if (toolbar_->actions().contains(tabOverviewAction_))
            toolbar_->insertAction(tabOverviewAction_, transferAction_);
    }
    else if (!hasTasks && shown)
        toolbar_->removeAction(transferAction_);
}

// While transfers are active, the icon is cleared so that only the bar is drawn. When they are
// idle, the transfer icon is shown and the bar is hidden.
void MainWindowController::updateOverallProgress()
{
    const auto& manager = transfers::TransferManager::shared();
    const bool active = manager->isActive.value();
    if (active)
        transferItem_->setIcon(QIcon());
    else
        transferItem_->setIcon(QIcon(QPixmap::fromImage(app::ui::Images::downloadUpload())));
    progress_->setVisible(active);
    // The fraction is scaled to the 0 to 1000 range, so 0.5 becomes 500.
    progress_->setValue(static_cast<int>(manager->fractionCompleted.value() * 1000));
    // An indeterminate bar (range 0–0) is Qt's spinning form.
    if (manager->isIndeterminate.value())
        progress_->setRange(0, 0);
    else
        progress_->setRange(0, 1000);
}

// The list is anchored under the transfer item when it is shown, otherwise under the title. It is
// 420 wide and centred on the anchor: for a 40-wide anchor, the x offset is 20 - 210 = -190.
// Returns null only when there is no window.
QWidget* MainWindowController::showTransferList(const std::optional<std::string>& notificationIdentifier)
{
    if (!window_)
        return nullptr;
    QWidget* anchor = hasTransferItem() ? transferBox_ : static_cast<QWidget*>(titleLabel_);
    // A closed list is released at the next presentation, never inside one of its own commands.
    auto* list = transfers::ui::presentTransferList(anchor);
    list->resize(420, list->sizeHint().height());
    list->move(anchor->mapToGlobal(QPoint(anchor->width() / 2 - list->width() / 2, anchor->height())));
    list->show();
    if (!notificationIdentifier)
        return list;
    // An identifier that does not parse as a UUID leaves the list open with no row selected.
    const auto uuid = profiles::Uuid::parse(*notificationIdentifier);
    if (!uuid)
        return list;
    const auto& tasks = list->transferManager()->tasks();
    // Rows follow the manager's task order, so the index of the matching task is the row to
    // select. Only the first match is selected.
    for (std::size_t row = 0; row < tasks.size(); ++row)
        if (tasks[row]->model().identifier == *uuid)
        {
            list->tableView()->selectRow(static_cast<int>(row));
            break;
        }
    return list;
}

// Answers only for the two selectors that performAction handles.
bool MainWindowController::respondsToAction(std::string_view action) const
{
    return action == "showTransfers:" || action == "performClose:";
}

void MainWindowController::validateMenuItem(std::string_view, QAction& item)
{
    // Every item this controller answers for is enabled whenever the window exists.
    item.setEnabled(window_ != nullptr);
}

void MainWindowController::performAction(std::string_view action, QObject*)
{
    if (!window_)
        return;
    if (action == "showTransfers:")
        showTransferList();
    else if (action == "performClose:")
        window_->performClose();
}

MainWindowController::~MainWindowController()
{
    // deleteLater defers deletion to the event loop, so a controller destroyed from inside one of
    // the window's own events does not delete the window beneath it.
    if (window_)
        window_->deleteLater();
}

// The controller is built in a shared_ptr so that each observer can hold a weak reference. A
// notification that arrives after the controller is gone fails lock() and is skipped.
std::shared_ptr<MainWindowController> MainWindowController::instantiate(Factories factories)
{
    std::shared_ptr<MainWindowController> controller(new MainWindowController(std::move(factories)));
    std::weak_ptr<MainWindowController> weak = controller;
    // Every main window follows the one transfer list: the item comes with the first task and goes with
    // the last; the progress follows the aggregate.
    auto* manager = transfers::TransferManager::shared().get();
    auto& center = foundation::NotificationCenter::defaultCenter();
    // One handler serves both insertion and removal; updateTransferListToolbarItem works out the
    // right state itself.
    auto onList = [weak](const foundation::Notification&) {
        if (auto self = weak.lock())
            self->updateTransferListToolbarItem();
    };
    controller->taskInsertionObserver_ = center.addObserver(
        std::string(transfers::TransferManagerDidInsertTaskNotificationName), manager, nullptr, onList);
    controller->taskRemovalObserver_ = center.addObserver(
        std::string(transfers::TransferManagerDidRemoveTaskNotificationName), manager, nullptr, onList);
    controller->transferProgressObserver_ =
        center.addObserver(std::string(transfers::TransferManagerProgressDidChangeNotificationName), manager,
                           nullptr, [weak](const foundation::Notification&) {
                               if (auto self = weak.lock())
                                   self->updateOverallProgress();
                           });
    // Brings the item and progress up to date at once, so a window opened while transfers are
    // already running shows them.
    controller->updateTransferListToolbarItem();
    controller->updateOverallProgress();
    // A list the last session left that could not be read was kept aside: the first window says where,
    // once it is on screen (the alert runs a local event loop, so never inside the caller).
    if (auto kept = manager->takeKeptAside())
        QTimer::singleShot(0, qApp, [weak, kept = std::move(*kept)] {
            auto self = weak.lock();
            QWidget* parent = QApplication::activeWindow();
            // With no active window, the alert falls back to this window's frame as its parent, if
            // the controller still exists.
            if (!parent && self && self->window_)
                parent = self->window_->frame();
            misc::ui::showAlert(
                parent, QStringLiteral("The transfer list could not be read"),
                QStringLiteral("It is kept as %1 (%2). A new list was started.")
                    .arg(QString::fromStdString(kept.path.string()), QString::fromStdString(kept.reason)));
        });
    // The factories are copied into the closure. Each new-tab request builds a hosts-list
    // controller and hands it to the delegate together with this window.
    controller->window_->newWindowForTab = [factories = controller->factories_](appkit::Window& window) {
        auto* delegate = appDelegate();
        if (!delegate)
            return;
        delegate->presentMainWindowController(instantiateWithProfileManager(factories), &window, true);
    };
    return controller;
}

std::shared_ptr<MainWindowController> MainWindowController::instantiateWithProfileManager(Factories factories)
{
    auto controller = instantiate(std::move(factories));
    // With no hosts-list factory, or one that returns null, an empty widget fills the content
    // instead.
    auto content = controller->factories_.hostsList ? controller->factories_.hostsList() : nullptr;
    if (!content)
        content = std::make_unique<QWidget>();
    // Ownership passes to the window through setCentralWidget.
    controller->replaceContentViewController(content.release());
    controller->window_->setTitle(QStringLiteral("Hosts"));
    controller->window_->setTabTitle(QStringLiteral("Hosts"));
    return controller;
}

ShellViewController* MainWindowController::shellViewController() const
{
    // Null whenever the content is not a shell tab, for example while the hosts list is shown.
    return qobject_cast<ShellViewController*>(content_.data());
}

// Replacing a widget with itself does nothing. The frame geometry is captured before the swap and
// put back afterwards, so a visible window keeps its place and size. The previous content is
// either detached for the caller to keep, or deleted later.
void MainWindowController::replaceContentViewController(QWidget* controller, bool keepPrevious)
{
    if (!window_ || controller == content_)
        return;
    const auto frame = window_->frame()->geometry();
    QWidget* previous = window_->takeCentralWidget();
    window_->setCentralWidget(controller);
    content_ = controller;
    if (previous)
    {
        if (keepPrevious)
            previous->setParent(nullptr);
        else
            previous->deleteLater();
    }
    if (window_->frame()->isVisible())
        window_->frame()->setGeometry(frame);
}

ShellViewController* MainWindowController::showShell(std::shared_ptr<profiles::Profile> profile,
                                                     const std::optional<std::string>& workingDirectory)
{
    // roomForANewTab reports its failure as an error value. On failure the error is logged, the
    // alert is deferred, and null is returned without touching the content.
    if (auto room = ShellTab::roomForANewTab(); !room)
    {
        logging::Logger("io.velkssh.window").error("{}", room.error().description());
        // After the caller has returned: the alert runs a local event loop, and the caller may be queue work.
        QTimer::singleShot(0, qApp, [error = room.error()] {
            misc::ui::showAlert(QApplication::activeWindow(), QString::fromStdString(error.what),
                                QString::fromStdString(error.detail));
        });
        return nullptr;
    }
    // With no shell factory, or one that returns null, a default ShellViewController is made.
    auto made = factories_.shell ? factories_.shell() : nullptr;
    // The window takes the tab.
    ShellViewController* shell = made ? made.release() : new ShellViewController;
    replaceContentViewController(shell);
    // Setting up gives the tab's terminal the focus: the new tab is where typing goes.
    shell->setup(std::move(profile), workingDirectory, window_);
    // The title is updated after setup, which gives the tab its profile.
    shell->updateTitle();
    return shell;
}

void MainWindowController::showWindow()
{
    if (window_)
        window_->makeKeyAndOrderFront();
}

} // namespace velk::window
