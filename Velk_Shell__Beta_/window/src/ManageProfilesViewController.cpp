/*
 * Runs the hosts screen: a search field above a splitter that holds a tag outline (with a busy
 * indicator under it while syncing) and the profile table. Two logic models, ProfileListModel and
 * TagListModel, hold the state and actions. Qt table and outline models adapt them to the views,
 * and hooks carry requests back: alerts, menu rebuilds and opening profiles through services_.
 * Menu selectors are routed in a fixed order: hosts actions first, then by the focused pane (list,
 * tags or a text field). While the view is shown, an application-wide event filter hands key
 * presses to hostsKeyDecision. The editor replaces this view in the window and keeps it to go back
 * to.
 */
#include <VelkWindow/ManageProfilesViewController.hpp>

#include <VelkWindow/HostsList.hpp>
#include <VelkWindow/ProfileTableModel.hpp>
#include <VelkWindow/QtImportConflictDialog.hpp>
#include <VelkWindow/TagOutlineModel.hpp>
#include <VelkWindow/UnemphasizedTableRowView.hpp>

#include <VavuDud/Cathode.hpp> // MenuResponders.hpp holds a QPointer to it
#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/HostsProfileEditor.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/MenuResponders.hpp>

#include <AppKit/Window.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkProfiles/VelkSync.hpp>
#include <VelkSettingsCore/SyncPauseCounter.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <Misc/ShellString.hpp>
#include <MiscUI/AppKit.hpp>
#include <MiscUI/Pasteboard.hpp>
#include <MiscUI/TableRows.hpp>
#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkProfiles/ProfileQueries.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace velk::window
{

namespace
{

// Short converter used for every std::string that reaches Qt text.
QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

// The steps run in dependency order. The logic models exist before the views that wrap them, the
// Qt models exist before the rename refusals are hooked to them, and the tag pane is built before
// the layout places it.
ManageProfilesViewController::ManageProfilesViewController(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    setWindowTitle(QStringLiteral("Hosts"));
    makeModels();
    buildListViews();
    connectRenameRefusals();
    QWidget* tagPane = buildTagPane();
    layOut(tagPane);
    connectRowButtons();
    connectSearchField();
    connectContextMenus();
    connectOpening();
}

// Creates the two logic models and wires their hooks back into services_ and the search field.
void ManageProfilesViewController::makeModels()
{
    ProfileListHooks listHooks;
    listHooks.rebuildProfileMenus = services_.rebuildProfileMenus;
    // The error is queued to this widget's thread, so the alert's modal loop never runs inside the
    // model's work. With no interaction service the error is dropped.
    listHooks.showError = [this](const derodata::Error& error) {
        // Alerts run from a Qt slot, never inside the work that found the error.
        QMetaObject::invokeMethod(
            this,
            [this, text = error.description()] {
                if (!services_.interaction)
                    return;
                profiles::AlertRequest alert;
                alert.messageText = text;
                (void)services_.interaction->runAlertModalInFront(alert);
            },
            Qt::QueuedConnection);
    };
    // Keeps the field in step when the model changes the search, as afterClearingSearch does. The
    // equality check stops the field's textChanged handler from sending the same text back to the
    // model.
    listHooks.searchTextDidChange = [this](const std::string& text) {
        if (searchField_ && searchField_->text().toStdString() != text)
            searchField_->setText(qs(text));
    };
    list_ = std::make_unique<ProfileListModel>(services_.viewContext, listHooks);
    TagListHooks tagHooks;
    tagHooks.rebuildProfileMenus = services_.rebuildProfileMenus;
    // Each profile of the tag is opened in the same place, one request per profile.
    tagHooks.openProfiles = [this](const std::vector<profiles::ProfilePtr>& profiles, OpenPlace place) {
        if (services_.openProfile)
            for (const auto& profile : profiles)
                services_.openProfile(profile, {place, std::nullopt});
    };
    tags_ = std::make_unique<TagListModel>(services_.viewContext, tagHooks);
}

// The table and outline models hold list_ and tags_ by reference. The destructor detaches the
// views from the logic models before these unique_ptr members go.
void ManageProfilesViewController::buildListViews()
{
    searchField_ = new QLineEdit(this);
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setClearButtonEnabled(true);
    table_ = new ProfilesTableView(this);
    table_->setObjectName(QStringLiteral("profileTable"));
    tableModel_ = new ProfileTableModel(*list_, this);
    tableModel_->setView(table_);
    table_->setModel(tableModel_);
    // Header rows are computed once the model is attached to its view.
    tableModel_->refreshHeaderRows();
    tagView_ = new QListView(this);
    tagView_->setObjectName(QStringLiteral("tagOutline"));
    tagModel_ = new TagOutlineModel(*tags_, this);
    tagModel_->setView(tagView_);
    tagView_->setModel(tagModel_);
    tagView_->setItemDelegate(new UnemphasizedTableRowView(tagView_));
    // Tag rows enter editing only by the edit key or by renameTag, never by clicking.
    tagView_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    tagView_->setAcceptDrops(true);
    // The outline accepts drops but its own rows cannot be dragged.
    tagView_->setDragDropMode(QAbstractItemView::DropOnly);
    tagView_->setDropIndicatorShown(true);
    // Selection changes in either view are forwarded to the matching logic model, which keeps its
    // own notion of what is selected.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { list_->selectionDidChange(); });
    connect(tagView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tags_->selectionDidChange(); });
}

// Both views share one refusal handler. Deferring by one event-loop turn lets the row editor close
// first. The warning is then shown as a sheet on this window, carrying the reason and the
// suggested recovery.
void ManageProfilesViewController::connectRenameRefusals()
{
    // A refused rename says why once the row's editor has closed.
    const auto showRefusal = [this](const NameValidationError& error) {
        QTimer::singleShot(0, this, [this, error] {
            if (!services_.interaction)
                return;
            profiles::AlertRequest alert;
            alert.style = profiles::AlertRequest::Style::warning;
            alert.messageText = error.description;
            alert.informativeText = error.recoverySuggestion;
            (void)services_.interaction->runAlertSheet(alert, app::ui::windowHandle(window()));
        });
    };
    tableModel_->nameRefused = showRefusal;
    tagModel_->nameRefused = showRefusal;
}

// The indicator starts hidden and follows isSyncing through the observer. Without that service
// nothing is observed, and updateSyncIndicator keeps the indicator hidden.
QWidget* ManageProfilesViewController::buildTagPane()
{
    // The tag pane: the outline over the sync indicator.
    auto* tagPane = new QWidget(this);
    tagPane->setObjectName(QStringLiteral("tagPane"));
    auto* tagLayout = new QVBoxLayout(tagPane);
    tagLayout->setContentsMargins(0, 0, 0, 0);
    tagLayout->addWidget(tagView_);
    auto* indicator = new QProgressBar(tagPane);
    indicator->setObjectName(QStringLiteral("syncIndicator"));
    indicator->setRange(0, 0); // busy: sync gives no progress
    indicator->setTextVisible(false);
    indicator->setMaximumHeight(6);
    indicator->setToolTip(QStringLiteral("Syncing"));
    indicator->hide();
    tagLayout->addWidget(indicator);
    syncIndicator_ = indicator;
    if (services_.isSyncing)
        syncObserver_ =
            services_.isSyncing->observe([this](const bool&, const bool&) { updateSyncIndicator(); });
    updateSyncIndicator();
    return tagPane;
}

void ManageProfilesViewController::layOut(QWidget* tagPane)
{
    // Only the tag pane can collapse, and the table takes all extra width.
    splitter_ = new QSplitter(this);
    splitter_->setObjectName(QStringLiteral("ManageHostsSplitView"));
    splitter_->addWidget(tagPane);
    splitter_->addWidget(table_);
    splitter_->setStretchFactor(1, 1);
    splitter_->setCollapsible(0, true);
    splitter_->setCollapsible(1, false);
    // A drag that closes the pane to zero width marks it collapsed, and the state is saved on
    // every move.
    connect(splitter_, &QSplitter::splitterMoved, this, [this] {
        const auto sizes = splitter_->sizes();
        tagPaneCollapsed_ = !sizes.isEmpty() && sizes.front() == 0;
        saveSplitter();
    });
    // Restored at build time and again on each show, because the saved state may have changed
    // while the view was hidden.
    restoreSplitter();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(searchField_);
    layout->addWidget(splitter_);
    // The table first in the focus chain: it takes the focus when the window activates.
    QWidget::setTabOrder(table_, searchField_);
}

void ManageProfilesViewController::connectRowButtons()
{
    // Row buttons: the swipe actions of a desktop.
    table_->rowActions = [this](int row, RowEdge edge) {
        // A row with no profile, such as a header row, gets no buttons.
        auto profile = list_->profileAtRow(row);
        if (!profile)
            return std::vector<RowAction>{};
        return window::rowActions(false, list_->isParentInEditing, profile->isDefaultProfile(),
                                  profile->pinned(), edge);
    };
    connect(table_, &ProfilesTableView::rowActionTriggered, this,
            [this](int row, int action) { performRowAction(row, static_cast<RowAction>(action)); });
    // A row's own connect button opens that row, whatever is selected and wherever the focus is.
    table_->rowConnectable = [this](int row) { return list_->profileAtRow(row) != nullptr; };
    connect(table_, &ProfilesTableView::rowConnectRequested, this, [this](int row) {
        if (auto profile = list_->profileAtRow(row); profile && services_.openProfile)
            services_.openProfile(profile,
                                  connectRequest(keyboardModifierFlags(QApplication::keyboardModifiers())));
    });
}

void ManageProfilesViewController::connectSearchField()
{
    // Every keystroke filters the list.
    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { list_->setSearchText(text.toStdString()); });
    // Return in the search field opens the first listed profile in the current tab.
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { (void)openFirstProfile(false); });
}

