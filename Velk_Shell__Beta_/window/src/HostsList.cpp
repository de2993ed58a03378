#include <VelkWindow/HostsList.hpp>

#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/MainWindowController.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkWindowCore/FactoryRegistry.hpp>

#include <MiscUI/TableRows.hpp>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace velk::window
{

namespace
{

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string bytesOf(const QMimeData* data)
{
    const QByteArray bytes = data->data(ProfilesMimeType);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

ModifierFlags keyboardModifierFlags(Qt::KeyboardModifiers modifiers)
{
    ModifierFlags flags = 0;
    if ((modifiers & Qt::ControlModifier) && (modifiers & Qt::ShiftModifier))
    {
        flags |= CommandFlag; // the key mapping's Command: Ctrl+Shift
        modifiers &= ~(Qt::ControlModifier | Qt::ShiftModifier);
    }
    if (modifiers & Qt::ShiftModifier)
        flags |= ShiftFlag;
    if (modifiers & Qt::ControlModifier)
        flags |= ControlFlag;
    if (modifiers & Qt::AltModifier)
        flags |= OptionFlag;
    if (modifiers & Qt::KeypadModifier)
        flags |= NumericPadFlag;
    return flags;
}

ModifierFlags mouseModifierFlags(Qt::KeyboardModifiers modifiers)
{
    ModifierFlags flags = 0;
    if (modifiers & Qt::MetaModifier)
        flags |= CommandFlag; // Super
    if (modifiers & Qt::ShiftModifier)
        flags |= ShiftFlag;
    if (modifiers & Qt::ControlModifier)
        flags |= ControlFlag;
    if (modifiers & Qt::AltModifier)
        flags |= OptionFlag;
    return flags;
}

// --- Profile table ----------------------------------------------------------------------------------------

ProfileTableModel::ProfileTableModel(ProfileListModel& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list)
{
    list_.setTableView(this);
}

int ProfileTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(list_.numberOfRows());
}

int ProfileTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant ProfileTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    const auto& entry = list_.row(row);
    if (!entry.profile)
    {
        if (role == Qt::DisplayRole)
        {
            auto cell = list_.cell(row);
            return cell == ProfileCell::unpinnedHiddenSection ? QString()
                                                              : qs(list_.sectionTitle(entry.section));
        }
        if (role == Qt::AccessibleDescriptionRole)
            return QString::fromLatin1(cellIdentifier(*list_.cell(row)));
        return {};
    }
    HostRowObject object(entry.profile, list_.viewContext());
    switch (role)
    {
        case Qt::DisplayRole:
        case Qt::EditRole: return qs(object.name().value_or(""));
        case Qt::ToolTipRole: return qs(object.localShellNotation().value_or(object.hostNotation()));
        case Qt::AccessibleDescriptionRole: return QString::fromLatin1(cellIdentifier(*list_.cell(row)));
        default: return {};
    }
}

bool ProfileTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole || !index.isValid())
        return false;
    auto object = list_.rowObject(static_cast<std::size_t>(index.row()));
    if (!object)
        return false;
    const std::string name = value.toString().toStdString();
    if (object->validateName(name))
        return false; // refused: the row keeps its name
    object->setName(name);
    return true;
}

Qt::ItemFlags ProfileTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    if (list_.row(static_cast<std::size_t>(index.row())).profile == nullptr)
        return Qt::ItemIsEnabled; // header rows: never selected
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
}

QStringList ProfileTableModel::mimeTypes() const { return {ProfilesMimeType}; }

QMimeData* ProfileTableModel::mimeData(const QModelIndexList& indexes) const
{
    std::vector<int> rows;
    for (const auto& index : indexes)
        rows.push_back(index.row());
    auto content = list_.writeProfiles(rows);
    if (!content)
        return nullptr;
    auto* data = new QMimeData;
    data->setData(ProfilesMimeType, QByteArray::fromStdString(*content));
    return data;
}

bool ProfileTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                        const QModelIndex&) const
{
    return data && data->hasFormat(ProfilesMimeType) && !(view_ && view_->isDragging);
}

bool ProfileTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                     const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    return list_.pasteProfiles(bytesOf(data));
}

int ProfileTableModel::clickedRow() const { return view_ ? view_->clickedRow : -1; }

std::vector<int> ProfileTableModel::selectedRows() const
{
    return view_ ? misc::ui::selectedRowIndexes(*view_) : std::vector<int>{};
}

