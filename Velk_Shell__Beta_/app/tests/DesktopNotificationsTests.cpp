// The notification backend against a fake notification service of our own on a private session bus
// (the test runs under dbus-run-session), with main windows on the offscreen platform.

#include <VelkApp/AppDelegate.hpp>
#include <VelkApp/DesktopNotifications.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTransfers/TransferList.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <vector>

namespace
{

using velk::app::DesktopNotifications;
using velk::app::NotificationContent;
using velk::app::VelkNotifications;

// What the desktop's service would do: answers GetCapabilities, numbers every notice (a replaced one
// keeps its number), and lets the test click.
class FakeNotificationServer final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    // One Notify call as received: the caller's arguments plus the id that was answered.
    struct Notice
    {
        QString appName;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id;
    };

    // Uses a connection of its own, so signals it emits come from a sender other than the
    // backend's connection. If another connection already owns the name, registered_ stays false.
    explicit FakeNotificationServer(const QString& connectionName)
        : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
    {
        connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::ExportAllSlots);
        registered_ = connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    // Releases the name before disconnecting, so the service disappears from the bus at once and a
    // later server can claim it.
    ~FakeNotificationServer() override
    {
        connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(connection_.name());
    }
    [[nodiscard]] bool registered() const { return registered_; }

    // Emits a signal of the interface from this connection.
    void emitSignal(const QString& name, const QVariantList& arguments)
    {
        // A signal on the interface's path from this connection. The backend is expected to check
        // both the path and the sender.
        auto message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                  QStringLiteral("org.freedesktop.Notifications"), name);
        message.setArguments(arguments);
        connection_.send(message);
    }

    // Every Notify call in arrival order, including replacements, so indexes match the order of
    // deliveries.
    std::vector<Notice> notices;
    // Tests may change this between deliveries to turn markup support off.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions"),
                             QStringLiteral("body-markup")};

  public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int)
    {
        // A replacement keeps the replaced id and does not advance the counter. For example, a
        // first call with 0 gets 1, a call replacing 1 gets 1 again, and the next call with 0 gets
        // 2.
        const uint id = replacesId != 0 ? replacesId : ++lastId_;
        notices.push_back({appName, replacesId, summary, body, actions, hints, id});
        return id;
    }
    void CloseNotification(uint) {}

  private:
    QDBusConnection connection_;
    bool registered_ = false;
    uint lastId_ = 0;
};

// Content filed under the transfer category, which the backend routes to the transfer list on
// click and may show as a bezel while active.
NotificationContent transferContent(const char* title, const char* subtitle)
{
    NotificationContent content;
    content.categoryIdentifier = std::string(VelkNotifications::TransferCategoryIdentifier);
    content.title = title;
    content.subtitle = subtitle;
    return content;
}

// Lowercase on purpose: the tests check case-insensitive matching and uppercased strings in the
// hooks.
constexpr const char* TransferA = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* TransferB = "7a2c1e10-1111-4a2b-9c3d-aabbccddeeff";
constexpr const char* ProfileUUID = "11111111-2222-4333-8444-555555555555";
constexpr const char* SessionUUID = "99999999-8888-4777-8666-555555555555";

// Each test gets a fresh fake service and builds its backend through makeBackend, or directly.
class DesktopNotificationsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
        server = std::make_unique<FakeNotificationServer>(QStringLiteral("fake-notifications"));
        ASSERT_TRUE(server->registered());
    }
    // The backend goes before the server. One event-loop turn then runs queued work, including
    // deferred deletions, before the next test.
    void TearDown() override
    {
        backend.reset();
        server.reset();
        QTest::qWait(0);
    }

    // A backend whose hooks record what a click asked for.
    void makeBackend(bool active, QWidget* front = nullptr)
    {
        // isActive and frontMainWindow decide between a bezel and a desktop notice. The other
        // hooks append to asked, so tests can compare what a click requested, and in which order.
        DesktopNotifications::Hooks hooks;
        hooks.isActive = [active] { return active; };
        hooks.frontMainWindow = [front] { return front; };
        hooks.activateApplication = [this] { asked.emplace_back("activate"); };
        hooks.showSession = [this](const velk::profiles::Uuid& uuid) {
            asked.push_back("session " + uuid.uuidString());
        };
        hooks.showTransferList = [this](const std::string& transfer) {
            asked.push_back("transfer list " + transfer);
        };
        backend = std::make_unique<DesktopNotifications>(QDBusConnection::sessionBus(), std::move(hooks));
    }

    // Polls for at least count notices, because posting waits for asynchronous bus replies.
    bool noticesReach(std::size_t count)
    {
        return QTest::qWaitFor([&] { return server->notices.size() >= count; }, 10000);
    }
    bool askedReaches(std::size_t count)
    {
        return QTest::qWaitFor([&] { return asked.size() >= count; }, 10000);
    }

    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<DesktopNotifications> backend;
    std::vector<std::string> asked;
};

