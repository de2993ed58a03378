#pragma once
// The user's login shell and home folder as the account database gives them, and standardized file
// paths. A file URL is an absolute path here. Linux has no Finder aliases: "resolving an alias" finds
// none, so the standardized path is always the answer. Nothing here fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace misc
{

// The absolute form of `path` (relative to the current folder) with "." and ".." components and
// repeated or trailing slashes removed; symbolic links are not followed.
[[nodiscard]] std::filesystem::path resolvedFileURL(std::string_view path, bool resolvingAlias = true);

// The shell field of the current user's account entry, "/bin/sh" when there is no entry or no shell.
[[nodiscard]] std::filesystem::path loginShellURL();
// The name field of the current user's account entry; "" when there is no entry.
[[nodiscard]] std::string userName();
// Computed once per process: the home field of the current user's account entry, else $HOME, else "/".
[[nodiscard]] const std::filesystem::path& homeDirectoryURL();

namespace detail
{
// The login shell for an account entry's shell field (none when there is no entry).
[[nodiscard]] std::filesystem::path loginShellFor(std::optional<std::string_view> shellField);
} // namespace detail

} // namespace misc
