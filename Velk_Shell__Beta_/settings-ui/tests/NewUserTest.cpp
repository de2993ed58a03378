// A new user's first profile, end to end on the offscreen platform: the editor's widgets write the
// store, and the stored profile's ssh arguments say to ssh what the user chose.

#include "WidgetFixture.hpp"

#include <VelkProfiles/ParameterBuilder.hpp>

#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeView>

#include "../src/OptionsItemModel.hpp"

using namespace velk::settings;
using namespace velk::settings::ui;
using velk::test::WidgetFixture;

using NewUser = WidgetFixture;

TEST_F(NewUser, CreatesAnSSHProfileThatSshReadsBack)
{
    // The stored arguments are checked by asking a real ssh binary to evaluate them, so without
    // ssh on the PATH the test is skipped rather than failed.
    const auto ssh = QStandardPaths::findExecutable("ssh");
    if (ssh.isEmpty())
        GTEST_SKIP() << "ssh is not installed";

    auto editor = showEditor(EditorMode::creating);
    auto* general = editor->generalTab;
    ASSERT_TRUE(general);
    // Selecting first makes the typed text replace whatever the creating editor already put in the
    // field, so the name is exactly "My Server"; the port field below is handled the same way.
    editor->nameField->selectAll();
    QTest::keyClicks(editor->nameField, "My Server");
    QTest::keyClicks(general->addressField, "127.0.0.1");
    general->portField->selectAll();
    QTest::keyClicks(general->portField, "2222");
    QTest::keyClicks(general->userField, "alice");

    // A key imported through the panel.
    velk::test::writeFile(home.path() / "keys" / "id_test", "not a real key");
    // The scripted open panel will answer with this one path when the editor asks for a file, so
    // picking the import entry needs no real dialog.
    ui.openAnswer = std::vector<std::filesystem::path>{home.path() / "keys" / "id_test"};
    editor->connectionTabButton->click();
    auto* keys = editor->connectionTab->privateKeyPopUp;
    // The import entry is the last item of the key pop-up. setCurrentIndex alone does not emit
    // activated, the signal for a user's choice, so it is emitted by hand to run the editor's
    // handler as a click would.
    const int import = keys->count() - 1;
    keys->setCurrentIndex(import);
    emit keys->activated(import);
    EXPECT_EQ(keys->currentText(), "id_test");

    // "Compression" yes on the Advanced tab.
    editor->advancedTabButton->click();
    // Advanced options are rows of an item model, and the outline view places each row's editor
    // widget in column 1. If more than one row is titled "Compression", the last one found is
    // used.
    auto& model = *editor->advancedTab->itemModel();
    QComboBox* compression = nullptr;
    for (const auto& index : model.allRows())
        if (model.item(index)->title() == "Compression")
            compression = qobject_cast<QComboBox*>(
                editor->advancedTab->outlineView->indexWidget(index.siblingAtColumn(1)));
    ASSERT_TRUE(compression);
    // findText gives -1 when "yes" is not offered, and the assertion stops the test before that
    // index could be applied.
    const int yes = compression->findText("yes");
    ASSERT_GE(yes, 0);
    compression->setCurrentIndex(yes);
    emit compression->activated(yes);

    EXPECT_EQ(editor->saveButton->text(), "Create");
    editor->saveButton->click();
    // wentBack counts the editor's returns to the previous view, so exactly one means the save
    // went through; on failure the last alert's text is printed.
    ASSERT_EQ(wentBack, 1) << (ui.alerts.empty() ? "" : ui.alerts.back().messageText);

    // The stored profile, as a fresh context reads it, and its ssh arguments.
    std::vector<std::string> arguments;
    // A fresh background context reads the store rather than the editor's own objects, so the test
    // sees what was saved. ASSERT inside the lambda only returns from the lambda, which is why
    // arguments is checked again after performAndWait.
    auto context = store->newBackgroundContext();
    context->performAndWait([&] {
        auto request = velk::profiles::Profile::fetchRequest();
        auto profiles = context->fetchAs<velk::profiles::Profile>(request);
        ASSERT_TRUE(profiles);
        ASSERT_EQ(profiles->size(), 1u);
        auto& profile = *profiles->front();
        EXPECT_EQ(profile.name(), "My Server");
        velk::profiles::ParameterSources sources;
        sources.catalogue = &velk::profiles::SSHClientConfig::shared();
        sources.privateKeyFolder = container->privateKeyURL();
        sources.certificateFolder = container->certificateURL();
        auto parameters = velk::profiles::sshParameters(profile, sources);
        ASSERT_TRUE(parameters) << parameters.error().description();
        arguments = parameters->arguments;
    });
    ASSERT_FALSE(arguments.empty());

    // ssh -G prints the configuration it would use with these options, one lowercase "keyword
    // value" per line, without connecting.
    QStringList args{"-G"};
    for (const auto& argument : arguments)
        args << QString::fromStdString(argument);
    QProcess process;
    process.start(ssh, args);
    ASSERT_TRUE(process.waitForFinished(20000));
    const auto output = QString::fromUtf8(process.readAllStandardOutput());
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString()
                                     << args.join(' ').toStdString();
    const auto lines = output.split('\n');
    EXPECT_TRUE(lines.contains("port 2222")) << output.toStdString();
    EXPECT_TRUE(lines.contains("user alice"));
    EXPECT_TRUE(lines.contains("compression yes"));
    EXPECT_TRUE(lines.contains("hostname 127.0.0.1"));
    // The identity file is expected inside the container's private-key folder, not at the path
    // under home/keys where it was picked.
    EXPECT_TRUE(lines.contains(
        QString::fromStdString("identityfile " + (container->privateKeyURL() / "id_test").string())))
        << output.toStdString();
}
