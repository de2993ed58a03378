/*
 * Provides the modal sheet where the user enters a remote path for a download or an upload. It
 * shows an editable combo box filled from history, plus Quick Transfer, Cancel and Transfer
 * buttons. The sheet ends through done() with TransferCode or CancelCode, and callers read
 * remotePath() afterwards. The download and upload subclasses differ only in the placeholder
 * format they pass to configure. Quick Transfer closes the sheet as cancelled and then calls
 * enableQuickTransfer on the first object, along the focus or parent chain, whose meta-object
 * declares that slot by name.
 */
#include <VelkTransfers/TransferSheets.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QVBoxLayout>

namespace velk::transfers::ui
{
namespace
{

using app::LocalizedStrings;

// Looked up through the meta-object at run time. A target must declare a slot or invokable with
// exactly this signature after normalisation.
constexpr const char* QuickTransferSlot = "enableQuickTransfer(QObject*)";

// The first object from `start` up through its parents that answers the quick-transfer slot.
QObject* quickTransferTarget(QObject* start)
{
    // Walks from start up through its parents and returns the first object that has the slot, so
    // an inner object's slot is preferred over one on its window. A null start returns nullptr at
    // once.
    for (QObject* object = start; object; object = object->parent())
        if (object->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(QuickTransferSlot)) >= 0)
            return object;
    return nullptr;
}

} // namespace

OrdinaryTransferViewController::OrdinaryTransferViewController(QWidget* parent) : QDialog(parent)
{
    comboBox_ = new QComboBox(this);
    comboBox_->setEditable(true);
    // Typed text is never added to the item list; it is read back only as currentText().
    comboBox_->setInsertPolicy(QComboBox::NoInsert);
    comboBox_->setMinimumWidth(360);
    quickTransferButton_ =
        new QPushButton(QString::fromStdString(LocalizedStrings::shellActionEnableQuickTransferMessage()) +
                            QStringLiteral("…"),
                        this);
    // Neither side button is auto-default, so Return triggers Transfer, the only default button.
    quickTransferButton_->setAutoDefault(false);
    cancelButton_ = new QPushButton(QString::fromStdString(LocalizedStrings::commonActionCancel()), this);
    cancelButton_->setAutoDefault(false);
    transferButton_ = new QPushButton(QStringLiteral("Transfer"), this);
    transferButton_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(quickTransferButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(transferButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(comboBox_);
    layout->addLayout(buttons);

    connect(transferButton_, &QPushButton::clicked, this, &OrdinaryTransferViewController::transfer);
    connect(cancelButton_, &QPushButton::clicked, this, &OrdinaryTransferViewController::cancel);
    connect(quickTransferButton_, &QPushButton::clicked, this,
            &OrdinaryTransferViewController::quickTransfer);
}

std::optional<std::string> OrdinaryTransferViewController::remotePath() const
{
    const QString text = comboBox_->currentText();
    // An empty edit gives nullopt so callers can tell "no path" apart from a path. Text made only
    // of spaces is not empty and is returned as it is.
    if (text.isEmpty())
        return std::nullopt;
    return text.toStdString();
}

void OrdinaryTransferViewController::setRemotePath(std::optional<std::string> path)
{
    // nullopt clears the edit text rather than leaving the last path in place.
    comboBox_->setEditText(path ? QString::fromStdString(*path) : QString());
}

void OrdinaryTransferViewController::configure(std::string_view placeholderFormat,
                                               const std::string& hostName,
                                               const std::vector<std::string>& history,
                                               bool hidesQuickTransfer)
{
    // Clears first, so calling configure again replaces the history instead of appending to it.
    comboBox_->clear();
    for (const auto& entry : history)
        comboBox_->addItem(QString::fromStdString(entry));
    // The first history entry is prefilled, and an empty history leaves the field blank.
    setRemotePath(history.empty() ? std::nullopt : std::optional<std::string>(history.front()));
    quickTransferButton_->setVisible(!hidesQuickTransfer);
    // hostName is the only argument substituted into the format.
    const auto placeholder = QString::fromStdString(app::formatString(placeholderFormat, {hostName}));
    // An editable combo box has a line edit, and the placeholder is set on both the edit and the
    // box.
    if (auto* edit = comboBox_->lineEdit())
        edit->setPlaceholderText(placeholder);
    comboBox_->setPlaceholderText(placeholder);
}

void OrdinaryTransferViewController::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The text is focused and selected on every show, so typing replaces the prefilled history
    // entry.
    comboBox_->setFocus(Qt::OtherFocusReason);
    if (auto* edit = comboBox_->lineEdit())
        edit->selectAll();
}

void OrdinaryTransferViewController::transfer() { done(TransferCode); }

void OrdinaryTransferViewController::cancel() { done(CancelCode); }

void OrdinaryTransferViewController::quickTransfer()
{
    // The sheet is finished as cancelled before the handoff, so whoever waits on its result sees
    // CancelCode.
    done(CancelCode);
    // The focused widget of the parent's window is tried first, then the parent chain. Without a
    // parent both searches find nothing and the click only cancels.
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    QObject* target = nullptr;
    if (window && window->focusWidget())
        target = quickTransferTarget(window->focusWidget());
    if (!target)
        target = quickTransferTarget(parentWidget());
    if (target)
        QMetaObject::invokeMethod(target, "enableQuickTransfer", Qt::DirectConnection, Q_ARG(QObject*, this));
}

std::unique_ptr<DownloadViewController> DownloadViewController::instantiate(QWidget* parent)
{
    // Uses plain new inside a unique_ptr, with the caller taking ownership of the result.
    return std::unique_ptr<DownloadViewController>(new DownloadViewController(parent));
}

void DownloadViewController::configure(const std::string& hostName, const std::vector<std::string>& history,
                                       bool hidesQuickTransfer)
{
    // Only the placeholder format differs from the upload sheet.
    OrdinaryTransferViewController::configure(LocalizedStrings::shellTransferDownloadRemotePathPlaceholder(),
                                              hostName, history, hidesQuickTransfer);
}

std::unique_ptr<UploadViewController> UploadViewController::instantiate(QWidget* parent)
{
    return std::unique_ptr<UploadViewController>(new UploadViewController(parent));
}

void UploadViewController::configure(const std::string& hostName, const std::vector<std::string>& history,
                                     bool hidesQuickTransfer)
{
    OrdinaryTransferViewController::configure(LocalizedStrings::shellTransferUploadRemotePathPlaceholder(),
                                              hostName, history, hidesQuickTransfer);
}

} // namespace velk::transfers::ui
