#pragma once
// The text view's selection: ranges of characters of the shown storage, with a notice on every change.
// An empty selection is a single empty range, normally at the cursor. Main thread.

#include <VavuDudEngine/AttributedString.hpp>

#include <functional>
#include <vector>

namespace vavudud::view
{

class Selection
{
  public:
    using ChangeHandler = std::function<void()>;

    [[nodiscard]] const std::vector<TextRange>& ranges() const { return ranges_; }
    // The first range.
    [[nodiscard]] TextRange range() const { return ranges_.front(); }
    [[nodiscard]] std::int64_t totalLength() const
    {
        std::int64_t total = 0;
        for (const TextRange& r : ranges_)
            total += r.length;
        return total;
    }
    [[nodiscard]] bool isEmpty() const { return totalLength() == 0; }

    // Tells the handler only when the ranges change.
    void setRanges(std::vector<TextRange> ranges)
    {
        if (ranges.empty())
            ranges.push_back({});
        if (ranges == ranges_)
            return;
        ranges_ = std::move(ranges);
        if (changed_)
            changed_();
    }
    // As setRanges({range}), without a vector: every key collapses the selection, most often to where it is.
    void setRange(TextRange range)
    {
        if (ranges_.size() == 1 && ranges_.front() == range)
            return;
        ranges_.assign(1, range);
        if (changed_)
            changed_();
    }
    // An empty selection at `location`.
    void collapse(std::int64_t location) { setRange({location, 0}); }
    void setChangeHandler(ChangeHandler handler) { changed_ = std::move(handler); }

  private:
    std::vector<TextRange> ranges_{TextRange{}};
    ChangeHandler changed_;
};

} // namespace vavudud::view
