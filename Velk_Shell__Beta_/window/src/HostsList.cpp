#include <VelkWindow/HostsList.hpp>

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
#include <VelkWindowCore/FactoryRegistry.hpp>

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

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string bytesOf(const QMimeData* data)
{
    const QByteArray bytes = data->data(misc::ui::profilesPasteboardType);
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
    if (auto refused = object->validateName(name))
    {
        // The row keeps its name; the user learns why.
        if (nameRefused)
            nameRefused(*refused);
        return false;
    }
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

QStringList ProfileTableModel::mimeTypes() const { return {misc::ui::profilesPasteboardType}; }

QMimeData* ProfileTableModel::mimeData(const QModelIndexList& indexes) const
{
    std::vector<int> rows;
    for (const auto& index : indexes)
        rows.push_back(index.row());
    auto content = list_.writeProfiles(rows);
    if (!content)
        return nullptr;
    auto* data = new QMimeData;
    data->setData(misc::ui::profilesPasteboardType, QByteArray::fromStdString(*content));
    return data;
}

bool ProfileTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                        const QModelIndex&) const
{
    return data && data->hasFormat(misc::ui::profilesPasteboardType) && !(view_ && view_->isDragging);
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

void ProfileTableModel::endReset()
{
    endResetModel();
    refreshHeaderRows();
}

void ProfileTableModel::endInsertRow()
{
    endInsertRows();
    scheduleHeaderRefresh();
}

void ProfileTableModel::endRemoveRow()
{
    endRemoveRows();
    scheduleHeaderRefresh();
}

void ProfileTableModel::rowsChanged(const std::vector<int>& rows)
{
    if (rows.empty())
        return;
    const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
    Q_EMIT dataChanged(index(*low, 0), index(*high, 0));
    scheduleHeaderRefresh();
}

void ProfileTableModel::scheduleHeaderRefresh()
{
    // Once per batch, after all its rows moved.
    if (std::exchange(headerRefreshScheduled_, true))
        return;
    QMetaObject::invokeMethod(
        this, [this] { refreshHeaderRows(); }, Qt::QueuedConnection);
}

void ProfileTableModel::refreshHeaderRows()
{
    headerRefreshScheduled_ = false;
    if (!view_)
        return;
    // The header of a lone unpinned section is practically invisible: its row is hidden.
    int row = 0;
    for (auto count : list_.sectionRowCounts())
    {
        view_->setRowHidden(row,
                            list_.cell(static_cast<std::size_t>(row)) == ProfileCell::unpinnedHiddenSection);
        row += static_cast<int>(count);
    }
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
    setMouseTracking(true); // row buttons follow the pointer
}

namespace
{

QString rowActionTitle(RowAction action)
{
    using app::LocalizedStrings;
    switch (action)
    {
        case RowAction::settings: return qs(LocalizedStrings::commonTitleSettings());
        case RowAction::pin: return qs(LocalizedStrings::commonActionPin());
        case RowAction::unpin: return qs(LocalizedStrings::commonActionUnpin());
        case RowAction::duplicate: return qs(LocalizedStrings::commonTitleDuplicate());
        case RowAction::remove: return qs(LocalizedStrings::commonActionDelete());
    }
    return {};
}

const QImage& rowActionImage(RowAction action)
{
    using app::ui::Images;
    switch (action)
    {
        case RowAction::settings: return Images::actionGear();
        case RowAction::pin: return Images::actionPin();
        case RowAction::unpin: return Images::actionUnpin();
        case RowAction::duplicate: return Images::actionDuplicate();
        case RowAction::remove: return Images::actionTrash();
    }
    return Images::actionGear();
}

const char* rowActionName(RowAction action)
{
    switch (action)
    {
        case RowAction::settings: return "settings";
        case RowAction::pin: return "pin";
        case RowAction::unpin: return "unpin";
        case RowAction::duplicate: return "duplicate";
        case RowAction::remove: return "delete";
    }
    return "";
}

} // namespace

void ProfilesTableView::showRowButtons(int row)
{
    if (row == hoveredRow_ && (rowButtons_ || row == -1))
        return;
    hoveredRow_ = row;
    if (rowButtons_)
        rowButtons_->deleteLater(); // a button's own click may be what hides them
    rowButtons_ = nullptr;
    if (row < 0 || !rowActions || state() == EditingState)
        return;
    const auto leading = rowActions(row, RowEdge::leading);
    const auto trailing = rowActions(row, RowEdge::trailing);
    const bool connectable = rowConnectable && rowConnectable(row);
    if (leading.empty() && trailing.empty() && !connectable)
        return;
    auto* bar = new QWidget(viewport());
    bar->setObjectName(QStringLiteral("rowButtons"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 4, 0);
    layout->setSpacing(2);
    const auto add = [&](RowAction action) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("rowButton-") + QLatin1String(rowActionName(action)));
        // The action's image, its title as the tool tip and for accessibility.
        button->setIcon(QIcon(QPixmap::fromImage(rowActionImage(action))));
        button->setText(rowActionTitle(action));
        button->setToolTip(rowActionTitle(action));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setAutoRaise(true);
        if (action == RowAction::pin || action == RowAction::unpin)
            button->setStyleSheet(QStringLiteral("QToolButton { background: rgb(250, 154, 79); }"));
        else if (action == RowAction::remove)
            button->setStyleSheet(QStringLiteral("QToolButton { color: red; }"));
        connect(button, &QToolButton::clicked, this, [this, row, action] {
            showRowButtons(-1);
            Q_EMIT rowActionTriggered(row, static_cast<int>(action));
        });
        layout->addWidget(button);
    };
    if (connectable)
    {
        auto* button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("rowButton-connect"));
        button->setText(QStringLiteral("Connect"));
        button->setAutoRaise(true);
        connect(button, &QToolButton::clicked, this, [this, row] {
            showRowButtons(-1);
            Q_EMIT rowConnectRequested(row);
        });
        layout->addWidget(button);
        if (!leading.empty() || !trailing.empty())
            layout->addSpacing(8);
    }
    for (auto action : leading)
        add(action);
    if (!leading.empty() && !trailing.empty())
        layout->addSpacing(8);
    for (auto action : trailing)
        add(action);
    rowButtons_ = bar;
    placeRowButtons();
    bar->show();
}

