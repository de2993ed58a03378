#pragma once
// The rows a context-menu command or a button of a table or outline applies to: the clicked row alone
// when the user right-clicked a row that is not selected, otherwise the selected rows. Qt has no
// clicked row of its own: views remember the row under their last context-menu click. Main thread.

#include <vector>

class QAbstractItemView;

namespace misc::ui
{

// Rows ascending; `clickedRow` -1: none.
[[nodiscard]] std::vector<int> clickedOrSelectedRowIndexes(const QAbstractItemView& view, int clickedRow);
// The selected rows of the view's selection model, ascending.
[[nodiscard]] std::vector<int> selectedRowIndexes(const QAbstractItemView& view);

} // namespace misc::ui