void ManageProfilesViewController::connectContextMenus()
{
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Clicking empty space passes row -1. An empty menu is never shown. The clicked row is cleared
    // after exec returns, because exec blocks until the menu closes.
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = table_->indexAt(at);
        QMenu* menu = makeProfileContextMenu(index.isValid() ? index.row() : -1);
        if (!menu->isEmpty())
            menu->exec(table_->viewport()->mapToGlobal(at));
        table_->clickedRow = -1;
        // deleteLater rather than delete, since the menu is still on the call stack of its own
        // closing events.
        menu->deleteLater();
    });
    tagView_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tagView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = tagView_->indexAt(at);
        QMenu* menu = makeTagContextMenu(index.isValid() ? index.row() : -1);
        if (!menu->isEmpty())
            menu->exec(tagView_->viewport()->mapToGlobal(at));
        tagModel_->clickedRowValue = -1;
        menu->deleteLater();
    });
}

// Return and double-click both open a row but read the modifiers differently: the keyboard mapping
// for Return and the mouse mapping for a click.
void ManageProfilesViewController::connectOpening()
{
    // Return is the double action, with the keyboard's modifiers.
    connect(table_, &ProfilesTableView::returnPressed, this, [this] {
        openRow(list_->clickedOrSelectedRow(), keyboardModifierFlags(QApplication::keyboardModifiers()));
    });
    connect(table_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        openRow(index.row(), mouseModifierFlags(QApplication::keyboardModifiers()));
    });
}

