#pragma once
// The Advanced tab's decisions over the options tree: which rows exist and how they look, what an edit,
// a pop-up choice or a removal writes into the profile's ssh options (always a whole new copy of the
// dictionary), what a double click does, and the help text. Nothing is saved here. Main thread only.

#include <VelkSettingsCore/ProfileTabs.hpp>
#include <VelkSettingsCore/SSHOptionsModel.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::settings
{

class AdvancedEditing final : public ProfileTab
{
  public:
    using Item = SSHOptionOutlineViewItem;

    static constexpr double RowHeight = 20.0;
    static constexpr double GroupRowHeight = 30.0;
    // Columns: the option's name, then its value.
    static constexpr int KeyColumn = 0;
    static constexpr int ValueColumn = 1;

    // The value cells by the option's type.
    enum class Cell
    {
        none,
        keyGroup,
        valueGroup,
        whiteSpace,
        key,
        stringValue,
        integerValue,
        choiceValue,
    };
    enum class DoubleClick
    {
        nothing,
        toggleGroup,
        editValue,
    };

    // Builds the tree once.
    explicit AdvancedEditing(
        const profiles::SSHClientConfig& catalogue = profiles::SSHClientConfig::shared());

    [[nodiscard]] SSHOptionsDataSource& dataSource() { return dataSource_; }
    [[nodiscard]] const std::vector<Item::Ptr>& topLevelItems() const { return dataSource_.allGroupItems; }

    [[nodiscard]] ProfilePtr profile() const override { return profile_; }
    // Stores the profile and, when there is one, shows its values.
    void setProfile(ProfilePtr profile) override;
    // Shows the profile's values again (before appearing, after an appearance change).
    void reapply();

    [[nodiscard]] static bool isExpandable(const Item& item)
    {
        return item.rowType() == SSHOptionOutlineRowType::group;
    }
    [[nodiscard]] static bool shouldSelect(const Item& item)
    {
        return item.rowType() == SSHOptionOutlineRowType::dataRow;
    }
    [[nodiscard]] static double heightOfRow(const Item& item);
    [[nodiscard]] static Cell cell(const Item& item, int column);
    // The pop-up's selected index: the candidate equal to the value, none when the value is absent or
    // not a candidate.
    [[nodiscard]] static std::optional<std::size_t> choiceSelection(const Item& item);
    [[nodiscard]] static DoubleClick doubleClick(const Item& item, int column);

    // A pop-up choice: the title is written as the catalogue lists it. No title (nothing selected)
    // changes nothing.
    void enumValueDidChange(Item& item, const std::optional<std::string>& title);
    // A finished text edit; the item already holds the edited value. No value removes the key, an
    // empty text keeps it with an empty value.
    void stringValueDidChange(Item& item);
    // Removes the options of these rows (in row order).
    void deleteRows(const std::vector<Item*>& rows);

    // The help pane's Markdown: the default text without a selected data row, else "## name" and the
    // option's help.
    [[nodiscard]] static std::string helpMarkdown(const Item* selected);

  private:
    void writeOption(const std::string& name, const std::optional<std::string>& value);

    SSHOptionsDataSource dataSource_;
    ProfilePtr profile_;
};

} // namespace velk::settings
