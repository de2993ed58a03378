/*
 * Tests that a connection post reaches the backend with its category, texts and session UUID. Also
 * tests that posts made while no backend is set are dropped, not kept for a later one.
 */
#include <VelkAppCore/VelkNotifications.hpp>

#include <gtest/gtest.h>

using velk::app::NotificationContent;
using velk::app::RecordingNotificationBackend;
using velk::app::VelkNotifications;

TEST(VelkNotifications, ConnectionNotificationCarriesSessionAndCategory)
{
    // Uses its own instance rather than `shared()`, so the backend set here does not reach other
    // tests.
    VelkNotifications notifications;
    auto recording = std::make_shared<RecordingNotificationBackend>();
    // Without a backend the post is dropped, and nothing is kept for a later one.
    notifications.postConnectionNotification("host", "REQ", "SESSION", "Connected");
    notifications.setBackend(recording);
    notifications.postConnectionNotification("host", "REQ", "SESSION", "Connected");
    notifications.postConnectionNotification("other", "REQ2", "S2", "Connect Failed", "why");

    auto deliveries = recording->deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].requestIdentifier, "REQ");
    // The expected content lists category, title, subtitle, body and userInfo in that order; an
    // omitted body is compared as `std::nullopt`.
    EXPECT_EQ(deliveries[0].content, (NotificationContent{"io.velkssh.user-notification.connection",
                                                          "Connected",
                                                          "host",
                                                          std::nullopt,
                                                          {{"SessionUID", "SESSION"}}}));
    EXPECT_EQ(deliveries[1].content.body, "why");

    // After the backend is removed, `deliver` reaches nothing, so the recorder still holds exactly
    // the two earlier deliveries.
    notifications.setBackend(nullptr);
    notifications.deliver("X", NotificationContent{});
    EXPECT_EQ(recording->deliveries().size(), 2u);
}