// When preferences are missing, both the new-tab-or-window and the double-click-opens-tab choices
// count as false.
void ManageProfilesViewController::openRow(int row, ModifierFlags flags)
{
    auto profile = list_->profileAtRow(row);
    if (!profile || !services_.openProfile)
        return;
    const auto* preferences = services_.preferences;
    services_.openProfile(profile,
                          doubleClickRequest(flags, preferences && preferences->activeNewTabOrWindow(),
                                             preferences && preferences->doubleClickOpensNewTab()));
}

// The filter is still installed if the widget is destroyed while shown. The logic models drop
// their views so they never reach widgets that are being destroyed.
ManageProfilesViewController::~ManageProfilesViewController()
{
    if (filterInstalled_)
        qApp->removeEventFilter(this);
    list_->setTableView(nullptr);
    tags_->setOutlineView(nullptr);
}

void ManageProfilesViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    restoreSplitter();
    updateWindowTitle();
    tags_->viewWillAppear();
    // The list takes the keys when it appears: arrows move in it, a letter starts a search. A window
    // that is not active yet gives the focus to the table, first in the focus chain, when it activates.
    if (window()->isActiveWindow())
        table_->setFocus(Qt::OtherFocusReason);
    // The flag keeps repeated shows from installing the filter twice; hideEvent removes it.
    if (!filterInstalled_)
    {
        qApp->installEventFilter(this); // the key rules, while the view is shown
        filterInstalled_ = true;
    }
}

void ManageProfilesViewController::hideEvent(QHideEvent* event)
{
    tags_->viewWillDisappear();
    if (filterInstalled_)
    {
        qApp->removeEventFilter(this);
        filterInstalled_ = false;
    }
    QWidget::hideEvent(event);
}

void ManageProfilesViewController::performFindPanelAction()
{
    // Selecting all means the next keystroke replaces the old search.
    searchField_->setFocus(Qt::ShortcutFocusReason);
    searchField_->selectAll();
}

void ManageProfilesViewController::newTag()
{
    // The pane is opened first so that the new tag's row is visible for naming.
    if (isTagPaneCollapsed())
        toggleSidebar();
    tags_->newTag();
}

// A palette change re-sends data for every row in column 0, so rows drawn for the old appearance
// repaint, and the tab icon is picked again.
void ManageProfilesViewController::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Light or dark: the rows and the tab icon follow the palette.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    {
        updateWindowTitle();
        if (const int rows = tableModel_->rowCount(); rows > 0)
            Q_EMIT tableModel_->dataChanged(tableModel_->index(0, 0), tableModel_->index(rows - 1, 0));
    }
}

// Walks up the parents to the nearest appkit::Window. Returns null while the view is not inside
// one, and then the title update does nothing.
appkit::Window* ManageProfilesViewController::hostWindow() const
{
    for (QWidget* widget = parentWidget(); widget; widget = widget->parentWidget())
        if (auto* found = dynamic_cast<appkit::Window*>(widget))
            return found;
    return nullptr;
}

void ManageProfilesViewController::updateWindowTitle()
{
    auto* host = hostWindow();
    if (!host)
        return;
    const QString title = windowTitle();
    const auto& icons = app::ui::IconManager::shared().manageHostsTabIconTuple();
    host->setTitle(title);
    // The tab icon variant is chosen by the current light or dark appearance.
    host->setTabTitle(title, misc::ui::isLightAppearance() ? icons.tabLight : icons.tabDark);
    host->setTabToolTip(title);
}

// --- Menu actions ---------------------------------------------------------------------------------------

HostsMenuItem ManageProfilesViewController::validateMenuItem(HostsAction action)
{
    // Gathers the selection facts that validateHostsAction decides from. Row and profile counts
    // come from the clicked row when there is one, otherwise from the selection.
    HostsMenuState state;
    state.tagPaneCollapsed = isTagPaneCollapsed();
    state.clickedOrSelectedRows = list_->clickedOrSelectedRowIndexes().size();
    if (auto selected = list_->selectedProfile())
        state.selectedProfileName = selected->name();
    const auto profiles = list_->clickedOrSelectedProfiles();
    state.profiles = profiles.size();
    state.anyProfileUnpinned =
        std::any_of(profiles.begin(), profiles.end(), [](auto& p) { return !p->pinned(); });
    state.firstProfileIsDefault = !profiles.empty() && profiles.front()->isDefaultProfile();
    return validateHostsAction(action, state);
}

