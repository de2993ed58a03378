/*
 * Assembles the preferences window: a tab view holding the General, Tabs, Identities, Sync and
 * Advanced panes, all built over one PreferencesServices bundle. standardPreferencesServices wires
 * that bundle to the shared application objects once, and makePreferencesWindow builds a window
 * over it. The window centres itself on its first show only.
 */
#include <VelkSettingsUI/FontSettingsSheet.hpp>
#include <VelkSettingsUI/IdentitiesPaneWidget.hpp>
#include <VelkSettingsUI/PreferencesWindow.hpp>

#include <VelkAppUI/Images.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>

#include <VelkProfiles/AppGroupContainer.hpp>

#include <MiscUI/Workspace.hpp>

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace velk::settings::ui
{

PreferencesServices& standardPreferencesServices()
{
    // Function-local statics are built once, on first call, and the language makes that
    // initialisation thread-safe. interaction and workspace are declared before services, so they
    // are destroyed after it and its references to them stay valid.
    static app::ui::QtUserInteraction interaction;
    static DesktopWorkspace workspace;
    static PreferencesServices services{
        profiles::VelkPreferences::shared(),
        interaction,
        foundation::NotificationCenter::defaultCenter(),
        workspace,
        [](const std::string& url) { misc::ui::Workspace::shared().open(QUrl(QString::fromStdString(url))); },
        profiles::ProfileStack::shared(),
        profiles::VelkSync::shared(),
        {profiles::AppGroupContainer::shared(), interaction, foundation::UserDefaults::standard(), workspace},
        [] { return std::make_unique<QtFixedPitchFontCatalog>(); },
    };
    return services;
}

PreferencesWindow::PreferencesWindow(PreferencesServices& services, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(tr("Preferences"));
    auto* layout = new QVBoxLayout(this);
    tabView = new QTabWidget(this);
    tabView->setObjectName("tabView");
    layout->addWidget(tabView);

    generalPreferencesController = new GeneralPreferencesWidget(services, tabView);
    tabsPreferencesController = new TabsPreferencesWidget(services, tabView);
    identitiesPreferencesController = new IdentitiesPaneWidget(services.identities, tabView);
    syncPreferencesController = new SyncPreferencesWidget(services, tabView);
    advancedPreferencesController = new AdvancedPreferencesWidget(services, tabView);

    // The panes the window holds, then General and Tabs in front of them.
    tabView->addTab(identitiesPreferencesController, tr("Identities"));
    tabView->addTab(syncPreferencesController, syncPreferencesController->windowTitle());
    tabView->addTab(advancedPreferencesController, advancedPreferencesController->windowTitle());
    // Inserting at 0 and 1 after the three appends gives the final order General, Tabs,
    // Identities, Sync, Advanced, and General is then made current.
    tabView->insertTab(0, generalPreferencesController,
                       QIcon(QPixmap::fromImage(app::ui::Images::preferencesGeneral())),
                       generalPreferencesController->windowTitle());
    tabView->insertTab(1, tabsPreferencesController,
                       QIcon(QPixmap::fromImage(app::ui::Images::tabsPreferences())),
                       tabsPreferencesController->windowTitle());
    tabView->setCurrentIndex(0);
    // The Close chord of every window; the main windows have it from their menu bar, this one has none.
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void PreferencesWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // centred_ makes the move happen on the first show only, so a position the user picks later is
    // kept when the window is shown again.
    if (centred_)
        return;
    centred_ = true;
    // If the widget has no screen, the primary screen is used; with neither, the window isn't
    // moved.
    if (auto* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
    {
        auto frame = frameGeometry();
        // frameGeometry includes the window frame, so the whole window, not only its contents, is
        // centred in the screen's available area.
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

std::unique_ptr<QWidget> makePreferencesWindow()
{
    // The window has no parent, so the caller owns it through the returned pointer.
    return std::make_unique<PreferencesWindow>(standardPreferencesServices());
}

} // namespace velk::settings::ui
