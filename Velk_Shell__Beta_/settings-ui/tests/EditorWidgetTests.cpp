/*
 * GoogleTest widget tests for the profile editor and related settings widgets, built on
 * WidgetFixture's store, home, ui, container, defaults, wentBack and paused members and its
 * showEditor helper. They drive real Qt controls with QTest key presses and clicks and then check
 * the edited profile, the stored SQLite row, focus order, the markers on bad fields, the advanced
 * options outline and its pop-ups, tags and their completion, shell options, and the identities
 * pane. Changes that arrive later are awaited with dispatch::runMainUntil or QTest::qWaitFor
 * before anything is asserted.
 */
#include "WidgetFixture.hpp"

#include "../src/OptionsItemModel.hpp"

#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkSettingsUI/IdentitiesPaneWidget.hpp>
#include <VelkSettingsUI/NewProfileViewController.hpp>

#include <MiscUI/AppKit.hpp>
#include <MiscUI/Workspace.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTreeView>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

using namespace velk::settings;
using namespace velk::settings::ui;
using velk::test::WidgetFixture;

namespace
{

// Walks every row the model lists and returns the one titled name whose parent row is titled
// group, moved to the given column (0 is the name and 1 the value in these tests). Top-level rows
// fail the check because they have no parent item. An invalid index means no match, and callers
// assert against that.
QModelIndex optionRow(OptionsItemModel& model, const std::string& group, const std::string& name, int column)
{
    for (const auto& index : model.allRows())
    {
        const auto* item = model.item(index);
        if (item->title() == name && model.item(index.parent()) &&
            model.item(index.parent())->title() == group)
            return index.siblingAtColumn(column);
    }
    return {};
}

// The widget with the keyboard focus, named for a failure message.
std::string focusedName()
{
    const QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return "nothing";
    // For example, "QLineEdit nameField" for a focused line edit with that object name.
    return focused->metaObject()->className() + std::string(" ") + focused->objectName().toStdString();
}

// The store file's first profile row, every column quoted, read through a connection of its own.
std::string firstStoredProfileRow(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    // The store is opened read-only, so the check cannot change it. sqlite3_close still runs after
    // a failed open, because sqlite3_open_v2 may have allocated a handle anyway.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    {
        sqlite3_close(db);
        return "cannot open the store";
    }
    std::string row;
    // The callback appends one name=value line per column, writing NULL for a null value. LIMIT 1
    // runs it at most once, and an empty table leaves row empty.
    sqlite3_exec(
        db, "SELECT * FROM \"E_Profile\" ORDER BY \"Z_PK\" LIMIT 1",
        [](void* into, int count, char** values, char** names) {
            for (int i = 0; i < count; ++i)
                *static_cast<std::string*>(into) +=
                    std::string(names[i]) + "=" + (values[i] ? values[i] : "NULL") + "\n";
            return 0;
        },
        &row, nullptr);
    sqlite3_close(db);
    return row;
}

} // namespace

using EditorWidgets = WidgetFixture;

// A profile made by a script holds no shell options: opening and closing its editor asks nothing, and a
// later save of something else leaves its row as it was.
TEST_F(EditorWidgets, AnUntouchedEditorAsksNothingAndLeavesTheStoredRowAsItWas)
{
    auto context = store->viewContext();
    auto scripted = velk::profiles::Profile::insert(*context);
    scripted->setName(std::string("scripted"));
    scripted->setAddress(std::string("example.org"));
    ASSERT_TRUE(context->save());
    const auto file = home.path() / "VelkSSH.sqlite";
    // Taken after the first save, so the later comparison covers every column of the scripted row.
    const auto before = firstStoredProfileRow(file);
    ASSERT_NE(before.find("scripted"), std::string::npos) << before;

    {
        auto editor = showEditor(EditorMode::editing, scripted);
        // Every page is shown once, so any page that wrote to the profile while loading would make
        // the editor ask to save.
        for (auto* tab : {editor->connectionTabButton, editor->advancedTabButton, editor->generalTabButton})
            tab->click();
        // A true result with no alert queued means the editor found nothing to save.
        EXPECT_TRUE(editor->askToSaveChanges(QStringLiteral("Do you want to save the changes you made?"),
                                             QStringLiteral("Save"), false));
        EXPECT_TRUE(ui.alerts.empty()) << "asked to save an untouched profile";
    }
    // The hosts list and the terminals read the same profile; then something else is saved.
    (void)scripted->shellOptionsDictionary();
    (void)scripted->safeOptions();
    (void)scripted->infoDictionary();
    // Reading the three dictionaries above must not mark the context as changed.
    EXPECT_FALSE(context->hasChanges()) << "reading made a change";
    velk::profiles::Profile::insert(*context)->setName(std::string("another"));
    ASSERT_TRUE(context->save());
    // After the unrelated save, the scripted row must match the first copy exactly.
    EXPECT_EQ(firstStoredProfileRow(file), before);
}

