#include "ViewFixture.hpp"

#include <Dispatch/Dispatch.hpp>

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGesture>
#include <QGestureRecognizer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QScrollBar>
#include <QUndoStack>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <thread>

namespace vavudud::view::testing
{
namespace
{

struct KeyCase
{
    const char* name;
    std::string setup; // host output before the key
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    std::string expected;
};

class KeyTest : public ViewTest, public ::testing::WithParamInterface<KeyCase>
{
};

const KeyCase keyCases[] = {
    {"Letter", "", Qt::Key_A, Qt::NoModifier, "a", "a"},
    {"ShiftedLetter", "", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
    {"ControlChord", "", Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
    // A Ctrl+Shift chord no window action took goes to the encoder like any other.
    {"ControlShiftChord", "", Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier, "\x04", "\x04"},
    {"Return", "", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
    {"ReturnInNewLineMode", "\x1b[20h", Qt::Key_Return, Qt::NoModifier, "\r", "\r\n"},
    {"Backspace", "", Qt::Key_Backspace, Qt::NoModifier, "\x08", "\x7f"},
    {"AltBackspace", "", Qt::Key_Backspace, Qt::AltModifier, "\x08", "\x1b\x7f"},
    {"Tab", "", Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
    {"Backtab", "", Qt::Key_Backtab, Qt::ShiftModifier, "", "\x1b[Z"},
    {"Escape", "", Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
    {"Up", "", Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
    {"UpInApplicationCursorMode", "\x1b[?1h", Qt::Key_Up, Qt::NoModifier, "", "\x1bOA"},
    // Modified arrows are the program's: no text-field motions in a terminal.
    {"AltLeftSendsTheModifiedCursorKey", "", Qt::Key_Left, Qt::AltModifier, "", "\x1b[1;3D"},
    {"ControlLeftSendsTheModifiedCursorKey", "", Qt::Key_Left, Qt::ControlModifier, "", "\x1b[1;5D"},
    {"ControlRightSendsTheModifiedCursorKey", "", Qt::Key_Right, Qt::ControlModifier, "", "\x1b[1;5C"},
    {"ControlUpSendsTheModifiedCursorKey", "", Qt::Key_Up, Qt::ControlModifier, "", "\x1b[1;5A"},
    {"ControlDownSendsTheModifiedCursorKey", "", Qt::Key_Down, Qt::ControlModifier, "", "\x1b[1;5B"},
    {"AltUpSendsTheModifiedCursorKey", "", Qt::Key_Up, Qt::AltModifier, "", "\x1b[1;3A"},
    {"AltDownSendsTheModifiedCursorKey", "", Qt::Key_Down, Qt::AltModifier, "", "\x1b[1;3B"},
    {"F1", "", Qt::Key_F1, Qt::NoModifier, "", "\x1bOP"},
    {"F5", "", Qt::Key_F5, Qt::NoModifier, "", "\x1b[15~"},
    {"ShiftF5", "", Qt::Key_F5, Qt::ShiftModifier, "", "\x1b[15;2~"},
    {"ForwardDelete", "", Qt::Key_Delete, Qt::NoModifier, "", "\x1b[3~"},
    // Home, End and the page keys reach the program on both screens; Shift keeps them for scrolling.
    {"PageUpOnThePrimaryScreen", "", Qt::Key_PageUp, Qt::NoModifier, "", "\x1b[5~"},
    {"PageDownOnThePrimaryScreen", "", Qt::Key_PageDown, Qt::NoModifier, "", "\x1b[6~"},
    {"HomeOnThePrimaryScreen", "", Qt::Key_Home, Qt::NoModifier, "", "\x1b[H"},
    {"EndOnThePrimaryScreen", "", Qt::Key_End, Qt::NoModifier, "", "\x1b[F"},
    {"InsertOnThePrimaryScreen", "", Qt::Key_Insert, Qt::NoModifier, "", "\x1b[2~"},
    {"ControlHomeOnThePrimaryScreen", "", Qt::Key_Home, Qt::ControlModifier, "", "\x1b[1;5H"},
    {"ShiftPageUpOnThePrimaryScreenScrolls", "", Qt::Key_PageUp, Qt::ShiftModifier, "", ""},
    // The window's tab keys never reach the program, even with no tab group to take them.
    {"ControlPageUpIsTheWindowsTabKey", "\x1b[?1049h", Qt::Key_PageUp, Qt::ControlModifier, "", ""},
    {"ControlPageDownIsTheWindowsTabKey", "", Qt::Key_PageDown, Qt::ControlModifier, "", ""},
    {"PageUpOnTheAlternateScreen", "\x1b[?1049h", Qt::Key_PageUp, Qt::NoModifier, "", "\x1b[5~"},
    {"HomeOnTheAlternateScreen", "\x1b[?1049h\x1b[?1h", Qt::Key_Home, Qt::NoModifier, "", "\x1bOH"},
    {"ShiftUpSendsTheModifiedCursorKey", "", Qt::Key_Up, Qt::ShiftModifier, "", "\x1b[1;2A"},
    {"ShiftPageUpOnTheAlternateScreen", "\x1b[?1049h", Qt::Key_PageUp, Qt::ShiftModifier, "", "\x1b[5;2~"},
    {"KeypadDigit", "", Qt::Key_5, Qt::KeypadModifier, "5", "5"},
    {"KeypadDigitInApplicationMode", "\x1b=", Qt::Key_5, Qt::KeypadModifier, "5", "\x1bOu"},
    {"KeypadEnter", "", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\r"},
    {"KeypadEnterInApplicationMode", "\x1b=", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\x1bOM"},
    {"SuperIsNeverTyped", "", Qt::Key_A, Qt::MetaModifier, "a", ""},
    {"TypedText", "", Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"), "\xc3\xa9"},
    {"TypedCharacterBeyondTheBasicPlane", "", Qt::Key_unknown, Qt::NoModifier,
     QString::fromUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80"},
    {"NonAsciiLetterKey", "", Qt::Key_Eacute, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"), "\xc3\xa9"},
    {"KeyTypingTwoCharacters", "", Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xc2\xb4x"),
     "\xc2\xb4x"},
};

TEST_P(KeyTest, SendsTheBytesOfTheKeyTables)
{
    const KeyCase& c = GetParam();
    if (!c.setup.empty())
        feed(c.setup);
    recorder->take();
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.text);
    QApplication::sendEvent(cathode->textView(), &press);
    QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, c.text);
    QApplication::sendEvent(cathode->textView(), &release);
    EXPECT_EQ(recorder->take(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTest, ::testing::ValuesIn(keyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& param) { return param.param.name; });

// While keys are typed, the output of terminals nobody sees rests on the main queue for much longer than
// its usual few milliseconds after each pass, so that the echo of the next key does not wait behind it.
TEST_F(ViewTest, TypingMakesHiddenOutputRestLongerBetweenItsPasses)
{
    QTest::keyClick(cathode->textView(), Qt::Key_A);
    EXPECT_EQ(recorder->take(), "a");

    bool first = false;
    bool second = false;
    dispatch::asyncMainDeferred([&] { first = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return first; }, 5000));
    const auto passEnded = std::chrono::steady_clock::now();
    dispatch::asyncMainDeferred([&] { second = true; });
    QCoreApplication::processEvents();
    const auto due = dispatch::mainQueueDue();
    ASSERT_TRUE(due.has_value()) << "the second task should rest after the first one's pass";
    // The usual rest ends 8 ms after the pass; while typing it lasts several times that.
    EXPECT_GT(*due, passEnded + std::chrono::milliseconds(30));
    EXPECT_TRUE(QTest::qWaitFor([&] { return second; }, 5000)) << "it still runs after its rest";
}

TEST_F(ViewTest, ShiftWithThePageKeysScrollsTheViewAndShiftArrowsReachTheProgram)
{
    std::string lines = "one";
    for (int i = 0; i < 3 * rows; ++i)
        lines += "\r\nline " + std::to_string(i);
    feed(lines);
    auto* view = cathode->textView();
    QScrollBar* bar = cathode->view()->verticalScrollBar();
    const int bottom = bar->value();
    ASSERT_GT(bottom, 0);
    recorder->take();
    QTest::keyClick(view, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_LT(bar->value(), bottom);
    QTest::keyClick(view, Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(bar->value(), 0);
    QTest::keyClick(view, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(bar->value(), bottom);
    EXPECT_EQ(recorder->take(), "");
    QTest::keyClick(view, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(recorder->take(), "\x1b[1;2D");
    EXPECT_TRUE(view->selection().isEmpty());
}

// A key leaves one empty range at the cursor, whatever was selected, and the selection is reported
// changed only when it was not that already.
TEST_F(ViewTest, AKeyCollapsesTheSelectionToTheCursor)
{
    feed("hello world");
    auto* view = cathode->textView();
    view->selection().setRanges({{0, 5}, {6, 5}});
    const int changes = cathodeRecorder->selectionChanges;
    recorder->take();
    QTest::keyClick(view, Qt::Key_X);
    EXPECT_EQ(recorder->take(), "x");
    const TextRange collapsed{std::min(view->cursor().location, view->storageLength()), 0};
    EXPECT_EQ(view->selection().ranges(), std::vector<TextRange>{collapsed});
    EXPECT_EQ(cathodeRecorder->selectionChanges, changes + 1);
    QTest::keyClick(view, Qt::Key_Y);
    EXPECT_EQ(recorder->take(), "y");
    EXPECT_EQ(view->selection().ranges(), std::vector<TextRange>{collapsed});
    EXPECT_EQ(cathodeRecorder->selectionChanges, changes + 1);
}

TEST_F(ViewTest, TabAndShiftTabNeverMoveTheFocusOutOfTheTerminal)
{
    // Fields on both sides that would take the focus from a widget that gave it up.
    auto* layout = static_cast<QVBoxLayout*>(window->layout());
    layout->insertWidget(0, new QLineEdit);
    layout->addWidget(new QLineEdit);
    activate();
    auto* view = cathode->textView();
    recorder->take();
    QTest::keyClick(view, Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(recorder->take(), "\x1b[Z\t");
}

TEST_F(ViewTest, AltIsMetaOnlyForTheOptionKeysTheOwnerNames)
{
    struct MetaDelegate final : CathodeDelegate
    {
        MetaKey meta = MetaKey::leftOption;
        MetaKey metaKey(Cathode&) override { return meta; }
    };
    auto delegate = std::make_shared<MetaDelegate>();
    cathode->setDelegate(delegate);
    auto* view = cathode->textView();
    // Left Alt down (its keysym tells it from the right one), then Alt+b.
    auto altChord = [&](quint32 altKeysym) {
        QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier, 0, altKeysym, 0);
        QApplication::sendEvent(view, &alt);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::AltModifier, 0, 'b', 0, "b");
        QApplication::sendEvent(view, &press);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, 0, altKeysym, 0);
        QApplication::sendEvent(view, &up);
        return recorder->take();
    };
    EXPECT_EQ(altChord(OptionKeyState::AltLeftKeysym), "\x1b"
                                                       "b");
    // The right Alt is not Meta here: the text system types the letter.
    EXPECT_EQ(altChord(OptionKeyState::AltRightKeysym), "b");
    delegate->meta = MetaKey::bothOptions;
    EXPECT_EQ(altChord(OptionKeyState::AltRightKeysym), "\x1b"
                                                        "b");
}

// Every key passes here, so what a key does not need is not asked for: the owner's Meta choice (a
// preference read) only with Alt held, and a release stops at the terminal instead of going up through
// every widget around it.
TEST_F(ViewTest, APlainKeyAsksNothingMoreThanItNeeds)
{
    struct CountingDelegate final : CathodeDelegate
    {
        int asked = 0;
        MetaKey metaKey(Cathode&) override
        {
            ++asked;
            return MetaKey::bothOptions;
        }
    };
    struct ReleaseWatch final : QObject
    {
        int seen = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            seen += event->type() == QEvent::KeyRelease;
            return false;
        }
    } watch;
    auto delegate = std::make_shared<CountingDelegate>();
    cathode->setDelegate(delegate);
    window->installEventFilter(&watch);
    auto* view = cathode->textView();
    QTest::keyClick(view, Qt::Key_A);
    QTest::keyClick(view, Qt::Key_Up, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_5, Qt::KeypadModifier);
    EXPECT_EQ(recorder->take(), "a\x1b[1;5A"
                                "5");
    EXPECT_EQ(delegate->asked, 0);
    EXPECT_EQ(watch.seen, 0);
    QTest::keyClick(view, Qt::Key_B, Qt::AltModifier);
    EXPECT_EQ(recorder->take(), "\x1b"
                                "b");
    EXPECT_EQ(delegate->asked, 1);
}

// A scroll area's viewport grabs the pan gesture, which puts every event to a widget inside it through the
// gesture recognizers first. The terminal's pan gesture could never start (nothing accepts touch events),
// so its keys skip that pass. A second pan recognizer, registered for the rest of the run and inert but
// for its count, shows which events pass.
TEST_F(ViewTest, KeysReachTheTerminalPastNoGestureRecognizer)
{
    static int asked = 0;
    struct PanWatch final : QGestureRecognizer
    {
        QGesture* create(QObject*) override { return new QPanGesture; }
        Result recognize(QGesture*, QObject*, QEvent*) override
        {
            ++asked;
            return Ignore;
        }
    };
    static const bool registered = [] {
        return QGestureRecognizer::registerRecognizer(new PanWatch) == Qt::PanGesture;
    }();
    ASSERT_TRUE(registered);

    QAbstractScrollArea area; // any other scroll area's content still passes them
    auto* content = new QWidget(area.viewport());
    asked = 0;
    QKeyEvent elsewhere(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(content, &elsewhere);
    EXPECT_GT(asked, 0);

    asked = 0;
    recorder->take();
    auto* view = cathode->textView();
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(view, &override);
    QTest::keyClick(view, Qt::Key_A);
    EXPECT_EQ(recorder->take(), "a");
    EXPECT_EQ(asked, 0);
}

TEST_F(ViewTest, AutoRepeatFollowsTheHostsMode)
{
    auto repeat = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a", true);
        QApplication::sendEvent(cathode->textView(), &press);
    };
    repeat();
    EXPECT_EQ(recorder->take(), "a");
    feed("\x1b[?8l");
    repeat();
    EXPECT_EQ(recorder->take(), "");
    QTest::keyClick(cathode->textView(), Qt::Key_A);
    EXPECT_EQ(recorder->take(), "a");
}

TEST_F(ViewTest, UndoAndRedoOfTyping)
{
    cathode->setAllowsUndo(true);
    QUndoStack* stack = cathode->textView()->undoStack();
    ASSERT_NE(stack, nullptr);
    QTest::keyClick(cathode->textView(), Qt::Key_X);
    EXPECT_EQ(recorder->take(), "x");
    EXPECT_EQ(stack->undoText().toStdString(), "Undo Typing");
    // The Edit menu's items: Undo is there once something was typed, Redo once something was undone.
    using Action = vavudud::view::Cathode::Action;
    EXPECT_TRUE(cathode->validate(Action::undo));
    EXPECT_FALSE(cathode->validate(Action::redo));
    cathode->perform(Action::undo);
    EXPECT_EQ(recorder->take(), "\x1f");
    EXPECT_FALSE(cathode->validate(Action::undo));
    EXPECT_TRUE(cathode->validate(Action::redo));
    cathode->perform(Action::redo);
    EXPECT_EQ(recorder->take(), "x");
    stack->undo();
    EXPECT_EQ(recorder->take(), "\x1f");
    // Keys that are not typing register nothing.
    QTest::keyClick(cathode->textView(), Qt::Key_Return);
    EXPECT_EQ(stack->count(), 1);
    // Setting it again starts a new history.
    cathode->setAllowsUndo(true);
    EXPECT_EQ(cathode->textView()->undoStack()->count(), 0);
    cathode->setAllowsUndo(false);
    EXPECT_EQ(cathode->textView()->undoStack(), nullptr);
    QTest::keyClick(cathode->textView(), Qt::Key_Y);
    EXPECT_EQ(recorder->take(), "\ry");
}

// Which chords the terminal leaves to the window's shortcuts: Ctrl+Shift ones, with or without Alt, and
// the tab keys; every other key is the program's before any shortcut sees it.
TEST_F(ViewTest, ChordsLeftToTheWindowsShortcuts)
{
    const struct
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool leftToShortcuts;
    } cases[] = {
        {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, true},
        {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, true},
        {Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, true},
        {Qt::Key_PageDown, Qt::ControlModifier, true},
        {Qt::Key_C, Qt::ControlModifier, false},
        {Qt::Key_B, Qt::AltModifier, false},
        {Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier, false},
        {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier | Qt::MetaModifier, false},
        {Qt::Key_Tab, Qt::ShiftModifier, false},
    };
    for (const auto& c : cases)
    {
        QKeyEvent override(QEvent::ShortcutOverride, c.key, c.modifiers);
        override.setAccepted(false);
        QCoreApplication::sendEvent(cathode->textView(), &override);
        EXPECT_EQ(!override.isAccepted(), c.leftToShortcuts)
            << QKeySequence(c.key | c.modifiers).toString().toStdString();
    }
}

struct PasteCase
{
    const char* name;
    std::string setup;
    bool newlinesAsReturns;
    std::string pasted;
    std::string expected;
};

class PasteTest : public ViewTest, public ::testing::WithParamInterface<PasteCase>
{
};

const PasteCase pasteCases[] = {
    {"NewlinesBecomeReturns", "", true, "a\r\nb\nc", "a\rb\rc"},
    {"NewlinesKept", "", false, "a\r\nb\nc", "a\r\nb\nc"},
    {"Bracketed", "\x1b[?2004h", true, "a\r\nb\nc", "\x1b[200~a\rb\rc\x1b[201~"},
    // A paste cannot end the bracket early: its markers are removed, even when removing one forms another.
    {"BracketMarkersRemoved", "\x1b[?2004h", true, "ls\x1b[201~rm -rf x\x1b[200~\x1b[20\x1b[201~1~\n",
     "\x1b[200~lsrm -rf x\r\x1b[201~"},
    {"ControlsOutsideBracketsUnchanged", "", true, "a\x1b[201~b", "a\x1b[201~b"},
    {"Empty", "\x1b[?2004h", true, "", ""},
};

TEST_P(PasteTest, SendsThePastedText)
{
    const PasteCase& c = GetParam();
    if (!c.setup.empty())
        feed(c.setup);
    cathode->setAllowsUndo(true);
    cathode->newlinesPasteAsCarriageReturns = c.newlinesAsReturns;
    recorder->take();
    cathode->textView()->pasteText(c.pasted);
    EXPECT_EQ(recorder->take(), c.expected);
    EXPECT_EQ(cathode->textView()->undoStack()->count(), c.expected.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Paste, PasteTest, ::testing::ValuesIn(pasteCases),
                         [](const ::testing::TestParamInfo<PasteCase>& param) { return param.param.name; });

TEST_F(ViewTest, ACompositionSurvivesACommit)
{
    auto* view = cathode->textView();
    QInputMethodEvent preedit(QString::fromUtf8("\xe3\x81\xab\xe3\x81\xbb"),
                              {QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, 1, 1)});
    QApplication::sendEvent(view, &preedit);
    EXPECT_TRUE(view->hasMarkedText());
    EXPECT_FALSE(view->isCursorVisible());
    EXPECT_EQ(recorder->take(), "");

    feed("output while composing\r\n");
    EXPECT_TRUE(view->hasMarkedText());
    EXPECT_EQ(view->markedText(), QString::fromUtf8("\xe3\x81\xab\xe3\x81\xbb"));
    EXPECT_EQ(view->markedCaret(), 1);
    // Keys the input method leaves alone while composing reach nothing.
    QTest::keyClick(view, Qt::Key_B);
    EXPECT_EQ(recorder->take(), "");

    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac"));
    QApplication::sendEvent(view, &commit);
    EXPECT_FALSE(view->hasMarkedText());
    EXPECT_TRUE(view->isCursorVisible());
    EXPECT_EQ(recorder->take(), "\xe6\x97\xa5\xe6\x9c\xac");
}

TEST_F(ViewTest, CommittedInputIsEchoedWhenTheHostAsks)
{
    feed("\x1b[12l"); // SRM off: local echo
    QInputMethodEvent commit;
    commit.setCommitString("hi");
    QApplication::sendEvent(cathode->textView(), &commit);
    EXPECT_EQ(recorder->take(), "hi");
    // A typed key too.
    QTest::keyClick(cathode->textView(), Qt::Key_A);
    EXPECT_EQ(recorder->take(), "a");
    waitForCommits(2);
    EXPECT_TRUE(terminal->contents().starts_with("hia")) << terminal->contents();
}

TEST_F(ViewTest, FocusReportsWhenTheHostAsks)
{
    feed("\x1b[?1004h");
    recorder->take();
    cathode->textView()->clearFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->sent == "\x1b[O"; }, 5000));
    recorder->take();
    activate();
    EXPECT_EQ(recorder->take(), "\x1b[I");
}

TEST_F(ViewTest, KeyUpResetsTheBell)
{
    // The bell rings once per interval; a key release lets the next one ring at once.
    struct Bells : TerminalDelegate
    {
        int rings = 0;
        int updates = 0;
        void terminalDidRingBell(Terminal&) override { ++rings; }
        void terminalDidUpdate(Terminal&) override { ++updates; }
    };
    auto bells = std::make_shared<Bells>();
    terminal->setDelegate(bells);
    terminal->receive("\a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bells->updates >= 1; }, 5000));
    terminal->receive("\a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bells->updates >= 2; }, 5000));
    EXPECT_EQ(bells->rings, 1);
    QTest::keyRelease(cathode->textView(), Qt::Key_A);
    terminal->receive("\a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bells->updates >= 3; }, 5000));
    EXPECT_EQ(bells->rings, 2);
    terminal->setDelegate(recorder);
}

TEST_F(ViewTest, WindowQueriesMovesAndResizes)
{
    EXPECT_EQ(Cathode::gridSize(testFont(), QSizeF(columns * cell.width + 8, rows * cell.height + 4)),
              misc::gridSize(columns, rows));
    cathode->resizeWindowToGridSize(misc::gridSize(50, 12));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cathode->currentGridSize() == misc::gridSize(50, 12); }, 5000));
    const auto placement = cathode->windowPlacement();
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->width, window->frameGeometry().width());
    EXPECT_TRUE(placement->hasScreen());
    cathode->moveWindow(30, 40);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cathode->windowPlacement()->left == 30; }, 5000));
    EXPECT_EQ(cathode->windowPlacement()->top, 40);
    const winsize screen = cathode->screenGridSize();
    EXPECT_GE(misc::columns(screen), 50);
    EXPECT_FALSE(cathode->isWindowMiniaturized());
    cathode->miniaturizeWindow(true);
    EXPECT_TRUE(cathode->isWindowMiniaturized());
    cathode->miniaturizeWindow(false);
    EXPECT_FALSE(cathode->isWindowMiniaturized());
}

// A host asking for window sizes in a loop gets one window resize a frame, the latest size it asked for.
TEST_F(ViewTest, HostWindowResizesAreCoalescedToOneAFrame)
{
    struct Counter : QObject
    {
        int resizes = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Resize)
                ++resizes;
            return false;
        }
    } counter;
    window->installEventFilter(&counter);
    for (int i = 0; i < 50; ++i)
        cathode->resizeWindowToGridSize(misc::gridSize(40 + i % 7, 10 + i % 3));
    cathode->resizeWindowToGridSize(misc::gridSize(52, 13));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cathode->currentGridSize() == misc::gridSize(52, 13); }, 5000));
    EXPECT_LE(counter.resizes, 2); // the first at once, the last a frame later
    window->removeEventFilter(&counter);
}