// Returns true for every hosts action it ran, and false for none or other, so callers can tell
// handled from unhandled.
bool ManageProfilesViewController::perform(HostsAction action)
{
    switch (action)
    {
        case HostsAction::editHost: editHost(); return true;
        case HostsAction::duplicateItem: duplicateItem(); return true;
        case HostsAction::toggleSidebar: toggleSidebar(); return true;
        case HostsAction::newTag: newTag(); return true;
        case HostsAction::exportAllHosts: exportAllHosts(); return true;
        case HostsAction::importHosts: importHosts(); return true;
        case HostsAction::exportHosts: exportHosts(); return true;
        case HostsAction::pinUnpinItems: pinUnpinItems(); return true;
        case HostsAction::newSSHProfile: newSSHProfile(); return true;
        case HostsAction::newLocalProfile: newLocalProfile(); return true;
        case HostsAction::newItem: newItem(); return true;
        case HostsAction::performFindPanelAction: performFindPanelAction(); return true;
        case HostsAction::none:
        case HostsAction::other: return false;
    }
    return false;
}

namespace
{

// The list's actions by selector (the table's responder).
constexpr std::pair<std::string_view, ListAction> ListSelectors[] = {
    {"delete:", ListAction::remove},
    {"copy:", ListAction::copy},
    {"paste:", ListAction::paste},
    {"connect:", ListAction::connect},
    {"connectInCurrentTab:", ListAction::connectInCurrentTab},
    {"connectInNewTab:", ListAction::connectInNewTab},
    {"connectInNewWindow:", ListAction::connectInNewWindow},
    {"markDefaultLocalProfile:", ListAction::markDefaultLocalProfile},
};

// The tag pane's actions by selector, while it holds the focus (New Tag is the hosts window's).
std::optional<TagAction> tagActionNamed(std::string_view selector)
{
    // The delete: selector means removing the tag here, while in ListSelectors it means removing
    // profiles. focusedPane decides which table is consulted.
    if (selector == "delete:")
        return TagAction::remove;
    if (selector == "renameTag:")
        return TagAction::renameTag;
    if (selector == "connectAllInNewTab:")
        return TagAction::connectAllInNewTab;
    if (selector == "connectAllInNewWindow:")
        return TagAction::connectAllInNewWindow;
    return std::nullopt;
}

std::optional<ListAction> listActionNamed(std::string_view selector)
{
    // A linear scan over the eight entries; the first match wins.
    for (const auto& [name, action] : ListSelectors)
        if (name == selector)
            return action;
    return std::nullopt;
}

// A find item's action number; 1 (show the find interface) when it carries none.
int findActionTag(const QObject* item)
{
    // A missing item, or one without the property, counts as 1.
    const QVariant tag = item ? item->property(FindActionTagProperty) : QVariant();
    return tag.isValid() ? tag.toInt() : 1;
}

bool clipboardHasProfiles()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    // Only a clipboard with the profiles format enables paste.
    return data && data->hasFormat(misc::ui::ProfilesPasteboardType);
}

} // namespace

// The tag outline's inline rename editor is a line edit inside tagView_. It counts as text, so
// copy and paste go to the editor and not to the tags.
ManageProfilesViewController::Focus ManageProfilesViewController::focusedPane() const
{
    // The window's focus widget stays while a menu is open and while the window is in the background.
    const QWidget* focus = window()->focusWidget();
    if (focus && (focus == tagView_ || tagView_->isAncestorOf(focus)))
        return qobject_cast<const QLineEdit*>(focus) ? Focus::text : Focus::tags;
    if (focus && (qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QTextEdit*>(focus) ||
                  qobject_cast<const QPlainTextEdit*>(focus)))
        return Focus::text; // a field copies and pastes its own text
    return Focus::list;
}

// Hosts actions answer whatever has the focus. Other selectors depend on the pane, and a text
// field answers nothing so that it handles its own edit commands.
bool ManageProfilesViewController::respondsToAction(std::string_view action) const
{
    const auto hosts = hostsActionNamed(action);
    if (hosts != HostsAction::none && hosts != HostsAction::other)
        return true;
    switch (focusedPane())
    {
        case Focus::list: return listActionNamed(action).has_value() || action == "renameHost:";
        case Focus::tags: return tagActionNamed(action).has_value();
        case Focus::text: return false;
    }
    return false;
}

// Follows the same order as respondsToAction. Each branch returns after setting what it owns, and
// selectors that belong to no branch leave the item untouched.
void ManageProfilesViewController::validateMenuItem(std::string_view action, QAction& item)
{
    const auto hosts = hostsActionNamed(action);
    if (hosts == HostsAction::performFindPanelAction)
    {
        // The search field shows; the other find actions belong to terminals.
        item.setEnabled(findActionTag(&item) == 1);
        return;
    }
    if (hosts != HostsAction::none && hosts != HostsAction::other)
    {
        const auto validated = validateMenuItem(hosts);
        if (validated.title)
            item.setText(qs(*validated.title));
        item.setEnabled(validated.enabled);
        return;
    }
    // While the tags have the focus, list selectors are not validated here at all.
    if (focusedPane() == Focus::tags)
    {
        if (const auto tagAction = tagActionNamed(action))
            item.setEnabled(tags_->validate(*tagAction));
        return;
    }
    if (action == "renameHost:")
    {
        item.setEnabled(list_->clickedOrSelectedProfile() != nullptr);
        return;
    }
    const auto listAction = listActionNamed(action);
    if (!listAction)
        return;
    // Enabled state and any check mark come from the list's state, including whether the clipboard
    // holds profiles.
    const auto validated = validateListAction(*listAction, list_->listActionState(clipboardHasProfiles()));
    item.setEnabled(validated.enabled);
    if (validated.checked)
    {
        item.setCheckable(true);
        item.setChecked(*validated.checked);
    }
}

