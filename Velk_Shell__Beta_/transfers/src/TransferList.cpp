/*
 * Builds the transfer list: a one-column table whose rows are TransferCellView widgets, each
 * following one TransferTask's state, message, progress and icon, with every update moved onto the
 * main thread. TransferViewController mirrors TransferManager::tasks() by index, row i showing
 * tasks()[i]; rows are rebuilt on show and kept in step through the manager's insert and remove
 * notifications, which are dropped on hide. Right clicks and double clicks record clickedRow_ and
 * dispatch a TransferListAction through run(). As a popup it sizes its height to its rows within
 * the room it has, clamps itself onto the screen, and passes the click that closed it on to the
 * widget under the pointer.
 */
#include <VelkAppCore/DateFormat.hpp>
#include <VelkTransfers/TransferList.hpp>

#include <VelkTransfersCore/Formatters.hpp>
#include <VelkTransfersCore/TransferListDecisions.hpp>
#include <VelkTransfersCore/TransferManager.hpp>

#include <Dispatch/Dispatch.hpp>
#include <MiscUI/Panels.hpp>
#include <MiscUI/Workspace.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkCore/Fatal.hpp>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

namespace velk::transfers::ui
{
namespace
{

using app::LocalizedStrings;
namespace fs = std::filesystem;

// The fixed height of every row; list heights are counted in it, so three rows take 3 × 64 = 192
// points plus the frame.
constexpr int RowHeight = 64;
constexpr int FileImageSize = 32;
// Icons are asked for at twice the 32-point size, so they stay sharp on high-density screens.
constexpr double ImageScale = 2.0;
constexpr int ListWidth = 420;
// The room a list has when there is no front main window.
constexpr double DefaultRoom = 400;

void requireMain(const char* what)
{
    if (!dispatch::isMainThread())
        velk::fatal("{} must run on the main thread", what);
}

// Process-wide presenter set by setAlertPresenter; while it is empty showTransferAlert falls back
// to a message box.
AlertPresenter& alertSlot()
{
    static AlertPresenter presenter;
    return presenter;
}

// Process-wide provider set by setFrontWindowContentHeight; while it is empty, or it answers
// nothing, updateListHeight uses DefaultRoom.
TransferViewController::FrontWindowContentHeight& frontWindowSlot()
{
    static TransferViewController::FrontWindowContentHeight provider;
    return provider;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Any state other than notRunning counts as running.
bool isRunning(const TransferTask& task) { return task.state.value() != TransferState::notRunning; }

bool itemExists(const fs::path& path)
{
    // The error_code overload keeps an unreadable path from throwing; such a path counts as
    // missing.
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// "Show in the file manager", or the alert that says the item is gone.
void revealOrAlert(const fs::path& item)
{
    const QString name = qs(item.filename().string());
    if (itemExists(item))
        return misc::ui::Workspace::shared().revealItems({QUrl::fromLocalFile(qs(item.string()))});
    showTransferAlert(
        qs(app::formatString(LocalizedStrings::shellTransferCannotShowAlertMessage(), {name.toStdString()})),
        qs(app::formatString(LocalizedStrings::shellTransferCannotShowAlertInformative(),
                             {name.toStdString()})));
}

// Runs `work` on the main thread with the cell still there: observations may fire on any thread.
void onMain(const QPointer<TransferCellView>& cell, std::function<void(TransferCellView&)> work)
{
    // The QPointer is captured, so a cell destroyed before queued work runs is skipped instead of
    // touched.
    auto run = [cell, work = std::move(work)] {
        if (cell)
            work(*cell);
    };
    if (dispatch::isMainThread())
        run();
    else
        dispatch::Queue::main().async(run);
}

// The context-menu text of each action; a value outside the enum gets an empty title.
QString actionTitle(TransferListAction action)
{
    using A = TransferListAction;
    switch (action)
    {
        case A::open: return qs(LocalizedStrings::commonActionOpen());
        case A::reveal: return qs(LocalizedStrings::commonActionReveal());
        case A::stop: return qs(LocalizedStrings::commonActionStop());
        case A::resume: return qs(LocalizedStrings::commonActionResume());
        case A::restart: return qs(LocalizedStrings::commonActionRestart());
        case A::revealLogs: return qs(LocalizedStrings::commonActionRevealLogs());
        case A::copyAddress: return qs(LocalizedStrings::commonActionCopyAddress());
        case A::remove: return qs(LocalizedStrings::commonActionRemoveFromList());
    }
    return {};
}

// The icon theme's picture of a MIME type, its generic one, or the toolkit's plain file.
QImage mimeImage(const QMimeType& type, QStyle& style)
{
    // Tries the theme icon of the exact type, then its generic icon, then the style's folder or
    // file picture.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = style.standardIcon(type.inherits(QStringLiteral("inode/directory")) ? QStyle::SP_DirIcon
                                                                                   : QStyle::SP_FileIcon);
    return icon.pixmap(QSize(FileImageSize, FileImageSize), ImageScale).toImage();
}

// The picture of a transfer and its name.
std::pair<QImage, QString> transferImage(const TransferIcon& icon, QStyle& style)
{
    using Kind = TransferIcon::Kind;
    // Folders and multiple documents use the application's own pictures with fixed names; every
    // other kind resolves a MIME type.
    const QMimeDatabase types;
    QMimeType type;
    switch (icon.kind)
    {
        case Kind::folder: return {app::ui::Images::folder(), QStringLiteral("folder")};
        case Kind::multipleDocuments:
            return {app::ui::Images::multipleDocuments(), QStringLiteral("multiple-documents")};
        case Kind::localFile: type = types.mimeTypeForFile(qs(icon.value)); break;
        case Kind::fileType:
            // A bare extension is matched by a made-up file name: "pdf" becomes "file.pdf" and
            // yields that extension's type; an empty value falls back to application/octet-stream.
            type = icon.value.empty() ? types.mimeTypeForName(QStringLiteral("application/octet-stream"))
                                      : types.mimeTypeForFile(QStringLiteral("file.") + qs(icon.value),
                                                              QMimeDatabase::MatchExtension);
            break;
        case Kind::unknownType:
            type = types.mimeTypeForName(QStringLiteral("application/octet-stream"));
            break;
    }
    // The returned name is the MIME type's name, or the fixed label above, and is stored in
    // fileImageName_.
    return {mimeImage(type, style), type.name()};
}

// The release of a click that closed the list: Qt drops it, as it belongs to the press that closed a
// popup, so the widget the press was handed to would stay pressed and never see its click. This takes
// the release wherever it arrives first and hands it to that widget, once.
class ReleaseForwarder final : public QObject
{
  public:
    // Parented to the target, so it is deleted along with it; the application-wide filter sees the
    // release whichever widget it is sent to.
    ReleaseForwarder(QWidget* target, Qt::MouseButton button)
        : QObject(target), target_(target), button_(button)
    {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        auto* release = static_cast<QMouseEvent*>(event);
        if (release->button() != button_)
            return false;
        // Only the first release of the same button is handled: the filter removes itself, and
        // deletion waits because it is still inside its own callback.
        qApp->removeEventFilter(this);
        deleteLater();
        if (target_)
        {
            // The release is rebuilt with a position local to the target, which may differ from
            // the widget that received the original.
            QMouseEvent forwarded(
                QEvent::MouseButtonRelease, target_->mapFromGlobal(release->globalPosition()),
                release->globalPosition(), release->button(), release->buttons(), release->modifiers());
            QApplication::sendEvent(target_, &forwarded);
        }
        // Returning true swallows the original release, so it is not also delivered where it first
        // arrived.
        return true;
    }

  private:
    QPointer<QWidget> target_;
    Qt::MouseButton button_;
};

} // namespace

void setAlertPresenter(AlertPresenter presenter) { alertSlot() = std::move(presenter); }

// A presenter set through setAlertPresenter takes the alert; otherwise a warning box runs modally
// in front.
void showTransferAlert(const QString& message, const QString& informativeText)
{
    if (auto& presenter = alertSlot())
        return presenter(message, informativeText);
    QMessageBox alert(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
    alert.setInformativeText(informativeText);
    misc::ui::runModalInFront(alert);
}

// --- TransferCellView ---------------------------------------------------------------------------------

TransferCellView::TransferCellView(QWidget* parent) : QWidget(parent)
{
    fileImage_ = new QLabel(this);
    fileImage_->setFixedSize(FileImageSize, FileImageSize);
    fileImage_->setScaledContents(true);
    image_ = new QLabel(this);
    image_->setFixedSize(32, 32);
    description_ = new QLabel(this);
    description_->setTextFormat(Qt::RichText);
    description_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_ = new QLabel(this);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progress_ = new QProgressBar(this);
    // Progress is kept in thousandths: a fraction of 0.5 shows as 500.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);

    auto button = [this](QStyle::StandardPixmap icon, const std::string& tip) {
        auto* b = new QPushButton(style()->standardIcon(icon), QString(), this);
        b->setFlat(true);
        b->setToolTip(qs(tip));
        b->setFixedSize(24, 24);
        return b;
    };
    stop_ = button(QStyle::SP_BrowserStop, LocalizedStrings::commonActionStop());
    resume_ = button(QStyle::SP_BrowserReload, LocalizedStrings::commonActionResume());
    reveal_ = button(QStyle::SP_DirOpenIcon, LocalizedStrings::commonActionReveal());
    connect(stop_, &QPushButton::clicked, this, &TransferCellView::stopTransfer);
    connect(resume_, &QPushButton::clicked, this, &TransferCellView::resumeTransfer);
    connect(reveal_, &QPushButton::clicked, this, &TransferCellView::revealInFinder);

    // The row's pictures and texts leave the mouse to the row (double click) and the list (selection).
    for (QWidget* passive :
         std::initializer_list<QWidget*>{fileImage_, image_, description_, status_, progress_})
        passive->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(description_);
    text->addWidget(progress_);
    text->addWidget(status_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(fileImage_);
    row->addWidget(image_);
    row->addLayout(text, 1);
    row->addWidget(stop_);
    row->addWidget(resume_);
    row->addWidget(reveal_);
    // Starts with no task, so the texts and file picture are blank until setObjectValue is given
    // one.
    setObjectValue(nullptr);
}

TransferCellView::~TransferCellView() = default;

void TransferCellView::setObjectValue(std::shared_ptr<TransferTask> task)
{
    requireMain("TransferCellView::setObjectValue");
    task_ = std::move(task);
    refresh();
}

void TransferCellView::refresh()
{
    // Observers of the previous task are replaced first, so a cell given another task stops
    // hearing the old one.
    stateObserver_ = {};
    messageObserver_ = {};
    fractionObserver_ = {};
    indeterminateObserver_ = {};
    imageObserver_ = {};
    // With no task the texts and file picture are cleared; updateState returns at once, so the
    // buttons keep whatever visibility they last had.
    if (!task_)
    {
        description_->clear();
        status_->clear();
        fileImage_->clear();
        fileImageName_.clear();
        updateState();
        return;
    }
    followTask();
    updateState();
}

// Writes the row's rich-text title: the file name at the application's point size, then " — host"
// smaller and in the placeholder colour.
void TransferCellView::describe()
{
    const auto& model = task_->model();
    const QFont base = QApplication::font();
    // A font sized in pixels reports no point size, so 10 is used; the secondary text is 11/13 of
    // the regular, e.g. 13 pt gives 11 pt and 10 gives about 8.46.
    const double regular = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    const double small = regular * 11.0 / 13.0;
    const QString secondary = palette().color(QPalette::PlaceholderText).name();
    // A finished download names the file it became, which may have taken a free name ("big (1).bin").
    const std::filesystem::path file =
        model.kind == TransferKind::downloading && model.downloadPath && model.isCompleteDownload()
            ? std::filesystem::path(*model.downloadPath)
            : model.localURL;
    // Long names are shortened in the middle to 260 pixels; the name and host are HTML-escaped so
    // their characters show literally in the rich text.
    const QString name = fontMetrics().elidedText(qs(file.filename().string()), Qt::ElideMiddle, 260);
    description_->setText(QStringLiteral("<span style=\"font-size:%1pt\">%2</span>"
                                         "<span style=\"font-size:%3pt; color:%4\"> \u2014 %5</span>")
                              .arg(regular)
                              .arg(name.toHtmlEscaped())
                              .arg(small)
                              .arg(secondary)
                              .arg(qs(model.hostName).toHtmlEscaped()));
}

void TransferCellView::followTask()
{
    QPointer<TransferCellView> self(this);
    auto showStatus = [](TransferCellView& cell) {
        if (cell.task_)
            cell.status_->setText(qs(cell.task_->progressMessage.value()));
    };
    auto showProgress = [](TransferCellView& cell) {
        if (!cell.task_)
            return;
        // A range of 0 to 0 makes the bar a busy indicator; otherwise the fraction is scaled and
        // truncated, e.g. 0.2376 shows as 237.
        if (cell.task_->isIndeterminate.value())
            cell.progress_->setRange(0, 0);
        else
        {
            cell.progress_->setRange(0, 1000);
            cell.progress_->setValue(static_cast<int>(cell.task_->fractionCompleted.value() * 1000));
        }
    };
    // Each observer may fire on any thread, so all of them go through onMain; they live in members
    // so that refresh() can replace them.
    stateObserver_ = task_->state.observe(
        [self](const TransferState&, const TransferState&) { onMain(self, &TransferCellView::updateState); });
    messageObserver_ = task_->progressMessage.observe(
        [self, showStatus](const std::string&, const std::string&) { onMain(self, showStatus); });
    fractionObserver_ = task_->fractionCompleted.observe(
        [self, showProgress](const double&, const double&) { onMain(self, showProgress); });
    indeterminateObserver_ = task_->isIndeterminate.observe(
        [self, showProgress](const bool&, const bool&) { onMain(self, showProgress); });
    imageObserver_ = task_->representedImage.observe(
        [self](const TransferIcon&, const TransferIcon&) { onMain(self, &TransferCellView::showFileImage); });
    // The current message, progress and picture are shown at once rather than waiting for the
    // first change.
    showStatus(*this);
    showProgress(*this);
    showFileImage();
}

void TransferCellView::showFileImage()
{
    if (!task_)
        return;
    auto [image, name] = transferImage(task_->representedImage.value(), *style());
    fileImage_->setPixmap(QPixmap::fromImage(image));
    fileImageName_ = name;
}

// Progress and Stop show only while running; Resume only when stopped and the download is not
// complete; the direction picture is chosen from upload or download and running or not, and
// imageName_ records which.
void TransferCellView::updateState()
{
    requireMain("TransferCellView::updateState");
    if (!task_)
        return;
    describe();
    const bool running = isRunning(*task_);
    const bool upload = task_->model().kind == TransferKind::uploading;
    progress_->setVisible(running);
    stop_->setVisible(running);
    resume_->setVisible(!running && !task_->model().isCompleteDownload());
    using app::ui::Images;
    const QImage& image =
        running ? (upload ? Images::transferUploading() : Images::transferDownloading())
                : (upload ? Images::transferUploadDisabled() : Images::transferDownloadDisabled());
    imageName_ = running
                     ? (upload ? QStringLiteral("TransferUploading") : QStringLiteral("TransferDownloading"))
                     : (upload ? QStringLiteral("TransferUploadDisabled")
                               : QStringLiteral("TransferDownloadDisabled"));
    image_->setPixmap(QPixmap::fromImage(image));
}

QString TransferCellView::toolTipText() const
{
    if (!task_)
        return {};
    return qs(transfers::toolTipText(*task_, app::mediumDateTimeString(task_->model().dateAdded)));
}

// Tooltips are built on demand from the task; with no text any shown tooltip is hidden and the
// event is marked ignored.
bool TransferCellView::event(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QWidget::event(event);
    const QString text = toolTipText();
    if (text.isEmpty())
    {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text, this);
    return true;
}

// The controller maps the cell back to its row, since the cell does not know its row.
void TransferCellView::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    Q_EMIT doubleClicked();
}

// A task with progress is paused; one still waiting is terminated; any other task is left as it
// is.
void TransferCellView::stopTransfer()
{
    requireMain("stopTransfer");
    if (task_ && task_->progress())
        task_->progress()->pause();
    else if (task_ && task_->isWaiting())
        task_->terminate();
}

void TransferCellView::resumeTransfer()
{
    // start(true) resumes where the transfer stopped; restartTask uses start(false) to begin
    // again.
    if (task_)
        task_->start(true);
}

void TransferCellView::revealInFinder()
{
    if (task_)
        revealOrAlert(task_->model().revealURL());
}

void TransferCellView::revealLogs()
{
    if (!task_)
        return;
    if (auto file = task_->currentLogFile())
        revealOrAlert(*file);
}

// --- TransferTableView --------------------------------------------------------------------------------

TransferTableView::TransferTableView(QWidget* parent) : QTableWidget(0, 1, parent)
{
    // One stretched column of fixed-height rows, no headers or grid, whole-row multiple selection,
    // no editing, and a context menu handled by the controller.
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(RowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void TransferTableView::keyPressEvent(QKeyEvent* event)
{
    // Delete and Backspace are taken from the table's own handling and turned into deletePressed.
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace)
    {
        Q_EMIT deletePressed();
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

// --- TransferViewController ---------------------------------------------------------------------------

void TransferViewController::setFrontWindowContentHeight(FrontWindowContentHeight provider)
{
    frontWindowSlot() = std::move(provider);
}

// Without a manager the shared one is used; every row index refers to this manager's tasks().
TransferViewController::TransferViewController(const std::shared_ptr<TransferManager>& manager,
                                               QWidget* parent)
    : QWidget(parent), manager_(manager ? manager : TransferManager::shared())
{
    requireMain("TransferViewController");
    header_ = new QWidget(this);
    // Clear removes only idle tasks, through the manager; rows disappear when its removal
    // notification arrives.
    auto* clear = new QPushButton(QStringLiteral("Clear"), header_);
    clear->setObjectName(QStringLiteral("clearButton"));
    connect(clear, &QPushButton::clicked, this, &TransferViewController::clearTasks);
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(8, 4, 8, 4);
    headerLayout->addStretch(1);
    headerLayout->addWidget(clear);

    table_ = new TransferTableView(this);
    table_->setFixedWidth(ListWidth);
    menu_ = new QMenu(this);
    connect(table_, &TransferTableView::deletePressed, this, &TransferViewController::deleteSelected);
    connect(table_, &QTableWidget::doubleClicked, this,
            [this](const QModelIndex& index) { doubleClickOnRow(index.row()); });
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        // The clicked row is recorded before the menu is built; a click below the last row gives
        // -1, clickedTask() is then null, and no menu appears.
        clickedRow_ = table_->rowAt(point.y());
        if (QMenu* menu = menuNeedsUpdate())
            menu->popup(table_->viewport()->mapToGlobal(point));
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    layout->addWidget(table_);
    reloadRows();
}

TransferViewController::~TransferViewController() = default;

TransferCellView* TransferViewController::cellAt(int row) const
{
    return qobject_cast<TransferCellView*>(table_->cellWidget(row, 0));
}

double TransferViewController::taskItemHeight() const
{
    return table_->verticalHeader()->defaultSectionSize();
}

int TransferViewController::listHeight() const { return table_->height(); }

std::shared_ptr<TransferTask> TransferViewController::clickedTask() const
{
    const auto& tasks = manager_->tasks();
    // A row outside the manager's current list yields no task, which callers treat as nothing to
    // do.
    if (clickedRow_ < 0 || static_cast<std::size_t>(clickedRow_) >= tasks.size())
        return nullptr;
    return tasks[static_cast<std::size_t>(clickedRow_)];
}

void TransferViewController::reloadRows()
{
    // All rows are dropped and rebuilt from every current task index.
    table_->setRowCount(0);
    IndexSet all;
    for (std::size_t i = 0; i < manager_->tasks().size(); ++i)
        all.insert(i);
    insertRows(all);
}

void TransferViewController::insertRows(const IndexSet& indexes)
{
    for (std::size_t index : indexes)
    {
        if (index >= manager_->tasks().size())
            continue;
        // Each index is the task's position after the insertion, so the table row is inserted at
        // that same position to keep row i equal to tasks()[i].
        const int row = static_cast<int>(index);
        table_->insertRow(row);
        const auto& task = manager_->tasks()[index];
        // A profile renamed since shows its new name.
        task->model().refreshFromProfile();
        auto* cell = new TransferCellView;
        cell->setObjectValue(task);
        // The row is looked up at the time of the click from the cell's position, because
        // insertions and removals above may have moved it.
        connect(cell, &TransferCellView::doubleClicked, this,
                [this, cell] { doubleClickOnRow(table_->indexAt(cell->geometry().center()).row()); });
        table_->setCellWidget(row, 0, cell);
    }
    updateListHeight();
}

void TransferViewController::removeRows(const IndexSet& indexes)
{
    // Rows are removed from the end of the set backwards, so that, with indexes in ascending
    // order, removing one never shifts another still to go: for {1, 3}, row 3 goes before row 1.
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
        if (static_cast<int>(*it) < table_->rowCount())
            table_->removeRow(static_cast<int>(*it));
    updateListHeight();
}

void TransferViewController::updateListHeight()
{
    // The header's height, plus 40, is measured once, on first use.
    if (headerHeight_ == 0)
        headerHeight_ = header_->sizeHint().height() + 40;
    // Example: 10 rows with a 1-pixel frame need 642; with 400 of room and a header height of 70
    // the table gets 330; an empty list needs only 2 and is raised to one row, 64.
    const double content = table_->rowCount() * taskItemHeight() + 2 * table_->frameWidth();
    std::optional<double> front;
    if (auto& provider = frontWindowSlot())
        front = provider();
    double room = front.value_or(DefaultRoom);
    // The whole list fits its screen, however tall the window it was opened from.
    if (auto screen = screenRoom())
        room = std::min(room, static_cast<double>(screen->height()));
    room -= headerHeight_;
    double height = std::min(content, room);
    height = std::max(height, taskItemHeight());
    table_->setFixedHeight(static_cast<int>(height));
    // A popover follows the list both ways: a top-level window by itself only grows to what its layout
    // needs, never shrinks back.
    if (isWindow())
    {
        if (QLayout* box = layout())
            box->activate();
        resize(width(), sizeHint().height());
    }
}

void TransferViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Observers still present mean the list is already following the manager, so nothing is
    // reloaded.
    if (taskInsertionObserver_)
        return;
    // Changes made while hidden are read afresh.
    reloadRows();
    QPointer<TransferViewController> self(this);
    auto& center = foundation::NotificationCenter::defaultCenter();
    taskInsertionObserver_ = center.addObserver(
        std::string(TransferManagerDidInsertTaskNotificationName), manager_.get(), nullptr,
        [self](const foundation::Notification& note) {
            requireMain("the list's insertion handler");
            const auto* indexes = note.info<IndexSet>("indexSet");
            if (!self || !indexes || indexes->empty())
                return;
            self->insertRows(*indexes);
            // After an insertion the table scrolls to the first new row.
            self->table_->scrollTo(self->table_->model()->index(static_cast<int>(*indexes->begin()), 0));
        });
    taskRemovalObserver_ =
        center.addObserver(std::string(TransferManagerDidRemoveTaskNotificationName), manager_.get(), nullptr,
                           [self](const foundation::Notification& note) {
                               requireMain("the list's removal handler");
                               const auto* indexes = note.info<IndexSet>("indexSet");
                               if (self && indexes)
                                   self->removeRows(*indexes);
                           });
}

std::optional<QRect> TransferViewController::screenRoom() const
{
    // The screen of the window the list was opened from, else the list's own; the available
    // geometry leaves out panels and docks.
    QScreen* shown = anchor_ ? anchor_->window()->screen() : screen();
    if (!shown)
        return std::nullopt;
    return shown->availableGeometry();
}

void TransferViewController::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    keepOnScreen();
}

void TransferViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    keepOnScreen();
}

void TransferViewController::mousePressEvent(QMouseEvent* event)
{
    // A popup receives presses outside its own rectangle; only those close the list and are passed
    // on.
    if (!isWindow() || rect().contains(event->position().toPoint()))
        return QWidget::mousePressEvent(event);
    const QPoint global = event->globalPosition().toPoint();
    // The anchor is copied into a local guarded pointer before close(), which may hide or delete
    // the list.
    QPointer<QWidget> anchor = anchor_;
    close();
    // The list is gone from under the pointer now: the widget there is the one the click was for. The
    // button that opened the list only closes it, and a window behind a modal one takes no click.
    QWidget* target = QApplication::widgetAt(global);
    // A click on the button that opened the list, or anything inside it, only closes the list and
    // is not passed on, so the list is not reopened straight away.
    if (!target || (anchor && (target == anchor || anchor->isAncestorOf(target))))
        return;
    QWidget* window = target->window();
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != window)
        return;
    window->raise();
    window->activateWindow();
    // The press is re-sent to the widget under the pointer in its own coordinates; a
    // ReleaseForwarder then delivers the matching release, which Qt would drop.
    QMouseEvent press(QEvent::MouseButtonPress, target->mapFromGlobal(event->globalPosition()),
                      event->globalPosition(), event->button(), event->buttons(), event->modifiers());
    QPointer<QWidget> pressed = target;
    QApplication::sendEvent(target, &press);
    if (pressed)
        new ReleaseForwarder(pressed, event->button());
}

void TransferViewController::keepOnScreen()
{
    if (!isWindow() || placing_)
        return;
    // Clamps the frame into the available area. Example: with 1920 of width from 0, a 420-wide
    // frame at x 1700 moves to x 1500; a frame wider than the room ends up at the left edge.
    const auto room = screenRoom();
    if (!room)
        return;
    const QRect frame = frameGeometry();
    QPoint place = frame.topLeft();
    place.setX(std::max(room->left(), std::min(place.x(), room->right() + 1 - frame.width())));
    place.setY(std::max(room->top(), std::min(place.y(), room->bottom() + 1 - frame.height())));
    if (place == frame.topLeft())
        return;
    // move() raises moveEvent, which calls back here; placing_ stops that from recursing.
    placing_ = true;
    move(place);
    placing_ = false;
}

void TransferViewController::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A hidden list stops following the manager; showEvent reloads and subscribes again.
    taskInsertionObserver_ = {};
    taskRemovalObserver_ = {};
}

QMenu* TransferViewController::menuNeedsUpdate()
{
    auto task = clickedTask();
    if (!task)
        return nullptr;
    // The clicked row alone is selected, so the menu visibly acts on it; the menu is rebuilt from
    // contextMenuActions for that task each time.
    table_->clearSelection();
    table_->selectRow(clickedRow_);
    menu_->clear();
    for (TransferListAction action : contextMenuActions(*task))
        menu_->addAction(actionTitle(action), this, [this, action] { run(action); });
    return menu_;
}

void TransferViewController::run(TransferListAction action)
{
    using A = TransferListAction;
    switch (action)
    {
        case A::open: return openLocalFile();
        case A::reveal: return revealInFinder();
        case A::stop: return stopTask();
        case A::resume: return resumeTask();
        case A::restart: return restartTask();
        case A::revealLogs: return revealLogs();
        case A::copyAddress: return copyAddress();
        case A::remove: return removeTask();
    }
}

// Reveal actions run through the clicked row's cell, so they behave as that cell's own buttons do.
void TransferViewController::forwardToClickedCell(void (TransferCellView::*action)())
{
    if (clickedRow_ < 0 || clickedRow_ >= table_->rowCount())
        return;
    if (auto* cell = cellAt(clickedRow_))
        (cell->*action)();
}

void TransferViewController::clearTasks() { manager_->removeIdleTasks(); }

void TransferViewController::openLocalFile()
{
    auto task = clickedTask();
    if (!task)
        return;
    const auto& model = task->model();
    // An upload opens its local source; a download opens what revealURL names.
    const fs::path file = model.kind == TransferKind::uploading ? model.localURL : model.revealURL();
    if (itemExists(file))
    {
        misc::ui::Workspace::shared().openFile(qs(file.string()));
        return;
    }
    showTransferAlert(qs(LocalizedStrings::shellTransferCannotOpenAlertMessage()),
                      qs(app::formatString(LocalizedStrings::shellTransferCannotOpenAlertInformative(),
                                           {file.filename().string()})));
}

void TransferViewController::revealInFinder() { forwardToClickedCell(&TransferCellView::revealInFinder); }

void TransferViewController::revealLogs() { forwardToClickedCell(&TransferCellView::revealLogs); }

void TransferViewController::stopTask()
{
    requireMain("stopTask");
    auto task = clickedTask();
    if (task && task->progress())
        task->progress()->pause();
    else if (task && task->isWaiting())
        task->terminate();
}

void TransferViewController::resumeTask()
{
    if (auto task = clickedTask())
        task->start(true);
}

void TransferViewController::restartTask()
{
    if (auto task = clickedTask())
        task->start(false);
}

void TransferViewController::copyAddress()
{
    auto task = clickedTask();
    if (!task || !task->model().sftpURL)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared first so no older format remains alongside the new text.
    clipboard->clear();
    clipboard->setText(qs(*task->model().sftpURL));
}

void TransferViewController::removeTask()
{
    // The clicked row's index is valid here, since clickedTask() found a task at it.
    if (clickedTask())
        manager_->removeTasks({static_cast<std::size_t>(clickedRow_)});
}

void TransferViewController::deleteSelected()
{
    IndexSet selected;
    // Only selected rows that still have a task are passed to the manager.
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        if (static_cast<std::size_t>(index.row()) < manager_->tasks().size())
            selected.insert(static_cast<std::size_t>(index.row()));
    if (!selected.empty())
        manager_->removeTasks(selected);
}

// A double click selects its row alone and runs the action doubleClickAction chooses for the task.
void TransferViewController::doubleClickOnRow(int row)
{
    clickedRow_ = row;
    auto task = clickedTask();
    if (!task)
        return;
    table_->clearSelection();
    table_->selectRow(row);
    run(doubleClickAction(*task));
}

// Only one list exists at a time: a previous one is deleted later, and the new one opens as a
// popup under the anchor's bottom-left corner, where keepOnScreen clamps it onto the screen.
TransferViewController* presentTransferList(QWidget* anchor, const std::shared_ptr<TransferManager>& manager)
{
    requireMain("presentTransferList");
    static QPointer<TransferViewController> previous;
    if (previous)
        previous->deleteLater();
    auto* list = new TransferViewController(manager);
    list->setWindowFlags(Qt::Popup);
    list->setWindowTitle(QStringLiteral("Transfers"));
    list->setAnchor(anchor);
    if (anchor)
        list->move(anchor->mapToGlobal(QPoint(0, anchor->height())));
    list->show();
    previous = list;
    return list;
}

} // namespace velk::transfers::ui
