// The prompt window on the offscreen platform, through UserNotification as the prompts use it.

#include <VelkSessionsUI/PromptDialogPresenter.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace velk::sessions;
namespace flags = userNotificationFlags;

struct Answer
{
    std::optional<std::uint64_t> flags;
    std::optional<std::string> text;
};

struct PromptDialog : ::testing::Test
{
    PromptDialog() { setUserNotificationPresenter(std::make_shared<ui::PromptDialogPresenter>()); }
    ~PromptDialog() override { setUserNotificationPresenter(nullptr); }

    // A password prompt as the prompt code builds it; its window.
    QDialog* showPrompt(UserNotification& notification, Answer& answer, std::uint64_t rawFlags)
    {
        notification.setMessage("Enter alice@box's password:");
        notification.setDefaultButtonTitle("OK");
        notification.setAlternateButtonTitle("Cancel");
        notification.setTextFieldTitles(std::vector<std::string>{"Password"});
        notification.setCheckBoxTitles(std::vector<std::string>{"Remember the password in the keyring"});
        notification.setRawFlags(rawFlags);
        EXPECT_TRUE(notification.show());
        EXPECT_TRUE(notification.observeResponse([&answer](UserNotification& shown, std::uint64_t response) {
            answer.flags = response;
            answer.text = shown.responseText(0);
        }));
        return windowTitled(notification.header());
    }
    static QDialog* windowTitled(const std::string& title)
    {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget);
                dialog && dialog->isVisible() && dialog->windowTitle() == QString::fromStdString(title))
                return dialog;
        return nullptr;
    }
};

// The host-key question as the prompt code builds it: "No" the default, "Yes" the other button.
constexpr const char* Fingerprint = "SHA256:ADyu3Zq9+XJ7/EGAwYB2nQx1L4k/6qvT8mZpRr0s5cU";
std::string hostKeyMessage(const std::string& fingerprint = Fingerprint)
{
    return std::string(
               "The authenticity of host '[127.0.0.1]:2222 ([127.0.0.1]:2222)' can't be established.\n"
               "ED25519 key fingerprint is ") +
           fingerprint +
           ".\nThis key is not known by any other names.\n"
           "Are you sure you want to continue connecting (yes/no/[fingerprint])?";
}

QDialog* showQuestion(UserNotification& notification, Answer& answer,
                      const std::string& fingerprint = Fingerprint)
{
    notification.setMessage(hostKeyMessage(fingerprint));
    notification.setDefaultButtonTitle("No");
    notification.setAlternateButtonTitle("Yes");
    EXPECT_TRUE(notification.show());
    EXPECT_TRUE(notification.observeResponse(
        [&answer](UserNotification&, std::uint64_t response) { answer.flags = response; }));
    return PromptDialog::windowTitled(notification.header());
}

