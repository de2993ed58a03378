#include <VavuDud/Cathode.hpp> // MenuResponders.hpp holds a QPointer to it
#include <VelkWindow/HostsList.hpp>
#include <VelkWindow/HostsProfileEditor.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ManageProfilesViewController.hpp>
#include <VelkWindow/MenuResponders.hpp>
#include <VelkWindow/ProfileTableModel.hpp>
#include <VelkWindow/ProfilesTableView.hpp>
#include <VelkWindow/QtImportConflictDialog.hpp>

#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkSettingsCore/SyncPauseCounter.hpp>
#include <VelkSettingsUI/GeneralTabWidget.hpp>

#include <DeroData/PersistentContainer.hpp>
#include <Foundation/MainBundle.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Misc/Account.hpp>
#include <VavuDud/ThemeManager.hpp>
#include <VelkAppCore/Notifications.hpp>
#include <nlohmann/json.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <fstream>

namespace
{

using namespace velk;
using namespace velk::window;
using profiles::Profile;
using profiles::ProfilePtr;

class ScriptedUser final : public profiles::UserInteraction, public profiles::ImportConflictDialog
{
  public:
    int answer = 1001;
    std::vector<profiles::AlertRequest> alerts;
    // What open and save panels answer; none plays a cancel.
    std::optional<std::filesystem::path> file;
    int panels = 0;
    profiles::ReplaceAnswer replaceAnswer;
    std::vector<std::string> replaceQuestions;
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const profiles::OpenPanelRequest&,
                                                                   profiles::WindowHandle) override
    {
        ++panels;
        if (!file)
            return std::nullopt;
        return std::vector<std::filesystem::path>{*file};
    }
    std::optional<std::filesystem::path> runSavePanel(const profiles::SavePanelRequest&,
                                                      profiles::WindowHandle) override
    {
        ++panels;
        return file;
    }
    profiles::ReplaceAnswer askToReplace(const std::string& message) override
    {
        replaceQuestions.push_back(message);
        return replaceAnswer;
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

        window = std::make_unique<QMainWindow>();
        view = makeView();
        window->setCentralWidget(view);
        window->resize(800, 500);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        // A main window controller's window (holding the hosts view) goes with deleteLater: it must be
        // gone before this fixture's store and settings are, not at the next test's first event.
        controller.reset();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        dispatch::drainMain();
    }

    ManageProfilesViewController* makeView()
    {
        ManageProfilesViewController::Services services;
        services.viewContext = context;
        services.interaction = &user;
        services.openProfile = [this](const ProfilePtr& profile, const OpenRequest& request) {
            opened.emplace_back(profile->name().value_or("?"), request.place);
        };
        services.conflicts = &user;
        services.backup = &backup;
        services.defaults = defaults.get();
        services.isSyncing = &syncing;
        services.editorServices = [this] {
            return settings::ui::EditorServices{*stack,     user,      pauseCounter,
                                                *container, *defaults, profiles::SSHClientConfig::shared(),
                                                themes};
        };
        // The window's content swap, as the main window controller does it.
        services.showInWindow = [this](QWidget* current, QWidget* replacement) {
            if (controller)
            {
                if (controller->contentViewController() != current)
                    return false;
                controller->replaceContentViewController(replacement, true);
                return true;
            }
            if (window->centralWidget() != current)
                return false;
            (void)window->takeCentralWidget();
            window->setCentralWidget(replacement);
            return true;
        };
        return new ManageProfilesViewController(services);
    }

    // The editor shown in the window, if any.
    HostsProfileEditor* editor() { return dynamic_cast<HostsProfileEditor*>(window->centralWidget()); }
    // A widget put into a shown window appears once the event loop runs.
    bool editorShown()
    {
        return QTest::qWaitFor([&] { return editor() && editor()->isVisible(); });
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
    foundation::MainBundle bundle = foundation::MainBundle::forExecutableDirectory(
        foundation::MainBundle::shared().executableDirectory());
    profiles::BackupModule backup{bundle};
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
    foundation::Observable<bool> syncing{false};
    foundation::Observable<bool> paused{false};
    settings::SyncPauseCounter pauseCounter{paused};
    std::unique_ptr<profiles::AppGroupContainer> container =
        std::move(*profiles::AppGroupContainer::create(home.data() / "group"));
    vavudud::view::ThemeManager themes{home.path() / "themes",
                                       [this] { return home.path() / "user-themes"; }};
    std::unique_ptr<QMainWindow> window;
    // When set, the list's content swaps go through this main window controller instead.
    std::shared_ptr<MainWindowController> controller;
    ManageProfilesViewController* view = nullptr;
    std::vector<std::pair<std::string, OpenPlace>> opened;
};

// The profile being renamed in place is deleted by a merge (on another installation): the name field
// closes, the keyboard stays on the table, and the rest of the name typed after it neither starts a search
// nor renames another row; the first key that types no text gives the table its usual keys back.
TEST_F(HostsListGui, ARenameCutShortByADeletionElsewhereKeepsTheKeysOnTheList)
{
    auto* table = view->tableView();
    const auto kappa = *view->profileList().profileAtRow(rowOf("kappa"))->uuid();
    std::vector<std::string> savedNames;
    auto saves =
        stack->persistentStoreCoordinator()->observeDidSave([&](const derodata::DidSavePtr& changes) {
            for (const auto& updated : changes->updated)
                if (auto name =
                        updated.values.attributes[updated.objectID.entity()->attributeIndex("name").value()];
                    std::holds_alternative<std::string>(name))
                    savedNames.push_back(std::get<std::string>(name));
        });
    selectProfile("kappa");
    table->setCurrentIndex(table->model()->index(rowOf("kappa"), 0));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_F2);
    QLineEdit* field = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* each : table->findChildren<QLineEdit*>())
            if (each->isVisible())
                field = each;
        return field != nullptr;
    }));
    QTest::keyClicks(field, "half-");

    auto merge = stack->newBackgroundContext();
    merge->performAndWait([&] {
        auto request = Profile::fetchRequest();
        request.predicate = derodata::Predicate::equal("uuid", derodata::Value(kappa));
        merge->deleteObject(merge->fetch(request).value().front());
        ASSERT_TRUE(merge->save());
    });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dispatch::drainMain();
        return rowOf("kappa") < 0;
    }));
    EXPECT_EQ(QApplication::focusWidget(), table);
    EXPECT_EQ(table->editingRow(), -1);
    EXPECT_TRUE(table->renameCutShort());
    const auto selectedBefore = table->selectionModel()->selectedRows();
    QTest::keyClicks(QApplication::focusWidget(), "typed-on");
    EXPECT_EQ(QApplication::focusWidget(), table);
    EXPECT_TRUE(view->searchField()->text().isEmpty()) << view->searchField()->text().toStdString();
    EXPECT_EQ(table->selectionModel()->selectedRows(), selectedBefore);
    QApplication::processEvents();
    dispatch::drainMain();
    EXPECT_TRUE(savedNames.empty()) << savedNames.front();

    // A key that types nothing ends it: a letter searches again.
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_FALSE(table->renameCutShort());
    QTest::keyClick(table, Qt::Key_K);
    EXPECT_EQ(view->searchField()->text(), "k");
}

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
    // The next Down selects the first row found, not the one after it.
    QTest::keyClick(view->tableView(), Qt::Key_Down);
    const auto selected = view->tableView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), rowOf("kappa"));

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

