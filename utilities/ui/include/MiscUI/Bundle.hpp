#pragma once
// Bundle and application lookups. A bundle's URL-valued information keys are read as URLs and opened
// through the Workspace; installed applications are the desktop's ".desktop" files: an application's
// identifier is its desktop id ("org.example.Editor" for org.example.Editor.desktop, a file in a
// sub-folder "sub-name" for sub/name.desktop) and its display name is the file's "Name". Main thread.

#include <Foundation/MainBundle.hpp>

#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace misc::ui
{

// The information value for `key` read as a URL: none when it is missing, not a text or not a valid URL.
[[nodiscard]] std::optional<QUrl> urlForInfoDictionaryKey(const foundation::MainBundle& bundle,
                                                          std::string_view key);
// Opens that URL through the Workspace; nothing without one.
void openURLForInfoDictionaryKey(const foundation::MainBundle& bundle, std::string_view key);

// The folders holding ".desktop" files, first wins: $XDG_DATA_HOME/applications (default
// ~/.local/share), then each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share) + /applications.
[[nodiscard]] std::vector<std::filesystem::path> applicationDirectories();

// The identifier of the application known by `name`: its desktop id, its "Name" (case ignored) or the
// file name of its "Exec" program, in that order of preference. None when no application is known so.
[[nodiscard]] std::optional<std::string> bundleIdentifierForApplicationName(std::string_view name);
// The application's display name: its "Name" in the user's language ("Name[de]"), else "Name", else
// the desktop id itself. None when no application has that identifier.
[[nodiscard]] std::optional<std::string> applicationDisplayName(std::string_view identifier);

} // namespace misc::ui
