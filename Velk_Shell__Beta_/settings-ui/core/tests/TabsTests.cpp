#include "EditorFixture.hpp"

#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkSettingsCore/ConnectionEditing.hpp>
#include <VelkSettingsCore/GeneralEditing.hpp>
#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <Foundation/UserDefaults.hpp>

using namespace velk::settings;
using velk::profiles::AppGroupContainer;
using velk::profiles::IdentityKind;
using velk::test::EditorFixture;
using velk::test::fileMode;
using velk::test::writeFile;
namespace fs = std::filesystem;

namespace
{

struct RecordingWorkspace : Workspace
{
    std::vector<std::vector<fs::path>> calls;
    void activateFileViewerSelecting(const std::vector<fs::path>& files) override { calls.push_back(files); }
};

class TabsTest : public EditorFixture
{
  protected:
    TabsTest()
    {
        auto made = AppGroupContainer::create(home.data() / "group");
        EXPECT_TRUE(made);
        container = std::move(*made);
    }

    std::vector<std::string> identityNames() const
    {
        std::vector<std::string> names;
        for (const auto& record : container->identities.value())
            names.push_back(record.name);
        return names;
    }

    std::unique_ptr<AppGroupContainer> container;
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
    RecordingWorkspace workspace;
};

} // namespace

TEST_F(TabsTest, ConnectionFamilyRadiosFollowTheOption)
{
    ConnectionEditing tab({*container, ui, *defaults});
    EXPECT_EQ(tab.addressFamilyIndex(), 2) << "no profile: any";
    auto editor = open(EditorMode::creating);
    tab.setProfile((*editor)->profile());
    EXPECT_EQ(tab.addressFamilyIndex(), 2);
    EXPECT_FALSE(tab.profile()->safeOptions().contains("AddressFamily"));
    for (auto [index, text] : {std::pair{0, "inet"}, {1, "inet6"}, {2, "any"}})
    {
        tab.selectAddressFamily(index);
        EXPECT_EQ(tab.profile()->safeOptions().at("AddressFamily"), text);
        EXPECT_EQ(tab.addressFamilyIndex(), index);
    }
}

TEST_F(TabsTest, ImportingThreeKeysSelectsTheLastUnderItsUniqueName)
{
    ConnectionEditing tab({*container, ui, *defaults});
    auto editor = open(EditorMode::creating);
    tab.setProfile((*editor)->profile());
    tab.profile()->setPrivateKeyName(std::string("old"));

    writeFile(container->privateKeyURL() / "id_c", "existing");
    for (const char* name : {"id_a", "id_b", "id_c"})
        writeFile(home.path() / "keys" / name, name);
    ui.openAnswer = std::vector<fs::path>{home.path() / "keys" / "id_a", home.path() / "keys" / "id_b",
                                          home.path() / "keys" / "id_c"};
    tab.importIdentity(IdentityKind::privateKey, {});
    EXPECT_EQ(tab.profile()->privateKeyName(), "id_c(2)");
    for (const char* name : {"id_a", "id_b", "id_c(2)"})
        EXPECT_EQ(fileMode(container->privateKeyURL() / name), 0600u) << name;
    EXPECT_TRUE(ui.alerts.empty());

    // A cancelled panel keeps the key; a failed copy shows its alert and keeps it too.
    ui.openAnswer = std::nullopt;
    tab.importIdentity(IdentityKind::privateKey, {});
    EXPECT_EQ(tab.profile()->privateKeyName(), "id_c(2)");
    ui.openAnswer = std::vector<fs::path>{home.path() / "keys" / "missing"};
    tab.importIdentity(IdentityKind::privateKey, {});
    EXPECT_EQ(tab.profile()->privateKeyName(), "id_c(2)");
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_TRUE(ui.sheetAlerts.empty()) << "in front, not as a sheet";

    // Certificates go to their own attribute; clearing takes either away.
    writeFile(home.path() / "keys" / "id_a-cert.pub", "cert");
    ui.openAnswer = std::vector<fs::path>{home.path() / "keys" / "id_a-cert.pub"};
    tab.importIdentity(IdentityKind::certificate, {});
    EXPECT_EQ(tab.profile()->certificateName(), "id_a-cert.pub");
    tab.disablePrivateKey();
    tab.disableCertificate();
    EXPECT_FALSE(tab.profile()->privateKeyName());
    EXPECT_FALSE(tab.profile()->certificateName());
    EXPECT_TRUE(storedNames().empty()) << "nothing saved by the tab";
}

TEST_F(TabsTest, FaviconChoicesDisplayDefaultLocalized)
{
    auto entries = favicons({"default", "debian"});
    EXPECT_EQ(entries, (std::vector<FaviconEntry>{{"default", "default"}, {"debian", "debian"}}));
}

TEST(ClickedOrSelectedRows, TheClickedRowAloneUnlessItIsSelected)
{
    EXPECT_EQ(clickedOrSelectedRows(4, {1, 2}), (RowSet{4}));
    EXPECT_EQ(clickedOrSelectedRows(2, {1, 2}), (RowSet{1, 2}));
    EXPECT_EQ(clickedOrSelectedRows(std::nullopt, {1, 2}), (RowSet{1, 2}));
    EXPECT_EQ(clickedOrSelectedRows(std::nullopt, {}), (RowSet{}));
}

