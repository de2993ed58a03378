#pragma once
// Modal panels and alerts. A sheet is window-modal: the caller waits in a local event loop while other
// windows keep working. Run these from Qt slots, never from inside a main-queue task, so the main queue
// (and the terminals it updates) keeps draining. Main thread.

#include <QString>

class QAbstractButton;
class QDialog;
class QMessageBox;
class QWidget;

namespace misc::ui
{

// Raises and activates the dialog, then runs it application-modal; answers its result.
int runModalInFront(QDialog& dialog);
// Window-modal over `window` when there is one, else runModalInFront; answers the dialog's result.
int runSheetModal(QDialog& dialog, QWidget* window);
// Gives the alert's button with `text` the Escape key (the cancel button).
void setEscapeButton(QMessageBox& alert, const QString& text);
// The Command-D equivalent of a "Don't ..." button: Ctrl+Shift+D here.
void setDontButtonShortcut(QMessageBox& alert, const QString& text);
void useCommandDKeyEquivalent(QAbstractButton& button);
// A warning alert with an OK button, as a sheet of `window`.
void showAlert(QWidget* window, const QString& message, const QString& informativeText = {});

} // namespace misc::ui
