/*
 * Tests AboutViewController under one QApplication that lives for the whole process. The tests
 * check that the texts come from the built-in information dictionary or from a dictionary passed
 * in, and that every label fits its text and makes the window grow. A missing version or date, or
 * one that is not a string, must end the program. Dragging the window or its icon must move it,
 * and only Escape and Ctrl+Shift+W may close it. Each fixture makes sure the QApplication exists
 * before the test body builds any widget.
 */
#include <VelkApp/AboutViewController.hpp>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>

#include <gtest/gtest.h>

#include <regex>

using velk::app::AboutViewController;

namespace
{

// Builds the QApplication on first call and never deletes it. QApplication keeps references to
// argc and argv, so both are static and outlive every test; the name is a mutable array because
// argv must be char**.
QApplication& application()
{
    static int argc = 1;
    static char name[] = "VelkAppTests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class AboutTest : public ::testing::Test
{
  protected:
    // Every test body builds widgets, and Qt needs the application object to exist first, so the
    // fixture creates it here.
    AboutTest() { application(); }

    // Turns a brace list of key/value pairs into a PropertyDictionary, so each test can write a
    // small dictionary inline.
    static foundation::PropertyDictionary info(
        std::initializer_list<std::pair<const char*, foundation::PropertyValue>> values)
    {
        foundation::PropertyDictionary dictionary;
        for (const auto& [key, value] : values)
            dictionary.emplace(key, value);
        return dictionary;
    }
};

TEST_F(AboutTest, TheBuildsInformationFileGivesEveryText)
{
    // Built with no dictionary, the controller must still produce texts that match these patterns.
    AboutViewController about;
    about.show();
    EXPECT_EQ(about.titleTextField()->text(), "Velk Shell (Beta)");
    // The patch part is optional, so both "Version: 2.1" and "Version: 2.1.0" match.
    EXPECT_TRUE(std::regex_match(about.version(), std::regex(R"(Version: \d+\.\d+(\.\d+)?)")))
        << about.version();
    EXPECT_TRUE(std::regex_match(about.releaseDate(), std::regex(R"(Release Date: \d{4}-\d{2}-\d{2})")))
        << about.releaseDate();
    EXPECT_NE(about.copyright().find("The Velk Shell developers"), std::string::npos) << about.copyright();
    EXPECT_EQ(about.versionLabel()->text().toStdString(), about.version());
    EXPECT_EQ(about.releaseDateLabel()->text().toStdString(), about.releaseDate());
    EXPECT_EQ(about.copyrightLabel()->text().toStdString(), about.copyright());

    const std::string thanks = about.specialThanks();
    // rfind with start position 0 can only return 0 when the text begins with the prefix, so this
    // is a starts-with check.
    EXPECT_EQ(thanks.rfind("Special Thanks:\n", 0), 0u) << thanks;
    for (const char* library : {"Qt", "cmark", "utf8proc", "SQLite", "OpenSSL", "libsecret", "OpenSSH"})
        EXPECT_NE(thanks.find(library), std::string::npos) << library;
    EXPECT_FALSE(about.iconView()->pixmap().isNull());
}

TEST_F(AboutTest, TextsFollowTheDictionary)
{
    using Value = foundation::PropertyValue;
    AboutViewController about(info({{"CFBundleShortVersionString", Value{std::string("2.1.0")}},
                                    {"VkReleaseDate", Value{std::string("2026-12-01")}},
                                    {"NSHumanReadableCopyright", Value{std::int64_t{2026}}}}));
    EXPECT_EQ(about.version(), "Version: 2.1.0");
    EXPECT_EQ(about.releaseDate(), "Release Date: 2026-12-01");
    EXPECT_EQ(about.copyright(), "") << "a copyright that is not a text shows nothing";

    auto changed = about.infoDictionary();
    changed["NSHumanReadableCopyright"] = Value{std::string("© us")};
    about.setInfoDictionary(changed);
    EXPECT_EQ(about.copyrightLabel()->text(), "© us");
}

// Every label shows all of its text at the default font: nothing is cut at the window's edge, also when a
// copyright line is longer than the window is wide.
TEST_F(AboutTest, EveryLabelFitsItsText)
{
    AboutViewController about;
    about.show();
    auto expectFits = [&about] {
        for (QLabel* label : {about.titleTextField(), about.versionLabel(), about.releaseDateLabel(),
                              about.copyrightLabel(), about.specialThanksLabel()})
        {
            // contentsRect is the label's area inside its margins and frame, so the text is
            // measured against the room it really has.
            const QRect room = label->contentsRect();
            // A height of 100000 lets word wrapping lay out every line without clipping, so the
            // returned height is the full height the wrapped text needs.
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | Qt::AlignHCenter, label->text());
            EXPECT_LE(needed.width(), room.width()) << label->text().toStdString();
            EXPECT_LE(needed.height(), room.height()) << label->text().toStdString();
            // Label geometry is in the window's coordinates, the same as about.rect(), so this
            // checks that the label lies wholly inside the window.
            EXPECT_TRUE(about.rect().contains(label->geometry())) << label->text().toStdString();
        }
    };
    expectFits();
    const int height = about.height();
    auto longer = about.infoDictionary();
    longer["NSHumanReadableCopyright"] = foundation::PropertyValue{std::string(
        "Copyright © 2026 The Velk Shell developers and every contributor who ever sent a change. "
        "All rights reserved.")};
    about.setInfoDictionary(longer);
    QApplication::processEvents();
    EXPECT_GT(about.height(), height);
    expectFits();
}

TEST_F(AboutTest, AVersionOrReleaseDateThatIsNotATextEndsTheProgram)
{
    using Value = foundation::PropertyValue;
    // EXPECT_DEATH runs the statement in a child process and matches its error output against the
    // pattern. Leaving out the version must name the missing key in the message.
    EXPECT_DEATH(AboutViewController(info({{"VkReleaseDate", Value{std::string("2026-12-01")}}})),
                 "CFBundleShortVersionString");
    // A release date given as an integer, not a string, must also end the program and name its
    // key.
    EXPECT_DEATH(AboutViewController(info({{"CFBundleShortVersionString", Value{std::string("2.1.0")}},
                                           {"VkReleaseDate", Value{std::int64_t{20261201}}}})),
                 "VkReleaseDate");
    // An empty dictionary ends the program with a message about the information dictionary itself.
    EXPECT_DEATH(AboutViewController(foundation::PropertyDictionary{}), "information dictionary");
}

TEST_F(AboutTest, DraggingTheBackgroundOrTheIconMovesTheWindow)
{
    AboutViewController about;
    // Moving the window before showing it gives a known starting position. Each drag is measured
    // from pos() read just before it.
    about.move(200, 150);
    about.show();
    // The drag is tried on the window's background and then on the icon view; both must move the
    // whole window.
    for (QWidget* handle : {static_cast<QWidget*>(&about), static_cast<QWidget*>(about.iconView())})
    {
        const QPoint before = about.pos();
        // (4, 4) is a point near the top-left corner of whichever widget is the handle, so the
        // press lands on that widget.
        const QPointF inside(4, 4);
        const QPointF global = handle->mapToGlobal(inside);
        QMouseEvent press(QEvent::MouseButtonPress, inside, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &press);
        // During the move, button is NoButton and buttons still holds Left, as for a drag. The
        // drag shifts by (-20, 12), so the window must end exactly that far from where it started.
        QMouseEvent move(QEvent::MouseMove, inside + QPointF(-20, 12), global + QPointF(-20, 12),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, inside + QPointF(-20, 12), global + QPointF(-20, 12),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &release);
        EXPECT_EQ(about.pos(), before + QPoint(-20, 12));
    }
}

// The window has no close button of its own: Escape and the Close chord close it, other keys do not.
TEST_F(AboutTest, EscapeAndTheCloseChordCloseTheWindow)
{
    // Each case names a key chord and says whether it must close the window.
    struct Case
    {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    };
    const Case cases[] = {{"Escape", Qt::Key_Escape, Qt::NoModifier, true},
                          {"Ctrl+Shift+W", Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, true},
                          {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, false},
                          {"W", Qt::Key_W, Qt::NoModifier, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The window is made on the heap with WA_DeleteOnClose, so closing deletes it. The
        // QPointer then turns null, and either null or hidden counts as closed.
        auto* about = new AboutViewController;
        about->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<AboutViewController> watched(about);
        about->show();
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        QApplication::sendEvent(about, &press);
        EXPECT_EQ(watched.isNull() || !watched->isVisible(), c.closes);
        // A window the key left open is closed here. Sending the posted DeferredDelete events then
        // deletes it, so the next case starts with no leftover window.
        if (watched)
            watched->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
