/*
 * Qt view of the Sync preferences pane: a service-type pop-up, a label holding the sync folder's
 * path, and a last-sync row, stacked top to bottom. The decisions are made by a SyncPreferences
 * object, which is built with the preferences, sync, interaction and clock services and with this
 * widget as its SyncPreferencesView. That object calls back into the widget through
 * selectServiceTag, showControls, showLastSyncedMoment and window. Show and hide events are passed
 * on to it. The folder label is refreshed both from a binding on syncServiceFolderURL and from the
 * folder-availability observer, and the destructor drops that observer before the pane.
 */
#include <VelkSettingsUI/SyncPreferencesWidget.hpp>

#include <VelkAppUI/QtUserInteraction.hpp>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velk::settings::ui
{

namespace
{

QString qText(const std::string& text) { return QString::fromStdString(text); }

// Creates a horizontal row, appends it to the given vertical layout, which then owns it, and
// returns it so the caller can fill it.
QHBoxLayout* row(QVBoxLayout* into)
{
    auto* made = new QHBoxLayout;
    into->addLayout(made);
    return made;
}

} // namespace

SyncPreferencesWidget::SyncPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), bindings_(services.preferences), services_(services)
{
    setWindowTitle(tr("Sync"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);
    auto* serviceRow = row(layout);
    serviceRow->addWidget(new QLabel(tr("Sync profiles with:"), this));
    syncServiceTypeButton = new QComboBox(this);
    syncServiceTypeButton->setObjectName("syncServiceTypeButton");
    // iCloud Drive does not exist on this desktop: that choice is not offered.
    for (auto type : {profiles::VelkSync::ServiceType::none, profiles::VelkSync::ServiceType::folder})
        syncServiceTypeButton->addItem(qText(syncServiceName(type)), static_cast<int>(type));
    // Stretch factor 1 gives the pop-up the row's spare width beside its label.
    serviceRow->addWidget(syncServiceTypeButton, 1);

    // The label's top spacing holds the folder path control, as the layout constraint leaves room for it.
    lastSyncedLabelTopSpacer = new QWidget(this);
    auto* spacerLayout = new QVBoxLayout(lastSyncedLabelTopSpacer);
    spacerLayout->setContentsMargins(0, 0, 0, 0);
    folderPathControl = new QLabel(lastSyncedLabelTopSpacer);
    folderPathControl->setObjectName("folderPathControl");
    folderPathControl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    spacerLayout->addWidget(folderPathControl, 0, Qt::AlignTop);
    layout->addWidget(lastSyncedLabelTopSpacer);
    // Reruns showFolderPath when the syncServiceFolderURL key changes, so a folder chosen
    // elsewhere shows here.
    bindings_.follow(folderPathControl, "syncServiceFolderURL", [this] { showFolderPath(); });
    // Sync reports on the main thread; the label follows on the next turn of the event loop.
    folderAvailableObserver_ = services.sync.folderAvailable.observe([this](bool, bool) {
        // Queued with this widget as the context, so the label is updated after the observer's
        // callback has returned and not on a widget already destroyed.
        QMetaObject::invokeMethod(
            this, [this] { showFolderPath(); }, Qt::QueuedConnection);
    });

    lastSyncedRow_ = new QWidget(this);
    auto* lastRow = new QHBoxLayout(lastSyncedRow_);
    lastRow->setContentsMargins(0, 0, 0, 0);
    lastRow->addWidget(new QLabel(tr("Last sync:"), lastSyncedRow_));
    lastSyncedLabel = new QLabel(lastSyncedRow_);
    lastSyncedLabel->setObjectName("lastSyncedLabel");
    lastRow->addWidget(lastSyncedLabel, 1);
    layout->addWidget(lastSyncedRow_);
    // With zero spacing, the gap above the last-sync row comes only from the spacer's fixed height
    // set in showControls.
    layout->setSpacing(0);
    layout->addStretch();

    // The pane is created only after every control exists, because viewDidLoad below calls back
    // into the view.
    SyncPreferencesView& view = *this;
    pane_ = std::make_unique<SyncPreferences>(
        SyncPreferences::Environment{preferences, services.sync, services.interaction, services.now}, view);
    // An alert or a panel runs from this slot, never inside main-queue work.
    connect(syncServiceTypeButton, &QComboBox::activated, this, [this](int index) {
        pane_->changeSyncServiceType(syncServiceTypeButton->itemData(index).toInt());
    });
    // Called last, once the pane and the pop-up's handler are both in place.
    pane_->viewDidLoad();
}

SyncPreferencesWidget::~SyncPreferencesWidget()
{
    // The observer goes first, so no further availability callback queues work while the pane is
    // torn down.
    folderAvailableObserver_.reset();
    pane_.reset();
}

void SyncPreferencesWidget::showFolderPath()
{
    const auto folder = services_.preferences.syncServiceFolderURL();
    // With no folder chosen, the label is empty. For example, a chosen folder /mnt/share while
    // folderAvailable is false reads "/mnt/share (unavailable: sync starts when it appears)".
    auto text = folder ? qText(folder->string()) : QString();
    // A share not mounted yet: the folder stays chosen and sync waits for it.
    if (folder && !services_.sync.folderAvailable.value())
        text = tr("%1 (unavailable: sync starts when it appears)").arg(text);
    folderPathControl->setText(text);
}

void SyncPreferencesWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The base handling runs first, so the pane is told once the widget is already shown.
    pane_->viewWillAppear();
}

void SyncPreferencesWidget::hideEvent(QHideEvent* event)
{
    // The pane is told before the base handling hides the widget.
    pane_->viewWillDisappear();
    QWidget::hideEvent(event);
}

void SyncPreferencesWidget::selectServiceTag(int tag)
{
    // The blocker keeps a selection made by the pane from emitting the pop-up's change signals;
    // findData gives -1, that is no selection, for an unknown tag.
    const QSignalBlocker blocker(syncServiceTypeButton);
    syncServiceTypeButton->setCurrentIndex(syncServiceTypeButton->findData(tag));
}

void SyncPreferencesWidget::showControls(const SyncControls& controls)
{
    folderPathControl->setVisible(controls.showFolderPathControl);
    lastSyncedRow_->setVisible(controls.showLastSyncedLabel);
    // The pane's spacing becomes the spacer's fixed height, converted to int. Because the spacer
    // also holds the folder path label, it sets the room that label gets.
    lastSyncedLabelTopSpacer->setFixedHeight(static_cast<int>(controls.lastSyncedLabelTopSpacing));
}

void SyncPreferencesWidget::showLastSyncedMoment(const std::string& text)
{
    lastSyncedLabel->setText(qText(text));
}

profiles::WindowHandle SyncPreferencesWidget::window() const
{
    // Handle of the top-level window that holds this widget, handed to the pane.
    return app::ui::windowHandle(QWidget::window());
}

} // namespace velk::settings::ui
