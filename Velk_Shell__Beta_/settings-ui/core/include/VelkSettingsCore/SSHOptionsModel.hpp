#pragma once
// The tree behind the Advanced tab: a spacing row, then one row per catalogue group holding its options
// and a spacing row, built once from the option catalogue and filled with one profile's values. Values
// are always texts, whatever the option's type. Main thread only.

#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::settings
{

enum class SSHOptionOutlineRowType : std::int64_t
{
    group = 0,
    whiteSpace = 1,
    dataRow = 2,
};
// None above 2 (and below 0).
[[nodiscard]] std::optional<SSHOptionOutlineRowType> sshOptionOutlineRowType(std::int64_t rawValue);

class SSHOptionOutlineViewItem
{
  public:
    using Ptr = std::shared_ptr<SSHOptionOutlineViewItem>;

    SSHOptionOutlineViewItem(std::string title, SSHOptionOutlineRowType rowType, std::vector<Ptr> children,
                             std::optional<profiles::SSHClientConfig::Option> optionObject,
                             std::optional<std::string> optionValue);

    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] SSHOptionOutlineRowType rowType() const { return rowType_; }
    [[nodiscard]] const std::vector<Ptr>& children() const { return children_; }
    [[nodiscard]] const std::optional<profiles::SSHClientConfig::Option>& optionObject() const
    {
        return optionObject_;
    }

    std::optional<std::string> optionValue;

    // The value as a base-10 integer: none without a value, 0 for a value that does not parse.
    [[nodiscard]] std::optional<std::int64_t> optionNumberValue() const;
    // None removes the value; a number stores its decimal text.
    void setOptionNumberValue(std::optional<std::int64_t> number);
    // The profile sets the option (an empty value counts).
    [[nodiscard]] bool isHighlighted() const { return optionValue.has_value(); }

  private:
    std::string title_;
    SSHOptionOutlineRowType rowType_;
    std::vector<Ptr> children_;
    std::optional<profiles::SSHClientConfig::Option> optionObject_;
};

class SSHOptionsDataSource
{
  public:
    // The catalogue must outlive the data source.
    explicit SSHOptionsDataSource(
        const profiles::SSHClientConfig& catalogue = profiles::SSHClientConfig::shared())
        : catalogue_(catalogue)
    {
    }

    std::vector<SSHOptionOutlineViewItem::Ptr> allGroupItems;

    void loadGroupItems();
    // Every data row takes the profile's value for its option, or none.
    void apply(profiles::Profile& profile);

  private:
    const profiles::SSHClientConfig& catalogue_;
};

} // namespace velk::settings
