#pragma once

#include <QStyledItemDelegate>

namespace velk::window
{

// The tag pane's rows: a selected row never draws in the emphasized (focused) style, whether or not the
// pane has the keyboard focus.
class UnemphasizedTableRowView final : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

} // namespace velk::window