struct DeleteCase
{
    const char* label;
    RowSet rows;
    RowSet selectionAfter;
    std::vector<std::string> remaining;
};

class IdentityDeletion : public TabsTest, public ::testing::WithParamInterface<DeleteCase>
{
};

TEST_P(IdentityDeletion, SelectsTheRowThatTookThePlaceOfTheFirst)
{
    for (const char* name : {"a", "b", "c", "d", "e"})
        writeFile(container->privateKeyURL() / name, name);
    container->reloadIdentities();
    IdentitiesPane pane({*container, ui, *defaults, workspace});
    ui.alertAnswers = {1000};
    EXPECT_EQ(pane.deleteRows(GetParam().rows), GetParam().selectionAfter);
    EXPECT_EQ(identityNames(), GetParam().remaining);
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_EQ(ui.alerts.back().commandDButton, 0u);
    EXPECT_EQ(ui.alerts.back().returnButton, 1u);
    EXPECT_EQ(ui.alerts.back().escapeButton, 1u);
    EXPECT_EQ(ui.alerts.back().buttons, (std::vector<std::string>{"Delete", "Cancel"}));
    EXPECT_TRUE(ui.sheetAlerts.empty()) << "modal in front";
}

INSTANTIATE_TEST_SUITE_P(, IdentityDeletion,
                         ::testing::Values(DeleteCase{"middleTwo", {2, 3}, {2}, {"a", "b", "e"}},
                                           DeleteCase{"last", {4}, {3}, {"a", "b", "c", "d"}},
                                           DeleteCase{"first", {0}, {0}, {"b", "c", "d", "e"}},
                                           DeleteCase{"all", {0, 1, 2, 3, 4}, {}, {}}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(TabsTest, IdentityDeletionTextsAndRefusals)
{
    for (const char* name : {"a", "b", "c"})
        writeFile(container->privateKeyURL() / name, name);
    container->reloadIdentities();
    IdentitiesPane pane({*container, ui, *defaults, workspace});

    ui.alertAnswers = {1001, 1001};
    EXPECT_FALSE(pane.deleteRows({1}));
    EXPECT_EQ(ui.alerts.back().messageText, "Are you sure you want to delete \u201c"
                                            "b\u201d?");
    EXPECT_EQ(ui.alerts.back().informativeText,
              "This identity will be deleted immediately. You can\u2019t undo this action.");
    EXPECT_FALSE(pane.deleteRows({0, 2}));
    EXPECT_EQ(ui.alerts.back().messageText, "Are you sure you want to delete the 2 selected identities?");
    EXPECT_EQ(ui.alerts.back().informativeText,
              "2 identities will be deleted immediately. You can\u2019t undo this action.");
    EXPECT_EQ(identityNames(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(pane.deleteRows({})) << "no rows: no question";
    EXPECT_EQ(ui.alerts.size(), 2u);

    // Right-clicking an unselected row deletes that row alone.
    ui.alertAnswers = {1000};
    EXPECT_EQ(pane.deleteRows(clickedOrSelectedRows(2, {0, 1})), (RowSet{1}));
    EXPECT_EQ(identityNames(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TabsTest, IdentityImportSelectsTheNewRowsOrKeepsTheSelection)
{
    for (const char* name : {"b", "d"})
        writeFile(container->privateKeyURL() / name, name);
    container->reloadIdentities();
    IdentitiesPane pane({*container, ui, *defaults, workspace});
    for (const char* name : {"a", "c"})
        writeFile(home.path() / "in" / name, name);

    ui.openAnswer = std::vector<fs::path>{home.path() / "in" / "a", home.path() / "in" / "c"};
    EXPECT_EQ(pane.importIdentities(IdentityKind::privateKey, {}, {1}), (RowSet{0, 2}));
    EXPECT_EQ(identityNames(), (std::vector<std::string>{"a", "b", "c", "d"}));

    // Cancelled: the record selected before ("d", now row 3) stays selected.
    ui.openAnswer = std::nullopt;
    EXPECT_EQ(pane.importIdentities(IdentityKind::privateKey, {}, {3}), (RowSet{3}));

    ui.openAnswer = std::vector<fs::path>{home.path() / "in" / "missing"};
    EXPECT_FALSE(pane.importIdentities(IdentityKind::privateKey, {}, {3}));
    EXPECT_EQ(ui.alerts.size(), 1u);
}

TEST_F(TabsTest, ShowInFileManagerRevealsEveryRowInOneCall)
{
    for (const char* name : {"a", "b", "c", "d"})
        writeFile(container->privateKeyURL() / name, name);
    container->reloadIdentities();
    IdentitiesPane pane({*container, ui, *defaults, workspace});
    pane.showInFileManager({});
    EXPECT_TRUE(workspace.calls.empty());
    pane.showInFileManager({0, 2, 3});
    ASSERT_EQ(workspace.calls.size(), 1u);
    EXPECT_EQ(workspace.calls[0],
              (std::vector<fs::path>{container->privateKeyURL() / "a", container->privateKeyURL() / "c",
                                     container->privateKeyURL() / "d"}));
}
