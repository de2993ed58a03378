#include <VelkAppUI/HoverTableCellView.hpp>

namespace velk::app::ui
{

HoverTableCellView::HoverTableCellView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_Hover); }

void HoverTableCellView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    setMouseInside(true);
}

void HoverTableCellView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    setMouseInside(false);
}

void HoverTableCellView::setMouseInside(bool inside)
{
    if (mouseInside_ == inside)
        return;
    mouseInside_ = inside;
    emit mouseInsideChanged(inside);
}

} // namespace velk::app::ui
