/*
 * Shows a styled notice centred over its parent widget and hides it when a single-shot timer,
 * restarted by each show(), runs out.
 */
#include <AppKit/Bezel.hpp>

namespace appkit
{

Bezel::Bezel(QWidget* over) : QLabel(over)
{
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(
        QStringLiteral("QLabel { background: rgba(40, 40, 40, 200); color: white; border-radius: 10px;"
                       " padding: 12px 18px; font-size: 16pt; }"));
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Bezel::dismiss);
    hide();
}

void Bezel::show(const QString& text, std::chrono::milliseconds duration)
{
    setText(text);
    // Sized to the new text first, since centre() places it by its current width and height.
    adjustSize();
    centre();
    raise();
    QLabel::show();
    timer_.start(duration);
}

void Bezel::dismiss()
{
    timer_.stop();
    hide();
}

void Bezel::centre()
{
    // An unparented bezel keeps its place.
    if (auto* parent = parentWidget())
        move((parent->width() - width()) / 2, (parent->height() - height()) / 2);
}

} // namespace appkit