// Routes in the same order as respondsToAction, so a menu item runs the action it was validated
// for.
void ManageProfilesViewController::performAction(std::string_view action, QObject* sender)
{
    const auto hosts = hostsActionNamed(action);
    // Find items whose tag is not 1 belong to terminals and are ignored here.
    if (hosts == HostsAction::performFindPanelAction && findActionTag(sender) != 1)
        return;
    if (hosts != HostsAction::none && hosts != HostsAction::other)
    {
        (void)perform(hosts);
        return;
    }
    if (focusedPane() != Focus::list)
    {
        if (focusedPane() != Focus::tags)
            return;
        // A selector with no tag action falls back to separator, which does nothing.
        switch (tagActionNamed(action).value_or(TagAction::separator))
        {
            case TagAction::remove: deleteSelectedTag(); break;
            case TagAction::renameTag: tags_->renameTag(); break;
            case TagAction::connectAllInNewTab: tags_->connectAll(OpenPlace::newTab); break;
            case TagAction::connectAllInNewWindow: tags_->connectAll(OpenPlace::newWindow); break;
            case TagAction::newTag:
            case TagAction::separator: break;
        }
        return;
    }
    if (action == "renameHost:")
    {
        renameHost();
        return;
    }
    if (const auto listAction = listActionNamed(action))
        performListAction(*listAction);
}

void ManageProfilesViewController::performListAction(ListAction action)
{
    const auto open = [this](const profiles::ProfilePtr& profile, OpenRequest request) {
        if (profile && services_.openProfile)
            services_.openProfile(profile, request);
    };
    // Plain connect and connect-in-current-tab act only when exactly one row is clicked or
    // selected. New tab and new window open every such profile.
    const auto rows = list_->clickedOrSelectedRowIndexes().size();
    switch (action)
    {
        case ListAction::remove: deleteSelectedProfiles(); break;
        case ListAction::copy: copyProfiles(); break;
        case ListAction::paste: pasteProfiles(); break;
        case ListAction::connect:
            if (rows == 1)
                open(list_->clickedOrSelectedProfile(),
                     connectRequest(keyboardModifierFlags(QApplication::keyboardModifiers())));
            break;
        case ListAction::connectInCurrentTab:
            if (rows == 1)
                open(list_->clickedOrSelectedProfile(), {OpenPlace::currentTab, std::nullopt});
            break;
        case ListAction::connectInNewTab:
        case ListAction::connectInNewWindow: {
            const auto place =
                action == ListAction::connectInNewTab ? OpenPlace::newTab : OpenPlace::newWindow;
            for (const auto& profile : list_->clickedOrSelectedProfiles())
                open(profile, {place, std::nullopt});
            break;
        }
        case ListAction::markDefaultLocalProfile: list_->markDefaultLocalProfile(); break;
        case ListAction::none:
        case ListAction::other: break;
    }
}

// The injected backup module if there is one, otherwise the shared module.
const profiles::BackupModule& ManageProfilesViewController::backup() const
{
    return services_.backup ? *services_.backup : profiles::BackupModule::shared();
}

void ManageProfilesViewController::importHosts()
{
    if (!services_.interaction)
        return;
    // The dialog lives on the stack for the length of the import and is used only when no conflict
    // resolver was injected.
    QtImportConflictDialog asked(window());
    auto& conflicts = services_.conflicts ? *services_.conflicts : asked;
    (void)backup().importProfiles(*services_.viewContext, app::ui::windowHandle(window()),
                                  *services_.interaction, conflicts);
}

void ManageProfilesViewController::exportHosts()
{
    if (services_.interaction)
        (void)backup().exportProfiles(list_->selectedProfiles(), app::ui::windowHandle(window()),
                                      *services_.interaction);
}

void ManageProfilesViewController::exportAllHosts()
{
    if (!services_.interaction)
        return;
    // An empty search query fetches every profile. If the fetch fails, no export panel is shown.
    auto all = services_.viewContext->fetchAs<profiles::Profile>(profiles::searchQuery({}));
    if (!all)
        return; // no panel without the profiles
    (void)backup().exportProfiles(*all, app::ui::windowHandle(window()), *services_.interaction);
}

void ManageProfilesViewController::editHost()
{
    if (auto profile = list_->clickedOrSelectedProfile())
        editProfile(profile);
}

void ManageProfilesViewController::editProfile(const profiles::ProfilePtr& profile)
{
    showEditor(profile, settings::EditorMode::editing, nullptr, false);
}