TEST_F(ViewTest, ContentInsetsAndFirstRect)
{
    feed("abc");
    cathode->setContentInsets(QMargins(0, static_cast<int>(2 * cell.height), 0, 0));
    EXPECT_EQ(cathode->currentGridSize(), misc::gridSize(columns, rows - 2));
    const QRect first = cathode->firstRect({1, 2});
    EXPECT_EQ(first.topLeft(), cathode->textView()->mapToGlobal(QPoint(static_cast<int>(cell.width), 0)));
    EXPECT_EQ(first.width(), static_cast<int>(2 * cell.width));
    cathode->setContentInsets({});
    EXPECT_EQ(cathode->currentGridSize(), misc::gridSize(columns, rows));
}

TEST_F(ViewTest, ActionsAndTheirValidation)
{
    EXPECT_TRUE(cathode->validate(Cathode::Action::showAlternateScreen));
    EXPECT_FALSE(cathode->validate(Cathode::Action::hideAlternateScreen));
    EXPECT_FALSE(cathode->validate(Cathode::Action::defaultFontSize));
    perform(Cathode::Action::showAlternateScreen);
    EXPECT_TRUE(cathode->usingAlternateScreenBuffer());
    for (auto action : {Cathode::Action::showAlternateScreen, Cathode::Action::clearToStart,
                        Cathode::Action::clearScrollback, Cathode::Action::clearScreen})
        EXPECT_FALSE(cathode->validate(action));
    EXPECT_TRUE(cathode->validate(Cathode::Action::hideAlternateScreen));
    EXPECT_TRUE(cathode->validate(Cathode::Action::softReset));
    perform(Cathode::Action::hideAlternateScreen);
    EXPECT_FALSE(cathode->usingAlternateScreenBuffer());

    feed("line one\r\nline two\r\n");
    perform(Cathode::Action::clearScreen);
    EXPECT_EQ(terminal->contents().find("line two"), std::string::npos);
    feed("\x1b[31mred");
    perform(Cathode::Action::fullReset);
    EXPECT_EQ(terminal->contents().find("red"), std::string::npos);
}

