#include "Foundation/Locations.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace foundation
{

namespace
{

// The variable's value when it names an absolute path; XDG says to ignore relative ones.
std::optional<fs::path> absoluteFromEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

fs::path xdgOr(const char* name, const char* fallbackUnderHome)
{
    if (auto path = absoluteFromEnv(name))
        return *path;
    return homeDir() / fallbackUnderHome;
}

// The value of `key` in a user-dirs.dirs file: `KEY="$HOME/sub"` or `KEY="/absolute"`.
std::optional<fs::path> userDirFromFile(const fs::path& file, std::string_view key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value == "$HOME" || value == "$HOME/")
            return homeDir();
        if (value.starts_with("$HOME/"))
            return homeDir() / value.substr(6);
        if (value.starts_with('/'))
            return fs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

fs::path homeDir()
{
    if (auto home = absoluteFromEnv("HOME"))
        return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return fs::path(result->pw_dir);
    // No home at all: the root folder is the one place that certainly exists.
    return fs::path("/");
}

fs::path dataHome() { return xdgOr("XDG_DATA_HOME", ".local/share"); }

fs::path configHome() { return xdgOr("XDG_CONFIG_HOME", ".config"); }

fs::path cacheHome() { return xdgOr("XDG_CACHE_HOME", ".cache"); }

fs::path downloadsDir()
{
    if (auto path = absoluteFromEnv("XDG_DOWNLOAD_DIR"))
        return *path;
    if (auto path = userDirFromFile(configHome() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR"))
        return *path;
    return homeDir() / "Downloads";
}

fs::path appSupportDir() { return dataHome() / BundleIdentifier; }

fs::path appGroupDir() { return dataHome() / AppGroupIdentifier; }

fs::path cachesDir() { return cacheHome() / BundleIdentifier; }

fs::path defaultsDir() { return configHome() / BundleIdentifier; }

velk::Expected<void> createDirectories(const fs::path& dir, mode_t mode)
{
    if (dir.empty())
        return velk::fail(velk::Error::logic("create folder", "empty path"));
    struct stat st
    {
    };
    if (::stat(dir.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
            return {};
        return velk::failPosix("create folder " + dir.string(), ENOTDIR);
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir)
    {
        if (auto made = createDirectories(parent, mode); !made)
            return made;
    }
    // The umask can only narrow the mode, so a private folder stays private.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return velk::failPosix("create folder " + dir.string());
    return {};
}

} // namespace foundation
