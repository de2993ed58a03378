// The preferences window on the offscreen platform over a real VelkPreferences whose user-defaults file
// lies in a temporary $XDG_CONFIG_HOME, a real store, group folder and VelkSync, scripted panels and
// alerts: each control's change lands in the file and a fresh VelkPreferences reads it back; a change
// made elsewhere shows in the control.

#include <VelkSettingsUI/FontSettingsSheet.hpp>
#include <VelkSettingsUI/IdentitiesPaneWidget.hpp>
#include <VelkSettingsUI/PreferencesWindow.hpp>

#include <MiscUI/FontMetrics.hpp>
#include <VelkAppUI/QtFontCatalog.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/Profile.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>

#include <Dispatch/Dispatch.hpp>

#include <PreferencesFixture.hpp>
#include <TestStore.hpp>
#include <VelkTestSupport/QtApplication.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

using namespace velk;
using namespace velk::settings;
using namespace velk::settings::ui;
namespace notifications = velk::app::notifications;

namespace
{

// PreferencesFixture extended with a store, a group container and a sync service under the
// fixture's home, plus a record of opened URLs. Members are built in declaration order, so store
// exists before sync is made from it.
class PreferencesWindowTest : public velk::test::PreferencesFixture
{
  protected:
    // Sync is torn down and released first, then the main queue is drained, so work sync left
    // there runs while the rest of the fixture is still alive.
    ~PreferencesWindowTest() override
    {
        sync->tearDown();
        sync.reset();
        dispatch::drainMain();
    }

    // Built on the first call and kept, so every window a test shows shares one services object.
    // The URL opener only appends each URL to opened, and the font catalog factory makes a new
    // fixed-pitch catalog on each call.
    PreferencesServices& services()
    {
        if (!services_)
            services_ = std::make_unique<PreferencesServices>(PreferencesServices{
                preferences,
                ui,
                center,
                workspace,
                [this](const std::string& url) { opened.push_back(url); },
                *store,
                *sync,
                {*container, ui, *defaults, workspace},
                [] { return std::make_unique<QtFixedPitchFontCatalog>(); },
            });
        return *services_;
    }

