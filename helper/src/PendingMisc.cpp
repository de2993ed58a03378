/*
 * Looks up the current user's home folder and login shell in the password database, falling back
 * to HOME or "/" for the home and to "/bin/sh" for the shell. It also expands a leading tilde,
 * turns paths into absolute, normalized text without trailing slashes, and backslash-escapes shell
 * metacharacters.
 */
#include "PendingMisc.hpp"

#include <array>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace helper::pending
{

namespace
{
std::string home()
{
    // getpwuid_r places the entry's strings in this buffer; if they do not fit, the call fails and
    // HOME is used instead.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    const char* env = std::getenv("HOME");
    return env ? env : "/";
}
} // namespace

std::string expandingTilde(std::string_view text)
{
    if (text == "~")
        return home();
    if (text.starts_with("~/"))
    {
        auto base = home();
        // A home of "/" becomes empty here, so "~/docs" gives "/docs" rather than "//docs".
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base + "/" + std::string(text.substr(2));
    }
    return std::string(text);
}

std::filesystem::path resolvedFileURL(std::string_view path)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(std::filesystem::path(path), error);
    // If absolute fails, the path as given is normalized instead, so the result can stay relative.
    auto normal = (error ? std::filesystem::path(path) : absolute).lexically_normal();
    auto text = normal.string();
    // The size check keeps a lone "/"; "dir/" ends as "dir".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::filesystem::path loginShellURL()
{
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        *found->pw_shell)
        return resolvedFileURL(found->pw_shell);
    return "/bin/sh";
}

std::string shellEscaped(std::string_view text)
{
    constexpr std::string_view special = "\r\n\\ ()\"&'!$<>;|*?[]#`\t{}";
    std::string escaped;
    for (char c : text)
    {
        if (special.find(c) != std::string_view::npos)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

} // namespace helper::pending
