#include <VelkAppCore/DateFormat.hpp>
#include <VelkWindowCore/ShellDecisions.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Misc/ShellString.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <memory>

namespace velk::window
{

namespace
{
void append(std::vector<std::string>& parts, const std::optional<std::string>& text)
{
    if (text && !text->empty())
        parts.push_back(*text);
}

std::string join(const std::vector<std::string>& parts)
{
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            joined += TitleSeparator;
        joined += parts[i];
    }
    return joined;
}
} // namespace

profiles::CloseOnExit closeOnExit(const std::map<std::string, std::string>& shellOptions)
{
    auto found = shellOptions.find("CloseOnExit");
    if (found == shellOptions.end())
        return profiles::CloseOnExit::never;
    if (found->second == "always")
        return profiles::CloseOnExit::always;
    if (found->second == "onlyExitedCleanly")
        return profiles::CloseOnExit::onlyExitedCleanly;
    return profiles::CloseOnExit::never;
}

bool shouldCloseOnExit(profiles::CloseOnExit value, bool endedCleanly, bool isReconnecting, bool isInWindow)
{
    if (isReconnecting || !isInWindow)
        return false;
    switch (value)
    {
        case profiles::CloseOnExit::always: return true;
        case profiles::CloseOnExit::onlyExitedCleanly: return endedCleanly;
        case profiles::CloseOnExit::never: return false;
    }
    return false;
}

std::optional<std::string> exitLine(std::int32_t status)
{
    using app::LocalizedStrings;
    if ((status & 0x7F) == 0)
    {
        const int code = (status >> 8) & 0xFF;
        if (code == 0)
            return LocalizedStrings::commonProcessCompleted();
        return app::formatString(LocalizedStrings::commonProcessExited(), {static_cast<std::uint32_t>(code)});
    }
    const int signal = status & 0x7F;
    if (signal != 0x7F)
    {
        // glibc's strsignal answers "Unknown signal N" for numbers it has no name for.
        const char* description = signal < NSIG ? ::sigdescr_np(signal) : nullptr;
        std::string text = description ? description : LocalizedStrings::commonSignalsUnknown();
        return app::formatString(LocalizedStrings::commonProcessTerminated(), {text});
    }
    return std::nullopt;
}

std::string sessionBookmark(const std::string& status, std::chrono::system_clock::time_point when)
{
    return "\u27A4 \t [" + status + " " + app::mediumDateTimeString(when) + "]";
}

Titles composeTitles(const TitleInputs& inputs)
{
    std::vector<std::string> window, tab;
    Titles titles;
    switch (inputs.session)
    {
        case TitleInputs::Session::local:
            if (inputs.representedPath && !inputs.representedPath->empty())
            {
                const auto& path = *inputs.representedPath;
                auto slash = path.find_last_of('/');
                auto last = slash == std::string::npos ? path : path.substr(slash + 1);
                window.push_back(last.empty() ? path : last);
                titles.tabPath =
                    misc::abbreviatingWithTilde(path, inputs.homeFolder) + std::string(TitleSeparator);
            }
            append(window, inputs.terminalTitle);
            append(tab, inputs.terminalTitle);
            append(window, inputs.sessionTitle);
            append(tab, inputs.sessionTitle);
            break;
        case TitleInputs::Session::secure:
            window.push_back(inputs.sessionName);
            if (inputs.terminalTitle && !inputs.terminalTitle->empty())
            {
                window.push_back(*inputs.terminalTitle);
                tab.push_back(inputs.alwaysUseHostNameAsTabTitle ? inputs.sessionName
                                                                 : *inputs.terminalTitle);
            }
            else
                tab.push_back(inputs.sessionName);
            break;
        case TitleInputs::Session::none: break;
    }
    if (inputs.dimensions)
        window.push_back(std::to_string(inputs.dimensions->first) + "x" +
                         std::to_string(inputs.dimensions->second));
    titles.window = join(window);
    titles.tabText = join(tab);
    return titles;
}

std::optional<std::string> pathOfURL(const std::string& url)
{
    if (url.empty())
        return std::nullopt;
    auto isAlpha = [](char c) { return misc::isAsciiLetter(static_cast<unsigned char>(c)); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t colon = 0;
    if (isAlpha(url[0]))
        for (colon = 1; colon < url.size(); ++colon)
            if (const char c = url[colon]; !isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
                break;
    if (colon == 0 || colon >= url.size() || url[colon] != ':')
        return url;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = std::string_view(url).substr(colon + 1);
    if (rest.starts_with("//"))
    {
        const auto slash = rest.find_first_of("/?#", 2);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (scheme != "file")
        return std::string(rest);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i)
    {
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0)
        {
            path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
            i += 2;
        }
        else
            path += rest[i];
    }
    return path;
}

} // namespace velk::window
