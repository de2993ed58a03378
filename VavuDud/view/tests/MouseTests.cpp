// The view's mouse with a real Terminal: reports per mode and format, selection by characters, words
// and lines, click-to-move, links, the wheel, the context menu, and the pasteboard exchange.

#include "ViewFixture.hpp"

#include <VavuDud/TermPasteboard.hpp>
#include <VavuDud/TextView.hpp>

#include <MiscUI/Workspace.hpp>

#include <VelkTestSupport/GermanLocale.hpp>

#include <functional>

#include <plist/plist.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

using namespace vavudud;
using namespace vavudud::view;
using namespace vavudud::view::testing;

namespace
{

class MouseTest : public ViewTest
{
  protected:
    void TearDown() override
    {
        misc::ui::Workspace::shared().reset();
        ViewTest::TearDown();
    }

    FusionTextView* view() { return cathode->textView(); }

    void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QMouseEvent event(type, QPointF(at), view()->mapToGlobal(QPointF(at)), button, buttons, modifiers);
        QApplication::sendEvent(view(), &event);
    }
    void press(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        send(QEvent::MouseButtonPress, at, button, button, modifiers);
    }
    void release(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        send(QEvent::MouseButtonRelease, at, button, Qt::NoButton, modifiers);
    }
    void click(QPoint at, Qt::KeyboardModifiers modifiers = {}, Qt::MouseButton button = Qt::LeftButton)
    {
        press(at, button, modifiers);
        release(at, button, modifiers);
    }
    void drag(QPoint to, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        send(QEvent::MouseMove, to, Qt::NoButton, button, modifiers);
    }
    void move(QPoint to) { send(QEvent::MouseMove, to, Qt::NoButton, Qt::NoButton); }
    void wheel(QPoint at, int angle)
    {
        QWheelEvent event(QPointF(at), view()->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, angle),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view(), &event);
    }
    std::string selected() { return view()->selectedText(); }
};

TEST_F(MouseTest, ReportsForEachModeAndFormat)
{
    struct Case
    {
        const char* setup;
        Qt::KeyboardModifiers modifiers;
        std::string pressed;
        std::string released;
    };
    const QPoint at = cellPoint(2, 3);
    const Case cases[] = {
        {"\x1b[?1000h", Qt::NoModifier, "\x1b[M #$", "\x1b[M##$"},
        {"\x1b[?1000h\x1b[?1006h", Qt::NoModifier, "\x1b[<0;3;4M", "\x1b[<0;3;4m"},
        {"\x1b[?1000h\x1b[?1006h", Qt::ShiftModifier | Qt::ControlModifier, "\x1b[<20;3;4M", "\x1b[<20;3;4m"},
        {"\x1b[?1000h\x1b[?1006h", Qt::AltModifier, "\x1b[<0;3;4M", "\x1b[<0;3;4m"},
        {"\x1b[?1000h\x1b[?1006h", Qt::MetaModifier, "\x1b[<8;3;4M", "\x1b[<8;3;4m"},
        {"\x1b[?1000h\x1b[?1015h", Qt::NoModifier, "\x1b[32;3;4M", "\x1b[35;3;4M"},
        {"\x1b[?1000h\x1b[?1005h", Qt::NoModifier, "\x1b[M #$", "\x1b[M##$"},
        {"\x1b[?9h", Qt::AltModifier, "", ""},
        {"\x1b[?1001h", Qt::NoModifier, "", ""},
    };
    for (const Case& c : cases)
    {
        feed(std::string("\x1b[?1006l\x1b[?1015l\x1b[?1005l") + c.setup);
        recorder->take();
        press(at, Qt::LeftButton, c.modifiers);
        EXPECT_EQ(recorder->take(), c.pressed) << c.setup;
        release(at, Qt::LeftButton, c.modifiers);
        EXPECT_EQ(recorder->take(), c.released) << c.setup;
        feed("\x1b[?1000l\x1b[?9l\x1b[?1001l");
    }
    // An Option-click in x10 mode moves no cursor either.
    feed("abc\x1b[?9h");
    recorder->take();
    click(cellPoint(0, 0), Qt::AltModifier);
    EXPECT_EQ(recorder->take(), "");
}