TEST_F(HostsListGui, ReturnOnTheTableIsTheDoubleAction)
{
    selectProfile("omega");
    view->tableView()->setFocus();
    QTest::keyClick(view->tableView(), Qt::Key_Return);
    QTest::keyClick(view->tableView(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_EQ(opened[0], std::make_pair(std::string("omega"), OpenPlace::currentTab));
    EXPECT_EQ(opened[1], std::make_pair(std::string("omega"), OpenPlace::newTab));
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

TEST_F(HostsListGui, TheTableHasTheFocusWhenTheListAppears)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->tableView()->hasFocus(); }));
    // And again when an editor puts the list back.
    selectProfile("kappa");
    view->editHost();
    ASSERT_TRUE(editorShown());
    QTest::keyClick(editor()->nameField, Qt::Key_Escape);
    ASSERT_EQ(window->centralWidget(), view);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->tableView()->hasFocus(); }));
}

// A sync merge arrives while a profile is renamed in place (F2): another installation's new profiles
// land in the list above and below the row, and the edited profile itself changes there. The editor
// stays open with the focus and everything typed, nothing is saved meanwhile, and Return saves the whole
// name once.
TEST_F(HostsListGui, ARenameInPlaceSurvivesAMergeArrivingMeanwhile)
{
    auto* table = view->tableView();
    const auto kappa = *view->profileList().profileAtRow(rowOf("kappa"))->uuid();
    std::vector<std::string> savedNames;
    auto saves =
        stack->persistentStoreCoordinator()->observeDidSave([&](const derodata::DidSavePtr& changes) {
            for (const auto& updated : changes->updated)
                if (auto name =
                        updated.values.attributes[updated.objectID.entity()->attributeIndex("name").value()];
                    std::holds_alternative<std::string>(name))
                    savedNames.push_back(std::get<std::string>(name));
        });
    selectProfile("kappa");
    table->setCurrentIndex(table->model()->index(rowOf("kappa"), 0));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_F2);
    QLineEdit* field = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* each : table->findChildren<QLineEdit*>())
            if (each->isVisible())
                field = each;
        return field != nullptr;
    }));
    QTest::keyClicks(field, "slow-");

    // The merge: saved by another context of the store, merged into the list's context on the main queue.
    auto merge = stack->newBackgroundContext();
    merge->performAndWait([&] {
        for (const char* name : {"aaa from a", "zzz from a"})
            Profile::insert(*merge)->setName(std::string(name));
        auto request = Profile::fetchRequest();
        request.predicate = derodata::Predicate::equal("uuid", derodata::Value(kappa));
        std::dynamic_pointer_cast<Profile>(merge->fetch(request).value().front())
            ->setNote(std::string("changed elsewhere"));
        ASSERT_TRUE(merge->save());
    });
    savedNames.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dispatch::drainMain();
        return rowOf("aaa from a") >= 0 && rowOf("zzz from a") >= 0;
    }));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    QTest::keyClicks(QApplication::focusWidget(), "typist");

    EXPECT_EQ(field, QApplication::focusWidget()) << "the editor lost the focus";
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text().toStdString(), "slow-typist");
    EXPECT_TRUE(view->searchField()->text().isEmpty()) << view->searchField()->text().toStdString();
    EXPECT_TRUE(savedNames.empty()) << savedNames.front();
    EXPECT_GE(rowOf("kappa"), 0);

    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        dispatch::drainMain();
        return !savedNames.empty();
    }));
    EXPECT_EQ(savedNames, std::vector<std::string>{"slow-typist"});
    EXPECT_GE(rowOf("slow-typist"), 0);
    EXPECT_EQ(rowOf("kappa"), -1);
}