    // The window is shown at a fixed size and made active so focus and key clicks reach it on the
    // offscreen platform. A window that is never exposed fails the test without stopping it. The
    // caller owns the window.
    std::unique_ptr<PreferencesWindow> showWindow()
    {
        auto window = std::make_unique<PreferencesWindow>(services());
        window->resize(700, 560);
        window->show();
        QApplication::setActiveWindow(window.get());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    std::unique_ptr<profiles::ProfileStack> store = velk::test::openTestStore(home.path());
    std::unique_ptr<profiles::AppGroupContainer> container =
        std::move(*profiles::AppGroupContainer::create(home.data() / "group"));
    std::shared_ptr<profiles::VelkSync> sync = velk::test::makeTestSync(*store, home.path());
    std::vector<std::string> opened;

  private:
    // Stays null until services() is first called.
    std::unique_ptr<PreferencesServices> services_;
};

// setCurrentIndex does not emit activated, the signal panes handle as a user's choice, so it is
// emitted by hand to drive the same handlers a real selection would.
void activate(QComboBox* box, int index)
{
    box->setCurrentIndex(index);
    emit box->activated(index);
}

} // namespace

TEST_F(PreferencesWindowTest, GeneralFirstAndSelectedThenTabsIdentitiesSyncAdvanced)
{
    // A desktop without any icon theme (a bare window manager, a container): the panes keep their
    // pictures.
    const auto themeName = QIcon::themeName();
    // The current theme settings are saved so they can be restored once the window is built. The
    // icons are checked after the restore, so they are the ones picked while no theme icon could
    // be found.
    const auto fallbackThemeName = QIcon::fallbackThemeName();
    const auto themePaths = QIcon::themeSearchPaths();
    const auto fallbackPaths = QIcon::fallbackSearchPaths();
    // Searching only the temporary home for a theme that does not exist, with no fallback paths,
    // means no themed icon resolves; the assertion confirms this before the window is made.
    QIcon::setThemeSearchPaths({QString::fromStdString(home.path().string())});
    QIcon::setFallbackSearchPaths({});
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    QIcon::setFallbackThemeName(QStringLiteral("no-such-theme"));
    ASSERT_FALSE(QIcon::hasThemeIcon(QStringLiteral("preferences-system")));
    auto window = showWindow();
    QIcon::setThemeSearchPaths(themePaths);
    QIcon::setFallbackSearchPaths(fallbackPaths);
    QIcon::setThemeName(themeName);
    QIcon::setFallbackThemeName(fallbackThemeName);

    auto* tabs = window->tabView;
    // Five panes in a fixed order, with General selected when the window opens.
    ASSERT_EQ(tabs->count(), 5);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(tabs->widget(0), window->generalPreferencesController);
    EXPECT_EQ(tabs->widget(1), window->tabsPreferencesController);
    EXPECT_EQ(tabs->widget(2), window->identitiesPreferencesController);
    EXPECT_EQ(tabs->widget(3), window->syncPreferencesController);
    EXPECT_EQ(tabs->widget(4), window->advancedPreferencesController);
    EXPECT_EQ(tabs->tabText(0), "General");
    EXPECT_EQ(tabs->tabText(1), "Tabs");
    EXPECT_FALSE(tabs->tabIcon(0).isNull()) << "the General pane's own image";
    EXPECT_FALSE(tabs->tabIcon(1).isNull()) << "the Tabs pane's own image";
}

// Ctrl+Shift+W closes it as it closes every window, from whichever control has the keyboard.
TEST_F(PreferencesWindowTest, TheCloseChordClosesTheWindow)
{
    auto window = showWindow();
    window->generalPreferencesController->setFocus();
    // Ctrl+W alone must leave the window open. Ctrl+Shift+W is then sent to whichever widget has
    // focus, or to the window itself when none does.
    QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(window->isVisible()) << "Ctrl+W belongs to the terminal";
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_W,
                    Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(window->isVisible());
}

// Every check box: a click lands in the file, a change made elsewhere shows.
TEST_F(PreferencesWindowTest, CheckBoxesWriteAndFollowTheirPreference)
{
    auto window = showWindow();
    auto* general = window->generalPreferencesController;
    auto* tabs = window->tabsPreferencesController;
    using Getter = bool (profiles::VelkPreferences::*)() const;
    using Setter = void (profiles::VelkPreferences::*)(bool);
    // Each case ties a box to the VelkPreferences getter and setter of its value through
    // member-function pointers, so one loop can cover every box.
    struct Case
    {
        const char* name;
        QCheckBox* box;
        Getter getter;
        Setter setter;
    };
    using P = profiles::VelkPreferences;
    const Case cases[] = {
        {"audible bell", general->audibleBellCheckBox, &P::audibleBell, &P::setAudibleBell},
        {"dimensions in title", general->dimensionsInTitleCheckBox, &P::displayDimensionsInTitle,
         &P::setDisplayDimensionsInTitle},
        {"transfer notifications", general->transferNotificationCheckBox, &P::sendTransferNotification,
         &P::setSendTransferNotification},
        {"track output", general->trackOutputCheckBox, &P::trackOutput, &P::setTrackOutput},
        {"human-readable", general->trackHumanReadableCheckBox, &P::trackHumanReadable,
         &P::setTrackHumanReadable},
        {"Option as Meta", general->useOptionAsMetaCheckBox, &P::useOptionAsMeta, &P::setUseOptionAsMeta},
        {"thin strokes", general->thinStrokesCheckBox, &P::useThinStrokes, &P::setUseThinStrokes},
        {"active new tab", tabs->activeNewTabOrWindowCheckBox, &P::activeNewTabOrWindow,
         &P::setActiveNewTabOrWindow},
        {"double-click new tab", tabs->doubleClickOpensNewTabCheckBox, &P::doubleClickOpensNewTab,
         &P::setDoubleClickOpensNewTab},
        {"tab shortcuts", tabs->switchTabsWithShortcutsCheckBox, &P::switchTabsWithShortcuts,
         &P::setSwitchTabsWithShortcuts},
    };
    // The switch governs failure notices only, and says so.
    EXPECT_EQ(general->transferNotificationCheckBox->text(), "Notify when file transfers fail");
    // For each box, its state must first match the stored value. A click must flip the value as a
    // fresh VelkPreferences reads it from the file. The old value is then set through the live
    // preferences, and the box must follow, which also leaves the preference as it was for the
    // next case.
    for (const auto& [name, box, getter, setter] : cases)
    {
        ASSERT_TRUE(box) << name;
        const bool before = (preferences.*getter)();
        EXPECT_EQ(box->isChecked(), before) << name;
        box->click();
        EXPECT_EQ((reread().preferences.get()->*getter)(), !before) << name;
        (preferences.*setter)(before);
        EXPECT_EQ(box->isChecked(), before) << name << ": a change made elsewhere";
    }
}

TEST_F(PreferencesWindowTest, MetaRadiosShowOnlyTheThreeValuesAndCursorRadiosPostOnce)
{
    // The stored Meta option matches none of the three radios, so all three must start unchecked.
    // The clicks below store 0x40 for Right and 0x60 for Both.
    preferences.setMetaKeyOption(0x30);
    preferences.setCursorShape(profiles::CursorShape::underline);
    auto window = showWindow();
    auto* general = window->generalPreferencesController;
    for (auto* radio : {general->metaKeyLeftButton, general->metaKeyRightButton, general->metaKeyBothButton})
        EXPECT_FALSE(radio->isChecked());
    EXPECT_TRUE(general->cursorUnderlineButton->isChecked());

    general->metaKeyRightButton->click();
    EXPECT_EQ(reread()->metaKeyOption(), 0x40);
    EXPECT_TRUE(general->metaKeyRightButton->isChecked());
    general->metaKeyBothButton->click();
    EXPECT_EQ(reread()->metaKeyOption(), 0x60);
    EXPECT_FALSE(general->metaKeyRightButton->isChecked());
    // notes records every posted notification. Meta key changes post nothing, while the cursor
    // change posts exactly one notification, of its own kind.
    EXPECT_TRUE(notes.posted.empty()) << "the Meta key posts nothing";

    general->cursorBeamButton->click();
    EXPECT_EQ(reread()->cursorShape(), profiles::CursorShape::beam);
    EXPECT_EQ(notes.count(notifications::CursorShapeDidChange), 1u);
    EXPECT_EQ(notes.posted.size(), 1u);
}

TEST_F(PreferencesWindowTest, ThinStrokesPostsTheNewSetting)
{
    // Thin strokes start on, so one click turns them off. The single ThinStrokesDidChange carries
    // the new value, false, as its object, and the file agrees.
    preferences.setUseThinStrokes(true);
    auto window = showWindow();
    window->generalPreferencesController->thinStrokesCheckBox->click();
    ASSERT_EQ(notes.count(notifications::ThinStrokesDidChange), 1u);
    EXPECT_EQ(*notes.posted.back().object.get<bool>(), false);
    EXPECT_FALSE(reread()->useThinStrokes());
}

TEST_F(PreferencesWindowTest, DownloadPopUpAndItsPanel)
{
    preferences.setAskForEachDownload(true);
    auto window = showWindow();
    auto* popUp = window->generalPreferencesController->downloadLocationButton;
    // Asking for each download selects the ask item at start. Choosing the folder item or the ask
    // item writes askForEachDownload directly, with no panel.
    EXPECT_EQ(popUp->currentIndex(), DownloadAskEachIndex);

    activate(popUp, DownloadFolderIndex);
    EXPECT_FALSE(reread()->askForEachDownload());
    activate(popUp, DownloadAskEachIndex);
    EXPECT_TRUE(reread()->askForEachDownload());

    // The panel cancelled: asking is off and the folder item shows.
    ui.file.reset();
    activate(popUp, popUp->count() - 1);
    ASSERT_EQ(ui.openPanels.size(), 1u);
    EXPECT_EQ(popUp->currentIndex(), DownloadFolderIndex);
    EXPECT_FALSE(reread()->askForEachDownload());

    // Confirmed: the folder is stored and named by the first item.
    ui.file = folder("Incoming");
    // The last item opens the panel. With a folder scripted, the folder is stored and the folder
    // item's text becomes the folder's own name, "Incoming".
    activate(popUp, popUp->count() - 1);
    EXPECT_EQ(reread()->fileDownloadLocation(), folder("Incoming"));
    EXPECT_EQ(popUp->itemText(DownloadFolderIndex), "Incoming");

    // A change made elsewhere.
    preferences.setAskForEachDownload(true);
    // A change made through the live preferences moves the pop-up back to the ask item without any
    // click.
    EXPECT_EQ(popUp->currentIndex(), DownloadAskEachIndex);
}

TEST_F(PreferencesWindowTest, TrackingFolderChosenAndRevealed)
{
    auto window = showWindow();
    auto* general = window->generalPreferencesController;
    // The scripted folder is what the choose panel returns. The workspace records each reveal as a
    // list of paths, and the chosen folder must be first in the only one.
    ui.file = folder("Tracked");
    general->chooseTrackOutputButton->click();
    EXPECT_EQ(reread()->trackOutputURL(), folder("Tracked"));
    EXPECT_EQ(general->trackOutputPathLabel->text().toStdString(), folder("Tracked").string());
    general->revealTrackOutputButton->click();
    ASSERT_EQ(workspace.revealed.size(), 1u);
    EXPECT_EQ(workspace.revealed[0].front(), folder("Tracked"));
}

TEST_F(PreferencesWindowTest, TabsTextsSwapAndTitlePopUpFollows)
{
    auto window = showWindow();
    auto* tabs = window->tabsPreferencesController;
    window->tabView->setCurrentWidget(tabs);
    EXPECT_EQ(tabs->doubleClickTextField->text(), "Opens a terminal in a new tab.");
    EXPECT_EQ(tabs->shiftDoubleClickTextField->text(),
              "Opens a terminal in a new tab, and makes it the active tab.");
    // With active-new-tab on, the double-click and shift-double-click texts trade places, and the
    // option texts name windows.
    tabs->activeNewTabOrWindowCheckBox->click();
    EXPECT_EQ(tabs->doubleClickTextField->text(),
              "Opens a terminal in a new tab, and makes it the active tab.");
    EXPECT_EQ(tabs->shiftDoubleClickTextField->text(), "Opens a terminal in a new tab.");
    EXPECT_EQ(tabs->optionDoubleClickTextField->text(),
              "Opens a terminal in a new window, and makes it the active window.");
    EXPECT_EQ(tabs->optionShiftDoubleClickTextField->text(), "Opens a terminal in a new window.");

    // The plain double-click's text follows its own box, whatever the other one says.
    const auto plain = [&] { return tabs->plainDoubleClickTextField->text(); };
    ASSERT_FALSE(tabs->doubleClickOpensNewTabCheckBox->isChecked());
    // The expected text comes from the localized catalogue, so the check holds whatever the
    // catalogue says; the next line checks its English wording.
    const auto inPlace = QString::fromStdString(app::LocalizedStrings::preferencesTabsConnectInPlace());
    EXPECT_EQ(plain(), inPlace) << "the catalogue's text";
    EXPECT_EQ(plain(), "Opens a terminal in place of the hosts list.");
    tabs->doubleClickOpensNewTabCheckBox->click();
    EXPECT_TRUE(reread()->doubleClickOpensNewTab());
    EXPECT_EQ(plain(), "Opens a terminal in a new tab.");
    tabs->doubleClickOpensNewTabCheckBox->click();
    EXPECT_EQ(plain(), inPlace);

    // The tab-title pop-up writes alwaysUseHostNameAsTabTitle, and a change made through the live
    // preferences moves it back to the ordinary item.
    EXPECT_EQ(tabs->tabTitlePreferenceButton->currentIndex(), TabTitleOrdinaryIndex);
    activate(tabs->tabTitlePreferenceButton, TabTitleHostNameIndex);
    EXPECT_TRUE(reread()->alwaysUseHostNameAsTabTitle());
    preferences.setAlwaysUseHostNameAsTabTitle(false);
    EXPECT_EQ(tabs->tabTitlePreferenceButton->currentIndex(), TabTitleOrdinaryIndex);
}

TEST_F(PreferencesWindowTest, SyncPaneShowsTheStoredServiceAndOffersNoICloud)
{
    preferences.setSyncServiceFolderURL(folder("Sync"));
    preferences.setSyncServiceType(profiles::SyncServiceType::folder);
    auto window = showWindow();
    auto* pane = window->syncPreferencesController;
    window->tabView->setCurrentWidget(pane);
    EXPECT_EQ(pane->syncServiceTypeButton->currentText(), "Folder");
    EXPECT_TRUE(pane->folderPathControl->isVisible());
    EXPECT_TRUE(pane->lastSyncedLabel->isVisible());
    // The spacer above the last-synced label is 36 high while the folder controls show and 8 once
    // they are hidden.
    EXPECT_EQ(pane->lastSyncedLabelTopSpacer->height(), 36);
    EXPECT_EQ(pane->folderPathControl->text().toStdString(), folder("Sync").string());
    // The last-synced text arrives through the main queue, so the main queue is run until the
    // label has text.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return !pane->lastSyncedLabel->text().isEmpty(); }));

    // iCloud Drive does not exist here: the choice is not offered at all.
    ASSERT_EQ(pane->syncServiceTypeButton->count(), 2);
    EXPECT_EQ(pane->syncServiceTypeButton->itemText(0), "None");
    // findData gives -1 because no item carries the iCloud value; with only None and Folder
    // offered, no alert is raised either.
    EXPECT_EQ(pane->syncServiceTypeButton->findData(static_cast<int>(profiles::SyncServiceType::iCloud)), -1);
    EXPECT_TRUE(ui.alerts.empty());

    // Disabling, confirmed: the folder controls go.
    ui.alertAnswers = {1000};
    activate(pane->syncServiceTypeButton, 0);
    EXPECT_EQ(reread()->syncServiceType(), profiles::SyncServiceType::none);
    EXPECT_FALSE(pane->folderPathControl->isVisible());
    EXPECT_FALSE(pane->lastSyncedLabel->isVisible());
    EXPECT_EQ(pane->lastSyncedLabelTopSpacer->height(), 8);
}

// A sync folder on a share that is not mounted: still shown as chosen, marked unavailable until sync
// finds it.
TEST_F(PreferencesWindowTest, SyncPaneMarksAMissingFolderUnavailableUntilItAppears)
{
    const auto share = home.path() / "share";
    std::filesystem::create_directories(share);
    preferences.setSyncServiceFolderURL(share);
    preferences.setSyncServiceType(profiles::SyncServiceType::folder);
    // The folder exists while it is stored and is removed before sync starts, so sync is given a
    // path that is gone and the pane adds the unavailable note.
    std::filesystem::remove(share);
    sync->start(profiles::VelkSync::ServiceType::folder, preferences.syncServiceFolderURL());
    auto window = showWindow();
    auto* pane = window->syncPreferencesController;
    window->tabView->setCurrentWidget(pane);
    EXPECT_EQ(pane->folderPathControl->text().toStdString(),
              share.string() + " (unavailable: sync starts when it appears)");
    std::filesystem::create_directories(share);
    // After the folder reappears, sync is started again. qWaitFor polls until the label shows the
    // bare path.
    sync->start(profiles::VelkSync::ServiceType::folder, preferences.syncServiceFolderURL());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return pane->folderPathControl->text().toStdString() == share.string(); }));
    sync->tearDown();
}

