#pragma once
// A scroll area that scrolls and then hands the same wheel event to its parent as well, so an enclosing
// view (a list around a cell's text) scrolls along. Main thread.

#include <QScrollArea>

namespace velk::app::ui
{

class SilencedScrollView : public QScrollArea
{
  public:
    using QScrollArea::QScrollArea;

  protected:
    void wheelEvent(QWheelEvent* event) override;
};

} // namespace velk::app::ui
