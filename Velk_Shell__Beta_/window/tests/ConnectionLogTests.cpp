#include <VelkWindow/ConnectionLogView.hpp>

#include <MiscUI/AppKit.hpp>
#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

namespace
{

using namespace velk;

std::u16string line(int n)
{
    auto text = "line " + std::to_string(n) + "\n";
    return std::u16string(text.begin(), text.end());
}

TEST(ConnectionLog, OpensAtTheBottomAndFollowsOnlyFromThere)
{
    auto handler = sessions::TextStorageLogHandler::create();
    for (int i = 0; i < 200; ++i)
        handler->append(line(i), sessions::LogColor::label);
    window::ConnectionLogView view;
    view.resize(400, 200);
    view.setLogHandler(handler);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(misc::ui::isScrolledToBottom(view));
    EXPECT_EQ(view.toPlainText().toStdString().substr(0, 7), "line 0\n");

    handler->append(line(200), sessions::LogColor::red);
    EXPECT_TRUE(misc::ui::isScrolledToBottom(view));
    EXPECT_TRUE(view.toPlainText().endsWith("line 200\n"));

    // Scrolled up by a line: new lines do not move the view.
    auto* bar = view.verticalScrollBar();
    bar->setValue(bar->value() - 1);
    const int kept = bar->value();
    handler->append(line(201), sessions::LogColor::label);
    EXPECT_EQ(bar->value(), kept);
    EXPECT_FALSE(misc::ui::isScrolledToBottom(view));

    // Back at the bottom: following resumes.
    misc::ui::scrollToBottom(view);
    handler->append(line(202), sessions::LogColor::label);
    EXPECT_TRUE(misc::ui::isScrolledToBottom(view));
    EXPECT_EQ(view.toPlainText().toStdU16String(), std::u16string(handler->storage().string()));
}

// The distance between the tops of two lines as the view shows them.
double lineSpacing(const QTextEdit& view, int firstLine)
{
    QTextCursor cursor(view.document()->findBlockByNumber(firstLine));
    const int top = view.cursorRect(cursor).top();
    cursor.movePosition(QTextCursor::NextBlock);
    return view.cursorRect(cursor).top() - top;
}

// Log lines stand 1.2 times their natural height apart in both views: the first lines, lines appended
// while shown, and the lines left at the top once older ones are dropped.
TEST(ConnectionLog, LinesAreOnePointTwoTimesTheirHeight)
{
    // Lines as the handler gets them: without a line break of their own.
    const auto logLine = [](int n) {
        auto text = line(n);
        text.pop_back();
        return text;
    };
    for (bool inspector : {false, true})
    {
        SCOPED_TRACE(inspector ? "inspector" : "log");
        auto handler = sessions::TextStorageLogHandler::create();
        for (int i = 0; i < 3; ++i)
            handler->append(logLine(i), sessions::LogColor::label);
        std::unique_ptr<window::ConnectionLogView> view;
        if (inspector)
            view = std::make_unique<window::SSHInspectorView>();
        else
            view = std::make_unique<window::ConnectionLogView>();
        view->resize(480, 400);
        view->setLogHandler(handler);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // The natural height: the same font and text in a plain rich-text view.
        QTextEdit plain;
        plain.setFont(view->font());
        plain.setPlainText(view->toPlainText());
        plain.resize(view->size());
        plain.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
        const double natural = lineSpacing(plain, 0);
        ASSERT_GT(natural, 5);
        EXPECT_NEAR(lineSpacing(*view, 0), 1.2 * natural, 1.0);
        EXPECT_NEAR(lineSpacing(*view, 1), 1.2 * natural, 1.0);

        handler->append(logLine(3), sessions::LogColor::red);
        handler->append(logLine(4), sessions::LogColor::label);
        const int last = view->document()->blockCount() - 1;
        EXPECT_NEAR(lineSpacing(*view, last - 1), 1.2 * natural, 1.0);

        handler->storage().deletePrefix(handler->storage().lineRange(0).second);
        EXPECT_TRUE(view->toPlainText().startsWith(QStringLiteral("line 1")));
        EXPECT_NEAR(lineSpacing(*view, 0), 1.2 * natural, 1.0);
    }
}

// Qt's warnings while a test runs ("QTextCursor::setPosition: Position '…' out of range").
class QtWarnings
{
  public:
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;
    static std::vector<std::string>& seen()
    {
        static std::vector<std::string> Seen;
        return Seen;
    }

  private:
    static void record(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type != QtDebugMsg && type != QtInfoMsg)
            seen().push_back(message.toStdString());
    }
    QtMessageHandler previous_;
};

// What the document holds at each of the storage's positions: its line breaks as the document's paragraph
// separator, the "\n" of a "\r\n" as an invisible zero-width space.
std::u16string expectedDocument(std::u16string_view storage)
{
    std::u16string expected(storage);
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const char16_t unit = storage[i];
        if (unit == u'\n' && i > 0 && storage[i - 1] == u'\r')
            expected[i] = 0x200B;
        else if (unit == u'\n' || unit == u'\r' || unit == 0x2029 || unit == 0xFDD0 || unit == 0xFDD1)
            expected[i] = 0x2029;
    }
    return expected;
}

