#pragma once
// The transfer list the toolbar's transfer button opens: every task of a TransferManager, newest first,
// one row each (file and host, status line, progress bar, stop, resume and show buttons), following the
// manager's insertions and removals while shown, growing with the list up to the room the front window
// leaves. A context menu, a double click and the Delete key act on the tasks. Main thread, all of it.

#include <Foundation/ObserverToken.hpp>

#include <QPointer>
#include <QRect>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

namespace velk::transfers
{
// Declared only: the core's headers are more than moc can read.
class TransferManager;
class TransferTask;
enum class TransferListAction;
} // namespace velk::transfers

namespace velk::transfers::ui
{

// How the list shows an alert (a message and its informative text): modal in front of everything unless
// replaced (tests record instead).
using AlertPresenter = std::function<void(const QString& message, const QString& informativeText)>;
void setAlertPresenter(AlertPresenter presenter);
void showTransferAlert(const QString& message, const QString& informativeText);

// One row: the task's file and host, its status line and progress, and its buttons.
class TransferCellView final : public QWidget
{
    Q_OBJECT
  public:
    explicit TransferCellView(QWidget* parent = nullptr);
    ~TransferCellView() override;

    [[nodiscard]] const std::shared_ptr<TransferTask>& objectValue() const { return task_; }
    // Shows the task (none clears the row) and follows its state.
    void setObjectValue(std::shared_ptr<TransferTask> task);
    // The row's look for the task's state: progress bar, buttons and direction image.
    void updateState();
    // The tooltip text: what goes where, and when it was added; empty without a task.
    [[nodiscard]] QString toolTipText() const;

    // What the row shows, for the list and for tests.
    [[nodiscard]] QLabel* descriptionTextField() const { return description_; }
    [[nodiscard]] QLabel* progressDescTextField() const { return status_; }
    [[nodiscard]] QProgressBar* progressIndicator() const { return progress_; }
    [[nodiscard]] QPushButton* stopButton() const { return stop_; }
    [[nodiscard]] QPushButton* resumeButton() const { return resume_; }
    [[nodiscard]] QPushButton* showInFinderButton() const { return reveal_; }
    [[nodiscard]] QLabel* transferTypeImageView() const { return image_; }
    // The name of the direction image shown ("TransferDownloading", …).
    [[nodiscard]] QString transferTypeImageName() const { return imageName_; }
    // The file icon: the task's represented image.
    [[nodiscard]] QLabel* fileImageView() const { return fileImage_; }
    // What the file icon shows: a MIME type ("application/pdf"), "folder" or "multiple-documents".
    [[nodiscard]] QString fileImageName() const { return fileImageName_; }

  public Q_SLOTS:
    void stopTransfer();
    void resumeTransfer();
    void revealInFinder();
    void revealLogs();

  Q_SIGNALS:
    // A double click anywhere on the row but its buttons.
    void doubleClicked();

  protected:
    bool event(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    // The file name and host line.
    void describe();
    void refresh();
    void followTask();
    void showFileImage();

    std::shared_ptr<TransferTask> task_;
    foundation::ObserverToken stateObserver_, messageObserver_, fractionObserver_, indeterminateObserver_,
        imageObserver_;
    QLabel* description_;
    QLabel* status_;
    QProgressBar* progress_;
    QPushButton* stop_;
    QPushButton* resume_;
    QPushButton* reveal_;
    QLabel* image_;
    QString imageName_;
    QLabel* fileImage_;
    QString fileImageName_;
};

// The table: the Delete key (and Backspace, the key laptops label Delete) sends delete to the list.
class TransferTableView final : public QTableWidget
{
    Q_OBJECT
  public:
    explicit TransferTableView(QWidget* parent = nullptr);

  Q_SIGNALS:
    void deletePressed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class TransferViewController final : public QWidget
{
    Q_OBJECT
  public:
    // `manager` none: TransferManager::shared().
    explicit TransferViewController(const std::shared_ptr<TransferManager>& manager = nullptr,
                                    QWidget* parent = nullptr);
    ~TransferViewController() override;

    // The content height of the front main window, none when there is none. The window layer installs
    // it; without it the list takes 400 points as the room.
    using FrontWindowContentHeight = std::function<std::optional<double>()>;
    static void setFrontWindowContentHeight(FrontWindowContentHeight provider);

    [[nodiscard]] const std::shared_ptr<TransferManager>& transferManager() const { return manager_; }
    [[nodiscard]] TransferTableView* tableView() const { return table_; }
    [[nodiscard]] TransferCellView* cellAt(int row) const;
    // The height the list takes now.
    [[nodiscard]] int listHeight() const;
    [[nodiscard]] double headerHeight() const { return headerHeight_; }
    [[nodiscard]] double taskItemHeight() const;

    // The row of the last right click or double click; -1 when none.
    [[nodiscard]] int clickedRow() const { return clickedRow_; }
    void setClickedRow(int row) { clickedRow_ = row; }
    [[nodiscard]] std::shared_ptr<TransferTask> clickedTask() const;

    // The context menu for the clicked row: null when it is outside the list. Selects that row alone.
    [[nodiscard]] QMenu* menuNeedsUpdate();
    void updateListHeight();

  public Q_SLOTS:
    void clearTasks();
    void openLocalFile();
    void revealInFinder();
    void revealLogs();
    void stopTask();
    void resumeTask();
    void restartTask();
    void copyAddress();
    void removeTask();
    void deleteSelected();
    void doubleClickOnRow(int row);

    // What the list was opened from (the toolbar's button): the list stays on the screen that shows its
    // window, and a click on it only closes the list.
    void setAnchor(QWidget* anchor) { anchor_ = anchor; }
    // The room on that screen (its available geometry), none without a screen.
    [[nodiscard]] std::optional<QRect> screenRoom() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Wherever it is put and however it grows, a shown list is moved back onto its screen.
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // A shown list gets every press while it is open: one outside it closes the list and goes on to the
    // window of this application it was meant for, which comes forward as that click would bring it.
    void mousePressEvent(QMouseEvent* event) override;

  private:
    // Moves the list left or up (or right or down) until it lies within its screen's room.
    void keepOnScreen();
    void reloadRows();
    void insertRows(const std::set<std::size_t>& indexes);
    void removeRows(const std::set<std::size_t>& indexes);
    void run(TransferListAction action);
    void forwardToClickedCell(void (TransferCellView::*action)());

    std::shared_ptr<TransferManager> manager_;
    TransferTableView* table_;
    QMenu* menu_;
    QWidget* header_;
    double headerHeight_ = 0;
    int clickedRow_ = -1;
    QPointer<QWidget> anchor_;
    bool placing_ = false;
    foundation::ObserverToken taskInsertionObserver_, taskRemovalObserver_;
};

// Shows a new list as a popup below `anchor` (the toolbar's transfer button), as each press of that button
// makes a new list. A closed list is only hidden; the next presentation releases it, so no list goes
// away inside one of its own commands. `manager` none: TransferManager::shared().
TransferViewController* presentTransferList(QWidget* anchor,
                                            const std::shared_ptr<TransferManager>& manager = nullptr);

} // namespace velk::transfers::ui
