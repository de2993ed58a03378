#include <VelkWindow/HostsList.hpp>

#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTest>

namespace
{

using namespace velk;
using namespace velk::window;
using profiles::Profile;
using profiles::ProfilePtr;

class ScriptedUser final : public profiles::UserInteraction
{
  public:
    int answer = 1001;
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

class HostsListGui : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto store = profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(store);
        stack = std::move(*store);
        context = stack->viewContext();
        Profile::makeDefaultLocalProfile(*context);
        for (const char* name : {"alpha", "kappa", "omega"})
        {
            auto profile = Profile::insert(*context);
            profile->setName(name);
            profile->setAddress(std::string(name) + ".example");
        }
        ASSERT_TRUE(context->save());
        TagListModel::lastSelectedTagName().reset();

        ManageProfilesViewController::Services services;
        services.viewContext = context;
        services.interaction = &user;
        services.openProfile = [this](const ProfilePtr& profile, const OpenRequest& request) {
            opened.emplace_back(profile->name().value_or("?"), request.place);
        };
        view = std::make_unique<ManageProfilesViewController>(services);
        view->resize(800, 500);
        view->show();
        QApplication::setActiveWindow(view.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    void TearDown() override
    {
        view.reset();
        dispatch::drainMain();
    }

    int rowOf(const std::string& name)
    {
        auto& list = view->profileList();
        for (std::size_t r = 0; r < list.numberOfRows(); ++r)
            if (list.row(r).profile && list.row(r).profile->name() == name)
                return static_cast<int>(r);
        return -1;
    }

    void selectProfile(const std::string& name)
    {
        auto* table = view->tableView();
        table->selectionModel()->select(table->model()->index(rowOf(name), 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    velk::test::TempHome home;
    std::unique_ptr<profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    ScriptedUser user;
    std::unique_ptr<ManageProfilesViewController> view;
    std::vector<std::pair<std::string, OpenPlace>> opened;
};

TEST_F(HostsListGui, TypingALetterOnTheTableStartsASearch)
{
    view->tableView()->setFocus();
    ASSERT_TRUE(view->tableView()->hasFocus());
    QTest::keyClick(view->tableView(), Qt::Key_K, Qt::NoModifier);
    EXPECT_TRUE(view->searchField()->hasFocus());
    EXPECT_EQ(view->searchField()->text(), "k");
    EXPECT_EQ(view->profileList().searchText(), "k");
    // Typing in the search field types normally; Command-K is not redirected.
    QTest::keyClick(view->searchField(), Qt::Key_A, Qt::NoModifier);
    EXPECT_EQ(view->searchField()->text(), "ka");
    view->tableView()->setFocus();
    QTest::keyClick(view->tableView(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(view->tableView()->hasFocus());
}

TEST_F(HostsListGui, FindArrowsAndReturn)
{
    view->searchField()->setText("kap");
    view->tableView()->setFocus();
    view->performFindPanelAction();
    EXPECT_TRUE(view->searchField()->hasFocus());
    EXPECT_EQ(view->searchField()->selectedText(), "kap");

    QTest::keyClick(view->searchField(), Qt::Key_Down);
    EXPECT_TRUE(view->tableView()->hasFocus());

    // Up on the first row of the tag outline goes back to the search field.
    view->tagView()->setFocus();
    view->tagView()->setCurrentIndex(view->tagView()->model()->index(0, 0));
    QTest::keyClick(view->tagView(), Qt::Key_Up);
    EXPECT_TRUE(view->searchField()->hasFocus());

    QTest::keyClick(view->searchField(), Qt::Key_Return);
    QTest::keyClick(view->searchField(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_EQ(opened[0], std::make_pair(std::string("kappa"), OpenPlace::currentTab));
    EXPECT_EQ(opened[1], std::make_pair(std::string("kappa"), OpenPlace::newTab));

    // No match: Return opens nothing.
    view->searchField()->setText("nothing-like-this");
    QTest::keyClick(view->searchField(), Qt::Key_Return);
    EXPECT_EQ(opened.size(), 2U);
}

TEST_F(HostsListGui, NewTagEditsTheNewRowAndEscapeRestoresTheName)
{
    view->newTag();
    auto* outline = view->tagView();
    EXPECT_EQ(outline->model()->rowCount(), 3);
    EXPECT_EQ(outline->currentIndex().row(), 2);
    auto* editor = outline->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "Servers");
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(outline->model()->index(2, 0).data().toString(), "Unnamed Tag");

    // A committed rename (what the editor's delegate hands the model) is stored in small letters; a
    // conflicting one is refused and the row keeps its name.
    auto* model = outline->model();
    EXPECT_TRUE(model->setData(model->index(2, 0), "Servers", Qt::EditRole));
    EXPECT_EQ(model->index(2, 0).data().toString(), "servers");
    view->newTag();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(model->setData(model->index(3, 0), "SERVERS", Qt::EditRole));
    EXPECT_EQ(model->index(3, 0).data().toString(), "Unnamed Tag");
}

TEST_F(HostsListGui, DragRoundTripOntoATagAndOwnDropRefused)
{
    view->newTag();
    QTest::keyClick(view->tagView()->findChild<QLineEdit*>(), Qt::Key_Escape);
    auto* table = view->tableView();
    auto* tableModel = table->model();
    std::unique_ptr<QMimeData> dragged(tableModel->mimeData({tableModel->index(rowOf("alpha"), 0)}));
    ASSERT_NE(dragged, nullptr);
    auto* outlineModel = view->tagView()->model();
    EXPECT_FALSE(
        outlineModel->canDropMimeData(dragged.get(), Qt::CopyAction, -1, -1, outlineModel->index(1, 0)));
    EXPECT_TRUE(outlineModel->dropMimeData(dragged.get(), Qt::CopyAction, -1, -1, outlineModel->index(2, 0)));
    auto tag = view->tagList().tagAtRow(2);
    ASSERT_EQ(tag->toMany("profiles").size(), 1U);

    // Our own drag is not dropped back on the table; another application's is pasted.
    table->isDragging = true;
    EXPECT_FALSE(tableModel->canDropMimeData(dragged.get(), Qt::CopyAction, -1, -1, {}));
    table->isDragging = false;
    EXPECT_TRUE(tableModel->dropMimeData(dragged.get(), Qt::CopyAction, -1, -1, {}));
    EXPECT_NE(rowOf("alpha Copy"), -1);
}

TEST_F(HostsListGui, DeleteAsksAndReturnCancels)
{
    selectProfile("omega");
    user.answer = 1001; // Return and Escape press Cancel
    view->deleteSelectedProfiles();
    ASSERT_EQ(user.alerts.size(), 1U);
    EXPECT_EQ(user.alerts[0].messageText, "Are you sure you want to delete the profile “omega”?");
    EXPECT_NE(rowOf("omega"), -1);
    user.answer = 1000; // Ctrl+Shift+D
    view->deleteSelectedProfiles();
    EXPECT_EQ(rowOf("omega"), -1);
    // The row that followed took the selection (none here: the nearest profile row above).
    auto selected = view->tableView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(view->profileList().profileAtRow(selected.front().row())->name(), "kappa");
}

TEST_F(HostsListGui, ContextMenusAreEmptyOnHeadersAndSpacer)
{
    std::unique_ptr<QMenu> header(view->makeProfileContextMenu(0));
    EXPECT_TRUE(header->isEmpty());
    std::unique_ptr<QMenu> empty(view->makeProfileContextMenu(-1));
    EXPECT_TRUE(empty->isEmpty());
    std::unique_ptr<QMenu> row(view->makeProfileContextMenu(rowOf("alpha")));
    EXPECT_FALSE(row->isEmpty());
    std::unique_ptr<QMenu> spacer(view->makeTagContextMenu(1));
    EXPECT_TRUE(spacer->isEmpty());
    std::unique_ptr<QMenu> profiles(view->makeTagContextMenu(0));
    EXPECT_FALSE(profiles->isEmpty());

    // Copy and paste through the clipboard make a copy of the profile.
    view->tableView()->clickedRow = rowOf("alpha");
    view->copyProfiles();
    view->tableView()->clickedRow = -1;
    view->pasteProfiles();
    EXPECT_NE(rowOf("alpha Copy"), -1);
}

} // namespace
