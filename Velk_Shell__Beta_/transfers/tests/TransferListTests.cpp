// The transfer list on the offscreen platform, over a real TransferManager read from a recorded
// "Transfers.plist": menus per state, double click, Delete and Clear, live rows, height, row state.

#include <VelkTransfers/TransferList.hpp>
#include <VelkTransfers/TransferServices.hpp>

#include <VelkTransfersCore/TransferManager.hpp>

#include <Dispatch/Dispatch.hpp>
#include <MiscUI/Workspace.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace
{

using namespace velk::transfers;
using namespace velk::transfers::ui;
namespace fs = std::filesystem;

// A task whose worker is the test: a start launches nothing, a stop ends the run at once.
class FakeTask : public TransferTask
{
  public:
    // The logs directory is passed through unchanged to TransferTask.
    FakeTask(TransferModel model, const fs::path& logs) : TransferTask(std::move(model), logs) {}
    // Counts starts instead of launching a worker. Tests read launches to see that a resume or
    // restart happened.
    void launchWorker(LaunchRequest) override { launches++; }
    // Counts stops and changes no state, so tests set the state themselves.
    void terminate() override { terminated++; }
    int launches = 0;
    int terminated = 0;
};

// The name "Box" shows in each row's description as " — Box", and the sftpURL is what Copy Address
// puts on the clipboard.
TransferProfileFields profile()
{
    TransferProfileFields fields;
    fields.name = "Box";
    fields.sshURL = "ssh://box";
    fields.sftpURL = "sftp://box";
    fields.xpcParams = {"box"};
    return fields;
}

// One stored transfer. total 0 means never sized, and done >= total with total > 0 means complete.
// For example, 100/50 is stopped half-way.
struct Recorded
{
    std::string remote;
    bool download;
    std::int64_t total, done;
};

class TransferList : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Each test starts with no profile lookup set.
        setProfileLookup(nullptr);
        // Alerts are stored as "message | informative", the form the tests compare against.
        setAlertPresenter([this](const QString& message, const QString& informative) {
            alerts.push_back((message + " | " + informative).toStdString());
        });
        // The opener records the local path and reports success, so nothing is really opened.
        misc::ui::Workspace::shared().setOpener([this](const QUrl& url) {
            opened.push_back(url.toLocalFile().toStdString());
            return true;
        });
        misc::ui::Workspace::shared().setRevealer([this](const QList<QUrl>& items) {
            for (const auto& item : items)
                revealed.push_back(item.toLocalFile().toStdString());
        });
    }
    void TearDown() override
    {
        // The list goes before the manager, and queued main-thread work is drained after both.
        // That way nothing queued runs against freed objects, and the hooks are reset afterwards.
        list.reset();
        manager.reset();
        dispatch::drainMain();
        setAlertPresenter(nullptr);
        TransferViewController::setFrontWindowContentHeight(nullptr);
        misc::ui::Workspace::shared().reset();
    }

    // Records the transfers (oldest first) into "Transfers.plist" and reads them back, as at start-up.
    void record(const std::vector<Recorded>& transfers)
    {
        {
            // The writer lives in its own scope, so the manager read below sees only what save()
            // wrote.
            auto writer = makeManager();
            for (const auto& t : transfers)
            {
                // Downloads go into home, and uploads send home/up.txt to the remote path.
                auto task = t.download ? writer->addTask(profile(), home.path(), t.remote, true)
                                       : writer->addTask(profile(), home.path() / "up.txt", t.remote, false);
                if (t.download)
                    task->model().localURL = home.path() / (t.remote + ".velkdown") / t.remote;
                // Only a sized and fully done download gets its final file. For example, 100/100
                // gives home/complete, while 0/0 gets none.
                if (t.download && t.total > 0 && t.done >= t.total)
                    task->model().downloadPath = (home.path() / t.remote).string();
                task->model().progressTotalToLoad = t.total;
                task->model().progressBytesSoFar = t.done;
            }
            // The read-back below depends on this save succeeding.
            ASSERT_TRUE(writer->save(false));
        }
        // Read back as at start-up. The size check catches a transfer that was not stored.
        manager = makeManager();
        ASSERT_EQ(manager->tasks().size(), transfers.size());
    }
    std::shared_ptr<TransferManager> makeManager()
    {
        // The factory makes every task a FakeTask, so no worker ever runs.
        return TransferManager::create(home.data() / "Transfers.plist", [this](TransferModel model) {
            return std::make_shared<FakeTask>(std::move(model), home.path() / "logs");
        });
    }
    void showList()
    {
        list = std::make_unique<TransferViewController>(manager);
        list->show();
        // Rows are built and sized once the window is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    }
    // manager->tasks() is newest first like the rows, so row n is task n.
    FakeTask& task(std::size_t row) { return static_cast<FakeTask&>(*manager->tasks()[row]); }
    std::vector<std::string> menuTitles(int row)
    {
        // menuTitles returns empty when the list builds no menu for the row, as for a row outside
        // the list.
        list->setClickedRow(row);
        std::vector<std::string> titles;
        if (QMenu* menu = list->menuNeedsUpdate())
            for (QAction* action : menu->actions())
                titles.push_back(action->text().toStdString());
        return titles;
    }

    velk::test::TempHome home;
    std::shared_ptr<TransferManager> manager;
    std::unique_ptr<TransferViewController> list;
    std::vector<std::string> alerts, opened, revealed;
};

