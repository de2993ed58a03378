#pragma once
// Path and shell-text helpers this folder needs until the shared utilities provide them.

#include <filesystem>
#include <string>
#include <string_view>

namespace helper::pending
{

std::string expandingTilde(std::string_view text);
std::filesystem::path resolvedFileURL(std::string_view path);
std::filesystem::path loginShellURL();
std::string shellEscaped(std::string_view text);

} // namespace helper::pending
