#include <VelkWindow/ConnectionLogView.hpp>

#include <MiscUI/AppKit.hpp>
#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollBar>
#include <QTest>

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