TEST_F(EditorWidgets, TheTitleFollowsEveryKeystroke)
{
    auto editor = showEditor(EditorMode::creating);
    QStringList titles;
    editor->titleChanged = [&](const QString& title) { titles << title; };
    editor->nameField->clear();
    // keyClicks types one key at a time, so "web" gives three title changes: "w", "we", "web".
    QTest::keyClicks(editor->nameField, "web");
    ASSERT_EQ(titles.count(), 3);
    EXPECT_EQ(titles.at(0), QString("New \u2014 w"));
    EXPECT_EQ(titles.at(2), QString("New \u2014 web"));
    EXPECT_EQ(editor->windowTitle(), QString("New \u2014 web"));
    EXPECT_EQ(editor->editor().profile()->name(), "web");
    // In creating mode the save button reads Create.
    EXPECT_EQ(editor->saveButton->text(), "Create");
    // Create in the editor's blue (0x017CFF), Delete in the alert red.
    const auto titleColour = [](QPushButton* button) {
        // Polishing first applies the style, so the palette holds the button's final text colour.
        button->ensurePolished();
        return button->palette().color(button->foregroundRole());
    };
    EXPECT_EQ(titleColour(editor->saveButton), misc::ui::colorFromHex(0x017CFF));
    EXPECT_EQ(titleColour(editor->deleteButton), misc::ui::alertRed());
    EXPECT_FALSE(editor->deleteButton->isVisible());
    // The pause lasts only while the editor is shown; hiding it below ends the pause.
    EXPECT_TRUE(paused.value()) << "sync paused while the editor is shown";
    editor->hide();
    EXPECT_FALSE(paused.value());
}

TEST_F(EditorWidgets, MarkersAndFocusPointAtTheFirstBadField)
{
    auto editor = showEditor(EditorMode::creating);
    ASSERT_TRUE(editor->generalTab);
    auto* general = editor->generalTab;

    // No name: the name marker and the name field.
    editor->nameField->clear();
    // A space typed and then deleted empties the field through keystrokes, as a user would.
    QTest::keyClicks(editor->nameField, " ");
    editor->nameField->selectAll();
    QTest::keyClick(editor->nameField, Qt::Key_Backspace);
    editor->saveButton->click();
    EXPECT_TRUE(editor->nameMarker->isVisibleTo(editor.get()));
    EXPECT_TRUE(editor->nameField->hasFocus());
    QTest::keyClicks(editor->nameField, "host");
    EXPECT_FALSE(editor->nameMarker->isVisibleTo(editor.get())) << "gone at the first keystroke";

    // Address and port bad: both marked, the address focused, the General tab shown.
    editor->connectionTabButton->click();
    // The port "0" makes a second bad field, while the Connection page is the one shown.
    general->portField->setText(QString());
    QTest::keyClicks(general->portField, "0");
    editor->saveButton->click();
    // Saving brings back the General page, where the bad fields are.
    EXPECT_EQ(editor->tabs->currentWidget(), general);
    EXPECT_TRUE(editor->generalTabButton->isChecked());
    EXPECT_TRUE(general->addressMarker->isVisibleTo(editor.get()));
    EXPECT_TRUE(general->portMarker->isVisibleTo(editor.get()));
    // Both fields are marked, but only the address, the first of them, takes focus.
    EXPECT_TRUE(general->addressField->hasFocus());

    QTest::keyClicks(general->addressField, "127.0.0.1");
    EXPECT_FALSE(general->addressMarker->isVisibleTo(editor.get()));
    editor->saveButton->click();
    // With the address fixed, the port is now the first bad field.
    EXPECT_TRUE(general->portField->hasFocus());

    // Letters never reach the port field, typed or pasted; an emptied port is marked on Create and Return.
    general->portField->selectAll();
    // The letter is dropped as it is typed: "2x2" becomes "22".
    QTest::keyClicks(general->portField, "2x2");
    EXPECT_EQ(general->portField->text(), "22");
    general->portField->selectAll();
    general->portField->insert("ssh");
    EXPECT_EQ(general->portField->text(), "22") << "a paste with letters is refused whole";
    general->portField->clear();
    editor->saveButton->click();
    EXPECT_TRUE(general->portMarker->isVisibleTo(editor.get()));
    EXPECT_FALSE(general->portMarker->toolTip().isEmpty()) << "the mark says what a port is";
    EXPECT_TRUE(general->portField->hasFocus());
    // Return tries to save too; with the port still empty it stays marked, and wentBack stays 0.
    QTest::keyClick(general->portField, Qt::Key_Return);
    EXPECT_TRUE(general->portMarker->isVisibleTo(editor.get()));
    EXPECT_EQ(wentBack, 0);

    QTest::keyClicks(general->portField, "22");
    EXPECT_FALSE(general->portMarker->isVisibleTo(editor.get())) << "gone at the first keystroke";
    editor->saveButton->click();
    // The first valid save goes back, once.
    EXPECT_EQ(wentBack, 1);
}

