// The remote-path sheets on the offscreen platform: history, preselection, placeholder, the quick
// transfer button and the codes each button ends the sheet with.

#include <VelkTransfers/TransferSheets.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

// A terminal tab stand-in: it answers the quick-transfer request.
class QuickTransferAnswerer : public QWidget
{
    Q_OBJECT
  public:
    // Counts calls to enableQuickTransfer; the quick-transfer case expects exactly one, while the
    // transfer and cancel cases expect none.
    int requests = 0;
    // The argument of the last request, compared with the sheet itself when the quick button was
    // clicked.
    QObject* lastSender = nullptr;

  public Q_SLOTS:
    // Declared as a Qt slot, so it can be invoked through the meta-object system; the test expects
    // the quick button to reach it with the sheet as the argument.
    void enableQuickTransfer(QObject* sender)
    {
        requests++;
        lastSender = sender;
    }
};

namespace
{

using namespace velk::transfers::ui;

// Copies the combo box's entries in order into std::string, so EXPECT_EQ can compare them with a
// vector literal and print both on failure.
std::vector<std::string> items(const QComboBox& box)
{
    std::vector<std::string> out;
    for (int i = 0; i < box.count(); ++i)
        out.push_back(box.itemText(i).toStdString());
    return out;
}

// With no history, the combo is empty and no path is set; with history, the first entry is
// preselected. The placeholder names the host, and the third argument hides the quick button when
// true.
TEST(TransferSheets, HistoryPreselectionAndPlaceholderOfBothVariants)
{
    auto download = DownloadViewController::instantiate();
    download->configure("box", {}, false);
    EXPECT_EQ(download->remotePathComboBox()->count(), 0);
    EXPECT_FALSE(download->remotePath());
    EXPECT_EQ(download->remotePathComboBox()->lineEdit()->placeholderText().toStdString(),
              "Path of a file or folder on host “box”");
    EXPECT_FALSE(download->enableQuickTransferButton()->isHidden());

    auto upload = UploadViewController::instantiate();
    // Passing true hides the quick button, whereas false (the download above and the reconfigure
    // below) leaves it shown.
    upload->configure("Unnamed", {"/srv/a", "/srv/b"}, true);
    EXPECT_EQ(items(*upload->remotePathComboBox()), (std::vector<std::string>{"/srv/a", "/srv/b"}));
    EXPECT_EQ(upload->remotePath(), "/srv/a");
    EXPECT_EQ(upload->remotePathComboBox()->lineEdit()->placeholderText().toStdString(),
              "Destination path on host “Unnamed”");
    EXPECT_TRUE(upload->enableQuickTransferButton()->isHidden());

    // Configured again: the old items go.
    upload->configure("box", {"/x"}, false);
    EXPECT_EQ(items(*upload->remotePathComboBox()), std::vector<std::string>{"/x"});
    EXPECT_FALSE(upload->enableQuickTransferButton()->isHidden());
    // Typing replaces the path; an emptied field has none.
    upload->remotePathComboBox()->lineEdit()->setText("/typed/path");
    EXPECT_EQ(upload->remotePath(), "/typed/path");
    upload->remotePathComboBox()->lineEdit()->clear();
    EXPECT_FALSE(upload->remotePath());
}

// Each case pairs a button with its expected result code and quick request count. Only transfer
// ends with 1, yet every button closes the sheet and leaves the preselected path in place.
TEST(TransferSheets, OnlyTransferEndsWithOneAndQuickTransferAsksTheTab)
{
    struct Case
    {
        const char* button;
        int code;
        int quickRequests;
    };
    for (const Case& c : {Case{"transfer", 1, 0}, Case{"cancel", 0, 0}, Case{"quick", 0, 1}})
    {
        // A fresh window per case keeps the request counts apart; the tab, owned by the window,
        // goes with it at the end of each pass.
        QWidget window;
        auto* tab = new QuickTransferAnswerer;
        tab->setParent(&window);
        auto* field = new QLineEdit(tab);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Focus is set after the window is exposed, so a widget inside the tab holds focus in the
        // window the sheet opens on.
        field->setFocus();
        auto sheet = DownloadViewController::instantiate(&window);
        sheet->configure("box", {"/srv/file"}, false);
        // Window-modal, so the sheet attaches to the window as a sheet rather than blocking the
        // whole application.
        sheet->setWindowModality(Qt::WindowModal);
        sheet->open();
        QPushButton* button = std::string(c.button) == "transfer" ? sheet->transferButton()
                              : std::string(c.button) == "cancel" ? sheet->cancelButton()
                                                                  : sheet->enableQuickTransferButton();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(sheet->result(), c.code) << c.button;
        EXPECT_FALSE(sheet->isVisible()) << c.button;
        EXPECT_EQ(tab->requests, c.quickRequests) << c.button;
        if (c.quickRequests)
        {
            // The sheet passes itself, not the button, as the sender.
            EXPECT_EQ(tab->lastSender, sheet.get());
        }
        EXPECT_EQ(sheet->remotePath(), "/srv/file");
    }
}

// The preselected first entry is selected in the focused field, so typed text replaces it instead
// of being appended, and Return ends the sheet with TransferCode.
TEST(TransferSheets, TypingReplacesThePreselectedPath)
{
    auto sheet = DownloadViewController::instantiate();
    sheet->configure("box", {"small.txt", "/srv"}, false);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    auto* field = sheet->remotePathComboBox()->lineEdit();
    // Focus reaches the field only after the sheet is shown, so the test polls for it before
    // checking the selection.
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
    EXPECT_EQ(field->selectedText(), "small.txt");
    QTest::keyClicks(field, "/srv/big.bin");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(sheet->result(), OrdinaryTransferViewController::TransferCode);
    EXPECT_EQ(sheet->remotePath(), "/srv/big.bin");
}

// Escape ends the sheet with code 0 and hides it, just as the cancel button does.
TEST(TransferSheets, EscapeCancels)
{
    auto sheet = UploadViewController::instantiate();
    sheet->configure("box", {"/srv/file"}, false);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_EQ(sheet->result(), 0);
    EXPECT_FALSE(sheet->isVisible());
}

} // namespace

#include "TransferSheetTests.moc"
