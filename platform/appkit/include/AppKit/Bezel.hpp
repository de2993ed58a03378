#pragma once
// The bezel: a short notice drawn over a view (the grid size during a live resize, a transfer notice)
// that goes away by itself. Main thread.

#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace appkit
{

class Bezel final : public QLabel
{
    Q_OBJECT

  public:
    // Shown centred over `over`, which owns it.
    explicit Bezel(QWidget* over);

    // Shows (or updates) the text; it hides `duration` after the last call.
    void show(const QString& text, std::chrono::milliseconds duration = std::chrono::milliseconds(1000));
    void dismiss();

  private:
    void centre();
    QTimer timer_;
};

} // namespace appkit
