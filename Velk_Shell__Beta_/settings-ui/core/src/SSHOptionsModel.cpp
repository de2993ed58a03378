#include <VelkSettingsCore/SSHOptionsModel.hpp>

#include <charconv>

namespace velk::settings
{

std::optional<SSHOptionOutlineRowType> sshOptionOutlineRowType(std::int64_t rawValue)
{
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return static_cast<SSHOptionOutlineRowType>(rawValue);
}

SSHOptionOutlineViewItem::SSHOptionOutlineViewItem(
    std::string title, SSHOptionOutlineRowType rowType, std::vector<Ptr> children,
    std::optional<profiles::SSHClientConfig::Option> optionObject, std::optional<std::string> value)
    : optionValue(std::move(value)), title_(std::move(title)), rowType_(rowType),
      children_(std::move(children)), optionObject_(std::move(optionObject))
{
}

std::optional<std::int64_t> SSHOptionOutlineViewItem::optionNumberValue() const
{
    if (!optionValue)
        return std::nullopt;
    std::string_view text = *optionValue;
    // from_chars takes a minus sign but no plus sign.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return 0;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    if (negative)
    {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
            return 0;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    return static_cast<std::int64_t>(magnitude);
}

void SSHOptionOutlineViewItem::setOptionNumberValue(std::optional<std::int64_t> number)
{
    if (number)
        optionValue = std::to_string(*number);
    else
        optionValue.reset();
}

namespace
{

SSHOptionOutlineViewItem::Ptr spacingRow()
{
    return std::make_shared<SSHOptionOutlineViewItem>(std::string(), SSHOptionOutlineRowType::whiteSpace,
                                                      std::vector<SSHOptionOutlineViewItem::Ptr>{},
                                                      std::nullopt, std::nullopt);
}

} // namespace

void SSHOptionsDataSource::loadGroupItems()
{
    allGroupItems.clear();
    allGroupItems.push_back(spacingRow());
    const auto& options = catalogue_.options();
    for (const auto& group : catalogue_.groups())
    {
        std::vector<SSHOptionOutlineViewItem::Ptr> children;
        if (!options.empty())
            for (const auto& name : group.options)
                if (auto found = options.find(name); found != options.end())
                    children.push_back(std::make_shared<SSHOptionOutlineViewItem>(
                        name, SSHOptionOutlineRowType::dataRow, std::vector<SSHOptionOutlineViewItem::Ptr>{},
                        found->second, std::nullopt));
        children.push_back(spacingRow());
        allGroupItems.push_back(std::make_shared<SSHOptionOutlineViewItem>(
            group.name, SSHOptionOutlineRowType::group, std::move(children), std::nullopt, std::nullopt));
    }
}

void SSHOptionsDataSource::apply(profiles::Profile& profile)
{
    const auto options = profile.safeOptions();
    for (const auto& top : allGroupItems)
    {
        if (top->rowType() == SSHOptionOutlineRowType::whiteSpace)
            continue;
        for (const auto& child : top->children())
        {
            if (child->rowType() != SSHOptionOutlineRowType::dataRow)
                continue;
            child->optionValue.reset();
            if (!child->optionObject())
                continue;
            if (auto found = options.find(child->optionObject()->name); found != options.end())
                child->optionValue = found->second;
        }
    }
}

} // namespace velk::settings
