#include <VelkSettingsUI/LocalShellTabWidget.hpp>

#include "EditorFields.hpp"
#include <VelkSettingsUI/AppearanceChoosers.hpp>
#include <VelkSettingsUI/ShellOptionsGroup.hpp>

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>

namespace velk::settings::ui
{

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

} // namespace velk::settings::ui