TEST_F(HostsListGui, RefusedRenamesSayWhyAndTagsTakeSmallLettersBeyondAscii)
{
    // A name typed into a row's editor and committed with Return.
    const auto openEditor = [](QAbstractItemView* pane) {
        QLineEdit* open = nullptr;
        for (auto* field : pane->findChildren<QLineEdit*>())
            if (field->isVisible())
                open = field;
        return open;
    };
    const auto rename = [&](QAbstractItemView* pane, const QString& typed) {
        auto* field = openEditor(pane);
        ASSERT_NE(field, nullptr);
        field->selectAll();
        if (typed.isEmpty())
            QTest::keyClick(field, Qt::Key_Backspace);
        else
            field->insert(typed); // as typed: letters beyond ASCII have no key code of their own
        QTest::keyClick(field, Qt::Key_Return);
    };
    struct Case
    {
        QString typed;
        std::string message;
    };
    // Profiles first: a new tag becomes the selected one, which filters the list.
    const Case profileCases[] = {
        {"alpha", "Descriptive name conflicts"},
        {"", "Descriptive names can't be blank."},
    };
    for (const auto& c : profileCases)
    {
        SCOPED_TRACE(c.message);
        user.alerts.clear();
        selectProfile("kappa");
        view->tableView()->setFocus();
        view->renameHost();
        rename(view->tableView(), c.typed);
        EXPECT_NE(rowOf("kappa"), -1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !user.alerts.empty(); }));
        EXPECT_EQ(user.alerts[0].messageText, c.message);
        EXPECT_EQ(user.alerts[0].informativeText, "Please choose a different name.");
    }

    auto* tags = view->tagView()->model();
    const auto tagRow = [&](const QString& name) {
        for (int row = 0; row < tags->rowCount(); ++row)
            if (tags->index(row, 0).data().toString() == name)
                return row;
        return -1;
    };
    const auto tagNames = [&] {
        std::string names;
        for (int row = 0; row < tags->rowCount(); ++row)
            names += tags->index(row, 0).data().toString().toStdString() + "|";
        return names;
    };
    view->newTag();
    rename(view->tagView(), QStringLiteral("ÄPFEL"));
    dispatch::drainMain();
    EXPECT_TRUE(QTest::qWaitFor([&] { return tagRow(QStringLiteral("äpfel")) != -1; })) << tagNames();
    // A second tag, left with its first name.
    view->newTag();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openEditor(view->tagView()) != nullptr; }));
    QTest::keyClick(openEditor(view->tagView()), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !openEditor(view->tagView()) && tagRow("Unnamed Tag") != -1; }))
        << tagNames();
    const Case tagCases[] = {
        {QStringLiteral("Äpfel"), "Tag name conflicts"},
        {"", "Tag names can't be blank."},
    };
    for (const auto& c : tagCases)
    {
        SCOPED_TRACE(c.message);
        user.alerts.clear();
        view->tagView()->edit(tags->index(tagRow("Unnamed Tag"), 0));
        rename(view->tagView(), c.typed);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !openEditor(view->tagView()); }));
        EXPECT_NE(tagRow("Unnamed Tag"), -1) << tagNames();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !user.alerts.empty(); }));
        EXPECT_EQ(user.alerts[0].messageText, c.message);
        EXPECT_EQ(user.alerts[0].informativeText, "Please choose a different name.");
    }
}

TEST_F(HostsListGui, ASelectionChangePostsTheSelectedProfile)
{
    std::vector<std::string> notices;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        std::string(app::notifications::SelectedProfileDidChange), nullptr, nullptr,
        [&](const foundation::Notification& n) {
            const auto* profile = n.object.get<Profile>();
            notices.push_back(profile ? profile->name().value_or("?") : "none");
        });
    auto* table = view->tableView();
    const auto click = [&](const std::string& name, Qt::KeyboardModifiers modifiers) {
        const auto rect = table->visualRect(table->model()->index(rowOf(name), 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, rect.center());
    };
    click("alpha", Qt::NoModifier);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(), "alpha");
    click("omega", Qt::ControlModifier);
    EXPECT_EQ(notices.back(), "none") << "two rows: no object";
    click("omega", Qt::ControlModifier);
    EXPECT_EQ(notices.back(), "alpha");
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

    // Open and New Window (the first two items) act on the clicked row, not on the selection.
    selectProfile("omega");
    for (int item : {0, 1})
    {
        std::unique_ptr<QMenu> menu(view->makeProfileContextMenu(rowOf("kappa")));
        menu->actions().at(item)->trigger();
    }
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, OpenPlace>>{{"kappa", OpenPlace::currentTab},
                                                                      {"kappa", OpenPlace::newWindow}}));
    EXPECT_EQ(view->tableView()->clickedRow, -1);
}