TEST_F(TransferList, TheMenuOffersWhatTheStateAllows)
{
    // Newest first in the list: rows 0..3 are the last recorded first.
    record({{"never-sized", true, 0, 0},
            {"running", true, 100, 10},
            {"complete", true, 100, 100},
            {"half", true, 100, 50}});
    // Row 2 is "running", since the last recorded row comes first.
    task(2).state.set(TransferState::transferring);
    showList();
    using V = std::vector<std::string>;
    // Row 0 is "half" at 50/100: partial, so it offers Resume and Restart but no Open.
    EXPECT_EQ(menuTitles(0), (V{"Show in File Manager", "Resume", "Restart", "Reveal Logs", "Copy Address",
                                "Remove from List"}));
    // Row 1 is complete: it offers Open and no Resume.
    EXPECT_EQ(menuTitles(1), (V{"Open", "Show in File Manager", "Restart", "Reveal Logs", "Copy Address",
                                "Remove from List"}));
    // Row 2 is transferring: Stop replaces both Resume and Restart.
    EXPECT_EQ(menuTitles(2),
              (V{"Show in File Manager", "Stop", "Reveal Logs", "Copy Address", "Remove from List"}));
    // Row 3 was never sized: Restart, but no Resume.
    EXPECT_EQ(menuTitles(3),
              (V{"Show in File Manager", "Restart", "Reveal Logs", "Copy Address", "Remove from List"}));
    // The right-clicked row becomes the only selection; a click outside the rows offers no menu.
    ASSERT_EQ(list->tableView()->selectionModel()->selectedRows().size(), 1);
    // Row 3 is selected because it was the last row clicked; the out-of-range clicks below follow
    // this check.
    EXPECT_EQ(list->tableView()->selectionModel()->selectedRows()[0].row(), 3);
    // 4 is past the last row and -1 is no row; neither builds a menu.
    EXPECT_TRUE(menuTitles(4).empty());
    EXPECT_TRUE(menuTitles(-1).empty());

    // A right click on a row's text opens the menu of that row.
    QWidget* text = list->cellAt(1)->progressDescTextField();
    const QPoint at = text->mapTo(list->cellAt(1), text->rect().center());
    // The event goes to the cell, at the point where its text field sits.
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->cellAt(1)->mapToGlobal(at));
    QApplication::sendEvent(list->cellAt(1), &click);
    EXPECT_EQ(list->clickedRow(), 1);
    // The menu shown is a child of the list, and row 1's menu has six entries.
    auto* shown = list->findChild<QMenu*>();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->actions().size(), 6);
    shown->close();

    // A command of the menu acts on its row.
    list->setClickedRow(0);
    QMenu* menu = list->menuNeedsUpdate();
    // Index 1 of row 0's menu is Resume, which reaches FakeTask::launchWorker.
    menu->actions()[1]->trigger(); // Resume
    EXPECT_EQ(task(0).launches, 1);
}

