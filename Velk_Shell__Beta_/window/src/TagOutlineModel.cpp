/*
 * Exposes the tag pane as a flat Qt list model, taking row count and row text from the pane. The
 * constructor hands this model to the pane through setOutlineView, and the pane's selection,
 * scrolling, editing and row-refresh requests then reach the attached view through it. Renames
 * pass through validateTagName before the pane stores them, and profile data dropped onto a row
 * goes to the pane's acceptDrop. Calls aimed at the view do nothing while view_ is unset.
 */
#include <VelkWindow/TagOutlineModel.hpp>

#include <MiscUI/Pasteboard.hpp>
#include <MiscUI/TableRows.hpp>
#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/Images.hpp>

#include <QIcon>
#include <QListView>
#include <QMimeData>
#include <QPixmap>

namespace velk::window
{

namespace
{

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace
TagOutlineModel::TagOutlineModel(TagListModel& pane, QObject* parent)
    : QAbstractListModel(parent), pane_(pane)
{
    pane_.setOutlineView(this);
}

int TagOutlineModel::rowCount(const QModelIndex& parent) const
{
    // Only the invisible root has children, so any valid parent reports zero rows.
    return parent.isValid() ? 0 : static_cast<int>(pane_.numberOfRows());
}

QVariant TagOutlineModel::data(const QModelIndex& index, int role) const
{
    // Display and edit roles both return the row text, so an editor opens holding the current
    // name.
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
    // On refusal the error is kept in lastValidationError and passed to nameRefused if one is set,
    // and the pane is left unchanged.
    if (auto* error = std::get_if<NameValidationError>(&checked))
    {
        lastValidationError = *error;
        if (nameRefused)
            nameRefused(*error);
        return false;
    }
    // A success clears the stored error and stores the name validateTagName returned, not the raw
    // input.
    lastValidationError.reset();
    pane_.setTagName(tag, std::get<std::string>(checked));
    Q_EMIT dataChanged(index, index);
    return true;
}

Qt::ItemFlags TagOutlineModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    // Row 0 takes drops but cannot be renamed; row 1 is only enabled, so it cannot be selected,
    // edited or dropped on; every later row allows all of these.
    switch (index.row())
    {
        case 0: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
        case 1: return Qt::ItemIsEnabled; // the spacer
        default: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDropEnabled;
    }
}

QStringList TagOutlineModel::mimeTypes() const { return {misc::ui::ProfilesPasteboardType}; }

bool TagOutlineModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                      const QModelIndex& parent) const
{
    // Only onto a row (not between rows), never onto the spacer.
    return data && data->hasFormat(misc::ui::ProfilesPasteboardType) && row == -1 && parent.isValid() &&
           TagListModel::validateDrop(parent.row());
}

bool TagOutlineModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                   const QModelIndex& parent)
{
    // Checking again here keeps a drop that skipped canDropMimeData from reaching the pane.
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    return pane_.acceptDrop(parent.row(), misc::ui::profilesBytes(*data));
}

std::vector<int> TagOutlineModel::selectedRows() const
{
    return view_ ? misc::ui::selectedRowIndexes(*view_) : std::vector<int>{};
}

void TagOutlineModel::selectRow(int row)
{
    if (!view_)
        return;
    // ClearAndSelect replaces the whole selection with this row and makes it current.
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
    // Each row gets its own one-cell signal, even when rows are adjacent.
    for (int row : rows)
        Q_EMIT dataChanged(index(row, 0), index(row, 0));
}

} // namespace velk::window
