#include <MiscUI/Pasteboard.hpp>

#include <QUrl>

namespace misc::ui
{

void setFilenames(QMimeData& data, const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
}

QStringList filenames(const QMimeData& data)
{
    QStringList paths;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

std::string profilesBytes(const QMimeData& data)
{
    const QByteArray bytes = data.data(ProfilesPasteboardType);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace misc::ui
