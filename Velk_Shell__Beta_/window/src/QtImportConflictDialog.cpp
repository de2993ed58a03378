/*
 * Asks, in a modal dialog, what to do with an imported profile that conflicts. The answer is
 * Replace, Keep Both or Skip, plus an Apply to All flag for the conflicts that follow.
 */
#include <VelkWindow/QtImportConflictDialog.hpp>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velk::window
{

namespace
{

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

profiles::ReplaceAnswer QtImportConflictDialog::askToReplace(const std::string& message)
{
    QDialog dialog(parent_);
    dialog.setWindowTitle(QStringLiteral("Import Profiles"));
    // The dialog is window-modal over its parent, and application-modal when there is no parent.
    dialog.setWindowModality(parent_ ? Qt::WindowModal : Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(qs(message), &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* applyToAll = new QCheckBox(QStringLiteral("Apply to All"), &dialog);
    layout->addWidget(applyToAll);
    auto* buttons = new QDialogButtonBox(&dialog);
    auto* replace = buttons->addButton(QStringLiteral("Replace"), QDialogButtonBox::AcceptRole);
    auto* keepBoth = buttons->addButton(QStringLiteral("Keep Both"), QDialogButtonBox::ActionRole);
    auto* skip = buttons->addButton(QStringLiteral("Skip"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    profiles::ReplaceAnswer answer;
    // Replace and Keep Both map to their own responses, and any other button maps to skip. The
    // handler then closes the dialog.
    QObject::connect(buttons, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* button) {
        answer.response = button == replace    ? profiles::ReplaceResponse::replace
                          : button == keepBoth ? profiles::ReplaceResponse::keepBoth
                                               : profiles::ReplaceResponse::skip;
        // The result code passed to `done` is not read; `answer` carries the choice.
        dialog.done(0);
    });
    replace->setDefault(true);
    (void)skip;
    dialog.exec(); // Escape closes as Skip
    // The check box is read after `exec` returns, while the dialog and its children still exist.
    answer.applyToAll = applyToAll->isChecked();
    return answer;
}

} // namespace velk::window
