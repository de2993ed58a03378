// org.freedesktop.Application on a private session bus: calls come from a connection of their own, as a
// second start or a desktop shell makes them.

#include <VelkApp/ApplicationBus.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTest>

#include <unistd.h>

namespace
{

using velk::app::ApplicationBus;

// Sends the call without blocking and runs this thread's event loop until the reply arrives,
// because the ApplicationBus object answers from that same loop. A timeout is recorded as a test
// failure, but the unfinished pending reply is still returned, so the checks after it fail too.
QDBusMessage call(QDBusConnection& caller, const QString& member, const QVariantList& arguments)
{
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(velk::app::BusName),
                                                  QString::fromLatin1(velk::app::BusObjectPath),
                                                  QStringLiteral("org.freedesktop.Application"), member);
    message.setArguments(arguments);
    QDBusPendingCall pending = caller.asyncCall(message, 30000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 30000));
    return pending.reply();
}

TEST(ApplicationBus, OnlyCallersOfThisUserAreObeyed)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under a private session bus";
    ApplicationBus bus;
    int activations = 0;
    std::vector<std::string> opened;
    QStringList actions;
    bus.activate = [&] { ++activations; };
    bus.open = [&](const std::vector<std::string>& urls) {
        opened.insert(opened.end(), urls.begin(), urls.end());
    };
    bus.activateAction = [&](const QString& name) { actions << name; };
    std::vector<uint> askedAbout;
    // The rule receives the uid the bus reports for the sender, and returning false refuses the
    // call. The recorded uids let the test check that every call consulted the rule.
    bus.allowsCaller = [&](uint uid) {
        askedAbout.push_back(uid);
        return false;
    };
    // With no arguments the claim must make this process the owner of the bus name, so the calls
    // below reach this bus object.
    ASSERT_EQ(bus.claim({}), ApplicationBus::Claim::owned);
    // A separately named connection gets its own bus address, so the calls arrive from another
    // sender, as from a second process. It still runs as this user, which is why the expected uid
    // is getuid().
    auto caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other-user"));
    ASSERT_TRUE(caller.isConnected());

    const QVariantMap none;
    const std::pair<QString, QVariantList> calls[] = {
        {QStringLiteral("Activate"), {none}},
        {QStringLiteral("Open"), {QStringList{QStringLiteral("velkssh://root@127.0.0.1")}, none}},
        {QStringLiteral("ActivateAction"),
         {QStringLiteral("new-window"), QVariant::fromValue(QVariantList{}), none}},
    };
    // Each member has to be refused with AccessDenied, not silently dropped.
    for (const auto& [member, arguments] : calls)
    {
        const auto reply = call(caller, member, arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << member.toStdString();
        EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.AccessDenied") << member.toStdString();
    }
    // One event-loop turn lets any queued hook run before the checks that none of them ran.
    QTest::qWait(0);
    // Three entries, one per call, all equal to this process's uid.
    EXPECT_EQ(askedAbout, std::vector<uint>(3, ::getuid())) << "the caller's uid comes from the bus";
    EXPECT_EQ(activations, 0);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(actions.isEmpty());

    // Without a rule of its own, the bus admits this user.
    bus.allowsCaller = {};
    // With the rule cleared, every member gets a normal reply.
    for (const auto& [member, arguments] : calls)
        EXPECT_EQ(call(caller, member, arguments).type(), QDBusMessage::ReplyMessage) << member.toStdString();
    // The hooks may run after the reply has gone out, so wait until each has fired exactly once.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return activations == 1 && opened.size() == 1 && actions.size() == 1; }));

    // The session bus connection is shared by the whole test process, so its object and name are
    // released for later tests that claim them again.
    QDBusConnection::disconnectFromBus(caller.name());
    QDBusConnection::sessionBus().unregisterObject(QString::fromLatin1(velk::app::BusObjectPath));
    QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(velk::app::BusName));
}

} // namespace