void ProfileTableModel::selectRows(const std::vector<int>& rows)
{
    if (!view_)
        return;
    QItemSelection selection;
    for (int row : rows)
        selection.select(index(row, 0), index(row, 0));
    view_->selectionModel()->select(selection,
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (!rows.empty())
        view_->selectionModel()->setCurrentIndex(index(rows.front(), 0), QItemSelectionModel::NoUpdate);
}

void ProfileTableModel::scrollRowToVisible(int row)
{
    if (view_ && row >= 0 && row < rowCount())
        view_->scrollTo(index(row, 0));
}

void ProfileTableModel::endReset() { endResetModel(); }

void ProfileTableModel::endInsertRow() { endInsertRows(); }

void ProfileTableModel::rowsChanged(const std::vector<int>& rows)
{
    if (rows.empty())
        return;
    const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
    Q_EMIT dataChanged(index(*low, 0), index(*high, 0));
}

ProfilesTableView::ProfilesTableView(QWidget* parent) : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    setShowGrid(false);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
}

void ProfilesTableView::updateSpans() {}

void ProfilesTableView::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state() != EditingState)
    {
        Q_EMIT returnPressed();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void ProfilesTableView::startDrag(Qt::DropActions supportedActions)
{
    isDragging = true;
    QTableView::startDrag(supportedActions);
    isDragging = false;
}

void ProfilesTableView::dragEnterEvent(QDragEnterEvent* event)
{
    if (isDragging)
    {
        event->ignore(); // our own drag is not dropped back
        return;
    }
    QTableView::dragEnterEvent(event);
}

void ProfilesTableView::dragMoveEvent(QDragMoveEvent* event)
{
    if (isDragging)
    {
        event->ignore();
        return;
    }
    QTableView::dragMoveEvent(event);
}

// --- Tag pane -------------------------------------------------------------------------------------------

TagOutlineModel::TagOutlineModel(TagListModel& pane, QObject* parent)
    : QAbstractListModel(parent), pane_(pane)
{
    pane_.setOutlineView(this);
}

int TagOutlineModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(pane_.numberOfRows());
}

QVariant TagOutlineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return qs(pane_.rowText(static_cast<std::size_t>(index.row())));
}

bool TagOutlineModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole)
        return false;
    auto tag = pane_.tagAtRow(index.row());
    if (!tag)
        return false;
    auto checked =
        TagListModel::validateTagName(*tag, value.toString().toStdString(), *tag->managedObjectContext());
    if (auto* error = std::get_if<NameValidationError>(&checked))
    {
        lastValidationError = *error;
        return false;
    }
    lastValidationError.reset();
    pane_.setTagName(tag, std::get<std::string>(checked));
    Q_EMIT dataChanged(index, index);
    return true;
}

Qt::ItemFlags TagOutlineModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    switch (index.row())
    {
        case 0: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
        case 1: return Qt::ItemIsEnabled; // the spacer
        default: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDropEnabled;
    }
}

QStringList TagOutlineModel::mimeTypes() const { return {ProfilesMimeType}; }

bool TagOutlineModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                      const QModelIndex& parent) const
{
    // Only onto a row (not between rows), never onto the spacer.
    return data && data->hasFormat(ProfilesMimeType) && row == -1 && parent.isValid() &&
           TagListModel::validateDrop(parent.row());
}

bool TagOutlineModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                   const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    return pane_.acceptDrop(parent.row(), bytesOf(data));
}

std::vector<int> TagOutlineModel::selectedRows() const
{
    return view_ ? misc::ui::selectedRowIndexes(*view_) : std::vector<int>{};
}

void TagOutlineModel::selectRow(int row)
{
    if (!view_)
        return;
    view_->selectionModel()->setCurrentIndex(index(row, 0), QItemSelectionModel::ClearAndSelect);
}

void TagOutlineModel::scrollRowToVisible(int row)
{
    if (view_)
        view_->scrollTo(index(row, 0));
}

void TagOutlineModel::editRow(int row)
{
    if (view_)
        view_->edit(index(row, 0));
}

void TagOutlineModel::rowsChanged(const std::vector<int>& rows)
{
    for (int row : rows)
        Q_EMIT dataChanged(index(row, 0), index(row, 0));
}

// --- The hosts view -------------------------------------------------------------------------------------

