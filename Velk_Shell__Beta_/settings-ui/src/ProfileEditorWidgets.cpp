/*
 * Builds the profile editor: a HostSettingsWidget with a name field, a tag field, three tab
 * buttons over a stack of tab pages, and Delete, Cancel and Save buttons. configure creates the
 * pages (General or local-shell first, then Connection and Advanced), each over an editing object
 * owned by the host widget, and hands those objects to the ProfileEditor. On show, the editor's
 * willAppear and didAppear run and every page reloads from the profile. User edits are written to
 * the profile object as they happen, while save, cancel and delete go to the editor. Controls
 * follow later profile changes through property and context observers.
 */
#include <VelkSettingsUI/ProfileEditorWidgets.hpp>

#include "OptionsItemModel.hpp"

#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <VelkAppUI/IconManager.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkAppUI/QuickHelp.hpp>
#include <VelkProfiles/Favicons.hpp>
#include <VelkSessions/TextStorageLogHandler.hpp>

#include <MiscUI/AppKit.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStringListModel>
#include <QStyle>
#include <QTextBrowser>
#include <QTreeView>
#include <QVBoxLayout>

#include <limits>

namespace velk::settings::ui
{

using app::LocalizedStrings;

namespace
{

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Empty text maps to nullopt, so clearing a field passes nullopt rather than an empty string.
std::optional<std::string> optionalText(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

QLineEdit* makeField(QWidget* parent, const QString& objectName)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    return field;
}

// A 32-bit port number as a number formatter reads it: blanks around it allowed, nothing else.
std::optional<std::int32_t> portNumber(const QString& text)
{
    bool ok = false;
    // toInt fails on letters and on values outside the int range: " 22 " gives 22, while "22a" and
    // "99999999999" give nullopt.
    const auto value = text.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

QLabel* makeInvalidDataMarker(QWidget* parent, const QString& objectName)
{
    // The marker starts hidden; the validity observers of the tab or editor show it while a value
    // is not accepted.
    auto* marker = new QLabel(QStringLiteral("\u26A0"), parent);
    marker->setObjectName(objectName);
    marker->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(misc::ui::alertRed().name()));
    marker->setVisible(false);
    return marker;
}

// --- Theme and icon choosers -----------------------------------------------------------------------------

AppearanceChoosers::AppearanceChoosers(QWidget* parent, vavudud::view::ThemeManager& themes)
{
    // Theme files added since the last look are offered.
    themes.loadThemes();
    themePopUp = new QComboBox(parent);
    themePopUp->setObjectName("ThemePopUpButton");
    // Themes are listed by name, and the item text itself is what activated writes back as the
    // colour scheme.
    for (const auto& name : themes.themeNames().value())
        themePopUp->addItem(qs(name));
    // With no profile loaded, or with no valid row, a user choice is ignored.
    QObject::connect(themePopUp, &QComboBox::activated, themePopUp, [this](int index) {
        if (profile_ && index >= 0)
            profile_->setColorScheme(themePopUp->itemText(index).toStdString());
    });

    iconPopUp = new QComboBox(parent);
    iconPopUp->setObjectName("IconPopUpButton");
    const auto& icons = app::ui::IconManager::shared().icons();
    for (const auto& entry : favicons(profiles::faviconChoices()))
    {
        const auto found = icons.find(entry.name);
        // An icon name the icon manager doesn't have still gets an item, drawn as a letter icon.
        // The item's data carries the icon name that setIconName receives, and its text is the
        // display name.
        const QImage image = found != icons.end() ? found->second.templateImage
                                                  : app::ui::IconManager::letterIcon(QStringLiteral("@"));
        iconPopUp->addItem(QIcon(QPixmap::fromImage(image)), qs(entry.displayName), qs(entry.name));
    }
    QObject::connect(iconPopUp, &QComboBox::activated, iconPopUp, [this](int index) {
        if (profile_ && index >= 0)
            profile_->setIconName(iconPopUp->itemData(index).toString().toStdString());
    });
}

void AppearanceChoosers::load(const ProfilePtr& profile)
{
    // profile_ is set before the combos are moved. That causes no write, because activated fires
    // only for user choices and setCurrentIndex doesn't emit it.
    profile_ = profile;
    if (!profile_)
        return;
    // A stored name that is not offered shows no selection.
    themePopUp->setCurrentIndex(themePopUp->findText(qs(profile_->colorScheme())));
    iconPopUp->setCurrentIndex(iconPopUp->findData(qs(profile_->iconName())));
}

// --- Shell options ---------------------------------------------------------------------------------------

ShellOptionsGroup::ShellOptionsGroup(QWidget* parent, QFormLayout* layout)
{
    closeOnExitPopUp = new QComboBox(parent);
    closeOnExitPopUp->setObjectName("CloseOnExitPopUp");
    // Each item's data is a CloseOnExit tag value; load finds rows with findData on it, and
    // activated passes it to setCloseOnExitTag.
    closeOnExitPopUp->addItem(QObject::tr("Never"), profiles::tagValue(profiles::CloseOnExit::never));
    closeOnExitPopUp->addItem(QObject::tr("If the shell exited cleanly"),
                              profiles::tagValue(profiles::CloseOnExit::onlyExitedCleanly));
    closeOnExitPopUp->addItem(QObject::tr("Always"), profiles::tagValue(profiles::CloseOnExit::always));
    terminalTypeComboBox = new QComboBox(parent);
    terminalTypeComboBox->setObjectName("DeclareTerminalAsComboBox");
    // Editable, so a terminal type outside the built-in list can be typed in.
    terminalTypeComboBox->setEditable(true);
    for (auto type : profiles::Profile::builtinTermTypes())
        terminalTypeComboBox->addItem(QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size())));
    deleteSendsControlHCheckBox = new QCheckBox(QObject::tr("Delete sends Control-H"), parent);
    applicationKeypadCheckBox = new QCheckBox(QObject::tr("Allow application keypad mode"), parent);
    setLocaleCheckBox = new QCheckBox(QObject::tr("Set locale environment variables on startup"), parent);
    layout->addRow(QObject::tr("Close tab:"), closeOnExitPopUp);
    layout->addRow(QObject::tr("Declare terminal as:"), terminalTypeComboBox);
    layout->addRow(QString(), deleteSendsControlHCheckBox);
    layout->addRow(QString(), applicationKeypadCheckBox);
    layout->addRow(QString(), setLocaleCheckBox);