// In the background, deliveries go to the desktop service and are keyed by identifier.
TEST_F(DesktopNotificationsTest, InBackgroundPostedAndReplacedByTheNextOfTheSameIdentifier)
{
    makeBackend(false);
    backend->deliver(TransferA, transferContent("Download Failed", "report.pdf\uFF5Chost"));
    ASSERT_TRUE(noticesReach(1));
    const auto first = server->notices[0];
    EXPECT_EQ(first.summary, "Download Failed");
    EXPECT_EQ(first.body, QStringLiteral("report.pdf\uFF5Chost"));
    // A first notice replaces nothing.
    EXPECT_EQ(first.replacesId, 0U);
    EXPECT_TRUE(first.actions.contains(QStringLiteral("default")));
    // The default action makes the notice clickable, and the desktop-entry hint names the
    // application.
    EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(), "io.velkssh.shell-beta");

    // The same identifier (in either letter case) replaces it; another one does not. The server renders
    // markup, so text that looks like markup is escaped.
    backend->deliver(QString::fromLatin1(TransferA).toUpper().toStdString(),
                     transferContent("Upload Failed", "a <b>&</b>"));
    ASSERT_TRUE(noticesReach(2));
    // The uppercased TransferA reuses the id the server gave the first notice.
    EXPECT_EQ(server->notices[1].replacesId, first.id);
    // The server advertises body-markup, so <, > and & are sent as entities.
    EXPECT_EQ(server->notices[1].body, "a &lt;b&gt;&amp;&lt;/b&gt;");
    backend->deliver(TransferB, transferContent("Upload Failed", "other"));
    ASSERT_TRUE(noticesReach(3));
    EXPECT_EQ(server->notices[2].replacesId, 0U);

    // A connection notice joins subtitle and body; without markup support the text goes as it is.
    server->capabilities = QStringList{QStringLiteral("body")};
    // The connection notice goes through VelkNotifications, which builds the content and hands it
    // to the backend.
    VelkNotifications notifications;
    // A non-owning shared_ptr with a no-op deleter: the fixture's unique_ptr keeps ownership, and
    // notifications is destroyed at the end of the test, before TearDown resets the backend.
    std::shared_ptr<DesktopNotifications> shared(backend.get(), [](DesktopNotifications*) {});
    notifications.setBackend(shared);
    notifications.postConnectionNotification("web <1>", ProfileUUID, SessionUUID, "Connect Failed",
                                             "refused");
    ASSERT_TRUE(noticesReach(4));
    EXPECT_EQ(server->notices[3].summary, "Connect Failed");
    // The subtitle (the name) and the body are joined by a newline, with nothing escaped. This
    // only holds if the backend reads the capabilities again for this posting.
    EXPECT_EQ(server->notices[3].body, "web <1>\nrefused");
}

