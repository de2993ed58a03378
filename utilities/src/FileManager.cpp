/*
 * Empties a directory and keeps the directory itself.
 */
#include "Misc/FileManager.hpp"
#include <vector>

namespace misc
{

velk::Expected<void> removeContentsOfDirectory(const std::filesystem::path& at)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::canonical(at, ec);
    // A path that cannot be resolved or opened counts as success, and nothing is removed.
    if (ec)
        return {};
    fs::directory_iterator it(folder, ec);
    if (ec)
        return {};
    // Collect first: removing while iterating leaves the iterator's position unspecified.
    std::vector<fs::path> items;
    for (; it != fs::directory_iterator(); it.increment(ec))
    {
        // An error while listing ends the listing, and the items already found are still removed.
        if (ec)
            break;
        items.push_back(it->path());
    }
    for (const auto& item : items)
    {
        fs::remove_all(item, ec);
        // The first failed removal ends the call; items removed before it stay removed.
        if (ec)
            return velk::failPosix("remove " + item.native(), ec.value());
    }
    return {};
}

} // namespace misc