    QObject::connect(closeOnExitPopUp, &QComboBox::activated, closeOnExitPopUp, [this](int index) {
        if (profile_ && index >= 0)
            profile_->setCloseOnExitTag(closeOnExitPopUp->itemData(index).toInt());
    });
    // currentTextChanged fires on every keystroke and on programmatic changes alike; empty text is
    // never written to the profile.
    QObject::connect(terminalTypeComboBox, &QComboBox::currentTextChanged, terminalTypeComboBox,
                     [this](const QString& text) {
                         if (profile_ && !text.isEmpty())
                             profile_->setDeclareTerminalAs(text.toStdString());
                     });
    // clicked, unlike toggled, fires only for user clicks, so load's setChecked calls don't write
    // to the profile.
    QObject::connect(deleteSendsControlHCheckBox, &QCheckBox::clicked, deleteSendsControlHCheckBox,
                     [this](bool on) {
                         if (profile_)
                             profile_->setDeleteSendsControlH(on);
                     });
    QObject::connect(applicationKeypadCheckBox, &QCheckBox::clicked, applicationKeypadCheckBox,
                     [this](bool on) {
                         if (profile_)
                             profile_->setAllowApplicationKeypad(on);
                     });
    QObject::connect(setLocaleCheckBox, &QCheckBox::clicked, setLocaleCheckBox, [this](bool on) {
        if (profile_)
            profile_->setShouldSetLocale(on);
    });
}

void ShellOptionsGroup::load(const ProfilePtr& profile)
{
    // Filling the controls must not write back: the profile is set afterwards.
    profile_.reset();
    // A null profile leaves the controls showing their previous values, but detached from any
    // profile.
    if (!profile)
        return;
    // Of the calls below, setCurrentText is the one that emits a signal a handler listens to
    // (currentTextChanged), which is why profile_ is assigned only at the end. A tag with no row
    // makes findData return -1, which clears the selection.
    closeOnExitPopUp->setCurrentIndex(closeOnExitPopUp->findData(profile->closeOnExitTag()));
    terminalTypeComboBox->setCurrentText(qs(profile->declareTerminalAs()));
    deleteSendsControlHCheckBox->setChecked(profile->deleteSendsControlH());
    applicationKeypadCheckBox->setChecked(profile->allowApplicationKeypad());
    setLocaleCheckBox->setChecked(profile->shouldSetLocale());
    profile_ = profile;
}

// --- General tab -----------------------------------------------------------------------------------------

GeneralTabWidget::GeneralTabWidget(GeneralEditing& editing, vavudud::view::ThemeManager& themes,
                                   QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    editing_.setView(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scrollArea = new QScrollArea(this);
    scrollArea->setObjectName("BaseScrollView");
    scrollArea->setWidgetResizable(true);
    outer->addWidget(scrollArea);
    auto* form = new QWidget(scrollArea);
    auto* layout = new QFormLayout(form);

    // Puts a field and its invalid-data marker into one row widget, so the form treats them as a
    // single field.
    const auto withMarker = [form](QLineEdit* field, QLabel* marker) {
        auto* row = new QHBoxLayout;
        row->addWidget(field);
        row->addWidget(marker);
        auto* holder = new QWidget(form);
        holder->setLayout(row);
        row->setContentsMargins(0, 0, 0, 0);
        return holder;
    };
    addressField = makeField(form, QString(GeneralEditing::AddressFieldIdentifier.data()));
    addressMarker = makeInvalidDataMarker(form, "AddressMarker");
    portField = makeField(form, QString(GeneralEditing::PortFieldIdentifier.data()));
    portMarker = makeInvalidDataMarker(form, "PortMarker");
    userField = makeField(form, "UserTextField");
    layout->addRow(tr("Address:"), withMarker(addressField, addressMarker));
    layout->addRow(tr("Port:"), withMarker(portField, portMarker));
    layout->addRow(tr("User:"), userField);

    // choosers_ owns the choosers; the raw choosers pointer only exposes them.
    choosers_ = std::make_unique<AppearanceChoosers>(form, themes);
    choosers = choosers_.get();
    layout->addRow(tr("Theme:"), choosers_->themePopUp);
    layout->addRow(tr("Icon:"), choosers_->iconPopUp);

    shellOptions_ = std::make_unique<ShellOptionsGroup>(form, layout);
    shellOptions = shellOptions_.get();
    // No tunnel group: connections never pass forwardings to ssh, so a table of them would promise what
    // nothing does. The profile keeps the rows it holds (sync and backups carry them).
    scrollArea->setWidget(form);

    // textEdited fires for user edits only, not for setText. controlTextDidChange runs before the
    // write on each keystroke.
    connect(addressField, &QLineEdit::textEdited, this, [this](const QString& text) {
        editing_.controlTextDidChange(GeneralEditing::AddressFieldIdentifier);
        if (auto profile = editing_.profile())
            profile->setAddress(optionalText(text));
    });
    connect(portField, &QLineEdit::textEdited, this, [this](const QString& text) {
        editing_.controlTextDidChange(GeneralEditing::PortFieldIdentifier);
        // Letters or an out-of-range number leave the profile's port unchanged. The field keeps
        // what was typed, and endEditing reports it.
        if (auto profile = editing_.profile(); profile && portNumber(text))
            profile->setPort(*portNumber(text));
    });
    connect(userField, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (auto profile = editing_.profile())
            profile->setUser(optionalText(text));
    });
    // The tokens sit in tokens_ with this widget; each marker shows while its value is reported
    // not OK.
    tokens_.push_back(
        editing_.isAddressOK.observe([this](bool, bool ok) { addressMarker->setVisible(!ok); }));
    tokens_.push_back(editing_.isPortOK.observe([this](bool, bool ok) { portMarker->setVisible(!ok); }));
}

