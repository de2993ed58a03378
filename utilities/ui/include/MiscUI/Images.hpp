#pragma once
// Image helpers: tinting (opaque pixels take the colour, transparent ones stay transparent) and text
// centred on an image, as the letter icons and the invalid-data markers use them. Main thread.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

namespace misc::ui
{

// Tints the image in place; answers it.
QImage& tint(QImage& image, const QColor& color);
// A tinted copy; the image stays as it is.
[[nodiscard]] QImage tinted(const QImage& image, const QColor& color);
// Draws the text in the image's middle: at ((width - text width) / 2, (height - text height) / 2) of its
// bounding rectangle, limited to the image's size. Answers the image.
QImage& drawCenteredText(QImage& image, const QString& text, const QFont& font, const QColor& color);

} // namespace misc::ui