TEST_F(TransferList, DoubleClickStopsResumesOrOpens)
{
    // Rows after reading back: 0 is complete, 1 is running, 2 is stopped and never sized.
    record({{"stopped-unsized", true, 0, 0}, {"running", true, 100, 10}, {"complete", true, 100, 100}});
    showList();
    // Complete: opens the downloaded file, or says it has moved.
    const auto completeFile = task(0).model().revealURL();
    // The file is written so that the first double click finds it and calls the opener.
    velk::test::writeFile(completeFile, "x");
    list->doubleClickOnRow(0);
    EXPECT_EQ(opened, std::vector<std::string>{completeFile.string()});
    fs::remove(completeFile);
    // The file is gone, so nothing opens and exactly one "moved" alert comes. It is recorded
    // without processing events.
    list->doubleClickOnRow(0);
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
              "Velk Shell can’t open the file. | Velk Shell can’t open the file “complete” because the "
              "file has moved since you downloaded or uploaded it.");

    // Running: stops through its progress.
    task(1).start(true);
    ASSERT_TRUE(task(1).progress());
    list->doubleClickOnRow(1);
    dispatch::drainMain();
    EXPECT_EQ(task(1).terminated, 1);

    // Stopped and never sized: resumes.
    list->doubleClickOnRow(2);
    EXPECT_EQ(task(2).launches, 1);
    EXPECT_EQ(list->tableView()->selectionModel()->selectedRows().size(), 1);
    // Row 7 does not exist, so the launch count stays at 1.
    list->doubleClickOnRow(7); // below the rows: nothing
    EXPECT_EQ(task(2).launches, 1);

    // With the mouse: a double click on the row's text reaches the list.
    task(2).state.set(TransferState::notRunning);
    QWidget* text = list->cellAt(2)->progressDescTextField();
    QTest::mouseDClick(text, Qt::LeftButton, {}, text->rect().center());
    EXPECT_EQ(task(2).launches, 2);
}

TEST_F(TransferList, DeleteRemovesTheSelectionAndClearOnlyIdleTasks)
{
    record({{"a", true, 10, 1}, {"b", true, 10, 1}, {"c", true, 10, 1}, {"d", true, 10, 1}});
    // The tasks are newest first: task 0 is "d" and task 3 is "a", and both are running.
    task(0).state.set(TransferState::transferring); // "d"
    task(3).state.set(TransferState::transferring); // "a"
    showList();
    list->tableView()->selectRow(0);
    // Row 0 is selected singly, then multi-selection adds row 2 ("b"). Delete removes "d" and "b"
    // even though "d" is running.
    list->tableView()->setSelectionMode(QAbstractItemView::MultiSelection);
    list->tableView()->selectRow(2);
    list->tableView()->setFocus();
    QTest::keyClick(list->tableView(), Qt::Key_Delete);
    ASSERT_EQ(manager->tasks().size(), 2u) << "running or not";
    EXPECT_EQ(list->tableView()->rowCount(), 2);
    EXPECT_EQ(manager->tasks()[0]->model().remotePath, "c");
    // A cell holds the manager's own task object, not a copy.
    EXPECT_EQ(list->cellAt(0)->objectValue(), manager->tasks()[0]);

    // Clear removes only idle tasks: "c" goes and the running "a" stays.
    list->clearTasks();
    ASSERT_EQ(manager->tasks().size(), 1u);
    EXPECT_EQ(manager->tasks()[0]->model().remotePath, "a");
    EXPECT_EQ(list->tableView()->rowCount(), 1);
}

