#include <AppKit/TouchBar.hpp>

namespace appkit
{

TouchBar::TouchBar(std::string identifier, std::vector<std::string> itemIdentifiers)
    : identifier_(std::move(identifier))
{
    for (auto& item : itemIdentifiers)
    {
        TouchBarItem made;
        made.identifier = std::move(item);
        items_.push_back(std::move(made));
    }
}

TouchBarItem* TouchBar::item(const std::string& itemIdentifier)
{
    for (auto& item : items_)
        if (item.identifier == itemIdentifier)
            return &item;
    return nullptr;
}

void validateTouchBar(TouchBar& bar, const TouchBarItemValidation& validation)
{
    if (!bar.visible)
        return;
    for (auto& item : bar.items_)
    {
        if (!item.visible)
            continue;
        switch (item.kind)
        {
            case TouchBarItem::Kind::custom:
                if (item.viewIsControl && !item.action.empty())
                    if (auto enabled = validation(item))
                        item.enabled = *enabled;
                break;
            case TouchBarItem::Kind::group:
                if (item.groupTouchBar)
                    validateTouchBar(*item.groupTouchBar, validation);
                break;
            case TouchBarItem::Kind::popover:
                if (item.popoverTouchBar)
                    validateTouchBar(*item.popoverTouchBar, validation);
                if (item.pressAndHoldTouchBar)
                    validateTouchBar(*item.pressAndHoldTouchBar, validation);
                break;
            case TouchBarItem::Kind::other: break;
        }
    }
}

void validateTouchBars(const std::vector<TouchBar*>& bars, const TouchBarItemValidation& validation)
{
    for (auto* bar : bars)
        if (bar)
            validateTouchBar(*bar, validation);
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
