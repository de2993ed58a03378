#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VelkWindow/HostsList.hpp>
#include <VelkWindowCore/FactoryRegistry.hpp>

#include <AppKit/TabHost.hpp>

#include <QLabel>
#include <QProgressBar>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>

namespace velk::window
{

namespace
{
AppDelegateInterface*& installedDelegate()
{
    static AppDelegateInterface* delegate = nullptr;
    return delegate;
}
} // namespace

AppDelegateInterface* appDelegate() { return installedDelegate(); }
void setAppDelegate(AppDelegateInterface* delegate) { installedDelegate() = delegate; }

MainWindowController::MainWindowController() : window_(new appkit::Window)
{
    window_->resize(760, 480);
    window_->setFrameAutosaveName(QString::fromLatin1(MainWindowFrameName));
    toolbar_ = new QToolBar(window_);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    titleLabel_ = new QLabel(toolbar_);
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    progress_ = new QProgressBar(toolbar_);
    progress_->setMaximumWidth(120);
    progress_->setTextVisible(false);
    progress_->hide();
    transferItem_ = new QToolButton(toolbar_);
    transferItem_->setText(QStringLiteral("\u21C5"));
    transferItem_->setToolTip(QStringLiteral("Transfers"));
    tabOverviewItem_ = new QToolButton(toolbar_);
    tabOverviewItem_->setText(QStringLiteral("\u25A6"));
    tabOverviewItem_->setToolTip(QStringLiteral("Show All Tabs"));
    toolbar_->addWidget(titleLabel_);
    toolbar_->addWidget(spacer);
    toolbar_->addWidget(progress_);
    // The transfer item stands before the tab-overview item.
    toolbar_->addWidget(transferItem_);
    toolbar_->addWidget(tabOverviewItem_);
    window_->addToolBar(toolbar_);
    connect(window_, &QWidget::windowTitleChanged, titleLabel_, &QLabel::setText);
    connect(tabOverviewItem_, &QToolButton::clicked, this, [this] {
        if (window_ && window_->tabGroup())
            window_->tabGroup()->overviewButton()->click();
    });
}

MainWindowController::~MainWindowController()
{
    if (window_)
        window_->deleteLater();
}

std::shared_ptr<MainWindowController> MainWindowController::instantiate()
{
    std::shared_ptr<MainWindowController> controller(new MainWindowController);
    std::weak_ptr<MainWindowController> weak = controller;
    controller->window_->newWindowForTab = [weak](appkit::Window& window) {
        auto* delegate = appDelegate();
        if (!delegate)
            return;
        delegate->presentMainWindowController(instantiateWithProfileManager(), &window, true);
    };
    return controller;
}

std::shared_ptr<MainWindowController> MainWindowController::instantiateWithProfileManager()
{
    auto controller = instantiate();
    if (!FactoryRegistry<QWidget>::shared().has(factory::ManageProfiles))
        registerHostsListFactory();
    auto content = FactoryRegistry<QWidget>::shared().instantiate(factory::ManageProfiles);
    if (!content)
        content = std::make_unique<QWidget>();
    controller->replaceContentViewController(content.release());
    controller->window_->setTitle(QStringLiteral("Hosts"));
    controller->window_->setTabTitle(QStringLiteral("Hosts"));
    return controller;
}

ShellViewController* MainWindowController::shellViewController() const
{
    return qobject_cast<ShellViewController*>(content_.data());
}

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
                                                     std::optional<std::string> workingDirectory)
{
    auto made = FactoryRegistry<QWidget>::shared().instantiate(factory::Shell);
    auto* shell = qobject_cast<ShellViewController*>(made.get());
    if (shell)
        made.release();
    else
        shell = new ShellViewController;
    replaceContentViewController(shell);
    shell->setup(std::move(profile), std::move(workingDirectory), window_);
    shell->updateTitle();
    return shell;
}

void MainWindowController::showWindow()
{
    if (window_)
        window_->makeKeyAndOrderFront();
}

} // namespace velk::window
