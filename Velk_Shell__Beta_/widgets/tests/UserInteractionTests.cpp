#include "GuiTest.hpp"

#include <VelkAppUI/QtFontCatalog.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <QFileDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>

using namespace velk::app::ui;
using velk::app::ui::test::GuiTest;
using velk::profiles::AlertRequest;

namespace
{

// Plays the user: once the modal dialog the call under test opened is up, hands it to `act`.
void whenModalShows(std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act)] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start(5);
}

AlertRequest deletionRequest()
{
    AlertRequest request;
    request.messageText = "Delete the profile “web”?";
    request.buttons = {"Delete", "Cancel"};
    request.commandDButton = 0;
    request.returnButton = 1;
    request.escapeButton = 1;
    return request;
}

struct KeyCase
{
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int expected;
};

class AlertKeys : public GuiTest, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(AlertKeys, ADeletionSheetAnswersItsKeys)
{
    const auto& c = GetParam();
    QWidget window;
    window.show();
    QtUserInteraction interaction;
    bool wasWindowModal = false;
    whenModalShows([&](QWidget* box) {
        wasWindowModal = box->windowModality() == Qt::WindowModal && box->parentWidget() == &window;
        // A plain Ctrl+D is no Command-D: the alert stays.
        QTest::keyClick(box, Qt::Key_D, Qt::ControlModifier);
        if (box->isVisible())
            QTest::keyClick(box, c.key, c.modifiers);
    });
    EXPECT_EQ(interaction.runAlertSheet(deletionRequest(), windowHandle(&window)), c.expected);
    EXPECT_TRUE(wasWindowModal);
}

INSTANTIATE_TEST_SUITE_P(Keys, AlertKeys,
                         ::testing::Values(KeyCase{"CtrlShiftD", Qt::Key_D,
                                                   Qt::ControlModifier | Qt::ShiftModifier, 1000},
                                           KeyCase{"Escape", Qt::Key_Escape, Qt::NoModifier, 1001},
                                           KeyCase{"Return", Qt::Key_Return, Qt::NoModifier, 1001}),
                         [](const auto& param) { return std::string(param.param.name); });

using UserInteractionTest = GuiTest;

TEST_F(UserInteractionTest, AModalAlertInFrontAnswersTheClickedButton)
{
    QtUserInteraction interaction;
    AlertRequest request;
    request.style = AlertRequest::Style::critical;
    request.messageText = "Cannot save";
    request.buttons = {"Retry", "Give Up", "Details"};
    bool onTop = false;
    whenModalShows([&](QWidget* box) {
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint) &&
                box->windowModality() == Qt::ApplicationModal;
        for (auto* button : box->findChildren<QPushButton*>())
            if (button->text() == "Give Up")
                button->click();
    });
    EXPECT_EQ(interaction.runAlertModalInFront(request), 1001);
    EXPECT_TRUE(onTop);
}

TEST_F(UserInteractionTest, AnAlertWithoutButtonsHasOneOkThatEscapeAlsoPresses)
{
    QtUserInteraction interaction;
    AlertRequest request;
    request.messageText = "Done";
    QString only;
    whenModalShows([&](QWidget* box) {
        const auto buttons = box->findChildren<QPushButton*>();
        only = buttons.size() == 1 ? buttons.front()->text() : QString();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(interaction.runAlertSheet(request, {}), 1000);
    EXPECT_EQ(only, "OK");
}

TEST_F(UserInteractionTest, TheOpenPanelAnswersTheChosenFilesOrNothing)
{
    velk::test::TempDir dir;
    std::ofstream(dir / "web.velkssh") << "[]";
    std::ofstream(dir / "notes.txt") << "x";
    QWidget window;
    window.show();
    QtUserInteraction interaction;

    velk::profiles::OpenPanelRequest request;
    request.title = "Import";
    request.prompt = "Import";
    request.directory = dir.path();
    request.allowedFileTypes = {"velkssh"};
    QString startedIn;
    QStringList filters;
    whenModalShows([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        startedIn = dialog->directory().absolutePath();
        filters = dialog->nameFilters();
        dialog->selectFile(QString::fromStdString((dir / "web.velkssh").string()));
        static_cast<QDialog*>(dialog)->accept(); // the Open button
    });
    auto chosen = interaction.runOpenPanel(request, windowHandle(&window));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::vector<std::filesystem::path>{dir / "web.velkssh"});
    EXPECT_EQ(startedIn.toStdString(), dir.path().string());
    EXPECT_EQ(filters, QStringList{"*.velkssh"});

    whenModalShows([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    EXPECT_FALSE(interaction.runOpenPanel(request, windowHandle(&window)));
}

TEST_F(UserInteractionTest, TheSavePanelStartsWithTheGivenName)
{
    velk::test::TempDir dir;
    QtUserInteraction interaction;
    velk::profiles::SavePanelRequest request;
    request.allowedFileTypes = {"velkssh"};
    request.nameFieldStringValue = (dir / "Profiles.velkssh").string();
    whenModalShows([](QWidget* modal) { qobject_cast<QDialog*>(modal)->accept(); });
    EXPECT_EQ(interaction.runSavePanel(request, {}), dir / "Profiles.velkssh");
}

TEST_F(UserInteractionTest, TheFontCatalogKnowsInstalledFacesByPostScriptName)
{
    QtFontCatalog catalog;
    const auto fixed = catalog.userFixedPitchFontName();
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(catalog.hasFont(*fixed));
    EXPECT_FALSE(catalog.systemFontName().empty());
    EXPECT_FALSE(catalog.hasFont("NoSuchFontAnywhere-Regular"));
    EXPECT_FALSE(catalog.hasFont(""));
}

} // namespace