// Return presses the button the keyboard is on, and that button, and only it, is drawn as the one Return
// presses: after Tab a keyboard user sees it move to "Yes". Without a Tab, Return still says "No".
TEST_F(PromptDialog, TheButtonReturnPressesIsTheOneMarkedAfterTab)
{
    struct Case
    {
        int tabs;
        const char* focused;
        std::uint64_t response;
    };
    for (const auto& c :
         {Case{0, "default", flags::DefaultResponse}, Case{1, "alternate", flags::AlternateResponse},
          Case{2, "default", flags::DefaultResponse}})
    {
        SCOPED_TRACE(c.tabs);
        UserNotification notification("Host key");
        Answer answer;
        auto* window = showQuestion(notification, answer);
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        auto* yes = window->findChild<QPushButton*>("alternate");
        auto* no = window->findChild<QPushButton*>("default");
        ASSERT_TRUE(yes && no);
        EXPECT_EQ(QApplication::focusWidget(), no);
        const QImage yesBefore = yes->grab().toImage();
        for (int i = 0; i < c.tabs; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
        ASSERT_TRUE(focused);
        EXPECT_EQ(focused->objectName(), c.focused);
        // One mark, on the focused button.
        EXPECT_TRUE(focused->isDefault());
        EXPECT_FALSE((focused == yes ? no : yes)->isDefault());
        if (focused == yes)
        {
            EXPECT_NE(yes->grab().toImage(), yesBefore) << "no ring on the focused button";
        }
        QTest::keyClick(focused, Qt::Key_Return);
        EXPECT_EQ(answer.flags, c.response);
    }
}

// The lines a label's text breaks into at a width, laid out as the label lays it out.
std::vector<QString> linesAt(const QLabel& label, int width)
{
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    document.setPlainText(label.text());
    document.setTextWidth(width);
    (void)document.size(); // lays the whole text out
    std::vector<QString> lines;
    for (auto block = document.begin(); block.isValid(); block = block.next())
        for (int i = 0; i < block.layout()->lineCount(); ++i)
        {
            const auto line = block.layout()->lineAt(i);
            lines.push_back(block.text().mid(line.textStart(), line.textLength()));
        }
    return lines;
}

// A fingerprint is never broken over two lines, whatever width the message has and whatever characters it
// holds (the text wraps around it), the window is never narrower than it, and a copy of the message is the
// message as the host sent it.
TEST_F(PromptDialog, AFingerprintStaysOnOneLine)
{
    const char* const fingerprints[] = {
        Fingerprint,
        "SHA256:KJtAr5jTHyTKkn++FYulzQ0b7c1dW9vHn2Xq8rL3mPs",
        "SHA256:+++abcDEF//ghiJKL--mnoPQR+/-stuVWX-+/yz0123456",
        "SHA256:ab/+cd/+ef-+gh==ij::kl//mn++op--qr+-/st",
        "MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48",
    };
    const QChar joiner(0x2060);
    for (const std::string fingerprint : fingerprints)
    {
        SCOPED_TRACE(fingerprint);
        UserNotification notification("Host key");
        Answer answer;
        auto* window = showQuestion(notification, answer, fingerprint);
        ASSERT_TRUE(window);
        auto* message = window->findChild<QLabel*>("message");
        ASSERT_TRUE(message);
        EXPECT_EQ(QString(message->text()).remove(joiner).toStdString(), hostKeyMessage(fingerprint));

        const QString whole = QString::fromStdString(fingerprint);
        const int fingerprintWidth = QFontMetrics(message->font()).horizontalAdvance(whole);
        EXPECT_GE(message->minimumSizeHint().width(), fingerprintWidth);
        const auto onOneLine = [&](int width) {
            for (const auto& line : linesAt(*message, width))
                if (QString(line).remove(joiner).contains(whole))
                    return true;
            return false;
        };
        for (int width = fingerprintWidth + 2; width < 4 * fingerprintWidth; width += 3)
        {
            std::string shown;
            for (const auto& line : linesAt(*message, width))
                shown += "[" + line.toStdString() + "]";
            ASSERT_TRUE(onOneLine(width))
                << "broken inside at a width of " << width << " of " << fingerprintWidth << shown;
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_TRUE(onOneLine(message->contentsRect().width()));

        message->setSelection(0, static_cast<int>(message->text().size()));
        QTest::keyClick(message, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), hostKeyMessage(fingerprint));
        notification.dismiss();
    }
}

TEST_F(PromptDialog, SecureFieldCheckedBoxAndTheResponseOfOk)
{
    UserNotification notification("Authentication — Box");
    Answer answer;
    auto* window = showPrompt(notification, answer, flags::SecureTextField0 | flags::CheckBoxChecked0);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isModal());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* field = window->findChild<QLineEdit*>("field");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), "Password");
    auto* box = window->findChild<QCheckBox*>("checkBox");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isChecked());
    QTest::keyClicks(field, "s3cret");
    QTest::mouseClick(window->findChild<QPushButton*>("default"), Qt::LeftButton);
    EXPECT_EQ(answer.flags, flags::DefaultResponse | flags::CheckBoxChecked0);
    EXPECT_EQ(answer.text, "s3cret");
    EXPECT_FALSE(window->isVisible());
}

