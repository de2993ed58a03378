// The prompt window on the offscreen platform, through UserNotification as the prompts use it.

#include <VelkSessionsUI/PromptDialogPresenter.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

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