void ProfilesTableView::placeRowButtons()
{
    if (!rowButtons_ || hoveredRow_ < 0 || !model() || hoveredRow_ >= model()->rowCount())
        return;
    const QRect rect = visualRect(model()->index(hoveredRow_, 0));
    const QSize size = rowButtons_->sizeHint();
    rowButtons_->setGeometry(viewport()->width() - size.width(), rect.center().y() - size.height() / 2,
                             size.width(), size.height());
}

void ProfilesTableView::mouseMoveEvent(QMouseEvent* event)
{
    QTableView::mouseMoveEvent(event);
    if (event->buttons() == Qt::NoButton)
        showRowButtons(rowAt(event->position().toPoint().y()));
}

void ProfilesTableView::leaveEvent(QEvent* event)
{
    QTableView::leaveEvent(event);
    if (rowButtons_ && rowButtons_->underMouse())
        return;
    showRowButtons(-1);
}

void ProfilesTableView::scrollContentsBy(int dx, int dy)
{
    QTableView::scrollContentsBy(dx, dy);
    showRowButtons(-1); // the row under the pointer changed
}

void ProfilesTableView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    placeRowButtons();
}

void ProfilesTableView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QTableView::rowsInserted(parent, start, end);
    showRowButtons(-1);
}

void ProfilesTableView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    showRowButtons(-1);
    QTableView::rowsAboutToBeRemoved(parent, start, end);
}

void ProfilesTableView::reset()
{
    showRowButtons(-1);
    QTableView::reset();
}

void UnemphasizedTableRowView::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~(QStyle::State_Active | QStyle::State_HasFocus);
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
        if (nameRefused)
            nameRefused(*error);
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

QStringList TagOutlineModel::mimeTypes() const { return {misc::ui::profilesPasteboardType}; }