TEST_F(TransferList, RowsFollowTheManagerWhileShown)
{
    record({{"old", true, 10, 1}});
    showList();
    // A task added while the list is shown gets a row at once, at the top.
    auto added = manager->addTask(profile(), home.path() / "new.txt", "/srv/new.txt", false);
    ASSERT_EQ(list->tableView()->rowCount(), 2);
    EXPECT_EQ(list->cellAt(0)->objectValue(), added) << "new tasks come at the top";
    // After the new task, index 1 is "old".
    manager->removeTasks({1}); // as another window's list would
    ASSERT_EQ(list->tableView()->rowCount(), 1);
    EXPECT_EQ(list->cellAt(0)->objectValue(), added);

    // Hidden, the list does not follow; shown again, it reads the list afresh.
    list->hide();
    manager->addTask(profile(), home.path(), "later", true);
    EXPECT_EQ(list->tableView()->rowCount(), 1);
    list->show();
    EXPECT_EQ(list->tableView()->rowCount(), 2);
}

TEST_F(TransferList, TheHeightFollowsTheListUpToTheRoomLeft)
{
    record({});
    showList();
    // One row's height, the baseline for the size checks below.
    const int row = static_cast<int>(list->taskItemHeight());
    EXPECT_EQ(list->listHeight(), row) << "an empty list keeps one row's height";
    const int emptyPopover = list->height();
    for (int i = 0; i < 3; ++i)
        manager->addTask(profile(), home.path(), "f" + std::to_string(i), true);
    // Three rows plus spacing, so at least 3 rows high and less than 4.
    EXPECT_GE(list->listHeight(), 3 * row);
    EXPECT_LT(list->listHeight(), 4 * row);
    // The popover grows by exactly what the list gained beyond its one empty row.
    EXPECT_EQ(list->height(), emptyPopover + list->listHeight() - row) << "the popover did not grow";

    // Cleared, the popover goes back down around its one row.
    manager->removeTasks({0, 1, 2});
    ASSERT_EQ(list->tableView()->rowCount(), 0);
    EXPECT_EQ(list->listHeight(), row);
    EXPECT_EQ(list->height(), emptyPopover) << "the popover stayed tall";
    for (int i = 0; i < 20; ++i)
        manager->addTask(profile(), home.path(), "g" + std::to_string(i), true);
    // Twenty rows exceed the cap. With no front-window height the cap is 400 minus the header.
    EXPECT_EQ(list->listHeight(), static_cast<int>(400 - list->headerHeight())) << "no main window: 400";
    // A front-window content height of 500 raises the cap to 500 minus the header.
    TransferViewController::setFrontWindowContentHeight([] { return std::optional<double>(500); });
    list->updateListHeight();
    EXPECT_EQ(list->listHeight(), static_cast<int>(500 - list->headerHeight()));
    // A window taller than its screen: the whole list still fits the screen.
    const auto screen = list->screenRoom();
    ASSERT_TRUE(screen);
    TransferViewController::setFrontWindowContentHeight(
        [&] { return std::optional<double>(screen->height() + 500); });
    list->updateListHeight();
    EXPECT_EQ(list->listHeight(), static_cast<int>(screen->height() - list->headerHeight()));
    EXPECT_LE(list->height(), screen->height());
    // 50 is below one row's height, and the list keeps one row.
    TransferViewController::setFrontWindowContentHeight([] { return std::optional<double>(50); });
    list->updateListHeight();
    EXPECT_EQ(list->listHeight(), row) << "never below one row";
}

