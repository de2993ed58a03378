/*
 * Drives a TagListModel against a recording fake outline view, a temporary profile store and a
 * private notification center. The rows shown are "Profiles" at row 0, an unselectable spacer at
 * row 1, then the tags sorted by name. Each test adds tags or profiles through the store's context
 * and saves, then reads rows, selection, posted notifications and hook calls. The fixture clears
 * the model's static last-selected tag name so one test's selection can't leak into the next. The
 * fake view's row count follows the model's insert and remove calls.
 */
#include <VelkWindowCore/TagListModel.hpp>

#include <VelkAppCore/Notifications.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace
{

using namespace velk;
using profiles::Profile;
using profiles::ProfilePtr;
using profiles::Tag;
using profiles::TagPtr;
using window::TagListModel;

// Records what the model asks of the view and checks that row insertions and removals stay inside
// the current row count.
class FakeOutline : public window::TagOutlineView
{
  public:
    int clicked = -1;
    std::vector<int> selection;
    std::vector<int> edited;
    int rowCount = 0;
    int resets = 0;
    TagListModel* model = nullptr;

    int clickedRow() const override { return clicked; }
    std::vector<int> selectedRows() const override { return selection; }
    // Calls back into the model's selectionDidChange, as a real view would after a selection
    // change, so the model posts its notification.
    void selectRow(int row) override
    {
        selection = {row};
        if (model)
            model->selectionDidChange();
    }
    void scrollRowToVisible(int) override {}
    void editRow(int row) override { edited.push_back(row); }
    // Removals must never touch row 0 or the spacer at row 1, and must name an existing row.
    void beginRemoveRow(int row) override
    {
        EXPECT_LT(row, rowCount);
        EXPECT_GE(row, 2);
    }
    void endRemoveRow() override { --rowCount; }
    void beginInsertRow(int row) override { EXPECT_LE(row, rowCount); }
    void endInsertRow() override { ++rowCount; }
    // Counts full reloads, so tests can prove that the model made incremental insertions instead.
    void beginReset() override { ++resets; }
};

class TagListModelTest : public testing::Test
{
  protected:
    // Opens a fresh store under the temporary home, then subscribes to tag selection changes.
    void SetUp() override
    {
        auto store = profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(store) << store.error().description();
        stack = std::move(*store);
        context = stack->viewContext();
        // This name is static and outlives every model, so it must be cleared here.
        TagListModel::lastSelectedTagName().reset();
        token = center.addObserver(std::string(app::notifications::SelectedTagDidChange), nullptr, nullptr,
                                   [this](const foundation::Notification& n) {
                                       auto* tag = n.object.get<Tag>();
                                       // A null object means "Profiles" (everything) was selected.
                                       // An unnamed tag is recorded as "?".
                                       posted.push_back(tag ? tag->name().value_or("?") : "<all>");
                                   });
    }

    // Hooks count profile menu rebuilds and record how many profiles each open request carried.
    void makePane()
    {
        window::TagListHooks hooks;
        hooks.rebuildProfileMenus = [this] { ++menuRebuilds; };
        hooks.openProfiles = [this](const std::vector<ProfilePtr>& profiles, window::OpenPlace) {
            opened.push_back(profiles.size());
        };
        pane = std::make_unique<TagListModel>(context, hooks, center);
        outline.model = pane.get();
        pane->setOutlineView(&outline);
        // The row count is taken after the view is attached, so later insert and remove checks
        // start from the model's own count.
        outline.rowCount = static_cast<int>(pane->numberOfRows());
    }

    // Saves at once. The tests then expect the pane's rows to show the new tag.
    TagPtr addTag(const std::string& name)
    {
        auto tag = Tag::insert(*context);
        tag->setName(name);
        EXPECT_TRUE(context->save());
        return tag;
    }

    ProfilePtr addProfile(const std::string& name)
    {
        auto profile = Profile::insert(*context);
        profile->setName(name);
        profile->setAddress(name + ".example");
        EXPECT_TRUE(context->save());
        return profile;
    }

    std::vector<std::string> rows()
    {
        std::vector<std::string> texts;
        for (std::size_t r = 0; r < pane->numberOfRows(); ++r)
            texts.push_back(pane->rowText(r));
        return texts;
    }

    velk::test::TempHome home;
    std::unique_ptr<profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    foundation::NotificationCenter center;
    foundation::ObserverToken token;
    std::vector<std::string> posted;
    FakeOutline outline;
    std::unique_ptr<TagListModel> pane;
    int menuRebuilds = 0;
    std::vector<std::size_t> opened;
};

// Starts empty, adds two tags and checks row order, selection clamping, notifications and context
// menus.
TEST_F(TagListModelTest, RowsSelectionAndTheSpacer)
{
    makePane();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Profiles", ""}));
    EXPECT_FALSE(pane->validate(window::TagAction::connectAllInNewTab)); // an empty store
    addTag("work");
    addTag("home");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Profiles", "", "home", "work"}));
    EXPECT_EQ(outline.rowCount, 4);
    // Selecting the spacer (row 1) falls back to row 0. Selecting row 9 of 4 clamps to the last
    // row, 3.
    EXPECT_FALSE(TagListModel::shouldSelectRow(1));
    pane->selectRow(1);
    EXPECT_EQ(outline.selection, std::vector<int>{0});
    pane->selectRow(9);
    EXPECT_EQ(outline.selection, std::vector<int>{3});
    ASSERT_GE(posted.size(), 2U);
    // Selecting "Profiles" posts with no tag ("<all>"). Selecting the last row posts "work" and
    // stores that name.
    EXPECT_EQ(posted[posted.size() - 2], "<all>");
    EXPECT_EQ(posted.back(), "work");
    EXPECT_EQ(TagListModel::lastSelectedTagName(), "work");
    // The clicked row decides the menu: none for the spacer, 4 items for "Profiles" and 7 for a
    // tag.
    outline.clicked = 1;
    EXPECT_TRUE(pane->contextMenuItems().empty());
    outline.clicked = 0;
    EXPECT_EQ(pane->contextMenuItems().size(), 4U);
    outline.clicked = 2;
    EXPECT_EQ(pane->contextMenuItems().size(), 7U);
    EXPECT_GE(menuRebuilds, 2);
}

TEST_F(TagListModelTest, BatchesKeepTheSelectedTagAndNewTagEditsItsRow)
{
    addTag("work");
    makePane();
    pane->selectRow(2);
    // "alpha" is inserted at row 2, so the selection moves from row 2 to row 3 and stays on
    // "work".
    addTag("alpha"); // sorts before the selected tag
    EXPECT_EQ(rows(), (std::vector<std::string>{"Profiles", "", "alpha", "work"}));
    EXPECT_EQ(outline.selection, std::vector<int>{3});

    // The new tag sorts between "alpha" and "work" at row 3, and it is selected and put into
    // editing.
    pane->newTag();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Profiles", "", "alpha", "Unnamed Tag", "work"}));
    EXPECT_EQ(outline.selection, std::vector<int>{3});
    EXPECT_EQ(outline.edited, std::vector<int>{3});
    pane->newTag(); // a second one: not made unique
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"Profiles", "", "alpha", "Unnamed Tag", "Unnamed Tag", "work"}));
    // Every change so far went through row insertions, and no reload happened.
    EXPECT_EQ(outline.resets, 0);

    // Deleting the selected tag selects the row at its place.
    struct Yes : profiles::UserInteraction
    {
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
            return 1000;
        }
        int runAlertModalInFront(const profiles::AlertRequest&) override { return 1000; }
    } user;
    // Row 5 is "work", the last row. After deletion 5 rows remain and the selection lands on row
    // 4.
    outline.selection = {5};
    pane->deleteTag(user, {});
    ASSERT_EQ(user.alerts.size(), 1U);
    EXPECT_EQ(user.alerts[0].messageText, "Would you like to delete the tag “work”?");
    EXPECT_EQ(rows().size(), 5U);
    EXPECT_EQ(outline.selection, std::vector<int>{4});
}

