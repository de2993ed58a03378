#include "Misc/Account.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace misc
{

std::filesystem::path resolvedFileURL(std::string_view path, bool /*resolvingAlias*/)
{
    std::filesystem::path p{std::string(path)};
    if (!p.is_absolute())
    {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        p = (ec ? std::filesystem::path("/") : cwd) / p;
    }
    p = p.lexically_normal();
    auto text = p.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

namespace
{
// Runs `f` with the current user's account entry, or with nullptr when there is none. One thread at a
// time: not every account database is safe to read from several threads at once (nss_wrapper's now and
// then finds no entry), and the helper looks the account up for every launch, on several queues.
template <class F>
auto withAccountEntry(F&& f)
{
    static std::mutex reading;
    std::lock_guard lock(reading);
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return f(found);
}
} // namespace

namespace detail
{
std::filesystem::path loginShellFor(std::optional<std::string_view> shellField)
{
    if (!shellField || shellField->empty())
        return resolvedFileURL("/bin/sh");
    return resolvedFileURL(*shellField);
}
} // namespace detail

std::filesystem::path loginShellURL()
{
    return withAccountEntry([](const passwd* entry) {
        if (entry == nullptr || entry->pw_shell == nullptr)
            return detail::loginShellFor(std::nullopt);
        return detail::loginShellFor(std::string_view(entry->pw_shell));
    });
}

std::string userName()
{
    return withAccountEntry([](const passwd* entry) {
        return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name) : std::string();
    });
}

const std::filesystem::path& homeDirectoryURL()
{
    static const std::filesystem::path Home = [] {
        return withAccountEntry([](const passwd* entry) {
            if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0')
                return resolvedFileURL(entry->pw_dir);
            const char* env = std::getenv("HOME");
            return resolvedFileURL(env != nullptr && env[0] != '\0' ? env : "/");
        });
    }();
    return Home;
}

} // namespace misc
