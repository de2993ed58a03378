/*
 * Builds the shell options rows of a profile editor: a close-on-exit pop-up, an editable
 * terminal-type box and three check boxes, all parented to the caller's widget and added to the
 * caller's form layout. Each control writes straight into the profile held in profile_ through one
 * of its setters as the user acts on it. load() fills the controls from a profile and only then
 * attaches it. So the constructor must run first, and the controls write nothing until load() has
 * been given a non-null profile.
 */
#include <VelkSettingsUI/ShellOptionsGroup.hpp>

#include "EditorFields.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>

namespace velk::settings::ui
{

ShellOptionsGroup::ShellOptionsGroup(QWidget* parent, QFormLayout* layout)
{
    // Each item carries the tag value of its CloseOnExit case as item data. load() finds the row
    // by that tag, and the activated handler writes the tag back, so the three rows and the enum's
    // tags must stay in step.
    closeOnExitPopUp = new QComboBox(parent);
    closeOnExitPopUp->setObjectName("CloseOnExitPopUp");
    closeOnExitPopUp->addItem(QObject::tr("Never"), profiles::tagValue(profiles::CloseOnExit::never));
    closeOnExitPopUp->addItem(QObject::tr("If the shell exited cleanly"),
                              profiles::tagValue(profiles::CloseOnExit::onlyExitedCleanly));
    closeOnExitPopUp->addItem(QObject::tr("Always"), profiles::tagValue(profiles::CloseOnExit::always));
    terminalTypeComboBox = new QComboBox(parent);
    terminalTypeComboBox->setObjectName("DeclareTerminalAsComboBox");
    // Editable so that a type outside the built-in list can be typed; the built-in names only fill
    // the drop-down.
    terminalTypeComboBox->setEditable(true);
    // Each string view is converted with its explicit size, so the built-in names need not be
    // null-terminated.
    for (auto type : profiles::Profile::builtinTermTypes())
        terminalTypeComboBox->addItem(QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size())));
    deleteSendsControlHCheckBox = new QCheckBox(QObject::tr("Delete sends Control-H"), parent);
    applicationKeypadCheckBox = new QCheckBox(QObject::tr("Allow application keypad mode"), parent);
    setLocaleCheckBox = new QCheckBox(QObject::tr("Set locale environment variables on startup"), parent);
    // The check boxes get rows with an empty label, so they line up in the field column under the
    // labelled controls.
    layout->addRow(QObject::tr("Close tab:"), closeOnExitPopUp);
    layout->addRow(QObject::tr("Declare terminal as:"), terminalTypeComboBox);
    layout->addRow(QString(), deleteSendsControlHCheckBox);
    layout->addRow(QString(), applicationKeypadCheckBox);
    layout->addRow(QString(), setLocaleCheckBox);

    // activated is emitted only for user picks, not for setCurrentIndex. An index of -1 (no row)
    // is never written.
    QObject::connect(closeOnExitPopUp, &QComboBox::activated, closeOnExitPopUp, [this](int index) {
        if (profile_ && index >= 0)
            profile_->setCloseOnExitTag(closeOnExitPopUp->itemData(index).toInt());
    });
    // currentTextChanged is emitted on every keystroke in the editable box and on setCurrentText.
    // An empty text is not written, so clearing the box keeps the profile's last type.
    QObject::connect(terminalTypeComboBox, &QComboBox::currentTextChanged, terminalTypeComboBox,
                     [this](const QString& text) {
                         if (profile_ && !text.isEmpty())
                             profile_->setDeclareTerminalAs(text.toStdString());
                     });
    // clicked, unlike toggled, is not emitted by setChecked, so load() filling the boxes does not
    // echo the values back.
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
    if (!profile)
        return;
    // findData returns -1 for a tag that has no row, which leaves the pop-up with nothing
    // selected.
    closeOnExitPopUp->setCurrentIndex(closeOnExitPopUp->findData(profile->closeOnExitTag()));
    terminalTypeComboBox->setCurrentText(qs(profile->declareTerminalAs()));
    deleteSendsControlHCheckBox->setChecked(profile->deleteSendsControlH());
    applicationKeypadCheckBox->setChecked(profile->allowApplicationKeypad());
    setLocaleCheckBox->setChecked(profile->shouldSetLocale());
    // Attached last: from here on, user edits go to this profile.
    profile_ = profile;
}

} // namespace velk::settings::ui