TEST_F(TransferList, ARowShowsItsTasksStateAsItChanges)
{
    // A download sized at 100 bytes with none done yet.
    record({{"data.bin", true, 100, 0}});
    showList();
    TransferCellView* cell = list->cellAt(0);
    ASSERT_TRUE(cell);
    EXPECT_NE(cell->descriptionTextField()->text().indexOf(QStringLiteral("data.bin")), -1);
    EXPECT_NE(cell->descriptionTextField()->text().indexOf(QStringLiteral(" \u2014 Box")), -1);
    // A download that is not running shows the disabled variant of the download image.
    EXPECT_EQ(cell->transferTypeImageName(), "TransferDownloadDisabled");
    EXPECT_FALSE(cell->resumeButton()->isHidden());

    // A state set on the main thread updates the cell at once, with no draining needed.
    task(0).state.set(TransferState::transferring);
    EXPECT_EQ(cell->transferTypeImageName(), "TransferDownloading");
    EXPECT_FALSE(cell->progressIndicator()->isHidden());
    EXPECT_FALSE(cell->stopButton()->isHidden());
    EXPECT_TRUE(cell->resumeButton()->isHidden());
    task(0).isIndeterminate.set(false);
    task(0).fractionCompleted.set(0.25);
    task(0).setProgressMessage("25 bytes of 100 bytes");
    // The bar counts in thousandths, so a fraction of 0.25 shows as 250.
    EXPECT_EQ(cell->progressIndicator()->value(), 250);
    EXPECT_EQ(cell->progressDescTextField()->text(), "25 bytes of 100 bytes");

    // Stopped half-way, from another thread: the row changes on the main thread.
    task(0).model().progressBytesSoFar = 50;
    // The state is set off the main thread, so the cell changes only once the main queue is
    // drained.
    std::thread([&] { task(0).state.set(TransferState::notRunning); }).join();
    dispatch::drainMain();
    EXPECT_EQ(cell->transferTypeImageName(), "TransferDownloadDisabled");
    EXPECT_TRUE(cell->progressIndicator()->isHidden());
    EXPECT_FALSE(cell->resumeButton()->isHidden());

    task(0).model().progressBytesSoFar = 100;
    // Changing a model field notifies nothing, so the cell is refreshed by hand. With done equal
    // to total the transfer counts as complete.
    cell->updateState();
    EXPECT_TRUE(cell->resumeButton()->isHidden()) << "a complete transfer offers no resume";

    const auto tip = cell->toolTipText().toStdString();
    ASSERT_TRUE(task(0).model().sftpURL);
    // rfind at position 0 tests "starts with": the tip opens with the kind and the sftp address.
    EXPECT_EQ(tip.rfind("Download\n\u00BB " + *task(0).model().sftpURL + "\n", 0), 0u) << tip;
    EXPECT_NE(tip.find("\n\nSave As\n\u00BB " + (home.path() / "data.bin").string()), std::string::npos)
        << tip;
    EXPECT_NE(tip.find("\n\nCreated\n\u00BB "), std::string::npos) << tip;
}

TEST_F(TransferList, AFinishedDownloadNamesTheFileItBecame)
{
    record({{"big.bin", true, 100, 50}});
    showList();
    TransferCellView* cell = list->cellAt(0);
    ASSERT_TRUE(cell);
    task(0).state.set(TransferState::transferring);
    // The name was taken: the download became "big (1).bin" when it left its package.
    task(0).model().progressBytesSoFar = 100;
    task(0).model().downloadPath = (home.path() / "big (1).bin").string();
    task(0).state.set(TransferState::notRunning);
    EXPECT_NE(cell->descriptionTextField()->text().indexOf(QStringLiteral("big (1).bin")), -1)
        << cell->descriptionTextField()->text().toStdString();
}

TEST_F(TransferList, ShowLogsAndAddressActOnTheClickedRow)
{
    // The row is complete but its file is never written, so Show in File Manager alerts instead.
    record({{"gone.bin", true, 100, 100}});
    showList();
    list->setClickedRow(0);
    list->revealInFinder();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0],
              "Velk Shell can’t show the file “gone.bin” in the file manager. | Velk Shell can’t show the "
              "file “gone.bin” in the file manager because the file has moved since you downloaded or "
              "uploaded it.");
    // The file now exists at revealURL, so the revealer gets called.
    velk::test::writeFile(task(0).model().revealURL(), "x");
    list->revealInFinder();
    EXPECT_EQ(revealed, std::vector<std::string>{task(0).model().revealURL().string()});

    // No log line has been written yet, so nothing is revealed.
    list->revealLogs(); // no log line yet: nothing
    EXPECT_EQ(revealed.size(), 1u);
    task(0).log(logging::Level::Info, "a line");
    list->revealLogs();
    ASSERT_EQ(revealed.size(), 2u);
    // A task's logs lie in a folder named after its identifier.
    EXPECT_EQ(fs::path(revealed[1]).parent_path().filename(), task(0).model().identifier.uuidString());

    list->copyAddress();
    ASSERT_TRUE(task(0).model().sftpURL);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *task(0).model().sftpURL);
    list->removeTask();
    EXPECT_TRUE(manager->tasks().empty());
    // The clicked row was removed, so copying does nothing.
    list->copyAddress(); // the clicked row is gone: nothing
}

