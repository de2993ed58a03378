#include "VelkSessionsUI/PromptDialogPresenter.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace velk::sessions::ui
{

namespace
{

namespace keys = userNotificationKeys;
namespace bits = userNotificationFlags;

std::optional<std::string> text(const DialogDictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end())
        return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&found->second))
        return *value;
    return std::nullopt;
}

std::vector<std::string> texts(const DialogDictionary& dictionary, std::string_view key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end())
        return {};
    if (const auto* value = std::get_if<std::vector<std::string>>(&found->second))
        return *value;
    return {};
}

QString qt(const std::string& value) { return QString::fromStdString(value); }

// A button's title with its first letter as the keyboard mnemonic (Alt+Y for "Yes").
QString withMnemonic(const std::string& title)
{
    return QLatin1Char('&') + qt(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

constexpr char16_t WordJoiner = 0x2060;

// A key fingerprint ("SHA256:ADyu…/EGAw…") split over two lines is hard to compare: the message keeps each
// on one line, wrapping around it, with a word joiner between every two of its characters (a line may
// break after "/" or "-", between two "+", and wherever else the text's rules allow, whatever it holds).
QString keepingFingerprintsWhole(const QString& message)
{
    static const QRegularExpression Fingerprint(
        QStringLiteral("\\b(?:SHA256|SHA384|SHA512|SHA1|MD5):[A-Za-z0-9+/=:-]+"));
    QString shown;
    qsizetype at = 0;
    for (auto found = Fingerprint.globalMatch(message); found.hasNext();)
    {
        const auto match = found.next();
        shown += message.mid(at, match.capturedStart() - at);
        const auto fingerprint = match.capturedView();
        for (qsizetype i = 0; i < fingerprint.size(); ++i)
        {
            if (i > 0)
                shown += QChar(WordJoiner);
            shown += fingerprint[i];
        }
        at = match.capturedEnd();
    }
    return shown + message.mid(at);
}

// What is copied from the message is the message itself, without the word joiners.
void copyWithoutJoiners(QLabel& label)
{
    auto* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::changed, &label, [&label, clipboard](QClipboard::Mode mode) {
        const QString copied = clipboard->text(mode);
        if (copied.contains(QChar(WordJoiner)) && label.hasSelectedText() && label.text().contains(copied))
            clipboard->setText(QString(copied).remove(QChar(WordJoiner)), mode);
    });
}

// Closes a prompt window. When it had the keyboard, the keyboard goes back to the window it stood in front
// of (a window manager may do so too; without one nothing else would).
void closeWindow(QDialog& window)
{
    QWidget* owner =
        window.isActiveWindow() && window.parentWidget() ? window.parentWidget()->window() : nullptr;
    window.hide();
    window.deleteLater();
    if (owner)
        owner->activateWindow();
}

class QtPresentedDialog final : public PresentedDialog
{
  public:
    explicit QtPresentedDialog(QDialog* window) : window_(window) {}
    ~QtPresentedDialog() override { cancel(); }
    QtPresentedDialog(const QtPresentedDialog&) = delete;
    QtPresentedDialog& operator=(const QtPresentedDialog&) = delete;

    void cancel() override
    {
        callout_ = nullptr;
        if (window_)
        {
            closeWindow(*window_);
            window_.clear();
        }
    }
    bool setCallout(Callout callout) override
    {
        if (!window_)
            return false;
        callout_ = std::move(callout);
        return true;
    }
    std::optional<std::string> responseText(std::size_t index) const override
    {
        if (index != 0 || !field_)
            return std::nullopt;
        return responseText_;
    }

    // The window's answer: once, then the window goes.
    void respond(std::uint64_t button)
    {
        if (!window_)
            return;
        std::uint64_t flags = button & bits::ButtonMask;
        if (checkBox_ && checkBox_->isChecked())
            flags |= bits::CheckBoxChecked0;
        if (field_)
            responseText_ = field_->text().toStdString();
        auto callout = std::exchange(callout_, nullptr);
        QPointer<QDialog> window = window_;
        window_.clear();
        if (window)
            closeWindow(*window);
        if (callout)
            callout(*this, flags);
    }

    // The window went without an answer (with the window it stood in front of): answered as its Cancel,
    // so the prompt does not wait for ever.
    void windowGone()
    {
        window_.clear();
        if (auto callout = std::exchange(callout_, nullptr))
            callout(*this, bits::CancelResponse);
    }

    QDialog* window() const { return window_.data(); }
    QPointer<QLineEdit> field_;
    QPointer<QCheckBox> checkBox_;

  private:
    QPointer<QDialog> window_;
    Callout callout_;
    std::optional<std::string> responseText_;
};

// Closing the window (its close box, Escape) is a cancelled response.
class PromptWindow final : public QDialog
{
  public:
    explicit PromptWindow(QWidget* owner) : QDialog(owner ? owner->window() : nullptr) {}
    std::function<void()> onReject;
    void reject() override
    {
        if (onReject)
            std::exchange(onReject, nullptr)();
    }
};

} // namespace

