#include "EditorFixture.hpp"

#include <VelkProfiles/ProfileQueries.hpp>

#include <Misc/Account.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <sqlite3.h>

using namespace velk::settings;
using velk::app::LocalizedStrings;
using velk::profiles::Profile;
using velk::test::EditorFixture;

namespace
{

// Runs SQL on the store file through a connection of its own (the store keeps its own open).
void execOnFile(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

} // namespace

using ProfileEditorTest = EditorFixture;

TEST_F(ProfileEditorTest, CreatesAProfileWithTrimmedNameLowerCaseTagsAndAbbreviatedIdentity)
{
    auto tag = velk::profiles::Tag::insert(*store->viewContext());
    tag->setName(std::string("lab"));
    ASSERT_TRUE(store->viewContext()->save());

    auto editor = open(EditorMode::creating, nullptr, tag);
    ASSERT_TRUE((*editor)->profile());
    EXPECT_EQ((*editor)->tagTokens, std::vector<std::string>{"lab"}) << "the hosts list's tag";
    EXPECT_EQ((*editor)->saveTitle(), "Create");
    EXPECT_FALSE((*editor)->showsDeleteButton());
    EXPECT_EQ(editor->view->titles.back(), "New \u2014 " + (*editor)->profile()->name().value_or(""));
    EXPECT_TRUE(storedNames().empty()) << "nothing reaches the store before Save";

    auto profile = (*editor)->profile();
    profile->setName(std::string(" \t web \n"));
    profile->setAddress(std::string("127.0.0.1"));
    profile->setIdentityFile((misc::homeDirectoryURL() / ".ssh" / "id_ed25519").string());
    (*editor)->tagTokens.push_back(ProfileEditor::representedObject("Prod"));
    EXPECT_TRUE((*editor)->saveDocument(true));
    EXPECT_EQ(editor->wentBack, 1);
    EXPECT_TRUE(ui.alerts.empty());

    withStoredProfile("web", [](Profile& stored) {
        EXPECT_EQ(stored.address(), "127.0.0.1");
        EXPECT_EQ(stored.tagNames(), (std::vector<std::string>{"lab", "prod"}));
        EXPECT_EQ(stored.identityFile(), "~/.ssh/id_ed25519");
    });
    // The view context sees the saved profile through its automatic merge.
    EXPECT_TRUE(velk::profiles::isNameAvailable("nothing", *store->viewContext()));
    EXPECT_FALSE(velk::profiles::isNameAvailable("web", *store->viewContext()));
}

TEST_F(ProfileEditorTest, NewLocalShellHasItsDefaultsAndAlwaysValidates)
{
    auto editor = std::make_unique<ProfileEditor>(ProfileEditor::Environment{*store, ui, pauseCounter});
    editor->configure(nullptr, EditorMode::creating, nullptr, nullptr, true);
    LocalShellEditing local;
    editor->setTabs(&local, nullptr, nullptr);
    editor->willAppear();
    editor->didAppear();
    ASSERT_TRUE(editor->isLocalShell());
    EXPECT_TRUE(editor->profile()->shouldSetLocale());
    EXPECT_EQ(editor->profile()->colorScheme(), "Solarized");
    EXPECT_EQ(local.profile(), editor->profile());
    editor->profile()->setName(std::string("Shell"));
    EXPECT_TRUE(editor->saveDocument(false)) << "empty command and folder are fine";
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Shell"});
    EXPECT_FALSE(LocalShellEditing::runCommandPlaceholder().empty());
    EXPECT_EQ(LocalShellEditing::workingDirectoryPlaceholder(), misc::homeDirectoryURL().string());
}

TEST_F(ProfileEditorTest, DuplicatesUnderAUniqueCopyName)
{
    auto source = savedProfile("db");
    for (const char* expected : {"db Copy", "db Copy 2"})
    {
        auto editor = open(EditorMode::duplicating, source);
        ASSERT_TRUE((*editor)->profile());
        EXPECT_EQ((*editor)->profile()->name(), expected);
        EXPECT_NE((*editor)->profile()->uuid(), source->uuid());
        EXPECT_EQ(editor->view->titles.back(), std::string("Duplicate \u2014 ") + expected);
        EXPECT_EQ((*editor)->saveTitle(), "Create");
        EXPECT_TRUE((*editor)->saveDocument(true));
        (*editor)->willDisappear();
    }
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"db", "db Copy", "db Copy 2"}));
}