TEST_F(TransferList, OnlyAListedOrKnownPackageOpens)
{
    record({{"listed.bin", true, 100, 40}});
    // The package directory of a listed task, holding its written package info.
    const fs::path listed = task(0).model().packageURL();
    fs::create_directories(listed);
    ASSERT_TRUE(task(0).model().writePackageInfo());
    ASSERT_TRUE(isPartialDownloadPackage(listed));
    // Opening a listed package resumes its existing task: no task is added and the task is
    // launched once.
    EXPECT_TRUE(openPartialDownloadPackage(listed, manager));
    EXPECT_EQ(manager->tasks().size(), 1u);
    EXPECT_EQ(task(0).launches, 1) << "resumed where it stopped";

    // A package from elsewhere whose profile is unknown here: its arguments are never run.
    const fs::path crafted = home.path() / "crafted.velkdown";
    fs::create_directories(crafted);
    // A new identifier and profile UUID match no listed task or known profile. The package is
    // refused, nothing is added and its arguments are never run.
    auto model = TransferModel::download(profile(), "/etc/passwd", home.path());
    model.identifier = Uuid::random();
    model.profileUUID = Uuid::random();
    model.xpcParams = {"-oProxyCommand=touch pwned", "box"};
    model.localURL = crafted / "passwd";
    ASSERT_TRUE(model.writePackageInfo());
    EXPECT_FALSE(openPartialDownloadPackage(crafted, manager));
    EXPECT_EQ(manager->tasks().size(), 1u);
    // openPartialDownloadPackage posts the alert as a queued call, so it appears only after events
    // are processed.
    EXPECT_TRUE(alerts.empty()) << "the alert comes in a Qt event of its own";
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("Velk Shell can’t open the file. | ", 0), 0u) << alerts[0];
}

TEST_F(TransferList, EachPresentationMakesANewListBelowItsButton)
{
    record({{"one", true, 10, 1}});
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Transfers"), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPointer<TransferViewController> first = presentTransferList(button, manager);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->tableView()->rowCount(), 1);
    // Below the button (the platform may add its frame).
    EXPECT_LE((first->pos() - button->mapToGlobal(QPoint(0, button->height()))).manhattanLength(), 8);
    first->close();
    // Closing keeps the list object; the next presentation schedules the old one for deferred
    // deletion.
    EXPECT_TRUE(first) << "a closed list stays until the next one";
    QPointer<TransferViewController> second = presentTransferList(button, manager);
    // Flushes deferred deletes, so the first list is really gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);
    manager->addTask(profile(), home.path(), "two", true);
    EXPECT_EQ(second->tableView()->rowCount(), 2);
    delete second.data();
}

TEST_F(TransferList, RowsShowTheFileIconTheTaskRepresents)
{
    // Newest first: row 0 is the "report" download and row 1 is the upload of up.txt.
    record({{"up-target", false, 0, 0}, {"report", true, 100, 50}});
    showList();
    TransferCellView* download = list->cellAt(0);
    TransferCellView* upload = list->cellAt(1);
    ASSERT_TRUE(download && upload);
    // Before the worker said what it fetches: a file of no known type. An upload: its own file.
    EXPECT_EQ(download->fileImageName(), "application/octet-stream");
    // An upload takes its icon from its local file, up.txt.
    EXPECT_EQ(upload->fileImageName(), "text/plain");
    EXPECT_FALSE(upload->fileImageView()->pixmap().isNull());

    using Kind = TransferIcon::Kind;
    const std::pair<TransferIcon, const char*> cases[] = {
        {{Kind::fileType, "pdf"}, "application/pdf"},
        {{Kind::fileType, ""}, "application/octet-stream"},
        {{Kind::folder, ""}, "folder"},
        {{Kind::multipleDocuments, ""}, "multiple-documents"},
    };
    for (const auto& [icon, name] : cases)
    {
        SCOPED_TRACE(name);
        // From another thread, as the worker's reports arrive: the row changes on the main thread.
        std::thread([&, icon = icon] { task(0).representedImage.set(icon); }).join();
        dispatch::drainMain();
        EXPECT_EQ(download->fileImageName(), name);
        EXPECT_FALSE(download->fileImageView()->pixmap().isNull());
    }
}