std::shared_ptr<PresentedDialog> PromptDialogPresenter::present(const DialogDictionary& dictionary,
                                                                std::uint64_t flags, double timeout,
                                                                const std::string& owner)
{
    // Transient for the asking tab's window: the window manager keeps it above that window and centres it
    // there. It goes with that window, which ends the prompt as its Cancel would.
    auto* window = new PromptWindow(ownerWindow_ ? ownerWindow_(owner) : nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Its own top-level window, above the others, and never modal: every other window keeps its input.
    window->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    window->setWindowModality(Qt::NonModal);
    window->setWindowTitle(qt(text(dictionary, keys::AlertHeader).value_or("")));
    auto presented = std::make_shared<QtPresentedDialog>(window);
    std::weak_ptr<QtPresentedDialog> weak = presented;

    auto* layout = new QVBoxLayout(window);
    auto* top = new QHBoxLayout();
    if (auto icon = text(dictionary, keys::IconURL))
    {
        auto* iconLabel = new QLabel(window);
        iconLabel->setPixmap(QIcon(qt(*icon)).pixmap(48, 48));
        top->addWidget(iconLabel, 0, Qt::AlignTop);
    }
    auto* textColumn = new QVBoxLayout();
    auto* header = new QLabel(qt(text(dictionary, keys::AlertHeader).value_or("")), window);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    header->setObjectName("header");
    textColumn->addWidget(header);
    if (auto message = text(dictionary, keys::AlertMessage))
    {
        auto* messageLabel = new QLabel(window);
        // Plain text: a host's prompt is shown as it was sent, never read as markup.
        messageLabel->setTextFormat(Qt::PlainText);
        messageLabel->setText(keepingFingerprintsWhole(qt(*message)));
        copyWithoutJoiners(*messageLabel);
        messageLabel->setObjectName("message");
        messageLabel->setWordWrap(true);
        messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        textColumn->addWidget(messageLabel);
    }
    top->addLayout(textColumn, 1);
    layout->addLayout(top);

    auto fieldTitles = texts(dictionary, keys::TextFieldTitles);
    if (!fieldTitles.empty())
    {
        auto* field = new QLineEdit(window);
        field->setObjectName("field");
        field->setPlaceholderText(qt(fieldTitles.front()));
        field->setAccessibleName(qt(fieldTitles.front()));
        if (flags & bits::SecureTextField0)
            field->setEchoMode(QLineEdit::Password);
        layout->addWidget(field);
        presented->field_ = field;
    }
    auto boxTitles = texts(dictionary, keys::CheckBoxTitles);
    if (!boxTitles.empty())
    {
        auto* box = new QCheckBox(qt(boxTitles.front()), window);
        box->setObjectName("checkBox");
        box->setChecked((flags & bits::CheckBoxChecked0) != 0);
        layout->addWidget(box);
        presented->checkBox_ = box;
    }

    auto* buttons = new QDialogButtonBox(window);
    if (auto alternate = text(dictionary, keys::AlternateButtonTitle))
    {
        auto* button = buttons->addButton(withMnemonic(*alternate), QDialogButtonBox::RejectRole);
        button->setObjectName("alternate");
        QObject::connect(button, &QPushButton::clicked, window, [weak] {
            if (auto self = weak.lock())
                self->respond(bits::AlternateResponse);
        });
    }
    auto* defaultButton =
        buttons->addButton(withMnemonic(text(dictionary, keys::DefaultButtonTitle).value_or("OK")),
                           QDialogButtonBox::AcceptRole);
    defaultButton->setObjectName("default");
    // Return answers with the default button ("No" to a host key) until Tab takes the keyboard to another
    // button: then Return presses that one, and the ring the style draws on it shows so.
    defaultButton->setDefault(true);
    QObject::connect(defaultButton, &QPushButton::clicked, window, [weak] {
        if (auto self = weak.lock())
            self->respond(bits::DefaultResponse);
    });
    layout->addWidget(buttons);
    QObject::connect(window, &QObject::destroyed, [weak] {
        if (auto self = weak.lock())
            self->windowGone();
    });
    window->onReject = [weak] {
        if (auto self = weak.lock())
            self->respond(bits::CancelResponse);
    };

    if (timeout > 0)
        QTimer::singleShot(static_cast<int>(timeout * 1000), window, [weak] {
            if (auto self = weak.lock())
                self->respond(bits::CancelResponse);
        });

    window->show();
    window->raise();
    window->activateWindow();
    // The keyboard goes to the field, or to the default button of a question without one.
    if (presented->field_)
        presented->field_->setFocus();
    else
        defaultButton->setFocus();
    // In the background the dialog asks for attention instead of taking the focus from another program.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        QApplication::alert(window);
    return presented;
}

QDialog* dialogWindow(const PresentedDialog& dialog)
{
    const auto* presented = dynamic_cast<const QtPresentedDialog*>(&dialog);
    return presented ? presented->window() : nullptr;
}

} // namespace velk::sessions::ui