bool TagOutlineModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                      const QModelIndex& parent) const
{
    // Only onto a row (not between rows), never onto the spacer.
    return data && data->hasFormat(misc::ui::profilesPasteboardType) && row == -1 && parent.isValid() &&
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
    tableModel_->refreshHeaderRows();
    tagView_ = new QListView(this);
    tagView_->setObjectName(QStringLiteral("tagOutline"));
    tagModel_ = new TagOutlineModel(*tags_, this);
    tagModel_->setView(tagView_);
    tagView_->setModel(tagModel_);
    tagView_->setItemDelegate(new UnemphasizedTableRowView(tagView_));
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
    tagView_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    tagView_->setAcceptDrops(true);
    tagView_->setDragDropMode(QAbstractItemView::DropOnly);
    tagView_->setDropIndicatorShown(true);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { list_->selectionDidChange(); });
    connect(tagView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tags_->selectionDidChange(); });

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

    splitter_ = new QSplitter(this);
    splitter_->setObjectName(QStringLiteral("ManageHostsSplitView"));
    splitter_->addWidget(tagPane);
    splitter_->addWidget(table_);
    splitter_->setStretchFactor(1, 1);
    splitter_->setCollapsible(0, true);
    splitter_->setCollapsible(1, false);
    connect(splitter_, &QSplitter::splitterMoved, this, [this] {
        const auto sizes = splitter_->sizes();
        tagPaneCollapsed_ = !sizes.isEmpty() && sizes.front() == 0;
        saveSplitter();
    });
    restoreSplitter();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(searchField_);
    layout->addWidget(splitter_);
    // The table first in the focus chain: it takes the focus when the window activates.
    QWidget::setTabOrder(table_, searchField_);

    // Row buttons: the swipe actions of a desktop.
    table_->rowActions = [this](int row, RowEdge edge) {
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
    // Return is the double action, with the keyboard's modifiers.
    connect(table_, &ProfilesTableView::returnPressed, this, [this] {
        openRow(list_->clickedOrSelectedRow(), keyboardModifierFlags(QApplication::keyboardModifiers()));
    });
    connect(table_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        openRow(index.row(), mouseModifierFlags(QApplication::keyboardModifiers()));
    });
}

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
    if (isTagPaneCollapsed())
        toggleSidebar();
    tags_->newTag();
}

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
    host->setTabTitle(title, misc::ui::isLightAppearance() ? icons.tabLight : icons.tabDark);
    host->setTabToolTip(title);
}

// --- Menu actions ---------------------------------------------------------------------------------------

HostsMenuItem ManageProfilesViewController::validateMenuItem(HostsAction action)
{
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
    for (const auto& [name, action] : ListSelectors)
        if (name == selector)
            return action;
    return std::nullopt;
}

// A find item's action number; 1 (show the find interface) when it carries none.
int findActionTag(const QObject* item)
{
    const QVariant tag = item ? item->property(FindActionTagProperty) : QVariant();
    return tag.isValid() ? tag.toInt() : 1;
}

bool clipboardHasProfiles()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    return data && data->hasFormat(misc::ui::profilesPasteboardType);
}

} // namespace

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
    const auto validated = validateListAction(*listAction, list_->listActionState(clipboardHasProfiles()));
    item.setEnabled(validated.enabled);
    if (validated.checked)
    {
        item.setCheckable(true);
        item.setChecked(*validated.checked);
    }
}

void ManageProfilesViewController::performAction(std::string_view action, QObject* sender)
{
    const auto hosts = hostsActionNamed(action);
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

const profiles::BackupModule& ManageProfilesViewController::backup() const
{
    return services_.backup ? *services_.backup : profiles::BackupModule::shared();
}

void ManageProfilesViewController::importHosts()
{
    if (!services_.interaction)
        return;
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
    if (mode == settings::EditorMode::editing)
        list_->selectClickedRow();
    if (!showInWindow(this, editor.get()))
        return; // not the content of a main window: the editor is dropped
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
            list_->selectNearestProfileRow(row);
            editProfile(profile);
            break;
        case RowAction::pin:
        case RowAction::unpin: list_->togglePinned(profile); break;
        case RowAction::duplicate: duplicate(profile); break;
        case RowAction::remove:
            if (services_.interaction)
                list_->confirmDeletion({row}, *services_.interaction, app::ui::windowHandle(window()));
            break;
    }
}

// --- Tag pane and splitter ------------------------------------------------------------------------------

bool ManageProfilesViewController::isTagPaneCollapsed() const { return tagPaneCollapsed_; }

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
    nlohmann::json state = {{"tags", tagPaneCollapsed_ ? 0 : sizes[0]},
                            {"profiles", sizes[1]},
                            {"tagPaneWidth", tagPaneWidth_},
                            {"collapsed", tagPaneCollapsed_}};
    defaults().setObject(SplitViewAutosaveName, std::move(state));
}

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
    splitter_->setSizes({tagPaneCollapsed_ ? 0 : number("tags", tagPaneWidth_), profilesWidth});
}

