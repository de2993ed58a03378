#pragma once
// A table cell that knows whether the pointer is over it, so its row can show buttons on hover.
// Main thread.

#include <QWidget>

namespace velk::app::ui
{

class HoverTableCellView : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool mouseInside READ mouseInside NOTIFY mouseInsideChanged)

  public:
    explicit HoverTableCellView(QWidget* parent = nullptr);

    [[nodiscard]] bool mouseInside() const { return mouseInside_; }

  signals:
    void mouseInsideChanged(bool inside);

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void setMouseInside(bool inside);

    bool mouseInside_ = false;
};

} // namespace velk::app::ui