TEST_F(MouseTest, DragsMotionAndTheOwnersSwitch)
{
    feed("\x1b[?1002h\x1b[?1006h");
    recorder->take();
    press(cellPoint(1, 1));
    drag(cellPoint(1, 1));
    drag(cellPoint(3, 1));
    release(cellPoint(3, 1));
    EXPECT_EQ(recorder->take(), "\x1b[<0;2;2M\x1b[<32;4;2M\x1b[<0;4;2m")
        << "a drag within one cell is not reported";
    move(cellPoint(5, 5));
    EXPECT_EQ(recorder->take(), "") << "motion without a button only in all-motion mode";
    feed("\x1b[?1003h");
    move(cellPoint(5, 5));
    move(cellPoint(5, 5));
    EXPECT_EQ(recorder->take(), "\x1b[<35;6;6M");
    wheel(cellPoint(0, 0), 120);
    wheel(cellPoint(0, 0), -120);
    EXPECT_EQ(recorder->take(), "\x1b[<64;1;1M\x1b[<65;1;1M");

    cathode->isMouseReportingEnabled = false;
    feed("hello");
    click(cellPoint(0, 0));
    EXPECT_EQ(recorder->take(), "") << "the owner switched reports off: the view selects";
}

TEST_F(MouseTest, SelectionByCharactersWordsAndLines)
{
    feed("hello wide world\r\nsecond f(a, b) line");
    press(cellPoint(0, 0));
    drag(cellPoint(2, 0));
    drag(cellPoint(4, 0, cell.width - 1));
    release(cellPoint(4, 0, cell.width - 1));
    EXPECT_EQ(selected(), "hello");

    click(cellPoint(7, 0));
    press(cellPoint(7, 0));
    EXPECT_EQ(selected(), "wide") << "double-click selects the word";
    drag(cellPoint(12, 0));
    release(cellPoint(12, 0));
    EXPECT_EQ(selected(), "wide world") << "a drag after a double-click extends by words";

    click(cellPoint(8, 1));
    click(cellPoint(8, 1));
    EXPECT_EQ(selected(), "(a, b)") << "a double-click on a parenthesis takes the group";

    click(cellPoint(2, 1));
    click(cellPoint(2, 1));
    click(cellPoint(2, 1));
    EXPECT_EQ(selected(), "second f(a, b) line\n") << "triple-click selects the line";

    // A click far from the last one starts afresh (however soon: presses a cell apart never make one
    // multi-click); Shift-click extends from the far end.
    press(cellPoint(0, 0));
    drag(cellPoint(0, 0));
    release(cellPoint(0, 0));
    EXPECT_TRUE(view()->selection().isEmpty());
    press(cellPoint(6, 0));
    drag(cellPoint(9, 0, cell.width - 1));
    release(cellPoint(9, 0, cell.width - 1));
    EXPECT_EQ(selected(), "wide");
    click(cellPoint(15, 0, cell.width - 1), Qt::ShiftModifier);
    EXPECT_EQ(selected(), "wide world");
    EXPECT_EQ(view()->lastSelectedString(), "wide world");
}

TEST_F(MouseTest, OptionClickMovesTheCursorByArrowKeys)
{
    feed("abcdef");
    recorder->take();
    click(cellPoint(2, 0), Qt::AltModifier);
    waitForCommits(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->sent.empty(); }, 5000));
    EXPECT_EQ(recorder->take(), "\x1b[D\x1b[D\x1b[D\x1b[D");

    // Each click a cell or more from the last: none continues a multi-click.
    click(cellPoint(6, 0), Qt::AltModifier);
    feed("z");
    EXPECT_EQ(recorder->take(), "") << "a click on the cursor's own cell sends nothing";
    click(cellPoint(2, 0));
    feed("z");
    EXPECT_EQ(recorder->take(), "") << "a plain click moves nothing";
}

TEST_F(MouseTest, CommandDoubleClickOpensOnlyAWholeLink)
{
    std::vector<QUrl> opened;
    misc::ui::Workspace::shared().setOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    feed("go https://e.com/a me@e.org");
    // Each at another column than the last: never taken for a triple-click.
    auto doubleClick = [&](int column) {
        click(cellPoint(column, 0), Qt::MetaModifier);
        click(cellPoint(column, 0), Qt::MetaModifier);
    };
    doubleClick(8);
    doubleClick(21);
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_EQ(opened[0], QUrl("https://e.com/a"));
    EXPECT_EQ(opened[1], QUrl("mailto:me@e.org"));
    EXPECT_TRUE(view()->selection().isEmpty()) << "an opened link leaves no selection";
    doubleClick(0);
    EXPECT_EQ(opened.size(), 2U) << "a plain word opens nothing";
    EXPECT_EQ(selected(), "go");
}