TEST_F(TagListModelTest, RenameValidation)
{
    auto work = addTag("work");
    auto fresh = addTag("Unnamed Tag");
    // Returns either the name as stored (lower-cased) or a NameValidationError with a description
    // and a code.
    auto check = [&](const TagPtr& tag, std::optional<std::string> name) {
        return TagListModel::validateTagName(*tag, name, *context);
    };
    EXPECT_EQ(std::get<std::string>(check(work, "Servers")), "servers");
    // Name conflicts ignore case: "WORK" clashes with "work" and gives code 1550.
    EXPECT_EQ(std::get<window::NameValidationError>(check(fresh, "WORK")).description, "Tag name conflicts");
    EXPECT_EQ(std::get<window::NameValidationError>(check(fresh, "WORK")).code, 1550);
    // A tag may keep its own name.
    EXPECT_EQ(std::get<std::string>(check(fresh, "Unnamed Tag")), "unnamed tag");
    EXPECT_EQ(std::get<window::NameValidationError>(check(work, "")).description,
              "Tag names can't be blank.");
    // A missing name gives the same code as a blank one.
    EXPECT_EQ(std::get<window::NameValidationError>(check(work, std::nullopt)).code, 1570);

    makePane();
    int renamed = 0;
    auto observer = center.addObserver(std::string(app::notifications::TagNameDidChange), nullptr, nullptr,
                                       [&](const auto&) { ++renamed; });
    // Renaming through the pane updates the tag and posts TagNameDidChange once.
    pane->setTagName(work, "servers");
    EXPECT_EQ(work->name(), "servers");
    EXPECT_EQ(renamed, 1);

    // Two tags of one name (as two installations made them before they met): each may keep its name,
    // and no other tag may take it.
    auto twin = addTag("servers");
    EXPECT_EQ(std::get<std::string>(check(twin, "Servers")), "servers");
    EXPECT_EQ(std::get<std::string>(check(work, "servers")), "servers");
    EXPECT_EQ(std::get<window::NameValidationError>(check(fresh, "Servers")).code, 1550);
}

