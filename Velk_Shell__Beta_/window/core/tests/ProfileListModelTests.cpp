#include <VelkWindowCore/ProfileListModel.hpp>

#include "FakeProfileTable.hpp"

#include <VelkAppCore/Notifications.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/PropertyList.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

namespace
{

using namespace velk;
using profiles::Profile;
using profiles::ProfilePtr;
using velk::window::ProfileCell;
using velk::window::ProfileListModel;

class RecordingInteraction : public profiles::UserInteraction
{
  public:
    int answer = 1000;
    std::vector<profiles::AlertRequest> alerts;
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const profiles::OpenPanelRequest&,
                                                                   profiles::WindowHandle) override
    {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> runSavePanel(const profiles::SavePanelRequest&,
                                                      profiles::WindowHandle) override
    {
        return std::nullopt;
    }
    int runAlertSheet(const profiles::AlertRequest& request, profiles::WindowHandle) override
    {
        alerts.push_back(request);
        return answer;
    }
    int runAlertModalInFront(const profiles::AlertRequest& request) override
    {
        alerts.push_back(request);
        return answer;
    }
};

class ProfileListModelTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        auto opened = profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened) << opened.error().description();
        stack = std::move(*opened);
        context = stack->viewContext();
        local = Profile::makeDefaultLocalProfile(*context);
        ASSERT_TRUE(context->save());
    }

    void makeList()
    {
        window::ProfileListHooks hooks;
        hooks.showError = [this](const derodata::Error& error) { errors.push_back(error.description()); };
        hooks.rebuildProfileMenus = [this] { ++menuRebuilds; };
        list = std::make_unique<ProfileListModel>(context, hooks, center);
        table.model_ = list.get();
        table.attach(*list);
    }

    ProfilePtr add(const std::string& name, bool pinned = false, bool save = true)
    {
        auto profile = Profile::insert(*context);
        profile->setName(name);
        profile->setAddress(name + ".example");
        profile->setPinned(pinned);
        if (save)
        {
            EXPECT_TRUE(context->save());
        }
        return profile;
    }

    // The rows as text: "[Pinned]", "name".
    std::vector<std::string> rows()
    {
        std::vector<std::string> texts;
        for (std::size_t r = 0; r < list->numberOfRows(); ++r)
        {
            const auto& row = list->row(r);
            texts.push_back(row.profile ? row.profile->name().value_or("?")
                                        : "[" + list->sectionTitle(row.section) + "]");
        }
        return texts;
    }

    void drain() { dispatch::drainMain(); }

    // The table shows the fetched results' sections, each under its header, and nothing else: after a
    // refetch as after a replayed batch.
    void expectRowsOfTheResults()
    {
        auto& results = list->fetchedResultsController();
        const auto sections = zavidodezaz::numberOfSections(results);
        EXPECT_EQ(list->numberOfSections(), sections);
        EXPECT_EQ(list->numberOfRows(), zavidodezaz::numberOfObjects(results) + sections);
        EXPECT_EQ(table.rowCount, static_cast<int>(list->numberOfRows()));
        std::size_t rows = 0;
        for (std::size_t s = 0; s < sections; ++s)
        {
            EXPECT_EQ(list->numberOfRows(s), (*results.sections())[s].numberOfObjects() + 1);
            rows += list->numberOfRows(s);
        }
        EXPECT_EQ(rows, list->numberOfRows());
    }

    velk::test::TempHome home;
    std::unique_ptr<profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    ProfilePtr local;
    foundation::NotificationCenter center;
    velk::test::FakeProfileTable table;
    std::unique_ptr<ProfileListModel> list;
    std::vector<std::string> errors;
    int menuRebuilds = 0;
};

TEST_F(ProfileListModelTest, RowsFollowTheSectionsWithHeaderRows)
{
    add("alpha");
    add("beta", true);
    makeList();
    // The default local profile is pinned first by its default flag.
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Pinned]", "beta", "Local Default", "[Unpinned]", "alpha"}));
    EXPECT_EQ(list->cell(0), ProfileCell::pinnedSection);
    EXPECT_EQ(list->cell(2), ProfileCell::localProfile);
    EXPECT_EQ(list->cell(3), ProfileCell::unpinnedSection);
    EXPECT_EQ(list->cell(4), ProfileCell::profile);
    EXPECT_EQ(list->sectionAndRow(4), (window::SectionAndRow{1, 1}));
    EXPECT_EQ(list->rowObject(0), nullptr);
    ASSERT_NE(list->rowObject(4), nullptr);
    EXPECT_EQ(list->rowObject(4)->name(), "alpha");
    EXPECT_EQ(list->firstProfile()->name(), "beta");
}

