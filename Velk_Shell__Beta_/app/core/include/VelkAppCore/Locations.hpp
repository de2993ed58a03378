#pragma once
// The user's folders, derived from the XDG variables at each call so that tests can point them at
// temporary folders.

#include <filesystem>

namespace velk::app
{

// $HOME, else the home field of the user database entry.
std::filesystem::path homeDirectory();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::filesystem::path cacheHome();
// $XDG_DOWNLOAD_DIR when absolute, else ~/Downloads.
std::filesystem::path downloadDirectory();
// $XDG_DATA_HOME/Trash: where the desktop keeps trashed files.
std::filesystem::path trashDirectory();

// Replaces a leading home-folder path by "~" (only at the start, only on a component boundary).
std::string abbreviatingWithTilde(const std::string& path);
// "~" alone is the home folder; a leading "~/" becomes the home folder; anything else is unchanged.
std::string expandingTilde(const std::string& path);

} // namespace velk::app