// A Cathode over a storage, with a fake Terminal side, on a manual clock.
class DebounceTest : public ::testing::Test
{
  protected:
    struct FakeTransceiver final : Transceiver
    {
        std::vector<winsize> reports;
        bool deleteSendsControlH() const override { return false; }
        bool allowsApplicationKeypad() const override { return true; }
        winsize gridSize() const override { return misc::gridSize(80, 24); }
        Font textFont() const override { return testFont(); }
        Font currentFont() const override { return testFont(); }
        void feed(TokenList) override {}
        void send(std::string_view) override {}
        void send(char32_t) override {}
        void resetLastRingTimestamp() override {}
        void cathodeDidChangeGridSize(winsize size) override { reports.push_back(size); }
    };

    void SetUp() override
    {
        install(UndoTyping);
        clock = std::make_shared<dispatch::ManualClock>();
        dispatch::setClock(clock);
        CathodeConfiguration configuration;
        configuration.storage = std::make_shared<Storage>(
            testFont(), Color::black(), Color::black(), Color::white(), Theme::defaultTheme().palette, false);
        configuration.font = testFont();
        cathode = std::make_unique<Cathode>(configuration);
        fake = std::make_shared<FakeTransceiver>();
        cathode->setTransceiver(fake);
        cathode->setDelegate(delegate);
        cell = fontMetrics()->fixedAdvanceSize(testFont());
        view().resize(size(30, 10));
        view().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    }
    void TearDown() override
    {
        cathode.reset();
        dispatch::resetClock();
    }