TEST_F(MouseTest, CommandDoubleClickOpensOnlyKnownSchemes)
{
    std::vector<QUrl> opened;
    misc::ui::Workspace::shared().setOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    struct Case
    {
        const char* link;
        bool opens;
    };
    const Case cases[] = {
        {"http://e.com/a", true},      {"HTTPS://e.com/b", true},      {"ftp://e.com/c", true},
        {"ssh://bob@e.com", true},     {"velkssh://bob@e.com", true},  {"velkshell://Local", true},
        {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"smb://server/share", false},
        {"vnc://e.com", false},        {"x-unknown://e.com/x", false},
    };
    // Every case double-clicks a column away from the last case's: never a triple-click.
    int column = 2;
    for (const auto& c : cases)
    {
        feed("\x1b[H\x1b[2J" + std::string(c.link));
        opened.clear();
        column = column == 2 ? 3 : 2;
        click(cellPoint(column, 0), Qt::MetaModifier);
        click(cellPoint(column, 0), Qt::MetaModifier);
        EXPECT_EQ(opened.size(), c.opens ? 1U : 0U) << c.link;
        if (c.opens && !opened.empty())
        {
            EXPECT_EQ(opened.front(), QUrl(c.link)) << c.link;
        }
        if (!c.opens)
        {
            EXPECT_EQ(selected(), c.link) << "the whole link was found, and stays selected";
        }
    }
}

TEST_F(MouseTest, WheelSendsArrowKeysOnTheAlternateScreen)
{
    feed("\x1b[?1049h");
    recorder->take();
    wheel(cellPoint(0, 0), 240);
    EXPECT_EQ(recorder->take(), "\x1b[A\x1b[A");
    feed("\x1b[?1h");
    wheel(cellPoint(0, 0), -120);
    EXPECT_EQ(recorder->take(), "\x1bOB");
}

TEST_F(MouseTest, ContextMenuAndTheSelectionPasteboard)
{
    QMenu* menu = cathode->contextMenu();
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Copy");
    EXPECT_EQ(actions[1]->text(), "Paste");
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[2]->data().toInt(), 10086);
    delete menu;

    TermPasteboard::shared().clear();
    feed(std::string(1100, 'x'));
    view()->selection().setRange({0, 1024});
    EXPECT_FALSE(TermPasteboard::shared().hasString()) << "1024 units are not written";
    view()->selection().setRange({0, 1023});
    ASSERT_TRUE(TermPasteboard::shared().hasString());
    EXPECT_EQ(TermPasteboard::shared().string()->size(), 1023);
    recorder->take();
    release(cellPoint(0, 0), Qt::MiddleButton);
    EXPECT_EQ(recorder->take().size(), 1023U);
    press(cellPoint(0, 0), Qt::RightButton, Qt::MetaModifier);
    EXPECT_EQ(recorder->take().size(), 1023U) << "Command-right-click pastes it too";
}

TEST_F(MouseTest, CopyPasteAndDrops)
{
    feed("\x1b[31mab\x1b[0mcdef\r\nghij");
    view()->selection().setRanges({{0, 2}, {7, 2}});
    view()->copy();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), "ab\ngh") << "one LF between ranges, none at the end";
    const QString rtf = QString::fromUtf8(data->data("text/rtf"));
    EXPECT_TRUE(rtf.startsWith("{\\rtf1"));
    EXPECT_TRUE(rtf.contains("\\cb")) << "runs carry the scene background";

    recorder->take();
    auto clipboardText = new QMimeData;
    clipboardText->setText("a b;");
    QGuiApplication::clipboard()->setMimeData(clipboardText);
    EXPECT_TRUE(view()->canPasteAsEscaped());
    view()->pasteAsEscaped();
    EXPECT_EQ(recorder->take(), "a\\ b\\;");

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/a b"), QUrl::fromLocalFile("/tmp/c d")});
    EXPECT_TRUE(view()->readSelectionFromPasteboard(&files));
    EXPECT_EQ(recorder->take(), "/tmp/a\\ b /tmp/c\\ d ");

    QMimeData withNewline;
    withNewline.setUrls({QUrl::fromLocalFile("/tmp/x\ny")});
    EXPECT_FALSE(view()->readSelectionFromPasteboard(&withNewline)) << "a path with LF is not typed";
    EXPECT_EQ(recorder->take(), "");

    struct Taker final : CathodeDelegate
    {
        std::vector<std::string> taken;
        bool cathodeHandleDroppedFiles(view::Cathode&, const std::vector<std::string>& paths) override
        {
            taken = paths;
            return true;
        }
    };
    auto taker = std::make_shared<Taker>();
    cathode->setDelegate(taker);
    EXPECT_TRUE(view()->readSelectionFromPasteboard(&files));
    EXPECT_EQ(recorder->take(), "") << "the owner took the files";
    EXPECT_EQ(taker->taken.size(), 2U);
    cathode->setDelegate(cathodeRecorder);
}