// "Authorized" means the service answers GetCapabilities: without one nothing is posted, and nothing is
// kept to post later.
TEST_F(DesktopNotificationsTest, WithoutAServiceNothingIsPosted)
{
    // No one owns the notification name when the first delivery is made.
    server.reset();
    makeBackend(false);
    backend->deliver(TransferA, transferContent("Lost", "f"));
    // Replies on one connection come in order: once a later call has been answered, the failed
    // GetCapabilities has been too.
    EXPECT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.Notifications")));
    // One turn lets the failed reply be handled before a service appears.
    QTest::qWait(0);
    // A new connection name, so the first server's connection is not reused.
    server = std::make_unique<FakeNotificationServer>(QStringLiteral("late-notifications"));
    ASSERT_TRUE(server->registered());
    backend->deliver(TransferB, transferContent("Shown", "g"));
    ASSERT_TRUE(noticesReach(1));
    // Another round trip on the backend's connection, then a turn of the loop: a late posting of
    // "Lost" would reach the server before the count is checked.
    QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.example.none"));
    QTest::qWait(0);
    // Only the delivery made while the service existed was posted.
    ASSERT_EQ(server->notices.size(), 1U);
    EXPECT_EQ(server->notices[0].summary, "Shown");
}

TEST_F(DesktopNotificationsTest, ClickRoutesToTheSessionOrTheTransferListAndOnlyForOurNotices)
{
    makeBackend(false);
    VelkNotifications notifications;
    std::shared_ptr<DesktopNotifications> shared(backend.get(), [](DesktopNotifications*) {});
    notifications.setBackend(shared);
    notifications.postConnectionNotification("web", ProfileUUID, SessionUUID, "Connected");
    ASSERT_TRUE(noticesReach(1));
    // Ids come from the server, so they are read back for the clicks below.
    const uint connection = server->notices[0].id;
    backend->deliver(TransferA, transferContent("Download Failed", "f"));
    ASSERT_TRUE(noticesReach(2));
    const uint transfer = server->notices[1].id;

    // Other actions, ids that are not ours and the same signal from another sender do nothing.
    server->emitSignal(QStringLiteral("ActionInvoked"), {connection, QStringLiteral("other")});
    // An id the server never gave out, so it cannot match a notice of ours.
    server->emitSignal(QStringLiteral("ActionInvoked"), {transfer + 100, QStringLiteral("default")});
    FakeNotificationServer impostor(QStringLiteral("impostor"));
    // The name is already owned by server, so the impostor's claim fails. Its signals still arrive
    // on the bus from a different sender.
    EXPECT_FALSE(impostor.registered());
    impostor.emitSignal(QStringLiteral("ActionInvoked"), {connection, QStringLiteral("default")});
    // The click on the connection notice: the session's window, by "SessionUID".
    server->emitSignal(QStringLiteral("ActionInvoked"), {connection, QStringLiteral("default")});
    // Only this last click counts, and it produces two requests.
    ASSERT_TRUE(askedReaches(2));
    // The application is activated first, then the session is shown, identified by the SessionUID
    // given at posting, in upper case.
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "activate", std::string("session ") +
                                         QString::fromLatin1(SessionUUID).toUpper().toStdString()}));
    asked.clear();
    server->emitSignal(QStringLiteral("ActionInvoked"), {transfer, QStringLiteral("default")});
    ASSERT_TRUE(askedReaches(2));
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "activate", "transfer list " + QString::fromLatin1(TransferA).toUpper().toStdString()}));

    // Once closed, a notice's id is no longer ours.
    asked.clear();
    // After the close signal, the backend must forget this id.
    server->emitSignal(QStringLiteral("NotificationClosed"), {transfer, 2U});
    server->emitSignal(QStringLiteral("ActionInvoked"), {transfer, QStringLiteral("default")});
    server->emitSignal(QStringLiteral("ActionInvoked"), {connection, QStringLiteral("default")});
    // The transfer click is ignored, so the two entries both come from the connection click.
    ASSERT_TRUE(askedReaches(2));
    EXPECT_EQ(asked[1], std::string("session ") + QString::fromLatin1(SessionUUID).toUpper().toStdString());
    EXPECT_EQ(asked.size(), 2U);
}