TEST_F(HostsListGui, MenuTitlesAndValidationFollowTheSelection)
{
    auto item = [&](const char* selector) { return view->validateMenuItem(hostsActionNamed(selector)); };
    EXPECT_EQ(item("exportHosts:"), (HostsMenuItem{"Export…", false}));
    EXPECT_FALSE(item("pinUnpinItems:").enabled);

    auto* table = view->tableView();
    QItemSelection three;
    for (const char* name : {"alpha", "kappa", "omega"})
        three.select(table->model()->index(rowOf(name), 0), table->model()->index(rowOf(name), 0));
    table->selectionModel()->select(three, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(item("exportHosts:"), (HostsMenuItem{"Export 3 Profiles…", true}));
    EXPECT_EQ(item("pinUnpinItems:"), (HostsMenuItem{"Pin", true}));

    // Pin through the menu pins all three; then the item reads Unpin.
    EXPECT_TRUE(view->perform(hostsActionNamed("pinUnpinItems:")));
    for (const char* name : {"alpha", "kappa", "omega"})
        EXPECT_EQ(view->profileList().sectionTitle(view->profileList().row(rowOf(name)).section), "Pinned");
    EXPECT_EQ(item("pinUnpinItems:"), (HostsMenuItem{"Unpin", true}));

    selectProfile("kappa");
    EXPECT_EQ(item("exportHosts:"), (HostsMenuItem{"Export “kappa”…", true}));
    EXPECT_EQ(item("duplicateItem:"), (HostsMenuItem{"Duplicate Profile", true}));
    EXPECT_EQ(item("importHosts:"), (HostsMenuItem{"Import Profiles…", true}));
    EXPECT_EQ(item("copy:"), HostsMenuItem{});
    EXPECT_FALSE(view->perform(hostsActionNamed("copy:")));

    // The default local profile first: pinning is disabled and does nothing.
    selectProfile("Local Default");
    EXPECT_FALSE(item("pinUnpinItems:").enabled);
}

TEST_F(HostsListGui, MenusReachTheListThroughTheResponderChain)
{
    auto item = [](const char* selector) {
        auto action = std::make_unique<QAction>(QStringLiteral("?"));
        action->setProperty(ActionSelectorProperty, QString::fromLatin1(selector));
        return action;
    };
    const std::vector<Responder*> chain{view};
    auto exportItem = item("exportHosts:");
    validateAlong(chain, *exportItem);
    EXPECT_EQ(exportItem->text(), "Export…");
    EXPECT_FALSE(exportItem->isEnabled());

    // The list's own actions answer while the table has the focus, not while the search field has it.
    selectProfile("omega");
    auto copy = item("copy:");
    view->searchField()->setFocus();
    EXPECT_FALSE(view->respondsToAction("copy:"));
    view->tagView()->setFocus();
    EXPECT_FALSE(view->respondsToAction("copy:"));
    EXPECT_TRUE(view->respondsToAction("delete:"));
    view->tableView()->setFocus();
    validateAlong(chain, *copy);
    EXPECT_TRUE(copy->isEnabled());
    auto markDefault = item("markDefaultLocalProfile:");
    validateAlong(chain, *markDefault);
    EXPECT_FALSE(markDefault->isEnabled());
    EXPECT_TRUE(sendAlong(chain, "connectInNewWindow:", nullptr));
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0], std::make_pair(std::string("omega"), OpenPlace::newWindow));
    EXPECT_TRUE(sendAlong(chain, "copy:", nullptr));
    EXPECT_TRUE(sendAlong(chain, "paste:", nullptr));
    EXPECT_NE(rowOf("omega Copy"), -1);
    EXPECT_FALSE(sendAlong(chain, "reconnect:", nullptr));

    // Rename opens the row's editor; the tag pane renames its own rows while it has the focus.
    selectProfile("kappa");
    EXPECT_TRUE(sendAlong(chain, "renameHost:", nullptr));
    auto* nameEditor = view->tableView()->findChild<QLineEdit*>();
    ASSERT_NE(nameEditor, nullptr);
    EXPECT_EQ(nameEditor->selectedText(), "kappa");
    QTest::keyClick(nameEditor, Qt::Key_Escape);
    view->tagView()->setFocus();
    EXPECT_TRUE(view->respondsToAction("renameTag:"));
    EXPECT_FALSE(view->respondsToAction("renameHost:"));

    // Find shows the search field; find-next belongs to terminals.
    auto findNext = item("performFindPanelAction:");
    findNext->setProperty(FindActionTagProperty, 2);
    validateAlong(chain, *findNext);
    EXPECT_FALSE(findNext->isEnabled());
    auto find = item("performFindPanelAction:");
    validateAlong(chain, *find);
    EXPECT_TRUE(find->isEnabled());
    EXPECT_TRUE(sendAlong(chain, "performFindPanelAction:", find.get()));
    EXPECT_TRUE(view->searchField()->hasFocus());
}

TEST_F(HostsListGui, TagPaneCollapsesAndTheDividerIsKept)
{
    EXPECT_EQ(view->validateMenuItem(HostsAction::toggleSidebar).title, "Hide Tags");
    view->toggleSidebar();
    EXPECT_TRUE(view->isTagPaneCollapsed());
    EXPECT_EQ(view->splitter()->sizes().front(), 0);
    EXPECT_EQ(view->validateMenuItem(HostsAction::toggleSidebar).title, "Show Tags");
    auto saved = defaults->objectForKey(SplitViewAutosaveName);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["collapsed"], true);

    // A new hosts window over the same defaults starts the way this one was left.
    std::unique_ptr<ManageProfilesViewController> second(makeView());
    EXPECT_TRUE(second->isTagPaneCollapsed());

    // New Tag shows the pane again first, and the new row is being edited.
    view->newTag();
    EXPECT_FALSE(view->isTagPaneCollapsed());
    EXPECT_GT(view->splitter()->sizes().front(), 0);
    EXPECT_NE(view->tagView()->findChild<QLineEdit*>(), nullptr);
    EXPECT_EQ((*defaults->objectForKey(SplitViewAutosaveName))["collapsed"], false);
}