void GeneralTabWidget::reload()
{
    const auto profile = editing_.profile();
    // Without a profile, all three fields are cleared.
    addressField->setText(profile ? qs(profile->address().value_or("")) : QString());
    portField->setText(profile ? QString::number(profile->port()) : QString());
    userField->setText(profile ? qs(profile->user().value_or("")) : QString());
    // Clearing drops the previous profile's observers before the new ones are added, so repeated
    // reloads don't pile them up.
    subscriptions_.clear();
    if (profile)
    {
        // A change to any of these five properties refreshes the text fields and the choosers
        // together.
        for (const char* property : {"address", "port", "user", "colorScheme", "iconName"})
            subscriptions_.push_back(profile->observeProperty(property, [this] { refreshFields(); }));
        // Saves of other contexts merge in without the change hooks: their notice comes from the context.
        if (auto context = profile->managedObjectContext())
            subscriptions_.push_back(context->observeObjectsDidChange(
                [this](const derodata::ObjectsDidChange&) { refreshFields(); }));
    }
    choosers_->load(profile);
    shellOptions_->load(profile);
}

void GeneralTabWidget::refreshFields()
{
    // For the port, a field reading "22" with a profile port of 2222 becomes "2222", while a field
    // reading "22x" is left as it is.
    const auto profile = editing_.profile();
    if (!profile)
        return;
    // Text is set only when it differs, since setText moves the caret to the end and would disturb
    // a user typing in that field.
    const auto show = [](QLineEdit* field, const QString& text) {
        if (field->text() != text)
            field->setText(text);
    };
    show(addressField, qs(profile->address().value_or("")));
    show(userField, qs(profile->user().value_or("")));
    // A port field holding letters keeps them: the next save reports them.
    if (const auto typed = portNumber(portField->text()); typed && *typed != profile->port())
        portField->setText(QString::number(profile->port()));
    // Only the choosers are reloaded here; the shell options keep the controls they loaded in
    // reload.
    choosers_->load(profile);
}

void GeneralTabWidget::endEditing()
{
    // The port field's formatter: a text that is no 32-bit number is refused, whatever has the focus.
    if (!portNumber(portField->text()))
        editing_.didFailToFormatString();
    // Clearing the focus inside this tab ends an edit in progress; focus elsewhere in the
    // application is left alone.
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
}

void GeneralTabWidget::focusAddressField() { addressField->setFocus(Qt::OtherFocusReason); }

void GeneralTabWidget::focusPortField() { portField->setFocus(Qt::OtherFocusReason); }

void GeneralTabWidget::scrollToTop()
{
    scrollArea->verticalScrollBar()->setValue(0);
    scrollArea->horizontalScrollBar()->setValue(0);
}

// --- Local-shell editor ----------------------------------------------------------------------------------

LocalShellTabWidget::LocalShellTabWidget(LocalShellEditing& editing, vavudud::view::ThemeManager& themes,
                                         QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    auto* layout = new QFormLayout(this);
    runCommandField = makeField(this, "RunCommandTextField");
    runCommandField->setPlaceholderText(qs(LocalShellEditing::runCommandPlaceholder()));
    workingDirectoryField = makeField(this, "WorkingDirectoryTextField");
    workingDirectoryField->setPlaceholderText(qs(LocalShellEditing::workingDirectoryPlaceholder()));
    layout->addRow(tr("Run command:"), runCommandField);
    layout->addRow(tr("Working directory:"), workingDirectoryField);
    choosers_ = std::make_unique<AppearanceChoosers>(this, themes);
    layout->addRow(tr("Theme:"), choosers_->themePopUp);
    layout->addRow(tr("Icon:"), choosers_->iconPopUp);
    shellOptions_ = std::make_unique<ShellOptionsGroup>(this, layout);
    shellOptions = shellOptions_.get();
    // As on the General tab, each keystroke writes to the profile, and an empty field passes
    // nullopt.
    connect(runCommandField, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (auto profile = editing_.profile())
            profile->setRunCommand(optionalText(text));
    });
    connect(workingDirectoryField, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (auto profile = editing_.profile())
            profile->setWorkingDirectory(optionalText(text));
    });
}

void LocalShellTabWidget::reload()
{
    const auto profile = editing_.profile();
    runCommandField->setText(profile ? qs(profile->runCommand().value_or("")) : QString());
    workingDirectoryField->setText(profile ? qs(profile->workingDirectory().value_or("")) : QString());
    choosers_->load(profile);
    shellOptions_->load(profile);
}

