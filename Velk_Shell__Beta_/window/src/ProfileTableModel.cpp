/*
 * Presents a ProfileListModel to Qt as a flat, single-column table in which entries without a
 * profile are section header rows and the rest are profile rows. The constructor registers the
 * model with the list through setTableView; endReset, endInsertRow, endRemoveRow and rowsChanged
 * are the change notifications it then forwards to the view. Each method that uses view_ checks it
 * for null first and otherwise returns a default or does nothing. Renames are validated at once
 * but applied on a queued call. Header-row visibility is recomputed once per batch through a
 * queued refresh guarded by headerRefreshScheduled_.
 */
#include <VelkWindow/ProfileTableModel.hpp>

#include <VelkWindow/ProfilesTableView.hpp>

#include <MiscUI/Pasteboard.hpp>
#include <MiscUI/TableRows.hpp>
#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/Images.hpp>

#include <QIcon>
#include <QMimeData>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <numeric>

namespace velk::window
{

namespace
{

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace
ProfileTableModel::ProfileTableModel(ProfileListModel& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list)
{
    list_.setTableView(this);
}

int ProfileTableModel::rowCount(const QModelIndex& parent) const
{
    // Only the invisible root has children, which keeps the model flat.
    return parent.isValid() ? 0 : static_cast<int>(list_.numberOfRows());
}

int ProfileTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant ProfileTableModel::data(const QModelIndex& index, int role) const
{
    // Rejects indexes past the list's current row count, for example ones left over from before a
    // removal.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    const auto& entry = list_.row(row);
    if (!entry.profile)
    {
        if (role == Qt::DisplayRole)
        {
            auto cell = list_.cell(row);
            // Header rows show their section's title, except the unpinnedHiddenSection cell, which
            // shows an empty string.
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
        case Qt::ToolTipRole:
        // The tooltip and HostNotationRole share one value: the local-shell notation when there is
        // one, otherwise the host notation.
        case HostNotationRole: return qs(object.localShellNotation().value_or(object.hostNotation()));
        case HostTagsRole: return qs(object.tags());
        case Qt::DecorationRole: {
            // Local shells always use the fixed favicon. Every other profile gets its icon from
            // IconManager, keyed by icon name and display name.
            const QImage& image = entry.profile->isLocalShell()
                                      ? app::ui::Images::localShellFavicon()
                                      : app::ui::IconManager::shared().profileIcon(
                                            object.iconName(), object.name().value_or(""));
            return QIcon(QPixmap::fromImage(image));
        }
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
    // validateName returns a reason only on refusal. Returning false here makes the view drop the
    // edited text.
    if (auto refused = object->validateName(name))
    {
        // The row keeps its name; the user learns why.
        if (nameRefused)
            nameRefused(*refused);
        return false;
    }
    // Saved once the editor has closed: the renamed profile moves to its sorted place, and a row that
    // moves under an open editor takes the editor with it before the view has finished with it.
    QMetaObject::invokeMethod(
        this, [object, name] { object->setName(name); }, Qt::QueuedConnection);
    // Reports success even though the name is applied only when the queued call runs.
    return true;
}

Qt::ItemFlags ProfileTableModel::flags(const QModelIndex& index) const
{
    // The invalid index stands for the view's root, so drops onto the list as a whole are
    // accepted.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    if (list_.row(static_cast<std::size_t>(index.row())).profile == nullptr)
        return Qt::ItemIsEnabled; // header rows: never selected
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
}

QStringList ProfileTableModel::mimeTypes() const { return {misc::ui::ProfilesPasteboardType}; }

QMimeData* ProfileTableModel::mimeData(const QModelIndexList& indexes) const
{
    std::vector<int> rows;
    for (const auto& index : indexes)
        rows.push_back(index.row());
    auto content = list_.writeProfiles(rows);
    // When the list produces no serialized content, no drag data is created, and Qt gets a null
    // pointer.
    if (!content)
        return nullptr;
    auto* data = new QMimeData;
    data->setData(misc::ui::ProfilesPasteboardType, QByteArray::fromStdString(*content));
    return data;
}

bool ProfileTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                        const QModelIndex&) const
{
    // Refuses drops while this view is itself dragging, so a drag inside the list never pastes the
    // same profiles back into it.
    return data && data->hasFormat(misc::ui::ProfilesPasteboardType) && !(view_ && view_->isDragging);
}

bool ProfileTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                     const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    // Row, column and parent are ignored; where the pasted profiles land is decided by
    // pasteProfiles.
    return list_.pasteProfiles(misc::ui::profilesBytes(*data));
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
    // ClearAndSelect replaces any earlier selection, so an empty rows list simply clears it.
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
    // Unlike insertions and removals, a reset updates the headers immediately rather than on a
    // queued call.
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

bool ProfileTableModel::isEditing() const
{
    // A rename cut short by its row's deletion leaves nothing selected: the row the user chose is gone,
    // and no other is chosen for them (Return would open it).
    return view_ && (view_->editingRow() >= 0 || view_->renameCutShort());
}

void ProfileTableModel::rowsChanged(const std::vector<int>& rows)
{
    if (rows.empty())
        return;
    // Sends dataChanged over the span from the lowest to the highest changed row, split around the
    // row being edited so its open editor is never refreshed. For rows {2,5,9} with row 5 editing,
    // the ranges are 2–4 and 6–9; with row 12 editing, the single range is 2–9.
    const auto [lowest, highest] = std::minmax_element(rows.begin(), rows.end());
    const int low = *lowest, high = *highest;
    const int editing = view_ ? view_->editingRow() : -1;
    if (editing < low || editing > high)
        Q_EMIT dataChanged(index(low, 0), index(high, 0));
    else
    {
        if (low < editing)
            Q_EMIT dataChanged(index(low, 0), index(editing - 1, 0));
        if (editing < high)
            Q_EMIT dataChanged(index(editing + 1, 0), index(high, 0));
    }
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
    // row steps to the first row of each section, which is treated as its header. With counts
    // {3,4}, for example, rows 0 and 3 are checked.
    for (auto count : list_.sectionRowCounts())
    {
        // Each header's visibility is set on every pass, so a header that is no longer an
        // unpinnedHiddenSection becomes visible again.
        view_->setRowHidden(row,
                            list_.cell(static_cast<std::size_t>(row)) == ProfileCell::unpinnedHiddenSection);
        row += static_cast<int>(count);
    }
}

} // namespace velk::window
