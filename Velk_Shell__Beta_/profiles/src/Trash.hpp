#pragma once

#include <string>

namespace velk::profiles
{

// Whether the desktop's Trash ($XDG_DATA_HOME/Trash) holds an item trashed from this absolute path, as
// its ".trashinfo" records say.
bool isInTrash(const std::string& path);

} // namespace velk::profiles