ManageProfilesViewController::ManageProfilesViewController(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    setWindowTitle(QStringLiteral("Hosts"));
    ProfileListHooks listHooks;
    listHooks.rebuildProfileMenus = services_.rebuildProfileMenus;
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
    listHooks.searchTextDidChange = [this](const std::string& text) {
        if (searchField_ && searchField_->text().toStdString() != text)
            searchField_->setText(qs(text));
    };
    list_ = std::make_unique<ProfileListModel>(services_.viewContext, listHooks);
    TagListHooks tagHooks;
    tagHooks.rebuildProfileMenus = services_.rebuildProfileMenus;
    tagHooks.openProfiles = [this](const std::vector<profiles::ProfilePtr>& profiles, OpenPlace place) {
        if (services_.openProfile)
            for (const auto& profile : profiles)
                services_.openProfile(profile, {place, std::nullopt});
    };
    tags_ = std::make_unique<TagListModel>(services_.viewContext, tagHooks);

    searchField_ = new QLineEdit(this);
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setClearButtonEnabled(true);
    table_ = new ProfilesTableView(this);
    table_->setObjectName(QStringLiteral("profileTable"));
    tableModel_ = new ProfileTableModel(*list_, this);
    tableModel_->setView(table_);
    table_->setModel(tableModel_);
    tagView_ = new QListView(this);
    tagView_->setObjectName(QStringLiteral("tagOutline"));
    tagModel_ = new TagOutlineModel(*tags_, this);
    tagModel_->setView(tagView_);
    tagView_->setModel(tagModel_);
    tagView_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    tagView_->setAcceptDrops(true);
    tagView_->setDragDropMode(QAbstractItemView::DropOnly);
    tagView_->setDropIndicatorShown(true);
    connect(tagView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tags_->selectionDidChange(); });

    splitter_ = new QSplitter(this);
    splitter_->setObjectName(QStringLiteral("ManageHostsSplitView"));
    splitter_->addWidget(tagView_);
    splitter_->addWidget(table_);
    splitter_->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(searchField_);
    layout->addWidget(splitter_);

    // Every keystroke filters the list.
    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { list_->setSearchText(text.toStdString()); });
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { (void)openFirstProfile(false); });
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = table_->indexAt(at);
        QMenu* menu = makeProfileContextMenu(index.isValid() ? index.row() : -1);
        if (!menu->isEmpty())
            menu->exec(table_->viewport()->mapToGlobal(at));
        table_->clickedRow = -1;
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
    connect(table_, &ProfilesTableView::returnPressed, this, [this] {
        if (auto profile = list_->clickedOrSelectedProfile(); profile && services_.openProfile)
            services_.openProfile(profile, {OpenPlace::currentTab, std::nullopt});
    });
    connect(table_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        auto profile = list_->profileAtRow(index.row());
        if (!profile || !services_.openProfile)
            return;
        services_.openProfile(
            profile, doubleClickRequest(mouseModifierFlags(QApplication::keyboardModifiers()), false, false));
    });
}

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
    tags_->viewWillAppear();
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
    searchField_->setFocus(Qt::ShortcutFocusReason);
    searchField_->selectAll();
}

void ManageProfilesViewController::newTag()
{
    tagView_->setVisible(true);
    tags_->newTag();
}

void ManageProfilesViewController::deleteSelectedProfiles()
{
    auto rows = list_->clickedOrSelectedRowIndexes();
    if (rows.empty() || !services_.interaction)
        return;
    list_->confirmDeletion(rows, *services_.interaction, app::ui::windowHandle(window()));
}

void ManageProfilesViewController::deleteSelectedTag()
{
    if (services_.interaction)
        tags_->deleteTag(*services_.interaction, app::ui::windowHandle(window()));
}

bool ManageProfilesViewController::openFirstProfile(bool inNewTab)
{
    auto profile = list_->firstProfile();
    if (!profile)
        return false;
    if (services_.openProfile)
        services_.openProfile(profile, {inNewTab ? OpenPlace::newTab : OpenPlace::currentTab, std::nullopt});
    return true;
}

void ManageProfilesViewController::copyProfiles()
{
    auto content = list_->copyProfiles();
    if (!content)
        return; // logged; the clipboard is left alone
    auto* copied = new QMimeData;
    copied->setData(ProfilesMimeType, QByteArray::fromStdString(*content));
    QApplication::clipboard()->setMimeData(copied);
}

void ManageProfilesViewController::pasteProfiles()
{
    const QMimeData* pasted = QApplication::clipboard()->mimeData();
    if (pasted && pasted->hasFormat(ProfilesMimeType))
        (void)list_->pasteProfiles(bytesOf(pasted));
}

void ManageProfilesViewController::pinUnpinItems() { list_->pinUnpin(list_->clickedOrSelectedProfiles()); }

