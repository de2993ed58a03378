#include <VelkSettingsCore/AdvancedEditing.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <algorithm>

namespace velk::settings
{

using ValueType = profiles::SSHClientConfig::ValueType;

AdvancedEditing::AdvancedEditing(const profiles::SSHClientConfig& catalogue) : dataSource_(catalogue)
{
    dataSource_.loadGroupItems();
}

void AdvancedEditing::setProfile(ProfilePtr profile)
{
    profile_ = std::move(profile);
    if (profile_)
        dataSource_.apply(*profile_);
}

void AdvancedEditing::reapply()
{
    if (profile_)
        dataSource_.apply(*profile_);
}

double AdvancedEditing::heightOfRow(const Item& item)
{
    return item.rowType() == SSHOptionOutlineRowType::group ? GroupRowHeight : RowHeight;
}

AdvancedEditing::Cell AdvancedEditing::cell(const Item& item, int column)
{
    if (column != KeyColumn && column != ValueColumn)
        return Cell::none;
    const bool key = column == KeyColumn;
    switch (item.rowType())
    {
        case SSHOptionOutlineRowType::group: return key ? Cell::keyGroup : Cell::valueGroup;
        case SSHOptionOutlineRowType::whiteSpace: return Cell::whiteSpace;
        case SSHOptionOutlineRowType::dataRow: break;
    }
    if (key)
        return Cell::key;
    if (!item.optionObject())
        return Cell::none;
    switch (item.optionObject()->type)
    {
        case ValueType::string: return Cell::stringValue;
        case ValueType::integer: return Cell::integerValue;
        case ValueType::choice: return item.optionObject()->candidateValues ? Cell::choiceValue : Cell::none;
    }
    return Cell::none;
}

std::optional<std::size_t> AdvancedEditing::choiceSelection(const Item& item)
{
    if (!item.optionValue || !item.optionObject() || !item.optionObject()->candidateValues)
        return std::nullopt;
    const auto& candidates = *item.optionObject()->candidateValues;
    auto found = std::find(candidates.begin(), candidates.end(), *item.optionValue);
    if (found == candidates.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - candidates.begin());
}

AdvancedEditing::DoubleClick AdvancedEditing::doubleClick(const Item& item, int column)
{
    if (item.rowType() == SSHOptionOutlineRowType::group)
        return DoubleClick::toggleGroup;
    if (item.rowType() != SSHOptionOutlineRowType::dataRow || column != ValueColumn || !item.optionObject())
        return DoubleClick::nothing;
    const auto type = item.optionObject()->type;
    return type == ValueType::string || type == ValueType::integer ? DoubleClick::editValue
                                                                   : DoubleClick::nothing;
}

void AdvancedEditing::writeOption(const std::string& name, const std::optional<std::string>& value)
{
    auto options = profile_->safeOptions();
    if (value)
        options[name] = *value;
    else
        options.erase(name);
    profile_->setSafeOptions(options);
}

void AdvancedEditing::enumValueDidChange(Item& item, const std::optional<std::string>& title)
{
    if (!title || !item.optionObject() || !profile_)
        return;
    // Strict options would need the privileged helper, which is always available.
    item.optionValue = *title;
    writeOption(item.optionObject()->name, *title);
}

void AdvancedEditing::stringValueDidChange(Item& item)
{
    if (!profile_ || !item.optionObject())
        return;
    writeOption(item.optionObject()->name, item.optionValue);
    if (!item.optionValue)
        dataSource_.apply(*profile_);
}

void AdvancedEditing::deleteRows(const std::vector<Item*>& rows)
{
    if (rows.empty() || !profile_)
        return;
    for (Item* item : rows)
    {
        item->optionValue.reset();
        if (!item->optionObject())
            continue;
        writeOption(item->optionObject()->name, std::nullopt);
        dataSource_.apply(*profile_);
    }
}

std::string AdvancedEditing::helpMarkdown(const Item* selected)
{
    if (!selected || !selected->optionObject())
        return app::LocalizedStrings::profileSettingsQuickHelp();
    std::string text = "## " + selected->optionObject()->name + "\n\n";
    if (selected->optionObject()->helpContent)
        text += *selected->optionObject()->helpContent;
    return text;
}

} // namespace velk::settings