std::u16string documentUnits(const QTextEdit& view)
{
    std::u16string units;
    const int count = view.document()->characterCount() - 1;
    for (int i = 0; i < count; ++i)
        units.push_back(view.document()->characterAt(i).unicode());
    return units;
}

// A log line holding a line break of its own (a profile named "web\r\nprod") leaves the view at the
// storage's positions: lines logged later, while the view is open, follow it at the bottom in their
// order, the oldest lines can still be dropped, and a copy gives the log's own text.
TEST(ConnectionLog, ALineBreakInsideALineKeepsTheViewAtTheStoragesPositions)
{
    struct Case
    {
        const char* name;
        std::u16string inside;
    };
    const Case cases[] = {
        {"CR LF", u"web\r\nprod"},
        {"two CR LF", u"a\r\n\r\nb"},
        {"CR LF at the end", u"web\r\n"},
        {"CR LF at the start", u"\r\nweb"},
        {"lone CR", u"web\rprod"},
        {"LF CR", u"web\n\rprod"},
        {"line separator", u"web\u2028prod"},
        {"paragraph separator", u"web\u2029prod"},
        {"frame marks", u"web\uFDD0\uFDD1prod"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QtWarnings warnings;
        QtWarnings::seen().clear();
        auto handler = sessions::TextStorageLogHandler::create();
        const auto logLine = [&](const std::string& text) {
            handler->append(std::u16string(text.begin(), text.end()), sessions::LogColor::label);
        };
        // One such line before the view opens, one while it is open.
        logLine("first");
        handler->append(u"Connecting to " + c.inside, sessions::LogColor::label);
        window::ConnectionLogView view;
        view.resize(480, 300);
        view.setLogHandler(handler);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        handler->append(u"Connecting to " + c.inside + u" again", sessions::LogColor::red);
        for (int i = 0; i < 5; ++i)
            logLine("later " + std::to_string(i));
        EXPECT_EQ(documentUnits(view), expectedDocument(handler->storage().string()));
        EXPECT_TRUE(view.toPlainText().endsWith(QStringLiteral("later 3\nlater 4")))
            << view.toPlainText().toStdString();
        // The colour of the last line is the storage's.
        QTextCursor last(view.document()->lastBlock());
        last.movePosition(QTextCursor::EndOfBlock);
        EXPECT_EQ(last.charFormat().foreground().color(), view.color(sessions::LogColor::label));

        handler->storage().deletePrefix(handler->storage().lineRange(0).second);
        EXPECT_EQ(documentUnits(view), expectedDocument(handler->storage().string()));
        logLine("after the drop");
        EXPECT_EQ(documentUnits(view), expectedDocument(handler->storage().string()));

        view.selectAll();
        view.copy();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdU16String(),
                  std::u16string(handler->storage().string()));
        EXPECT_EQ(QtWarnings::seen(), std::vector<std::string>{});
    }
}

TEST(ConnectionLog, InspectorDefaults)
{
    window::SSHInspectorView inspector;
    EXPECT_EQ(inspector.columns, 80);
    EXPECT_EQ(inspector.rows, 24);
    EXPECT_EQ(inspector.shownValue("gridSize"), QString::fromUtf8("80 \u00D7 24"));
    inspector.configure(nullptr, "ann", 120, 40, std::nullopt);
    EXPECT_EQ(inspector.workingDirectory, "N/A");
    EXPECT_EQ(inspector.columns, 120);
    EXPECT_EQ(inspector.user, "ann");
}

// The inspector shows the session's user, working directory and grid size above the log, which scrolls
// below them without covering them.
TEST(ConnectionLog, InspectorShowsTheSessionAboveItsLog)
{
    auto handler = sessions::TextStorageLogHandler::create();
    for (int i = 0; i < 100; ++i)
        handler->append(line(i), sessions::LogColor::label);
    window::SSHInspectorView inspector;
    inspector.resize(480, 320);
    inspector.setLogHandler(handler);
    struct Case
    {
        std::optional<std::string> user, directory;
        const char *shownUser, *shownDirectory;
    };
    for (const auto& c :
         {Case{"ann", "/srv/www", "ann", "/srv/www"}, Case{std::nullopt, std::nullopt, "", "N/A"}})
    {
        inspector.configure(nullptr, c.user, 132, 43, c.directory);
        EXPECT_EQ(inspector.shownValue("user"), QString::fromUtf8(c.shownUser));
        EXPECT_EQ(inspector.shownValue("workingDirectory"), QString::fromUtf8(c.shownDirectory));
        EXPECT_EQ(inspector.shownValue("gridSize"), QString::fromUtf8("132 \u00D7 43"));
    }
    inspector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    auto* details = inspector.findChild<QLabel*>(QStringLiteral("workingDirectory"));
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    const QRect shown(details->mapTo(&inspector, QPoint(0, 0)), details->size());
    const QRect log(inspector.viewport()->mapTo(&inspector, QPoint(0, 0)), inspector.viewport()->size());
    EXPECT_LE(shown.bottom(), log.top()) << "the log covers the details";
    EXPECT_GT(log.height(), 100);
    EXPECT_TRUE(misc::ui::isScrolledToBottom(inspector));
}

} // namespace