TEST_F(PreferencesWindowTest, AdvancedFieldsPanelManualAndOneLocalShell)
{
    // ScopedEnv sets SSH_AUTH_SOCK for this test only. The agent field shows that value as its
    // placeholder while nothing custom is stored.
    velk::test::ScopedEnv env{{"SSH_AUTH_SOCK", "/tmp/agent.sock"}};
    auto window = showWindow();
    auto* pane = window->advancedPreferencesController;
    window->tabView->setCurrentWidget(pane);
    EXPECT_FALSE(pane->firstRow->isVisible());
    EXPECT_TRUE(pane->toggleCanAccessSystemResourceButton->isChecked());
    EXPECT_EQ(pane->authAgentSockTextField->placeholderText(), "/tmp/agent.sock");
    EXPECT_EQ(pane->configPathTextField->placeholderText(), "~/.ssh/config");

    pane->authAgentSockTextField->setFocus();
    QTest::keyClicks(pane->authAgentSockTextField, "/run/agent");
    // Return commits the typed socket. Clearing it through the live preferences empties the field.
    QTest::keyClick(pane->authAgentSockTextField, Qt::Key_Return);
    EXPECT_EQ(reread()->customAuthAgentUnixSock(), "/run/agent");
    preferences.setCustomAuthAgentUnixSock(std::nullopt);
    EXPECT_TRUE(pane->authAgentSockTextField->text().isEmpty()) << "a change made elsewhere";

    ui.file = home.path() / ".ssh" / "work_config";
    pane->chooseConfigFileButton->click();
    ASSERT_EQ(ui.openPanels.size(), 1u);
    // The panel opens in home's .ssh folder. The chosen path under home is stored and shown with ~
    // for home: home/.ssh/work_config becomes "~/.ssh/work_config".
    EXPECT_EQ(ui.openPanels[0].directory, home.path() / ".ssh");
    EXPECT_EQ(reread()->customConfigFilePath(), "~/.ssh/work_config");
    EXPECT_EQ(pane->configPathTextField->text(), "~/.ssh/work_config");

    pane->manualPageButton->click();
    ASSERT_EQ(opened.size(), 1u);
    // The manual button hands the opener a URL for the ssh_config(5) page, which opened records.
    EXPECT_NE(opened[0].find("ssh_config.5"), std::string::npos);

    // The pane is shown a second time with a new window, and afterwards the store must hold
    // exactly one local-shell profile. If the fetch fails, locals stays 0 and the expectation
    // fails.
    window.reset();
    auto again = showWindow();
    std::size_t locals = 0;
    auto context = store->newBackgroundContext();
    context->performAndWait([&] {
        if (auto fetched = context->fetchAs<profiles::Profile>(profiles::Profile::fetchRequest()))
            for (const auto& profile : *fetched)
                locals += profile->isLocalShell() ? 1 : 0;
    });
    EXPECT_EQ(locals, 1u) << "one local-shell profile after showing the pane twice";
}