void ManageProfilesViewController::showDuplicateEditor(const profiles::ProfilePtr& profile)
{
    showEditor(profile, settings::EditorMode::duplicating, nullptr, false);
}

void ManageProfilesViewController::showNewProfileEditor(bool isLocal)
{
    showEditor(nullptr, settings::EditorMode::creating, list_->selectedTag(), isLocal);
}

// The one-shot completion is registered before the search text changes, so the refetch that the
// change triggers runs it. The QPointer skips the callback if this controller has been destroyed
// by then.
void ManageProfilesViewController::afterClearingSearch(
    std::function<void(ManageProfilesViewController&)> then)
{
    // The search is cleared first, so the profile the editor makes lands in the visible list.
    QPointer<ManageProfilesViewController> self(this);
    list_->setOneshotRefetchCompletionBlock([self, then = std::move(then)] {
        if (self)
            then(*self);
    });
    list_->setSearchText("");
}

void ManageProfilesViewController::newProfile(bool isLocal)
{
    afterClearingSearch(
        [isLocal](ManageProfilesViewController& self) { self.showNewProfileEditor(isLocal); });
}

void ManageProfilesViewController::duplicate(const profiles::ProfilePtr& profile)
{
    afterClearingSearch([profile](ManageProfilesViewController& self) { self.showDuplicateEditor(profile); });
}

void ManageProfilesViewController::duplicateItem()
{
    if (auto profile = list_->clickedOrSelectedProfile())
        duplicate(profile);
}

// Swaps this list for an editor in the same window. On a successful swap the editor keeps this
// controller as its go-back controller. Its back callback shows that controller again; if that
// works, ownership goes to the window and the editor is deleted later, otherwise the editor keeps
// the controller.
void ManageProfilesViewController::showEditor(const profiles::ProfilePtr& profile, settings::EditorMode mode,
                                              const profiles::TagPtr& tag, bool isLocal)
{
    if (!services_.editorServices || !services_.showInWindow)
        return;
    auto editor = std::make_unique<HostsProfileEditor>(services_.editorServices());
    QPointer<HostsProfileEditor> shown(editor.get());
    auto showInWindow = services_.showInWindow;
    editor->configure(
        profile, mode,
        [shown, showInWindow] {
            // Back to the hosts list, which the window owns again; the editor goes after its own slot.
            if (!shown)
                return;
            auto back = shown->takeGoBackController();
            if (back && showInWindow(shown, back.get()))
            {
                (void)back.release();
                shown->deleteLater();
            }
            else
                shown->setGoBackController(std::move(back));
        },
        tag, isLocal);
    // When editing, the clicked row becomes the selected row.
    if (mode == settings::EditorMode::editing)
        list_->selectClickedRow();
    // If the swap fails, the unique_ptr destroys the editor on return and this view stays as it
    // was.
    if (!showInWindow(this, editor.get()))
        return; // not the content of a main window: the editor is dropped
    // The editor leaves the unique_ptr once it is shown, and this controller is handed to it as
    // the controller to go back to.
    editor.release()->setGoBackController(std::unique_ptr<QWidget>(this));
}

void ManageProfilesViewController::performRowAction(int row, RowAction action)
{
    auto profile = list_->profileAtRow(row);
    if (!profile)
        return;
    switch (action)
    {
        case RowAction::settings:
            // The settings button selects the nearest profile row before the editor opens.
            list_->selectNearestProfileRow(row);
            editProfile(profile);
            break;
        case RowAction::pin:
        case RowAction::unpin: list_->togglePinned(profile); break;
        case RowAction::duplicate: duplicate(profile); break;
        case RowAction::remove:
            // Deletion is confirmed through the interaction service; without that service the
            // button does nothing.
            if (services_.interaction)
                list_->confirmDeletion({row}, *services_.interaction, app::ui::windowHandle(window()));
            break;
    }
}

// --- Tag pane and splitter ------------------------------------------------------------------------------

bool ManageProfilesViewController::isTagPaneCollapsed() const { return tagPaneCollapsed_; }

// The total is at least the widget's width. Reopening restores the remembered pane width: with a
// total of 900 and a width of 200, the sizes become 200 and 700. Collapsing remembers the current
// width first, if it is above zero.
void ManageProfilesViewController::toggleSidebar()
{
    auto sizes = splitter_->sizes();
    const int total = std::max(std::accumulate(sizes.begin(), sizes.end(), 0), width());
    if (tagPaneCollapsed_)
        splitter_->setSizes({tagPaneWidth_, std::max(total - tagPaneWidth_, 1)});
    else
    {
        if (!sizes.isEmpty() && sizes.front() > 0)
            tagPaneWidth_ = sizes.front();
        splitter_->setSizes({0, total});
    }
    tagPaneCollapsed_ = !tagPaneCollapsed_;
    saveSplitter();
}

foundation::UserDefaults& ManageProfilesViewController::defaults() const
{
    return services_.defaults ? *services_.defaults : foundation::UserDefaults::standard();
}

void ManageProfilesViewController::saveSplitter()
{
    const auto sizes = splitter_->sizes();
    if (sizes.size() != 2)
        return;
    // A collapsed pane is saved with tags at 0, while tagPaneWidth keeps the width to reopen to.
    nlohmann::json state = {{"tags", tagPaneCollapsed_ ? 0 : sizes[0]},
                            {"profiles", sizes[1]},
                            {"tagPaneWidth", tagPaneWidth_},
                            {"collapsed", tagPaneCollapsed_}};
    defaults().setObject(SplitViewAutosaveName, std::move(state));
}

