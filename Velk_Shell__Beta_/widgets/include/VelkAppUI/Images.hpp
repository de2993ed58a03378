#pragma once
// The application's images: our own pictures in share/velk-shell/images/ (SVG, drawn for this project)
// and the system's images, taken from the icon theme by name with our picture as the fallback. Every
// image is made once, on first use (safe from any thread), and lives as long as the process. Images are
// drawn at twice their size in points (device pixel ratio 2); deviceIndependentSize() is the size in
// points.

#include <QImage>
#include <QSizeF>

#include <optional>
#include <string_view>

namespace velk::app::ui
{

// The device pixel ratio of the images made here.
inline constexpr double ImageScale = 2.0;
// The size of the four connection-status images, in points.
inline constexpr QSizeF StatusImageSize{12.0, 12.0};

// A template image is a shape: only its alpha counts, and it is tinted to suit where it is shown.
[[nodiscard]] bool isTemplateImage(const QImage& image);
void setTemplateImage(QImage& image, bool isTemplate);
// The name an image was given when it was made ("VelkTouchBarUploadTemplate"); empty when none.
[[nodiscard]] QString imageName(const QImage& image);
void setImageName(QImage& image, const QString& name);

// Our picture "name" ("favicon/docker", "Profiles") at `size` points, or at its own size when `size` is
// empty; none when the resources lack it or it cannot be read.
[[nodiscard]] std::optional<QImage> loadNamedImage(std::string_view name, QSizeF size = {});
// The same for a picture the application cannot do without: a missing one ends the program.
[[nodiscard]] QImage requiredNamedImage(std::string_view name, QSizeF size = {});
// The icon theme's `themeName` icon at `size` points (our "system/<fallback>" picture's own size when
// empty); our picture when the theme has no such icon. A missing fallback ends the program.
[[nodiscard]] QImage systemImage(std::string_view themeName, std::string_view fallback, QSizeF size = {});

// A copy filled with `color` where the image is opaque (source-atop), keeping its shape and alpha.
[[nodiscard]] QImage tintedImage(const QImage& image, const QColor& color);
// The image turned by `degrees` about its centre, on a canvas the size of the turned bounds (180 degrees
// keeps the size and shows the image upside down).
[[nodiscard]] QImage rotatedImage(const QImage& image, double degrees);

// The shared images. Named pictures and system images are required resources, except the three optional
// touch-bar pictures, which are null images when missing.
struct Images
{
    static const QImage& statusNone();
    static const QImage& statusPartiallyAvailable();
    static const QImage& statusUnavailable();
    static const QImage& statusAvailable();
    static const QImage& folder();
    static const QImage& multipleDocuments();
    static const QImage& downloadFileAnimation(); // 96 by 96 points
    static const QImage& sidebarTagIcon();
    static const QImage& untaggedPlaceholderIcon();
    static const QImage& actionGear();
    static const QImage& actionPin();
    static const QImage& actionUnpin();
    static const QImage& actionTrash();
    static const QImage& actionDuplicate();
    static const QImage& actionInfo();
    static const QImage& transferUploading();
    static const QImage& transferDownloading();
    static const QImage& transferUploadDisabled();
    static const QImage& transferDownloadDisabled();
    static const QImage& downloadUpload();
    static const QImage& tabsPreferences();
    // The General pane's picture: the icon theme's "preferences-system", else our own gear.
    static const QImage& preferencesGeneral();
    static const QImage& localShellFavicon();
    // The system's download arrow turned to point up; named "VelkTouchBarUploadTemplate", a template.
    static const QImage& touchBarUpload();
    // The system's download arrow the upload image is turned from.
    static const QImage& touchBarDownload();
    static const QImage& softReset();
    static const QImage& hardReset();
    static const QImage& reconnect();
    // The application's own icon (About window, desktop entry), 64 by 64 points.
    static const QImage& appIcon();

    // Makes every required image now, so a missing resource stops the program at start-up rather than at
    // the first window that shows it.
    static void loadAll();
};

} // namespace velk::app::ui
