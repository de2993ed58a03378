#include <VelkAppUI/WindowViews.hpp>

#include <QMouseEvent>
#include <QWindow>

namespace velk::app::ui
{

bool WindowDragger::mousePress(QWidget& widget, const QMouseEvent& event)
{
    if (event.button() != Qt::LeftButton)
        return false;
    QWidget* window = widget.window();
    if (QWindow* handle = window->windowHandle(); handle && handle->startSystemMove())
        return true;
    drag_.emplace(event.globalPosition().toPoint(), window->pos());
    return true;
}

bool WindowDragger::mouseMove(QWidget& widget, const QMouseEvent& event)
{
    if (!drag_ || !(event.buttons() & Qt::LeftButton))
        return false;
    const auto& [pressedAt, windowWas] = *drag_;
    widget.window()->move(windowWas + (event.globalPosition().toPoint() - pressedAt));
    return true;
}

bool WindowDragger::mouseRelease(const QMouseEvent& event)
{
    if (event.button() != Qt::LeftButton || !drag_)
        return false;
    drag_.reset();
    return true;
}

WindowZoomingView::WindowZoomingView(QWidget* parent, ActionSource action)
    : QWidget(parent), action_(std::move(action))
{
    if (!action_)
        action_ = [] { return profiles::VelkPreferences::shared().doubleClickTitleBarAction(); };
}

void WindowZoomingView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt reports the second press of a double click here; a third press is an ordinary press again.
    secondClickDown_ = event->button() == Qt::LeftButton;
    QWidget::mouseDoubleClickEvent(event);
}

void WindowZoomingView::mouseReleaseEvent(QMouseEvent* event)
{
    if (std::exchange(secondClickDown_, false) && event->button() == Qt::LeftButton)
    {
        QWidget* target = window();
        switch (action_())
        {
            case profiles::TitleBarDoubleClickAction::minimize: target->showMinimized(); break;
            case profiles::TitleBarDoubleClickAction::zoom:
                target->isMaximized() ? target->showNormal() : target->showMaximized();
                break;
            case profiles::TitleBarDoubleClickAction::none: break;
        }
    }
    QWidget::mouseReleaseEvent(event);
}

WindowMovableImageView::WindowMovableImageView(QWidget* parent) : QLabel(parent) {}

void WindowMovableImageView::mousePressEvent(QMouseEvent* event)
{
    if (!dragger_.mousePress(*this, *event))
        QLabel::mousePressEvent(event);
}

void WindowMovableImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragger_.mouseMove(*this, *event))
        QLabel::mouseMoveEvent(event);
}

void WindowMovableImageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!dragger_.mouseRelease(*event))
        QLabel::mouseReleaseEvent(event);
}

} // namespace velk::app::ui
