#pragma once
// The running program as a bundle: its information file "Info.plist" beside the executable and its
// resources in ../share/velk-shell/ relative to the executable's folder, so the build tree and an
// install look the same.

#include <Foundation/PropertyList.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace foundation
{

class MainBundle
{
  public:
    // The bundle of this process, found through /proc/self/exe once.
    static const MainBundle& shared();
    // A bundle whose executable lives in the given folder (tests, other programs).
    static MainBundle forExecutableDirectory(std::filesystem::path directory,
                                             std::string executableName = {});

    [[nodiscard]] const std::filesystem::path& executableDirectory() const { return executableDirectory_; }
    [[nodiscard]] const std::filesystem::path& resourceDirectory() const { return resourceDirectory_; }
    // The resource "name.extension" when it exists.
    [[nodiscard]] std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                                       std::string_view extension) const;

    // The information dictionary; empty when the file is missing or unreadable.
    [[nodiscard]] const PropertyDictionary& infoDictionary() const { return info_; }
    // An information value when it is a text.
    [[nodiscard]] std::optional<std::string> infoString(std::string_view key) const;
    // "CFBundleIdentifier" when it is a text.
    [[nodiscard]] std::optional<std::string> bundleIdentifier() const
    {
        return infoString("CFBundleIdentifier");
    }
    // "CFBundleVersion" when it is a text.
    [[nodiscard]] std::optional<std::string> bundleVersion() const { return infoString("CFBundleVersion"); }
    // "CFBundleShortVersionString" when it is a text.
    [[nodiscard]] std::optional<std::string> shortVersionString() const
    {
        return infoString("CFBundleShortVersionString");
    }
    // "CFBundleDisplayName", else "CFBundleName", else "CFBundleExecutable" (each only when a text), else
    // the executable's file name without extension.
    [[nodiscard]] std::string displayName() const;

  private:
    std::filesystem::path executableDirectory_;
    std::filesystem::path resourceDirectory_;
    std::string executableName_;
    PropertyDictionary info_;
};

} // namespace foundation