// A stored font that is not installed: the sheet shows the face the terminals draw, upright regular, and
// a family chosen from the pop-up starts at its upright regular face too.
TEST_F(PreferencesWindowTest, FontSheetShowsTheDrawnFontAndUprightFacesFirst)
{
    if (!QFontDatabase::hasFamily("DejaVu Sans Mono"))
        GTEST_SKIP() << "fonts-dejavu-core is not installed";
    app::ui::QtFontCatalog fonts;
    preferences.setFontCatalog(&fonts);
    // The stored face is not installed. drawn is the font makeFont gives for it, the one the
    // terminals would draw, and the sheet must name its family.
    preferences.setTerminalFont({"NoSuchFace-Regular", 14});
    const auto drawn = misc::ui::makeFont("NoSuchFace-Regular", 14, std::nullopt, 14);
    auto window = showWindow();
    auto* general = window->generalPreferencesController;
    QString shownFamily, shownFace, chosenFace;
    // The hook runs with the sheet while it is shown. Family entries are indented by four spaces,
    // which is why the text is trimmed and the search uses the padded name.
    general->onFontSheetShown = [&](QDialog& dialog) {
        auto& sheet = static_cast<FontSettingsSheet&>(dialog);
        shownFamily = sheet.familiesPopupButton->currentText().trimmed();
        shownFace = sheet.typefacePopupButton->currentText();
        activate(sheet.familiesPopupButton, sheet.familiesPopupButton->findText("    DejaVu Sans Mono"));
        chosenFace = sheet.typefacePopupButton->currentText();
        sheet.buttons->button(QDialogButtonBox::Cancel)->click();
    };
    (void)general->showFontSheet();
    // A face counts as upright regular when it is non-empty and names none of Oblique, Italic or
    // Bold.
    const auto uprightRegular = [](const QString& face) {
        return !face.isEmpty() && !face.contains("Oblique") && !face.contains("Italic") &&
               !face.contains("Bold");
    };
    EXPECT_EQ(shownFamily.toStdString(), drawn.family);
    EXPECT_TRUE(uprightRegular(shownFace)) << shownFace.toStdString();
    EXPECT_TRUE(uprightRegular(chosenFace)) << chosenFace.toStdString();
    // fonts is local to the test body, so the catalog is taken out of preferences before it goes
    // away.
    preferences.setFontCatalog(nullptr);
}

