#pragma once
// The root view of a terminal: a scroll area that paints the scene colour behind everything and places
// its text view in a frame snapped to whole cells, centred, with at least 4 points left and right and 2
// above and below. It scrolls by whole rows; its scroll bar overlays the text. Main thread.

#include <VavuDudEngine/Font.hpp>
#include <VavuDudEngine/Types.hpp>

#include <QAbstractScrollArea>
#include <QMargins>

#include <functional>

class QScrollBar;

namespace vavudud::view
{

class BaseTextView;

// The grid that fits a content size: (width - 8) / cell width columns and (height - 4) / cell height
// rows, whole cells only; sizes smaller than the insets give 0.
[[nodiscard]] winsize gridSizeForContentSize(QSizeF contentSize, CellSize cellSize);
// The smallest content size that holds `gridSize` cells.
[[nodiscard]] QSizeF contentSizeForGridSize(winsize gridSize, CellSize cellSize);
// The clip frame for a proposed frame: the grid of gridSizeForContentSize, centred.
[[nodiscard]] QRectF snapClipFrame(const QRectF& proposed, CellSize cellSize);

class ScrollView final : public QAbstractScrollArea
{
    Q_OBJECT

  public:
    ScrollView(const Color& sceneColor, BaseTextView* documentView, CellSize cellSize);
    // The text view outlives this part of the object (Qt deletes children last): it is told first.
    ~ScrollView() override;

    [[nodiscard]] BaseTextView* documentView() const { return documentView_; }
    [[nodiscard]] CellSize cellSize() const { return cellSize_; }
    // Lays out again for the new cells.
    void setCellSize(CellSize cellSize);
    [[nodiscard]] const Color& sceneColor() const { return sceneColor_; }
    void setSceneColor(const Color& color);
    [[nodiscard]] QMargins contentInsets() const { return contentInsets_; }
    void setContentInsets(QMargins insets);
    // Brings the overlay scroller to the scroll position; the text view calls it once per frame.
    void syncScroller();
    // The text view's frame in the viewport.
    [[nodiscard]] QRectF clipFrame() const { return clipFrame_; }
    // The find bar above the text (made a child of this view); while it shows, the text area is shorter
    // by its height.
    void setFindBar(QWidget* bar);
    [[nodiscard]] QWidget* findBar() const { return findBar_; }
    void setFindBarVisible(bool visible);
    [[nodiscard]] bool isFindBarVisible() const;

    // Told after every layout, on show and on hide (the Cathode listens).
    std::function<void()> didLayout;
    std::function<void()> didAppear;
    std::function<void()> didDisappear;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void layoutDocument();
    void placeScroller();
    void placeFindBar();

    BaseTextView* documentView_;
    QScrollBar* overlay_;
    QWidget* findBar_ = nullptr;
    CellSize cellSize_;
    Color sceneColor_;
    QMargins contentInsets_;
    QRectF clipFrame_;
};

} // namespace vavudud::view