TEST_F(PromptDialog, CancelAndCloseGiveTheirFlags)
{
    {
        UserNotification notification("A");
        Answer answer;
        auto* window = showPrompt(notification, answer, 0);
        EXPECT_EQ(window->findChild<QLineEdit*>("field")->echoMode(), QLineEdit::Normal);
        EXPECT_FALSE(window->findChild<QCheckBox*>("checkBox")->isChecked());
        QTest::mouseClick(window->findChild<QPushButton*>("alternate"), Qt::LeftButton);
        EXPECT_EQ(answer.flags, flags::AlternateResponse);
    }
    {
        UserNotification notification("B");
        Answer answer;
        auto* window = showPrompt(notification, answer, 0);
        window->findChild<QCheckBox*>("checkBox")->setChecked(true);
        QTest::keyClick(window, Qt::Key_Escape);
        EXPECT_EQ(answer.flags, flags::CancelResponse | flags::CheckBoxChecked0);
    }
}

TEST_F(PromptDialog, TwoAtOnceOtherWindowsKeepInputAndReleaseAnswersNothing)
{
    QMainWindow main;
    auto* editor = new QLineEdit(&main);
    main.setCentralWidget(editor);
    main.show();

    UserNotification first("first");
    UserNotification second("second");
    Answer firstAnswer, secondAnswer;
    auto* firstWindow = showPrompt(first, firstAnswer, 0);
    auto* secondWindow = showPrompt(second, secondAnswer, 0);
    ASSERT_NE(firstWindow, secondWindow);
    EXPECT_TRUE(firstWindow->isVisible());
    EXPECT_TRUE(secondWindow->isVisible());
    // No prompt blocks the main window.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(main.isEnabled());
    QTest::keyClicks(editor, "ls");
    EXPECT_EQ(editor->text(), "ls");

    QTest::mouseClick(secondWindow->findChild<QPushButton*>("default"), Qt::LeftButton);
    EXPECT_TRUE(secondAnswer.flags.has_value());
    EXPECT_FALSE(firstAnswer.flags.has_value());
    EXPECT_TRUE(firstWindow->isVisible());
}

TEST_F(PromptDialog, ReleasingTheWrapperClosesTheWindowWithoutAnswer)
{
    Answer answer;
    QPointer<QDialog> window;
    {
        UserNotification notification("gone");
        window = showPrompt(notification, answer, 0);
        ASSERT_TRUE(window);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(!window || !window->isVisible());
    EXPECT_FALSE(answer.flags.has_value());
}

TEST_F(PromptDialog, StandsInFrontOfTheAskingTabsWindowWithTheKeyboardInItsField)
{
    auto tabWindow = std::make_unique<QMainWindow>();
    tabWindow->show();
    std::vector<std::string> asked;
    setUserNotificationPresenter(
        std::make_shared<ui::PromptDialogPresenter>([&](const std::string& owner) -> QWidget* {
            asked.push_back(owner);
            return owner == "tab-1" ? tabWindow.get() : nullptr;
        }));
    {
        UserNotification notification("Authentication");
        notification.setOwner("tab-1");
        Answer answer;
        auto* window = showPrompt(notification, answer, flags::SecureTextField0);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->parentWidget(), tabWindow.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        auto* field = window->findChild<QLineEdit*>("field");
        EXPECT_EQ(QApplication::focusWidget(), field);
        // Typed as a user would, without a click first; Return answers.
        QTest::keyClicks(QApplication::focusWidget(), "open sesame");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(answer.flags, flags::DefaultResponse);
        EXPECT_EQ(answer.text, "open sesame");
        // The keyboard goes back to the tab's window.
        EXPECT_TRUE(QTest::qWaitForWindowActive(tabWindow.get()));
    }

    // The tab's window goes while its prompt waits: answered as Cancel, never left waiting.
    UserNotification orphan("orphan");
    orphan.setOwner("tab-1");
    Answer orphanAnswer;
    ASSERT_TRUE(showPrompt(orphan, orphanAnswer, 0));
    tabWindow.reset();
    EXPECT_EQ(orphanAnswer.flags, flags::CancelResponse);

    // A prompt of no tab (a transfer's) stands on its own.
    UserNotification transfer("transfer");
    Answer transferAnswer;
    auto* window = showPrompt(transfer, transferAnswer, 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"tab-1", "tab-1", ""}));
}

} // namespace