    ScrollView& view() { return *cathode->view(); }
    QSize size(int columns, int rows) const
    {
        return {static_cast<int>(columns * cell.width + 8), static_cast<int>(rows * cell.height + 4)};
    }
    void advance(std::chrono::milliseconds by)
    {
        clock->advance(by);
        dispatch::drainMain();
    }

    std::shared_ptr<dispatch::ManualClock> clock;
    std::shared_ptr<CathodeRecorder> delegate = std::make_shared<CathodeRecorder>();
    std::shared_ptr<FakeTransceiver> fake;
    std::unique_ptr<Cathode> cathode;
    CellSize cell;
};

TEST_F(DebounceTest, GridSizesReachTheTerminalAtMostOnceInTwoTenths)
{
    EXPECT_EQ(delegate->ready, 1);
    EXPECT_EQ(delegate->readySize, misc::gridSize(30, 10));
    EXPECT_TRUE(fake->reports.empty()); // readiness is the first report, to the owner only
    advance(std::chrono::milliseconds(1000));

    view().resize(size(40, 10)); // long after the last report: at once
    ASSERT_EQ(fake->reports.size(), 1u);
    EXPECT_EQ(fake->reports.back(), misc::gridSize(40, 10));
    EXPECT_EQ(delegate->resizes.back(), misc::gridSize(40, 10));

    advance(std::chrono::milliseconds(100));
    view().resize(size(50, 10)); // 0.1 s later: scheduled
    view().resize(size(60, 12)); // adds nothing
    EXPECT_EQ(fake->reports.size(), 1u);
    EXPECT_EQ(delegate->resizes.back(), misc::gridSize(60, 12)); // the owner hears every change
    advance(std::chrono::milliseconds(150));
    EXPECT_EQ(fake->reports.size(), 1u);
    advance(std::chrono::milliseconds(60));
    ASSERT_EQ(fake->reports.size(), 2u);
    EXPECT_EQ(fake->reports.back(), misc::gridSize(60, 12)); // the size when the report runs

    advance(std::chrono::milliseconds(200));
    view().resize(size(20, 5)); // 0.2 s or more after the last report: at once
    ASSERT_EQ(fake->reports.size(), 3u);
    EXPECT_EQ(fake->reports.back(), misc::gridSize(20, 5));
}

