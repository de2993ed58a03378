// Alerts as sheets: window-modal over their window while the caller waits, the Escape button and the
// Ctrl+Shift+D "Don't ..." button answered by real key presses.

#include <MiscUI/Panels.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace
{

using namespace misc::ui;

// Runs `answer` with the alert once it shows, from the event loop the sheet runs.
void whenShown(QMessageBox& alert, std::function<void()> answer)
{
    auto* timer = new QTimer(&alert);
    QObject::connect(timer, &QTimer::timeout, &alert, [&alert, timer, answer] {
        if (!alert.isVisible())
            return;
        timer->stop();
        answer();
    });
    timer->start(5);
}

class PanelsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        window.resize(300, 200);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};

TEST_F(PanelsTest, SheetWaitsForItsAnswerAndEscapeClicksTheNamedButton)
{
    QMessageBox alert(QMessageBox::Warning, "Delete?", "Delete the item?", QMessageBox::NoButton, &window);
    QPushButton* remove = alert.addButton("Delete", QMessageBox::AcceptRole);
    alert.addButton("Cancel", QMessageBox::RejectRole);
    // Not the toolkit's own choice for Escape (that would be Cancel): the one named.
    QPushButton* later = alert.addButton("Later", QMessageBox::ActionRole);
    alert.setDefaultButton(remove);
    setEscapeButton(alert, "Later");
    Qt::WindowModality modality = Qt::NonModal;
    whenShown(alert, [&] {
        modality = alert.windowModality();
        QTest::keyClick(&alert, Qt::Key_Escape);
    });
    runSheetModal(alert, &window);
    EXPECT_EQ(alert.clickedButton(), later);
    EXPECT_EQ(modality, Qt::WindowModal) << "a sheet blocks its window only";
    EXPECT_EQ(alert.parentWidget(), &window);
}

TEST_F(PanelsTest, CtrlShiftDClicksTheDontButton)
{
    QMessageBox alert(QMessageBox::Question, "Save?", "Save the changes?", QMessageBox::NoButton, &window);
    alert.addButton("Save", QMessageBox::AcceptRole);
    alert.addButton("Cancel", QMessageBox::RejectRole);
    QPushButton* dont = alert.addButton("Don't Save", QMessageBox::DestructiveRole);
    setDontButtonShortcut(alert, "Don't Save");
    EXPECT_EQ(dont->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    whenShown(alert, [&] {
        alert.activateWindow();
        QApplication::setActiveWindow(&alert);
        QTest::keyClick(&alert, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    });
    runSheetModal(alert, &window);
    EXPECT_EQ(alert.clickedButton(), dont);

    // Without a window the alert runs application-modal in front.
    QMessageBox lone(QMessageBox::Information, "Note", "Nothing else", QMessageBox::Ok);
    whenShown(lone, [&] { QTest::keyClick(&lone, Qt::Key_Return); });
    EXPECT_EQ(runSheetModal(lone, nullptr), QMessageBox::Ok);
    EXPECT_EQ(lone.windowModality(), Qt::ApplicationModal);
}

} // namespace