TEST_F(ProfileListModelTest, RowAccessorsFollowTheClickedOrSelectedRule)
{
    add("alpha");
    add("beta");
    makeList(); // [Pinned] Local [Unpinned] alpha beta
    table.selection = {3, 4};
    EXPECT_EQ(list->clickedOrSelectedProfiles().size(), 2U);
    table.clicked = 1; // right click on an unselected row: that row alone
    EXPECT_EQ(list->clickedOrSelectedProfile(), local);
    EXPECT_EQ(list->clickedOrSelectedProfiles(), std::vector<ProfilePtr>{local});
    EXPECT_EQ(list->selectedProfiles().size(), 2U);
    list->selectClickedRow();
    EXPECT_EQ(table.selection, std::vector<int>{1});
    table.clicked = 2; // a header row: no profile, no menu
    table.selection = {};
    EXPECT_EQ(list->clickedOrSelectedProfile(), nullptr);
    EXPECT_FALSE(list->contextMenuHasItems());
    table.clicked = -1;
    EXPECT_EQ(list->selectedProfile(), nullptr);
}

TEST_F(ProfileListModelTest, BatchesReplayRowsAndKeepOrMoveTheSelection)
{
    auto alpha = add("alpha");
    auto beta = add("beta");
    auto gamma = add("gamma");
    makeList(); // [Pinned] Local [Unpinned] alpha beta gamma
    ASSERT_EQ(rows().size(), 6U);

    // Deleting the selected profile selects the one that followed it.
    table.selection = {4};
    context->deleteObject(beta);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"[Pinned]", "Local Default", "[Unpinned]", "alpha", "gamma"}));
    EXPECT_EQ(table.rowCount, 5);
    EXPECT_EQ(table.resets, 0);
    EXPECT_EQ(table.selection, std::vector<int>{4});
    expectRowsOfTheResults();

    // An edit keeps the selection by uuid.
    table.operations.clear();
    gamma->setNote("edited");
    ASSERT_TRUE(context->save());
    EXPECT_TRUE(table.operations.empty());
    EXPECT_EQ(table.selection, std::vector<int>{4});

    // Pinning moves a profile between sections: the inserted row becomes the selection.
    alpha->setPinned(true);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"[Pinned]", "alpha", "Local Default", "[Unpinned]", "gamma"}));
    EXPECT_EQ(table.selection, std::vector<int>{1});

    // Pinning the last unpinned profile removes the "Unpinned" header.
    gamma->setPinned(true);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Pinned]", "alpha", "gamma", "Local Default"}));
    EXPECT_EQ(table.rowCount, 4);
    expectRowsOfTheResults();

    // A new profile is inserted with a new header and selected.
    auto delta = add("delta");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Pinned]", "alpha", "gamma", "Local Default", "[Unpinned]",
                                                "delta"}));
    EXPECT_EQ(table.rowCount, 6);
    EXPECT_EQ(table.selection, std::vector<int>{5});
    EXPECT_EQ(table.resets, 0);
    EXPECT_GE(menuRebuilds, 4);
    expectRowsOfTheResults();
}

TEST_F(ProfileListModelTest, DeletingThePinnedSectionKeepsTheRowsInStep)
{
    auto alpha = add("alpha", true);
    add("beta");
    local->setIsDefaultProfile(false);
    local->setPinned(false);
    ASSERT_TRUE(context->save());
    makeList(); // [Pinned] alpha [Unpinned] Local beta
    ASSERT_EQ(rows(), (std::vector<std::string>{"[Pinned]", "alpha", "[Unpinned]", "beta", "Local Default"}));
    table.selection = {1};
    context->deleteObject(alpha);
    ASSERT_TRUE(context->save());
    drain();
    EXPECT_EQ(table.resets, 0);
    EXPECT_EQ(table.rowCount, static_cast<int>(list->numberOfRows()));
    // The only local shell became the default again (and so pinned), after the batch.
    EXPECT_TRUE(local->isDefaultProfile());
}