// Opened from a window at the screen's edge, or put or grown past it, the list is moved back onto the
// screen that shows its window: its Clear button and its rows' buttons stay within reach.
TEST_F(TransferList, TheListStaysOnItsWindowsScreen)
{
    record({{"one", true, 10, 1}});
    QWidget window;
    window.resize(300, 200);
    auto* button = new QPushButton(QStringLiteral("Transfers"), &window);
    // The window fills the screen's bottom-right corner and the button sits near its own
    // bottom-right, so the list first opens past the screen's edge.
    button->move(260, 170);
    const QRect room = window.screen()->availableGeometry();
    window.move(room.right() - 300, room.bottom() - 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPointer<TransferViewController> shown = presentTransferList(button, manager);
    ASSERT_TRUE(shown);
    auto inside = [&](const char* when) {
        const QRect frame = shown->frameGeometry();
        // The whole frame, not just its origin, must lie within the screen's available area.
        EXPECT_TRUE(room.contains(frame))
            << when << ": " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    };
    inside("opened at the bottom right");
    // Moved past the right edge and then the top-left, the list must bring itself back each time.
    shown->move(room.right() - 20, room.top() + 10);
    inside("put past the right edge");
    shown->move(room.left() - 50, room.top() - 50);
    inside("put past the top left");
    // Growing by twenty rows must not push the frame off the screen.
    for (int i = 0; i < 20; ++i)
        manager->addTask(profile(), home.path(), "g" + std::to_string(i), true);
    inside("grown");
    delete shown.data();
}

// A failed row read back from the stored list still gives its whole reason in its tool tip.
TEST_F(TransferList, AStoredFailureIsReadInTheToolTip)
{
    const std::string reason = "/srv/a/rather/long/way/down/to/the/file/empty.txt: No such file or directory";
    {
        auto writer = makeManager();
        auto task = writer->addTask(profile(), home.path(), "/srv/empty.txt", true);
        // Both the stored failure reason and the error message built from it are saved with the
        // task.
        task->model().failureReason = reason;
        task->setProgressMessage(
            velk::app::formatString(velk::app::LocalizedStrings::transferProgressError(), {reason}));
        ASSERT_TRUE(writer->save(false));
    }
    manager = makeManager();
    showList();
    ASSERT_TRUE(list->cellAt(0));
    // The tip ends with the whole reason under "Error", however long it is.
    EXPECT_TRUE(
        list->cellAt(0)->toolTipText().endsWith(QString::fromStdString("\n\nError\n\u00BB " + reason)))
        << list->cellAt(0)->toolTipText().toStdString();
}

// An empty file that arrived is a finished row: no Resume, and a double click opens it where it is.
TEST_F(TransferList, AnEmptyFileThatArrivedIsAFinishedRow)
{
    {
        auto writer = makeManager();
        auto task = writer->addTask(profile(), home.path(), "empty.txt", true);
        // Never sized, yet it has a final path and the completion message, which together mark it
        // finished.
        task->model().downloadPath = (home.path() / "empty.txt").string();
        task->setProgressMessage(task->model().completionMessage());
        ASSERT_TRUE(writer->save(false));
    }
    // The file exists and is empty, as a zero-byte download leaves it.
    velk::test::writeFile(home.path() / "empty.txt", "");
    manager = makeManager();
    showList();
    ASSERT_TRUE(list->cellAt(0));
    // isVisibleTo checks against the list, so the result does not depend on the top-level window's
    // own state.
    EXPECT_FALSE(list->cellAt(0)->resumeButton()->isVisibleTo(list.get()));
    list->doubleClickOnRow(0);
    EXPECT_EQ(opened, std::vector<std::string>{(home.path() / "empty.txt").string()});
    // The double click opens the file in place instead of launching the task again.
    EXPECT_EQ(task(0).launches, 0) << "not downloaded again";
    EXPECT_TRUE(alerts.empty());
}

} // namespace
