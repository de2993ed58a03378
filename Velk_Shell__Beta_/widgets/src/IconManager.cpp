#include <VelkAppUI/IconManager.hpp>

#include <VelkAppUI/Images.hpp>

#include <MiscUI/AppKit.hpp>
#include <VelkProfiles/Favicons.hpp>

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

namespace velk::app::ui
{
namespace
{

constexpr double IconSize = 16.0;

// The system's dark and light gray.
const QColor DarkGray = QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3);
const QColor LightGray = QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3);

// The first user-perceived character, so a flag or an accented letter is not split.
QString firstCharacter(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("@");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : 1);
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

IconTuple IconTuple::fromTemplate(QImage image)
{
    IconTuple tuple;
    tuple.tabLight = tintedImage(image, DarkGray);
    tuple.tabDark = tintedImage(image, LightGray);
    tuple.templateImage = std::move(image);
    return tuple;
}

const IconManager& IconManager::shared()
{
    static const IconManager Instance;
    return Instance;
}

IconManager::IconManager()
    : manageHostsTabIconTuple_(IconTuple::fromTemplate(requiredNamedImage("Profiles", {IconSize, IconSize})))
{
    for (const auto& name : profiles::faviconNames())
        icons_[name] = IconTuple::fromTemplate(requiredNamedImage("favicon/" + name, {IconSize, IconSize}));
}

IconTuple IconManager::tupleFor(std::string_view iconName, std::string_view displayName) const
{
    if (auto it = icons_.find(iconName); it != icons_.end())
        return it->second;
    return IconTuple::fromTemplate(letterIcon(firstCharacter(fromUtf8(displayName))));
}

QImage IconManager::profileIcon(std::string_view iconName, std::string_view displayName) const
{
    if (auto it = icons_.find(iconName); it != icons_.end())
        return it->second.templateImage;
    return letterIcon(firstCharacter(fromUtf8(displayName)));
}

QImage IconManager::tabIcon(std::string_view iconName, std::string_view displayName) const
{
    auto tuple = tupleFor(iconName, displayName);
    return misc::ui::isLightAppearance() ? tuple.tabLight : tuple.tabDark;
}

QImage IconManager::letterIcon(const QString& text)
{
    QImage image(QSize(IconSize * ImageScale, IconSize * ImageScale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(ImageScale);

    QFont font = QGuiApplication::font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(text);
    const double height = metrics.height();
    // The line box centred in the square; the glyphs sit on its baseline.
    const QPointF origin((IconSize - width) * 0.5, (IconSize - height) * 0.5 + metrics.ascent());

    // With the odd-even rule the glyph outlines cut the letters out of the filled square.
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addRoundedRect(QRectF(0, 0, IconSize, IconSize), 4, 4);
    path.addText(origin, font, text);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(path);
    painter.fillPath(path, Qt::black);
    painter.end();
    setTemplateImage(image, true);
    return image;
}

} // namespace velk::app::ui