// --- Connection tab --------------------------------------------------------------------------------------

namespace
{
// Item-data markers for the None and Import… entries, kept apart from identity items, whose data
// is the identity's name.
const QString ImportItem = QStringLiteral("io.velkssh.import");
const QString NoneItem = QStringLiteral("io.velkssh.none");
} // namespace

ConnectionTabWidget::ConnectionTabWidget(ConnectionEditing& editing, QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    auto* layout = new QFormLayout(this);
    auto* family = new QHBoxLayout;
    familyIPv4Radio = new QRadioButton(tr("IPv4"), this);
    familyIPv6Radio = new QRadioButton(tr("IPv6"), this);
    familyAnyRadio = new QRadioButton(tr("Any"), this);
    auto* group = new QButtonGroup(this);
    // Button ids 0, 1 and 2 (IPv4, IPv6, Any) are the index selectAddressFamily receives, and they
    // match how reload reads addressFamilyIndex.
    int id = 0;
    for (auto* radio : {familyIPv4Radio, familyIPv6Radio, familyAnyRadio})
    {
        group->addButton(radio, id++);
        family->addWidget(radio);
    }
    layout->addRow(tr("Address family:"), family);
    connect(group, &QButtonGroup::idClicked, this,
            [this](int index) { editing_.selectAddressFamily(index); });

    privateKeyPopUp = new QComboBox(this);
    privateKeyPopUp->setObjectName("PrivateKeyPopUp");
    certificatePopUp = new QComboBox(this);
    certificatePopUp->setObjectName("CertificatePopUp");
    layout->addRow(tr("Private key:"), privateKeyPopUp);
    layout->addRow(tr("Certificate:"), certificatePopUp);
    connect(privateKeyPopUp, &QComboBox::activated, this, [this](int index) {
        chooserActivated(privateKeyPopUp, profiles::IdentityKind::privateKey, index);
    });
    connect(certificatePopUp, &QComboBox::activated, this, [this](int index) {
        chooserActivated(certificatePopUp, profiles::IdentityKind::certificate, index);
    });

    // The choosers follow the identity folders.
    auto& container = const_cast<profiles::AppGroupContainer&>(editing_.container());
    // A change to either the key list or the certificate list rebuilds both choosers through
    // reload.
    tokens_.push_back(container.privateKeys.observe([this](const auto&, const auto&) { reload(); }));
    tokens_.push_back(container.certificates.observe([this](const auto&, const auto&) { reload(); }));
}

void ConnectionTabWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Reloading on every show means the page always opens on the profile's and folders' current
    // state.
    reload();
}

void ConnectionTabWidget::fillChooser(QComboBox* chooser,
                                      const profiles::AppGroupContainer::Identities& identities,
                                      const std::optional<std::string>& selected)
{
    // Rebuilt from scratch as None, separator, one item per identity, separator, Import…. With
    // identities a and b: None 0, separator 1, a 2, b 3, separator 4, Import… 5, so a selected "b"
    // shows row 3. A selected name not listed finds -1 and shows no row, and no selection shows
    // None.
    chooser->clear();
    chooser->addItem(tr("None"), NoneItem);
    chooser->insertSeparator(chooser->count());
    for (const auto& record : identities)
        chooser->addItem(qs(record.name), qs(record.name));
    chooser->insertSeparator(chooser->count());
    chooser->addItem(tr("Import\u2026"), ImportItem);
    chooser->setCurrentIndex(selected ? chooser->findData(qs(*selected)) : 0);
}

void ConnectionTabWidget::reload()
{
    // chooserActivated returns at once while this flag is set.
    reloading_ = true;
    const auto profile = editing_.profile();
    // Any index other than 0 or 1 shows Any.
    switch (editing_.addressFamilyIndex())
    {
        case 0: familyIPv4Radio->setChecked(true); break;
        case 1: familyIPv6Radio->setChecked(true); break;
        default: familyAnyRadio->setChecked(true); break;
    }
    const auto& container = editing_.container();
    fillChooser(privateKeyPopUp, container.privateKeys.value(),
                profile ? profile->privateKeyName() : std::nullopt);
    fillChooser(certificatePopUp, container.certificates.value(),
                profile ? profile->certificateName() : std::nullopt);
    reloading_ = false;
}

void ConnectionTabWidget::chooserActivated(QComboBox* chooser, profiles::IdentityKind kind, int index)
{
    const auto profile = editing_.profile();
    if (reloading_ || !profile || index < 0)
        return;
    // The item's data, not its text, decides what to do.
    const auto choice = chooser->itemData(index).toString();
    if (choice == NoneItem)
    {
        if (kind == profiles::IdentityKind::privateKey)
            editing_.disablePrivateKey();
        else
            editing_.disableCertificate();
    }
    else if (choice == ImportItem)
        editing_.importIdentity(kind, app::ui::windowHandle(QWidget::window()));
    else if (kind == profiles::IdentityKind::privateKey)
        profile->setPrivateKeyName(choice.toStdString());
    else
        profile->setCertificateName(choice.toStdString());
    // Rebuilding afterwards makes both choosers show what the profile now holds, so for example
    // the Import… item doesn't stay selected.
    reload();
}

// --- Advanced tab ----------------------------------------------------------------------------------------