TEST_F(ProfileEditorTest, EditThenCancelLeavesTheStoreAndClearsTheTabs)
{
    auto source = savedProfile("db");
    auto editor = open(EditorMode::editing, source);
    auto profile = (*editor)->profile();
    ASSERT_TRUE(profile);
    EXPECT_NE(profile, source) << "the editor's own copy in its own context";
    EXPECT_EQ(editor->general->profile(), profile);
    EXPECT_EQ(editor->connection->current, profile);
    EXPECT_EQ(editor->advanced->current, profile);
    EXPECT_EQ(editor->view->nameFocus, 1);
    EXPECT_EQ(editor->view->titles.back(), "Settings \u2014 db");
    (*editor)->nameDidChange("db2");
    EXPECT_EQ(editor->view->titles.back(), "Settings \u2014 db2") << "at each keystroke";

    profile->setName(std::string("renamed"));
    profile->setPort(2222);
    (*editor)->cancelHost(true);
    EXPECT_EQ(editor->wentBack, 1);
    EXPECT_FALSE((*editor)->profile());
    EXPECT_FALSE(editor->general->profile());
    EXPECT_FALSE(editor->connection->current);
    EXPECT_FALSE((*editor)->context()->hasChanges());
    EXPECT_EQ(storedNames(), std::vector<std::string>{"db"});
    withStoredProfile("db", [](Profile& stored) { EXPECT_EQ(stored.port(), 22); });

    (*editor)->cancelHost(true);
    EXPECT_EQ(editor->wentBack, 1) << "going back happens once";
}

TEST_F(ProfileEditorTest, EditSavesUnderItsOwnNameAndOtherSavesMergeIn)
{
    auto source = savedProfile("db");
    auto editor = open(EditorMode::editing, source);
    (*editor)->profile()->setUser(std::string("alice"));

    // Another context changes the address meanwhile: it merges in, the editor's own change stays.
    source->setAddress(std::string("10.0.0.1"));
    ASSERT_TRUE(store->viewContext()->save());
    dispatch::runMainUntil([&] { return (*editor)->profile()->address() == "10.0.0.1"; });
    EXPECT_EQ((*editor)->profile()->address(), "10.0.0.1");
    EXPECT_EQ((*editor)->profile()->user(), "alice");

    EXPECT_TRUE((*editor)->saveDocument(true)) << "its own name is no clash";
    withStoredProfile("db", [](Profile& stored) {
        EXPECT_EQ(stored.user(), "alice");
        EXPECT_EQ(stored.address(), "10.0.0.1");
    });
}

TEST_F(ProfileEditorTest, DeleteAsksFirstAndGoesBackAfterDeleting)
{
    auto source = savedProfile("db");
    auto editor = open(EditorMode::editing, source);
    EXPECT_TRUE((*editor)->showsDeleteButton());

    ui.alertAnswers = {1001}; // Cancel
    (*editor)->deleteHost();
    ASSERT_EQ(ui.alerts.size(), 1u);
    const auto& alert = ui.alerts.back();
    EXPECT_EQ(alert.messageText, "Are you sure you want to delete the profile \u201c"
                                 "db\u201d?");
    EXPECT_EQ(alert.informativeText, LocalizedStrings::profileDeleteSingleAlertInformative());
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Delete", "Cancel"}));
    EXPECT_EQ(alert.commandDButton, 0u);
    EXPECT_EQ(alert.returnButton, 1u);
    EXPECT_EQ(alert.escapeButton, 1u);
    EXPECT_EQ(editor->wentBack, 0);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"db"});

    ui.alertAnswers = {1000};
    (*editor)->deleteHost();
    EXPECT_EQ(editor->wentBack, 1);
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(ProfileEditorTest, DeletingANamelessProfileNamesItInLowerCase)
{
    auto source = savedProfile("x");
    auto editor = open(EditorMode::editing, source);
    (*editor)->profile()->setName(std::nullopt);
    ui.alertAnswers = {1001};
    (*editor)->deleteHost();
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_EQ(ui.alerts.back().messageText,
              "Are you sure you want to delete the profile \u201cthis profile\u201d?");
}

