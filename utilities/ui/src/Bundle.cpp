#include <MiscUI/Bundle.hpp>
#include <MiscUI/Workspace.hpp>

#include <QLocale>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

namespace misc::ui
{

namespace
{

using Entry = std::map<std::string, std::string, std::less<>>;

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The keys of the file's [Desktop Entry] group; none when the file cannot be read.
std::optional<Entry> readDesktopEntry(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    Entry entry;
    bool inGroup = false;
    std::string line;
    while (std::getline(in, line))
    {
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#')
            continue;
        if (text.front() == '[')
        {
            inGroup = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!inGroup || equals == std::string::npos)
            continue;
        entry.emplace(trimmed(std::string_view(text).substr(0, equals)),
                      trimmed(std::string_view(text).substr(equals + 1)));
    }
    return entry;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The file name of the program an "Exec" line runs (its first word, unquoted).
std::string execProgram(std::string_view exec)
{
    std::string program;
    if (!exec.empty() && exec.front() == '"')
    {
        const auto close = exec.find('"', 1);
        program = std::string(exec.substr(1, close == std::string_view::npos ? exec.npos : close - 1));
    }
    else
        program = std::string(exec.substr(0, exec.find(' ')));
    return std::filesystem::path(program).filename().string();
}

struct Application
{
    std::string id;
    Entry entry;
};

// Every application once, by desktop id, the first folder's file winning; hidden (deleted) ones are
// left out, and with them any later file of the same id.
std::vector<Application> applications()
{
    std::vector<Application> found;
    std::map<std::string, bool, std::less<>> seen;
    for (const auto& directory : applicationDirectories())
    {
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(directory, ec);
        if (ec)
            continue;
        for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        {
            if (ec)
                break;
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(ec))
                continue;
            std::string id = path.lexically_relative(directory).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.emplace(id, true).second)
                continue;
            auto entry = readDesktopEntry(path);
            if (!entry || (*entry)["Hidden"] == "true")
                continue;
            found.push_back({std::move(id), std::move(*entry)});
        }
    }
    return found;
}

std::filesystem::path environmentPath(const char* name, const std::filesystem::path& fallback)
{
    const char* value = std::getenv(name);
    return value && *value == '/' ? std::filesystem::path(value) : fallback;
}

} // namespace

std::optional<QUrl> urlForInfoDictionaryKey(const foundation::MainBundle& bundle, std::string_view key)
{
    const auto text = bundle.infoString(key);
    if (!text || text->empty())
        return std::nullopt;
    QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

void openURLForInfoDictionaryKey(const foundation::MainBundle& bundle, std::string_view key)
{
    if (auto url = urlForInfoDictionaryKey(bundle, key))
        Workspace::shared().open(*url);
}

std::vector<std::filesystem::path> applicationDirectories()
{
    std::vector<std::filesystem::path> directories;
    const char* home = std::getenv("HOME");
    const std::filesystem::path dataHome =
        environmentPath("XDG_DATA_HOME", std::filesystem::path(home ? home : "/") / ".local" / "share");
    directories.push_back(dataHome / "applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty())
    {
        const auto colon = list.find(':');
        const std::string_view one = list.substr(0, colon);
        // Relative entries are not valid here.
        if (!one.empty() && one.front() == '/')
            directories.push_back(std::filesystem::path(one) / "applications");
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return directories;
}

std::optional<std::string> bundleIdentifierForApplicationName(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    const std::vector<Application> all = applications();
    for (const auto& app : all)
        if (app.id == name)
            return app.id;
    for (const auto& app : all)
        if (auto it = app.entry.find("Name"); it != app.entry.end() && equalsIgnoringCase(it->second, name))
            return app.id;
    for (const auto& app : all)
        if (auto it = app.entry.find("Exec"); it != app.entry.end() && execProgram(it->second) == name)
            return app.id;
    return std::nullopt;
}

std::optional<std::string> applicationDisplayName(std::string_view identifier)
{
    if (identifier.empty())
        return std::nullopt;
    for (auto& app : applications())
    {
        if (app.id != identifier)
            continue;
        // Name[ll_CC], then Name[ll], then Name.
        const QString locale = QLocale().name();
        for (const QString& key :
             {QStringLiteral("Name[%1]").arg(locale),
              QStringLiteral("Name[%1]").arg(locale.section(QLatin1Char('_'), 0, 0)), QStringLiteral("Name")})
            if (auto it = app.entry.find(key.toStdString()); it != app.entry.end() && !it->second.empty())
                return it->second;
        return app.id;
    }
    return std::nullopt;
}

} // namespace misc::ui