TEST_F(HostsListGui, ExportsAndImportsThroughThePanels)
{
    const auto one = home.path() / "one.velkssh";
    const auto all = home.path() / "all.velkssh";
    selectProfile("kappa");
    user.file = one;
    view->perform(HostsAction::exportHosts);
    user.file = all;
    view->perform(HostsAction::exportAllHosts);
    auto names = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> found;
        const auto document = nlohmann::json::parse(in);
        for (auto& record : document.at("profiles"))
            found.push_back(record.value("name", ""));
        return found;
    };
    EXPECT_EQ(names(one), std::vector<std::string>{"kappa"});
    // Every profile in the standard order: by priority, then by name.
    EXPECT_EQ(names(all), (std::vector<std::string>{"Local Default", "alpha", "kappa", "omega"}));

    // A cancelled panel writes nothing.
    user.file.reset();
    std::filesystem::remove(one);
    view->perform(HostsAction::exportHosts);
    EXPECT_FALSE(std::filesystem::exists(one));

    // Import: kappa comes back after it was deleted; the others are asked about and skipped.
    context->deleteObject(view->profileList().profileAtRow(rowOf("kappa")));
    ASSERT_TRUE(context->save());
    ASSERT_EQ(rowOf("kappa"), -1);
    user.file = all;
    user.replaceAnswer = {profiles::ReplaceResponse::skip, true};
    view->perform(HostsAction::importHosts);
    EXPECT_NE(rowOf("kappa"), -1);
    EXPECT_EQ(user.replaceQuestions.size(), 1U); // applies to all after the first
    ASSERT_FALSE(user.alerts.empty());
    EXPECT_NE(user.alerts.back().informativeText.find("1 item was added"), std::string::npos)
        << user.alerts.back().informativeText;
}

TEST_F(HostsListGui, EditorReplacesTheListAndGoesBack)
{
    selectProfile("kappa");
    view->perform(HostsAction::editHost);
    ASSERT_TRUE(editorShown());
    auto* shown = editor();
    EXPECT_EQ(shown->goBackController(), view);
    EXPECT_EQ(shown->editor().mode(), settings::EditorMode::editing);
    EXPECT_EQ(shown->nameField->text(), "kappa");
    EXPECT_EQ(paused.value(), true); // sync pauses while an editor shows

    // The window asks the editor before it closes: nothing changed, so it may close.
    auto* closing = dynamic_cast<SaveBeforeClosing*>(window->centralWidget());
    ASSERT_NE(closing, nullptr);

    shown->nameField->selectAll();
    QTest::keyClicks(shown->nameField, "kappa2");
    shown->saveButton->click();
    EXPECT_EQ(window->centralWidget(), view);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(editor(), nullptr);
    EXPECT_EQ(paused.value(), false);
    // The editor saved in its own context; the list hears of it through the view context's merge.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return rowOf("kappa2") != -1; }));
    EXPECT_EQ(rowOf("kappa"), -1);

    // Unsaved changes: closing asks, and the scripted answer (the second button) cancels the close.
    selectProfile("alpha");
    view->editHost();
    ASSERT_TRUE(editorShown());
    editor()->nameField->selectAll();
    QTest::keyClicks(editor()->nameField, "changed");
    user.answer = 1001;
    EXPECT_FALSE(
        dynamic_cast<SaveBeforeClosing*>(window->centralWidget())->askToSaveChanges("Close?", "Save", true));
    EXPECT_NE(editor(), nullptr);
}

TEST_F(HostsListGui, EditorKeysCreateWithReturnAndLeaveWithEscape)
{
    // A new profile: the placeholder name is selected, so typing replaces it; Return creates.
    view->perform(HostsAction::newSSHProfile);
    dispatch::drainMain();
    ASSERT_TRUE(editorShown());
    auto* created = editor();
    ASSERT_TRUE(QTest::qWaitFor([&] { return created->nameField->hasFocus(); }));
    EXPECT_FALSE(created->nameField->text().isEmpty());
    EXPECT_EQ(created->nameField->selectedText(), created->nameField->text());
    QTest::keyClicks(created->nameField, "made");
    EXPECT_EQ(created->nameField->text(), "made");
    QTest::keyClicks(created->generalTab->addressField, "made.example");
    QTest::keyClick(created->generalTab->addressField, Qt::Key_Return);
    EXPECT_EQ(window->centralWidget(), view);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return rowOf("made") != -1; }));

    // Escape leaves an edit without saving it, from a field as from the Cancel button.
    for (const bool fromButton : {false, true})
    {
        selectProfile("kappa");
        view->editHost();
        ASSERT_TRUE(editorShown());
        QTest::keyClicks(editor()->nameField, "changed");
        if (fromButton)
            QTest::mouseClick(editor()->cancelButton, Qt::LeftButton);
        else
            QTest::keyClick(editor()->nameField, Qt::Key_Escape);
        EXPECT_EQ(window->centralWidget(), view) << fromButton;
        dispatch::drainMain();
        EXPECT_NE(rowOf("kappa"), -1);
        EXPECT_EQ(rowOf("changed"), -1);
    }
}

TEST_F(HostsListGui, TheMenusSaveAndCancelTheEditorOfAMainWindow)
{
    controller = MainWindowController::instantiate({});
    controller->replaceContentViewController(window->takeCentralWidget());
    controller->showWindow();
    auto item = [](const char* selector) {
        auto action = std::make_unique<QAction>(QStringLiteral("?"));
        action->setProperty(ActionSelectorProperty, QString::fromLatin1(selector));
        return action;
    };
    auto shown = [&] { return dynamic_cast<HostsProfileEditor*>(controller->contentViewController()); };

    selectProfile("alpha");
    view->editHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown() && shown()->isVisible(); }));
    shown()->nameField->selectAll();
    QTest::keyClicks(shown()->nameField, "renamed");
    std::vector<std::unique_ptr<Responder>> keep;
    auto save = item("saveDocument:");
    save->setEnabled(false);
    validateAlong(windowResponderChain(controller, keep), *save);
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(save->text(), "Save");
    EXPECT_TRUE(sendAlong(windowResponderChain(controller, keep), "saveDocument:", save.get()));
    EXPECT_EQ(controller->contentViewController(), view);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return rowOf("renamed") != -1; }));

    selectProfile("omega");
    view->editHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown() && shown()->isVisible(); }));
    QTest::keyClicks(shown()->nameField, "dropped");
    EXPECT_TRUE(sendAlong(windowResponderChain(controller, keep), "cancelOperation:", nullptr));
    EXPECT_EQ(controller->contentViewController(), view);
    dispatch::drainMain();
    EXPECT_NE(rowOf("omega"), -1);
    EXPECT_EQ(rowOf("dropped"), -1);
    controller.reset();
}

