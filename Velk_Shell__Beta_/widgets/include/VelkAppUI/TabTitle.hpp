#pragma once
// The title of a window tab: text, an optional icon in front of it, and the side a long title is cut
// on. Main thread.

#include <QFontMetrics>
#include <QImage>
#include <QString>

namespace velk::app::ui
{

struct TabTitle
{
    QString text;
    QImage image; // null: no icon
    Qt::TextElideMode elideMode = Qt::ElideLeft;

    // The text cut to `width` pixels on the title's side.
    [[nodiscard]] QString elided(const QFontMetrics& metrics, int width) const;
};

// With an image: two no-break spaces between the icon and the title, and a long title loses its end.
// Without: the title alone, and a long title loses its start, so its end (the host, the folder) stays.
[[nodiscard]] TabTitle makeAttributedTitle(const QString& title, const QImage& image = {});

} // namespace velk::app::ui