// Missing or malformed keys fall back to defaults, and negative numbers clamp to 0. The pane width
// is at least 40 and the profiles width at least 1, with 400 as its default. Only a real boolean
// true restores the collapsed state.
void ManageProfilesViewController::restoreSplitter()
{
    const auto saved = defaults().objectForKey(SplitViewAutosaveName);
    if (!saved || !saved->is_object())
        return;
    const auto number = [&](const char* key, int fallback) {
        auto found = saved->find(key);
        return found != saved->end() && found->is_number_integer() ? std::max(0, found->get<int>())
                                                                   : fallback;
    };
    tagPaneWidth_ = std::max(number("tagPaneWidth", tagPaneWidth_), 40);
    auto collapsed = saved->find("collapsed");
    tagPaneCollapsed_ = collapsed != saved->end() && collapsed->is_boolean() && collapsed->get<bool>();
    const int profilesWidth = std::max(number("profiles", 400), 1);
    // A missing "tags" entry uses the pane width just restored.
    splitter_->setSizes({tagPaneCollapsed_ ? 0 : number("tags", tagPaneWidth_), profilesWidth});
}

void ManageProfilesViewController::updateSyncIndicator()
{
    // Shown only when the sync service exists and currently reports syncing.
    syncIndicator_->setVisible(services_.isSyncing && services_.isSyncing->value());
}
void ManageProfilesViewController::deleteSelectedProfiles()
{
    auto rows = list_->clickedOrSelectedRowIndexes();
    // With nothing clicked or selected, or no interaction service, nothing is asked.
    if (rows.empty() || !services_.interaction)
        return;
    list_->confirmDeletion(rows, *services_.interaction, app::ui::windowHandle(window()));
}

void ManageProfilesViewController::deleteSelectedTag()
{
    if (services_.interaction)
        tags_->deleteTag(*services_.interaction, app::ui::windowHandle(window()));
}

// Returns true whenever a first profile exists, even if it cannot be opened. The key filter uses
// this result to decide whether to consume the key.
bool ManageProfilesViewController::openFirstProfile(bool inNewTab)
{
    auto profile = list_->firstProfile();
    if (!profile)
        return false;
    if (services_.openProfile)
        services_.openProfile(profile, {inNewTab ? OpenPlace::newTab : OpenPlace::currentTab, std::nullopt});
    return true;
}

void ManageProfilesViewController::renameHost()
{
    const int row = list_->clickedOrSelectedRow();
    // Rows without a profile, such as headers, cannot be renamed.
    if (row == -1 || !list_->profileAtRow(row))
        return;
    table_->setFocus(Qt::OtherFocusReason);
    table_->edit(tableModel_->index(row, 0)); // the editor starts with its text selected
}

void ManageProfilesViewController::copyProfiles()
{
    auto content = list_->copyProfiles();
    // A failed copy leaves the clipboard as it was.
    if (!content)
        return; // logged; the clipboard is left alone
    auto* copied = new QMimeData;
    copied->setData(misc::ui::ProfilesPasteboardType, QByteArray::fromStdString(*content));
    // The clipboard takes ownership of the mime data.
    QApplication::clipboard()->setMimeData(copied);
}

void ManageProfilesViewController::pasteProfiles()
{
    const QMimeData* pasted = QApplication::clipboard()->mimeData();
    if (pasted && pasted->hasFormat(misc::ui::ProfilesPasteboardType))
        (void)list_->pasteProfiles(misc::ui::profilesBytes(*pasted));
}

void ManageProfilesViewController::pinUnpinItems() { list_->pinUnpin(list_->clickedOrSelectedProfiles()); }

QMenu* ManageProfilesViewController::makeProfileContextMenu(int row)
{
    auto* menu = new QMenu(this);
    // The queries below run with the clicked row set. On the empty path the row is cleared again
    // straight away.
    table_->clickedRow = row;
    if (!list_->contextMenuHasItems())
    {
        table_->clickedRow = -1;
        return menu; // no menu on a header row or empty space
    }
    const auto state = list_->listActionState(clipboardHasProfiles());
    // Each item is validated against the same state snapshot. Triggering an item runs the action
    // and then clears the clicked row.
    const auto add = [&](const std::string& title, ListAction action) {
        auto* item = menu->addAction(qs(title));
        const auto validation = validateListAction(action, state);
        item->setEnabled(validation.enabled);
        if (validation.checked)
        {
            item->setCheckable(true);
            item->setChecked(*validation.checked);
        }
        connect(item, &QAction::triggered, this, [this, action] {
            performListAction(action);
            table_->clickedRow = -1;
        });
    };
    using app::LocalizedStrings;
    add(LocalizedStrings::commonActionOpen(), ListAction::connectInCurrentTab);
    add(LocalizedStrings::commonActionNewWindow(), ListAction::connectInNewWindow);
    menu->addSeparator();
    add(LocalizedStrings::commonTitleCopy(), ListAction::copy);
    add(LocalizedStrings::commonLabelDefault(), ListAction::markDefaultLocalProfile);
    // The ellipsis marks that deletion asks for confirmation first.
    add(LocalizedStrings::commonActionDelete() + "\u2026", ListAction::remove);
    return menu;
}