// One run on the real font database: DejaVu Sans Mono chosen in the sheet is stored and posted once.
TEST_F(PreferencesWindowTest, FontSheetStoresTheChosenFaceOfTheRealDatabase)
{
    if (!QFontDatabase::hasFamily("DejaVu Sans Mono"))
        GTEST_SKIP() << "fonts-dejavu-core is not installed";
    app::ui::QtFontCatalog fonts;
    preferences.setFontCatalog(&fonts);
    auto window = showWindow();
    auto* general = window->generalPreferencesController;
    bool sawFamily = false;
    general->onFontSheetShown = [&](QDialog& dialog) {
        auto& sheet = static_cast<FontSettingsSheet&>(dialog);
        auto* families = sheet.familiesPopupButton;
        const int dejavu = families->findText("    DejaVu Sans Mono");
        // If DejaVu is not listed, the hook only presses Ok, and the sawFamily assertion fails
        // afterwards.
        sawFamily = dejavu >= 0;
        if (sawFamily)
        {
            activate(families, dejavu);
            const int bold = sheet.typefacePopupButton->findText("Bold");
            activate(sheet.typefacePopupButton, bold);
            sheet.sizeField->setValue(17);
        }
        sheet.buttons->button(QDialogButtonBox::Ok)->click();
    };
    // showFontSheet returns true when the sheet is closed with Ok and false with Cancel, as the
    // second run below shows.
    EXPECT_TRUE(general->showFontSheet());
    ASSERT_TRUE(sawFamily);
    auto fresh = reread();
    EXPECT_EQ(fresh->terminalFontName(), "DejaVuSansMono-Bold");
    EXPECT_EQ(fresh->terminalFontSize(), 17);
    ASSERT_EQ(notes.count(notifications::FontDidChange), 1u);
    // One FontDidChange is posted, and its object is the new font description. The label shows the
    // stored name followed by the size.
    EXPECT_EQ(notes.posted.back().object.get<profiles::FontDescription>()->name, "DejaVuSansMono-Bold");
    EXPECT_EQ(general->fontLabel->text(), "DejaVuSansMono-Bold 17");

    // Cancel changes nothing.
    general->onFontSheetShown = [](QDialog& dialog) {
        static_cast<FontSettingsSheet&>(dialog).buttons->button(QDialogButtonBox::Cancel)->click();
    };
    EXPECT_FALSE(general->showFontSheet());
    // A cancelled sheet posts nothing further, so the count stays at the one from the first run.
    EXPECT_EQ(notes.count(notifications::FontDidChange), 1u);
    preferences.setFontCatalog(nullptr);
}
