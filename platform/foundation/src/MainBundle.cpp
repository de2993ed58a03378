#include "Foundation/MainBundle.hpp"

#include <system_error>

namespace foundation
{

MainBundle MainBundle::forExecutableDirectory(std::filesystem::path directory, std::string executableName)
{
    MainBundle bundle;
    bundle.executableName_ = std::move(executableName);
    bundle.executableDirectory_ = std::move(directory);
    bundle.resourceDirectory_ =
        (bundle.executableDirectory_ / ".." / "share" / "velk-shell").lexically_normal();
    if (auto info = readPropertyList(bundle.executableDirectory_ / "Info.plist"))
    {
        if (auto* dict = info->dictionary())
            bundle.info_ = *dict;
    }
    return bundle;
}

const MainBundle& MainBundle::shared()
{
    static const MainBundle Bundle = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return forExecutableDirectory(std::filesystem::current_path());
        return forExecutableDirectory(exe.parent_path(), exe.stem().string());
    }();
    return Bundle;
}

std::optional<std::filesystem::path> MainBundle::pathForResource(std::string_view name,
                                                                 std::string_view extension) const
{
    std::string file(name);
    if (!extension.empty())
        file.append(".").append(extension);
    auto path = resourceDirectory_ / file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    return path;
}

std::optional<std::string> MainBundle::infoString(std::string_view key) const
{
    auto it = info_.find(key);
    if (it == info_.end())
        return std::nullopt;
    if (const auto* s = it->second.string())
        return *s;
    return std::nullopt;
}

} // namespace foundation

namespace foundation
{

std::string MainBundle::displayName() const
{
    for (const char* key : {"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"})
    {
        if (auto value = infoString(key))
            return *value;
    }
    return executableName_;
}

} // namespace foundation