// Tab walks the editor from the name and the tags straight into the shown page's fields, then the page's
// button (the arrows move between the page buttons), Cancel and Create; Shift+Tab walks back. A page
// button's own key (Alt and its letter) shows its page with the keyboard in the page's first field.
TEST_F(EditorWidgets, TabReachesTheFieldsBeforeTheButtons)
{
    auto editor = showEditor(EditorMode::creating);
    auto* general = editor->generalTab;
    ASSERT_TRUE(general);
    // Waits until the shown editor has put the keyboard in the name field.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->nameField->hasFocus(); }));
    // Sends the key to whatever has focus now, as a user's typing would.
    const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    };
    const std::vector<QWidget*> forward{editor->tagsField, general->addressField, general->portField,
                                        general->userField};
    for (auto* expected : forward)
    {
        press(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << focusedName() << " instead of " << expected->objectName().toStdString();
    }
    // Three Backtabs walk back from the user field through the port and the address to the tags.
    press(Qt::Key_Backtab);
    press(Qt::Key_Backtab);
    press(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), editor->tagsField) << focusedName();

    // From the last control of the shown page on to its button, then the buttons below.
    general->shellOptions->setLocaleCheckBox->setFocus();
    for (QWidget* expected :
         {static_cast<QWidget*>(editor->generalTabButton), static_cast<QWidget*>(editor->cancelButton),
          static_cast<QWidget*>(editor->saveButton)})
    {
        press(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected) << focusedName();
    }

    // Right from the General button shows the next pages.
    editor->generalTabButton->setFocus();
    press(Qt::Key_Right);
    EXPECT_EQ(editor->tabs->currentWidget(), editor->connectionTab);
    press(Qt::Key_Right);
    EXPECT_EQ(editor->tabs->currentWidget(), editor->advancedTab);

    // Each page by its own key, the keyboard in its first field.
    struct Case
    {
        Qt::Key key;
        QWidget* page;
        QAbstractButton* button;
        QWidget* focused;
    };
    // The Connection page has no fixed first field to check, so only that the focus is inside the
    // page.
    const Case cases[] = {
        {Qt::Key_G, general, editor->generalTabButton, general->addressField},
        {Qt::Key_A, editor->advancedTab, editor->advancedTabButton, editor->advancedTab->outlineView},
        {Qt::Key_C, editor->connectionTab, editor->connectionTabButton, nullptr},
    };
    // Starting from the name field, each Alt key has to move the focus into a page.
    editor->nameField->setFocus();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.button->objectName().toStdString());
        press(c.key, Qt::AltModifier);
        EXPECT_EQ(editor->tabs->currentWidget(), c.page);
        EXPECT_TRUE(c.button->isChecked());
        if (c.focused)
            EXPECT_EQ(QApplication::focusWidget(), c.focused) << focusedName();
        else
            EXPECT_TRUE(c.page->isAncestorOf(QApplication::focusWidget())) << focusedName();
    }
}

// A profile that came from another computer names a key this one lacks: the box shows the name marked
// missing (never an empty box); once the key is imported it is an ordinary choice.
TEST_F(EditorWidgets, AKeyThisComputerLacksIsShownByNameAndMarked)
{
    auto context = store->viewContext();
    auto source = velk::profiles::Profile::insert(*context);
    source->setName(std::string("db"));
    source->setAddress(std::string("example.org"));
    // No file of that name exists in this computer's key folder yet.
    source->setPrivateKeyName(std::string("id_synced"));
    ASSERT_TRUE(context->save());
    auto editor = showEditor(EditorMode::editing, source);
    editor->connectionTabButton->click();
    auto* chooser = editor->connectionTab->privateKeyPopUp;
    EXPECT_EQ(chooser->currentData().toString(), "id_synced");
    EXPECT_TRUE(chooser->currentText().contains("id_synced")) << chooser->currentText().toStdString();
    EXPECT_TRUE(chooser->currentText().contains("missing")) << chooser->currentText().toStdString();
    EXPECT_EQ(chooser->toolTip(), QString("\u201Cid_synced\u201D is not on this computer."));
    // finding the marked text at the current index shows the marker is a real item of the list.
    EXPECT_EQ(chooser->findText("\u26A0 id_synced (missing)"), chooser->currentIndex());

    // The key arrives: listed once, chosen, no mark.
    std::filesystem::create_directories(container->privateKeyURL());
    velk::test::writeFile(container->privateKeyURL() / "id_synced", "key");
    // After the reload the chooser lists the key once and selects it, and the profile still names
    // it.
    container->reloadIdentities();
    EXPECT_EQ(chooser->currentText(), "id_synced");
    EXPECT_EQ(chooser->findText("\u26A0 id_synced (missing)"), -1);
    EXPECT_TRUE(chooser->toolTip().isEmpty());
    EXPECT_EQ(source->privateKeyName(), "id_synced");
}