TEST_F(TagListModelTest, DropsTagAndUntagWithTheRowsOwnTag)
{
    auto web = addProfile("web");
    auto db = addProfile("db");
    makePane();
    pane->newTag();
    // Two rows now share the name "Unnamed Tag", at rows 2 and 3.
    pane->newTag(); // two tags named "Unnamed Tag"
    ASSERT_EQ(pane->numberOfRows(), 4U);
    auto second = pane->tagAtRow(3);
    auto content = profiles::pasteboardPropertyList({web, db});
    ASSERT_TRUE(content);

    EXPECT_FALSE(pane->acceptDrop(1, *content)); // the spacer
    // The drop tags only the tag at row 3, not its namesake at row 2, so the target comes from the
    // row and not the name.
    EXPECT_TRUE(pane->acceptDrop(3, *content));
    EXPECT_EQ(second->toMany("profiles").size(), 2U);
    EXPECT_TRUE(pane->tagAtRow(2)->toMany("profiles").empty());
    // The same drop again changes nothing: refused.
    EXPECT_FALSE(pane->acceptDrop(3, *content));

    // On "Profiles" while "Profiles" is selected: refused; while the tag is selected: untagged.
    pane->selectRow(0);
    EXPECT_FALSE(pane->acceptDrop(0, *content));
    pane->selectRow(3);
    EXPECT_TRUE(pane->acceptDrop(0, *content));
    EXPECT_TRUE(second->toMany("profiles").empty());

    // Open All of a tag, or of everything.
    outline.clicked = 0;
    pane->connectAll(window::OpenPlace::newTab);
    EXPECT_EQ(opened, std::vector<std::size_t>{2});
}

TEST_F(TagListModelTest, ANewPaneSelectsTheLastSelectedTag)
{
    addTag("home");
    addTag("work");
    makePane();
    pane->selectRow(3);
    FakeOutline other;
    // This second pane has no hooks and shares the static last-selected name. When it appears, it
    // selects "work" at row 3.
    TagListModel second(context, {}, center);
    second.setOutlineView(&other);
    second.viewWillAppear();
    EXPECT_EQ(other.selection, std::vector<int>{3});
}

} // namespace
