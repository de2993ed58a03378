// Keys delivered while Qt reads them from the X server: which X events switch delivery at once on and
// off, that what Qt queued before a key goes first, that only keys for a terminal go at once, that the
// switch ends with the read, and that Qt has the functions under the names we look up.

#include <VelkApp/KeyDelivery.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <xcb/xcb.h>

#include <string>
#include <vector>

namespace
{

using velk::app::KeyDelivery;

// What the filter asked of the toolkit, in order: "queued" (delivered what was queued), "on", "off".
std::vector<std::string> calls;
// Whether the keys go to a terminal.
bool toTerminal = true;

KeyDelivery::Toolkit recordingToolkit()
{
    KeyDelivery::Toolkit toolkit;
    toolkit.setSynchronous = [](bool atOnce) { calls.emplace_back(atOnce ? "on" : "off"); };
    toolkit.flushQueued = [](QEventLoop::ProcessEventsFlags) {
        calls.emplace_back("queued");
        return false;
    };
    return toolkit;
}

// Hands `kinds` to the filter as X events of those types; none may be taken from Qt.
void feed(KeyDelivery& delivery, const std::vector<std::uint8_t>& kinds)
{
    for (const auto kind : kinds)
    {
        xcb_generic_event_t event{};
        event.response_type = kind;
        EXPECT_FALSE(delivery.nativeEventFilter("xcb_generic_event_t", &event, nullptr));
    }
}

KeyDelivery recordingDelivery()
{
    calls.clear();
    toTerminal = true;
    return KeyDelivery(recordingToolkit(), [] { return toTerminal; });
}

struct Case
{
    const char* name;
    std::vector<std::uint8_t> kinds;
    std::vector<std::string> expected;
    bool toTerminal = true;
};

class KeyDeliveryCases : public ::testing::TestWithParam<Case>
{
};

constexpr std::uint8_t SentByAnotherClient = 0x80;

INSTANTIATE_TEST_SUITE_P(
    Reads, KeyDeliveryCases,
    ::testing::Values(
        Case{"PressFlushesTheQueueThenDeliversAtOnce", {XCB_KEY_PRESS}, {"queued", "on"}},
        Case{"PressAndReleaseSwitchOnce", {XCB_KEY_PRESS, XCB_KEY_RELEASE}, {"queued", "on"}},
        Case{"ReleaseAloneIsAKey", {XCB_KEY_RELEASE}, {"queued", "on"}},
        Case{"KeySentByAnotherClientIsAKey", {XCB_KEY_PRESS | SentByAnotherClient}, {"queued", "on"}},
        Case{"OtherEventsAreQueuedAsBefore", {XCB_EXPOSE, XCB_BUTTON_PRESS, XCB_PROPERTY_NOTIFY}, {}},
        Case{"EventAfterAKeyIsQueuedAgain",
             {XCB_EXPOSE, XCB_KEY_PRESS, XCB_PROPERTY_NOTIFY, XCB_KEY_RELEASE},
             {"queued", "on", "off", "queued", "on"}},
        Case{"MouseBetweenKeys",
             {XCB_KEY_PRESS, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, XCB_KEY_PRESS},
             {"queued", "on", "off", "queued", "on"}},
        Case{"KeysForAnotherWidgetAreQueuedAsBefore",
             {XCB_KEY_PRESS, XCB_EXPOSE, XCB_KEY_RELEASE},
             {"queued", "queued"},
             false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST_P(KeyDeliveryCases, SwitchesDeliveryForKeysOnly)
{
    auto delivery = recordingDelivery();
    toTerminal = GetParam().toTerminal;
    feed(delivery, GetParam().kinds);
    EXPECT_EQ(calls, GetParam().expected);
}

TEST(KeyDelivery, DeliveryAtOnceEndsWithTheRead)
{
    {
        auto delivery = recordingDelivery();
        feed(delivery, {XCB_KEY_PRESS, XCB_KEY_RELEASE});
        EXPECT_EQ(calls, (std::vector<std::string>{"queued", "on"}));
        // The event loop's next pass, after Qt's read: events from elsewhere are queued again, once.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, (std::vector<std::string>{"queued", "on", "off"}));
        // The next read's key starts over.
        feed(delivery, {XCB_KEY_PRESS});
        EXPECT_EQ(calls, (std::vector<std::string>{"queued", "on", "off", "queued", "on"}));
    }
    // A filter that goes while delivering at once leaves Qt queueing.
    EXPECT_EQ(calls.back(), "off");
    calls.clear();
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.empty());
}

TEST(KeyDelivery, DeliveryAtOnceEndsBeforeTheLoopWaits)
{
    // Keys read in a pass of a running loop: the loop that goes on to wait queues again first.
    auto delivery = recordingDelivery();
    QEventLoop loop;
    std::vector<std::string> beforeWaiting;
    QTimer::singleShot(0, &loop, [&] {
        feed(delivery, {XCB_KEY_PRESS, XCB_KEY_RELEASE});
        // A second pass, after the loop has waited for the timer.
        QTimer::singleShot(1, &loop, [&] {
            beforeWaiting = calls;
            loop.quit();
        });
    });
    loop.exec();
    EXPECT_EQ(beforeWaiting, (std::vector<std::string>{"queued", "on", "off"}));
}

TEST(KeyDelivery, FocusIsTakenAfterTheQueuedEvents)
{
    // A click into the terminal waits in Qt's queue when the key comes in the same read.
    auto toolkit = recordingToolkit();
    toolkit.flushQueued = [](QEventLoop::ProcessEventsFlags) {
        calls.emplace_back("queued");
        toTerminal = true;
        return true;
    };
    calls.clear();
    toTerminal = false;
    KeyDelivery delivery(toolkit, [] { return toTerminal; });
    feed(delivery, {XCB_KEY_PRESS});
    EXPECT_EQ(calls, (std::vector<std::string>{"queued", "on"}));
    delivery.endBatch();
}

TEST(KeyDelivery, OtherPlatformsEventsAreLeftAlone)
{
    auto delivery = recordingDelivery();
    xcb_generic_event_t event{};
    event.response_type = XCB_KEY_PRESS;
    EXPECT_FALSE(delivery.nativeEventFilter("windows_generic_MSG", &event, nullptr));
    EXPECT_FALSE(delivery.nativeEventFilter("xcb_generic_event_t", nullptr, nullptr));
    EXPECT_TRUE(calls.empty());
}

TEST(KeyDelivery, ThisQtHasTheFunctions)
{
    const auto toolkit = KeyDelivery::lookUp();
    ASSERT_TRUE(toolkit);
    // Nothing is queued here, and delivery is queued again at the end.
    toolkit->setSynchronous(true);
    EXPECT_FALSE(toolkit->flushQueued(QEventLoop::AllEvents));
    toolkit->setSynchronous(false);
}

} // namespace
