#include <AppKit/TouchBar.hpp>

namespace appkit
{

TouchBar::TouchBar(std::string identifier, std::vector<std::string> itemIdentifiers)
    : identifier_(std::move(identifier))
{
    for (auto& item : itemIdentifiers)
        items_.push_back({std::move(item), true});
}

bool TouchBar::setEnabled(const std::string& itemIdentifier, bool enabled)
{
    for (auto& item : items_)
        if (item.identifier == itemIdentifier)
        {
            item.enabled = enabled;
            return true;
        }
    return false;
}

std::optional<bool> TouchBar::isEnabled(const std::string& itemIdentifier) const
{
    for (const auto& item : items_)
        if (item.identifier == itemIdentifier)
            return item.enabled;
    return std::nullopt;
}

} // namespace appkit
