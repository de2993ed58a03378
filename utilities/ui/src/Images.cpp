#include <MiscUI/Images.hpp>

#include <QFontMetricsF>
#include <QPainter>

namespace misc::ui
{

QImage& tint(QImage& image, const QColor& color)
{
    if (image.isNull())
        return image;
    // Source-atop needs an alpha channel to keep the transparent pixels transparent.
    if (!image.hasAlphaChannel() || image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(image.rect(), color);
    return image;
}

QImage tinted(const QImage& image, const QColor& color)
{
    QImage copy = image.copy();
    tint(copy, color);
    return copy;
}

QImage& drawCenteredText(QImage& image, const QString& text, const QFont& font, const QColor& color)
{
    if (image.isNull() || text.isEmpty())
        return image;
    const QSizeF size = image.deviceIndependentSize();
    const QRectF bounds =
        QFontMetricsF(font, &image).boundingRect(QRectF(QPointF(0, 0), size), Qt::TextWordWrap, text);
    const QRectF at((size.width() - bounds.width()) / 2, (size.height() - bounds.height()) / 2,
                    bounds.width(), bounds.height());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(at, Qt::TextWordWrap, text);
    return image;
}

} // namespace misc::ui
