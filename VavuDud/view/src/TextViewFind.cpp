// Find: incremental search over the shown text, next and previous (wrapping around), the selection as
// the search string, and Select All, which selects every match as one range each. Matches are shown
// as the selection.

#include <VavuDud/FindBar.hpp>
#include <VavuDud/ScrollView.hpp>
#include <VavuDud/TextView.hpp>

#include <QLineEdit>
#include <QScrollBar>
#include <QStringView>

#include <algorithm>

namespace vavudud::view
{

namespace
{
// A function-local static, so every caller of searchString and setSearchString, through any view,
// reads and writes the same one string.
QString& sharedSearchString()
{
    static QString text;
    return text;
}
} // namespace

QString FusionTextView::searchString() { return sharedSearchString(); }

void FusionTextView::setSearchString(const QString& text) { sharedSearchString() = text; }

std::vector<TextRange> FusionTextView::findMatches(const QString& needle) const
{
    std::vector<TextRange> matches;
    const auto& storage = layoutManager().storage();
    // An empty needle gives no matches rather than a match at every position, and a view without
    // storage has nothing to search.
    if (needle.isEmpty() || !storage)
        return matches;
    // Positions in the storage are UTF-16 units, as in a QString: the text is searched in place.
    const std::u16string_view text = storage->string();
    const QStringView haystack(text.data(), static_cast<qsizetype>(text.size()));
    // Matches are case-insensitive and never overlap, because each search restarts at the end of
    // the previous match: "aa" in "aaaa" gives {0,2} and {2,2}, not a third match at 1.
    for (qsizetype at = haystack.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
         at = haystack.indexOf(needle, at + needle.size(), Qt::CaseInsensitive))
        matches.push_back({at, needle.size()});
    return matches;
}

// One range over the whole storage, which replaces any set of several ranges.
void FusionTextView::selectAll() { selection().setRange({0, storageLength()}); }

// Creates the find bar on first use, and only when the view sits in a scroll view, so this returns
// null without one; its signals are routed into incrementalSearch and performFindAction.
FindBar* FusionTextView::findBar()
{
    if (!findBar_ && scrollView())
    {
        findBar_ = new FindBar;
        scrollView()->setFindBar(findBar_);
        connect(findBar_, &FindBar::searchEdited, this,
                [this](const QString& text) { incrementalSearch(text); });
        connect(findBar_, &FindBar::nextRequested, this,
                [this] { performFindAction(FindAction::nextMatch); });
        connect(findBar_, &FindBar::previousRequested, this,
                [this] { performFindAction(FindAction::previousMatch); });
        connect(findBar_, &FindBar::selectAllRequested, this,
                [this] { performFindAction(FindAction::selectAll); });
        connect(findBar_, &FindBar::doneRequested, this,
                [this] { performFindAction(FindAction::hideFindInterface); });
        // Ending the edit clears searchEditing_, so the next edit of the field takes a new search
        // origin from the selection.
        connect(findBar_->field(), &QLineEdit::editingFinished, this, [this] { searchEditing_ = false; });
    }
    return findBar_;
}

bool FusionTextView::isFindBarVisible() const { return scrollView() && scrollView()->isFindBarVisible(); }

// Scrolls vertically only, and only as far as needed. A row above the view goes to the top; a row
// below it goes to the bottom row. Example: topRow 10, 20 visible rows, row 35 gives value 35 - 20
// + 1 = 16, showing rows 16 to 35.
void FusionTextView::scrollRangeToVisible(TextRange range)
{
    if (!scrollView())
        return;
    const std::int64_t row = layoutManager().rowForLocation(range.location);
    QScrollBar* bar = scrollView()->verticalScrollBar();
    if (row < topRow())
        bar->setValue(static_cast<int>(row));
    else if (row >= topRow() + visibleRows())
        bar->setValue(static_cast<int>(row - std::max<std::int64_t>(1, visibleRows()) + 1));
}

void FusionTextView::incrementalSearch(const QString& text)
{
    if (!searchEditing_)
    {
        // The first edit of a search starts where the selection is; later edits search from there
        // again, so a longer string can still match at the same place.
        searchEditing_ = true;
        searchOrigin_ = selection().range().location;
    }
    setSearchString(text);
    const std::vector<TextRange> matches = findMatches(text);
    // An empty string gives no count at all rather than a count of zero.
    if (findBar_)
        findBar_->setMatchCount(text.isEmpty() ? std::nullopt : std::optional<qsizetype>(matches.size()));
    // With no match the selection is left as it is.
    if (matches.empty())
        return;
    // The first match at or after the origin, else a wrap to the first match. Example: origin 50
    // with matches at 10 and 40 selects the one at 10.
    auto found = std::find_if(matches.begin(), matches.end(),
                              [&](const TextRange& m) { return m.location >= searchOrigin_; });
    const TextRange match = found != matches.end() ? *found : matches.front();
    selection().setRange(match);
    scrollRangeToVisible(match);
}

// Returns false, and leaves the selection alone, when the current search string has no match.
bool FusionTextView::findNext(bool forward)
{
    const std::vector<TextRange> matches = findMatches(searchString());
    if (findBar_)
        findBar_->setMatchCount(searchString().isEmpty() ? std::nullopt
                                                         : std::optional<qsizetype>(matches.size()));
    if (matches.empty())
        return false;
    const TextRange current = selection().range();
    TextRange match;
    if (forward)
    {
        // After the selection's end (after its start when it is empty), else the first.
        const std::int64_t from = current.length > 0 ? current.end() : current.location;
        auto found = std::find_if(matches.begin(), matches.end(),
                                  [&](const TextRange& m) { return m.location >= from && !(m == current); });
        match = found != matches.end() ? *found : matches.front();
    }
    else
    {
        // Backward takes the last match that starts before the selection's start, else wraps to
        // the last match. Example: matches at 10, 30 and 60 with the selection at 40 give 30; with
        // the selection at 5 they give 60.
        auto found = std::find_if(matches.rbegin(), matches.rend(),
                                  [&](const TextRange& m) { return m.location < current.location; });
        match = found != matches.rend() ? *found : matches.back();
    }
    selection().setRange(match);
    scrollRangeToVisible(match);
    return true;
}

void FusionTextView::performFindAction(FindAction action)
{
    switch (action)
    {
        case FindAction::showFindInterface:
            // findBar() is null without a scroll view, and then showing does nothing.
            if (FindBar* bar = findBar())
            {
                bar->setSearchString(searchString());
                // No count is shown until the next search runs.
                bar->setMatchCount(std::nullopt);
                scrollView()->setFindBarVisible(true);
                // The next edit takes its origin from the selection as it is now.
                searchEditing_ = false;
                bar->focusField();
            }
            return;
        case FindAction::nextMatch: findNext(true); return;
        case FindAction::previousMatch: findNext(false); return;
        case FindAction::setSearchString: {
            // The first non-empty range: a search string of several ranges joined by LF would match
            // nothing.
            const auto& storage = layoutManager().storage();
            if (!storage)
                return;
            const std::u16string_view all = storage->string();
            const auto size = static_cast<std::int64_t>(all.size());
            const auto& ranges = selection().ranges();
            auto first = std::find_if(ranges.begin(), ranges.end(),
                                      [&](const TextRange& r) { return r.length > 0 && r.location < size; });
            if (first == ranges.end())
                return;
            // Clamps the end, so a range that runs past the text is cut at its end.
            const std::int64_t end = std::min(first->end(), size);
            setSearchString(QString::fromUtf16(all.data() + first->location, end - first->location));
            if (findBar_)
            {
                findBar_->setSearchString(searchString());
                findBar_->setMatchCount(std::nullopt);
            }
            return;
        }
        case FindAction::selectAll: {
            // Every match becomes one range of the selection, and the view scrolls to the first.
            std::vector<TextRange> matches = findMatches(searchString());
            if (findBar_)
                findBar_->setMatchCount(searchString().isEmpty() ? std::nullopt
                                                                 : std::optional<qsizetype>(matches.size()));
            if (matches.empty())
                return;
            const TextRange first = matches.front();
            selection().setRanges(std::move(matches));
            scrollRangeToVisible(first);
            return;
        }
        case FindAction::hideFindInterface:
            // Hiding gives keyboard focus back to the text view.
            if (scrollView() && isFindBarVisible())
            {
                scrollView()->setFindBarVisible(false);
                setFocus(Qt::OtherFocusReason);
            }
            return;
    }
}

// Reports whether an action can run now: next, previous and Select All need both a search string
// and some text.
bool FusionTextView::validateFindAction(FindAction action) const
{
    switch (action)
    {
        case FindAction::showFindInterface: return scrollView() != nullptr;
        case FindAction::nextMatch:
        case FindAction::previousMatch:
        case FindAction::selectAll: return !searchString().isEmpty() && storageLength() > 0;
        case FindAction::setSearchString: return !selection().isEmpty();
        case FindAction::hideFindInterface: return isFindBarVisible();
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

} // namespace vavudud::view