TEST_F(HostsListGui, NewProfileCarriesTheTagAndClearsTheSearch)
{
    view->newTag();
    QTest::keyClick(view->tagView()->findChild<QLineEdit*>(), Qt::Key_Escape);
    view->tagView()->selectionModel()->setCurrentIndex(view->tagView()->model()->index(2, 0),
                                                       QItemSelectionModel::ClearAndSelect);
    dispatch::drainMain();
    ASSERT_TRUE(view->profileList().selectedTag());
    view->searchField()->setText("kap");

    view->perform(HostsAction::newSSHProfile);
    EXPECT_EQ(view->searchField()->text(), "");
    ASSERT_TRUE(editorShown());
    auto* shown = editor();
    EXPECT_EQ(shown->editor().mode(), settings::EditorMode::creating);
    EXPECT_EQ(shown->editor().tagTokens, std::vector<std::string>{"Unnamed Tag"});
    EXPECT_FALSE(shown->editor().isLocalShell());
    shown->cancelHost();
    EXPECT_EQ(window->centralWidget(), view);

    // With the search already empty the editor opens once the main queue runs.
    view->perform(HostsAction::newLocalProfile);
    dispatch::drainMain();
    ASSERT_TRUE(editorShown());
    EXPECT_TRUE(editor()->editor().isLocalShell());
}

TEST_F(HostsListGui, DuplicateFromAFilteredListClearsTheSearch)
{
    view->searchField()->setText("alp");
    selectProfile("alpha");
    view->perform(HostsAction::duplicateItem);
    EXPECT_EQ(view->searchField()->text(), "");
    ASSERT_TRUE(editorShown());
    EXPECT_EQ(editor()->editor().mode(), settings::EditorMode::duplicating);
    EXPECT_EQ(editor()->saveButton->text(), "Create");
}

TEST_F(HostsListGui, RowButtonsOfferTheEdgeActions)
{
    auto* table = view->tableView();
    auto buttons = [&](const std::string& name) {
        table->showRowButtons(name.empty() ? 0 : rowOf(name));
        std::vector<std::string> names;
        if (table->rowButtons())
            for (auto* button : table->rowButtons()->findChildren<QToolButton*>())
                names.push_back(button->objectName().toStdString());
        return names;
    };
    EXPECT_EQ(buttons("alpha"),
              (std::vector<std::string>{"rowButton-connect", "rowButton-settings", "rowButton-pin",
                                        "rowButton-duplicate", "rowButton-delete"}));
    EXPECT_EQ(buttons("Local Default"),
              (std::vector<std::string>{"rowButton-connect", "rowButton-settings", "rowButton-duplicate"}));
    EXPECT_TRUE(buttons("").empty()); // a header row
    // The actions show their images, their titles as tool tips.
    buttons("alpha");
    for (auto* button : table->rowButtons()->findChildren<QToolButton*>())
        if (button->objectName() != "rowButton-connect")
        {
            EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
            EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
            EXPECT_FALSE(button->toolTip().isEmpty());
        }

    // A row's connect button opens that row even when another is selected and the search field has focus.
    table->selectRow(rowOf("omega"));
    buttons("alpha");
    opened.clear();
    table->rowButtons()->findChild<QToolButton*>("rowButton-connect")->click();
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].first, "alpha");

    // Pin moves the row to the pinned section; Delete asks first (Return cancels).
    buttons("omega");
    table->rowButtons()->findChild<QToolButton*>("rowButton-pin")->click();
    EXPECT_EQ(view->profileList().sectionTitle(view->profileList().row(rowOf("omega")).section), "Pinned");
    buttons("alpha");
    user.answer = 1001;
    table->rowButtons()->findChild<QToolButton*>("rowButton-delete")->click();
    ASSERT_EQ(user.alerts.size(), 1U);
    EXPECT_NE(rowOf("alpha"), -1);

    // A profile that arrives above the hovered row moves it: the buttons, bound to the row's index, go
    // until the pointer moves again instead of acting on the profile that now stands there.
    buttons("kappa");
    ASSERT_NE(table->rowButtons(), nullptr);
    auto arrived = Profile::insert(*context);
    arrived->setName("beta");
    arrived->setAddress("beta.example");
    ASSERT_TRUE(context->save());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return rowOf("beta") != -1; }));
    EXPECT_EQ(table->hoveredRow(), -1);
    EXPECT_EQ(table->rowButtons(), nullptr);
    buttons("kappa");
    ASSERT_NE(table->rowButtons(), nullptr);
    view->searchField()->setText("kap"); // a refetch resets the rows
    EXPECT_EQ(table->rowButtons(), nullptr);
    view->searchField()->setText("");

    // Duplicate clears the search first, as the menu item does, and opens the editor on a copy.
    view->searchField()->setText("alp");
    buttons("alpha");
    table->rowButtons()->findChild<QToolButton*>("rowButton-duplicate")->click();
    EXPECT_EQ(view->searchField()->text(), "");
    ASSERT_TRUE(editorShown());
    EXPECT_EQ(editor()->editor().mode(), settings::EditorMode::duplicating);
    EXPECT_EQ(editor()->nameField->text(), "alpha Copy");
    editor()->cancelHost();
    ASSERT_EQ(window->centralWidget(), view);

    buttons("alpha");
    table->rowButtons()->findChild<QToolButton*>("rowButton-settings")->click();
    ASSERT_TRUE(editorShown());
    EXPECT_EQ(editor()->nameField->text(), "alpha");
}