TEST_F(EditorWidgets, FieldsShowChangesMadeToTheProfileElsewhere)
{
    auto context = store->viewContext();
    auto source = velk::profiles::Profile::insert(*context);
    source->setName(std::string("db"));
    source->setAddress(std::string("example.org"));
    ASSERT_TRUE(context->save());
    auto editor = showEditor(EditorMode::editing, source);
    auto* general = editor->generalTab;
    EXPECT_EQ(general->addressField->text(), "example.org");

    // Another window saves a new address and port: they merge into the editor's context and show.
    source->setAddress(std::string("10.0.0.7"));
    source->setPort(2200);
    ASSERT_TRUE(context->save());
    // Runs main-queue work until the address field shows the new value.
    dispatch::runMainUntil([&] { return general->addressField->text() == "10.0.0.7"; });
    EXPECT_EQ(general->addressField->text(), "10.0.0.7");
    EXPECT_EQ(general->portField->text(), "2200");

    // A change made directly on the profile object the editor itself holds.
    editor->editor().profile()->setName(std::string("renamed"));
    dispatch::runMainUntil([&] { return editor->nameField->text() == "renamed"; });
    EXPECT_EQ(editor->nameField->text(), "renamed");
    // In editing mode the title is "Settings — " plus the name; creating mode uses "New — ".
    EXPECT_EQ(editor->titleText(), QString("Settings \u2014 renamed"));
}

TEST_F(EditorWidgets, ForwardingsAreNotShownAndStoredOnesAreKept)
{
    auto context = store->viewContext();
    auto source = velk::profiles::Profile::insert(*context);
    source->setName(std::string("fw"));
    source->setAddress(std::string("example.org"));
    // Priorities 0 and 1 give the expected order 8080, then 1080.
    std::int16_t priority = 0;
    for (const std::int32_t port : {8080, 1080})
    {
        auto row = velk::profiles::Forwarding::insert(*context);
        row->setPriority(priority++);
        row->setBindPort(port);
        row->setProfile(source);
    }
    ASSERT_TRUE(context->save());

    // Nothing passes forwardings to ssh, so the General tab offers no table of them.
    auto editor = showEditor(EditorMode::editing, source);
    EXPECT_TRUE(editor->generalTab->findChildren<QTableView*>().isEmpty());
    EXPECT_EQ(editor->findChild<QWidget*>("ForwardingsTableView"), nullptr);

    // Saving another change keeps the rows the profile holds.
    editor->generalTab->userField->setFocus();
    QTest::keyClicks(editor->generalTab->userField, "admin");
    editor->saveButton->click();
    EXPECT_EQ(wentBack, 1);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return source->user() == "admin"; }));
    // Both rows remain, in the order of their priorities.
    const auto kept = velk::profiles::sortedForwardings(*source);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]->bindPort(), 8080);
    EXPECT_EQ(kept[1]->bindPort(), 1080);
}

TEST_F(EditorWidgets, OptionCellsWriteTheProfilesOptions)
{
    auto editor = showEditor(EditorMode::creating);
    editor->advancedTabButton->click();
    auto* tab = editor->advancedTab;
    auto& model = *tab->itemModel();
    auto profile = editor->editor().profile();

    // Column 1 is the value cell of the HostName row.
    const auto host = optionRow(model, "Connection", "HostName", 1);
    ASSERT_TRUE(host.isValid());
    EXPECT_TRUE(model.setData(host, QString("example.org"), Qt::EditRole));
    EXPECT_EQ(profile->safeOptions().at("HostName"), "example.org");
    // A text option has three states: set, set to an empty string, and removed by a null QVariant.
    EXPECT_TRUE(model.setData(host, QString(""), Qt::EditRole));
    EXPECT_EQ(profile->safeOptions().at("HostName"), "") << "an empty text is kept";
    EXPECT_TRUE(model.setData(host, QVariant(), Qt::EditRole));
    EXPECT_FALSE(profile->safeOptions().contains("HostName")) << "a cleared cell removes the option";

    const auto port = optionRow(model, "Connection", "ConnectTimeout", 1);
    ASSERT_TRUE(port.isValid());
    EXPECT_TRUE(model.setData(port, QString("30"), Qt::EditRole));
    EXPECT_EQ(profile->safeOptions().at("ConnectTimeout"), "30");
    // Unlike a text option, a number option set to an empty string is removed.
    EXPECT_TRUE(model.setData(port, QString(""), Qt::EditRole));
    EXPECT_FALSE(profile->safeOptions().contains("ConnectTimeout")) << "an empty number removes it";

    // The pop-up lists the candidates by title; a stored value that is none of them selects nothing.
    const auto family = optionRow(model, "Connection", "AddressFamily", 1);
    ASSERT_TRUE(family.isValid());
    // A choice option's value cell holds a QComboBox as its index widget.
    auto* popUp = qobject_cast<QComboBox*>(tab->outlineView->indexWidget(family));
    ASSERT_TRUE(popUp);
    QStringList titles;
    for (int i = 0; i < popUp->count(); ++i)
        titles << popUp->itemText(i);
    EXPECT_EQ(titles, (QStringList{"any", "inet", "inet6"}));
    // -1 means no choice, because nothing is stored yet.
    EXPECT_EQ(popUp->currentIndex(), -1);
    popUp->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, so the test emits it to act as a user's pick.
    emit popUp->activated(2);
    EXPECT_EQ(profile->safeOptions().at("AddressFamily"), "inet6");
    auto options = profile->safeOptions();
    options["AddressFamily"] = "ipv9";
    profile->setSafeOptions(options);
    // reload reads the profile again; the unknown value selects nothing and stays stored.
    tab->reload();
    EXPECT_EQ(popUp->currentIndex(), -1);
    EXPECT_EQ(profile->safeOptions().at("AddressFamily"), "ipv9");

    // Delete: the Delete key removes the selected rows.
    model.setData(host, QString("h"), Qt::EditRole);
    tab->outlineView->selectionModel()->select(host.siblingAtColumn(0), QItemSelectionModel::ClearAndSelect |
                                                                            QItemSelectionModel::Rows);
    tab->outlineView->setFocus();
    // The Delete key clears only the selected HostName row, set just above.
    QTest::keyClick(tab->outlineView, Qt::Key_Delete);
    EXPECT_FALSE(profile->safeOptions().contains("HostName"));
    EXPECT_EQ(profile->safeOptions().at("AddressFamily"), "ipv9") << "only the selected row";

    // Group and spacing rows cannot be selected.
    const auto group = optionRow(model, "Connection", "HostName", 0).parent();
    EXPECT_FALSE(model.flags(group) & Qt::ItemIsSelectable);
    // Row 0 at the top level is a spacing row, so it is not selectable either.
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsSelectable);
    // Group rows are 30 high and option rows 20.
    EXPECT_EQ(model.data(group, Qt::SizeHintRole).toSize().height(), 30);
    EXPECT_EQ(model.data(host, Qt::SizeHintRole).toSize().height(), 20);
    EXPECT_TRUE(tab->outlineView->isExpanded(group)) << "groups start open";
}