AdvancedTabWidget::AdvancedTabWidget(AdvancedEditing& editing, QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(this);
    layout->addWidget(splitter);
    outlineView = new QTreeView(splitter);
    outlineView->setObjectName("OptionsOutlineView");
    model_ = new OptionsItemModel(editing_, this);
    outlineView->setModel(model_);
    outlineView->setItemDelegate(new OptionsDelegate(*model_, outlineView));
    outlineView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outlineView->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Editing starts only from the edit key, or from doubleClicked below, which asks
    // AdvancedEditing what a double-click on that cell does.
    outlineView->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // Off because doubleClicked toggles groups itself; with both on, a group double-click would
    // toggle twice and end where it began.
    outlineView->setExpandsOnDoubleClick(false);
    outlineView->setUniformRowHeights(false);
    outlineView->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter catches Delete and Backspace on the outline itself.
    outlineView->installEventFilter(this);
    helpTextView = new QTextBrowser(splitter);
    helpTextView->setObjectName("HelpTextView");
    splitter->addWidget(outlineView);
    splitter->addWidget(helpTextView);

    connect(outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AdvancedTabWidget::selectionChanged);
    connect(outlineView, &QTreeView::doubleClicked, this, &AdvancedTabWidget::doubleClicked);
    connect(outlineView, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        const auto index = outlineView->indexAt(point);
        if (!index.isValid())
            return;
        QMenu menu(this);
        auto* remove = menu.addAction(qs(LocalizedStrings::commonActionDelete()));
        // Any outcome other than choosing Delete, including closing the menu, does nothing.
        if (menu.exec(outlineView->viewport()->mapToGlobal(point)) != remove)
            return;
        const auto rows = model_->allRows();
        // allRows lists every row in the tree, and the clicked row's position in it is passed on.
        // A row not in it yields rows.size(), which deleteOptions rejects as out of range, so only
        // the selection counts.
        const auto found = std::find(rows.begin(), rows.end(), index.siblingAtColumn(0));
        deleteOptions(static_cast<int>(found - rows.begin()));
    });
    // The help text and the model start out matching the current light or dark appearance.
    resetQuickHelp(!misc::ui::isLightAppearance());
}

// Members are destroyed before the QWidget base deletes the child views, so the browser is
// detached here before helpDocument_ frees the document it shows.
AdvancedTabWidget::~AdvancedTabWidget() { helpTextView->setDocument(nullptr); }

void AdvancedTabWidget::openChoiceEditors()
{
    for (const auto& row : model_->allRows())
    {
        const auto* item = model_->item(row);
        // Choice cells in the value column get persistent editors, so their picker is always
        // visible instead of appearing only after an edit trigger.
        if (item &&
            AdvancedEditing::cell(*item, AdvancedEditing::ValueColumn) == AdvancedEditing::Cell::choiceValue)
            outlineView->openPersistentEditor(row.siblingAtColumn(AdvancedEditing::ValueColumn));
    }
}

void AdvancedTabWidget::reload()
{
    // The editing state is reapplied before the model refreshes; the rows are then expanded, given
    // their editors and measured.
    editing_.reapply();
    model_->refreshAll();
    outlineView->expandAll();
    openChoiceEditors();
    fitOptionNames();
}

void AdvancedTabWidget::showHelp(const std::string& markdown)
{
    auto rendered = app::ui::renderQuickHelp(!misc::ui::isLightAppearance(), markdown);
    if (!rendered)
        return; // the pane keeps what it showed
    helpMarkdown_ = markdown;
    auto document = std::move(*rendered);
    // The view switches to the new document before helpDocument_ takes it, so the old document is
    // deleted only after the view has stopped showing it.
    helpTextView->setDocument(document.get());
    helpDocument_ = std::move(document);
}

void AdvancedTabWidget::resetQuickHelp(bool darkAppearance)
{
    // Shows the default help rendered for the given appearance, replacing any option help on
    // display; if rendering fails, the old text stays.
    auto rendered = app::ui::renderQuickHelp(darkAppearance, AdvancedEditing::helpMarkdown(nullptr));
    if (rendered)
    {
        helpMarkdown_ = AdvancedEditing::helpMarkdown(nullptr);
        auto document = std::move(*rendered);
        helpTextView->setDocument(document.get());
        helpDocument_ = std::move(document);
    }
    // The model is reapplied and refreshed only while a profile is loaded.
    if (editing_.profile())
    {
        editing_.reapply();
        model_->refreshAll();
    }
}

void AdvancedTabWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Palette and style changes are where a switch between light and dark shows up, so the help is
    // re-rendered for the current appearance.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        resetQuickHelp(!misc::ui::isLightAppearance());
}

void AdvancedTabWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fitOptionNames();
}

void AdvancedTabWidget::fitOptionNames()
{
    // Measured row by row: the outline's own fit counts only the rows it has laid out on screen.
    int width = 0;
    for (const auto& row : model_->allRows())
    {
        // Depth counts one level for the root decoration plus one per ancestor. With decoration
        // on, a row under one group has depth 2, so a size hint of 120 and an indentation of 20
        // give 160.
        int depth = outlineView->rootIsDecorated() ? 1 : 0;
        for (auto up = row.parent(); up.isValid(); up = up.parent())
            ++depth;
        width = std::max(width, outlineView->sizeHintForIndex(row.siblingAtColumn(0)).width() +
                                    depth * outlineView->indentation());
    }
    // The widest row plus the focus frame's margin on both sides sets column 0; for example, 160
    // with a margin of 1 gives 162.
    outlineView->setColumnWidth(0,
                                width + outlineView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) * 2);
}

