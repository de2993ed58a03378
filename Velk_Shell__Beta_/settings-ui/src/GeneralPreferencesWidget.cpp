#include <VelkSettingsUI/GeneralPreferencesWidget.hpp>

#include <VelkSettingsUI/FontSettingsSheet.hpp>

#include <MiscUI/Panels.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velk::settings::ui
{

namespace
{

QString qText(const std::string& text) { return QString::fromStdString(text); }

} // namespace

GeneralPreferencesWidget::GeneralPreferencesWidget(PreferencesServices& services, QWidget* parent)
    : QWidget(parent), services_(services),
      pane_({services.preferences, services.interaction, services.workspace, services.center}),
      bindings_(services.preferences)
{
    setWindowTitle(tr("General"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    addDownloadsRow(*form);
    addMetaKeyRows(*form);
    addCursorRows(*form);
    addFontRows(*form);
    addTerminalRows(*form);
    addOutputTrackingRows(*form);
    layout->addStretch();

    loadRadios();
}

void GeneralPreferencesWidget::addDownloadsRow(QFormLayout& form)
{
    auto& preferences = services_.preferences;
    // Downloads: the folder item (0), asking on each download (2), and choosing another folder.
    downloadLocationButton = new QComboBox(this);
    downloadLocationButton->setObjectName("downloadLocationButton");
    downloadLocationButton->addItem(QString());
    downloadLocationButton->insertSeparator(1);
    downloadLocationButton->addItem(tr("Ask for each download"));
    downloadLocationButton->insertSeparator(3);
    downloadLocationButton->addItem(tr("Other\u2026"));
    bindings_.follow(downloadLocationButton, "fileDownloadLocation", [this, &preferences] {
        const auto folder = preferences.fileDownloadLocation();
        downloadLocationButton->setItemText(DownloadFolderIndex,
                                            folder ? qText(folder->filename().string()) : tr("No folder"));
        downloadLocationButton->setItemData(DownloadFolderIndex, folder ? qText(folder->string()) : QString(),
                                            Qt::ToolTipRole);
        downloadLocationButton->setItemIcon(DownloadFolderIndex,
                                            QPixmap::fromImage(app::ui::Images::folder()));
    });
    bindings_.follow(downloadLocationButton, "askForEachDownload", [this] {
        const QSignalBlocker blocker(downloadLocationButton);
        downloadLocationButton->setCurrentIndex(pane_.downloadMenuIndex());
    });
    connect(downloadLocationButton, &QComboBox::activated, this,
            &GeneralPreferencesWidget::downloadItemActivated);
    form.addRow(tr("Save downloads to:"), downloadLocationButton);
}

void GeneralPreferencesWidget::addMetaKeyRows(QFormLayout& form)
{
    // Meta key: which Alt key acts as Meta, and whether it does at all.
    auto* metaBox = new QWidget(this);
    auto* metaLayout = new QVBoxLayout(metaBox);
    metaLayout->setContentsMargins(0, 0, 0, 0);
    useOptionAsMetaCheckBox = new QCheckBox(tr("Use Alt as Meta key"), metaBox);
    bindings_.checkBox(useOptionAsMetaCheckBox, "useOptionAsMeta",
                       &profiles::VelkPreferences::useOptionAsMeta,
                       &profiles::VelkPreferences::setUseOptionAsMeta);
    metaLayout->addWidget(useOptionAsMetaCheckBox);
    metaKeyGroup_ = new QButtonGroup(this);
    metaKeyGroup_->setExclusive(false); // a stored value of none of the three shows no radio on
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
    connect(metaKeyGroup_, &QButtonGroup::idClicked, this, [this](int tag) {
        for (auto* button : metaKeyGroup_->buttons())
            button->setChecked(metaKeyGroup_->id(button) == tag);
        pane_.changeMetaKeyOption(tag);
    });
    form.addRow(tr("Meta key:"), metaBox);
}

void GeneralPreferencesWidget::addCursorRows(QFormLayout& form)
{
    // Cursor shape.
    auto* cursorBox = new QWidget(this);
    auto* cursorLayout = new QVBoxLayout(cursorBox);
    cursorLayout->setContentsMargins(0, 0, 0, 0);
    auto* cursorGroup = new QButtonGroup(this);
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
        connect(*field, &QRadioButton::clicked, this,
                [this, shape = shape] { pane_.changeCursorShape(shape); });
    }
    form.addRow(tr("Cursor:"), cursorBox);
}

void GeneralPreferencesWidget::addFontRows(QFormLayout& form)
{
    auto& preferences = services_.preferences;
    // Font and drawing.
    auto* fontRow = new QHBoxLayout;
    fontLabel = new QLabel(this);
    fontLabel->setObjectName("fontLabel");
    changeFontButton = new QPushButton(tr("Change\u2026"), this);
    fontRow->addWidget(fontLabel, 1);
    fontRow->addWidget(changeFontButton);
    bindings_.follow(fontLabel, "terminalFont", [this, &preferences] {
        const auto font = preferences.terminalFont();
        fontLabel->setText(QStringLiteral("%1 %2").arg(qText(font.name)).arg(font.pointSize));
    });
    connect(changeFontButton, &QPushButton::clicked, this, [this] { showFontSheet(); });
    form.addRow(tr("Terminal font:"), fontRow);
    thinStrokesCheckBox = new QCheckBox(tr("Use thin strokes"), this);
    bindings_.checkBox(thinStrokesCheckBox, "useThinStrokes", &profiles::VelkPreferences::useThinStrokes,
                       &profiles::VelkPreferences::setUseThinStrokes);
    // After the binding wrote the setting.
    connect(thinStrokesCheckBox, &QCheckBox::toggled, this, [this] { pane_.switchUseThinStrokesMode(); });
    form.addRow(QString(), thinStrokesCheckBox);
}

void GeneralPreferencesWidget::addTerminalRows(QFormLayout& form)
{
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
    form.addRow(tr("Terminal:"), audibleBellCheckBox);
    form.addRow(QString(), dimensionsInTitleCheckBox);
    form.addRow(QString(), transferNotificationCheckBox);
}

void GeneralPreferencesWidget::addOutputTrackingRows(QFormLayout& form)
{
    auto& preferences = services_.preferences;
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
    trackOutputPathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chooseTrackOutputButton = new QPushButton(tr("Choose\u2026"), this);
    revealTrackOutputButton = new QPushButton(qText(app::LocalizedStrings::commonActionReveal()), this);
    pathRow->addWidget(trackOutputPathLabel, 1);
    pathRow->addWidget(chooseTrackOutputButton);
    pathRow->addWidget(revealTrackOutputButton);
    bindings_.follow(trackOutputPathLabel, "trackOutputURL", [this, &preferences] {
        trackOutputPathLabel->setText(qText(preferences.trackOutputURL().string()));
    });
    connect(chooseTrackOutputButton, &QPushButton::clicked, this,
            [this] { pane_.openTrackOutputSelectionPanel(app::ui::windowHandle(window())); });
    connect(revealTrackOutputButton, &QPushButton::clicked, this,
            [this] { pane_.showTrackOutputPathInFileManager(); });
    form.addRow(tr("Shell output:"), trackOutputCheckBox);
    form.addRow(QString(), trackHumanReadableCheckBox);
    form.addRow(tr("Folder:"), pathRow);
}

void GeneralPreferencesWidget::loadRadios()
{
    // Read once, when the pane loads.
    for (auto* button : metaKeyGroup_->buttons())
        button->setChecked(false);
    if (auto tag = pane_.metaKeyTag())
        metaKeyGroup_->button(*tag)->setChecked(true);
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
        const int shown = pane_.openDownloadLocationSelectionPanel(app::ui::windowHandle(window()));
        const QSignalBlocker blocker(downloadLocationButton);
        downloadLocationButton->setCurrentIndex(shown);
    }
}

bool GeneralPreferencesWidget::showFontSheet()
{
    auto catalog =
        services_.fontCatalog ? services_.fontCatalog() : std::make_unique<QtFixedPitchFontCatalog>();
    FontSettingsSheet sheet(services_.preferences, *catalog, services_.center, window());
    if (onFontSheetShown)
        QMetaObject::invokeMethod(
            &sheet, [this, &sheet] { onFontSheetShown(sheet); }, Qt::QueuedConnection);
    return misc::ui::runSheetModal(sheet, window()) == QDialog::Accepted;
}

} // namespace velk::settings::ui