void ManageProfilesViewController::updateSyncIndicator()
{
    syncIndicator_->setVisible(services_.isSyncing && services_.isSyncing->value());
}

profiles::ReplaceAnswer QtImportConflictDialog::askToReplace(const std::string& message)
{
    QDialog dialog(parent_);
    dialog.setWindowTitle(QStringLiteral("Import Profiles"));
    dialog.setWindowModality(parent_ ? Qt::WindowModal : Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(qs(message), &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* applyToAll = new QCheckBox(QStringLiteral("Apply to All"), &dialog);
    layout->addWidget(applyToAll);
    auto* buttons = new QDialogButtonBox(&dialog);
    auto* replace = buttons->addButton(QStringLiteral("Replace"), QDialogButtonBox::AcceptRole);
    auto* keepBoth = buttons->addButton(QStringLiteral("Keep Both"), QDialogButtonBox::ActionRole);
    auto* skip = buttons->addButton(QStringLiteral("Skip"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    profiles::ReplaceAnswer answer;
    QObject::connect(buttons, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* button) {
        answer.response = button == replace    ? profiles::ReplaceResponse::replace
                          : button == keepBoth ? profiles::ReplaceResponse::keepBoth
                                               : profiles::ReplaceResponse::skip;
        dialog.done(0);
    });
    replace->setDefault(true);
    (void)skip;
    dialog.exec(); // Escape closes as Skip
    answer.applyToAll = applyToAll->isChecked();
    return answer;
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

void ManageProfilesViewController::renameHost()
{
    const int row = list_->clickedOrSelectedRow();
    if (row == -1 || !list_->profileAtRow(row))
        return;
    table_->setFocus(Qt::OtherFocusReason);
    table_->edit(tableModel_->index(row, 0)); // the editor starts with its text selected
}

void ManageProfilesViewController::copyProfiles()
{
    auto content = list_->copyProfiles();
    if (!content)
        return; // logged; the clipboard is left alone
    auto* copied = new QMimeData;
    copied->setData(misc::ui::profilesPasteboardType, QByteArray::fromStdString(*content));
    QApplication::clipboard()->setMimeData(copied);
}

void ManageProfilesViewController::pasteProfiles()
{
    const QMimeData* pasted = QApplication::clipboard()->mimeData();
    if (pasted && pasted->hasFormat(misc::ui::profilesPasteboardType))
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
    const auto state = list_->listActionState(clipboardHasProfiles());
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
    add(LocalizedStrings::commonActionDelete() + "\u2026", ListAction::remove);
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
        services.editorServices = [] {
            return settings::ui::EditorServices{
                profiles::ProfileStack::shared(),     interaction,
                settings::SyncPauseCounter::shared(), profiles::AppGroupContainer::shared(),
                foundation::UserDefaults::standard(), profiles::SSHClientConfig::shared(),
                vavudud::view::ThemeManager::shared()};
        };
        services.showInWindow = [](QWidget* current, QWidget* replacement) {
            auto* delegate = appDelegate();
            auto front = delegate ? delegate->frontmostMainWindowController() : nullptr;
            if (!front || front->contentViewController() != current)
                return false;
            front->replaceContentViewController(replacement, true);
            if (auto* editor = dynamic_cast<HostsProfileEditor*>(replacement))
            {
                std::weak_ptr<MainWindowController> weak = front;
                editor->titleChanged = [weak, editor](const QString& title) {
                    auto controller = weak.lock();
                    if (!controller || !controller->window())
                        return;
                    controller->window()->setTitle(title);
                    controller->window()->setTabTitle(editor->tabTitle().text, editor->tabTitle().image);
                    controller->window()->setTabToolTip(title);
                };
                if (!editor->titleText().isEmpty())
                    editor->titleChanged(editor->titleText());
            }
            else if (auto* hosts = dynamic_cast<ManageProfilesViewController*>(replacement))
                hosts->updateWindowTitle();
            return true;
        };
        services.isSyncing = &profiles::VelkSync::shared().isSyncing;
        services.preferences = &profiles::VelkPreferences::shared();
        return std::make_unique<ManageProfilesViewController>(std::move(services));
    });
}

} // namespace velk::window