TEST_F(EditorWidgets, ACellClearedInItsEditorUnsetsTheOption)
{
    auto editor = showEditor(EditorMode::creating);
    QTest::mouseClick(editor->advancedTabButton, Qt::LeftButton);
    auto* tab = editor->advancedTab;
    auto* outline = tab->outlineView;
    auto& model = *tab->itemModel();
    auto profile = editor->editor().profile();

    // The option names are readable, not cut to their first letter.
    EXPECT_GE(outline->columnWidth(0), outline->fontMetrics().horizontalAdvance("ConnectTimeout"));

    // Typed into the cell editor and committed with Return, then cleared the same way. The editor opens
    // on a double click on the value, or on F2 with the row selected from the keyboard.
    bool byKeyboard = false;
    const auto editCell = [&](const QModelIndex& index, const char* typed) {
        outline->scrollTo(index);
        if (byKeyboard)
        {
            outline->setFocus();
            outline->clearSelection();
            // Makes the top row current, so the typed name is searched from a known start.
            outline->setCurrentIndex(outline->model()->index(0, 0));
            // A new search, as after the pause between two names a user types.
            outline->keyboardSearch({});
            QTest::keyClicks(outline, model.item(index)->title().c_str());
            EXPECT_EQ(outline->currentIndex().siblingAtColumn(0), index.siblingAtColumn(0))
                << "the typed name selects its row";
            QTest::keyClick(outline, Qt::Key_F2);
        }
        else
        {
            // A double click is a click and a second press that the platform reports as a double click.
            const auto at = outline->visualRect(index).center();
            QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(outline->viewport(), Qt::LeftButton, {}, at);
        }
        QLineEdit* field = nullptr;
        // The last visible line edit among the outline's children is taken as the open cell
        // editor.
        for (auto* open : outline->findChildren<QLineEdit*>())
            if (open->isVisible())
                field = open;
        ASSERT_TRUE(field) << "the cell editor is open";
        field->selectAll();
        // An empty text is entered as Backspace over the selected old value.
        if (*typed)
            QTest::keyClicks(field, typed);
        else
            QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Return);
        // The delegate commits once the key has been handled.
        QPointer<QLineEdit> closing(field);
        // Waits until the editor is deleted or hidden, that is, until its value has been
        // committed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !closing || !closing->isVisible(); }));
    };
    // Each option is set and then cleared, by mouse and then by keyboard: four set-and-clear pairs
    // in all.
    for (const bool keys : {false, true})
        for (const auto* name : {"HostName", "ConnectTimeout"})
        {
            SCOPED_TRACE(std::string(name) + (keys ? " by keys" : " by mouse"));
            byKeyboard = keys;
            const auto cell = optionRow(model, "Connection", name, 1);
            ASSERT_TRUE(cell.isValid());
            editCell(cell, "42");
            EXPECT_EQ(profile->safeOptions().at(name), "42");
            editCell(optionRow(model, "Connection", name, 1), "");
            EXPECT_FALSE(profile->safeOptions().contains(name));
        }
    // Blanks only are no value: ssh would refuse "HostName=   ".
    byKeyboard = false;
    editCell(optionRow(model, "Connection", "HostName", 1), "42");
    // Three spaces count as no value, so the option is removed.
    editCell(optionRow(model, "Connection", "HostName", 1), "   ");
    EXPECT_FALSE(profile->safeOptions().contains("HostName"));
}

