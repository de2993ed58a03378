#include <AppKit/ScreenFit.hpp>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace appkit
{

namespace
{

// Fits its window on the first move or resize that finds it framed, then goes.
class FitOnceFramed final : public QObject
{
  public:
    explicit FitOnceFramed(QWidget& window) : QObject(&window), window_(window)
    {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        const auto type = event->type();
        if ((type != QEvent::Move && type != QEvent::Resize) || decorationOf(window_).isNull())
            return false;
        window_.removeEventFilter(this);
        deleteLater();
        // After the event: the window's geometry is being changed while it is delivered.
        QTimer::singleShot(0, &window_, [window = &window_] { fitToScreen(*window); });
        return false;
    }

  private:
    QWidget& window_;
};

} // namespace

QMargins decorationOf(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

void fitToScreen(QWidget& window)
{
    const auto* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins decoration = decorationOf(window);
    const QSize room = available.size().shrunkBy(decoration);
    if (window.width() > room.width() || window.height() > room.height())
        window.resize(window.size().boundedTo(room));
    const QSize frame = window.size().grownBy(decoration);
    const QPoint at = window.frameGeometry().topLeft();
    // A window that may not be made small enough (its least size) keeps its corner on the screen.
    const QPoint inside(std::clamp(at.x(), available.left(),
                                   std::max(available.left(), available.right() + 1 - frame.width())),
                        std::clamp(at.y(), available.top(),
                                   std::max(available.top(), available.bottom() + 1 - frame.height())));
    if (inside != at)
        window.move(inside);
}

void fitToScreenOnceFramed(QWidget& window) { new FitOnceFramed(window); }

} // namespace appkit