QMenu* ManageProfilesViewController::makeTagContextMenu(int row)
{
    auto* menu = new QMenu(this);
    // Items come from the tag model in its order, and separators are kept. The clicked row is
    // cleared after whichever item runs.
    tagModel_->clickedRowValue = row;
    for (const auto& item : tags_->contextMenuItems())
    {
        if (item.action == TagAction::separator)
        {
            menu->addSeparator();
            continue;
        }
        auto* action = menu->addAction(qs(item.title));
        action->setEnabled(tags_->validate(item.action));
        connect(action, &QAction::triggered, this, [this, kind = item.action] {
            switch (kind)
            {
                case TagAction::connectAllInNewTab: tags_->connectAll(OpenPlace::newTab); break;
                case TagAction::connectAllInNewWindow: tags_->connectAll(OpenPlace::newWindow); break;
                case TagAction::renameTag: tags_->renameTag(); break;
                case TagAction::remove: deleteSelectedTag(); break;
                case TagAction::newTag: newTag(); break;
                case TagAction::separator: break;
            }
            tagModel_->clickedRowValue = -1;
        });
    }
    return menu;
}

// Turns a key press into the inputs of hostsKeyDecision. A key counts as a letter if it is A to Z
// or if its text starts with an ASCII letter.
HostsKeyEvent ManageProfilesViewController::describe(const QKeyEvent& event) const
{
    HostsKeyEvent described;
    described.windowIsKey = window()->isActiveWindow();
    described.flags = keyboardModifierFlags(event.modifiers());
    switch (event.key())
    {
        case Qt::Key_Return:
        case Qt::Key_Enter: described.key = HostsKey::returnKey; break;
        case Qt::Key_Up: described.key = HostsKey::upArrow; break;
        case Qt::Key_Down: described.key = HostsKey::downArrow; break;
        default: {
            const QString text = event.text();
            const bool letter = !text.isEmpty() && misc::isAsciiLetter(text.at(0).unicode());
            const bool letterKey = event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z;
            described.key = (letter || letterKey) ? HostsKey::letter : HostsKey::other;
        }
    }
    // Decides focus by widget identity. Both lists report the first selected row, or -1 when
    // nothing is selected.
    QWidget* focus = QApplication::focusWidget();
    described.searchFieldBeingEdited = focus == searchField_;
    if (!focus)
        described.focus = HostsFocus::none;
    else if (focus == searchField_)
        described.focus = HostsFocus::searchFieldEditor;
    else if (focus == table_ || focus == tagView_)
    {
        described.focus = HostsFocus::table;
        const auto rows = misc::ui::selectedRowIndexes(*static_cast<QAbstractItemView*>(focus));
        described.tableSelectedRow = rows.empty() ? -1 : rows.front();
    }
    else if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
             qobject_cast<QPlainTextEdit*>(focus))
        described.focus = HostsFocus::otherText;
    else
        described.focus = HostsFocus::other;
    return described;
}

// As an application-wide filter, this sees key presses for every object while the view is visible.
bool ManageProfilesViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Anything other than a key press, or any event while the view is hidden, passes through
    // untouched.
    if (event->type() != QEvent::KeyPress || !isVisible())
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Only the widget that has the focus decides; the event also reaches its parents and the window.
    if (watched != QApplication::focusWidget() && QApplication::focusWidget())
        return false;
    // Focus outside this view passes the key on. With no focus widget at all, the key still goes
    // to the decision.
    if (!isAncestorOf(QApplication::focusWidget() ? QApplication::focusWidget() : this) &&
        QApplication::focusWidget())
        return false;
    // The table's own check runs first; when it drops the key, the key is consumed.
    if (QApplication::focusWidget() == table_ && table_->dropsRestOfCutShortName(*key))
        return true;
    switch (hostsKeyDecision(describe(*key)))
    {
        case HostsKeyDecision::pass: return false;
        // Consumed only when a first profile existed to open in a new tab.
        case HostsKeyDecision::passWithoutCommand: return openFirstProfile(true);
        case HostsKeyDecision::focusSearchAndConsume:
            searchField_->setFocus(Qt::OtherFocusReason);
            return true;
        case HostsKeyDecision::focusTableAndConsume:
            table_->setFocus(Qt::OtherFocusReason);
            // Qt makes the first row current without selecting it, so the next Down would pass it by:
            // with nothing selected there is no current row either, and that Down selects the first.
            if (!table_->selectionModel()->hasSelection())
                table_->selectionModel()->clearCurrentIndex();
            return true;
        case HostsKeyDecision::focusSearchAndPass: {
            // The letter starts a new search: it goes to the search field instead.
            searchField_->setFocus(Qt::OtherFocusReason);
            // The original event is consumed and was aimed at the old focus widget, so a copy with
            // the same key, text, auto-repeat flag and count is sent to the search field.
            QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                           static_cast<ushort>(key->count()));
            QApplication::sendEvent(searchField_, &copy);
            return true;
        }
    }
    return false;
}

} // namespace velk::window
