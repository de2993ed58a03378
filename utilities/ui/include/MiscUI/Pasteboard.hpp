#pragma once
// Pasteboard types the windows share and file names on the pasteboard, which are "text/uri-list" here
// (file URLs). Main thread.

#include <QMimeData>
#include <QString>
#include <QStringList>

#include <string>

namespace misc::ui
{

// File names: a list of file URLs.
inline const QString FilenamesPasteboardType = QStringLiteral("text/uri-list");
// Profiles dragged between lists.
inline const QString ProfilesPasteboardType = QStringLiteral("io.velkssh.profiles");

// Puts the absolute paths on the pasteboard data as file URLs.
void setFilenames(QMimeData& data, const QStringList& paths);
// The local files among the data's URLs, in order; empty when there are none.
[[nodiscard]] QStringList filenames(const QMimeData& data);
// The profiles on the pasteboard data as the bytes they were put there as (they may hold NULs); empty
// when the data holds none.
[[nodiscard]] std::string profilesBytes(const QMimeData& data);

} // namespace misc::ui
