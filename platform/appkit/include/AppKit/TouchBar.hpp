#pragma once
// The touch-bar model: which items a bar has and which are enabled. Linux has no touch-bar hardware, so
// nothing draws it; the controllers still keep it current so their validation is one piece of code.

#include <optional>
#include <string>
#include <vector>

namespace appkit
{

struct TouchBarItem
{
    std::string identifier;
    bool enabled = true;
};

class TouchBar
{
  public:
    explicit TouchBar(std::string identifier, std::vector<std::string> itemIdentifiers = {});

    [[nodiscard]] const std::string& identifier() const { return identifier_; }
    [[nodiscard]] const std::vector<TouchBarItem>& items() const { return items_; }
    // False for an identifier the bar does not have.
    bool setEnabled(const std::string& itemIdentifier, bool enabled);
    [[nodiscard]] std::optional<bool> isEnabled(const std::string& itemIdentifier) const;

  private:
    std::string identifier_;
    std::vector<TouchBarItem> items_;
};

} // namespace appkit
