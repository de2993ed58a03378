#pragma once
// The touch-bar model: which items a bar has and which are enabled. Linux has no touch-bar hardware, so
// nothing draws it; the controllers still keep it current so their validation is one piece of code.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace appkit
{

class TouchBar;
struct TouchBarItem;

// Whether a control item is enabled, as the object that would receive its action answers it (an
// item-specific answer first, else the general user-interface validation); none when there is no such
// object or it answers neither, and the control keeps its state.
using TouchBarItemValidation = std::function<std::optional<bool>(const TouchBarItem& item)>;

struct TouchBarItem
{
    enum class Kind
    {
        custom,  // a view of its own; validated when that view is a control with an action
        group,   // holds a bar of its own
        popover, // opens a bar of its own, and may have a press-and-hold bar
        other,
    };

    std::string identifier;
    bool enabled = true;
    Kind kind = Kind::custom;
    bool visible = true;
    // A custom item whose view is a control: the control's action (empty: none) and tag.
    bool viewIsControl = true;
    std::string action;
    int tag = 0;
    std::shared_ptr<TouchBar> groupTouchBar;
    std::shared_ptr<TouchBar> popoverTouchBar;
    std::shared_ptr<TouchBar> pressAndHoldTouchBar;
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
    void addItem(TouchBarItem item) { items_.push_back(std::move(item)); }
    // None for an identifier the bar does not have.
    [[nodiscard]] TouchBarItem* item(const std::string& itemIdentifier);

    bool visible = true;

  private:
    friend void validateTouchBar(TouchBar& bar, const TouchBarItemValidation& validation);

    std::string identifier_;
    std::vector<TouchBarItem> items_;
};

// Validates a visible bar: each visible control item with an action gets the validation's answer, and the
// bars of group items, popover items and their press-and-hold bars are validated the same way. Hidden
// bars and items, and other kinds of items, are left as they are.
void validateTouchBar(TouchBar& bar, const TouchBarItemValidation& validation);

// One validation pass: the application's bar, then each bar along the responder chain from the key
// window's focus outwards; absent bars are skipped.
void validateTouchBars(const std::vector<TouchBar*>& bars, const TouchBarItemValidation& validation);

} // namespace appkit