TEST_F(DesktopNotificationsTest, WhileActiveOnlyTransfersShowAsABezelOverTheFrontWindow)
{
    // A shown window the frontMainWindow hook can return as the bezel's parent.
    QWidget front;
    front.resize(600, 400);
    front.show();
    makeBackend(true, &front);

    // A connection notice delivered while active produces neither a bezel nor a desktop notice
    // (server->notices is checked as still empty below).
    backend->deliver(ProfileUUID,
                     NotificationContent{std::string(VelkNotifications::ConnectionCategoryIdentifier),
                                         "Connected",
                                         "web",
                                         std::nullopt,
                                         {{"SessionUID", SessionUUID}}});
    EXPECT_EQ(backend->bezelAlert(), nullptr);

    backend->deliver(TransferA, transferContent("Upload Failed", "a.txt"));
    // A QPointer becomes null when the bezel is deleted, which is what the replacement check below
    // waits for.
    QPointer<appkit::Bezel> first = backend->bezelAlert();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parentWidget(), &front);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->text().contains("Upload Failed"));
    // The bezel's text is styled rich text, not the plain title.
    EXPECT_TRUE(first->text().contains("font-size:18pt"));

    // A second one within the second replaces the first.
    backend->deliver(TransferB, transferContent("Download Failed", "b.txt"));
    ASSERT_TRUE(backend->bezelAlert());
    // A new bezel object is created rather than the old one being reused.
    EXPECT_NE(backend->bezelAlert(), first.data());
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 5000));
    // It goes away by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return backend->bezelAlert() == nullptr; }, 5000));
    // While active, nothing reached the desktop service.
    EXPECT_TRUE(server->notices.empty());

    // Active with no main window: nothing at all.
    makeBackend(true, nullptr);
    // With no front window there is nothing to parent a bezel on, so nothing is shown.
    backend->deliver(TransferA, transferContent("Upload Failed", "a.txt"));
    EXPECT_EQ(backend->bezelAlert(), nullptr);
}

TEST_F(DesktopNotificationsTest, ClickOnATransferNoticeOpensTheListWithAHostsWindowFirstWhenNoneIsOpen)
{
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
    velk::app::AppDelegate delegate(velk::app::AppDelegate::Environment{});
    // The real hooks wired to the delegate, with isActive forced to false so deliveries become
    // desktop notices.
    auto hooks = DesktopNotifications::applicationHooks(delegate);
    hooks.isActive = [] { return false; };
    backend = std::make_unique<DesktopNotifications>(QDBusConnection::sessionBus(), hooks);
    // Counts visible top-level transfer list windows.
    auto lists = [] {
        int shown = 0;
        for (auto* widget : QApplication::topLevelWidgets())
            if (dynamic_cast<velk::transfers::ui::TransferViewController*>(widget) && widget->isVisible())
                ++shown;
        return shown;
    };

    backend->deliver(TransferA, transferContent("Download Failed", "f"));
    ASSERT_TRUE(noticesReach(1));
    server->emitSignal(QStringLiteral("ActionInvoked"), {server->notices[0].id, QStringLiteral("default")});
    // The click has to open exactly one list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lists() == 1; }, 10000));
    // A single main window exists to host the list.
    ASSERT_EQ(delegate.holder().size(), 1U);
    auto hosts = delegate.frontmostMainWindowController();
    ASSERT_TRUE(hosts);
    // The window opened for the list shows no session.
    EXPECT_EQ(hosts->shellViewController(), nullptr);

    // With a main window open, the list opens there; no new window.
    backend->deliver(TransferB, transferContent("Upload Failed", "g"));
    ASSERT_TRUE(noticesReach(2));
    QPointer<QWidget> firstList;
    // Remembers the visible list, so its removal can be observed.
    for (auto* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<velk::transfers::ui::TransferViewController*>(widget) && widget->isVisible())
            firstList = widget;
    server->emitSignal(QStringLiteral("ActionInvoked"), {server->notices[1].id, QStringLiteral("default")});
    // A new list takes the earlier one's place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstList.isNull() && lists() == 1; }, 10000));
    // The second click reused the open main window.
    EXPECT_EQ(delegate.holder().size(), 1U);
    // Cleanup: the backend goes first, then the lists and the main window are closed, and one
    // event-loop turn lets the closing and deletions finish.
    backend.reset();
    for (auto* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<velk::transfers::ui::TransferViewController*>(widget))
            widget->close();
    hosts->window()->closeWindow();
    QTest::qWait(0);
}

} // namespace

#include "DesktopNotificationsTests.moc"