// After an edit the option names still fit (an edited name turns bold) and every pop-up stays on its own
// row: a click on what looks like one option's pop-up must not edit another's.
TEST_F(EditorWidgets, AfterAnEditThePopUpsStayOnTheirRowsAndNamesFit)
{
    auto editor = showEditor(EditorMode::creating);
    editor->advancedTabButton->click();
    auto* tab = editor->advancedTab;
    auto* outline = tab->outlineView;
    auto& model = *tab->itemModel();
    // Lists each option whose pop-up has its centre outside its own value cell or over a different
    // index; an empty result means every pop-up is aligned.
    const auto aligned = [&] {
        std::string wrong;
        for (const auto& row : model.allRows())
        {
            const auto value = row.siblingAtColumn(1);
            auto* popUp = outline->indexWidget(value);
            if (!popUp)
                continue;
            const QRect cell = outline->visualRect(value);
            const QRect shown = popUp->geometry();
            if (!cell.contains(shown.center()) || outline->indexAt(shown.center()) != value)
                wrong += model.item(row)->title() + " ";
        }
        return wrong;
    };
    EXPECT_EQ(aligned(), "") << "before any edit";
    const auto timeout = optionRow(model, "Connection", "ConnectTimeout", 1);
    ASSERT_TRUE(model.setData(timeout, QString("30"), Qt::EditRole));
    const auto family = optionRow(model, "Connection", "AddressFamily", 1);
    auto* popUp = qobject_cast<QComboBox*>(outline->indexWidget(family));
    ASSERT_TRUE(popUp);
    popUp->setCurrentIndex(1);
    emit popUp->activated(1);
    // Lets the outline lay out again after the edits before positions are checked.
    QApplication::processEvents();
    EXPECT_EQ(aligned(), "") << "after edits";
    QFont bold = outline->font();
    bold.setBold(true);
    // The bold name plus twice the outline's indentation must fit in column 0.
    EXPECT_GE(outline->columnWidth(0),
              QFontMetrics(bold).horizontalAdvance("ConnectTimeout") + 2 * outline->indentation())
        << "the edited name is cut";
}

// An option edited from the keyboard (its name typed, F2, a value, Return) stays selected with its whole
// name readable: nothing of the name is drawn in the selection's text colour outside the selection.
TEST_F(EditorWidgets, TheSelectedOptionsNameIsReadableAfterAnEdit)
{
    auto editor = showEditor(EditorMode::creating);
    editor->advancedTabButton->click();
    auto* tab = editor->advancedTab;
    auto* outline = tab->outlineView;
    auto& model = *tab->itemModel();
    const auto name = optionRow(model, "Connection", "ConnectTimeout", 0);
    ASSERT_TRUE(name.isValid());
    outline->setFocus();
    outline->scrollTo(name);
    // Typing the name selects its row through the outline's keyboard search.
    QTest::keyClicks(outline, "ConnectTimeout");
    ASSERT_EQ(outline->currentIndex().siblingAtColumn(0), name);
    QTest::keyClick(outline, Qt::Key_F2);
    QLineEdit* field = nullptr;
    for (auto* open : outline->findChildren<QLineEdit*>())
        if (open->isVisible())
            field = open;
    ASSERT_TRUE(field) << "the cell editor is open";
    QTest::keyClicks(field, "30");
    QTest::keyClick(field, Qt::Key_Return);
    QPointer<QLineEdit> closing(field);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closing || !closing->isVisible(); }));
    QApplication::processEvents();
    ASSERT_EQ(editor->editor().profile()->safeOptions().at("ConnectTimeout"), "30");
    ASSERT_TRUE(outline->selectionModel()->isRowSelected(name.row(), name.parent()));

    // Along the top line of the row, above the letters: from where the name's cell begins on, the row is
    // drawn in the selection's colour (the style may tint the current cell a little), not in the
    // outline's background, where the name's first letter would be white on white.
    const QImage shown = outline->viewport()->grab().toImage();
    const QRect cell = outline->visualRect(name);
    // One logical pixel below the cell's top, scaled to the grab's device pixels.
    const int y = static_cast<int>((cell.top() + 1) * shown.devicePixelRatio());
    // Euclidean distance in RGB; for example, black to white is about 441.7.
    const auto distance = [](const QColor& a, const QColor& b) {
        return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
    };
    const QColor highlight = outline->palette().color(QPalette::Highlight);
    const QColor base = outline->palette().color(QPalette::Base);
    std::string unfilled;
    for (int x = cell.left(); x < cell.left() + outline->fontMetrics().horizontalAdvance("ConnectTimeout");
         ++x)
    {
        const QColor pixel = shown.pixelColor(static_cast<int>(x * shown.devicePixelRatio()), y);
        // A pixel counts as unfilled when it is at least as close to Base as to Highlight.
        if (distance(pixel, highlight) >= distance(pixel, base))
            unfilled += std::to_string(x) + " ";
    }
    EXPECT_EQ(unfilled, "") << "points of the selected name's cell drawn unselected; the cell begins at "
                            << cell.left();
    // The outline must not have scrolled sideways to show the edited cell.
    EXPECT_EQ(outline->horizontalScrollBar()->value(), 0);
}

