#include <VelkAppUI/SilencedScrollView.hpp>

#include <QCoreApplication>
#include <QWheelEvent>

namespace velk::app::ui
{

void SilencedScrollView::wheelEvent(QWheelEvent* event)
{
    QScrollArea::wheelEvent(event);
    if (QWidget* next = parentWidget())
    {
        QWheelEvent forwarded(next->mapFromGlobal(event->globalPosition()), event->globalPosition(),
                              event->pixelDelta(), event->angleDelta(), event->buttons(), event->modifiers(),
                              event->phase(), event->inverted(), event->source());
        QCoreApplication::sendEvent(next, &forwarded);
    }
    // Handed on once above; Qt must not propagate it a second time.
    event->accept();
}

} // namespace velk::app::ui
