// The find bar and the view's actions with a real Terminal: incremental search, next and previous
// around the end, Select All as several selection ranges, the selection as the search string, and the
// validation a window asks before it enables a menu item.

#include "ViewFixture.hpp"

#include <VavuDud/FindBar.hpp>
#include <VavuDud/TermPasteboard.hpp>
#include <VavuDud/TextView.hpp>

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>

using namespace vavudud;
using namespace vavudud::view;
using namespace vavudud::view::testing;

namespace
{

// Each test starts with no search string: it is static on FusionTextView and shared by every view,
// so a string left by an earlier test would make findNext valid where a test expects it not to be.
class FindTest : public ViewTest
{
  protected:
    void SetUp() override
    {
        ViewTest::SetUp();
        FusionTextView::setSearchString({});
    }
    FusionTextView* view() { return cathode->textView(); }
    [[nodiscard]] std::string selected() { return view()->selectedText(); }
    // The selection's range as {location, length}; {11, 3} is the "Alp" that starts at offset 11.
    [[nodiscard]] TextRange range() { return view()->selection().range(); }
};

TEST_F(FindTest, IncrementalSearchNextPreviousAndSelectAll)
{
    // Matches at 0, 11 (other case) and 23.
    feed("alpha beta Alpha gamma alpha");
    // Kept so that, after Escape, the test can check that the rows the bar took are given back.
    const winsize before = cathode->currentGridSize();
    cathode->perform(view::Cathode::Action::find);
    FindBar* bar = view()->findBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(view()->isFindBarVisible());
    EXPECT_TRUE(bar->field()->hasFocus());
    EXPECT_LT(misc::rows(cathode->currentGridSize()), misc::rows(before)) << "the bar takes rows";

    // An empty selection at 5 makes the search start after the "alpha" at 0, so the first match is
    // the one at 11.
    view()->selection().collapse(5);
    QTest::keyClicks(bar->field(), "alp");
    EXPECT_EQ(range(), (TextRange{11, 3})) << "the first match from the selection, case ignored";
    EXPECT_EQ(bar->statusText(), "3 matches");
    QTest::keyClick(bar->field(), Qt::Key_H);
    // Typing a letter searches again from the current match's start, so the range grows to {11, 4}
    // rather than moving on to 23.
    EXPECT_EQ(range(), (TextRange{11, 4})) << "a longer string searches from the same place";

    // Next goes from 11 to 23; next from 23 wraps to 0, previous from 0 wraps to 23, and previous
    // from 23 goes back to 11.
    QTest::keyClick(bar->field(), Qt::Key_Return);
    EXPECT_EQ(range(), (TextRange{23, 4}));
    cathode->perform(view::Cathode::Action::findNext);
    EXPECT_EQ(range(), (TextRange{0, 4})) << "next wraps to the start";
    QTest::keyClick(bar->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(range(), (TextRange{23, 4})) << "previous wraps to the end";
    cathode->perform(view::Cathode::Action::findPrevious);
    EXPECT_EQ(range(), (TextRange{11, 4}));

    // Select All turns each match into its own range, and selectedText joins the ranges with
    // newlines.
    bar->findChild<QPushButton*>("findSelectAll")->click();
    EXPECT_EQ(view()->selection().ranges(), (std::vector<TextRange>{{0, 4}, {11, 4}, {23, 4}}));
    EXPECT_EQ(selected(), "alph\nAlph\nalph");

    // The field now holds "alphzz", which has no match.
    QTest::keyClicks(bar->field(), "zz");
    EXPECT_EQ(bar->statusText(), "Not found");
    EXPECT_EQ(view()->selection().ranges().size(), 3U) << "no match leaves the selection";

    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(view()->isFindBarVisible());
    EXPECT_TRUE(view()->hasFocus());
    EXPECT_EQ(cathode->currentGridSize(), before) << "the rows come back";
}

TEST_F(FindTest, SelectionForFindAndMatchesAcrossRows)
{
    feed("one two\r\nthree two\r\ntwo");
    // Nothing is selected yet, and SetUp cleared the search string, so neither action is valid.
    EXPECT_FALSE(cathode->validate(view::Cathode::Action::useSelectionForFind));
    EXPECT_FALSE(cathode->validate(view::Cathode::Action::findNext)) << "no search string yet";
    // {4, 3} is the "two" on the first row.
    view()->selection().setRange({4, 3});
    ASSERT_EQ(selected(), "two");
    ASSERT_TRUE(cathode->validate(view::Cathode::Action::useSelectionForFind));
    cathode->perform(view::Cathode::Action::useSelectionForFind);
    EXPECT_EQ(FusionTextView::searchString(), "two");
    EXPECT_FALSE(view()->isFindBarVisible()) << "the bar is not shown for it";
    EXPECT_TRUE(cathode->validate(view::Cathode::Action::findNext));

    // The upper-case query still finds all three, so case is ignored; matches[0] is the current
    // selection, so findNext goes to matches[1] and then matches[2].
    const auto matches = view()->findMatches("TWO");
    ASSERT_EQ(matches.size(), 3U);
    cathode->perform(view::Cathode::Action::findNext);
    EXPECT_EQ(range(), matches[1]);
    cathode->perform(view::Cathode::Action::findNext);
    EXPECT_EQ(range(), matches[2]);
    EXPECT_EQ(selected(), "two");

    cathode->perform(view::Cathode::Action::find);
    EXPECT_EQ(view()->findBar()->searchString(), "two") << "the bar shows the string in use";
    // Of several ranges, the first that is not empty.
    view()->selection().setRanges({{2, 0}, {8, 5}, {0, 3}});
    // The empty {2, 0} is skipped and {8, 5} gives "three"; the open bar's field follows the new
    // string.
    cathode->perform(view::Cathode::Action::useSelectionForFind);
    EXPECT_EQ(FusionTextView::searchString(), "three");
    EXPECT_EQ(view()->findBar()->searchString(), "three");
    // hideFindBar is valid only while the bar is shown.
    EXPECT_TRUE(cathode->validate(view::Cathode::Action::hideFindBar));
    cathode->perform(view::Cathode::Action::hideFindBar);
    EXPECT_FALSE(cathode->validate(view::Cathode::Action::hideFindBar));
}

TEST_F(FindTest, ValidationOfTheViewActions)
{
    using A = view::Cathode::Action;
    // Setting and then clearing the terminal's pasteboard, and clearing the system clipboard,
    // leaves both pasteboards empty for the "empty" column.
    TermPasteboard::shared().setString("mine");
    TermPasteboard::shared().clear();
    QGuiApplication::clipboard()->clear();
    feed("some text");
    // An empty selection at 0, so every action that needs selected text is invalid.
    view()->selection().collapse(0);

    struct Case
    {
        A action;
        bool empty;     // no selection, empty pasteboards
        bool selection; // a selection, text on both pasteboards
    };
    // cut and deleteSelection are invalid in both columns, with or without a selection.
    const std::vector<Case> cases{
        {A::copy, false, true},
        {A::paste, false, true},
        {A::pasteAsEscaped, false, true},
        {A::pasteSelection, false, true},
        {A::selectAll, true, true},
        {A::cut, false, false},
        {A::deleteSelection, false, false},
        {A::find, true, true},
        {A::useSelectionForFind, false, true},
        {A::print, true, true},
        {A::printSelection, false, true},
        {A::saveDocument, true, true},
        {A::saveSelection, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cathode->validate(c.action), c.empty) << "empty, action " << static_cast<int>(c.action);

    view()->selection().setRange({0, 4}); // also fills the selection pasteboard
    // The clipboard takes ownership of the mime data, so it is not deleted here.
    auto* mime = new QMimeData;
    mime->setText("pasted");
    QGuiApplication::clipboard()->setMimeData(mime);
    for (const Case& c : cases)
        EXPECT_EQ(cathode->validate(c.action), c.selection)
            << "with a selection, action " << static_cast<int>(c.action);

    // Empties the recorder, so that each later take() holds only the bytes of one action.
    recorder->take();
    cathode->perform(A::paste);
    EXPECT_EQ(recorder->take(), "pasted");
    cathode->perform(A::pasteSelection);
    // pasteSelection sends the {0, 4} selection of "some text".
    EXPECT_EQ(recorder->take(), "some");
    cathode->perform(A::selectAll);
    // Select All makes one range that covers the whole storage.
    EXPECT_EQ(range(), (TextRange{0, view()->storageLength()}));
    cathode->perform(A::copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(selected()));

    // With the window hidden, print is invalid although it was valid in both columns above.
    window->hide();
    EXPECT_FALSE(cathode->validate(A::print)) << "printing needs a window";
}

} // namespace
