#pragma once

#include <VelkCore/Expected.hpp>

#include <filesystem>

namespace misc
{

// Removes everything inside the folder (symbolic links in its own path resolved first); the folder
// stays. Links inside are removed, never followed. The first item that cannot be removed ends the
// work with its error; items removed before stay removed. A folder that cannot be read is left alone
// without an error.
[[nodiscard]] velk::Expected<void> removeContentsOfDirectory(const std::filesystem::path& at);

} // namespace misc