TEST_F(HostsListGui, ReplaceQuestionAnswersItsButtonAndCheckBox)
{
    QtImportConflictDialog dialog(window.get());
    auto answerWith = [&](const char* button, bool applyToAll) {
        QTimer::singleShot(0, [button, applyToAll] {
            auto* shown = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(shown, nullptr);
            EXPECT_NE(shown->findChild<QLabel*>()->text().indexOf("“web”"), -1);
            shown->findChild<QCheckBox*>()->setChecked(applyToAll);
            for (auto* candidate : shown->findChildren<QPushButton*>())
                if (candidate->text() == button)
                    candidate->click();
        });
        return dialog.askToReplace("An item named “web” already exists.");
    };
    auto keepBoth = answerWith("Keep Both", true);
    EXPECT_EQ(keepBoth.response, profiles::ReplaceResponse::keepBoth);
    EXPECT_TRUE(keepBoth.applyToAll);
    auto replace = answerWith("Replace", false);
    EXPECT_EQ(replace.response, profiles::ReplaceResponse::replace);
    EXPECT_FALSE(replace.applyToAll);
    EXPECT_EQ(answerWith("Skip", false).response, profiles::ReplaceResponse::skip);
}

TEST_F(HostsListGui, TheLoneUnpinnedHeaderIsHidden)
{
    // Unpin the default profile: no pinned section, so the unpinned header is all but invisible.
    auto* table = view->tableView();
    selectProfile("Local Default");
    view->profileList().togglePinned(view->profileList().profileAtRow(rowOf("Local Default")));
    QCoreApplication::processEvents();
    ASSERT_EQ(view->profileList().cell(0), ProfileCell::unpinnedHiddenSection);
    EXPECT_TRUE(table->isRowHidden(0));

    // Pinning one brings two visible headers.
    view->profileList().togglePinned(view->profileList().profileAtRow(rowOf("kappa")));
    QCoreApplication::processEvents();
    ASSERT_EQ(view->profileList().cell(0), ProfileCell::pinnedSection);
    EXPECT_FALSE(table->isRowHidden(0));
    const int unpinnedHeader = rowOf("kappa") + 1;
    EXPECT_EQ(view->profileList().cell(static_cast<std::size_t>(unpinnedHeader)),
              ProfileCell::unpinnedSection);
    EXPECT_FALSE(table->isRowHidden(unpinnedHeader));
}

// Each profile row shows its icon, and under its name the host or local-shell notation and its tags.
TEST_F(HostsListGui, RowsShowTheIconTheNotationAndTheTags)
{
    auto tagged = Profile::insert(*context);
    tagged->setName(std::string("tagged"));
    tagged->setUser(std::string("admin"));
    tagged->setAddress(std::string("fe80::1"));
    tagged->setPort(2222);
    for (const char* name : {"prod", "db"})
    {
        auto tag = profiles::Tag::insert(*context);
        tag->setName(std::string(name));
        tagged->addToMany("tags", tag);
    }
    ASSERT_TRUE(context->save());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf("tagged") >= 0; }));
    auto* table = view->tableView();
    auto* model = table->model();
    const auto at = [&](const std::string& name) { return model->index(rowOf(name), 0); };

    struct Case
    {
        std::string name, notation, tags;
    };
    const std::string shell = misc::loginShellURL().string();
    for (const auto& row :
         {Case{"tagged", "admin@[fe80::1] : 2222", "db, prod"}, Case{"alpha", "alpha.example : 22", ""},
          Case{"Local Default", "Default\u2506" + shell + "\u2506~", ""}})
    {
        const auto index = at(row.name);
        EXPECT_EQ(index.data(Qt::DisplayRole).toString().toStdString(), row.name) << "the name alone";
        EXPECT_EQ(index.data(HostNotationRole).toString().toStdString(), row.notation) << row.name;
        EXPECT_EQ(index.data(HostTagsRole).toString().toStdString(), row.tags) << row.name;
        EXPECT_FALSE(index.data(Qt::DecorationRole).value<QIcon>().isNull()) << row.name << " has no icon";
    }
    const auto iconOf = [&](const std::string& name) {
        return at(name).data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage();
    };
    EXPECT_NE(iconOf("alpha"), iconOf("Local Default")) << "a local shell has its own icon";

    // The second line is drawn: ink in the row's lowest quarter, right of the icon (a lone centred line
    // leaves it blank).
    const QRect rect = table->visualRect(at("tagged"));
    const QImage shot = table->viewport()->grab(rect).toImage();
    const QRgb background = shot.pixel(shot.width() - 2, 1);
    int ink = 0;
    for (int y = shot.height() * 78 / 100; y < shot.height(); ++y)
        for (int x = 30; x < shot.width() / 2; ++x)
            ink += shot.pixel(x, y) != background;
    EXPECT_GT(ink, 10) << "no second line under the name";
}

// A store file whose profiles lack what the list sorts, sections or searches by: a store of another
// version. The list's fetches fail on it.
std::shared_ptr<const derodata::Model> narrowProfileModel(bool sectioned)
{
    using derodata::AttributeType;
    derodata::Model model("Narrow");
    auto& profile = model.addEntity<Profile>("Profile");
    profile.addAttribute({"name", AttributeType::String, true, {}});
    profile.addAttribute({"priority", AttributeType::Integer16, true, derodata::Value(std::int64_t{0})});
    if (sectioned)
        profile.addAttribute({"pinned", AttributeType::Boolean, true, {}});
    model.addEntity<profiles::Tag>("Tag").addAttribute({"name", AttributeType::String, true, {}});
    return std::move(model).finish();
}