TEST_F(ProfileListModelTest, DefaultLocalProfileUpkeep)
{
    makeList();
    // Two defaults after a merge: the first in the standard order stays.
    auto second = Profile::insert(*context);
    second->setName("Zsh");
    second->setAddress(std::string(Profile::LocalShellAddress));
    second->setIsDefaultProfile(true);
    ASSERT_TRUE(context->save());
    auto locals = profiles::localShellProfiles(*context);
    ASSERT_EQ(locals.size(), 2U);
    EXPECT_TRUE(locals[0]->isDefaultProfile());
    EXPECT_FALSE(locals[1]->isDefaultProfile());

    // Local shells removed (as by a sync): the default one comes back.
    for (auto& each : profiles::localShellProfiles(*context))
        context->deleteObject(each);
    ASSERT_TRUE(context->save());
    drain();
    auto again = profiles::localShellProfiles(*context);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_TRUE(again.front()->isDefaultProfile());
}

TEST_F(ProfileListModelTest, SearchAndTagRulesWithTheOneShotBlock)
{
    auto alpha = add("alpha");
    auto beta = add("beta");
    auto tag = profiles::Tag::insert(*context);
    tag->setName("work");
    alpha->addToMany("tags", tag);
    ASSERT_TRUE(context->save());
    makeList();

    int ran = 0;
    list->setOneshotRefetchCompletionBlock([&] { ++ran; });
    list->setSearchText("bet");
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Unpinned]", "beta"}));

    // The same text refetches nothing; the block runs on a later turn.
    list->setOneshotRefetchCompletionBlock([&] { ++ran; });
    list->setSearchText("bet");
    EXPECT_EQ(ran, 1);
    drain();
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(list->hasOneshotRefetchCompletionBlock());

    // A tag while searching clears the search and shows the tag's profiles.
    center.post(std::string(app::notifications::SelectedTagDidChange), tag);
    drain();
    EXPECT_EQ(list->searchText(), "");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Unpinned]", "alpha"}));
    expectRowsOfTheResults();
    // A search covers all profiles whatever the tag.
    list->setSearchText("a");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Pinned]", "Local Default", "[Unpinned]", "alpha", "beta"}));
    expectRowsOfTheResults();
    // A store batch under a tag filter keeps to the filter.
    list->setSearchText("");
    add("gamma");
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Unpinned]", "alpha"}));
    expectRowsOfTheResults();
    // A notification without a tag shows everything.
    center.post(std::string(app::notifications::SelectedTagDidChange));
    drain();
    EXPECT_EQ(rows().size(), 6U);
    expectRowsOfTheResults();
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProfileListModelTest, SearchWordsSplitAtUnicodeBlanks)
{
    EXPECT_EQ(ProfileListModel::searchWords("  web\tdb\u3000prod\n"),
              (std::vector<std::string>{"web", "db", "prod"}));
    EXPECT_TRUE(ProfileListModel::searchWords(" \n ").empty());
}

TEST_F(ProfileListModelTest, SelectionNoticeAfterEachRefetch)
{
    add("alpha");
    makeList();
    std::vector<bool> notices;
    auto token =
        center.addObserver(std::string(app::notifications::SelectedProfileDidChange), nullptr, nullptr,
                           [&](const foundation::Notification& n) { notices.push_back(bool(n.object)); });
    table.selection = {1}; // alpha's row once the search shows it
    list->setSearchText("alp");
    table.selection = {0}; // a header: no profile
    list->setSearchText("");
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));
}