TEST_F(MouseTest, CopyServesTheDebugArchiveOnlyWhenAskedByName)
{
    feed("\x1b[31mab\x1b[0mcdef\r\ngh\xc3\xa9j");
    view()->selection().setRanges({{0, 3}, {7, 3}});
    view()->copy();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(data->formats().contains(TermPasteboard::DebugType)) << "not listed";
    EXPECT_FALSE(data->hasFormat(TermPasteboard::DebugType));
    const QByteArray bytes = data->data(TermPasteboard::DebugType);
    ASSERT_TRUE(bytes.startsWith("bplist00")) << "served when asked for";

    plist_t archive = nullptr;
    plist_from_bin(bytes.constData(), static_cast<std::uint32_t>(bytes.size()), &archive);
    ASSERT_NE(archive, nullptr);
    auto text = [](plist_t node) {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        std::string out = value ? value : "";
        free(value);
        return out;
    };
    plist_t objects = plist_dict_get_item(archive, "$objects");
    auto resolve = [&](plist_t reference) {
        std::uint64_t index = 0;
        plist_get_uid_val(reference, &index);
        return plist_array_get_item(objects, static_cast<std::uint32_t>(index));
    };
    EXPECT_EQ(text(plist_dict_get_item(archive, "$archiver")), "NSKeyedArchiver");
    plist_t root = resolve(plist_dict_get_item(plist_dict_get_item(archive, "$top"), "root"));
    EXPECT_EQ(text(plist_dict_get_item(resolve(plist_dict_get_item(root, "$class")), "$classname")),
              "NSAttributedString");
    EXPECT_EQ(text(resolve(plist_dict_get_item(root, "NSString"))), "abc\ngh\xc3\xa9") << "LF between ranges";

    // Red, the default colour and the plain LF: several dictionaries, with runs covering the text.
    plist_t attributes = resolve(plist_dict_get_item(root, "NSAttributes"));
    plist_t dictionaries = plist_dict_get_item(attributes, "NS.objects");
    ASSERT_NE(dictionaries, nullptr);
    EXPECT_GE(plist_array_get_size(dictionaries), 3U);
    char* info = nullptr;
    std::uint64_t infoLength = 0;
    plist_get_data_val(resolve(plist_dict_get_item(root, "NSAttributeInfo")), &info, &infoLength);
    std::uint64_t covered = 0;
    for (std::uint64_t i = 0, field = 0; i < infoLength; ++field)
    {
        std::uint64_t value = 0;
        int shift = 0;
        while (i < infoLength)
        {
            const auto byte = static_cast<std::uint8_t>(info[i++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80))
                break;
        }
        if (field % 2 == 0)
            covered += value;
        else
            EXPECT_LT(value, plist_array_get_size(dictionaries));
    }
    free(info);
    EXPECT_EQ(covered, 7U) << "UTF-16 units of the copied text";

    // The first run's colour is the engine's red, archived as NSColor.
    plist_t first = resolve(plist_array_get_item(dictionaries, 0));
    plist_t keys = plist_dict_get_item(first, "NS.keys");
    bool foundRed = false;
    for (std::uint32_t k = 0; k < plist_array_get_size(keys); ++k)
        if (text(resolve(plist_array_get_item(keys, k))) == "NSColor")
        {
            plist_t color = resolve(plist_array_get_item(plist_dict_get_item(first, "NS.objects"), k));
            char* rgb = nullptr;
            std::uint64_t rgbLength = 0;
            plist_get_data_val(plist_dict_get_item(color, "NSRGB"), &rgb, &rgbLength);
            foundRed = std::string(rgb, rgbLength).starts_with("0.6 0 0");
            free(rgb);
        }
    EXPECT_TRUE(foundRed);
    plist_free(archive);
}

TEST_F(MouseTest, TheDebugArchiveWritesColoursWithADotUnderAGermanLocale)
{
    velk::test::GermanLocale german;
    if (!german.active())
        GTEST_SKIP() << velk::test::GermanLocale::Missing;
    feed("\x1b[31mred\x1b[0m");
    view()->selection().setRanges({{0, 3}});
    view()->copy();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    const QByteArray bytes = data->data(TermPasteboard::DebugType);
    EXPECT_TRUE(bytes.contains(QByteArray("0.6 0 0 1", 10))) << "the red, NUL-terminated";
    EXPECT_FALSE(bytes.contains("0,6"));
}

} // namespace

