#pragma once
// What a view shows on the screen, followed from its paint events: without a test framework, so that
// the paint fuzzer uses it too.

#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <memory>
#include <utility>

namespace vavudud::view::testing
{

// The region of every paint event a widget receives while this lives.
class PaintedRegion final : public QObject
{
  public:
    explicit PaintedRegion(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
    ~PaintedRegion() override { widget_->removeEventFilter(this); }
    PaintedRegion(const PaintedRegion&) = delete;
    PaintedRegion& operator=(const PaintedRegion&) = delete;

    QRegion region;

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            region += static_cast<QPaintEvent*>(event)->region();
        return false;
    }

  private:
    QWidget* widget_;
};

// What the screen shows: the regions the text view repaints are copied, as the view draws them now,
// into an image that began as a whole frame; pixels no repaint reached keep what they showed. Call
// catchUp() once the frames asked for are drawn and before the view changes again.
class ShownPixels
{
  public:
    explicit ShownPixels(QWidget* view) : view_(view), painted_(std::make_unique<PaintedRegion>(view))
    {
        image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        painted_->region = QRegion();
    }

    void catchUp()
    {
        if (image.size() != view_->size())
        {
            image = QImage(view_->size(), QImage::Format_RGB32);
            image.fill(Qt::magenta);
        }
        const QRegion region = std::exchange(painted_->region, QRegion());
        if (region.isEmpty())
            return;
        // Rendering paints the view too: not a paint of the screen.
        painted_.reset();
        QImage part(view_->size(), QImage::Format_RGB32);
        view_->render(&part, region.boundingRect().topLeft(), region);
        painted_ = std::make_unique<PaintedRegion>(view_);
        QPainter painter(&image);
        painter.setClipRegion(region);
        painter.drawImage(0, 0, part);
    }

    // A whole new frame of the view as it is now; drawing it is no repaint of the screen.
    QImage wholeFrame()
    {
        painted_.reset();
        QImage frame = view_->grab().toImage().convertToFormat(QImage::Format_RGB32);
        painted_ = std::make_unique<PaintedRegion>(view_);
        return frame;
    }

    QImage image;

  private:
    QWidget* view_;
    std::unique_ptr<PaintedRegion> painted_;
};

// Where other widgets of the view's window are shown over it, in its coordinates.
inline QRegion coveredParts(QWidget* view)
{
    QRegion covered;
    QWidget* window = view->window();
    const QPoint origin = view->mapTo(window, QPoint(0, 0));
    for (QWidget* other : window->findChildren<QWidget*>())
    {
        if (other == view || !other->isVisible() || other->isAncestorOf(view) || view->isAncestorOf(other))
            continue;
        covered += QRect(other->mapTo(window, QPoint(0, 0)) - origin, other->size());
    }
    return covered & view->rect();
}

// The view's pixels in its window's backing store, which the offscreen platform keeps as one image:
// what the screen shows, scrolled pixels included; magenta where other widgets of the window are shown
// over the view (its overlay scroll bar). Null where the store holds no image.
inline QImage storedPixels(QWidget* view)
{
    QBackingStore* store = view->backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image)
        return {};
    const auto* image = static_cast<const QImage*>(device);
    const QPoint at = view->mapTo(view->window(), QPoint(0, 0));
    QImage shown = image->copy(QRect(at, view->size())).convertToFormat(QImage::Format_RGB32);
    QPainter painter(&shown);
    painter.setClipRegion(coveredParts(view));
    painter.fillRect(shown.rect(), Qt::magenta);
    return shown;
}

// A whole repaint of the view, magenta where storedPixels() is.
inline QImage wholeRepaint(QWidget* view)
{
    QImage whole = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QPainter painter(&whole);
    painter.setClipRegion(coveredParts(view));
    painter.fillRect(whole.rect(), Qt::magenta);
    return whole;
}

} // namespace vavudud::view::testing
