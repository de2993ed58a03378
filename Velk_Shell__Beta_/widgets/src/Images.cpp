#include <VelkAppUI/Images.hpp>

#include <Foundation/MainBundle.hpp>
#include <MiscUI/Images.hpp>
#include <VelkCore/Fatal.hpp>

#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QThread>
#include <QTransform>

#include <string>

namespace velk::app::ui
{
namespace
{

constexpr const char* TemplateKey = "VelkTemplate";
constexpr const char* NameKey = "VelkName";

QImage renderSvg(QSvgRenderer& renderer, QSizeF points)
{
    QImage image((points * ImageScale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter);
    painter.end();
    image.setDevicePixelRatio(ImageScale);
    return image;
}

// Theme icons are pixmaps, which belong to the GUI thread of a running application.
bool canAskTheIconTheme()
{
    const auto* app = QGuiApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace

bool isTemplateImage(const QImage& image) { return image.text(TemplateKey) == QLatin1String("1"); }

void setTemplateImage(QImage& image, bool isTemplate)
{
    image.setText(TemplateKey, isTemplate ? QStringLiteral("1") : QString());
}

QString imageName(const QImage& image) { return image.text(NameKey); }

void setImageName(QImage& image, const QString& name) { image.setText(NameKey, name); }

std::optional<QImage> loadNamedImage(std::string_view name, QSizeF size)
{
    const auto file =
        foundation::MainBundle::shared().resourceDirectory() / "images" / (std::string(name) + ".svg");
    QSvgRenderer renderer(QString::fromStdString(file.string()));
    if (!renderer.isValid())
        return std::nullopt;
    QImage image = renderSvg(renderer, size.isEmpty() ? QSizeF(renderer.defaultSize()) : size);
    // Our pictures are black shapes meant to be tinted; the system pictures and the application's icon
    // carry their own colours.
    setTemplateImage(image, !name.starts_with("system/") && name != "AppIcon");
    setImageName(image, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    return image;
}

QImage requiredNamedImage(std::string_view name, QSizeF size)
{
    auto image = loadNamedImage(name, size);
    if (!image)
        velk::fatal("the application's image \"{}\" is missing from {}", name,
                    foundation::MainBundle::shared().resourceDirectory().string());
    return *image;
}

QImage systemImage(std::string_view themeName, std::string_view fallback, QSizeF size)
{
    QImage ours = requiredNamedImage("system/" + std::string(fallback), size);
    const QString name = QString::fromUtf8(themeName.data(), static_cast<qsizetype>(themeName.size()));
    if (canAskTheIconTheme() && QIcon::hasThemeIcon(name))
    {
        const QSize pixels = ours.size();
        QImage themed = QIcon::fromTheme(name).pixmap(pixels).toImage();
        if (!themed.isNull())
        {
            if (themed.size() != pixels)
                themed = themed.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            themed = themed.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            themed.setDevicePixelRatio(ImageScale);
            setImageName(themed, name);
            return themed;
        }
    }
    setImageName(ours, name);
    return ours;
}

QImage tintedImage(const QImage& image, const QColor& color)
{
    QImage copy = misc::ui::tinted(image, color);
    setTemplateImage(copy, false);
    return copy;
}

QImage rotatedImage(const QImage& image, double degrees)
{
    const QSizeF size = image.deviceIndependentSize();
    QTransform turn;
    turn.rotate(degrees);
    const QSizeF turned = turn.mapRect(QRectF(QPointF(0, 0), size)).size();
    const double ratio = image.devicePixelRatio();

    QImage out((turned * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    out.setDevicePixelRatio(ratio);
    const QSizeF canvas = out.deviceIndependentSize();
    const QPointF origin(canvas.width() / 2 - size.width() / 2, canvas.height() / 2 - size.height() / 2);

    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(canvas.width() / 2, canvas.height() / 2);
    painter.rotate(degrees);
    painter.translate(-canvas.width() / 2, -canvas.height() / 2);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setOpacity(1.0);
    painter.drawImage(QRectF(origin, size), image);
    painter.end();
    return out;
}

#define VELK_NAMED_IMAGE(function, name, ...)                                                                \
    const QImage& Images::function()                                                                         \
    {                                                                                                        \
        static const QImage image = requiredNamedImage(name __VA_OPT__(, ) __VA_ARGS__);                     \
        return image;                                                                                        \
    }
#define VELK_SYSTEM_IMAGE(function, themeName, fallback, ...)                                                \
    const QImage& Images::function()                                                                         \
    {                                                                                                        \
        static const QImage image = systemImage(themeName, fallback __VA_OPT__(, ) __VA_ARGS__);             \
        return image;                                                                                        \
    }
#define VELK_OPTIONAL_IMAGE(function, name)                                                                  \
    const QImage& Images::function()                                                                         \
    {                                                                                                        \
        static const QImage image = loadNamedImage(name).value_or(QImage());                                 \
        return image;                                                                                        \
    }

// The freedesktop icon names closest to each system image.
VELK_SYSTEM_IMAGE(statusNone, "user-offline", "status-none", StatusImageSize)
VELK_SYSTEM_IMAGE(statusPartiallyAvailable, "user-away", "status-partially-available", StatusImageSize)
VELK_SYSTEM_IMAGE(statusUnavailable, "user-busy", "status-unavailable", StatusImageSize)
VELK_SYSTEM_IMAGE(statusAvailable, "user-available", "status-available", StatusImageSize)
VELK_SYSTEM_IMAGE(folder, "folder", "folder")
VELK_SYSTEM_IMAGE(multipleDocuments, "document-multiple", "multiple-documents")
VELK_SYSTEM_IMAGE(touchBarDownload, "go-down", "touchbar-download")
VELK_SYSTEM_IMAGE(preferencesGeneral, "preferences-system", "preferences-general")

VELK_NAMED_IMAGE(downloadFileAnimation, "DownloadFileAnimation", QSizeF(96, 96))
VELK_NAMED_IMAGE(sidebarTagIcon, "SidebarTagIcon")
VELK_NAMED_IMAGE(untaggedPlaceholderIcon, "UntaggedPlaceholderIcon")
VELK_NAMED_IMAGE(actionGear, "action-gear")
VELK_NAMED_IMAGE(actionPin, "action-pin")
VELK_NAMED_IMAGE(actionUnpin, "action-unpin")
VELK_NAMED_IMAGE(actionTrash, "action-trash")
VELK_NAMED_IMAGE(actionDuplicate, "action-duplicate")
VELK_NAMED_IMAGE(actionInfo, "action-info")
VELK_NAMED_IMAGE(transferUploading, "TransferUploading")
VELK_NAMED_IMAGE(transferDownloading, "TransferDownloading")
VELK_NAMED_IMAGE(transferUploadDisabled, "TransferUploadDisabled")
VELK_NAMED_IMAGE(transferDownloadDisabled, "TransferDownloadDisabled")
VELK_NAMED_IMAGE(downloadUpload, "DownloadUpload")
VELK_NAMED_IMAGE(tabsPreferences, "TabsPreferences")
VELK_NAMED_IMAGE(localShellFavicon, "favicon/local-shell")
VELK_NAMED_IMAGE(appIcon, "AppIcon")

VELK_OPTIONAL_IMAGE(softReset, "SoftReset")
VELK_OPTIONAL_IMAGE(hardReset, "HardReset")
VELK_OPTIONAL_IMAGE(reconnect, "Reconnect")

#undef VELK_NAMED_IMAGE
#undef VELK_SYSTEM_IMAGE
#undef VELK_OPTIONAL_IMAGE

const QImage& Images::touchBarUpload()
{
    static const QImage Image = [] {
        QImage turned = rotatedImage(touchBarDownload(), 180);
        setImageName(turned, QStringLiteral("VelkTouchBarUploadTemplate"));
        setTemplateImage(turned, true);
        return turned;
    }();
    return Image;
}

void Images::loadAll()
{
    for (const auto* image : {&statusNone(),
                              &statusPartiallyAvailable(),
                              &statusUnavailable(),
                              &statusAvailable(),
                              &folder(),
                              &multipleDocuments(),
                              &downloadFileAnimation(),
                              &sidebarTagIcon(),
                              &untaggedPlaceholderIcon(),
                              &actionGear(),
                              &actionPin(),
                              &actionUnpin(),
                              &actionTrash(),
                              &actionDuplicate(),
                              &actionInfo(),
                              &transferUploading(),
                              &transferDownloading(),
                              &transferUploadDisabled(),
                              &transferDownloadDisabled(),
                              &downloadUpload(),
                              &tabsPreferences(),
                              &preferencesGeneral(),
                              &localShellFavicon(),
                              &touchBarUpload(),
                              &softReset(),
                              &hardReset(),
                              &reconnect(),
                              &appIcon()})
        (void)image;
}

} // namespace velk::app::ui