namespace
{

// Answers the next visible dialog of type T in `window` with `answer`, from the event loop.
template <class T>
void answerWhenShown(QWidget* window, std::function<void(T*)> answer)
{
    auto* timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, answer] {
        for (T* dialog : window->findChildren<T*>())
            if (dialog->isVisible())
            {
                timer->stop();
                timer->deleteLater();
                answer(dialog);
                return;
            }
    });
    timer->start(10);
}

TEST_F(MouseTest, SavingOutputWritesUtf8InPlace)
{
    feed("saved \xc3\xa9 text");
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(std::string(100, '#').c_str());
    }
    EXPECT_TRUE(cathode->validate(view::Cathode::Action::saveDocument));
    EXPECT_FALSE(cathode->validate(view::Cathode::Action::saveSelection));
    QString proposed;
    answerWhenShown<QFileDialog>(window.get(), [&](QFileDialog* dialog) {
        proposed = dialog->selectedFiles().value(0);
        // Replacing was confirmed (the confirmation is the toolkit's own).
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        // selectFile leaves the name field alone while it has focus: the name is typed there then.
        dialog->selectFile(path);
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"); name && name->hasFocus())
            name->setText(QFileInfo(path).fileName());
        EXPECT_EQ(dialog->selectedFiles(), QStringList{path});
        static_cast<QDialog*>(dialog)->accept();
    });
    cathode->perform(view::Cathode::Action::saveDocument);
    EXPECT_TRUE(proposed.endsWith("Terminal Saved Output.txt")) << proposed.toStdString();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), "saved \xc3\xa9 text\n") << "replaced in place, as UTF-8";

    EXPECT_TRUE(view::Cathode::writeText(dir.filePath("no/such/folder.txt"), "x").has_value());
}

} // namespace

namespace
{

TEST_F(MouseTest, PrintsToPdfInTheLightBasicColours)
{
    feed("printed words\r\nsecond row");
    QTemporaryDir dir;
    const QString path = dir.filePath("out.pdf");
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    EXPECT_FALSE(view()->printSelection(&printer)) << "nothing to print without a selection";
    ASSERT_TRUE(view()->print(&printer));
    ASSERT_GT(QFileInfo(path).size(), 0);
    // poppler-utils is a test package: without it the check could not read what was printed.
    ASSERT_FALSE(QStandardPaths::findExecutable("pdftotext").isEmpty()) << "poppler-utils is missing";
    ASSERT_FALSE(QStandardPaths::findExecutable("pdftoppm").isEmpty()) << "poppler-utils is missing";

    QProcess text;
    text.start("pdftotext", {"-layout", path, "-"});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString printed = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(printed.contains("printed words")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("second row"));

    QProcess raster;
    raster.start("pdftoppm", {"-r", "72", "-png", "-singlefile", "-f", "1", path, dir.filePath("page")});
    ASSERT_TRUE(raster.waitForFinished(30000));
    QImage page(dir.filePath("page.png"));
    ASSERT_FALSE(page.isNull());
    const QRectF area = printer.pageLayout().paintRectPoints();
    const double rowHeight = cell.height * area.width() / (columns * cell.width);
    const QPoint blank(static_cast<int>(area.left() + area.width() * 0.95),
                       static_cast<int>(area.top() + rowHeight / 2));
    const Theme& basic = ThemeManager::shared().basicThemes().light;
    EXPECT_TRUE(near(page.pixelColor(blank), rgb(basic.backgroundColor), 4));

    view()->selection().setRange({0, 7});
    QPrinter selectionPrinter(QPrinter::HighResolution);
    selectionPrinter.setOutputFormat(QPrinter::PdfFormat);
    selectionPrinter.setOutputFileName(dir.filePath("selection.pdf"));
    ASSERT_TRUE(view()->printSelection(&selectionPrinter));
    QProcess selectionText;
    selectionText.start("pdftotext", {dir.filePath("selection.pdf"), "-"});
    ASSERT_TRUE(selectionText.waitForFinished(30000));
    const QString selected = QString::fromUtf8(selectionText.readAllStandardOutput());
    EXPECT_TRUE(selected.contains("printed")) << selected.toStdString();
    EXPECT_FALSE(selected.contains("second"));
}

} // namespace