TEST_F(EditorWidgets, HelpShowsTheSelectedOptionAndResetsOnAppearanceChange)
{
    auto editor = showEditor(EditorMode::creating);
    editor->advancedTabButton->click();
    auto* tab = editor->advancedTab;
    auto& model = *tab->itemModel();
    const auto defaultHelp = velk::app::LocalizedStrings::profileSettingsQuickHelp();
    EXPECT_EQ(tab->helpMarkdown(), defaultHelp);

    const auto compression = optionRow(model, "Connection", "AddressFamily", 0);
    tab->outlineView->selectionModel()->select(compression, QItemSelectionModel::ClearAndSelect |
                                                                QItemSelectionModel::Rows);
    // Help for a selected option begins with its name as a level-two heading.
    EXPECT_TRUE(tab->helpMarkdown().starts_with("## AddressFamily\n\n"));
    EXPECT_TRUE(tab->helpTextView->toPlainText().contains("AddressFamily"));

    // A black palette stands for an appearance change. The standard palette is put back
    // afterwards, so later tests see the usual colours.
    QApplication::setPalette(QPalette(Qt::black));
    QApplication::processEvents();
    EXPECT_EQ(tab->helpMarkdown(), defaultHelp) << "an appearance change puts the default help back";
    QApplication::setPalette(QApplication::style()->standardPalette());

    tab->outlineView->clearSelection();
    EXPECT_EQ(tab->helpMarkdown(), defaultHelp);
}

TEST_F(EditorWidgets, LocalShellShowsItsPlaceholdersAndSaves)
{
    // With the third argument true, the editor shows a Local Shell page in place of General.
    auto editor = showEditor(EditorMode::creating, nullptr, true);
    ASSERT_TRUE(editor->localShellTab);
    EXPECT_FALSE(editor->generalTab);
    EXPECT_EQ(editor->tabs->widget(0), editor->localShellTab);
    EXPECT_FALSE(editor->localShellTab->runCommandField->placeholderText().isEmpty());
    EXPECT_EQ(editor->localShellTab->workingDirectoryField->placeholderText().toStdString(),
              LocalShellEditing::workingDirectoryPlaceholder());
    QTest::keyClicks(editor->localShellTab->runCommandField, "top");
    // The run command is written to the profile as it is typed, before any save.
    EXPECT_EQ(editor->editor().profile()->runCommand(), "top");
    editor->saveButton->click();
    EXPECT_EQ(wentBack, 1);
}

// Typing after a profile's own tags lower-cases only what is typed: the tag "Team" stays the profile's,
// and no second tag "team" is made.
TEST_F(EditorWidgets, TypingATagLeavesThoseAlreadyThereAsTheyAre)
{
    auto context = store->viewContext();
    auto source = velk::profiles::Profile::insert(*context);
    source->setName(std::string("web"));
    source->setAddress(std::string("example.org"));
    ASSERT_TRUE(velk::profiles::setTagNames(*source, {"Team", "DB"}, *context));
    ASSERT_TRUE(context->save());

    auto editor = showEditor(EditorMode::editing, source);
    // The profile's tags are shown sorted and joined by a comma and a space.
    EXPECT_EQ(editor->tagsField->text(), "DB, Team");
    editor->tagsField->setFocus();
    editor->tagsField->end(false);
    QTest::keyClicks(editor->tagsField, ", Extra");
    // Only the typed token is lower-cased; Team and DB keep their case.
    EXPECT_EQ(editor->tagsField->text(), "DB, Team, extra");
    EXPECT_EQ(editor->editor().tagTokens, (std::vector<std::string>{"DB", "Team", "extra"}));

    // A token the user edits is typed again: it becomes lower case as it changes.
    editor->tagsField->setCursorPosition(2);
    QTest::keyClick(editor->tagsField, Qt::Key_Backspace);
    EXPECT_EQ(editor->tagsField->text(), "d, Team, extra");
    QTest::keyClicks(editor->tagsField, "B");
    // Once edited, the token is lower-cased as a whole: "d" plus "B" gives "db", and the cursor
    // stays after it.
    EXPECT_EQ(editor->tagsField->text(), "db, Team, extra");
    EXPECT_EQ(editor->tagsField->cursorPosition(), 2);
    EXPECT_EQ(editor->editor().tagTokens, (std::vector<std::string>{"db", "Team", "extra"}));

    editor->saveButton->click();
    ASSERT_EQ(wentBack, 1);
    const auto sortedTagNames = [&] {
        auto names = source->tagNames();
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sortedTagNames().size() == 3; }));
    EXPECT_EQ(sortedTagNames(), (std::vector<std::string>{"Team", "db", "extra"}));
    auto tags = context->fetchAs<velk::profiles::Tag>(velk::profiles::Tag::fetchRequest());
    ASSERT_TRUE(tags);
    std::vector<std::string> stored;
    for (const auto& tag : *tags)
        stored.push_back(tag->name().value_or(""));
    std::sort(stored.begin(), stored.end());
    // DB remains a stored tag, db is a new one, and Team is reused; no lower-case copy of it is
    // made.
    EXPECT_EQ(stored, (std::vector<std::string>{"DB", "Team", "db", "extra"})) << "no tag \"team\" made";
}

