/*
 * Resolves the user's folders from the environment on every call, falling back to paths under the
 * home folder, and converts between full paths and "~" forms. A variable counts only when its
 * value starts with '/'. An unset, empty or relative value falls back.
 */
#include "VelkAppCore/Locations.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velk::app
{
namespace
{

std::filesystem::path fromEnvironment(const char* name, const std::filesystem::path& fallback)
{
    // For example, XDG_DATA_HOME=data is ignored and the fallback under ~/.local/share is used.
    const char* value = std::getenv(name);
    if (value && value[0] == '/')
        return value;
    return fallback;
}

} // namespace

std::filesystem::path homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    // When neither HOME nor the user database gives a path, the root folder is used.
    return "/";
}

std::filesystem::path dataHome()
{
    return fromEnvironment("XDG_DATA_HOME", homeDirectory() / ".local" / "share");
}

std::filesystem::path configHome()
{
    return fromEnvironment("XDG_CONFIG_HOME", homeDirectory() / ".config");
}

std::filesystem::path cacheHome()
{
    return fromEnvironment("XDG_CACHE_HOME", homeDirectory() / ".cache");
}

std::filesystem::path downloadDirectory()
{
    return fromEnvironment("XDG_DOWNLOAD_DIR", homeDirectory() / "Downloads");
}

std::filesystem::path trashDirectory()
{
    return dataHome() / "Trash";
}

std::string abbreviatingWithTilde(const std::string& path)
{
    std::string home = homeDirectory().string();
    // Trailing slashes are removed so that a home of "/home/u/" still matches "/home/u/x".
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    // A home of "/" shortens to size 1 and is never abbreviated, since it would match every path.
    if (home.size() <= 1 || path.compare(0, home.size(), home) != 0)
        return path;
    if (path.size() == home.size())
        return "~";
    // For example, with home "/home/u", "/home/user" stays unchanged because the match does not
    // end at a component boundary.
    if (path[home.size()] != '/')
        return path;
    return "~" + path.substr(home.size());
}

std::string expandingTilde(const std::string& path)
{
    if (path == "~")
        return homeDirectory().string();
    if (path.rfind("~/", 0) == 0)
    {
        std::string home = homeDirectory().string();
        // A home of "/" becomes empty here, so "~/x" expands to "/x" rather than "//x".
        while (!home.empty() && home.back() == '/')
            home.pop_back();
        return home + "/" + path.substr(2);
    }
    return path;
}

} // namespace velk::app
