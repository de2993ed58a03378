#pragma once
// The built-in favicons a profile can name as its icon. Each has an image "favicon/<name>" among the
// application's resources; a profile naming none of them is drawn with a letter icon.

#include <string>
#include <vector>

namespace velk::profiles
{

// The 44 built-in names, sorted by plain byte comparison on first use ("sql server" holds a blank).
const std::vector<std::string>& faviconNames();
// "default" followed by faviconNames(): the choices of the profile editor's icon menu.
const std::vector<std::string>& faviconChoices();

} // namespace velk::profiles
