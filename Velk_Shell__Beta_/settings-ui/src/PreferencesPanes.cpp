/*
 * Builds the General, Tabs, Sync and Advanced preference panes as Qt widgets over pane objects
 * that hold the logic. Each constructor lays out its controls and binds the simple ones to
 * preference properties through PreferenceBindings. It then forwards user actions to its pane, and
 * shows the pane's answers as returned values or, for Sync, through SyncPreferencesView calls on
 * the widget. Programmatic selection is done under QSignalBlocker, or through signals such as
 * activated and clicked that fire only on user action, so showing a value does not write it back.
 */
#include <VelkSettingsUI/PreferencesPanes.hpp>

#include <VelkSettingsUI/FontSettingsSheet.hpp>

#include <VelkAppUI/Images.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkAppUI/TextFields.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <MiscUI/Panels.hpp>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

namespace velk::settings::ui
{

namespace
{

QString qText(const std::string& text) { return QString::fromStdString(text); }

// The text is trimmed first, so an empty or all-blank field maps to nullopt; for example "   "
// passes nullopt to the setter instead of three spaces.
std::optional<std::string> fieldValue(const QLineEdit* field)
{
    const auto text = field->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text.toStdString();
}

// Appends a new horizontal row to the given column; the column layout becomes its parent.
QHBoxLayout* row(QVBoxLayout* into)
{
    auto* made = new QHBoxLayout;
    into->addLayout(made);
    return made;
}

} // namespace

// --- Bindings --------------------------------------------------------------------------------------------

void PreferenceBindings::follow(QObject* context, std::string_view property,
                                const std::function<void()>& refresh)
{
    // The immediate call makes the control show the stored value before any change has been
    // reported.
    refresh();
    // The QPointer turns null once the context widget is destroyed, so reports that arrive after
    // that are dropped instead of touching a deleted control.
    QPointer<QObject> guard(context);
    // The setter's thread reports; the control changes on its own thread.
    tokens_.push_back(preferences_.observe(property, [guard, refresh] {
        if (!guard)
            return;
        // On another thread, the refresh is queued to the context's thread through invokeMethod;
        // if the context is destroyed before the queued call runs, Qt discards the call.
        if (QThread::currentThread() == guard->thread())
            refresh();
        else
            QMetaObject::invokeMethod(guard.data(), refresh, Qt::QueuedConnection);
    }));
}

// Two-way binding: the refresh pulls the value through the getter, and toggled pushes it through
// the setter. The preferences object is captured by reference, so it must outlive the box; the box
// is the connection context, so the connection ends with the box.
void PreferenceBindings::checkBox(QCheckBox* box, std::string_view property,
                                  bool (profiles::VelkPreferences::*getter)() const,
                                  void (profiles::VelkPreferences::*setter)(bool))
{
    auto& preferences = preferences_;
    follow(box, property, [box, &preferences, getter] {
        // Without the blocker, setChecked would emit toggled and the setter would store the value
        // that was just read.
        const QSignalBlocker blocker(box);
        box->setChecked((preferences.*getter)());
    });
    QObject::connect(box, &QCheckBox::toggled, box,
                     [&preferences, setter](bool checked) { (preferences.*setter)(checked); });
}

// --- General ---------------------------------------------------------------------------------------------

GeneralPreferencesWidget::GeneralPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), services_(services),
      pane_({services.preferences, services.interaction, services.workspace, services.center}),
      bindings_(services.preferences)
{
    setWindowTitle(tr("General"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    // Downloads: the folder item (0), asking on each download (2), and choosing another folder.
    downloadLocationButton = new QComboBox(this);
    downloadLocationButton->setObjectName("downloadLocationButton");
    // Placeholder text for the folder item; the fileDownloadLocation refresh below fills in its
    // text, tooltip and icon.
    downloadLocationButton->addItem(QString());
    // The separators make the final order folder 0, separator 1, ask 2, separator 3, Other… 4;
    // indices 1 and 3 can't be chosen.
    downloadLocationButton->insertSeparator(1);
    downloadLocationButton->addItem(tr("Ask for each download"));
    downloadLocationButton->insertSeparator(3);
    downloadLocationButton->addItem(tr("Other\u2026"));
    // Only the folder's last path component becomes the item text, and the full path becomes its
    // tooltip; for example /home/u/Downloads reads Downloads. With no folder stored, the item
    // reads No folder and the tooltip is empty.
    bindings_.follow(downloadLocationButton, "fileDownloadLocation", [this, &preferences] {
        const auto folder = preferences.fileDownloadLocation();
        downloadLocationButton->setItemText(DownloadFolderIndex,
                                            folder ? qText(folder->filename().string()) : tr("No folder"));
        downloadLocationButton->setItemData(DownloadFolderIndex, folder ? qText(folder->string()) : QString(),
                                            Qt::ToolTipRole);
        downloadLocationButton->setItemIcon(DownloadFolderIndex,
                                            QPixmap::fromImage(app::ui::Images::folder()));
    });
    // The ask setting decides which item is selected, so its refresh asks the pane for the index
    // instead of computing it here.
    bindings_.follow(downloadLocationButton, "askForEachDownload", [this] {
        const QSignalBlocker blocker(downloadLocationButton);
        downloadLocationButton->setCurrentIndex(pane_.downloadMenuIndex());
    });
    // activated fires only on a user choice, including a second pick of the same item, so the
    // programmatic setCurrentIndex calls in this class never reach downloadItemActivated.
    connect(downloadLocationButton, &QComboBox::activated, this,
            &GeneralPreferencesWidget::downloadItemActivated);
    form->addRow(tr("Save downloads to:"), downloadLocationButton);

    // Meta key: which Alt key acts as Meta, and whether it does at all.
    auto* metaBox = new QWidget(this);
    auto* metaLayout = new QVBoxLayout(metaBox);
    metaLayout->setContentsMargins(0, 0, 0, 0);
    useOptionAsMetaCheckBox = new QCheckBox(tr("Use Alt as Meta key"), metaBox);
    bindings_.checkBox(useOptionAsMetaCheckBox, "useOptionAsMeta",
                       &profiles::VelkPreferences::useOptionAsMeta,
                       &profiles::VelkPreferences::setUseOptionAsMeta);
    metaLayout->addWidget(useOptionAsMetaCheckBox);
    // One-at-a-time behaviour for the Meta radios is done by hand in the idClicked handler below,
    // not by the group.
    metaKeyGroup_ = new QButtonGroup(this);
    metaKeyGroup_->setExclusive(false); // a stored value of none of the three shows no radio on
    // Each entry pairs the member pointer to fill with its caption and its group id; that id is
    // the tag the pane receives.
    const std::pair<QRadioButton**, std::pair<QString, int>> metaButtons[] = {
        {&metaKeyLeftButton, {tr("Left Alt"), MetaKeyLeftTag}},
        {&metaKeyRightButton, {tr("Right Alt"), MetaKeyRightTag}},
        {&metaKeyBothButton, {tr("Both Alt keys"), MetaKeyBothTag}},
    };
    for (const auto& [field, spec] : metaButtons)
    {
        *field = new QRadioButton(spec.first, metaBox);
        (*field)->setAutoExclusive(false);
        metaKeyGroup_->addButton(*field, spec.second);
        metaLayout->addWidget(*field);
    }
    // Because the group isn't exclusive, clicking the radio that is already on would turn it off.
    // The loop checks the radio whose id is the clicked tag and clears the others, so clicking
    // Right Alt leaves only Right Alt on. The pane then stores the tag.
    connect(metaKeyGroup_, &QButtonGroup::idClicked, this, [this](int tag) {
        for (auto* button : metaKeyGroup_->buttons())
            button->setChecked(metaKeyGroup_->id(button) == tag);
        pane_.changeMetaKeyOption(tag);
    });
    form->addRow(tr("Meta key:"), metaBox);

    // Cursor shape.
    auto* cursorBox = new QWidget(this);
    auto* cursorLayout = new QVBoxLayout(cursorBox);
    cursorLayout->setContentsMargins(0, 0, 0, 0);
    auto* cursorGroup = new QButtonGroup(this);
    // This group keeps Qt's default exclusivity, so after any user click exactly one cursor radio
    // is on.
    const std::pair<QRadioButton**, profiles::CursorShape> cursorButtons[] = {
        {&cursorBlockButton, profiles::CursorShape::block},
        {&cursorBeamButton, profiles::CursorShape::beam},
        {&cursorUnderlineButton, profiles::CursorShape::underline},
    };
    for (const auto& [field, shape] : cursorButtons)
    {
        *field = new QRadioButton(qText(std::string(profiles::displayText(shape))), cursorBox);
        cursorGroup->addButton(*field);
        cursorLayout->addWidget(*field);
        // The init-capture copies the structured binding's value, which a C++17 lambda can't
        // capture by name. clicked fires only on user action, so loadRadios' setChecked calls
        // don't reach changeCursorShape.
        connect(*field, &QRadioButton::clicked, this,
                [this, shape = shape] { pane_.changeCursorShape(shape); });
    }
    form->addRow(tr("Cursor:"), cursorBox);

    // Font and drawing.
    auto* fontRow = new QHBoxLayout;
    fontLabel = new QLabel(this);
    fontLabel->setObjectName("fontLabel");
    changeFontButton = new QPushButton(tr("Change\u2026"), this);
    fontRow->addWidget(fontLabel, 1);
    fontRow->addWidget(changeFontButton);
    // Shows the font name followed by its point size; for example, a font named Mono at 12 points
    // reads "Mono 12".
    bindings_.follow(fontLabel, "terminalFont", [this, &preferences] {
        const auto font = preferences.terminalFont();
        fontLabel->setText(QStringLiteral("%1 %2").arg(qText(font.name)).arg(font.pointSize));
    });
    connect(changeFontButton, &QPushButton::clicked, this, [this] { showFontSheet(); });
    form->addRow(tr("Terminal font:"), fontRow);
    thinStrokesCheckBox = new QCheckBox(tr("Use thin strokes"), this);
    // Qt runs the slots of one signal in connection order. The setter connected by this call
    // therefore stores the new value before switchUseThinStrokesMode, connected just after, runs;
    // swapping the two connects would reverse that.
    bindings_.checkBox(thinStrokesCheckBox, "useThinStrokes", &profiles::VelkPreferences::useThinStrokes,
                       &profiles::VelkPreferences::setUseThinStrokes);
    // After the binding wrote the setting.
    connect(thinStrokesCheckBox, &QCheckBox::toggled, this, [this] { pane_.switchUseThinStrokesMode(); });
    form->addRow(QString(), thinStrokesCheckBox);

    // Terminal behaviour.
    audibleBellCheckBox = new QCheckBox(tr("Audible bell"), this);
    bindings_.checkBox(audibleBellCheckBox, "audibleBell", &profiles::VelkPreferences::audibleBell,
                       &profiles::VelkPreferences::setAudibleBell);
    dimensionsInTitleCheckBox = new QCheckBox(tr("Show dimensions in the tab title"), this);
    bindings_.checkBox(dimensionsInTitleCheckBox, "displayDimensionsInTitle",
                       &profiles::VelkPreferences::displayDimensionsInTitle,
                       &profiles::VelkPreferences::setDisplayDimensionsInTitle);
    // Transfers notify only when they fail: the label says so.
    transferNotificationCheckBox = new QCheckBox(tr("Notify when file transfers fail"), this);
    bindings_.checkBox(transferNotificationCheckBox, "sendTransferNotification",
                       &profiles::VelkPreferences::sendTransferNotification,
                       &profiles::VelkPreferences::setSendTransferNotification);
    form->addRow(tr("Terminal:"), audibleBellCheckBox);
    form->addRow(QString(), dimensionsInTitleCheckBox);
    form->addRow(QString(), transferNotificationCheckBox);

    // Output tracking.
    trackOutputCheckBox = new QCheckBox(tr("Save shell output to files"), this);
    bindings_.checkBox(trackOutputCheckBox, "trackOutput", &profiles::VelkPreferences::trackOutput,
                       &profiles::VelkPreferences::setTrackOutput);
    trackHumanReadableCheckBox = new QCheckBox(tr("Save as readable text (without control sequences)"), this);
    bindings_.checkBox(trackHumanReadableCheckBox, "trackHumanReadable",
                       &profiles::VelkPreferences::trackHumanReadable,
                       &profiles::VelkPreferences::setTrackHumanReadable);
    auto* pathRow = new QHBoxLayout;
    trackOutputPathLabel = new QLabel(this);
    trackOutputPathLabel->setObjectName("trackOutputPathLabel");
    // Mouse selection lets the user copy the path from the label.
    trackOutputPathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chooseTrackOutputButton = new QPushButton(tr("Choose\u2026"), this);
    revealTrackOutputButton = new QPushButton(qText(app::LocalizedStrings::commonActionReveal()), this);
    pathRow->addWidget(trackOutputPathLabel, 1);
    pathRow->addWidget(chooseTrackOutputButton);
    pathRow->addWidget(revealTrackOutputButton);
    // The label shows the whole output folder path as a string, refreshed whenever trackOutputURL
    // is reported changed.
    bindings_.follow(trackOutputPathLabel, "trackOutputURL", [this, &preferences] {
        trackOutputPathLabel->setText(qText(preferences.trackOutputURL().string()));
    });
    connect(chooseTrackOutputButton, &QPushButton::clicked, this,
            [this] { pane_.openTrackOutputSelectionPanel(app::ui::windowHandle(window())); });
    connect(revealTrackOutputButton, &QPushButton::clicked, this,
            [this] { pane_.showTrackOutputPathInFileManager(); });
    form->addRow(tr("Shell output:"), trackOutputCheckBox);
    form->addRow(QString(), trackHumanReadableCheckBox);
    form->addRow(tr("Folder:"), pathRow);
    layout->addStretch();

    // Must run after both radio sets are built, since it dereferences every radio member. It isn't
    // bound to a property, so it sets the radios from the pane only here.
    loadRadios();
}

void GeneralPreferencesWidget::loadRadios()
{
    // Read once, when the pane loads.
    for (auto* button : metaKeyGroup_->buttons())
        button->setChecked(false);
    // Clearing first means a nullopt tag leaves no radio on from an earlier call.
    if (auto tag = pane_.metaKeyTag())
        metaKeyGroup_->button(*tag)->setChecked(true);
    // The switch has no default, so a shape outside these three leaves the cursor radios as they
    // were.
    switch (pane_.cursorShape())
    {
        case profiles::CursorShape::block: cursorBlockButton->setChecked(true); break;
        case profiles::CursorShape::beam: cursorBeamButton->setChecked(true); break;
        case profiles::CursorShape::underline: cursorUnderlineButton->setChecked(true); break;
    }
}

void GeneralPreferencesWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The download menu index is read again on every show, on top of the two follow bindings; the
    // blocker keeps currentIndexChanged listeners quiet.
    const QSignalBlocker blocker(downloadLocationButton);
    downloadLocationButton->setCurrentIndex(pane_.downloadMenuIndex());
}

void GeneralPreferencesWidget::downloadItemActivated(int index)
{
    if (index == DownloadFolderIndex)
    {
        pane_.selectFileDownloadLocationMode();
    }
    else if (index == DownloadAskEachIndex)
    {
        pane_.selectAskForEachDownloadMode();
    }
    else
    {
        // For Other…, the pane runs its folder panel and returns the index to show. The combo
        // shows that index instead of staying on Other…, and the blocker keeps the reselection
        // silent.
        const int shown = pane_.openDownloadLocationSelectionPanel(app::ui::windowHandle(window()));
        const QSignalBlocker blocker(downloadLocationButton);
        downloadLocationButton->setCurrentIndex(shown);
    }
}

bool GeneralPreferencesWidget::showFontSheet()
{
    // A factory in the services supplies the font catalog when one is set; otherwise the
    // fixed-pitch Qt catalog is made. The catalog is declared before the sheet, so it is destroyed
    // after the sheet that refers to it.
    auto catalog =
        services_.fontCatalog ? services_.fontCatalog() : std::make_unique<QtFixedPitchFontCatalog>();
    FontSettingsSheet sheet(services_.preferences, *catalog, services_.center, window());
    // The hook is queued with the sheet as context. It runs from the modal event loop once the
    // sheet is running, and Qt drops it if the sheet is gone first.
    if (onFontSheetShown)
        QMetaObject::invokeMethod(
            &sheet, [this, &sheet] { onFontSheetShown(sheet); }, Qt::QueuedConnection);
    // Returns true only when the sheet ends accepted; any other result counts as false.
    return misc::ui::runSheetModal(sheet, window()) == QDialog::Accepted;
}

// --- Tabs ------------------------------------------------------------------------------------------------

TabsPreferencesWidget::TabsPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), bindings_(services.preferences)
{
    setWindowTitle(tr("Tabs"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    tabTitlePreferenceButton = new QComboBox(this);
    tabTitlePreferenceButton->setObjectName("tabTitlePreferenceButton");
    // Row 0 and row 1 are the indices passed to changeTabTitleMode and returned by tabTitleIndex.
    tabTitlePreferenceButton->addItem(tr("Profile name and terminal title"));
    tabTitlePreferenceButton->addItem(tr("Host name"));
    form->addRow(tr("Tab title:"), tabTitlePreferenceButton);

    activeNewTabOrWindowCheckBox = new QCheckBox(tr("Make a new tab or window the active one"), this);
    bindings_.checkBox(activeNewTabOrWindowCheckBox, "activeNewTabOrWindow",
                       &profiles::VelkPreferences::activeNewTabOrWindow,
                       &profiles::VelkPreferences::setActiveNewTabOrWindow);
    doubleClickOpensNewTabCheckBox = new QCheckBox(tr("Double-clicking a profile opens a new tab"), this);
    bindings_.checkBox(doubleClickOpensNewTabCheckBox, "doubleClickOpensNewTab",
                       &profiles::VelkPreferences::doubleClickOpensNewTab,
                       &profiles::VelkPreferences::setDoubleClickOpensNewTab);
    switchTabsWithShortcutsCheckBox = new QCheckBox(tr("Switch tabs with Ctrl+Shift+1 to 9"), this);
    bindings_.checkBox(switchTabsWithShortcutsCheckBox, "switchTabsWithShortcuts",
                       &profiles::VelkPreferences::switchTabsWithShortcuts,
                       &profiles::VelkPreferences::setSwitchTabsWithShortcuts);
    form->addRow(tr("New tabs:"), activeNewTabOrWindowCheckBox);
    form->addRow(QString(), doubleClickOpensNewTabCheckBox);
    form->addRow(QString(), switchTabsWithShortcutsCheckBox);

    auto* texts = new QGroupBox(tr("Double-click on a profile"), this);
    auto* textsForm = new QFormLayout(texts);
    // Each entry names the label member to create and the caption of its form row; all four labels
    // wrap long text.
    const std::pair<QLabel**, QString> fields[] = {
        {&doubleClickTextField, tr("Double-click:")},
        {&shiftDoubleClickTextField, tr("Shift-double-click:")},
        {&optionDoubleClickTextField, tr("Alt-double-click:")},
        {&optionShiftDoubleClickTextField, tr("Alt-Shift-double-click:")},
    };
    for (const auto& [field, caption] : fields)
    {
        *field = new QLabel(texts);
        (*field)->setWordWrap(true);
        textsForm->addRow(caption, *field);
    }
    layout->addWidget(texts);
    layout->addStretch();

    // A QPointer lets the callback, which checks for a foreign thread, also tell whether this
    // widget still exists when it runs.
    QPointer<TabsPreferencesWidget> self(this);
    pane_ = std::make_unique<TabsPreferences>(preferences, [self](const DoubleClickTexts& shown) {
        // The texts are copied into show, so a queued call doesn't refer to the callback's
        // argument after the callback returns.
        auto show = [self, shown] {
            if (!self)
                return;
            self->doubleClickTextField->setText(qText(shown.plain));
            self->shiftDoubleClickTextField->setText(qText(shown.shift));
            self->optionDoubleClickTextField->setText(qText(shown.option));
            self->optionShiftDoubleClickTextField->setText(qText(shown.optionShift));
        };
        // Off the widget's thread, the update is queued to that thread. On its thread, or once the
        // widget is gone, show runs at once and returns at its null check.
        if (self && QThread::currentThread() != self->thread())
            QMetaObject::invokeMethod(self.data(), show, Qt::QueuedConnection);
        else
            show();
    });
    // The combo index passes straight to the pane as the tab title mode.
    connect(tabTitlePreferenceButton, &QComboBox::activated, this,
            [this](int index) { pane_->changeTabTitleMode(index); });
    // A change from elsewhere shows too (the pane itself reads it as it appears).
    bindings_.follow(tabTitlePreferenceButton, "alwaysUseHostNameAsTabTitle", [this] {
        const QSignalBlocker blocker(tabTitlePreferenceButton);
        // With no pane, index 0 is shown.
        tabTitlePreferenceButton->setCurrentIndex(pane_ ? pane_->tabTitleIndex() : 0);
    });
}

void TabsPreferencesWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    const QSignalBlocker blocker(tabTitlePreferenceButton);
    // The title mode is re-selected on every show, with signals blocked so the selection change
    // notifies no one.
    tabTitlePreferenceButton->setCurrentIndex(pane_->tabTitleIndex());
}

// --- Sync ------------------------------------------------------------------------------------------------

SyncPreferencesWidget::SyncPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), bindings_(services.preferences), services_(services)
{
    setWindowTitle(tr("Sync"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);
    auto* serviceRow = row(layout);
    serviceRow->addWidget(new QLabel(tr("Sync profiles with:"), this));
    // Item data holds each ServiceType as an int; selectServiceTag looks rows up by it, and
    // changeSyncServiceType receives it.
    syncServiceTypeButton = new QComboBox(this);
    syncServiceTypeButton->setObjectName("syncServiceTypeButton");
    // iCloud Drive does not exist on this desktop: that choice is not offered.
    for (auto type : {profiles::VelkSync::ServiceType::none, profiles::VelkSync::ServiceType::folder})
        syncServiceTypeButton->addItem(qText(syncServiceName(type)), static_cast<int>(type));
    serviceRow->addWidget(syncServiceTypeButton, 1);

    // The label's top spacing holds the folder path control, as the layout constraint leaves room for it.
    lastSyncedLabelTopSpacer = new QWidget(this);
    // The folder path label lives inside the spacer widget, so showControls can hide the label and
    // fix the spacer's height independently.
    auto* spacerLayout = new QVBoxLayout(lastSyncedLabelTopSpacer);
    spacerLayout->setContentsMargins(0, 0, 0, 0);
    folderPathControl = new QLabel(lastSyncedLabelTopSpacer);
    folderPathControl->setObjectName("folderPathControl");
    folderPathControl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    spacerLayout->addWidget(folderPathControl, 0, Qt::AlignTop);
    layout->addWidget(lastSyncedLabelTopSpacer);
    bindings_.follow(folderPathControl, "syncServiceFolderURL", [this] { showFolderPath(); });
    // Sync reports on the main thread; the label follows on the next turn of the event loop.
    folderAvailableObserver_ = services.sync.folderAvailable.observe([this](bool, bool) {
        // With this widget as the context, Qt discards the queued call if the widget is destroyed
        // before it runs. The two reported values are ignored, and showFolderPath reads the
        // current availability itself.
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
    // Zero spacing leaves the vertical gaps to the widgets themselves, chiefly the spacer whose
    // height the pane sets.
    layout->setSpacing(0);
    layout->addStretch();

    // The pane talks back through the SyncPreferencesView interface this widget implements, so it
    // holds a reference to the widget; the destructor therefore resets the pane before the
    // widget's members go.
    SyncPreferencesView& view = *this;
    pane_ = std::make_unique<SyncPreferences>(
        SyncPreferences::Environment{preferences, services.sync, services.interaction, services.now}, view);
    // An alert or a panel runs from this slot, never inside main-queue work.
    connect(syncServiceTypeButton, &QComboBox::activated, this, [this](int index) {
        // itemData maps the chosen row back to its service tag; for example, the folder row yields
        // static_cast<int>(ServiceType::folder).
        pane_->changeSyncServiceType(syncServiceTypeButton->itemData(index).toInt());
    });
    // Called only after every control exists, so any view call the pane makes from it finds the
    // labels and combo in place.
    pane_->viewDidLoad();
}

SyncPreferencesWidget::~SyncPreferencesWidget()
{
    // The observer goes first, so no new folder-availability report queues work during teardown.
    // The pane goes next, while the controls it may update still exist.
    folderAvailableObserver_.reset();
    pane_.reset();
}

void SyncPreferencesWidget::showFolderPath()
{
    const auto folder = services_.preferences.syncServiceFolderURL();
    // No folder gives an empty label. A folder that is chosen but unavailable gets the note
    // appended, for example "/mnt/share (unavailable: sync starts when it appears)".
    auto text = folder ? qText(folder->string()) : QString();
    // A share not mounted yet: the folder stays chosen and sync waits for it.
    if (folder && !services_.sync.folderAvailable.value())
        text = tr("%1 (unavailable: sync starts when it appears)").arg(text);
    folderPathControl->setText(text);
}

void SyncPreferencesWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    pane_->viewWillAppear();
}

void SyncPreferencesWidget::hideEvent(QHideEvent* event)
{
    pane_->viewWillDisappear();
    QWidget::hideEvent(event);
}

void SyncPreferencesWidget::selectServiceTag(int tag)
{
    const QSignalBlocker blocker(syncServiceTypeButton);
    // findData returns -1 for a tag that isn't listed, and index -1 clears the combo's selection.
    syncServiceTypeButton->setCurrentIndex(syncServiceTypeButton->findData(tag));
}

void SyncPreferencesWidget::showControls(const SyncControls& controls)
{
    folderPathControl->setVisible(controls.showFolderPathControl);
    lastSyncedRow_->setVisible(controls.showLastSyncedLabel);
    // The spacer takes its fixed height from the pane, and static_cast drops any fractional part.
    lastSyncedLabelTopSpacer->setFixedHeight(static_cast<int>(controls.lastSyncedLabelTopSpacing));
}

void SyncPreferencesWidget::showLastSyncedMoment(const std::string& text)
{
    lastSyncedLabel->setText(qText(text));
}

profiles::WindowHandle SyncPreferencesWidget::window() const
{
    // Handle of this pane's top-level window, passed to the pane through the view interface.
    return app::ui::windowHandle(QWidget::window());
}

// --- Advanced --------------------------------------------------------------------------------------------

AdvancedPreferencesWidget::AdvancedPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), pane_({services.preferences, services.store, services.interaction, services.openURL}),
      bindings_(services.preferences)
{
    setWindowTitle(tr("Advanced"));
    auto& preferences = services.preferences;
    auto* layout = new QVBoxLayout(this);

    firstRow = new QWidget(this);
    auto* accessRow = new QHBoxLayout(firstRow);
    accessRow->setContentsMargins(0, 0, 0, 0);
    toggleCanAccessSystemResourceButton = new QCheckBox(tr("Allow access to system resources"), firstRow);
    accessRow->addWidget(toggleCanAccessSystemResourceButton);
    layout->addWidget(firstRow);

    auto* form = new QFormLayout;
    layout->addLayout(form);
    authAgentSockTextField = new QLineEdit(this);
    authAgentSockTextField->setObjectName("authAgentSockTextField");
    form->addRow(tr("SSH agent socket:"), authAgentSockTextField);
    auto* configRow = new QHBoxLayout;
    configPathTextField = new app::ui::ReserveSpaceTextField(this);
    configPathTextField->setObjectName("configPathTextField");
    chooseConfigFileButton = new QPushButton(tr("Choose\u2026"), this);
    manualPageButton = new QPushButton(tr("ssh_config(5)"), this);
    configRow->addWidget(configPathTextField, 1);
    configRow->addWidget(chooseConfigFileButton);
    configRow->addWidget(manualPageButton);
    form->addRow(tr("SSH config file:"), configRow);
    layout->addStretch();

    // Written when the user ends an edit, as a bound field does; empty removes the setting.
    bindings_.follow(authAgentSockTextField, "customAuthAgentUnixSock", [this, &preferences] {
        // A missing value shows an empty field, so the placeholder set from viewDidLoad shows
        // through.
        authAgentSockTextField->setText(qText(preferences.customAuthAgentUnixSock().value_or("")));
    });
    connect(authAgentSockTextField, &QLineEdit::editingFinished, this, [this, &preferences] {
        // editingFinished fires on Return and again on focus loss. Comparing first means an
        // unchanged value is never written twice.
        if (fieldValue(authAgentSockTextField) != preferences.customAuthAgentUnixSock())
            preferences.setCustomAuthAgentUnixSock(fieldValue(authAgentSockTextField));
    });
    bindings_.follow(configPathTextField, "customConfigFilePath", [this, &preferences] {
        configPathTextField->setText(qText(preferences.customConfigFilePath().value_or("")));
    });
    connect(configPathTextField, &QLineEdit::editingFinished, this, [this, &preferences] {
        if (fieldValue(configPathTextField) != preferences.customConfigFilePath())
            preferences.setCustomConfigFilePath(fieldValue(configPathTextField));
    });

    // viewDidLoad returns the starting state of the controls: the access checkbox value and the
    // two field placeholders.
    const auto controls = pane_.viewDidLoad();
    toggleCanAccessSystemResourceButton->setChecked(controls.canAccessSystemResource);
    // When the pane gives no agent-socket placeholder, the field shows none.
    authAgentSockTextField->setPlaceholderText(qText(controls.authAgentSockPlaceholder.value_or("")));
    configPathTextField->setPlaceholderText(qText(controls.configPathPlaceholder));
    // The row is hidden after its checkbox has been set, so the checkbox keeps the pane's value
    // while not shown.
    firstRow->hide();

    // clicked fires only on user action. Afterwards the checkbox shows the state the pane reports
    // after the toggle, not merely what the click set.
    connect(toggleCanAccessSystemResourceButton, &QCheckBox::clicked, this, [this] {
        pane_.toggleCanAccessSystemResource();
        toggleCanAccessSystemResourceButton->setChecked(pane_.controls().canAccessSystemResource);
    });
    connect(chooseConfigFileButton, &QPushButton::clicked, this,
            &AdvancedPreferencesWidget::openConfigFileSelectionPanel);
    connect(manualPageButton, &QPushButton::clicked, this, [this] { pane_.openSSHConfigManpage(); });
}

void AdvancedPreferencesWidget::openConfigFileSelectionPanel()
{
    configPathTextField->setFocus(Qt::OtherFocusReason);
    configPathTextField->selectAll();
    pane_.openConfigFileSelectionPanel(app::ui::windowHandle(window()));
}

} // namespace velk::settings::ui