struct NameCase
{
    const char* label;
    std::optional<std::string> name;
    bool saves;
    bool conflictAlert;
};

class ProfileEditorNames : public EditorFixture, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(ProfileEditorNames, SaveChecksTheName)
{
    savedProfile("taken");
    auto editor = open(EditorMode::creating);
    (*editor)->profile()->setAddress(std::string("host"));
    (*editor)->profile()->setName(GetParam().name);
    const int focusBefore = editor->view->nameFocus;

    EXPECT_EQ((*editor)->saveDocument(true), GetParam().saves);
    EXPECT_EQ((*editor)->isDescriptiveNameValid.value(), GetParam().saves);
    EXPECT_EQ(editor->wentBack, GetParam().saves ? 1 : 0);
    EXPECT_EQ(editor->view->nameFocus - focusBefore, GetParam().saves ? 0 : 1);
    EXPECT_EQ(editor->view->generalTabShown, 0);
    if (GetParam().conflictAlert)
    {
        ASSERT_EQ(ui.alerts.size(), 1u);
        EXPECT_EQ(ui.alerts.back().style, velk::profiles::AlertRequest::Style::critical);
        EXPECT_EQ(ui.alerts.back().messageText, "Descriptive name conflicts");
        EXPECT_EQ(ui.alerts.back().informativeText, "Please choose a different name.");
        EXPECT_EQ(ui.alerts.back().buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(ui.sheetAlerts.size(), 1u) << "a sheet on the editor's window";
    }
    else
        EXPECT_TRUE(ui.alerts.empty());
    if (!GetParam().saves)
    {
        EXPECT_TRUE((*editor)->context()->hasChanges()) << "the editor stays with its changes";
        // The marker goes at the first keystroke in the name field, not in another field.
        (*editor)->controlTextDidChange("AddressTextField");
        EXPECT_FALSE((*editor)->isDescriptiveNameValid.value());
        (*editor)->controlTextDidChange(ProfileEditor::NameFieldIdentifier);
        EXPECT_TRUE((*editor)->isDescriptiveNameValid.value());
    }
}

INSTANTIATE_TEST_SUITE_P(, ProfileEditorNames,
                         ::testing::Values(NameCase{"missing", std::nullopt, false, false},
                                           NameCase{"empty", std::string(), false, false},
                                           NameCase{"blanks", std::string("   "), false, false},
                                           NameCase{"clash", std::string("taken"), false, true},
                                           NameCase{"clashAfterTrim", std::string(" taken\n"), false, true},
                                           NameCase{"caseDiffers", std::string("Taken"), true, false},
                                           NameCase{"fresh", std::string("web"), true, false}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

struct PortCase
{
    const char* label;
    std::int32_t port;
    bool valid;
};

class ProfileEditorPorts : public EditorFixture, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(ProfileEditorPorts, TheGeneralTabChecksThePort)
{
    auto editor = open(EditorMode::creating);
    (*editor)->profile()->setName(std::string("p"));
    (*editor)->profile()->setAddress(std::string(" ")); // one blank is an address
    (*editor)->profile()->setPort(GetParam().port);
    EXPECT_EQ(GeneralEditing::isValidPort(GetParam().port), GetParam().valid);
    EXPECT_EQ((*editor)->saveDocument(true), GetParam().valid);
    EXPECT_EQ(editor->general->isPortOK.value(), GetParam().valid);
    EXPECT_TRUE(editor->general->isAddressOK.value());
    EXPECT_EQ(editor->view->generalTabShown, GetParam().valid ? 0 : 1);
    if (!GetParam().valid)
    {
        EXPECT_EQ(editor->generalView->events, (std::vector<std::string>{"focus port", "scroll to top"}));
        editor->general->controlTextDidChange(GeneralEditing::PortFieldIdentifier);
        EXPECT_TRUE(editor->general->isPortOK.value()) << "the marker goes at the first keystroke";
        EXPECT_FALSE((*editor)->saveDocument(true));
        EXPECT_FALSE(editor->general->isPortOK.value()) << "and comes back at the next save";
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ProfileEditorPorts,
    ::testing::Values(PortCase{"zero", 0, false}, PortCase{"one", 1, true}, PortCase{"max", 65535, true},
                      PortCase{"above", 65536, false}, PortCase{"negative", -1, false},
                      PortCase{"lowest", std::numeric_limits<std::int32_t>::min(), false}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(ProfileEditorTest, GeneralTabFocusesTheAddressFirstAndRefusesFormatterFailures)
{
    auto editor = open(EditorMode::creating);
    (*editor)->profile()->setName(std::string("p"));
    (*editor)->profile()->setPort(0);
    EXPECT_FALSE((*editor)->saveDocument(true));
    EXPECT_FALSE(editor->general->isAddressOK.value());
    EXPECT_FALSE(editor->general->isPortOK.value());
    EXPECT_EQ(editor->generalView->events, (std::vector<std::string>{"focus address", "scroll to top"}));

    // A port field without a number (emptied): the formatter refuses when editing ends; the port is
    // marked and focused, so the refused save says why.
    (*editor)->profile()->setAddress(std::string("host"));
    (*editor)->profile()->setPort(22);
    editor->general->controlTextDidChange(GeneralEditing::AddressFieldIdentifier);
    editor->general->controlTextDidChange(GeneralEditing::PortFieldIdentifier);
    editor->generalView->events.clear();
    editor->generalView->onEndEditing = [&] { EXPECT_FALSE(editor->general->didFailToFormatString()); };
    EXPECT_FALSE((*editor)->saveDocument(true));
    EXPECT_TRUE(editor->general->isAddressOK.value());
    EXPECT_FALSE(editor->general->isPortOK.value());
    EXPECT_EQ(editor->generalView->events, (std::vector<std::string>{"focus port", "scroll to top"}));
    // With the address empty too, both are marked and the address, first on screen, has the focus.
    (*editor)->profile()->setAddress(std::string());
    editor->generalView->events.clear();
    EXPECT_FALSE((*editor)->saveDocument(true));
    EXPECT_FALSE(editor->general->isAddressOK.value());
    EXPECT_FALSE(editor->general->isPortOK.value());
    EXPECT_EQ(editor->generalView->events, (std::vector<std::string>{"focus address", "scroll to top"}));
    (*editor)->profile()->setAddress(std::string("host"));

    editor->generalView->onEndEditing = nullptr;
    EXPECT_TRUE((*editor)->saveDocument(true));
}

struct AskCase
{
    const char* label;
    bool touched;
    std::optional<int> answer; // none: no alert expected
    bool valid;
    bool goesOn;
    int wentBack; // the pass-sender flag puts the hosts list back after a save or a cancel
    std::vector<std::string> stored;
};

class ProfileEditorAskToSave : public EditorFixture, public ::testing::WithParamInterface<AskCase>
{
};

TEST_P(ProfileEditorAskToSave, AnswersWhetherTheCallerMayGoOn)
{
    const auto& c = GetParam();
    auto source = savedProfile("db");
    auto editor = open(EditorMode::editing, source);
    if (c.touched)
        (*editor)->profile()->setUser(std::string("bob"));
    if (!c.valid)
        (*editor)->profile()->setName(std::string(""));
    if (c.answer)
        ui.alertAnswers = {*c.answer};

    const bool goesOn = (*editor)->askToSaveChanges(LocalizedStrings::commonSaveBeforeQuitAlert(),
                                                    LocalizedStrings::commonActionSaveAndQuit(), true);
    EXPECT_EQ(goesOn, c.goesOn);
    if (!c.answer)
    {
        EXPECT_TRUE(ui.alerts.empty());
    }
    else
    {
        ASSERT_FALSE(ui.alerts.empty());
        const auto& alert = ui.alerts.front();
        EXPECT_EQ(alert.messageText, "Do you want to save the changes before quitting?");
        EXPECT_EQ(alert.informativeText, "Your changes will be lost if you don't save them.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Save and Quit", "Cancel", "Don't Save"}));
    }
    EXPECT_EQ(storedNames(), c.stored);
    EXPECT_EQ(editor->wentBack, c.wentBack);
    if (!c.goesOn)
    {
        EXPECT_TRUE((*editor)->context()->hasChanges()) << "changes kept";
    }
}

INSTANTIATE_TEST_SUITE_P(, ProfileEditorAskToSave,
                         ::testing::Values(AskCase{"untouched", false, std::nullopt, true, true, 1, {"db"}},
                                           AskCase{"save", true, 1000, true, true, 1, {"db"}},
                                           AskCase{"saveInvalid", true, 1000, false, false, 0, {"db"}},
                                           AskCase{"cancel", true, 1001, true, false, 0, {"db"}},
                                           AskCase{"dontSave", true, 1002, true, true, 1, {"db"}},
                                           AskCase{"otherAnswer", true, 1003, true, true, 0, {"db"}}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(ProfileEditorTest, ANewEditorAlwaysAsksAndDontSaveRemovesTheProfile)
{
    auto editor = open(EditorMode::creating);
    ui.alertAnswers = {1002};
    EXPECT_TRUE((*editor)->askToSaveChanges(LocalizedStrings::profileCancelAlertMessage(),
                                            LocalizedStrings::commonActionSave(), false));
    ASSERT_EQ(ui.alerts.size(), 1u) << "an untouched new profile still asks";
    EXPECT_EQ(ui.alerts.back().buttons, (std::vector<std::string>{"Save", "Cancel", "Don't Save"}));
    EXPECT_EQ(editor->wentBack, 0) << "no sender: the window closes with the editor";
    EXPECT_FALSE((*editor)->context()->hasChanges());
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(ProfileEditorTest, QuitIsRefusedByAProfileThatDoesNotValidate)
{
    auto editor = open(EditorMode::creating);
    (*editor)->profile()->setName(std::string("nameless host")); // but no address
    ui.alertAnswers = {1000};
    EXPECT_FALSE((*editor)->askToSaveChanges(LocalizedStrings::commonSaveBeforeQuitAlert(),
                                             LocalizedStrings::commonActionSaveAndQuit(), true));
    EXPECT_EQ(editor->view->generalTabShown, 1);
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(ProfileEditorTest, ASaveTheStoreRefusesShowsTheErrorAndKeepsTheChanges)
{
    auto source = savedProfile("db");
    const auto file = home.path() / "VelkSSH.sqlite";
    execOnFile(file, "CREATE TRIGGER refuse BEFORE INSERT ON \"E_Profile\" "
                     "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");

    auto editor = open(EditorMode::editing, source);
    (*editor)->profile()->setUser(std::string("carol"));
    EXPECT_FALSE((*editor)->saveDocument(true));
    ASSERT_EQ(ui.sheetAlerts.size(), 1u) << "an alert on the editor's window";
    EXPECT_NE(ui.sheetAlerts.back().find("refused by the test"), std::string::npos) << ui.sheetAlerts.back();
    EXPECT_EQ(editor->wentBack, 0) << "the editor stays";
    EXPECT_TRUE((*editor)->context()->hasChanges());
    EXPECT_EQ((*editor)->profile()->user(), "carol");

    // The quit question answered with Save fails the same way: the quit stops.
    ui.alertAnswers = {1000};
    EXPECT_FALSE((*editor)->askToSaveChanges(LocalizedStrings::commonSaveBeforeQuitAlert(),
                                             LocalizedStrings::commonActionSaveAndQuit(), true));

    execOnFile(file, "DROP TRIGGER refuse;");
    EXPECT_TRUE((*editor)->saveDocument(true));
    EXPECT_EQ(editor->wentBack, 1);
    withStoredProfile("db", [](Profile& stored) { EXPECT_EQ(stored.user(), "carol"); });
}

TEST_F(ProfileEditorTest, ADeleteTheStoreRefusesKeepsTheEditorOpen)
{
    auto source = savedProfile("db");
    const auto file = home.path() / "VelkSSH.sqlite";
    execOnFile(file, "CREATE TRIGGER keep BEFORE DELETE ON \"E_Profile\" "
                     "BEGIN SELECT RAISE(ABORT, 'kept by the test'); END;");
    auto editor = open(EditorMode::editing, source);
    (*editor)->profile()->setUser(std::string("dave"));
    ui.alertAnswers = {1000};
    (*editor)->deleteHost();
    EXPECT_EQ(editor->wentBack, 0);
    ASSERT_EQ(ui.sheetAlerts.size(), 2u) << "the question, then the error";
    EXPECT_NE(ui.sheetAlerts.back().find("kept by the test"), std::string::npos);
    ASSERT_TRUE((*editor)->profile());
    EXPECT_FALSE((*editor)->profile()->isDeleted());
    EXPECT_EQ((*editor)->profile()->user(), "dave") << "the edits stay";
    EXPECT_EQ(storedNames(), std::vector<std::string>{"db"});

    // Once the store lets it go, the delete goes through.
    execOnFile(file, "DROP TRIGGER keep;");
    ui.alertAnswers = {1000};
    (*editor)->deleteHost();
    EXPECT_EQ(editor->wentBack, 1);
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(ProfileEditorTest, SyncStaysPausedWhileAnyEditorIsShown)
{
    EXPECT_FALSE(paused.value());
    auto first = open(EditorMode::creating);
    EXPECT_TRUE(paused.value());
    auto second = open(EditorMode::creating);
    (*first)->willDisappear();
    EXPECT_TRUE(paused.value()) << "the second editor is still on screen";
    (*first)->willDisappear();
    EXPECT_EQ(pauseCounter.openEditors(), 1u) << "a second disappearance counts once";
    (*second)->willDisappear();
    EXPECT_FALSE(paused.value());

    // An editor destroyed while shown resumes too.
    auto third = open(EditorMode::creating);
    EXPECT_TRUE(paused.value());
    third.reset();
    EXPECT_FALSE(paused.value());
}

TEST_F(ProfileEditorTest, TagCompletionsComeFromStoredNamesByLowerCasePrefix)
{
    auto context = store->viewContext();
    for (const char* name : {"prod", "Production", "private", "staging"})
        velk::profiles::Tag::insert(*context)->setName(std::string(name));
    ASSERT_TRUE(context->save());
    auto editor = open(EditorMode::creating);
    EXPECT_EQ((*editor)->tagCompletions("PR"), (std::vector<std::string>{"private", "prod"}));
    EXPECT_EQ((*editor)->tagCompletions(""),
              (std::vector<std::string>{"private", "prod", "Production", "staging"}));
    EXPECT_EQ(ProfileEditor::representedObject("Web ÄRZTE"), "web ärzte");
}

TEST_F(ProfileEditorTest, MenuAndTouchBarFollowTheMode)
{
    EXPECT_EQ(ProfileEditor::menuItemTitle("saveDocument:"), "Save");
    EXPECT_FALSE(ProfileEditor::menuItemTitle("copy:"));
    EXPECT_EQ(ProfileEditor::touchBarDefaultItems().size(), 6u);
    EXPECT_EQ(ProfileEditor::touchBarDefaultItems().front(), "io.velkssh.touchbar-item.delete");

    auto source = savedProfile("db");
    auto editing = open(EditorMode::editing, source);
    auto del = (*editing)->touchBarItem(ProfileEditor::DeleteItemIdentifier);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->title, "Delete");
    EXPECT_EQ(del->look, TouchBarItem::Look::destructive);
    EXPECT_EQ((*editing)->touchBarItem(ProfileEditor::SaveItemIdentifier)->title, "Save");
    EXPECT_FALSE((*editing)->touchBarItem("io.velkssh.touchbar-item.other"));

    auto creating = open(EditorMode::creating);
    EXPECT_FALSE((*creating)->touchBarItem(ProfileEditor::DeleteItemIdentifier));
    EXPECT_EQ((*creating)->touchBarItem(ProfileEditor::SaveItemIdentifier)->title, "Create");
    EXPECT_EQ((*creating)->touchBarItem(ProfileEditor::CancelItemIdentifier)->action,
              TouchBarItem::Action::cancelHost);
}

TEST_F(ProfileEditorTest, AProfileGoneMeanwhileLeavesTheEditorEmpty)
{
    auto source = savedProfile("db");
    auto editor = std::make_unique<ProfileEditor>(ProfileEditor::Environment{*store, ui, pauseCounter});
    store->viewContext()->deleteObject(source);
    ASSERT_TRUE(store->viewContext()->save());
    int wentBack = 0;
    editor->configure(
        source, EditorMode::editing, [&] { ++wentBack; }, nullptr, false);
    EXPECT_FALSE(editor->profile());
    EXPECT_FALSE(editor->saveDocument(true));
    editor->cancelHost(true);
    EXPECT_EQ(wentBack, 1);
}
