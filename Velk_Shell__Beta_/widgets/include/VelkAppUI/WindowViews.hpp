#pragma once
// Views that act on their window: zooming or minimizing on a double click, and moving the window when
// dragged. Main thread.

#include <VelkProfiles/VelkPreferences.hpp>

#include <QLabel>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <optional>

namespace velk::app::ui
{

// Moves a widget's window while the left button drags it: through the window system when it can
// (QWindow::startSystemMove), else by following the pointer.
class WindowDragger
{
  public:
    // Each returns whether it handled the event.
    bool mousePress(QWidget& widget, const QMouseEvent& event);
    bool mouseMove(QWidget& widget, const QMouseEvent& event);
    bool mouseRelease(const QMouseEvent& event);

  private:
    // Where the press was and where the window was then, while we follow the pointer ourselves.
    std::optional<std::pair<QPoint, QPoint>> drag_;
};

// A double click acts on the window as the desktop's title-bar double-click setting says: minimize,
// zoom (maximize or restore) or nothing.
class WindowZoomingView : public QWidget
{
  public:
    using ActionSource = std::function<profiles::TitleBarDoubleClickAction()>;
    // The setting is read on every double click; by default from VelkPreferences.
    explicit WindowZoomingView(QWidget* parent = nullptr, ActionSource action = {});

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    ActionSource action_;
    bool secondClickDown_ = false;
};

// An image a drag on which moves its window, as a drag on the window's background does.
class WindowMovableImageView : public QLabel
{
  public:
    explicit WindowMovableImageView(QWidget* parent = nullptr);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    WindowDragger dragger_;
};

// The application's icon in the About window.
class AppIconImageView : public WindowMovableImageView
{
  public:
    using WindowMovableImageView::WindowMovableImageView;
};

} // namespace velk::app::ui
