#include <VavuDud/ScrollView.hpp>
#include <VavuDud/TextView.hpp>

#include <MiscUI/AppKit.hpp>

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace vavudud::view
{

namespace
{
constexpr double HorizontalInset = 8;
constexpr double VerticalInset = 4;
constexpr int ScrollerWidth = 10;

long long cellsIn(double length, double inset, double cell)
{
    if (cell <= 0)
        return 0;
    const double count = std::floor((length - inset) / cell);
    // Negative counts (sizes smaller than the insets) are an empty grid.
    return static_cast<long long>(std::clamp(count, 0.0, 65535.0));
}
} // namespace

winsize gridSizeForContentSize(QSizeF contentSize, CellSize cellSize)
{
    return misc::gridSize(cellsIn(contentSize.width(), HorizontalInset, cellSize.width),
                          cellsIn(contentSize.height(), VerticalInset, cellSize.height));
}

QSizeF contentSizeForGridSize(winsize gridSize, CellSize cellSize)
{
    // Half a point more than the cells: the grid size rounds down.
    return {misc::columns(gridSize) * cellSize.width + HorizontalInset + 0.5,
            misc::rows(gridSize) * cellSize.height + VerticalInset + 0.5};
}

QRectF snapClipFrame(const QRectF& proposed, CellSize cellSize)
{
    const winsize grid = gridSizeForContentSize(proposed.size(), cellSize);
    const double width = misc::columns(grid) * cellSize.width;
    const double height = misc::rows(grid) * cellSize.height;
    double mx = HorizontalInset / 2;
    if (width + HorizontalInset < proposed.width())
        mx = (proposed.width() - (width + HorizontalInset)) / 2 + HorizontalInset / 2;
    double my = VerticalInset / 2;
    if (height + VerticalInset < proposed.height())
        my = (proposed.height() - (height + VerticalInset)) / 2 + VerticalInset / 2;
    return {proposed.x() + mx, proposed.y() + my, std::max(0.0, proposed.width() - 2 * mx),
            std::max(0.0, proposed.height() - 2 * my)};
}

ScrollView::ScrollView(const Color& sceneColor, BaseTextView* documentView, CellSize cellSize)
    : documentView_(documentView), overlay_(new QScrollBar(Qt::Vertical, viewport())), cellSize_(cellSize),
      sceneColor_(sceneColor)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The area's own scroll bar is the model; an overlay shows it without taking width from the grid.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(1);
    documentView_->setParent(viewport());
    documentView_->setScrollView(this);
    setFocusProxy(documentView_);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // The area's pan gesture is made of touch events, which nothing here accepts, so it never starts.
    // Grabbed, it had every event to the text view (a key's shortcut override, press and release alike)
    // pass through the gesture recognizers before the view.
    viewport()->ungrabGesture(Qt::PanGesture);
    overlay_->setCursor(Qt::ArrowCursor);
    overlay_->hide();
    connect(overlay_, &QScrollBar::valueChanged, verticalScrollBar(), &QScrollBar::setValue);
}

ScrollView::~ScrollView()
{
    didLayout = nullptr;
    didAppear = nullptr;
    didDisappear = nullptr;
    documentView_->setScrollView(nullptr);
}

void ScrollView::syncScroller()
{
    // Called once per frame: a scroller that moved with every commit would repaint the text under it.
    const QScrollBar* model = verticalScrollBar();
    const QSignalBlocker blocker(overlay_);
    overlay_->setRange(model->minimum(), model->maximum());
    overlay_->setPageStep(model->pageStep());
    overlay_->setValue(model->value());
    overlay_->setVisible(model->maximum() > model->minimum());
}

void ScrollView::setCellSize(CellSize cellSize)
{
    cellSize_ = cellSize;
    layoutDocument();
}

void ScrollView::setSceneColor(const Color& color)
{
    sceneColor_ = color;
    documentView_->setSceneColor(color);
    viewport()->update();
}

void ScrollView::setContentInsets(QMargins insets)
{
    contentInsets_ = insets;
    layoutDocument();
}

void ScrollView::setFindBar(QWidget* bar)
{
    findBar_ = bar;
    findBar_->setParent(this);
    findBar_->hide();
}

bool ScrollView::isFindBarVisible() const { return findBar_ && !findBar_->isHidden(); }

void ScrollView::setFindBarVisible(bool visible)
{
    if (!findBar_ || visible == isFindBarVisible())
        return;
    findBar_->setVisible(visible);
    placeFindBar();
    layoutDocument();
}

void ScrollView::placeFindBar()
{
    const int height = isFindBarVisible() ? findBar_->sizeHint().height() : 0;
    // The viewport (and with it the grid) gives the bar its height.
    setViewportMargins(0, height, 0, 0);
    if (findBar_)
        findBar_->setGeometry(contentsRect().x(), contentsRect().y(), contentsRect().width(), height);
}

void ScrollView::layoutDocument()
{
    const QRectF proposed = QRectF(viewport()->rect()).marginsRemoved(QMarginsF(contentInsets_));
    clipFrame_ = snapClipFrame(proposed, cellSize_);
    const QRect frame(static_cast<int>(std::lround(clipFrame_.x())),
                      static_cast<int>(std::lround(clipFrame_.y())),
                      static_cast<int>(std::lround(clipFrame_.width())),
                      static_cast<int>(std::lround(clipFrame_.height())));
    documentView_->setGeometry(frame);
    documentView_->setColumns(cellSize_.width > 0 ? static_cast<int>(clipFrame_.width() / cellSize_.width)
                                                  : 0);
    placeScroller();
    if (didLayout)
        didLayout();
}

void ScrollView::placeScroller()
{
    const QRect area = viewport()->rect();
    overlay_->setGeometry(area.right() - ScrollerWidth + 1, area.top(), ScrollerWidth, area.height());
    overlay_->raise();
}

void ScrollView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (isFindBarVisible())
        placeFindBar();
    layoutDocument();
}

void ScrollView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), misc::ui::toQColor(sceneColor_));
}

void ScrollView::scrollContentsBy(int, int)
{
    // The text view draws the rows of the new position at its next frame.
    documentView_->scheduleFrame();
}

void ScrollView::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    if (didAppear)
        didAppear();
}

void ScrollView::hideEvent(QHideEvent* event)
{
    QAbstractScrollArea::hideEvent(event);
    if (didDisappear)
        didDisappear();
}

} // namespace vavudud::view