TEST_F(ProfileListModelTest, DeleteAsksAndNeverDeletesTheDefaultProfile)
{
    add("alpha");
    add("beta");
    makeList(); // [Pinned] Local [Unpinned] alpha beta
    RecordingInteraction user;
    user.answer = 1001; // Cancel (Return and Escape)
    list->confirmDeletion({1, 3, 4}, user, {});
    ASSERT_EQ(user.alerts.size(), 1U);
    EXPECT_EQ(user.alerts[0].messageText, "Are you sure you want to delete the 3 selected profiles?");
    EXPECT_EQ(user.alerts[0].commandDButton, 0U);
    EXPECT_EQ(user.alerts[0].returnButton, 1U);
    EXPECT_EQ(user.alerts[0].escapeButton, 1U);
    EXPECT_EQ(rows().size(), 5U);

    user.answer = 1000;
    list->confirmDeletion({1, 3, 4}, user, {});
    EXPECT_EQ(rows(), (std::vector<std::string>{"[Pinned]", "Local Default"}));

    auto unnamed = Profile::insert(*context);
    unnamed->setName(std::nullopt);
    unnamed->setAddress("x.example");
    ASSERT_TRUE(context->save());
    list->confirmDeletion({3}, user, {});
    EXPECT_EQ(user.alerts.back().messageText, "Are you sure you want to delete the profile “this profile”?");
}

TEST_F(ProfileListModelTest, CopyPasteRoundTripTagsPastedProfiles)
{
    add("alpha");
    auto tag = profiles::Tag::insert(*context);
    tag->setName("work");
    ASSERT_TRUE(context->save());
    makeList();
    table.selection = {3};
    auto content = list->copyProfiles();
    ASSERT_TRUE(content);
    list->setSelectedTag(tag);
    EXPECT_TRUE(list->pasteProfiles(*content));
    auto copies = context->fetchAs<Profile>(profiles::searchQuery({"alpha"}));
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->size(), 2U);
    EXPECT_EQ(rows().size(), 2U); // the tag's list: its header and the pasted profile
    EXPECT_EQ(table.selection, std::vector<int>{1});
    EXPECT_FALSE(list->pasteProfiles("not a property list"));
}

// The pasteboard content for raw profile objects.
std::string pasteboardOf(const std::vector<std::string>& items)
{
    foundation::PropertyValue list;
    auto& array = list.value.emplace<foundation::PropertyArray>();
    array.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        array[i].value.emplace<foundation::PropertyData>(items[i].begin(), items[i].end());
    return foundation::xmlPropertyList(list);
}

TEST_F(ProfileListModelTest, PasteSkipsBrokenItemsAndRemovesWhatAFailedSaveLeft)
{
    makeList();
    const std::string web = R"({"name":"web","address":"web.example","port":22,"forwardings":[]})";
    const std::string db = R"({"name":"db","address":"db.example","port":22,"forwardings":[]})";
    EXPECT_TRUE(list->pasteProfiles(pasteboardOf({web, "{broken", db})));
    EXPECT_EQ(rows().size(), 5U);

    // Another writer holds the store: the save fails, and nothing of the paste stays behind for a later
    // save to persist or fail on.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((home.data() / "store" / "VelkSSH.sqlite").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string big = R"({"name":"big","address":"big.example","port":22,"forwardings":[]})";
    EXPECT_FALSE(list->pasteProfiles(pasteboardOf({big})));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_FALSE(context->hasChanges());
    add("later");
    EXPECT_TRUE(profiles::searchQuery({}).entityName == "Profile");
    auto all = context->fetchAs<Profile>(profiles::searchQuery({"big"}));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
}

TEST_F(ProfileListModelTest, MarkDefaultAndPinUnpin)
{
    auto alpha = add("alpha");
    auto zsh = Profile::insert(*context);
    zsh->setName("Zsh");
    zsh->setAddress(std::string(Profile::LocalShellAddress));
    ASSERT_TRUE(context->save());
    makeList();
    table.selection = {list->numberOfRows() == 5 ? 3 : 0};
    for (std::size_t r = 0; r < list->numberOfRows(); ++r)
        if (list->row(r).profile == zsh)
            table.selection = {static_cast<int>(r)};
    EXPECT_TRUE(
        window::validateListAction(window::ListAction::markDefaultLocalProfile, list->listActionState(false))
            .enabled);
    list->markDefaultLocalProfile();
    EXPECT_TRUE(zsh->isDefaultProfile());
    EXPECT_FALSE(local->isDefaultProfile());

    // One pinned and one unpinned: both pinned; all pinned: all unpinned; the default stays.
    list->pinUnpin({alpha, local});
    EXPECT_TRUE(alpha->pinned());
    list->pinUnpin({alpha, local});
    EXPECT_FALSE(alpha->pinned());
    list->pinUnpin({zsh, alpha});
    EXPECT_FALSE(alpha->pinned());
}

} // namespace
