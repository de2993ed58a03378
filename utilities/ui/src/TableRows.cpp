#include <MiscUI/TableRows.hpp>

#include <QAbstractItemView>
#include <QItemSelectionModel>

#include <algorithm>

namespace misc::ui
{

std::vector<int> selectedRowIndexes(const QAbstractItemView& view)
{
    std::vector<int> rows;
    if (auto* selection = view.selectionModel())
        for (const auto& index : selection->selectedRows())
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

std::vector<int> clickedOrSelectedRowIndexes(const QAbstractItemView& view, int clickedRow)
{
    auto selected = selectedRowIndexes(view);
    if (clickedRow != -1 && !std::binary_search(selected.begin(), selected.end(), clickedRow))
        return {clickedRow};
    return selected;
}

} // namespace misc::ui