void AdvancedTabWidget::selectionChanged()
{
    const auto selected = outlineView->selectionModel()->selectedRows(0);
    if (selected.isEmpty())
    {
        showHelp(AdvancedEditing::helpMarkdown(nullptr));
        return;
    }
    const auto current = outlineView->selectionModel()->currentIndex();
    // The current row wins when it is part of the selection; otherwise the first selected row's
    // help is shown.
    const auto index =
        current.isValid() && outlineView->selectionModel()->isSelected(current.siblingAtColumn(0))
            ? current.siblingAtColumn(0)
            : selected.front();
    // A row the model has no item for leaves the help unchanged.
    if (const auto* item = model_->item(index))
        showHelp(AdvancedEditing::helpMarkdown(item));
}

void AdvancedTabWidget::doubleClicked(const QModelIndex& index)
{
    const auto* item = model_->item(index);
    if (!item)
        return;
    switch (AdvancedEditing::doubleClick(*item, index.column()))
    {
        // A double-click toggles from any column, since the group row is always taken at column 0.
        case AdvancedEditing::DoubleClick::toggleGroup: {
            const auto groupIndex = index.siblingAtColumn(0);
            outlineView->setExpanded(groupIndex, !outlineView->isExpanded(groupIndex));
            break;
        }
        case AdvancedEditing::DoubleClick::editValue: outlineView->edit(index); break;
        case AdvancedEditing::DoubleClick::nothing: break;
    }
}

void AdvancedTabWidget::deleteOptions(std::optional<int> clickedRow)
{
    const auto rows = model_->allRows();
    RowSet selected;
    // Selected rows become their positions in allRows, the numbering that clickedOrSelectedRows
    // and the clicked row share.
    for (const auto& index : outlineView->selectionModel()->selectedRows(0))
        if (auto found = std::find(rows.begin(), rows.end(), index); found != rows.end())
            selected.insert(static_cast<std::size_t>(found - rows.begin()));
    std::optional<std::size_t> clicked;
    // A negative clicked row, or one at or past rows.size(), is dropped and treated as no click.
    if (clickedRow && *clickedRow >= 0 && static_cast<std::size_t>(*clickedRow) < rows.size())
        clicked = static_cast<std::size_t>(*clickedRow);
    std::vector<SSHOptionOutlineViewItem*> items;
    for (auto row : clickedOrSelectedRows(clicked, selected))
        items.push_back(model_->item(rows[row]));
    editing_.deleteRows(items);
    // The model is refreshed after the deletion, so the outline shows only the remaining options.
    model_->refreshAll();
}

bool AdvancedTabWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == outlineView && event->type() == QEvent::KeyPress)
    {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keys reach the outline itself only while no cell editor has the focus.
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace)
        {
            deleteOptions(std::nullopt);
            // The key is consumed, so the outline doesn't handle it as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- The editor ------------------------------------------------------------------------------------------

HostSettingsWidget::HostSettingsWidget(EditorServices services, QWidget* parent)
    : QWidget(parent), services_(services),
      editor_(ProfileEditor::Environment{services.store, services.interaction, services.syncPause}),
      connectionEditing_({services.container, services.interaction, services.defaults}),
      advancedEditing_(services.catalogue)
{
    auto* layout = new QVBoxLayout(this);
    auto* nameRow = new QHBoxLayout;
    nameField = makeField(this, QString(ProfileEditor::NameFieldIdentifier.data()));
    nameField->setPlaceholderText(tr("Name"));
    nameMarker = makeInvalidDataMarker(this, "NameMarker");
    nameRow->addWidget(nameField);
    nameRow->addWidget(nameMarker);
    layout->addLayout(nameRow);
    tagsField = makeField(this, "TagsTokenField");
    tagsField->setPlaceholderText(tr("Tags, separated by commas"));
    layout->addWidget(tagsField);

    auto* tabRow = new QHBoxLayout;
    tabButtons_ = new QButtonGroup(this);
    tabButtons_->setExclusive(true);
    // Buttons are checkable and share an exclusive group. Their object names are what
    // selectConfigTab matches against the page names.
    const auto tabButton = [&](const QString& title, const QString& identifier) {
        auto* button = new QPushButton(title, this);
        button->setObjectName(identifier);
        button->setCheckable(true);
        tabButtons_->addButton(button);
        tabRow->addWidget(button);
        return button;
    };
    tabRow->addStretch();
    generalTabButton = tabButton(tr("General"), "General");
    connectionTabButton = tabButton(tr("Connection"), "Connection");
    advancedTabButton = tabButton(tr("Advanced"), "Advanced");
    tabRow->addStretch();
    layout->addLayout(tabRow);
    tabs = new QStackedWidget(this);
    layout->addWidget(tabs, 1);

    auto* buttonRow = new QHBoxLayout;
    deleteButton = new QPushButton(qs(LocalizedStrings::commonActionDelete()), this);
    deleteButton->setObjectName("DeleteButton");
    deleteButton->setStyleSheet(QStringLiteral("color: %1;").arg(misc::ui::alertRed().name()));
    saveButton = new QPushButton(this);
    saveButton->setObjectName("SaveButton");
    // SaveButtonColor is written as six hex digits padded with zeros; for example, 0x1a2b gives
    // "color: #001a2b;".
    saveButton->setStyleSheet(
        QStringLiteral("color: #%1;").arg(ProfileEditor::SaveButtonColor, 6, 16, QLatin1Char('0')));
    // The default button; keyPressEvent also clicks it on Return or Enter.
    saveButton->setDefault(true);
    cancelButton = new QPushButton(qs(LocalizedStrings::commonActionCancel()), this);
    cancelButton->setObjectName("CancelButton");
    buttonRow->addWidget(deleteButton);
    buttonRow->addStretch();
    buttonRow->addWidget(cancelButton);
    buttonRow->addWidget(saveButton);
    layout->addLayout(buttonRow);

    connect(nameField, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The editor hears of the change before the name is written, and nameDidChange follows the
        // write.
        editor_.controlTextDidChange(ProfileEditor::NameFieldIdentifier);
        if (auto profile = editor_.profile())
            profile->setName(text.toStdString());
        editor_.nameDidChange(text.toStdString());
    });
    connect(tagsField, &QLineEdit::textEdited, this, &HostSettingsWidget::tagsEdited);
    tagCompleter_ = new QCompleter(new QStringListModel(this), this);
    // Unfiltered mode shows the model's list as it stands; offerTagCompletions fills that list
    // with the editor's matches.
    tagCompleter_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    tagCompleter_->setWidget(tagsField);
    connect(tagCompleter_, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& tag) {
                // The completion replaces the token being typed.
                auto text = tagsField->text();
                const auto comma = text.lastIndexOf(QLatin1Char(','));
                // Keeps everything up to and including the last comma and adds the tag: "web, da"
                // with the tag database gives "web, database". With no comma, the tag replaces the
                // whole text. tagsEdited then recomputes the tokens.
                text = (comma < 0 ? QString() : text.left(comma + 1) + QLatin1Char(' ')) + tag;
                tagsField->setText(text);
                tagsEdited(text);
            });
    connect(tabButtons_, &QButtonGroup::buttonClicked, this, &HostSettingsWidget::selectConfigTab);
    connect(saveButton, &QPushButton::clicked, this, &HostSettingsWidget::saveDocument);
    connect(cancelButton, &QPushButton::clicked, this, &HostSettingsWidget::cancelHost);
    connect(deleteButton, &QPushButton::clicked, this, &HostSettingsWidget::deleteHost);
    // The name marker shows while the descriptive name is reported invalid.
    nameValidToken_ =
        editor_.isDescriptiveNameValid.observe([this](bool, bool valid) { nameMarker->setVisible(!valid); });
    // The view is registered last, after every control exists.
    editor_.setView(this);
}