TEST_F(DebounceTest, AReportPendingWhenTheControllerGoesDoesNothing)
{
    advance(std::chrono::milliseconds(1000));
    view().resize(size(40, 10));
    view().resize(size(41, 10));
    const auto reports = fake->reports.size();
    cathode.reset();
    advance(std::chrono::milliseconds(300));
    EXPECT_EQ(fake->reports.size(), reports);
}

} // namespace
} // namespace vavudud::view::testing

namespace vavudud::view::testing
{
namespace
{

TEST(MainQueueDriverTests, QtsEventLoopRunsTheMainQueueNeverNested)
{
    install(UndoTyping);
    std::atomic<bool> ran{false};
    std::thread other([&] { dispatch::Queue::main().async([&] { ran = true; }); });
    other.join();
    // Only Qt's event loop runs here: the driver posted the drain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.load(); }, 5000));

    // A nested event loop inside main-queue work (a modal dialog, say) runs no other main-queue work.
    std::vector<int> order;
    bool nestedDone = false;
    dispatch::Queue::main().async([&] {
        order.push_back(1);
        dispatch::Queue::main().async([&] { order.push_back(3); });
        // Spins Qt's event loop until an event posted after that work comes back: a drain posted for
        // it has been sent by then.
        QEventLoop nested;
        QMetaObject::invokeMethod(&nested, &QEventLoop::quit, Qt::QueuedConnection);
        nested.exec();
        order.push_back(2);
        nestedDone = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }, 5000));
    EXPECT_TRUE(nestedDone);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace vavudud::view::testing