QMenu* ManageProfilesViewController::makeProfileContextMenu(int row)
{
    auto* menu = new QMenu(this);
    table_->clickedRow = row;
    if (!list_->contextMenuHasItems())
    {
        table_->clickedRow = -1;
        return menu; // no menu on a header row or empty space
    }
    const bool pasteboard = QApplication::clipboard()->mimeData() &&
                            QApplication::clipboard()->mimeData()->hasFormat(ProfilesMimeType);
    const auto state = list_->listActionState(pasteboard);
    const auto add = [&](const std::string& title, ListAction action, std::function<void()> run) {
        auto* item = menu->addAction(qs(title));
        const auto validation = validateListAction(action, state);
        item->setEnabled(validation.enabled);
        if (validation.checked)
        {
            item->setCheckable(true);
            item->setChecked(*validation.checked);
        }
        connect(item, &QAction::triggered, this, [this, run = std::move(run)] {
            run();
            table_->clickedRow = -1;
        });
    };
    using app::LocalizedStrings;
    add(LocalizedStrings::commonActionOpen(), ListAction::connectInCurrentTab, [this] {
        if (auto profile = list_->clickedOrSelectedProfile(); profile && services_.openProfile)
            services_.openProfile(profile, {OpenPlace::currentTab, std::nullopt});
    });
    add(LocalizedStrings::commonActionNewWindow(), ListAction::connectInNewWindow, [this] {
        if (services_.openProfile)
            for (const auto& profile : list_->clickedOrSelectedProfiles())
                services_.openProfile(profile, {OpenPlace::newWindow, std::nullopt});
    });
    menu->addSeparator();
    add(LocalizedStrings::commonTitleCopy(), ListAction::copy, [this] { copyProfiles(); });
    add(LocalizedStrings::commonLabelDefault(), ListAction::markDefaultLocalProfile,
        [this] { list_->markDefaultLocalProfile(); });
    add(LocalizedStrings::commonActionDelete() + "\u2026", ListAction::remove,
        [this] { deleteSelectedProfiles(); });
    return menu;
}

QMenu* ManageProfilesViewController::makeTagContextMenu(int row)
{
    auto* menu = new QMenu(this);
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
            const bool letter = !text.isEmpty() && text.at(0).unicode() < 128 && text.at(0).isLetter();
            const bool letterKey = event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z;
            described.key = (letter || letterKey) ? HostsKey::letter : HostsKey::other;
        }
    }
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

bool ManageProfilesViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !isVisible())
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Only the widget that has the focus decides; the event also reaches its parents and the window.
    if (watched != QApplication::focusWidget() && QApplication::focusWidget())
        return false;
    if (!isAncestorOf(QApplication::focusWidget() ? QApplication::focusWidget() : this) &&
        QApplication::focusWidget())
        return false;
    switch (hostsKeyDecision(describe(*key)))
    {
        case HostsKeyDecision::pass: return false;
        case HostsKeyDecision::passWithoutCommand: return openFirstProfile(true);
        case HostsKeyDecision::focusSearchAndConsume:
            searchField_->setFocus(Qt::OtherFocusReason);
            return true;
        case HostsKeyDecision::focusTableAndConsume: table_->setFocus(Qt::OtherFocusReason); return true;
        case HostsKeyDecision::focusSearchAndPass: {
            // The letter starts a new search: it goes to the search field instead.
            searchField_->setFocus(Qt::OtherFocusReason);
            QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                           static_cast<ushort>(key->count()));
            QApplication::sendEvent(searchField_, &copy);
            return true;
        }
    }
    return false;
}

void registerHostsListFactory()
{
    FactoryRegistry<QWidget>::shared().registerFactory(factory::ManageProfiles, [] {
        static app::ui::QtUserInteraction interaction;
        ManageProfilesViewController::Services services;
        services.viewContext = profiles::ProfileStack::shared().viewContext();
        services.interaction = &interaction;
        services.openProfile = [](const profiles::ProfilePtr& profile, const OpenRequest& request) {
            auto* delegate = appDelegate();
            auto front = delegate ? delegate->frontmostMainWindowController() : nullptr;
            if (request.place == OpenPlace::currentTab)
            {
                if (front)
                    front->showShell(profile);
                return;
            }
            if (!delegate)
                return;
            auto controller = MainWindowController::instantiate();
            controller->showShell(profile);
            delegate->presentMainWindowController(
                controller, request.place == OpenPlace::newTab && front ? front->window() : nullptr,
                request.activate);
        };
        return std::make_unique<ManageProfilesViewController>(std::move(services));
    });
}

} // namespace velk::window
