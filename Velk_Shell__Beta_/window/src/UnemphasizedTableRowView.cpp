/*
 * Draws item rows as if their view were inactive and unfocused, by clearing those state bits after
 * the standard style setup.
 */
#include <VelkWindow/UnemphasizedTableRowView.hpp>

namespace velk::window
{

void UnemphasizedTableRowView::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~(QStyle::State_Active | QStyle::State_HasFocus);
}

} // namespace velk::window