HostSettingsWidget::~HostSettingsWidget()
{
    // The editor drops its view and tab pointers first, so it holds no pointer to this widget or
    // its pages while they are torn down.
    editor_.setView(nullptr);
    editor_.setTabs(nullptr, nullptr, nullptr);
    // The tabs use the editing objects of this widget: they go first.
    delete tabs;
}

void HostSettingsWidget::configure(const ProfilePtr& profile, EditorMode mode, ProfileEditor::GoBack goBack,
                                   const std::shared_ptr<profiles::Tag>& tag, bool localShell)
{
    editor_.configure(profile, mode, std::move(goBack), tag, localShell);
    saveButton->setText(qs(editor_.saveTitle()));
    deleteButton->setVisible(editor_.showsDeleteButton());

    // The first tab: the local-shell editor in place of the General tab for a local shell.
    QWidget* first = nullptr;
    GeneralProfileEditing* firstEditing = nullptr;
    if (editor_.isLocalShell())
    {
        localShellTab = new LocalShellTabWidget(localShellEditing_, services_.themes, tabs);
        first = localShellTab;
        firstEditing = &localShellEditing_;
    }
    else
    {
        generalTab = new GeneralTabWidget(generalEditing_, services_.themes, tabs);
        first = generalTab;
        firstEditing = &generalEditing_;
    }
    // Named General so the General button selects this page, whichever of the two widgets it is.
    first->setObjectName("General");
    connectionTab = new ConnectionTabWidget(connectionEditing_, tabs);
    connectionTab->setObjectName("ConnectionTab");
    advancedTab = new AdvancedTabWidget(advancedEditing_, tabs);
    advancedTab->setObjectName("AdvancedTab");
    tabs->addWidget(first);
    tabs->addWidget(connectionTab);
    tabs->addWidget(advancedTab);
    // The editor receives the editing objects behind the three pages; for a local shell, the
    // local-shell editing takes the first place.
    editor_.setTabs(firstEditing, &connectionEditing_, &advancedEditing_);
    // A freshly configured editor opens on its first page.
    selectGeneralTab();
}

void HostSettingsWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows, such as a window restored by the window system, don't rerun this setup;
    // only Qt's own show does.
    if (event->spontaneous())
        return;
    editor_.willAppear();
    // Tags are shown joined by ", ", so the tokens web and db read "web, db".
    tagsField->setText(qs([&] {
        std::string joined;
        for (const auto& token : editor_.tagTokens)
            joined += (joined.empty() ? "" : ", ") + token;
        return joined;
    }()));
    if (const auto& profile = editor_.profile())
    {
        nameField->setText(qs(profile->name().value_or("")));
        // Only a name that differs from the field is written, so the caret stays put while the
        // user types. nameDidChange keeps the editor in step.
        const auto showName = [this] {
            const auto& current = editor_.profile();
            if (!current)
                return;
            if (const auto name = qs(current->name().value_or("")); name != nameField->text())
            {
                nameField->setText(name);
                editor_.nameDidChange(name.toStdString());
            }
        };
        nameSubscription_ = profile->observeProperty("name", showName);
        // Both direct property changes and other contexts' saves refresh the name; assigning
        // replaces any subscriptions from an earlier show.
        contextSubscription_ = editor_.context()->observeObjectsDidChange(
            [showName](const derodata::ObjectsDidChange&) { showName(); });
    }
    editor_.didAppear();
    // The pages reload only after didAppear, from the state it leaves.
    if (generalTab)
        generalTab->reload();
    if (localShellTab)
        localShellTab->reload();
    if (connectionTab)
        connectionTab->reload();
    if (advancedTab)
        advancedTab->reload();
}

