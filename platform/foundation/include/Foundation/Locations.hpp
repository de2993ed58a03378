#pragma once
// Where the system keeps its files on Linux. Every location derives from the XDG variables (so tests
// point them at temporary folders); a variable that is unset, empty or not absolute falls back to the
// XDG default under the home folder.

#include "VelkCore/Expected.hpp"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace foundation
{

// The application's bundle identifier, which names its own folders.
inline constexpr std::string_view BundleIdentifier = "io.velkssh.shell-beta";
// The folder shared by the application and its helper.
inline constexpr std::string_view AppGroupIdentifier = "Q7RM2XZK4P.io.velkssh.ssh";

// $HOME when absolute, else the user database's home of the real user.
[[nodiscard]] std::filesystem::path homeDir();

// $XDG_DATA_HOME or ~/.local/share.
[[nodiscard]] std::filesystem::path dataHome();
// $XDG_CONFIG_HOME or ~/.config.
[[nodiscard]] std::filesystem::path configHome();
// $XDG_CACHE_HOME or ~/.cache.
[[nodiscard]] std::filesystem::path cacheHome();
// The runtime folder (sockets, FIFOs) is the IPC layer's: xpc::runtimeFolder(), so that every program
// agrees on it.
// $XDG_DOWNLOAD_DIR, else the download folder named in $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads.
[[nodiscard]] std::filesystem::path downloadsDir();

// $XDG_DATA_HOME/io.velkssh.shell-beta
[[nodiscard]] std::filesystem::path appSupportDir();
// $XDG_DATA_HOME/Q7RM2XZK4P.io.velkssh.ssh (create it with mode 0700)
[[nodiscard]] std::filesystem::path appGroupDir();
// $XDG_CACHE_HOME/io.velkssh.shell-beta — the only cache folder the system may clear.
[[nodiscard]] std::filesystem::path cachesDir();
// $XDG_CONFIG_HOME/io.velkssh.shell-beta, home of the user-defaults files.
[[nodiscard]] std::filesystem::path defaultsDir();

// Creates `dir` and its missing parents. New folders get `mode` (parents too, as XDG asks of the base
// folders); an existing folder is left as it is.
[[nodiscard]] velk::Expected<void> createDirectories(const std::filesystem::path& dir, mode_t mode = 0700);

} // namespace foundation