// A failed fetch reaches the user as an alert made from the error, run from the event loop; the list
// goes on with what it showed and its next refetch works again.
TEST_F(HostsListGui, AFailedFetchShowsAnAlert)
{
    struct Case
    {
        const char* store;
        bool sectioned; // without the section key the first fetch fails
        QString search; // with it, a search fails (the searched keys are missing)
    };
    for (const auto& c : {Case{"unsectioned", false, {}}, Case{"unsearchable", true, QStringLiteral("web")}})
    {
        SCOPED_TRACE(c.store);
        derodata::PersistentContainer narrow("Narrow", narrowProfileModel(c.sectioned));
        narrow.persistentStoreDescriptions().front().url = (home.data() / c.store / "Narrow.sqlite").string();
        std::string loadError;
        narrow.loadPersistentStores([&](const auto&, const auto& error) {
            if (error)
                loadError = error->description();
        });
        ASSERT_EQ(loadError, "");
        const auto kept = std::exchange(context, narrow.viewContext());
        user.alerts.clear();
        {
            auto shown = std::make_unique<QMainWindow>();
            auto* hosts = makeView();
            shown->setCentralWidget(hosts);
            shown->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.get()));
            if (!c.search.isEmpty())
            {
                EXPECT_TRUE(user.alerts.empty()) << user.alerts.front().messageText;
                QTest::keyClicks(hosts->searchField(), c.search);
            }
            // Raised inside the fetch, shown from a later slot.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !user.alerts.empty(); }));
            ASSERT_FALSE(user.alerts.empty());
            EXPECT_NE(user.alerts.front().messageText.find("key path"), std::string::npos)
                << user.alerts.front().messageText;
            EXPECT_EQ(hosts->tableView()->model()->rowCount(), 0);
            if (!c.search.isEmpty())
            {
                // Cleared, the search shows every profile again, without an alert.
                const auto alerts = user.alerts.size();
                hosts->searchField()->clear();
                QCoreApplication::processEvents();
                EXPECT_EQ(user.alerts.size(), alerts);
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        context = kept;
    }
}

// An import adds a tag that sorts above the selected one (and a profile in it): the same tag stays
// selected on its new row, and the list goes on showing its profiles.
TEST_F(HostsListGui, AnImportAboveTheSelectedTagKeepsItAndItsProfiles)
{
    const auto file = home.path() / "tags.velkssh";
    auto web = profiles::Tag::insert(*context);
    web->setName(std::string("web"));
    view->profileList().profileAtRow(rowOf("alpha"))->addToMany("tags", web);
    auto early = profiles::Tag::insert(*context);
    early->setName(std::string("aaa"));
    auto zeta = Profile::insert(*context);
    zeta->setName(std::string("zeta"));
    zeta->setAddress(std::string("zeta.example"));
    zeta->addToMany("tags", early);
    ASSERT_TRUE(context->save());
    user.file = file;
    view->perform(HostsAction::exportAllHosts);
    context->deleteObject(zeta);
    context->deleteObject(early);
    ASSERT_TRUE(context->save());

    auto* outline = view->tagView();
    ASSERT_EQ(outline->model()->rowCount(), 3);
    outline->selectionModel()->setCurrentIndex(outline->model()->index(2, 0),
                                               QItemSelectionModel::ClearAndSelect);
    dispatch::drainMain();
    ASSERT_EQ(rowOf("alpha") >= 0, true);
    ASSERT_EQ(rowOf("kappa"), -1);

    user.replaceAnswer = {profiles::ReplaceResponse::skip, true};
    view->perform(HostsAction::importHosts);
    dispatch::drainMain();
    QApplication::processEvents();
    ASSERT_EQ(outline->model()->rowCount(), 4);
    ASSERT_EQ(outline->model()->index(2, 0).data().toString(), "aaa");
    const auto selected = outline->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), 3);
    EXPECT_GE(rowOf("alpha"), 0) << "the selected tag's profile list lost its profiles";
    EXPECT_EQ(rowOf("zeta"), -1);
}

// Profiles that another installation made arrive by a sync merge (a save that is not the user's) while a
// profile is selected: the user's selection stays where it was. A profile the user makes still takes it.
TEST_F(HostsListGui, ProfilesArrivingByASyncMergeLeaveTheSelectionAlone)
{
    auto* table = view->tableView();
    selectProfile("kappa");
    const auto kappa = *view->profileList().profileAtRow(rowOf("kappa"))->uuid();
    auto merge = stack->newBackgroundContext();
    merge->setMarksChanges(false);
    merge->performAndWait([&] {
        for (const char* name : {"aaa from elsewhere", "zzz from elsewhere"})
            Profile::insert(*merge)->setName(std::string(name));
        ASSERT_TRUE(merge->save());
    });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dispatch::drainMain();
        return rowOf("aaa from elsewhere") >= 0 && rowOf("zzz from elsewhere") >= 0;
    }));
    auto rows = table->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(view->profileList().profileAtRow(rows.front().row())->uuid(), kappa);

    auto own = stack->newBackgroundContext();
    own->performAndWait([&] {
        Profile::insert(*own)->setName(std::string("made here"));
        ASSERT_TRUE(own->save());
    });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dispatch::drainMain();
        return rowOf("made here") >= 0;
    }));
    rows = table->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front().row(), rowOf("made here"));
}

TEST_F(HostsListGui, SyncIndicatorShowsWhileSyncing)
{
    EXPECT_FALSE(view->syncIndicator()->isVisibleTo(view));
    syncing.set(true);
    EXPECT_TRUE(view->syncIndicator()->isVisibleTo(view));
    syncing.set(false);
    EXPECT_FALSE(view->syncIndicator()->isVisibleTo(view));
}

} // namespace
