#include <MiscUI/Panels.hpp>

#include <QAbstractButton>
#include <QDialog>
#include <QEventLoop>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>

namespace misc::ui
{

int runModalInFront(QDialog& dialog)
{
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    return dialog.exec();
}

int runSheetModal(QDialog& dialog, QWidget* window)
{
    if (!window)
        return runModalInFront(dialog);
    if (dialog.parentWidget() != window)
        dialog.setParent(window, dialog.windowFlags() | Qt::Sheet);
    dialog.setWindowModality(Qt::WindowModal);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.open();
    if (dialog.isVisible())
        loop.exec();
    return dialog.result();
}

namespace
{
QAbstractButton* buttonWithText(QMessageBox& alert, const QString& text)
{
    for (QAbstractButton* button : alert.buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}
} // namespace

void setEscapeButton(QMessageBox& alert, const QString& text)
{
    if (QAbstractButton* button = buttonWithText(alert, text))
        alert.setEscapeButton(button);
}

void setDontButtonShortcut(QMessageBox& alert, const QString& text)
{
    if (QAbstractButton* button = buttonWithText(alert, text))
        useCommandDKeyEquivalent(*button);
}

void useCommandDKeyEquivalent(QAbstractButton& button)
{
    button.setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
}

void showAlert(QWidget* window, const QString& message, const QString& informativeText)
{
    QMessageBox alert(QMessageBox::Warning, message, message, QMessageBox::Ok, window);
    alert.setInformativeText(informativeText);
    runSheetModal(alert, window);
}

} // namespace misc::ui