TEST_F(EditorWidgets, TagsBecomeLowerCaseTokensCompletedFromStoredTags)
{
    auto context = store->viewContext();
    for (const char* name : {"lab", "laptop", "Lamp"})
        velk::profiles::Tag::insert(*context)->setName(std::string(name));
    ASSERT_TRUE(context->save());

    auto editor = showEditor(EditorMode::creating);
    editor->tagsField->setFocus();
    QTest::keyClicks(editor->tagsField, "Prod, LA");
    EXPECT_EQ(editor->tagsField->text(), "prod, la");
    EXPECT_EQ(editor->editor().tagTokens, (std::vector<std::string>{"prod", "la"}));
    auto* completer = editor->findChild<QCompleter*>();
    ASSERT_TRUE(completer);
    // Only lab and laptop are offered for "la"; Lamp, with its capital L, is left out.
    EXPECT_EQ(static_cast<QStringListModel*>(completer->model())->stringList(),
              (QStringList{"lab", "laptop"}));
    // Picking a completion replaces only the token being typed.
    emit completer->activated(QString("laptop"));
    EXPECT_EQ(editor->tagsField->text(), "prod, laptop");
    EXPECT_EQ(editor->editor().tagTokens, (std::vector<std::string>{"prod", "laptop"}));
}

TEST_F(EditorWidgets, ShellOptionsAndLongTitlesOnTheTab)
{
    auto editor = showEditor(EditorMode::creating);
    auto* shell = editor->generalTab->shellOptions;
    auto profile = editor->editor().profile();
    shell->closeOnExitPopUp->setCurrentIndex(2);
    // Emitted by hand, as setCurrentIndex alone does not emit activated.
    emit shell->closeOnExitPopUp->activated(2);
    // Row 2 stores the CloseOnExit value "always" in the shell options dictionary.
    EXPECT_EQ(profile->shellOptionsDictionary().at("CloseOnExit"), "always");
    shell->terminalTypeComboBox->setCurrentText("vt100");
    EXPECT_EQ(profile->declareTerminalAs(), "vt100");
    shell->deleteSendsControlHCheckBox->click();
    EXPECT_TRUE(profile->deleteSendsControlH());
    shell->setLocaleCheckBox->click();
    // No starting state is assumed; the profile only has to match the box after the click.
    EXPECT_EQ(profile->shouldSetLocale(), shell->setLocaleCheckBox->isChecked());

    editor->nameField->selectAll();
    QTest::keyClicks(editor->nameField, "a very long name of a host far away");
    EXPECT_EQ(editor->tabTitle().text, editor->titleText());
    // The tab title is cut from the left, so a long name keeps its end visible.
    EXPECT_EQ(editor->tabTitle().elideMode, Qt::ElideLeft) << "a long tab title keeps its end";
}

TEST_F(EditorWidgets, TheDesktopWorkspaceRevealsAllFilesAtOnce)
{
    std::vector<QList<QUrl>> revealed;
    // The revealer records each call in place of opening a file manager.
    misc::ui::Workspace::shared().setRevealer([&](const QList<QUrl>& urls) { revealed.push_back(urls); });
    DesktopWorkspace workspace;
    workspace.activateFileViewerSelecting({"/tmp/a", "/tmp/b"});
    // Reset so that later tests get the shared workspace's usual revealer.
    misc::ui::Workspace::shared().reset();
    // One call for both files, not one call per file.
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], (QList<QUrl>{QUrl::fromLocalFile("/tmp/a"), QUrl::fromLocalFile("/tmp/b")}));
}

TEST_F(EditorWidgets, IdentitiesPaneDeletesTheClickedRowAlone)
{
    for (const char* name : {"a", "b", "c", "d"})
        velk::test::writeFile(container->privateKeyURL() / name, name);
    container->reloadIdentities();
    // A Workspace that records each list of files it is asked to reveal.
    struct : Workspace
    {
        std::vector<std::vector<std::filesystem::path>> calls;
        void activateFileViewerSelecting(const std::vector<std::filesystem::path>& files) override
        {
            calls.push_back(files);
        }
    } workspace;
    IdentitiesPaneWidget pane({*container, ui, *defaults, workspace});
    pane.show();
    ASSERT_EQ(pane.tableView->rowCount(), 4);
    pane.selectRows({0, 1});
    // Two selected rows are revealed in one call with two files.
    pane.showInFileManager();
    ASSERT_EQ(workspace.calls.size(), 1u);
    EXPECT_EQ(workspace.calls[0].size(), 2u);

    // Queues the answer the fake interface gives to the deletion's alert.
    ui.alertAnswers = {1000};
    pane.deleteIdentities(3); // right-click on an unselected row
    EXPECT_EQ(pane.tableView->rowCount(), 3);
    // Of the four rows, only row 3 ("d") is deleted, leaving three, and the new last row 2 ("c")
    // ends up selected.
    EXPECT_EQ(pane.selectedRows(), (RowSet{2})) << "the new last row";
    EXPECT_EQ(pane.tableView->item(2, 0)->text(), "c");
}
