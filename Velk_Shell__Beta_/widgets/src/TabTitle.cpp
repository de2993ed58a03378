#include <VelkAppUI/TabTitle.hpp>

namespace velk::app::ui
{

QString TabTitle::elided(const QFontMetrics& metrics, int width) const
{
    return metrics.elidedText(text, elideMode, width);
}

TabTitle makeAttributedTitle(const QString& title, const QImage& image)
{
    if (image.isNull())
        return {title, {}, Qt::ElideLeft};
    return {QStringLiteral("\u00A0\u00A0") + title, image, Qt::ElideRight};
}

} // namespace velk::app::ui