void HostSettingsWidget::hideEvent(QHideEvent* event)
{
    // Spontaneous hides, such as minimising, don't tell the editor it is disappearing.
    if (!event->spontaneous())
        editor_.willDisappear();
    QWidget::hideEvent(event);
}

void HostSettingsWidget::keyPressEvent(QKeyEvent* event)
{
    // Fields pass on the keys they do not use (a line edit's Return, Escape without a popup), as they
    // would to a dialog's default and cancel buttons.
    if (event->modifiers() & ~Qt::KeypadModifier)
    {
        // Any modifier other than the keypad one goes to default handling, so Shift+Return or
        // Ctrl+Escape neither save nor cancel; keypad Enter still saves.
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key())
    {
        case Qt::Key_Return:
        case Qt::Key_Enter: saveButton->click(); break;
        case Qt::Key_Escape: cancelButton->click(); break;
        // Other keys go on to default handling without being accepted here.
        default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void HostSettingsWidget::tagsEdited(const QString& text)
{
    // Tokens are lower-case tag names, separated by commas.
    std::vector<std::string> tokens;
    // Empty parts and blank tokens are skipped: "web,, db ," gives the tokens web and db, each
    // passed through representedObject.
    for (const auto& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (const auto token = part.trimmed(); !token.isEmpty())
            tokens.push_back(ProfileEditor::representedObject(token.toStdString()));
    editor_.tagTokens = std::move(tokens);
    // The whole text is normalised the same way and rewritten only when that changes it, with the
    // caret kept where it was.
    const auto lowered = qs(ProfileEditor::representedObject(text.toStdString()));
    if (lowered != text)
    {
        const int cursor = tagsField->cursorPosition();
        tagsField->setText(lowered);
        tagsField->setCursorPosition(cursor);
    }
    offerTagCompletions();
}

void HostSettingsWidget::offerTagCompletions()
{
    const auto text = tagsField->text();
    // The token being typed is the trimmed text after the last comma: "web, da" gives "da". With
    // no comma, lastIndexOf gives -1 and the whole text is used.
    const auto typed = text.mid(text.lastIndexOf(QLatin1Char(',')) + 1).trimmed();
    QStringList completions;
    if (!typed.isEmpty())
        for (const auto& name : editor_.tagCompletions(typed.toStdString()))
            completions << qs(name);
    static_cast<QStringListModel*>(tagCompleter_->model())->setStringList(completions);
    // The popup is hidden when nothing matches or the field has lost focus, so completions don't
    // appear over an unfocused field.
    if (completions.isEmpty() || !tagsField->hasFocus())
        tagCompleter_->popup()->hide();
    else
        tagCompleter_->complete();
}

app::ui::TabTitle HostSettingsWidget::tabTitle() const { return app::ui::makeAttributedTitle(titleText_); }

void HostSettingsWidget::saveDocument() { editor_.saveDocument(true); }

void HostSettingsWidget::cancelHost() { editor_.cancelHost(true); }

void HostSettingsWidget::deleteHost() { editor_.deleteHost(); }

void HostSettingsWidget::selectConfigTab(QAbstractButton* button)
{
    // A null button, or one without a name, selects nothing.
    if (!button || button->objectName().isEmpty())
        return;
    // Check states are set by hand because this is also called directly, from selectGeneralTab,
    // without a click.
    for (auto* other : tabButtons_->buttons())
        other->setChecked(other == button);
    for (int index = 0; index < tabs->count(); ++index)
    {
        const auto name = tabs->widget(index)->objectName();
        // A page matches by the same name or by that name plus "Tab": the button Connection
        // selects the page ConnectionTab, and General selects General.
        if (name == button->objectName() || name == button->objectName() + "Tab")
            tabs->setCurrentIndex(index);
    }
}

bool HostSettingsWidget::askToSaveChanges(const QString& message, const QString& saveButtonTitle,
                                          bool passSender)
{
    return editor_.askToSaveChanges(message.toStdString(), saveButtonTitle.toStdString(), passSender);
}

std::optional<profiles::WindowHandle> HostSettingsWidget::window() const
{
    // A hidden editor returns nullopt instead of the handle of whatever top-level window holds it.
    if (!isVisible())
        return std::nullopt;
    return app::ui::windowHandle(QWidget::window());
}

void HostSettingsWidget::endEditing()
{
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
}

void HostSettingsWidget::focusNameField()
{
    // The whole name is selected, so typing replaces a new profile's placeholder name.
    nameField->setFocus(Qt::OtherFocusReason);
    nameField->selectAll();
}

void HostSettingsWidget::selectGeneralTab() { selectConfigTab(generalTabButton); }

void HostSettingsWidget::showTitle(const std::string& prefix, const std::string& name)
{
    // For example, the prefix Edit and the name Server give "Edit — Server".
    titleText_ = qs(prefix) + QStringLiteral(" \u2014 ") + qs(name);
    // A hidden editor only stores the title; tabTitle and titleChanged still receive it.
    if (isVisible())
        QWidget::window()->setWindowTitle(titleText_);
    if (titleChanged)
        titleChanged(titleText_);
}

} // namespace velk::settings::ui
